// Writes the descriptions of the bundle orvex.lv2 (manifest.ttl and one
// NAME.ttl per plug-in) from the engines themselves: each engine, as its
// plug-in builds it, describes its controls into the registry the Pd
// plug-ins read, and the ports are laid out from that, as the plug-in does
// when a host instantiates it.
//
//   orvex_lv2_ttl BUNDLE_DIR
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "keyboard.hpp"
#include "lv2_plugins.hpp"
#include "lv2_ports.hpp"
#ifdef ORVEX_WITH_aulette
#include "aulette/aulette.hpp"
#endif
#ifdef ORVEX_WITH_halvo
#include "halvo/halvo.hpp"
#endif
#ifdef ORVEX_WITH_lentra
#include "lentra/lentra.hpp"
#endif
#ifdef ORVEX_WITH_piano
#include "piano/piano.hpp"
#endif

namespace {

using namespace orvex;

// The rate the description is taken at; no engine's description depends on it.
constexpr int kDescriptionRate = 48000;

// The engine of plug-in `name` as its plug-in creates it, or null when this
// build leaves the engine out.
dsp* createEngine(const std::string& name) {
#ifdef ORVEX_WITH_aulette
    // The keyboard wrapper is described here, not the bare engine, so the ports come from what the
    // plug-in really runs; the piano below is handled the same way.
    if (name == "aulette") return new MonoKeyboard<aulette>;
#endif
#ifdef ORVEX_WITH_halvo
    if (name == "halvo") return new halvo;
#endif
#ifdef ORVEX_WITH_lentra
    if (name == "lentra") return new lentra;
#endif
#ifdef ORVEX_WITH_piano
    if (name == "piano") return new PolyKeyboard<piano, kPianoPlayed>;
#endif
    (void)name;
    // main skips a null engine, so a plug-in left out gets neither a .ttl of its own nor an entry
    // in the manifest.
    return nullptr;
}

// A float as Turtle reads it back exactly: a decimal with a point or an exponent.
std::string number(float value) {
    // Nine significant digits are enough to restore any finite float exactly, and the longest such
    // text fits easily in 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string out = text;
    // Without a point or an exponent Turtle would read an integer: 440 prints as "440" and becomes
    // "440.0", while 1e10 prints as "1e+10" and stays as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// Makes a one-line Turtle string. Only quotes and backslashes are escaped, so the text must hold
// no line breaks.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The angle brackets are part of the result. The manifest and the plug-in's own file both take the
// URI from here, which keeps the two in agreement.
std::string pluginUri(const Lv2PluginInfo& info) {
    return std::string("<") + kLv2ProjectUri + ":" + info.name + ">";
}

// Turtle prefixes hold only within one file, so this block starts the manifest and every plug-in
// description alike.
const char* kPrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
    "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";

// Writes one bracketed port without a separator, which is left to describe. Channels count from 0
// but are labelled from 1, so input channel 0 is named "In 1".
void audioPort(std::ostream& out, int32_t index, bool input, int32_t channel) {
    const std::string symbol = audioSymbol(input, channel);
    out << "    [\n        a lv2:" << (input ? "InputPort" : "OutputPort") << " , lv2:AudioPort ;\n"
        << "        lv2:index " << index << " ;\n        lv2:symbol " << quoted(symbol) << " ;\n"
        << "        lv2:name "
        << quoted(std::string(input ? "In " : "Out ") + std::to_string(channel + 1)) << " ;\n    ]";
}

void controlPort(std::ostream& out, int32_t index, const ControlPort& port) {
    out << "    [\n        a lv2:InputPort , lv2:ControlPort ;\n"
        << "        lv2:index " << index << " ;\n        lv2:symbol " << quoted(port.symbol)
        << " ;\n"
        << "        lv2:name " << quoted(port.name) << " ;\n"
        << "        lv2:default " << number(port.initial) << " ;\n"
        << "        lv2:minimum " << number(port.minimum) << " ;\n"
        << "        lv2:maximum " << number(port.maximum) << " ;\n";
    // A toggle is declared as such whatever its step; other controls get a step count only if both
    // the step and the range are positive.
    if (port.toggle) {
        out << "        lv2:portProperty lv2:toggled ;\n";
    } else if (port.step > 0.0f && port.maximum > port.minimum) {
        // The step as the number of values from the minimum to the maximum.
        const double steps =
            std::round((static_cast<double>(port.maximum) - port.minimum) / port.step) + 1;
        // A step too coarse for two values is left out, and the upper bound keeps the cast valid
        // where long has 32 bits.
        if (steps >= 2 && steps < 2147483647.0)
            out << "        pprops:rangeSteps " << static_cast<long>(steps) << " ;\n";
    }
    out << "    ]";
}

// Writes the ports as audio inputs, audio outputs, MIDI if present, enable, then controls. The
// enable port is always there, so the ports before it can end in a comma and the controls after it
// begin with one, leaving no stray comma in the list.
std::string describe(const Lv2PluginInfo& info, const PortLayout& layout) {
    std::ostringstream out;
    out << kPrefixes << pluginUri(info) << "\n    a lv2:Plugin , lv2:" << info.pluginClass << " ;\n"
        << "    doap:name " << quoted(info.title) << " ;\n"
        << "    doap:license <http://opensource.org/licenses/BSD-3-Clause> ;\n"
        << "    lv2:project <" << kLv2ProjectUri << "> ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n";
    // MIDI events carry their type as a number mapped from a URI, so a host that cannot map URIs
    // must not load an instrument.
    if (info.playedByMidi) out << "    lv2:requiredFeature urid:map ;\n";
    out << "    lv2:port\n";
    int32_t index = 0;
    for (int32_t c = 0; c < layout.numInputs; ++c, ++index) {
        audioPort(out, index, true, c);
        out << " ,\n";
    }
    for (int32_t c = 0; c < layout.numOutputs; ++c, ++index) {
        audioPort(out, index, false, c);
        out << " ,\n";
    }
    // A negative index means that the layout has no MIDI port.
    if (layout.midiPort >= 0) {
        out << "    [\n        a lv2:InputPort , atom:AtomPort ;\n"
            << "        atom:bufferType atom:Sequence ;\n        atom:supports midi:MidiEvent ;\n"
            << "        lv2:designation lv2:control ;\n"
            << "        lv2:index " << layout.midiPort << " ;\n"
            << "        lv2:symbol \"midi_in\" ;\n        lv2:name \"MIDI In\" ;\n    ] ,\n";
    }
    out << "    [\n        a lv2:InputPort , lv2:ControlPort ;\n"
        << "        lv2:index " << layout.enablePort << " ;\n"
        << "        lv2:symbol \"enabled\" ;\n        lv2:name \"Enabled\" ;\n"
        << "        lv2:designation lv2:enabled ;\n"
        << "        lv2:default 1 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
        << "        lv2:portProperty lv2:toggled , lv2:integer ;\n    ]";
    // The running index has counted only audio ports, 4 for two inputs and two outputs. The MIDI
    // and enable ports take their numbers from the layout, so the controls must restart from it
    // too.
    index = layout.firstControl();
    for (const ControlPort& port : layout.controls) {
        out << " ,\n";
        controlPort(out, index++, port);
    }
    out << " .\n";
    return out.str();
}

// If the file cannot be opened, the write does nothing and the stream stays failed, so the single
// test at the end covers that too. Binary mode keeps the line ends the same on every platform.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

}  // namespace

// Returns 2 for wrong usage and 1 for a failed write. BUNDLE_DIR must already exist, since opening
// a file creates no directories. A failure stops the run at once and leaves the files already
// written in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR\n", argv[0]);
        return 2;
    }
    const std::string bundle = argv[1];
    std::ostringstream manifest;
    manifest << kPrefixes << "<" << kLv2ProjectUri << ">\n    a doap:Project ;\n"
             << "    doap:name \"orvex\" .\n";
    for (const Lv2PluginInfo& info : kLv2Plugins) {
        dsp* engine = createEngine(info.name);
        if (engine == nullptr) continue;
        engine->init(kDescriptionRate);
        LabelledRegistry registry(info.name);
        engine->buildUserInterface(&registry);
        const PortLayout layout = layOutPorts(info, *engine, registry);
        const std::string ttl = describe(info, layout);
        // The description is finished text by now and needs neither the engine nor the registry,
        // so the engine can go before the file is written.
        delete engine;
        if (!writeFile(bundle + "/" + info.name + ".ttl", ttl)) {
            std::fprintf(stderr, "cannot write %s/%s.ttl\n", bundle.c_str(), info.name);
            return 1;
        }
        // Added only after the plug-in's own file was written, so the manifest never points to a
        // description that failed. Both file names are relative to the bundle, which can therefore
        // be moved.
        manifest << "\n"
                 << pluginUri(info) << "\n    a lv2:Plugin ;\n"
                 << "    lv2:binary <" << info.name << ".so> ;\n"
                 << "    rdfs:seeAlso <" << info.name << ".ttl> .\n";
    }
    // Written last, once every plug-in of this build has added its entry.
    if (!writeFile(bundle + "/manifest.ttl", manifest.str())) {
        std::fprintf(stderr, "cannot write %s/manifest.ttl\n", bundle.c_str());
        return 1;
    }
    return 0;
}

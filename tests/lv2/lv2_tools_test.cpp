// The bundle under Debian's LV2 tools and beside the Pd plug-ins: it
// validates; lv2info lists the ports the engines describe; lv2apply renders
// lentra and halvo bit for bit as the Pd plug-ins do inside Pd; a note from
// each instrument matches a note of its keyboard abstraction in pitch and
// level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/piano/signal_measures.hpp"
#include "aulette/aulette.hpp"
#include "halvo/halvo.hpp"
#include "keyboard.hpp"
#include "lentra/lentra.hpp"
#include "lv2_host.hpp"
#include "lv2_plugins.hpp"
#include "pd_harness.hpp"
#include "pd_ui.hpp"
#include "piano/piano.hpp"

namespace {

constexpr int kRate = 48000;

// Runs `command` with the bundle on LV2_PATH; its output (both streams) and exit code.
std::string runTool(const std::string& command, int* exitCode) {
    // The assignment holds for this one command. Both streams are merged so that a failing test
    // can show the tool's complaints, and the empty input keeps a tool from waiting for a
    // terminal.
    const std::string full = "LV2_PATH=" ORVEX_LV2_PATH " " + command + " 2>&1 </dev/null";
    FILE* pipe = popen(full.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // pclose() gives a wait status, not an exit code. A pipe that never opened leaves -1, which
    // WIFEXITED rejects just as it does an end by signal, so the caller sees -1 in both cases.
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(Tools, BundleValidates) {
    int exitCode = 0;
    // The shell expands the pattern. The exit code is not relied on alone: the text must also
    // report zero errors and hold no warning.
    const std::string output = runTool("lv2_validate " ORVEX_LV2_BUNDLE_DIR "/*.ttl", &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("Found 0 errors"), std::string::npos) << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;
}

// One port as lv2info prints it.
struct ListedPort {
    // types and properties may gather several values, each followed by a space, and are searched
    // rather than compared. The numbers start as NaN, which equals nothing, so a range that was
    // not listed fails its comparison.
    std::string symbol, name, types, properties, designation;
    double minimum = NAN, maximum = NAN, initial = NAN;
};

// Reads the listing line by line with two pieces of state: the port being filled, which is the
// last of `ports`, and the field last named. A line "Port" behind one tab opens a port, a name
// behind two tabs opens a field, and any other line that is not blank continues the current field.
// So "Symbol:" behind two tabs, followed by blanks and "delay", sets symbol to "delay".
std::vector<ListedPort> listPorts(const std::string& uri) {
    int exitCode = 0;
    std::istringstream lines(runTool("lv2info " + uri, &exitCode));
    EXPECT_EQ(exitCode, 0);
    std::vector<ListedPort> ports;
    std::string line, field;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (line.rfind("\tPort ", 0) == 0) {
            ports.emplace_back();
            // Otherwise a continuation line ahead of the new port's first field would be filed
            // under the previous port's last one.
            field.clear();
            continue;
        }
        if (ports.empty() || line.find_first_not_of(" \t") == std::string::npos) continue;
        std::string value = line;
        // A colon alone does not mark a field, since a continued value may be a URI, which has one
        // too. Continuation lines are told apart by a blank after the two tabs.
        if (line.size() > 2 && line[0] == '\t' && line[1] == '\t' && colon != std::string::npos &&
            line[2] != ' ') {
            field = line.substr(2, colon - 2);
            value = line.substr(colon + 1);
        }
        // For a value of blanks only the search returns npos, and the erase then empties the
        // string.
        value.erase(0, value.find_first_not_of(" \t"));
        ListedPort& port = ports.back();
        if (field == "Symbol") port.symbol = value;
        if (field == "Name") port.name = value;
        if (field == "Type") port.types += value + " ";
        if (field == "Properties") port.properties += value + " ";
        if (field == "Designation") port.designation = value;
        if (field == "Minimum") port.minimum = std::stod(value);
        if (field == "Maximum") port.maximum = std::stod(value);
        if (field == "Default") port.initial = std::stod(value);
    }
    return ports;
}

// The caller owns the engine. The two instruments are built inside their keyboard wrappers, so the
// channel counts and controls compared are the wrappers'. A name matching none of the tests yields
// lentra, so a further plug-in needs a line of its own here.
dsp* lv2Engine(const std::string& name) {
    using namespace orvex;
    if (name == "aulette") return new MonoKeyboard<aulette>;
    if (name == "piano") return new PolyKeyboard<piano, kPianoPlayed>;
    if (name == "halvo") return new halvo;
    return new lentra;
}

// Every port lv2info lists is the one the engine's description calls for:
// audio ports by the channel counts, the MIDI input of an instrument, the
// enable switch, and one control per control of the registry that the keys
// do not play, with its range and default, toggles for buttons and check
// boxes, its symbol the end of its path.
TEST(Tools, Lv2infoListsThePortsTheEnginesDescribe) {
    for (const orvex::Lv2PluginInfo& info : orvex::kLv2Plugins) {
        const std::vector<ListedPort> ports =
            listPorts(std::string(orvex::kLv2ProjectUri) + ":" + info.name);
        dsp* engine = lv2Engine(info.name);
        engine->init(kRate);
        PdUI registry(info.name, nullptr);
        engine->buildUserInterface(&registry);
        const int audio = engine->getNumInputs() + engine->getNumOutputs();
        // `next` walks the listing once, so the order of the ports is checked along with their
        // contents: audio inputs, audio outputs, MIDI, the enable switch, then the controls in
        // registry order.
        std::size_t next = 0;
        for (int c = 0; c < audio; ++c, ++next) {
            ASSERT_LT(next, ports.size());
            EXPECT_NE(ports[next].types.find("AudioPort"), std::string::npos) << info.name << c;
            EXPECT_NE(
                ports[next].types.find(c < engine->getNumInputs() ? "InputPort" : "OutputPort"),
                std::string::npos);
        }
        if (info.playedByMidi) {
            ASSERT_LT(next, ports.size());
            EXPECT_NE(ports[next++].types.find("AtomPort"), std::string::npos) << info.name;
        }
        ASSERT_LT(next, ports.size());
        EXPECT_EQ(ports[next].designation, "http://lv2plug.in/ns/lv2core#enabled") << info.name;
        EXPECT_EQ(ports[next].initial, 1.0);
        ++next;
        int controls = 0;
        for (int32_t i = 0; i < registry.elementCount; ++i) {
            const ControlElement& element = registry.elements[i];
            const std::string path = element.path;
            const std::string last = path.substr(path.rfind('/') + 1);
            // Skipped without advancing `next`, because a control played by the keys must have no
            // port.
            if (playedByMidi(info, last.c_str())) continue;
            ++controls;
            ASSERT_LT(next, ports.size()) << path;
            const ListedPort& port = ports[next++];
            std::string ending = port.symbol;
            // Symbols carry an underscore where the path has a hyphen: "Low_RT60" becomes
            // "Low-RT60", and the path has to end with that.
            for (char& c : ending) c = c == '_' ? '-' : c;
            EXPECT_EQ(path.compare(path.size() - ending.size(), std::string::npos, ending), 0)
                << port.symbol << " for " << path;
            EXPECT_EQ(port.minimum, element.minimum) << path;
            EXPECT_EQ(port.maximum, element.maximum) << path;
            // The default went through printed decimals, so it is compared as a float with a few
            // units of rounding allowed, while the limits must agree exactly.
            EXPECT_FLOAT_EQ(static_cast<float>(port.initial), element.initial) << path;
            const bool toggle = element.kind == kButton || element.kind == kCheckbox;
            EXPECT_EQ(port.properties.find("toggled") != std::string::npos, toggle) << path;
            EXPECT_FALSE(port.name.empty()) << path;
        }
        EXPECT_GT(controls, 0);
        // The loop has caught missing ports; this catches surplus ones at the end of the listing.
        EXPECT_EQ(next, ports.size()) << info.name << ": ports beyond the description";
        delete engine;
    }
}

// A float WAV file of the given channels.
void writeFloatWav(const std::string& path, const std::vector<std::vector<float>>& channels) {
    // Takes at least one channel, all as long as the first, whose size sets the frame count.
    // Numbers are written as they lie in memory, which matches the little-endian WAV format only
    // on a little-endian machine.
    std::ofstream file(path, std::ios::binary);
    const uint32_t frames = static_cast<uint32_t>(channels[0].size());
    const uint16_t count = static_cast<uint16_t>(channels.size());
    const uint32_t dataBytes = frames * count * 4;
    const auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF", 4);
    // The size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk with its header,
    // 8 of the data header, then the samples. Two channels of 24000 frames hold 192000 bytes, so
    // 192036 is written.
    u32(36 + dataBytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(count);
    u32(kRate);
    // Bytes per second, then bytes per frame: 384000 and 8 for two channels at 48000 Hz.
    u32(kRate * count * 4);
    u16(static_cast<uint16_t>(count * 4));
    u16(32);
    file.write("data", 4);
    u32(dataBytes);
    // Interleaved: one sample of each channel, then the next frame.
    for (uint32_t j = 0; j < frames; ++j) {
        for (const auto& channel : channels)
            file.write(reinterpret_cast<const char*>(&channel[j]), 4);
    }
}

struct EffectCase {
    std::string name;
    int channels;
    std::vector<std::pair<std::string, float>> controls;  // port symbol, value
};

// The port symbol as a Pd selector: the end of the control's path.
std::string selector(const std::string& symbol) {
    std::string ending = symbol;
    // An LV2 symbol may not contain a hyphen, so the port's underscores are turned back into the
    // path's hyphens.
    for (char& c : ending) c = c == '_' ? '-' : c;
    return ending;
}

class Lv2apply : public ::testing::TestWithParam<EffectCase> {};

// One WAV file feeds both hosts, and each control value reaches both as the same std::to_string
// text, so neither the input nor a rounded setting can make the results differ. What remains is
// compared sample by sample with no tolerance.
TEST_P(Lv2apply, RenderIsThePdPluginsBitForBit) {
    const EffectCase& effect = GetParam();
    constexpr int kFrames = kRate / 2;
    std::vector<std::vector<float>> input(effect.channels, std::vector<float>(kFrames));
    for (int c = 0; c < effect.channels; ++c) {
        for (int j = 0; j < kFrames; ++j) {
            // Each channel has its own frequency, so swapped channels show. The tone stops after
            // 8000 of the 24000 frames, and a single sample of 0.9 follows at 12000, 100 frames
            // later per channel, leaving the effect's tail exposed.
            const float tone = 0.4f * std::sin(0.013f * (c + 1) * j);
            input[c][j] = j < kFrames / 3 ? tone : j == kFrames / 2 + 100 * c ? 0.9f : 0.0f;
        }
    }
    const std::string dir = pdtest::makeTempDir();
    writeFloatWav(dir + "/in.wav", input);

    std::string command = "lv2apply -i " + dir + "/in.wav -o " + dir + "/out.wav";
    for (const auto& [symbol, value] : effect.controls)
        command += " -c " + symbol + " " + std::to_string(value);
    int exitCode = 0;
    const std::string output = runTool(command + " urn:orvex:lv2:" + effect.name, &exitCode);
    ASSERT_EQ(exitCode, 0) << output;
    const std::vector<std::vector<float>> lv2 = pdtest::readFloatWav(dir + "/out.wav");

    // The length is in milliseconds: 24000 frames last 500, and 100 more leave room for the
    // recording to fill.
    pdtest::Patch patch(kFrames * 1000.0 / kRate + 100);
    const int start = patch.loadbang();
    // A trigger fires right to left: outlet 1 loads the arrays and sets the controls, then outlet
    // 0 starts the players. The other way round they would start on arrays still empty and
    // controls still at their defaults.
    const int order = patch.obj("t b b");
    patch.connect(start, 0, order, 0);
    std::string arrays;
    for (int c = 0; c < effect.channels; ++c) {
        patch.obj("array define in" + std::to_string(c) + " " + std::to_string(kFrames));
        arrays += " in" + std::to_string(c);
    }
    const int read = patch.msg("read " + dir + "/in.wav" + arrays);
    const int files = patch.obj("soundfiler");
    patch.connect(order, 1, read, 0);
    patch.connect(read, 0, files, 0);
    const int object = patch.obj(effect.name + "~");
    std::string messages;
    for (const auto& [symbol, value] : effect.controls)
        messages += (messages.empty() ? "" : ", ") + selector(symbol) + " " + std::to_string(value);
    const int set = patch.msg(messages);
    patch.connect(order, 1, set, 0);
    patch.connect(set, 0, object, 0);
    for (int c = 0; c < effect.channels; ++c) {
        const int player = patch.obj("tabplay~ in" + std::to_string(c));
        patch.connect(order, 0, player, 0);
        // Inlet 0 takes the messages and outlet 0 is the control outlet, so audio channel c sits
        // at c + 1 on both sides.
        patch.connect(player, 0, object, c + 1);
        patch.record(object, c + 1, "out" + std::to_string(c), kFrames);
    }
    pdtest::RunOptions options;
    options.rate = kRate;
    const pdtest::RunResult pd = pdtest::runPatch(patch, options);
    ASSERT_EQ(pd.exitCode, 0) << pd.consoleText();

    ASSERT_EQ(lv2.size(), static_cast<std::size_t>(effect.channels));
    for (int c = 0; c < effect.channels; ++c) {
        const std::vector<float>& fromPd = pd.signal("out" + std::to_string(c));
        // The rendered file may run on past the input; only the frames both sides have are
        // compared.
        ASSERT_GE(lv2[c].size(), static_cast<std::size_t>(kFrames));
        int differing = 0, first = -1;
        for (int j = 0; j < kFrames; ++j) {
            // The count is raised only for unequal samples, and its old value of zero marks the
            // first of them.
            if (lv2[c][j] != fromPd[j] && differing++ == 0) first = j;
        }
        EXPECT_EQ(differing, 0) << effect.name << " channel " << c << ", first at " << first;
        // Two silent renders would also agree in every sample, so the output must hold some
        // signal.
        EXPECT_GT(pianotest::peak(fromPd, kFrames / 3), 0.0f) << "the effect is heard";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Effects, Lv2apply,
    ::testing::Values(
        EffectCase{"lentra", 2, {{"delay", 120.0f}, {"feedback", 40.0f}, {"interpolation", 20.0f}}},
        EffectCase{"halvo", 8, {{"Low_RT60", 2.5f}, {"Mid_RT60", 1.5f}, {"HF_Damping", 8000.0f}}}),
    [](const ::testing::TestParamInfo<EffectCase>& info) { return info.param.name; });

// A note from an LV2 instrument and the same note from its keyboard
// abstraction in Pd: the same pitch within a cent and the same level within
// a dB.
struct InstrumentCase {
    std::string plugin;
    std::string abstraction;
    std::vector<int> notes;
};

class Instruments : public ::testing::TestWithParam<InstrumentCase> {};

// Every note and velocity gets a new host and a new Pd, so nothing still sounding from an earlier
// note enters the measurement. Both recordings last one second and start with the note.
TEST_P(Instruments, NoteMatchesTheAbstractionInPitchAndLevel) {
    const InstrumentCase& instrument = GetParam();
    constexpr int kFrames = kRate;
    for (int note : instrument.notes) {
        for (int velocity : {127, 80}) {
            lv2test::Host host;
            ASSERT_TRUE(host.instantiate(instrument.plugin, kRate));
            const std::vector<float> lv2 = host.render(
                {}, kFrames, 64,
                {{0, {0x90, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)}}})[0];

            pdtest::Patch patch(kFrames * 1000.0 / kRate + 100);
            const int keyboard = patch.obj(instrument.abstraction);
            const int play = patch.msg(std::to_string(note) + " " + std::to_string(velocity));
            patch.connect(patch.loadbang(), 0, play, 0);
            patch.connect(play, 0, keyboard, 0);
            patch.record(keyboard, 0, "keyboard", kFrames);
            pdtest::RunOptions options;
            options.rate = kRate;
            const pdtest::RunResult pd = pdtest::runPatch(patch, options);
            ASSERT_EQ(pd.exitCode, 0) << pd.consoleText();
            const std::vector<float>& fromPd = pd.signal("keyboard");

            // Equal temperament from A at 440 Hz only centres the search: note 60 gives 261.6 Hz,
            // looked for between about 235.5 and 287.8. The two measured pitches are then compared
            // with each other, so tuning that departs from this scale does not fail the test.
            const double expected = 440.0 * std::exp2((note - 69) / 12.0);
            const auto pitch = [&](const std::vector<float>& x) {
                return pianotest::dominantFrequency(x, kRate / 4, kRate, kRate, expected * 0.9,
                                                    expected * 1.1);
            };
            const double cents = 100.0 * pianotest::semitonesBetween(pitch(lv2), pitch(fromPd));
            EXPECT_NEAR(cents, 0.0, 1.0) << "note " << note;
            // Levels are taken from a tenth of a second on, past the attack. The dB of tolerance
            // is a ratio of about 1.12.
            const double db = 20.0 * std::log10(pianotest::rms(lv2, kRate / 10, kFrames) /
                                                pianotest::rms(fromPd, kRate / 10, kFrames));
            EXPECT_NEAR(db, 0.0, 1.0) << "note " << note << " velocity " << velocity;
            // Printed for passing notes too, so that a drift inside the tolerances can be seen.
            std::printf("%s note %d velocity %d: %.3f Hz, %+.3f cents and %+.3f dB from %s\n",
                        instrument.plugin.c_str(), note, velocity, pitch(lv2), cents, db,
                        instrument.abstraction.c_str());
        }
    }
}

// The plug-in's name labels the case, as GoogleTest allows no hyphen or tilde in a test name and
// the abstractions' names have both.
INSTANTIATE_TEST_SUITE_P(
    Lv2, Instruments,
    ::testing::Values(InstrumentCase{"piano", "piano-poly~", {48, 60, 72}},
                      InstrumentCase{"aulette", "aulette-mono~", {60, 72, 84}}),
    [](const ::testing::TestParamInfo<InstrumentCase>& info) { return info.param.plugin; });

}  // namespace

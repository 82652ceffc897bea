/*
 * Turns an engine's channel counts and registered controls into the plug-in's port list.
 * layOutPorts() numbers the fixed ports, collects the controls that get a port, then derives each
 * symbol from the shortest path ending that tells the control from the others, and each name from
 * its label. Controls keep registry order, so the same description gives the same port numbers and
 * symbols.
 */
#include "lv2_ports.hpp"

#include <set>

namespace orvex {

namespace {

// Whether `ending` (components joined by '/') names the path as a Pd
// selector without a leading '/' does: it is the path's trailing run of
// components.
bool endsWithComponents(const std::string& path, const std::string& ending) {
    // An equal path is no match here; shortestEnding() compares for that itself. The '/' test
    // below keeps "gain" from matching "/synth/regain".
    if (path.size() <= ending.size()) return false;
    const std::size_t at = path.size() - ending.size();
    return path[at - 1] == '/' && path.compare(at, std::string::npos, ending) == 0;
}

// The shortest trailing run of the path's components that names no other
// of the paths: the control's short selector in Pd.
std::string shortestEnding(const std::vector<std::string>& paths, std::size_t self) {
    const std::string& path = paths[self];
    // With "/a/gain" and "/b/gain", "gain" ends both, so the loop widens to "a/gain". Two
    // identical paths have no unique ending and fall through to the whole path without its first
    // character.
    std::size_t start = path.size();
    while (start > 0) {
        start = path.rfind('/', start - 1);
        if (start == std::string::npos) break;
        const std::string ending = path.substr(start + 1);
        bool unique = true;
        for (std::size_t other = 0; other < paths.size() && unique; ++other) {
            unique = other == self ||
                     !(paths[other] == ending || endsWithComponents(paths[other], ending));
        }
        if (unique && !ending.empty()) return ending;
        if (start == 0) break;
    }
    return path.size() > 1 ? path.substr(1) : std::string("control");
}

// An LV2 symbol: letters, digits and '_', not starting with a digit.
std::string symbolFrom(const std::string& text) {
    std::string symbol;
    for (char c : text) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        symbol += kept ? c : '_';
    }
    // "2nd" becomes "_2nd", and empty text becomes "_".
    if (symbol.empty() || (symbol[0] >= '0' && symbol[0] <= '9')) symbol.insert(0, "_");
    return symbol;
}

std::string nameFrom(const std::string& label, const std::string& symbol) {
    std::string name = label.empty() ? symbol : label;
    for (char& c : name) {
        if (c == '_') c = ' ';
    }
    return name;
}

}  // namespace

std::string audioSymbol(bool input, int32_t channel) {
    return std::string(input ? "in_" : "out_") + std::to_string(channel + 1);
}

PortLayout layOutPorts(const Lv2PluginInfo& info, dsp& engine, const LabelledRegistry& registry) {
    PortLayout layout;
    layout.numInputs = engine.getNumInputs();
    layout.numOutputs = engine.getNumOutputs();
    // With 2 inputs and 2 outputs, next is 4: an effect has enable at 4 and controls from 5, an
    // instrument has MIDI at 4 and enable at 5.
    int32_t next = layout.numInputs + layout.numOutputs;
    layout.midiPort = info.playedByMidi ? next++ : -1;
    layout.enablePort = next;

    // LV2 symbols must be unique within a plug-in, so the fixed ports' symbols are reserved before
    // a control can claim one: a control whose symbol comes out as "enabled" gets "enabled_".
    std::set<std::string> taken = {"enabled", "midi_in"};
    for (int32_t c = 0; c < layout.numInputs; ++c) taken.insert(audioSymbol(true, c));
    for (int32_t c = 0; c < layout.numOutputs; ++c) taken.insert(audioSymbol(false, c));

    // The two lists grow together: paths[p] belongs to registry element elements[p]. Controls
    // without a port are left out, so they do not lengthen the others' symbols.
    std::vector<std::string> paths;
    std::vector<int32_t> elements;
    for (int32_t i = 0; i < registry.elementCount; ++i) {
        const ControlElement& element = registry.elements[i];
        const bool input = element.kind != kVerticalBargraph && element.kind != kHorizontalBargraph;
        if (element.path == nullptr || element.value == nullptr || !input) continue;
        if (playedByMidi(info, registry.labels[i].c_str())) continue;
        paths.emplace_back(element.path);
        elements.push_back(i);
    }
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const ControlElement& element = registry.elements[elements[p]];
        std::string symbol = symbolFrom(shortestEnding(paths, p));
        while (!taken.insert(symbol).second) symbol += '_';
        const bool toggle = element.kind == kButton || element.kind == kCheckbox;
        layout.controls.push_back(
            ControlPort{elements[p], symbol, nameFrom(registry.labels[elements[p]], symbol),
                        element.minimum, element.maximum, element.initial, element.step, toggle});
    }
    return layout;
}

}  // namespace orvex

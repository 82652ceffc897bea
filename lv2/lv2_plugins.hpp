// The plug-ins of the orvex.lv2 bundle: what the generator of the bundle's
// descriptions and the plug-ins themselves both read, so that the two agree.
#pragma once

#include <cstring>

namespace orvex {

// The bundle's project; each plug-in's URI is the project's, ':' and its name.
constexpr const char* kLv2ProjectUri = "urn:orvex:lv2";

struct Lv2PluginInfo {
    const char* name;         // the engine's name: "piano"; also the plug-in's binary and URI
    const char* title;        // the name hosts show
    const char* pluginClass;  // its LV2 class, a name in the lv2 core vocabulary
    bool playedByMidi;        // an instrument: a MIDI input plays its notes
    // The controls that the MIDI input plays (by label), null-terminated:
    // they get no port of their own.
    const char* const* playedControls;
};

inline constexpr const char* kPianoPlayed[] = {"freq", "gate", nullptr};
inline constexpr const char* kAulettePlayed[] = {"freq", "gate", "gain", "Pressure", nullptr};
inline constexpr const char* kNonePlayed[] = {nullptr};

inline constexpr Lv2PluginInfo kLv2Plugins[] = {
    {"aulette", "orvex aulette (flute)", "InstrumentPlugin", true, kAulettePlayed},
    {"piano", "orvex piano", "InstrumentPlugin", true, kPianoPlayed},
    {"halvo", "orvex halvo (8-channel reverb)", "ReverbPlugin", false, kNonePlayed},
    {"lentra", "orvex lentra (smooth stereo delay)", "DelayPlugin", false, kNonePlayed},
};

// The entry of plug-in `name`, or null.
inline const Lv2PluginInfo* findLv2Plugin(const char* name) {
    for (const Lv2PluginInfo& info : kLv2Plugins) {
        if (std::strcmp(info.name, name) == 0) return &info;
    }
    return nullptr;
}

// Whether the MIDI input of plug-in `info` plays the control labelled `label`.
inline bool playedByMidi(const Lv2PluginInfo& info, const char* label) {
    for (const char* const* played = info.playedControls; *played != nullptr; ++played) {
        if (std::strcmp(*played, label) == 0) return true;
    }
    return false;
}

}  // namespace orvex

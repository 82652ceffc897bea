// One instance of an orvex LV2 plug-in and its run(), written against the
// engine contract and the adapter's signal path (adapter/signal_path.hpp), the
// same per-block routine the Pd plug-ins run: bypass by the host's enable
// switch with the tenth-of-a-second cross-fade, and the non-finite guard.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/urid/urid.h>

#include <cstdint>

#include "code_flavour.hpp"
#include "dsp_util.hpp"
#include "orvex_dsp.hpp"
#include "signal_path.hpp"

namespace orvex {

// The longest block the signal path runs at once: the channel buffers' length.
// A host's longer block goes in parts.
constexpr int kLv2Block = 256;

struct Lv2Instance {
    // The fields the signal path reads (performBlock).
    dsp* engine;
    int32_t active;
    int32_t fadeRemaining;
    int32_t fadeBlocks;
    int32_t rate;
    int32_t numInputs;
    int32_t numOutputs;
    float** inputVectors;  // the part of the host's buffers in this block
    float** outputVectors;
    float** channelBuffers;  // kLv2Block floats each

    // The ports, as the host connects them.
    float** inputPorts;
    float** outputPorts;
    const LV2_Atom_Sequence* midiPort;
    const float* enablePort;
    int32_t controlCount;
    const float** controlPorts;
    float** controlValues;  // the engine's value of each control port
    LV2_URID midiEvent;     // the URID of a MIDI event
    int32_t portCount;
    int32_t firstControl;
    int32_t midiPortIndex;
    int32_t enablePortIndex;
    void* registry;  // the engine's description, kept while the engine lives
};

ORVEX_FLAVOUR_BEGIN

// Runs the signal path over frames [from, to) of the host's buffers.
template <class Engine>
void runFrames(Lv2Instance& x, uint32_t from, uint32_t to) {
    while (from < to) {
        const int n =
            to - from < static_cast<uint32_t>(kLv2Block) ? static_cast<int>(to - from) : kLv2Block;
        setFadeBlockLength(x, n);
        for (int32_t c = 0; c < x.numInputs; ++c) x.inputVectors[c] = x.inputPorts[c] + from;
        for (int32_t c = 0; c < x.numOutputs; ++c) x.outputVectors[c] = x.outputPorts[c] + from;
        performBlock<Engine>(x, n);
        from += static_cast<uint32_t>(n);
    }
}

// The instrument's MIDI bytes, for an engine that takes them.
template <class Engine>
auto takeMidi(Engine& engine, const uint8_t* bytes, uint32_t size)
    -> decltype(engine.takeMidi(bytes, size)) {
    engine.takeMidi(bytes, size);
}
template <class Engine>
void takeMidi(Engine&, const void*, ...) {}

// The LV2 run() of an instance whose engine is of class Engine: control
// ports to the engine's values, the enable switch to the bypass, then the
// block, split at every MIDI event so that each acts at its own frame.
template <class Engine>
void runInstance(Lv2Instance& x, uint32_t frames) {
    if (x.engine == nullptr || x.channelBuffers == nullptr) return;
    for (int32_t c = 0; c < x.numInputs; ++c) {
        if (x.inputPorts[c] == nullptr) return;
    }
    for (int32_t c = 0; c < x.numOutputs; ++c) {
        if (x.outputPorts[c] == nullptr) return;
    }
    for (int32_t c = 0; c < x.controlCount; ++c) {
        if (x.controlPorts[c] != nullptr) *x.controlValues[c] = *x.controlPorts[c];
    }
    if (x.enablePort != nullptr) {
        const int32_t active = saturatingTrunc(*x.enablePort) != 0 ? 1 : 0;
        if (active != x.active) {
            x.active = active;
            x.fadeRemaining = x.fadeBlocks;
        }
    }
    uint32_t done = 0;
    if (x.midiPort != nullptr) {
        Engine& engine = *static_cast<Engine*>(x.engine);
        LV2_ATOM_SEQUENCE_FOREACH(x.midiPort, event) {
            if (event->body.type != x.midiEvent) continue;
            // Events out of order or outside the block act at the nearest frame in it.
            const int64_t at = event->time.frames;
            const uint32_t frame = at <= done     ? done
                                   : at >= frames ? frames
                                                  : static_cast<uint32_t>(at);
            runFrames<Engine>(x, done, frame);
            done = frame;
            takeMidi(engine, static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&event->body)),
                     event->body.size);
        }
    }
    runFrames<Engine>(x, done, frames);
}

ORVEX_FLAVOUR_END
}  // namespace orvex

/*
 * Carries one plug-in from the host's lookup to its audio calls. The first successful
 * lv2Descriptor() fixes the plug-in, the code flavour and the descriptor, which the host's
 * callbacks then share as globals. instantiate() builds the engine and its registry, lays out the
 * ports from them and allocates the arrays. connectPort() stores the host's pointers, and run()
 * hands the instance to the chosen flavour, which copies control values into the engine and
 * processes the audio.
 */
#include "lv2_adapter.hpp"

#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dsp_util.hpp"
#include "flush_to_zero.hpp"
#include "lv2_code.hpp"
#include "lv2_instance.hpp"
#include "lv2_plugins.hpp"
#include "lv2_ports.hpp"
#include "neon_at_load.hpp"
#include "resident_code.hpp"

// Every flavour's entry points (lv2_code.hpp), by name: this unit is compiled
// once and sees them all.
#define ORVEX_DECLARE_LV2_FLAVOUR(flavour)        \
    namespace orvex::flavour {                    \
    dsp* createLv2Engine();                       \
    void runLv2(Lv2Instance& x, uint32_t frames); \
    }
ORVEX_DECLARE_LV2_FLAVOUR(generic)
#if ORVEX_NEON_AT_LOAD
ORVEX_DECLARE_LV2_FLAVOUR(neon)
#endif

namespace orvex {

namespace {

// Both pointers must come from one flavour: runInstance() casts the engine to its own flavour's
// class, so an engine made by another would be used through the wrong type.
struct Lv2Code {
    dsp* (*createEngine)();
    void (*run)(Lv2Instance& x, uint32_t frames);
};

const Lv2PluginInfo* plugin;
Lv2Code code;  // the flavour this processor runs
// descriptor.URI points into this string, so it must stay unmodified while the descriptor is in
// use.
std::string uri;
LV2_Descriptor descriptor;

// Also takes an instance that setUp() left half built: instantiate() starts with every field zero,
// and delete and free accept null. The registry is held as void*, so its destructor needs the
// cast.
void releaseInstance(Lv2Instance* x) {
    delete x->engine;
    delete static_cast<LabelledRegistry*>(x->registry);
    if (x->channelBuffers != nullptr) {
        for (int32_t c = 0; c < x->numOutputs; ++c) std::free(x->channelBuffers[c]);
    }
    std::free(x->channelBuffers);
    std::free(x->inputVectors);
    std::free(x->outputVectors);
    std::free(x->inputPorts);
    std::free(x->outputPorts);
    std::free(x->controlPorts);
    std::free(x->controlValues);
    delete x;
}

// Zero-filled, so pointers not yet set read as null. A count of 0 still asks for one element,
// because calloc may answer a zero size with null, which setUp() takes for failure.
template <class T>
T* allocateArray(int32_t count) {
    return static_cast<T*>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

// Walks the null-terminated feature list to the first URID map that carries data. 0 is not a valid
// URID, so it can stand for a missing map.
LV2_URID midiEventUrid(const LV2_Feature* const* features) {
    if (features == nullptr) return 0;
    for (const LV2_Feature* const* f = features; *f != nullptr; ++f) {
        if (std::strcmp((*f)->URI, LV2_URID__map) != 0 || (*f)->data == nullptr) continue;
        const LV2_URID_Map* map = static_cast<const LV2_URID_Map*>((*f)->data);
        return map->map(map->handle, LV2_MIDI__MidiEvent);
    }
    return 0;
}

// Sets up everything run() needs: nothing is allocated after this.
bool setUp(Lv2Instance* x, double sampleRate) {
    x->engine = code.createEngine();
    LabelledRegistry* registry = new (std::nothrow) LabelledRegistry(plugin->name);
    x->registry = registry;
    if (x->engine == nullptr || registry == nullptr) return false;
    // The host's rate, whole: LV2 hosts run at whole rates.
    x->rate = saturatingTrunc(static_cast<float>(sampleRate));
    x->engine->init(x->rate);
    x->engine->buildUserInterface(registry);
    const PortLayout layout = layOutPorts(*plugin, *x->engine, *registry);
    x->numInputs = layout.numInputs;
    x->numOutputs = layout.numOutputs;
    x->midiPortIndex = layout.midiPort;
    x->enablePortIndex = layout.enablePort;
    x->firstControl = layout.firstControl();
    x->portCount = layout.portCount();
    x->controlCount = static_cast<int32_t>(layout.controls.size());
    x->inputVectors = allocateArray<float*>(x->numInputs);
    x->inputPorts = allocateArray<float*>(x->numInputs);
    x->outputVectors = allocateArray<float*>(x->numOutputs);
    x->outputPorts = allocateArray<float*>(x->numOutputs);
    x->controlPorts = allocateArray<const float*>(x->controlCount);
    x->controlValues = allocateArray<float*>(x->controlCount);
    x->channelBuffers = allocateArray<float*>(x->numOutputs);
    if (x->inputVectors == nullptr || x->inputPorts == nullptr || x->outputVectors == nullptr ||
        x->outputPorts == nullptr || x->controlPorts == nullptr || x->controlValues == nullptr ||
        x->channelBuffers == nullptr)
        return false;
    for (int32_t c = 0; c < x->numOutputs; ++c) {
        x->channelBuffers[c] = allocateArray<float>(kLv2Block);
        if (x->channelBuffers[c] == nullptr) return false;
    }
    // Control index and registry element differ, since displays and controls played by MIDI get no
    // port: if element 0 is played by MIDI, control 0 may be element 1. The value pointers are
    // kept because the layout ends with this function.
    for (int32_t c = 0; c < x->controlCount; ++c) {
        x->controlValues[c] = registry->elements[layout.controls[c].element].value;
    }
    // Starts enabled, so a first run() with the enable switch on starts no fade.
    x->active = 1;
    return true;
}

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*,
                       const LV2_Feature* const* features) {
    Lv2Instance* x = new (std::nothrow) Lv2Instance{};
    if (x == nullptr) return nullptr;
    if (plugin->playedByMidi) {
        x->midiEvent = midiEventUrid(features);
        if (x->midiEvent == 0) {  // the host lacks the URID map it was told this needs
            releaseInstance(x);
            return nullptr;
        }
    }
    // The negated >= refuses a NaN rate too, which a plain < 1.0 would let through.
    if (!(sampleRate >= 1.0) || !setUp(x, sampleRate)) {
        releaseInstance(x);
        return nullptr;
    }
    return x;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Lv2Instance* x = static_cast<Lv2Instance*>(handle);
    // Compared unsigned before the cast, so a huge port number cannot become a valid index;
    // unknown ports are ignored. With 2 inputs, 2 outputs and no MIDI port, enable is port 4 and
    // port 6 lands in controlPorts[1]. midiPortIndex is then -1, which no index past the check
    // equals.
    const int32_t index =
        port < static_cast<uint32_t>(x->portCount) ? static_cast<int32_t>(port) : -1;
    if (index < 0) return;
    if (index < x->numInputs) {
        x->inputPorts[index] = static_cast<float*>(data);
    } else if (index < x->numInputs + x->numOutputs) {
        x->outputPorts[index - x->numInputs] = static_cast<float*>(data);
    } else if (index == x->midiPortIndex) {
        x->midiPort = static_cast<const LV2_Atom_Sequence*>(data);
    } else if (index == x->enablePortIndex) {
        x->enablePort = static_cast<const float*>(data);
    } else {
        x->controlPorts[index - x->firstControl] = static_cast<const float*>(data);
    }
}

// A fresh start: the engine as instantiated (an instrument's keys all up),
// no fade running; run() sets the controls from the ports again.
void activate(LV2_Handle handle) {
    Lv2Instance* x = static_cast<Lv2Instance*>(handle);
    x->engine->init(x->rate);
    x->fadeRemaining = 0;
}

void run(LV2_Handle handle, uint32_t frames) {
    // The host's audio thread computes as Pd's does: subnormals flushed to zero.
    enableFlushToZero();
    code.run(*static_cast<Lv2Instance*>(handle), frames);
}

void cleanup(LV2_Handle handle) { releaseInstance(static_cast<Lv2Instance*>(handle)); }

const void* extensionData(const char*) { return nullptr; }

}  // namespace

const LV2_Descriptor* lv2Descriptor(const char* name) {
    // A later call returns the first plug-in's descriptor whatever name it passes. A name that was
    // not found leaves plugin null, so the next call searches again.
    if (plugin != nullptr) return &descriptor;
    plugin = findLv2Plugin(name);
    if (plugin == nullptr) return nullptr;
    // The plug-in's own code and the maths library's, mapped now rather than
    // in the audio block that first takes a path through them.
    const void* libraries[] = {reinterpret_cast<const void*>(&lv2Descriptor),
                               reinterpret_cast<const void*>(static_cast<float (*)(float)>(&expf))};
    mapReadOnlyPages(libraries, 2);
#if ORVEX_NEON_AT_LOAD
    code = neonAtLoad() ? Lv2Code{neon::createLv2Engine, neon::runLv2}
                        : Lv2Code{generic::createLv2Engine, generic::runLv2};
#else
    code = Lv2Code{generic::createLv2Engine, generic::runLv2};
#endif
    uri = std::string(kLv2ProjectUri) + ":" + plugin->name;
    // The null entry is deactivate, which LV2 lets a plug-in omit.
    descriptor = LV2_Descriptor{uri.c_str(), instantiate, connectPort, activate,
                                run,         nullptr,     cleanup,     extensionData};
    return &descriptor;
}

}  // namespace orvex

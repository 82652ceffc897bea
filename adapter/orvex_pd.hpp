// The Pure Data class shared by every orvex plug-in. Each plug-in's entry unit
// exports the setup function; plugins/CMakeLists.txt binds it to one engine.
#pragma once

#include "orvex_dsp.hpp"

#define ORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvex {

// What distinguishes one deliverable from another.
struct PluginBinding {
    const char* className;   // Pd class name, "lentra~"
    const char* engineName;  // the registry's class name, "lentra"
    int numInputs;           // engine signal inputs, fixed per deliverable
    int numOutputs;          // engine signal outputs
};

// Picks the code flavour for this processor, registers the class with Pd
// and posts the load line.
void setupClass(const PluginBinding& binding);

}  // namespace orvex

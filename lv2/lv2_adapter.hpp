// The LV2 side of an orvex plug-in: its descriptor, binding the plug-in's
// engine (through the engine contract) to the host's ports.
#pragma once

#include <lv2/core/lv2.h>

namespace orvex {

// The descriptor of the bundle's plug-in `name` ("piano"), whose code this
// binary carries; the code flavour is chosen on the first call.
const LV2_Descriptor* lv2Descriptor(const char* name);

}  // namespace orvex

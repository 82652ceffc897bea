// What each code flavour (core/code_flavour.hpp) of an LV2 plug-in provides:
// its engine and its run(). lv2_engine_code.cpp defines them once per flavour.
#pragma once

#include <cstdint>

#include "code_flavour.hpp"
#include "lv2_instance.hpp"
#include "orvex_dsp.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// A new engine of the plug-in's class (an instrument's keyboard) with every
// member zero, or null.
dsp* createLv2Engine();
// The plug-in's run(): `frames` frames of every port.
void runLv2(Lv2Instance& x, uint32_t frames);

ORVEX_FLAVOUR_END
}  // namespace orvex

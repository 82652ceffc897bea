// What each code flavour of a plug-in provides (core/code_flavour.hpp): its
// engine and its perform routine. plugins/engine_code.cpp and
// orvex_perform.cpp define them, once per flavour.
#pragma once

#include <m_pd.h>

#include "code_flavour.hpp"
#include "orvex_dsp.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// A new engine of the plug-in's class with every member zero, or null.
dsp* createEngine();
// Pd's perform routine: w[1] the object, w[2] the block length.
t_int* orvex_perform(t_int* w);

ORVEX_FLAVOUR_END
}  // namespace orvex

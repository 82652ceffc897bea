// What each code flavour of a plug-in provides (core/code_flavour.hpp): its
// engine and its perform routine. plugins/engine_code.cpp defines them, once
// per flavour, the perform routine from performWith for the plug-in's engine
// class.
#pragma once

#include <m_pd.h>

#include "code_flavour.hpp"
#include "orvex_dsp.hpp"
#include "orvex_record.hpp"
#include "signal_path.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// A new engine of the plug-in's class with every member zero, or null.
dsp* createEngine();
// Pd's perform routine: w[1] the object, w[2] the block length.
t_int* orvex_perform(t_int* w);

// The body of orvex_perform for engines of class Engine, which it calls
// directly and whose channel counts it knows when compiled.
template <class Engine>
__attribute__((always_inline)) inline t_int* performWith(t_int* w) {
    t_orvex* x = reinterpret_cast<t_orvex*>(w[1]);
    const int n = static_cast<int>(w[2]);
    const bool nonFinite = performBlock<Engine>(*x, n);
    if (nonFinite && !x->inNonFiniteEpisode) clock_delay(x->nonFiniteClock, 0);
    x->inNonFiniteEpisode = nonFinite;
    return w + 3;
}

ORVEX_FLAVOUR_END
}  // namespace orvex

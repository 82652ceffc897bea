// The choice between a plug-in's code flavours (core/code_flavour.hpp), made
// once, when the plug-in loads.
#pragma once

#include <m_pd.h>

#include "orvex_dsp.hpp"

namespace orvex {

// One compiled form of a plug-in's audio code.
struct CodeFlavour {
    const char* name;        // e.g. "NEON"; null on a target with one flavour
    dsp* (*createEngine)();  // a new engine with every member zero, or null
    t_perfroutine perform;   // the perform routine, orvex_perform
};

// The best flavour this processor runs.
CodeFlavour codeForThisProcessor();

}  // namespace orvex

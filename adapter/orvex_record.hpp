// t_orvex, the instance record of every orvex object, shared by the Pd class
// (orvex_pd.cpp) and the perform routine of each code flavour
// (orvex_perform.hpp, compiled in plugins/engine_code.cpp).
#pragma once

#include <m_pd.h>

#include <cstdint>
#include <string>

#include "orvex_dsp.hpp"
#include "pd_ui.hpp"

namespace orvex {

struct t_orvex {
    t_object header;
    dsp* engine;
    PdUI* registry;
    std::string* displayName;
    int32_t active;
    int32_t fadeRemaining;
    int32_t fadeBlocks;
    int32_t rate;
    int32_t numInputs;
    int32_t numOutputs;
    t_sample** inputVectors;   // Pd's
    t_sample** outputVectors;  // Pd's
    float** channelBuffers;    // the engine's, one block each
#if PD_FLOATSIZE == 64
    // Pd's samples are doubles: the engine's inputs converted to float, and
    // a block in Pd's precision for the bypass and the fade (signal_path.hpp).
    float** floatInputs;
    t_sample** stageBuffers;
#endif
    t_outlet* controlOutlet;
    // Non-finite guard: set while blocks keep coming out non-finite, so that
    // each episode is reported once, from a clock outside the perform routine.
    int32_t inNonFiniteEpisode;
    t_clock* nonFiniteClock;
};

}  // namespace orvex

// A plug-in's audio code in one code flavour (core/code_flavour.hpp): its
// engine class and the perform routine that runs it, compiled once per
// flavour, with ORVEX_ENGINE_HEADER and ORVEX_ENGINE_CLASS naming the engine.
#include ORVEX_ENGINE_HEADER

#include "orvex_perform.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

dsp* createEngine() { return new ORVEX_ENGINE_CLASS; }

t_int* orvex_perform(t_int* w) { return performWith<ORVEX_ENGINE_CLASS>(w); }

ORVEX_FLAVOUR_END
}  // namespace orvex

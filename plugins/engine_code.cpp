// A plug-in's engine class in one code flavour (core/code_flavour.hpp):
// compiled once per flavour, with ORVEX_ENGINE_HEADER and ORVEX_ENGINE_CLASS
// naming the engine.
#include ORVEX_ENGINE_HEADER

#include "orvex_perform.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

dsp* createEngine() { return new ORVEX_ENGINE_CLASS; }

ORVEX_FLAVOUR_END
}  // namespace orvex

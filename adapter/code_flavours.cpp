#include "code_flavours.hpp"

#include "neon_at_load.hpp"

// Every flavour's entry points (adapter/orvex_perform.hpp), by name: this
// unit is compiled once and sees them all.
#define ORVEX_DECLARE_FLAVOUR(flavour) \
    namespace orvex::flavour {         \
    dsp* createEngine();               \
    t_int* orvex_perform(t_int* w);    \
    }
ORVEX_DECLARE_FLAVOUR(generic)
#if ORVEX_NEON_AT_LOAD
ORVEX_DECLARE_FLAVOUR(neon)
#endif

namespace orvex {

CodeFlavour codeForThisProcessor() {
#if ORVEX_NEON_AT_LOAD
    if (neonAtLoad()) return {"NEON", neon::createEngine, neon::orvex_perform};
    return {"VFPv3-D16", generic::createEngine, generic::orvex_perform};
#else
    return {nullptr, generic::createEngine, generic::orvex_perform};
#endif
}

}  // namespace orvex

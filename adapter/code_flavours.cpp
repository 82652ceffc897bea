#include "code_flavours.hpp"

#if ORVEX_NEON_AT_LOAD
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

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
    // 32-bit ARM: the base code runs on every ARMv7-A core with VFPv3-D16;
    // the NEON code stops with an illegal instruction where the core has no
    // NEON, which the kernel reports in the hardware capabilities.
    if ((getauxval(AT_HWCAP) & HWCAP_NEON) != 0) {
        return {"NEON", neon::createEngine, neon::orvex_perform};
    }
    return {"VFPv3-D16", generic::createEngine, generic::orvex_perform};
#else
    return {nullptr, generic::createEngine, generic::orvex_perform};
#endif
}

}  // namespace orvex

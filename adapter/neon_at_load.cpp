#include "neon_at_load.hpp"

#if ORVEX_NEON_AT_LOAD
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace orvex {

bool neonAtLoad() {
#if ORVEX_NEON_AT_LOAD
    // The base code runs on every ARMv7-A core with VFPv3-D16; the NEON code
    // stops with an illegal instruction where the core has no NEON, which
    // the kernel reports in the hardware capabilities.
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
    return false;
#endif
}

}  // namespace orvex

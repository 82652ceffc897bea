/*
 * Turns on flushing in the calling thread's floating-point control register. The register is read,
 * the flush bits are ORed in and the result is written back, which keeps the rounding mode and
 * other settings as they were; on a target with no branch here the call does nothing.
 */
#include "flush_to_zero.hpp"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace orvex {

void enableFlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned kFlushToZero = 0x8000;       // MXCSR FTZ
    constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR DAZ
    _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero);
#elif defined(__arm__) && defined(__ARM_FP)
    constexpr uint32_t kFlushToZero = 1u << 24;  // FPSCR FZ
    uint32_t fpscr;
    asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
    fpscr |= kFlushToZero;
    asm volatile("vmsr fpscr, %0" : : "r"(fpscr));
#elif defined(__aarch64__)
    constexpr uint64_t kFlushToZero = 1u << 24;  // FPCR FZ
    uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= kFlushToZero;
    asm volatile("msr fpcr, %0" : : "r"(fpcr));
#endif
}

}  // namespace orvex

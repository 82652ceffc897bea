// Small numeric helpers shared by the engines and the adapter.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "code_flavour.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

constexpr float kMinRate = 1.0f;
constexpr float kMaxRate = 192000.0f;

// The rate every engine derives its constants from: the integer rate as a
// float, lowered to 192000 if above, then raised to 1 if below.
inline float clampedRate(int sampleRate) {
    float fs = static_cast<float>(sampleRate);
    if (fs > kMaxRate) fs = kMaxRate;
    if (fs < kMinRate) fs = kMinRate;
    return fs;
}

// Float to 32-bit integer, truncating toward zero and saturating at the
// integer range; NaN gives 0. A plain cast of an out-of-range float is
// undefined behaviour.
inline int32_t saturatingTrunc(float value) {
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value >= -2147483648.0f) return static_cast<int32_t>(value);
    return value < 0.0f ? INT32_MIN : 0;
}

// The largest whole float not above value. 32-bit ARM has no rounding
// instruction and std::floor is a library call there, but engines make no
// calls in their sample loops: it is computed inline, the same for every
// float except that a zero may come back with the other sign. Floats of
// magnitude 2^23 and above are whole already; NaN and infinities come back
// unchanged.
inline float floorOf(float value) {
#if defined(__arm__)
    constexpr float kFirstWhole = 8388608.0f;  // 2^23
    if (!(value < kFirstWhole && value > -kFirstWhole)) return value;
    const float truncated = static_cast<float>(static_cast<int32_t>(value));
    return truncated > value ? truncated - 1.0f : truncated;
#else
    return std::floor(value);
#endif
}

// The smaller of two counts.
inline uint32_t smallest(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Raises value to lo if below, lowers it to hi if above.
template <typename T>
inline T clampTo(T value, T lo, T hi) {
    if (value < lo) value = lo;
    if (value > hi) value = hi;
    return value;
}

// The bit pattern of a float.
inline uint32_t bitsOf(const float& value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

#if ORVEX_FLOAT_LANES
// With vector lanes the check below compares four values at a time, read as
// one vector where they lie side by side in memory.
using ControlBits = uint32_t __attribute__((vector_size(16)));

inline ControlBits storedBits(const float* stored) {
    ControlBits bits;
    std::memcpy(&bits, stored, sizeof(bits));
    return bits;
}

// The bits in which the values differ from the patterns at `stored`, lane k
// for the values k, k + 4, k + 8, ...; a last one to three values are padded
// with zeros.
inline ControlBits changedBits(const float* /*stored*/) { return ControlBits{}; }

inline ControlBits changedBits(const float* stored, const float& a) {
    return ControlBits{bitsOf(a) ^ bitsOf(stored[0]), 0, 0, 0};
}

inline ControlBits changedBits(const float* stored, const float& a, const float& b) {
    return ControlBits{bitsOf(a) ^ bitsOf(stored[0]), bitsOf(b) ^ bitsOf(stored[1]), 0, 0};
}

inline ControlBits changedBits(const float* stored, const float& a, const float& b,
                               const float& c) {
    return ControlBits{bitsOf(a) ^ bitsOf(stored[0]), bitsOf(b) ^ bitsOf(stored[1]),
                       bitsOf(c) ^ bitsOf(stored[2]), 0};
}

template <typename... Rest>
inline ControlBits changedBits(const float* stored, const float& a, const float& b, const float& c,
                               const float& d, const Rest&... rest) {
    const ControlBits now = {bitsOf(a), bitsOf(b), bitsOf(c), bitsOf(d)};
    return (now ^ storedBits(stored)) | changedBits(stored + 4, rest...);
}

template <typename... Values>
inline bool anyChanged(const float* stored, const Values&... values) {
    const ControlBits changed = changedBits(stored, values...);
    uint64_t low;
    uint64_t high;
    std::memcpy(&low, &changed, sizeof(low));
    std::memcpy(&high, reinterpret_cast<const char*>(&changed) + sizeof(low), sizeof(high));
    return (low | high) != 0;
}

// The store below is inline where the compared values stay in vector
// registers for it.
#define ORVEX_STORE_BITS inline
#else
// The bit patterns of two floats as one 64-bit word, the first in the low
// half: the word that the two would form side by side in memory, so that the
// compiler can read two adjacent values with one load.
inline uint64_t pairBitsOf(const float& low, const float& high) {
    return static_cast<uint64_t>(bitsOf(low)) | static_cast<uint64_t>(bitsOf(high)) << 32;
}

// The bits in which the values differ from the patterns at `stored`, two
// values to a 64-bit word.
inline uint64_t changedBits(const float* /*stored*/) { return 0; }

inline uint64_t changedBits(const float* stored, const float& last) {
    return bitsOf(last) ^ bitsOf(*stored);
}

template <typename... Rest>
inline uint64_t changedBits(const float* stored, const float& first, const float& second,
                            const Rest&... rest) {
    uint64_t before;
    std::memcpy(&before, stored, sizeof(before));
    return (pairBitsOf(first, second) ^ before) | changedBits(stored + 2, rest...);
}

template <typename... Values>
inline bool anyChanged(const float* stored, const Values&... values) {
    return changedBits(stored, values...) != 0;
}

// The store below is out of line without vector lanes, so that the check
// keeps none of the values it has compared for it (they would take core
// registers, or the stack, through the engine's whole block).
#define ORVEX_STORE_BITS __attribute__((noinline, cold))
#endif

// Stores the bit patterns of `values`, in order, into `stored`: the rare part
// of the check below.
template <int N, typename... Values>
ORVEX_STORE_BITS void storeBits(float (&stored)[N], const Values&... values) {
    float* into = stored;
    (std::memcpy(into++, &values, sizeof(float)), ...);
}
#undef ORVEX_STORE_BITS

// The per-block check of an engine's controls: stores the bit patterns of
// `values`, in order, into `stored` (one float each) and says whether any
// differed from what it held there. Bits, so that an unchanged NaN counts as
// unchanged; read in place and compared inline, several values to a word
// (adjacent controls then take one load and one compare between them),
// because at short blocks a copy of the controls and a library compare cost
// more than the check.
template <int N, typename... Values>
inline bool storeChangedBits(float (&stored)[N], const Values&... values) {
    static_assert(sizeof...(Values) == N, "one stored pattern per value");
    if (!anyChanged(stored, values...)) return false;
    storeBits(stored, values...);
    return true;
}

#if ORVEX_FLOAT_LANES
// Four floats in one vector register (SSE, NEON), loaded from and stored to
// memory of any alignment.
typedef float Quad __attribute__((vector_size(16)));

inline Quad loadQuad(const float* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeQuad(float* p, Quad v) { std::memcpy(p, &v, sizeof v); }
inline Quad splat(float x) { return Quad{x, x, x, x}; }
#endif

// The noise generator: a 32-bit linear congruential step with wrap-around,
// done in unsigned arithmetic so that the overflow is defined.
inline int32_t nextNoise(int32_t state) {
    return static_cast<int32_t>(static_cast<uint32_t>(state) * 1103515245u + 12345u);
}

ORVEX_FLAVOUR_END
}  // namespace orvex

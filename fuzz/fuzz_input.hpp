// Drawing hostile and ordinary values out of a fuzz input, shared by the
// fuzz targets.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

namespace fuzzinput {

// A failed invariant: print what broke and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Infinity or NaN, by the exponent bits (the code under test runs with
// relaxed floating-point flags; the test's own checks should not depend on them).
inline bool nonFinite(float value) { return (bitsOf(value) & 0x7f800000u) == 0x7f800000u; }

// Values that break arithmetic: NaNs, infinities, the extremes, subnormals,
// the edges of the integer range and of the engines' rate clamp.
constexpr float kHostileValues[] = {
    0.0f,
    -0.0f,
    1.0f,
    -1.0f,
    0.5f,
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    FLT_MAX,
    -FLT_MAX,
    1e38f,
    -1e38f,
    1e30f,
    -1e30f,
    FLT_MIN,
    1e-40f,
    -1e-40f,
    std::numeric_limits<float>::denorm_min(),
    2147483648.0f,
    -2147483904.0f,
    4294967296.0f,
    1e9f,
    -1e9f,
    192000.0f,
    192001.0f,
    0.0001f,
    1e-30f,
};

// Any float: one of the hostile values, a raw bit pattern, a small integer or
// an ordinary number.
inline float anyFloat(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.PickValueInArray(kHostileValues);
        case 1:
            return fromBits(in.ConsumeIntegral<uint32_t>());
        case 2:
            return static_cast<float>(in.ConsumeIntegralInRange(-200, 20000));
        default:
            return in.ConsumeFloatingPointInRange(-1e4f, 1e4f);
    }
}

// A finite value in [lo, hi], the ends included (lo <= hi, both finite).
inline float floatIn(FuzzedDataProvider& in, float lo, float hi) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return lo;
        case 1:
            return hi;
        default: {
            const float value = in.ConsumeFloatingPointInRange(lo, hi);
            return value < lo ? lo : (value > hi ? hi : value);
        }
    }
}

// A block length from 1 to 4096, often a power of two or next to one.
inline int blockLength(FuzzedDataProvider& in) {
    static constexpr int kTypical[] = {1,  2,   3,   7,    16,   63,   64,
                                       65, 128, 256, 1000, 1024, 4095, 4096};
    return in.ConsumeBool() ? in.PickValueInArray(kTypical) : in.ConsumeIntegralInRange(1, 4096);
}

// A rate anywhere from -1e9 to 1e9, or at the integer range's ends.
inline int anyRate(FuzzedDataProvider& in) {
    static constexpr int kTypical[] = {INT32_MIN, -1,     0,          1,        2,
                                       7,         8000,   44100,      48000,    96000,
                                       192000,    192001, 1000000000, INT32_MAX};
    return in.ConsumeBool() ? in.PickValueInArray(kTypical)
                            : in.ConsumeIntegralInRange(-1000000000, 1000000000);
}

// Any bytes, separators and bytes above 127 included, up to maxLength long.
inline std::string anyText(FuzzedDataProvider& in, std::size_t maxLength) {
    static const char* const kTypical[] = {"",
                                           "0x00",
                                           "0x000",
                                           "/",
                                           "//",
                                           "///",
                                           "a//b",
                                           "-",
                                           " ",
                                           "***",
                                           "--a--b--",
                                           "Gain (dB)",
                                           "\xc3\xa9t\xc3\xa9",
                                           "\xff\x80",
                                           "active",
                                           "bang"};
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return kTypical[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypical) - 1)];
        case 1:
            return std::string(in.ConsumeIntegralInRange<std::size_t>(0, 5000),
                               static_cast<char>(in.ConsumeIntegralInRange(1, 255)));
        default: {
            std::string text = in.ConsumeRandomLengthString(maxLength);
            // A NUL ends a C string: what follows it is never seen.
            return text.substr(0, text.find('\0'));
        }
    }
}

// The LCG the engines use for their noise, as a test signal in [-1, 1).
class Noise {
  public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    float next() {
        state_ = state_ * 1103515245u + 12345u;
        return static_cast<float>(static_cast<int32_t>(state_)) * (1.0f / 2147483648.0f);
    }

  private:
    uint32_t state_;
};

}  // namespace fuzzinput

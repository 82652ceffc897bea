// Helpers for driving the reverberator engine without the host.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "halvo/halvo.hpp"

namespace halvotest {

constexpr int kRate = 48000;
constexpr int kChannels = halvo::kChannels;

using Channels = std::array<std::vector<float>, kChannels>;

inline std::unique_ptr<halvo> makeHalvo(int rate = kRate) {
    std::unique_ptr<halvo> engine(new halvo);
    engine->init(rate);
    return engine;
}

inline Channels silence(std::size_t length) {
    Channels c;
    for (auto& channel : c) channel.assign(length, 0.0f);
    return c;
}

// A unit impulse at sample 0 of one input, all else zero.
inline Channels impulse(int channel, std::size_t length) {
    Channels c = silence(length);
    c[channel][0] = 1.0f;
    return c;
}

// Independent uniform noise in -1..1 on every channel.
inline Channels noise(std::size_t length, unsigned seed = 1) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Channels c = silence(length);
    for (std::size_t i = 0; i < length; ++i) {
        for (auto& channel : c) channel[i] = uniform(generator);
    }
    return c;
}

// Runs the engine over the whole input in blocks of blockSize.
inline Channels run(halvo& engine, const Channels& input, int blockSize = 64) {
    const std::size_t length = input[0].size();
    Channels output = silence(length);
    for (std::size_t at = 0; at < length; at += blockSize) {
        const int count = static_cast<int>(std::min<std::size_t>(blockSize, length - at));
        float* in[kChannels];
        float* out[kChannels];
        for (int k = 0; k < kChannels; ++k) {
            in[k] = const_cast<float*>(&input[k][at]);
            out[k] = &output[k][at];
        }
        engine.compute(count, in, out);
    }
    return output;
}

// H8[j][k] of the Sylvester construction: +1 when j AND k has an even number
// of bits set, -1 when odd.
inline float hadamard(int j, int k) {
    int bits = j & k;
    int parity = 0;
    while (bits != 0) {
        parity ^= bits & 1;
        bits >>= 1;
    }
    return parity != 0 ? -1.0f : 1.0f;
}

// Whether two engines hold the same bytes (controls, constants and state).
inline bool sameBytes(const halvo& a, const halvo& b) {
    return std::memcmp(&a, &b, sizeof(halvo)) == 0;
}

// The same, up to the lines (the last members): a clear leaves the samples in
// them, where they read as zero from then on.
inline bool sameBytesBeforeTheLines(const halvo& a, const halvo& b) {
    const auto* start = reinterpret_cast<const char*>(&a);
    const auto length =
        static_cast<std::size_t>(reinterpret_cast<const char*>(&a.linesCleared) - start);
    return std::memcmp(&a, &b, length) == 0;
}

}  // namespace halvotest

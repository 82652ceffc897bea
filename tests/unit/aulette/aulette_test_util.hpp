// Helpers shared by the flute engine's tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "aulette/aulette.hpp"

namespace aulette_test {

constexpr int kRate = 48000;

// A heap engine (the class hands out zeroed memory), initialised at rate.
inline std::unique_ptr<aulette> makeAulette(int rate = kRate) {
    std::unique_ptr<aulette> engine(new aulette);
    engine->init(rate);
    return engine;
}

// Clears the engine and zeroes its lines in full, as a fresh engine has them,
// so that samples planted in them afterwards are read (a clear alone leaves
// the old samples there, to be read as zero).
inline void clearToZeroLines(aulette& engine) {
    engine.instanceClear();
    std::memset(engine.jetLine, 0, sizeof(engine.jetLine));
    std::memset(engine.boreLine, 0, sizeof(engine.boreLine));
    engine.linesCleared = {};
}

// Runs `samples` samples in blocks of blockSize and returns the output.
inline std::vector<float> run(aulette& engine, std::size_t samples, int blockSize = 64) {
    std::vector<float> out(samples);
    for (std::size_t at = 0; at < samples; at += blockSize) {
        const int count = static_cast<int>(std::min<std::size_t>(blockSize, samples - at));
        float* outputs[1] = {&out[at]};
        engine.compute(count, nullptr, outputs);
    }
    return out;
}

// Runs `samples` single-sample blocks and records probe(engine) after each:
// element s - 1 is the state after the s-th sample.
inline std::vector<float> trace(aulette& engine, std::size_t samples,
                                const std::function<float(const aulette&)>& probe) {
    std::vector<float> values(samples);
    for (std::size_t s = 0; s < samples; ++s) {
        float out;
        float* outputs[1] = {&out};
        engine.compute(1, nullptr, outputs);
        values[s] = probe(engine);
    }
    return values;
}

// The envelopes the last computed sample used, from the engine's counters.
inline float globalEnvelopeNow(const aulette& e) {
    return aulette::globalEnvelope(e.block, e.globalOnCount, e.globalOffCount);
}
inline float pressureEnvelopeNow(const aulette& e) {
    return aulette::pressureEnvelope(e.block, e.pressureOnCount, e.pressureOffCount);
}
inline float vibratoEnvelopeNow(const aulette& e) { return e.vibratoEnv; }

// 1-based number of the first sample whose value satisfies the predicate, or 0.
template <class Predicate>
std::size_t firstSample(const std::vector<float>& values, Predicate predicate) {
    for (std::size_t s = 0; s < values.size(); ++s) {
        if (predicate(values[s])) return s + 1;
    }
    return 0;
}

}  // namespace aulette_test

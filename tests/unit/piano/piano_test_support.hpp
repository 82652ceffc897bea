// Helpers for the piano's engine tests: playing an engine block by block.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "piano/piano.hpp"
#include "signal_measures.hpp"
#include "strike_figures.hpp"

namespace pianotest {

// The equal-tempered frequency of a key number (69 is 440 Hz).
inline float keyFrequency(int key) {
    return static_cast<float>(440.0 * std::pow(2.0, (key - 69) / 12.0));
}

// A fresh engine, initialised at `rate`.
inline std::unique_ptr<piano> makePiano(int rate) {
    std::unique_ptr<piano> engine(new piano);
    engine->init(rate);
    return engine;
}

// Whether the signal state is all zero up to the string lines, which come
// last: a clear leaves the samples in the lines, where they read as zero
// from then on.
inline bool stateBeforeTheLinesIsZero(const piano& engine) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&engine.state);
    for (std::size_t i = 0; i < offsetof(piano::SignalState, stringDelay1); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Runs an engine in blocks and keeps what it produced.
class Player {
  public:
    explicit Player(piano& engine, int blockSize = 64) : engine_(engine), blockSize_(blockSize) {}

    // Called before every block, e.g. to look at or adjust the engine.
    std::function<void(piano&)> beforeBlock;
    // Called after every sample when set (the run then goes sample by sample
    // inside each block), e.g. to record an inner signal.
    std::function<void(const piano&)> afterSample;

    // Runs `samples` samples and appends them to the recording.
    void run(long samples) {
        std::vector<float> block(blockSize_);
        float* outputs[1] = {block.data()};
        while (samples > 0) {
            const int n = static_cast<int>(std::min<long>(blockSize_, samples));
            if (beforeBlock) beforeBlock(engine_);
            if (afterSample) {
                for (int i = 0; i < n; ++i) {
                    float* one[1] = {block.data() + i};
                    engine_.compute(1, nullptr, one);
                    afterSample(engine_);
                }
            } else {
                engine_.compute(n, nullptr, outputs);
            }
            recording.insert(recording.end(), block.begin(), block.begin() + n);
            samples -= n;
        }
    }

    // Runs `seconds` at the engine's rate.
    void runSeconds(double seconds) { run(static_cast<long>(seconds * engine_.getSampleRate())); }

    // A note: freq set, gate 1 for `holdSeconds`, then gate 0 for `releaseSeconds`.
    void note(float frequency, double holdSeconds, double releaseSeconds) {
        engine_.freq = frequency;
        engine_.gate = 1.0f;
        runSeconds(holdSeconds);
        engine_.gate = 0.0f;
        runSeconds(releaseSeconds);
    }

    std::vector<float> recording;

  private:
    piano& engine_;
    int blockSize_;
};

// The freq at which a string key sounds at `rate` the pitch it has at 44100
// Hz: each string loop is one sample longer than its freq asks for, 1/f +
// 1/rate seconds, so that the same freq sounds lower the lower the rate (up
// to 80 cents between 44.1 and 22.05 kHz at key 84).
inline float freqAtPitchOf44100(int key, int rate) {
    const double f = keyFrequency(key);
    return static_cast<float>(1.0 / (1.0 / f + 1.0 / 44100.0 - 1.0 / rate));
}

// `strikes` notes of `freq` at `rate`, each struck in a fresh engine with its
// own noise sequence (the first that of a cleared engine) and held for
// `seconds`.
inline StrikeAverage struckNotesAt(int rate, float freq, int strikes, double seconds) {
    StrikeAverage average(rate, seconds);
    for (int strike = 0; strike < strikes; ++strike) {
        auto engine = makePiano(rate);
        engine->state.noiseState =
            static_cast<int32_t>(static_cast<uint32_t>(strike) * 2654435761u);
        engine->freq = freq;
        engine->gate = 1.0f;
        Player player(*engine);
        player.run(static_cast<long>(average.samples()));
        average.add(player.recording);
    }
    return average;
}

// The same for the equal-tempered frequency of `key`.
inline StrikeAverage struckNotes(int rate, int key, int strikes, double seconds) {
    return struckNotesAt(rate, keyFrequency(key), strikes, seconds);
}

}  // namespace pianotest

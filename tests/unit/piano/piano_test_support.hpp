// Helpers for the piano tests: playing an engine block by block and measuring
// what comes out (peak, level over time, dominant frequency).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "piano/piano.hpp"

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
    void runSeconds(double seconds) {
        run(static_cast<long>(seconds * engine_.getSampleRate()));
    }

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

inline bool allFinite(const std::vector<float>& x, std::size_t from = 0) {
    for (std::size_t i = from; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

inline float peak(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float largest = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) largest = std::max(largest, std::fabs(x[i]));
    return largest;
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// x[from, to) under a Hann window.
inline std::vector<double> hannWindowed(const std::vector<float>& x, std::size_t from,
                                        std::size_t to) {
    std::vector<double> windowed(to - from);
    const double length = static_cast<double>(to - from);
    for (std::size_t n = 0; n < windowed.size(); ++n) {
        windowed[n] = (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / length)) * x[from + n];
    }
    return windowed;
}

// Magnitude of the spectrum of `windowed` at `hz` (Goertzel's recursion).
inline double spectrumAt(const std::vector<double>& windowed, double hz, double rate) {
    const double omega = 2.0 * M_PI * hz / rate;
    const double coefficient = 2.0 * std::cos(omega);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (double sample : windowed) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double re = previous - beforePrevious * std::cos(omega);
    const double im = beforePrevious * std::sin(omega);
    return std::hypot(re, im);
}

// The frequency between lowHz and highHz where x[from, to) is strongest:
// a scan in steps of 1/8 of the window's bin width, refined around the best
// point to a hundredth of a bin.
inline double dominantFrequency(const std::vector<float>& x, std::size_t from, std::size_t to,
                                double rate, double lowHz, double highHz) {
    const std::vector<double> windowed = hannWindowed(x, from, to);
    const double bin = rate / static_cast<double>(to - from);
    double best = lowHz;
    double bestMagnitude = -1.0;
    const auto tryAt = [&](double hz) {
        const double magnitude = spectrumAt(windowed, hz, rate);
        if (magnitude > bestMagnitude) {
            bestMagnitude = magnitude;
            best = hz;
        }
    };
    for (double hz = lowHz; hz <= highHz; hz += bin / 8.0) tryAt(hz);
    const double centre = best;
    for (double hz = centre - bin / 8.0; hz <= centre + bin / 8.0; hz += bin / 100.0) tryAt(hz);
    return best;
}

// Semitones from `reference` to `hz`.
inline double semitonesBetween(double hz, double reference) {
    return 12.0 * std::log2(hz / reference);
}

}  // namespace pianotest

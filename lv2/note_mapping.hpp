// From a key and its velocity to the engine's controls and the voice's
// output stage, as the keyboard abstractions of the Pd plug-ins play them
// ([piano-poly~], [aulette-mono~]), in single precision as Pd computes them.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp_util.hpp"
#include "flute_tuning_table.hpp"

namespace orvex {

constexpr float kA4Hz = 440.0f;
constexpr float kA4Note = 69.0f;

// The pitch of MIDI note `note` in equal temperament, A4 at `tuning` Hz.
inline float equalTemperament(float note, float tuning) {
    return tuning * std::exp2((note - kA4Note) / 12.0f);
}

// The reference pitches the piano's "tuning" control accepts.
constexpr float kLowestTuning = 300.0f;
constexpr float kHighestTuning = 600.0f;
inline bool usableTuning(float tuning) {
    return tuning >= kLowestTuning && tuning <= kHighestTuning;
}

// The piano's "freq" that sounds pitch `hz` at rate `rate`: a string key's
// loop sounds one sample of the rate longer than "freq" asks, so freq asks
// for that much less, within the key's own tables (half a cent from the next
// key's); the treble keys (resonators, above key 87) sound at freq itself.
inline float pianoFrequency(float hz, int rate) {
    constexpr float kKeysPerOctaveLog = 17.31234f;  // 12 / ln 2: keys per unit of ln(hz)
    constexpr float kKeyOfA4 = 69.5f;               // with the half for rounding down
    constexpr int kHighestStringKey = 87;
    constexpr float kInsideTheKey = 0.9997f;  // 0.5 cent below the key's upper edge
    const int key = saturatingTrunc(kKeyOfA4 + std::log(hz / kA4Hz) * kKeysPerOctaveLog);
    if (key > kHighestStringKey) return hz;
    const float keyEdge =
        kA4Hz * std::exp2((static_cast<float>(key) - 68.5f) / 12.0f) * kInsideTheKey;
    const float longerLoop = hz / (1.0f - hz / static_cast<float>(rate));
    return std::fmin(longerLoop, keyEdge);
}

// The level of a note struck at `velocity` (1 to 127): (velocity / 127)².
inline float velocityLevel(int velocity) {
    const float share = static_cast<float>(velocity) / 127.0f;
    return share * share;
}

// The piano voice's output stage: a soft note sounds darker. Two equal
// one-pole low-passes in series, y = x + pole * y' each, whose cutoff rises
// from half the note's pitch at velocity 1 through twice it at 64 to 128
// times it at 127; the gain carries the level and (1 - pole)² for unity gain
// at DC.
struct VelocityStage {
    float gain;
    float pole;
};

inline VelocityStage velocityStage(float hz, int velocity, int rate) {
    constexpr float kTwoPi = 6.2831853f;
    const float reach = static_cast<float>(velocity - 1) / 126.0f;
    const float cutoff = hz * std::exp2(-1.0f + 8.0f * reach * reach);
    const float pole = std::exp(-kTwoPi * cutoff / static_cast<float>(rate));
    const float open = 1.0f - pole;
    return {velocityLevel(velocity) * open * open, pole};
}

// The pitch `hz` as a key number (fractional): 69 at A4 440 Hz.
inline float keyNumber(float hz) { return kA4Note + 12.0f * std::log2(hz / kA4Hz); }

// The flute's "freq" that sounds pitch `hz` at rate `rate`: the flute sounds
// flat by the cents of its tuning table (keys 52 to 104, rates 44100 to
// 96000 Hz), read between its entries.
inline float fluteFrequency(float hz, int rate) {
    constexpr float kFirstKey = 52.0f;
    constexpr float kFirstRate = 44100.0f;
    constexpr float kRateSpan = 51900.0f;  // 44100 to 96000 Hz
    const float along = clampTo(keyNumber(hz) - kFirstKey, 0.0f, 51.999f);
    const float across =
        clampTo((static_cast<float>(rate) - kFirstRate) / kRateSpan * 7.0f, 0.0f, 6.9999f);
    const int key = static_cast<int>(along);
    const int row = static_cast<int>(across);
    const float t = along - static_cast<float>(key);
    const float u = across - static_cast<float>(row);
    const float* low = kFluteTuningCents + row * kFluteTuningKeys + key;
    const float* high = low + kFluteTuningKeys;
    const float cents =
        (1.0f - u) * ((1.0f - t) * low[0] + t * low[1]) + u * ((1.0f - t) * high[0] + t * high[1]);
    return hz * std::exp2(cents / 1200.0f);
}

// The flute's "Pressure" for pitch `hz` struck at velocity level `level`:
// more breath for the high keys (3 % per key above 76), and a little more
// for a harder attack.
inline float flutePressure(float hz, float level) {
    constexpr float kHighKeys = 76.0f;
    const float above = std::fmax(0.0f, keyNumber(hz) - kHighKeys);
    return (1.0f + 0.03f * above) * (0.92f + 0.08f * std::sqrt(level));
}

// Pd's [hip~ 5] on the flute's output, which keeps its breath's offset from
// the output: a one-pole high-pass, normalised to unity gain at half the rate.
struct DcBlocker {
    static constexpr float kCutoffHz = 5.0f;

    void setRate(int rate) {
        coefficient = clampTo(1.0f - kCutoffHz * (2.0f * 3.14159f) / clampedRate(rate), 0.0f, 1.0f);
        last = 0.0f;
    }
    void run(float* samples, int n) {
        const float normal = 0.5f * (1.0f + coefficient);
        for (int j = 0; j < n; ++j) {
            const float next = samples[j] + coefficient * last;
            samples[j] = normal * (next - last);
            last = next;
        }
    }

    float coefficient;
    float last;
};

}  // namespace orvex

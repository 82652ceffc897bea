// From a key and its velocity to the engine's controls, as the keyboard
// abstractions of the Pd plug-ins play them ([piano-poly~], [aulette-mono~]).
#pragma once

#include <cmath>
#include <cstdint>

namespace orvex {

// The frequency of MIDI note `note` in equal temperament, A4 (69) at 440 Hz.
inline float noteFrequency(int note) {
    constexpr float kA4 = 440.0f;
    constexpr int kA4Note = 69;
    return kA4 * std::exp2(static_cast<float>(note - kA4Note) / 12.0f);
}

// The level of a note struck at `velocity` (1 to 127): (velocity / 127)².
inline float velocityLevel(int velocity) {
    const float share = static_cast<float>(velocity) / 127.0f;
    return share * share;
}

}  // namespace orvex

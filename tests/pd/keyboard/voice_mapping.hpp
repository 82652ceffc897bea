// What [piano-poly~] sends its piano~ for a note, computed here as the
// abstraction does, so that tests can play a single piano~ the same way.
#pragma once

#include <cmath>

namespace keyboardtest {

struct PianoVoiceSettings {
    double freq;   // the "freq" sent to piano~
    double gain;   // level stage after piano~
    double pole;   // coefficient of each of the two one-pole low-passes after it
};

// The key number piano~ derives from a frequency.
inline int pianoKeyOf(double hz) {
    return static_cast<int>(69.5 + std::log(hz / 440.0) * 17.31234);
}

// note: MIDI note (fractions allowed); velocity 1 to 127; tuning: A4 in Hz.
inline PianoVoiceSettings pianoVoiceSettings(double note, double velocity, double rate,
                                             double tuning = 440.0) {
    const double hz = tuning * std::pow(2.0, (note - 69.0) / 12.0);
    PianoVoiceSettings s;
    // A string loop sounds one sample longer than it is tuned: ask for the
    // frequency whose loop, one sample longer, has the note's period, but
    // stay within the key's own tables.
    const int key = pianoKeyOf(hz);
    s.freq = key <= 87 ? std::fmin(hz / (1.0 - hz / rate),
                                   440.0 * std::pow(2.0, (key - 68.5) / 12.0) * 0.9997)
                       : hz;
    const double v = std::fmin(velocity, 127.0);
    const double cutoff = hz * std::pow(2.0, -1.0 + 8.0 * std::pow((v - 1.0) / 126.0, 2.0));
    s.pole = std::exp(-2.0 * M_PI * cutoff / rate);
    s.gain = (v / 127.0) * (v / 127.0) * (1.0 - s.pole) * (1.0 - s.pole);
    return s;
}

}  // namespace keyboardtest

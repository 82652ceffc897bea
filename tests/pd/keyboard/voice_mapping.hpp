// What the keyboard abstractions send their engines for a note, computed here
// as the abstractions do: [piano-poly~] for its piano~ voices, so that tests
// can play a single piano~ the same way, and the breath [aulette-mono~] gives
// each note, which the flute's tuning tool plays.
#pragma once

#include <cmath>

namespace keyboardtest {

struct PianoVoiceSettings {
    double freq;  // the "freq" sent to piano~
    double gain;  // level stage after piano~
    double pole;  // coefficient of each of the two one-pole low-passes after it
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

// The breath of an [aulette-mono~] note: the higher the note, the harder a
// flautist blows (the engine's tone stops above key 78 at its default 0.9);
// velocity v (1 to 127) sets the pressure within 8 % and the level.
struct FluteBreath {
    double pressure;
    double gain;
};

// pitch: the note's frequency as a key number (69 + 12 log2(hz / 440)).
inline FluteBreath fluteBreath(double pitch, double velocity) {
    const double v = std::fmin(velocity, 127.0) / 127.0;
    FluteBreath b;
    b.pressure = (1.0 + 0.03 * std::fmax(0.0, pitch - 76.0)) * (0.92 + 0.08 * v);
    b.gain = v * v;
    return b;
}

}  // namespace keyboardtest

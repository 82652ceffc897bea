// Prints how the piano's string keys sound at each rate against 44100 Hz,
// as the mean over many strikes (tests/unit/piano/strike_figures.hpp):
//
//   piano_rate_table [--same-pitch] [STRIKES [KEY...]]
//
// For each key and rate: the power above 2 kHz in dB of the total, the
// spectral centroid, the time to fall 30 dB (20 or 10 dB where the note does
// not fall that far in 4 s at 44100 Hz) and the level over 0.1 to 0.5 s, with
// the difference from 44100 Hz (what 44100 Hz has below the rate's half).
// Each note is struck at its key's frequency, or with --same-pitch at the
// freq that sounds the pitch it has at 44100 Hz, as the keyboard layer plays it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flush_to_zero.hpp"
#include "piano_test_support.hpp"

int main(int argc, char** argv) {
    orvex::enableFlushToZero();
    int first = 1;
    const bool samePitch = argc > 1 && std::strcmp(argv[1], "--same-pitch") == 0;
    if (samePitch) ++first;
    const int strikes = argc > first ? std::atoi(argv[first]) : 32;
    std::vector<int> keys;
    for (int i = first + 1; i < argc; ++i) keys.push_back(std::atoi(argv[i]));
    if (keys.empty()) keys = {24, 36, 48, 60, 72, 84, 87};
    constexpr double kSeconds = 4.0;
    const int rates[] = {44100, 22050, 32000, 48000, 88200, 96000, 192000};
    std::printf("%d strikes each%s\n", strikes, samePitch ? ", at the pitch of 44100 Hz" : "");
    std::printf(
        "key   rate  >2kHz dB (diff)  centroid Hz (diff)  fall s (diff)  level dB (diff)\n");
    for (int key : keys) {
        const pianotest::StrikeAverage reference =
            pianotest::struckNotes(44100, key, strikes, kSeconds);
        const double drop = reference.telling();
        for (int rate : rates) {
            const float freq =
                samePitch ? pianotest::freqAtPitchOf44100(key, rate) : pianotest::keyFrequency(key);
            const pianotest::StrikeAverage at =
                rate == 44100 ? reference : pianotest::struckNotesAt(rate, freq, strikes, kSeconds);
            // Against what 44100 Hz has below this rate's half.
            const double topHz = 0.5 * rate;
            std::printf(
                "%3d %6d  %6.1f (%+5.1f)  %6.0f (%+6.1f %%)  %2.0f dB %5.2f (%+6.1f %%)  %6.1f "
                "(%+5.1f)\n",
                key, rate, at.highBandDb(), at.highBandDb() - reference.highBandDb(topHz),
                at.centroidHz(), 100.0 * (at.centroidHz() / reference.centroidHz(topHz) - 1.0),
                drop, at.fallSeconds(drop),
                100.0 * (at.fallSeconds(drop) / reference.fallSeconds(drop) - 1.0), at.levelDb(),
                at.levelDb() - reference.levelDb());
        }
    }
    return 0;
}

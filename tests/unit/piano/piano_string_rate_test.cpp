// The string keys at other rates: how a struck note sounds (power above
// 2 kHz, spectral centroid, fall time and level, each the mean of many
// strikes) against the same note at 44100 Hz, the rate the key tables were
// tuned at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "flush_to_zero.hpp"
#include "piano_test_support.hpp"

namespace {

using pianotest::StrikeAverage;
using pianotest::struckNotes;

// One noise-struck note varies by several dB: the figures are means over
// enough strikes that the reference at 44100 Hz, too, is known to a few
// tenths of a dB.
constexpr int kStrikes = 128;
constexpr double kSeconds = 4.0;
const int kRates[] = {22050, 32000, 48000, 88200, 96000, 192000};

// How far a figure may stray from its value at 44100 Hz.
struct Bounds {
    double highBandDb = 2.0;  // power above 2 kHz, dB of the total
    double centroid = 0.10;   // relative
    double fall = 0.10;       // relative
    double levelDb = 1.0;     // 0.1 to 0.5 s
};

// Where a figure cannot be held to those bounds, what it reaches, with a
// margin, so that it cannot get worse unseen. The loop of a string is one
// sample longer than its freq asks for at every rate, so the same freq sounds
// lower the lower the rate: at 22050 Hz key 84's second partial sits at 2.00
// kHz instead of 2.04 kHz and falls partly below the 2 kHz edge (struck at
// the pitch it has at 44100 Hz, it is within 1 dB there).
struct Exception {
    int key;
    int rate;
    Bounds bounds;
};

Bounds widened(double highBandDb, double centroid, double fall, double levelDb) {
    Bounds b;
    b.highBandDb = highBandDb;
    b.centroid = centroid;
    b.fall = fall;
    b.levelDb = levelDb;
    return b;
}

const Exception kExceptions[] = {
    {84, 22050, widened(7.5, 0.10, 0.10, 1.0)},
};

Bounds boundsFor(int key, int rate) {
    for (const Exception& e : kExceptions) {
        if (e.key == key && e.rate == rate) return e.bounds;
    }
    return Bounds{};
}

class PianoStringRate : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { orvex::enableFlushToZero(); }
};

TEST_P(PianoStringRate, SoundsAsAt44100) {
#if defined(__SANITIZE_ADDRESS__) || defined(ORVEX_EMULATED_TARGET)
    // The same code runs natively without sanitizers; these builds add
    // nothing to what it measures but time.
    GTEST_SKIP() << "measured in the native build";
#endif
    const int key = GetParam();
    const StrikeAverage reference = struckNotes(44100, key, kStrikes, kSeconds);
    const double drop = reference.telling();
    for (int rate : kRates) {
        const StrikeAverage at = struckNotes(rate, key, kStrikes, kSeconds);
        const Bounds b = boundsFor(key, rate);
        // Against what 44100 Hz has below this rate's half.
        const double highBand = at.highBandDb() - reference.highBandDb(0.5 * rate);
        const double centroid = at.centroidHz() / reference.centroidHz(0.5 * rate) - 1.0;
        const double fall = at.fallSeconds(drop) / reference.fallSeconds(drop) - 1.0;
        const double level = at.levelDb() - reference.levelDb();
        std::printf(
            "key %d at %d Hz: above 2 kHz %+.1f dB, centroid %+.1f %%, %.0f dB fall %+.1f %%, "
            "level %+.1f dB\n",
            key, rate, highBand, 100.0 * centroid, drop, 100.0 * fall, level);
        SCOPED_TRACE("key " + std::to_string(key) + " at " + std::to_string(rate) + " Hz");
        EXPECT_LE(std::fabs(highBand), b.highBandDb);
        EXPECT_LE(std::fabs(centroid), b.centroid);
        EXPECT_LE(std::fabs(fall), b.fall);
        EXPECT_LE(std::fabs(level), b.levelDb);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, PianoStringRate, ::testing::Values(24, 36, 48, 60, 72, 84, 87));

// The one exception is the measure's 2 kHz edge, not the sound: struck at the
// freq that sounds at 22050 Hz the pitch it has at 44100 Hz, key 84 keeps its
// power above 2 kHz within the bound.
TEST_F(PianoStringRate, Key84At22050IsOutsideOnlyByThe2kHzEdge) {
#if defined(__SANITIZE_ADDRESS__) || defined(ORVEX_EMULATED_TARGET)
    GTEST_SKIP() << "measured in the native build";
#endif
    const StrikeAverage reference = struckNotes(44100, 84, kStrikes, kSeconds);
    const StrikeAverage at = pianotest::struckNotesAt(
        22050, pianotest::freqAtPitchOf44100(84, 22050), kStrikes, kSeconds);
    EXPECT_LE(std::fabs(at.highBandDb() - reference.highBandDb(0.5 * 22050)), Bounds{}.highBandDb);
}

}  // namespace

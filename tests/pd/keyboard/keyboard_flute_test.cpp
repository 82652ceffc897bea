// [aulette-mono~] over its range, measured as a listener hears it: every key
// 60 to 96 at every velocity and rate sounds one clear tone (most of the power
// around it in the fundamental's peak), in tune, at a level near key 72's, and
// without a DC offset; a softer note is quieter and darker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pd_harness.hpp"
#include "pitch_analysis.hpp"

using pdtest::Patch;

namespace {

// Equal temperament from A4 = 440 Hz: note 69 gives 440, note 60 about 261.63. Fractional notes
// work too, which playKeys uses for the edges of its peak search.
double hzOf(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }
// Positive when hz is sharp of the reference; a semitone is 100 cents, so 5 cents at 440 Hz is
// about 1.27 Hz.
double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// Key 72 must stay inside this range, since EveryKeySoundsInTune looks up its level as the
// reference.
constexpr int kLowKey = 60, kHighKey = 96;
constexpr double kHeldFromS = 0.7, kHeldToS = 2.5;  // the held tone, its vibrato risen

// Both values form the test's name, so each pair may be listed only once.
struct FluteCase {
    int rate;
    int velocity;
};

class AuletteMonoRange : public ::testing::TestWithParam<FluteCase> {
  protected:
    // Skipping here, in SetUp, keeps the test body from running at all.
    void SetUp() override {
        if (!pdtest::pluginBuilt("aulette")) GTEST_SKIP() << "aulette~ is not part of this build";
    }
};

// playKeys fills this by position, and all five are doubles: reordering the fields would swap
// measures without a compile error.
struct Tone {
    double cents, share, levelDb, dcShare, centroid;
};

// Records keys `keys` at `velocity`, each on its own [aulette-mono~] at the
// default settings, held from load.
std::map<int, Tone> playKeys(const std::vector<int>& keys, int velocity, int rate) {
    Patch patch(kHeldToS * 1000.0 + 20);
    for (int key : keys) {
        // One object and one recording per key lets a single run measure them all; the recording's
        // name comes from the key, so keys must not repeat.
        const int flute = patch.obj("aulette-mono~");
        patch.sendAt(0, flute, std::to_string(key) + " " + std::to_string(velocity));
        patch.record(flute, 0, "k" + std::to_string(key), static_cast<int>(kHeldToS * rate));
    }
    pdtest::RunOptions options;
    options.rate = rate;
    options.keepFiles = false;
    const auto result = pdtest::runPatch(patch, options);
    // EXPECT, as ASSERT would not compile in a function that returns a value; after a failure the
    // measuring below still goes on.
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_FALSE(result.consoleContains("error")) << result.consoleText();
    std::map<int, Tone> tones;
    for (int key : keys) {
        const auto& x = result.signal("k" + std::to_string(key));
        // The recording must be longer than kHeldFromS, because to - from is unsigned and a
        // divisor below. At 48000 Hz the window starts at sample 33600.
        const auto from = static_cast<std::size_t>(kHeldFromS * rate), to = x.size();
        const keyboardtest::Spectrum s = keyboardtest::spectrumOf(x, from, to, rate);
        // For key 69 the search spans about 403.5 to 479.8 Hz, so a tone an octave off cannot pass
        // as the peak.
        const double hz = s.peakHz(hzOf(key - 1.5), hzOf(key + 1.5));
        double mean = 0.0;
        for (std::size_t n = from; n < to; ++n) mean += x[n];
        mean /= static_cast<double>(to - from);
        double square = 0.0;  // of the tone about its mean
        for (std::size_t n = from; n < to; ++n) square += (x[n] - mean) * (x[n] - mean);
        const double rms = std::sqrt(square / static_cast<double>(to - from));
        // At 440 Hz the share is the power in 426.8 to 453.2 Hz over that in 220 to 660 Hz. The
        // second harmonic lies outside both bands, so a bright tone is not marked down. The 1e-30
        // keeps silence finite: -600 dB and a DC share of 0.
        tones[key] = {cents(hz, hzOf(key)),
                      s.powerBetween(hz * 0.97, hz * 1.03) / s.powerBetween(0.5 * hz, 1.5 * hz),
                      20.0 * std::log10(rms + 1e-30), std::fabs(mean) / (rms + 1e-30),
                      s.centroidHz()};
    }
    return tones;
}

TEST_P(AuletteMonoRange, EveryKeySoundsInTune) {
    const FluteCase c = GetParam();
    std::vector<int> keys;
    for (int key = kLowKey; key <= kHighKey; ++key) keys.push_back(key);
    const auto tones = playKeys(keys, c.velocity, c.rate);
    const double reference = tones.at(72).levelDb;
    std::printf("rate %d velocity %d: key, cents, fundamental's share, level dB, DC share\n",
                c.rate, c.velocity);
    for (int key : keys) {
        const Tone& t = tones.at(key);
        std::printf("%d %+.2f %.3f %.1f %.4f\n", key, t.cents, t.share, t.levelDb, t.dcShare);
        SCOPED_TRACE("key " + std::to_string(key));
        EXPECT_NEAR(t.cents, 0.0, 5.0);
        EXPECT_GE(t.share, 0.55);
        EXPECT_NEAR(t.levelDb, reference, 12.0);
        EXPECT_LT(t.dcShare, 0.03);
    }
}

// The names built below may hold only letters, digits and underscores, as in 44100Hz_velocity1.
INSTANTIATE_TEST_SUITE_P(RatesAndVelocities, AuletteMonoRange,
                         ::testing::Values(FluteCase{44100, 1}, FluteCase{44100, 40},
                                           FluteCase{44100, 100}, FluteCase{44100, 127},
                                           FluteCase{48000, 1}, FluteCase{48000, 40},
                                           FluteCase{48000, 100}, FluteCase{48000, 127},
                                           FluteCase{96000, 1}, FluteCase{96000, 40},
                                           FluteCase{96000, 100}, FluteCase{96000, 127},
                                           FluteCase{64000, 64}, FluteCase{80000, 64}),
                         [](const ::testing::TestParamInfo<FluteCase>& info) {
                             return std::to_string(info.param.rate) + "Hz_velocity" +
                                    std::to_string(info.param.velocity);
                         });

// A softer breath: quieter and darker, at every rate.
TEST(AuletteMonoVelocity, ASofterNoteIsQuieterAndDarker) {
    if (!pdtest::pluginBuilt("aulette")) GTEST_SKIP() << "aulette~ is not part of this build";
    const std::vector<int> keys = {60, 67, 72, 79, 84, 91, 96};
    for (int rate : {44100, 96000}) {
        const auto soft = playKeys(keys, 20, rate);
        const auto hard = playKeys(keys, 127, rate);
        for (int key : keys) {
            SCOPED_TRACE("rate " + std::to_string(rate) + ", key " + std::to_string(key));
            std::printf("rate %d key %d: level %.1f / %.1f dB, centroid %.1f / %.1f Hz\n", rate,
                        key, soft.at(key).levelDb, hard.at(key).levelDb, soft.at(key).centroid,
                        hard.at(key).centroid);
            // At least 20 dB means a tenth of the RMS or less; the centroid only has to be lower,
            // by no set margin.
            EXPECT_LT(soft.at(key).levelDb, hard.at(key).levelDb - 20.0);
            EXPECT_LT(soft.at(key).centroid, hard.at(key).centroid);
        }
    }
}

}  // namespace

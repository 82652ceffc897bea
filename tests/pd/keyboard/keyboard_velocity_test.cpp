// Velocity in [piano-poly~] shapes the timbre as well as the level: the
// spectral centroid of the first half second of a note rises with velocity at
// every key, by at least half from velocity 20 to 127 at middle C.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../../unit/piano/signal_measures.hpp"
#include "pd_harness.hpp"
#include "pitch_analysis.hpp"

using pdtest::Patch;

namespace {

const int kVelocities[] = {1, 20, 40, 64, 90, 110, 127};

struct BrightnessCase {
    int rate;
};

class PianoPolyVelocity : public ::testing::TestWithParam<BrightnessCase> {
  protected:
    void SetUp() override {
        if (!pdtest::pluginBuilt("piano")) GTEST_SKIP() << "piano~ is not part of this build";
    }
};

TEST_P(PianoPolyVelocity, HarderIsBrighterAtEveryKey) {
    const int rate = GetParam().rate;
    const std::vector<int> keys = {21, 33, 45, 52, 60, 67, 72, 79, 84, 87, 88, 96, 102, 108};
    const double seconds = 0.55;
    Patch patch(seconds * 1000.0 + 20);
    for (int key : keys) {
        for (int velocity : kVelocities) {
            const int voice = patch.obj("piano-poly~ 1");
            patch.sendAt(0, voice, std::to_string(key) + " " + std::to_string(velocity));
            patch.record(voice, 0, "k" + std::to_string(key) + "v" + std::to_string(velocity),
                         static_cast<int>(seconds * rate));
        }
    }
    pdtest::RunOptions options;
    options.rate = rate;
    options.keepFiles = false;
    const auto result = pdtest::runPatch(patch, options);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText();

    std::printf("rate %d: key, centroid in Hz at velocities", rate);
    for (int velocity : kVelocities) std::printf(" %d", velocity);
    std::printf("\n");
    for (int key : keys) {
        SCOPED_TRACE("key " + std::to_string(key));
        std::printf("%d", key);
        double previous = 0.0, at20 = 0.0, at127 = 0.0, previousLevel = -1e9;
        for (int velocity : kVelocities) {
            const auto& x =
                result.signal("k" + std::to_string(key) + "v" + std::to_string(velocity));
            // The first half second from the strike, a block after the note.
            const std::size_t from = 64, to = from + static_cast<std::size_t>(0.5 * rate);
            const double centroid = keyboardtest::spectrumOf(x, from, to, rate).centroidHz();
            const double level = 20.0 * std::log10(pianotest::rms(x, from, to) + 1e-30);
            std::printf(" %.1f", centroid);
            // Near the top the low-pass is all but open: the centroid levels off.
            EXPECT_GT(centroid, previous * 0.9995) << "velocity " << velocity;
            EXPECT_GT(level, previousLevel) << "velocity " << velocity;
            EXPECT_LT(pianotest::peak(x), 20.0f) << "velocity " << velocity;
            previous = centroid;
            previousLevel = level;
            if (velocity == 20) at20 = centroid;
            if (velocity == 127) at127 = centroid;
        }
        std::printf("  (127 / 20: %.2f)\n", at127 / at20);
        if (key == 60) {
            EXPECT_GE(at127 / at20, 1.5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PianoPolyVelocity,
                         ::testing::Values(BrightnessCase{44100}, BrightnessCase{48000},
                                           BrightnessCase{96000}),
                         [](const ::testing::TestParamInfo<BrightnessCase>& info) {
                             return std::to_string(info.param.rate) + "Hz";
                         });

}  // namespace

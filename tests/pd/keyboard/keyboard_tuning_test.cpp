// [piano-poly~] in tune at every key and rate, measured as a listener hears
// it: each key struck three times (the noise differs between the strikes), its pitch
// over 0.2 to 3 s after each strike from a fit of partials 1 to 10 for the
// string keys and from the fundamental's peak for the treble keys, in cents
// against equal temperament.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pd_harness.hpp"
#include "pitch_analysis.hpp"
#include "voice_mapping.hpp"

using pdtest::Patch;

namespace {

double hzOf(double note, double reference = 440.0) {
    return reference * std::pow(2.0, (note - 69.0) / 12.0);
}
double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// Strike k comes at k * kStrikeEveryS and is released kHoldS later.
constexpr int kStrikes = 3;
constexpr double kStrikeEveryS = 3.1, kHoldS = 3.05;
constexpr double kFromS = 0.2, kToS = 3.0;  // the window after each strike

struct TuningCase {
    int rate;
    int firstKey, lastKey, step;
};

std::string caseName(const ::testing::TestParamInfo<TuningCase>& info) {
    return std::to_string(info.param.rate) + "Hz_keys" + std::to_string(info.param.firstKey) +
           "to" + std::to_string(info.param.lastKey);
}

// Pitch of key `key` in one strike starting at `atS` seconds.
double pitchOf(const std::vector<float>& x, int key, double atS, int rate) {
    const auto from = static_cast<std::size_t>((atS + kFromS) * rate);
    const auto to = static_cast<std::size_t>((atS + kToS) * rate);
    const keyboardtest::Spectrum s = keyboardtest::spectrumOf(x, from, to, rate);
    const double nominal = hzOf(key);
    if (key <= 87) return keyboardtest::stringFundamental(s, nominal, 10, rate);
    return s.peakHz(hzOf(key - 1.5), hzOf(key + 1.5));
}

class PianoPolyTuning : public ::testing::TestWithParam<TuningCase> {
  protected:
    void SetUp() override {
        if (!pdtest::pluginBuilt("piano")) GTEST_SKIP() << "piano~ is not part of this build";
    }
};

// Every key within 3 cents of equal temperament, every semitone and octave
// within 3 cents of its size; the strikes of a key within 3 cents of each
// other, so that their mean is sure to about a cent.
TEST_P(PianoPolyTuning, KeysSemitonesAndOctavesInTune) {
    const TuningCase c = GetParam();
    const double endS = (kStrikes - 1) * kStrikeEveryS + kToS + 0.01;
    Patch patch(endS * 1000.0 + 20);
    std::vector<std::pair<int, bool>> events;  // timer, strike (or release)
    for (int k = 0; k < kStrikes; ++k) {
        for (bool strike : {true, false}) {
            const double ms = 1000.0 * (k * kStrikeEveryS + (strike ? 0.0 : kHoldS));
            events.emplace_back(patch.bangAt(ms), strike);
        }
    }
    std::vector<int> keys;
    for (int key = c.firstKey; key <= c.lastKey; key += c.step) keys.push_back(key);
    for (int key : keys) {
        const int voice = patch.obj("piano-poly~ 1");
        const std::string k = std::to_string(key);
        for (const auto& [timer, strike] : events) {
            const int box = patch.msg(k + (strike ? " 100" : " 0"));
            patch.connect(timer, 0, box, 0);
            patch.connect(box, 0, voice, 0);
        }
        patch.record(voice, 0, "k" + k, static_cast<int>(endS * c.rate));
    }
    pdtest::RunOptions options;
    options.rate = c.rate;
    options.keepFiles = false;
    const auto result = pdtest::runPatch(patch, options);
    ASSERT_EQ(result.exitCode, 0) << result.consoleText();

    std::map<int, double> pitch;  // mean of the strikes, in Hz
    std::printf("rate %d: key, cents of each strike\n", c.rate);
    for (int key : keys) {
        const auto& x = result.signal("k" + std::to_string(key));
        double logSum = 0.0, lowest = 1e9, highest = -1e9;
        std::printf("%d", key);
        for (int k = 0; k < kStrikes; ++k) {
            const double hz = pitchOf(x, key, k * kStrikeEveryS, c.rate);
            const double off = cents(hz, hzOf(key));
            std::printf(" %+.2f", off);
            logSum += std::log(hz);
            lowest = std::min(lowest, off);
            highest = std::max(highest, off);
        }
        pitch[key] = std::exp(logSum / kStrikes);
        std::printf("\n");
        SCOPED_TRACE("key " + std::to_string(key));
        EXPECT_NEAR(cents(pitch[key], hzOf(key)), 0.0, 3.0);
        EXPECT_LT(highest - lowest, 3.0);
    }
    for (int key : keys) {
        SCOPED_TRACE("key " + std::to_string(key));
        for (int interval : {c.step, 12}) {
            if (interval % c.step != 0 || !pitch.count(key + interval)) continue;
            EXPECT_NEAR(cents(pitch[key + interval], pitch[key]), 100.0 * interval, 3.0)
                << "up " << interval;
        }
    }
}

// The whole keyboard at 44.1, 48 and 96 kHz (each key and its neighbour in
// one run: the ranges overlap by a key), and every third key at two rates
// between.
INSTANTIATE_TEST_SUITE_P(
    Keyboard, PianoPolyTuning,
    ::testing::Values(TuningCase{44100, 21, 43, 1}, TuningCase{44100, 43, 65, 1},
                      TuningCase{44100, 65, 87, 1}, TuningCase{44100, 87, 108, 1},
                      TuningCase{48000, 21, 43, 1}, TuningCase{48000, 43, 65, 1},
                      TuningCase{48000, 65, 87, 1}, TuningCase{48000, 87, 108, 1},
                      TuningCase{96000, 21, 43, 1}, TuningCase{96000, 43, 65, 1},
                      TuningCase{96000, 65, 87, 1}, TuningCase{96000, 87, 108, 1},
                      TuningCase{64000, 21, 108, 3}, TuningCase{88200, 22, 108, 3}),
    caseName);

const double kReferences[] = {415.0, 442.0, 466.0};

// Each key of `keys` on its own `box`, after "tuning R" for each reference R,
// held from load for `seconds`; recorded as "r<R>k<key>".
pdtest::RunResult playWithReferences(const std::string& box, const std::vector<int>& keys,
                                     double seconds, int rate) {
    Patch patch(seconds * 1000.0 + 50);
    for (double reference : kReferences) {
        for (int key : keys) {
            const int object = patch.obj(box);
            patch.sendAt(
                0, object,
                "tuning " + std::to_string(reference) + " \\, " + std::to_string(key) + " 100");
            patch.record(
                object, 0,
                "r" + std::to_string(static_cast<int>(reference)) + "k" + std::to_string(key),
                static_cast<int>(seconds * rate));
        }
    }
    pdtest::RunOptions options;
    options.rate = rate;
    options.keepFiles = false;
    pdtest::RunResult result = pdtest::runPatch(patch, options);
    EXPECT_EQ(result.exitCode, 0) << result.consoleText();
    EXPECT_FALSE(result.consoleContains("error")) << result.consoleText();
    return result;
}

const std::vector<float>& recordingOf(const pdtest::RunResult& result, double reference, int key) {
    return result.signal("r" + std::to_string(static_cast<int>(reference)) + "k" +
                         std::to_string(key));
}

// "tuning A4" sets the reference pitch: every key of the piano follows it,
// as far as its own key's range lets it.
TEST(KeyboardTuningMessage, ThePianosKeysFollowTheReferencePitch) {
    if (!pdtest::pluginBuilt("piano")) GTEST_SKIP() << "piano~ is not part of this build";
    const int rate = 48000;
    const std::vector<int> keys = {33, 60, 69, 84, 87, 88, 100};
    const auto result = playWithReferences("piano-poly~ 1", keys, 3.0, rate);
    for (double reference : kReferences) {
        for (int key : keys) {
            SCOPED_TRACE(std::to_string(reference) + " Hz, key " + std::to_string(key));
            const auto& x = recordingOf(result, reference, key);
            const keyboardtest::Spectrum s = keyboardtest::spectrumOf(x, rate / 5, x.size(), rate);
            const double target = hzOf(key, reference);
            // The engine's key for this frequency decides between strings and
            // resonators. A string key whose loop would need a freq beyond its
            // key's range (key 87 above A4 = 440) sounds as the highest freq
            // of its key does: the loop one sample longer than that.
            const bool strings = keyboardtest::pianoKeyOf(target) <= 87;
            const double freq = keyboardtest::pianoVoiceSettings(key, 100, rate, reference).freq;
            const double expected = strings && freq < target / (1.0 - target / rate) * (1.0 - 1e-6)
                                        ? 1.0 / (1.0 / freq + 1.0 / rate)
                                        : target;
            const double hz = strings ? keyboardtest::stringFundamental(s, target, 10, rate)
                                      : s.peakHz(target * 0.92, target * 1.08);
            std::printf("reference %.0f key %d: %+.2f cents (expected %+.2f)\n", reference, key,
                        cents(hz, target), cents(expected, target));
            EXPECT_NEAR(cents(hz, expected), 0.0, 3.0);
        }
    }
}

// A reference pitch that is not one number from 300 to 600 Hz is refused with
// one error naming the object, and changes nothing: the notes after it sound
// as on a twin that never got it.
struct RefusalCase {
    std::string plugin, box, name;
};

TEST(KeyboardTuningMessage, AnythingButAPitchFrom300To600IsRefused) {
    const std::vector<std::string> refused = {
        "tuning",   "tuning foo",   "tuning 299.9",  "tuning 600.1", "tuning -440",
        "tuning 0", "tuning 1e+39", "tuning -1e+39", "tuning 442 1", "tuning symbol 442"};
    const RefusalCase cases[] = {{"piano", "piano-poly~ 2", "piano-poly~"},
                                 {"aulette", "aulette-mono~", "aulette-mono~"}};
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.box);
        if (!pdtest::pluginBuilt(c.plugin)) continue;
        Patch patch(650);
        const int fed = patch.obj(c.box);
        const int twin = patch.obj(c.box);
        std::string bad;
        for (const std::string& message : refused) bad += (bad.empty() ? "" : " \\, ") + message;
        patch.sendAt(0, fed, "tuning 450 \\, " + bad);
        patch.sendAt(0, twin, "tuning 450");
        for (int target : {fed, twin}) patch.sendAt(100, target, "60 100 \\, 67 90");
        const int samples = 48000 * 6 / 10;
        patch.record(fed, 0, "fed", samples);
        patch.record(twin, 0, "twin", samples);
        const auto result = pdtest::runPatch(patch);
        ASSERT_EQ(result.exitCode, 0) << result.consoleText();
        const auto errors = result.linesStartingWith(c.name + ": error: tuning");
        EXPECT_EQ(errors.size(), refused.size()) << result.consoleText();
        std::size_t errorLines = 0;
        for (const std::string& line : result.console)
            errorLines += line.find("error") != std::string::npos;
        EXPECT_EQ(errorLines, refused.size()) << result.consoleText();
        const auto& x = result.signal("fed");
        const auto& y = result.signal("twin");
        std::size_t differing = 0;
        for (std::size_t n = 0; n < x.size(); ++n) differing += x[n] != y[n];
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(*std::max_element(y.begin(), y.end()), 0.01f);
    }
}

// "tuning A4" moves the flute's keys too, within 5 cents.
TEST(KeyboardTuningMessage, TheFlutesKeysFollowTheReferencePitch) {
    if (!pdtest::pluginBuilt("aulette")) GTEST_SKIP() << "aulette~ is not part of this build";
    const int rate = 48000;
    const std::vector<int> keys = {60, 72, 84, 96};
    const auto result = playWithReferences("aulette-mono~", keys, 2.5, rate);
    for (double reference : kReferences) {
        for (int key : keys) {
            SCOPED_TRACE(std::to_string(reference) + " Hz, key " + std::to_string(key));
            const auto& x = recordingOf(result, reference, key);
            const auto s = keyboardtest::spectrumOf(x, rate * 7 / 10, x.size(), rate);
            const double target = hzOf(key, reference);
            EXPECT_NEAR(cents(s.peakHz(target * 0.92, target * 1.08), target), 0.0, 5.0);
        }
    }
}

}  // namespace

// Non-finite engine output never leaves an object, and the object recovers
// without being recreated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pd_harness.hpp"

using pdtest::Patch;

namespace {

// An [expr~] that is 1 where its input is NaN or infinite, 0 elsewhere.
const char* kNonFiniteDetector = "expr~ ($v1 != $v1) || (abs($v1) > 3.4e+38)";

// What a poisoned source gives: NaN (1e+300 squared overflows in the 32-bit
// and the 64-bit Pd alike), or 1e+30 squared, an infinity in the 32-bit Pd
// and in the 64-bit Pd a number beyond float range, which the objects narrow
// to an infinity.
const char* kNan = "(1e+300*1e+300) - (1e+300*1e+300)";
const char* kBeyondFloats = "1e+30*1e+30";

// Noise, and the same noise turned into `poison` from fromMs to toMs after load.
struct PoisonedNoise {
    // Both fields are object indices returned by patch.obj, used as the from and to arguments of
    // patch.connect. A test feeds noise to the inlets that must stay finite and source to the one
    // under attack by NaN.
    int noise;
    int source;
};

PoisonedNoise poisonedNoise(Patch& patch, int fromMs, int toMs, const std::string& poison = kNan) {
    const int noise = patch.obj("noise~");
    const int gate = patch.obj("sig~ 0");
    const int source = patch.obj("expr~ if($v1 > 0.5, " + poison + ", $v2)");
    patch.connect(gate, 0, source, 0);
    patch.connect(noise, 0, source, 1);
    const struct {
        int ms;
        const char* value;
    } switches[] = {{fromMs, "1"}, {toMs, "0"}};
    for (const auto& change : switches) {
        const int timer = patch.obj("delay " + std::to_string(change.ms));
        const int value = patch.msg(change.value);
        patch.connect(patch.loadbang(), 0, timer, 0);
        patch.connect(timer, 0, value, 0);
        patch.connect(value, 0, gate, 0);
    }
    return {noise, source};
}

// A NaN sample does not show here: std::max keeps its first argument when the comparison with NaN
// is false. That is why finiteness is judged from the detector's 0 or 1 signal and not from the
// peak of the sound. An empty range gives 0, and a range past the end is cut short.
float peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    float largest = 0;
    for (std::size_t n = from; n < to && n < samples.size(); ++n)
        largest = std::max(largest, std::fabs(samples[n]));
    return largest;
}

// Records, for object outlet `outlet`, the signal and its non-finite flag.
void recordWithDetector(Patch& patch, int object, int outlet, const std::string& name,
                        int samples) {
    // The flag is computed inside Pd from the same outlet that is recorded, and is stored under
    // the signal's name plus "Bad", which the tests look up.
    const int detector = patch.obj(kNonFiniteDetector);
    patch.connect(object, outlet, detector, 0);
    patch.record(object, outlet, name, samples);
    patch.record(detector, 0, name + "Bad", samples);
}

// The colon after displayName is part of the match, so reports from "lentra~ poisoned" do not
// count for plain "lentra~".
std::size_t reports(const pdtest::RunResult& result, const std::string& displayName) {
    return result.linesStartingWith("error: [orvex] " + displayName + ": non-finite output").size();
}

// The feedback is raised far above unity at 100 ms and brought back to 50 at 1000 ms. The same
// object must stay finite throughout and sound normal again afterwards, with no message other than
// the lower feedback.
TEST(Guard, RunawayFeedbackNeverLeavesTheObjectAndRecovers) {
    const int rate = 48000;
    Patch patch(2000);
    const int noise = patch.obj("noise~");
    const int object = patch.obj("lentra~");
    // The glide to 1 ms ends before the feedback runs away (during the glide
    // the loop is one sample long).
    const int start = patch.msg("delay 1");
    const int runaway = patch.obj("delay 100");
    const int runawayMessage = patch.msg("feedback 1000");
    patch.connect(patch.loadbang(), 0, runaway, 0);
    patch.connect(runaway, 0, runawayMessage, 0);
    patch.connect(runawayMessage, 0, object, 0);
    const int later = patch.obj("delay 1000");
    const int calm = patch.msg("feedback 50");
    patch.connect(patch.loadbang(), 0, start, 0);
    patch.connect(start, 0, object, 0);
    patch.connect(patch.loadbang(), 0, later, 0);
    patch.connect(later, 0, calm, 0);
    patch.connect(calm, 0, object, 0);
    patch.connect(noise, 0, object, 1);
    patch.connect(noise, 0, object, 2);
    recordWithDetector(patch, object, 1, "left", 2 * rate);
    recordWithDetector(patch, object, 2, "right", 2 * rate);
    const auto result = pdtest::runPatch(patch);
    for (const char* side : {"left", "right"}) {
        const auto& bad = result.signal(std::string(side) + "Bad");
        // One flagged sample anywhere in the two seconds, the runaway included, makes this peak 1.
        EXPECT_EQ(peak(bad, 0, bad.size()), 0.0f) << side;
        const auto& out = result.signal(side);
        EXPECT_GT(peak(out, 0, rate), 1e6f) << side;  // it does grow
        // The window runs from 1.5 s to 2 s, half a second after the feedback came down. A plain
        // loop of gain 0.5 fed with samples within 1 stays below 1 / (1 - 0.5) = 2, so the limit
        // of 20 leaves ample room while still ruling out leftovers of the runaway.
        const float settled = peak(out, rate * 3 / 2, 2 * rate);
        EXPECT_GT(settled, 0.1f) << side;
        EXPECT_LT(settled, 20.0f) << side;  // noise with 50 % feedback
    }
    // The count is left open because the feedback stays at 1000 for 900 ms, long enough for the
    // loop to run away again after a recovery.
    EXPECT_GE(reports(result, "lentra~"), 1u) << result.consoleText();
}

// lentra~ fed `poison` on one inlet from 200 to 400 ms: silence on both
// outlets while it lasts, one report, and sound again after.
void expectSilenceWhilePoisonedAndOneReport(const std::string& poison) {
    const int rate = 48000;
    Patch patch(800);
    const PoisonedNoise poisoned = poisonedNoise(patch, 200, 400, poison);
    const int noise = poisoned.noise;
    const int source = poisoned.source;
    const int object = patch.obj("lentra~ 48000 poisoned");
    const int setup = patch.msg("delay 10, feedback 30");
    patch.connect(patch.loadbang(), 0, setup, 0);
    patch.connect(setup, 0, object, 0);
    patch.connect(source, 0, object, 1);
    patch.connect(noise, 0, object, 2);
    recordWithDetector(patch, object, 1, "left", rate * 3 / 4);
    recordWithDetector(patch, object, 2, "right", rate * 3 / 4);
    const auto result = pdtest::runPatch(patch);
    const std::size_t poisonFrom = rate / 5 + 64, poisonTo = rate * 2 / 5;
    for (const char* side : {"left", "right"}) {
        const auto& bad = result.signal(std::string(side) + "Bad");
        EXPECT_EQ(peak(bad, 0, bad.size()), 0.0f) << side;
        const auto& out = result.signal(side);
        EXPECT_GT(peak(out, 0, rate / 5), 0.5f) << side;
        // Both channels share the block: silence while the poison arrives.
        EXPECT_EQ(peak(out, poisonFrom, poisonTo), 0.0f) << side;
        EXPECT_GT(peak(out, poisonTo + 64, poisonTo + rate / 50), 0.5f) << side;
    }
    EXPECT_EQ(reports(result, "lentra~ poisoned"), 1u) << result.consoleText();
}

TEST(Guard, NanOnAnInletGivesSilenceWhileItLastsAndOneReport) {
    expectSilenceWhilePoisonedAndOneReport(kNan);
}

TEST(Guard, BeyondFloatRangeOnAnInletGivesSilenceWhileItLastsAndOneReport) {
    expectSilenceWhilePoisonedAndOneReport(kBeyondFloats);
}

}  // namespace

namespace {

// Flags every non-finite sample of all outlets of a halvo~ in one signal.
int halvoDetector(Patch& patch, int object) {
    // The flags are 0 or 1 and cannot cancel, so the sum is 0 exactly when all eight outputs are
    // finite at that sample. Summing the outputs themselves could turn finite values into an
    // overflow.
    const int sum = patch.obj("expr~ $v1+$v2+$v3+$v4+$v5+$v6+$v7+$v8");
    for (int c = 0; c < 8; ++c) {
        const int detector = patch.obj(kNonFiniteDetector);
        // Signal outlets start at 1, as outlet 0 carries the control replies.
        patch.connect(object, 1 + c, detector, 0);
        patch.connect(detector, 0, sum, c);
    }
    return sum;
}

// A T60 of -1 s stands for growth of 60 dB a second in place of decay. From a level near 1, the
// largest float is about 770 dB up, some 13 s away, so the run lasts 20 s to leave time for the
// overflow and its report.
TEST(Guard, HalvoWithNegativeDecayTimesStaysFinite) {
    // GTEST_SKIP returns from the test, so a build lacking this plugin shows it as skipped and not
    // as failed.
    if (!pdtest::pluginBuilt("halvo")) GTEST_SKIP() << "halvo~ not built";
    const int rate = 48000;
    Patch patch(20000);
    const int noise = patch.obj("noise~");
    const int object = patch.obj("halvo~");
    const int setup = patch.msg("Low-RT60 -2, Mid-RT60 -1");
    patch.connect(patch.loadbang(), 0, setup, 0);
    patch.connect(setup, 0, object, 0);
    for (int c = 0; c < 8; ++c) patch.connect(noise, 0, object, 1 + c);
    patch.record(halvoDetector(patch, object), 0, "bad", 20 * rate);
    patch.record(object, 1, "first", 20 * rate);
    const auto result = pdtest::runPatch(patch);
    const auto& bad = result.signal("bad");
    EXPECT_EQ(peak(bad, 0, bad.size()), 0.0f);
    EXPECT_GT(peak(result.signal("first"), 0, rate), 1.0f);  // it does grow
    EXPECT_GE(reports(result, "halvo~"), 1u) << result.consoleText();
}

// One poisoned input out of eight must silence all eight outputs, since the reverb's channels feed
// one another. The times and windows are those of the lentra~ test above.
TEST(Guard, HalvoNanOnAnInletGivesSilenceWhileItLasts) {
    if (!pdtest::pluginBuilt("halvo")) GTEST_SKIP() << "halvo~ not built";
    const int rate = 48000;
    Patch patch(800);
    const PoisonedNoise poisoned = poisonedNoise(patch, 200, 400);
    const int noise = poisoned.noise;
    const int source = poisoned.source;
    const int object = patch.obj("halvo~ 48000 hall");
    patch.connect(source, 0, object, 1);
    for (int c = 1; c < 8; ++c) patch.connect(noise, 0, object, 1 + c);
    patch.record(halvoDetector(patch, object), 0, "bad", rate * 3 / 4);
    for (int c = 0; c < 8; ++c)
        patch.record(object, 1 + c, "out" + std::to_string(c), rate * 3 / 4);
    const auto result = pdtest::runPatch(patch);
    const auto& bad = result.signal("bad");
    EXPECT_EQ(peak(bad, 0, bad.size()), 0.0f);
    const std::size_t poisonFrom = rate / 5 + 64, poisonTo = rate * 2 / 5;
    for (int c = 0; c < 8; ++c) {
        const auto& out = result.signal("out" + std::to_string(c));
        EXPECT_GT(peak(out, 0, rate / 5), 0.1f) << c;
        EXPECT_EQ(peak(out, poisonFrom, poisonTo), 0.0f) << c;
        // The tail has to build up anew from the noise within 20 ms, which it could not do if NaN
        // were still circulating in the loops.
        EXPECT_GT(peak(out, poisonTo + 64, poisonTo + rate / 50), 0.1f) << c;  // reverberates again
    }
    EXPECT_EQ(reports(result, "halvo~ hall"), 1u) << result.consoleText();
}

TEST(Guard, AuletteAtFrequencyZeroThenPlaysAtOnce) {
    if (!pdtest::pluginBuilt("aulette")) GTEST_SKIP() << "aulette~ not built";
    const int rate = 48000;
    Patch patch(1000);
    const int object = patch.obj("aulette~");
    patch.sendAt(0, object, "freq 0, gate 1");
    patch.sendAt(500, object, "gate 0, freq 440");
    patch.sendAt(510, object, "gate 1");
    recordWithDetector(patch, object, 1, "flute", rate);
    const auto result = pdtest::runPatch(patch);
    const auto& bad = result.signal("fluteBad");
    EXPECT_EQ(peak(bad, 0, bad.size()), 0.0f);
    EXPECT_LE(reports(result, "aulette~"), 1u) << result.consoleText();
    EXPECT_GT(peak(result.signal("flute"), rate * 7 / 10, rate), 0.05f);  // the new note sounds
}

}  // namespace

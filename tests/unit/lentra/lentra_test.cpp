// The stereo smooth delay, sample by sample.
#include "lentra/lentra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

// At this rate a millisecond is 48 samples and the default interpolation of 10 ms is 480; the
// sample counts in the tests below follow from these two numbers.
constexpr int kRate = 48000;

// Both channels must have the same length: run() takes the length from left alone and indexes
// right with it.
struct Stereo {
    std::vector<float> left, right;
};

// The engine comes back with its controls at their defaults, so tests set controls after this
// call; another init would reset them.
std::unique_ptr<lentra> makeLentra(int rate = kRate) {
    std::unique_ptr<lentra> engine(new lentra);
    engine->init(rate);
    return engine;
}

// Runs the engine over the whole input in blocks of blockSize.
Stereo run(lentra& engine, const Stereo& input, int blockSize = 64) {
    Stereo output{std::vector<float>(input.left.size()), std::vector<float>(input.left.size())};
    for (std::size_t at = 0; at < input.left.size(); at += blockSize) {
        // The last block takes what is left: 1000 samples in blocks of 37 make 27 full blocks and
        // one of a single sample.
        const int count =
            static_cast<int>(std::min<std::size_t>(blockSize, input.left.size() - at));
        float* in[2] = {const_cast<float*>(&input.left[at]), const_cast<float*>(&input.right[at])};
        float* out[2] = {&output.left[at], &output.right[at]};
        engine.compute(count, in, out);
    }
    return output;
}

// The channels draw in turn from one generator, so they differ and a mix-up between them shows.
// The same seed gives the same signal again.
Stereo noise(std::size_t length, unsigned seed = 1) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Stereo s{std::vector<float>(length), std::vector<float>(length)};
    for (std::size_t i = 0; i < length; ++i) {
        s.left[i] = uniform(generator);
        s.right[i] = uniform(generator);
    }
    return s;
}

// Left is the ramp 0, 1, 2, ... and right its negative: every delayed read
// shows its delay in the value.
Stereo ramp(std::size_t length) {
    Stereo s{std::vector<float>(length), std::vector<float>(length)};
    for (std::size_t i = 0; i < length; ++i) {
        s.left[i] = static_cast<float>(i);
        s.right[i] = -static_cast<float>(i);
    }
    return s;
}

TEST(Lentra, NewEngineIsZeroAndInitSetsDefaults) {
    std::unique_ptr<lentra> engine(new lentra);
    EXPECT_EQ(engine->sampleRate, 0);
    EXPECT_EQ(engine->leftLine[12345], 0.0f);
    engine->init(kRate);
    EXPECT_EQ(engine->getSampleRate(), kRate);
    EXPECT_EQ(engine->delayMs, 0.0f);
    EXPECT_EQ(engine->feedbackPercent, 0.0f);
    EXPECT_EQ(engine->interpolationMs, 10.0f);
    EXPECT_EQ(engine->getNumInputs(), 2);
    EXPECT_EQ(engine->getNumOutputs(), 2);
}

// The rate is reported as given, while the constants use it limited to 1..192000: 250000 still
// reads back as 250000 but gives 192 samples per millisecond.
TEST(Lentra, RateIsClampedForConstantsOnly) {
    const struct {
        int rate;
        float fs;
    } cases[] = {{48000, 48000}, {0, 1}, {-5, 1}, {250000, 192000}};
    for (const auto& c : cases) {
        auto engine = makeLentra(c.rate);
        EXPECT_EQ(engine->getSampleRate(), c.rate);
        EXPECT_FLOAT_EQ(engine->samplesPerMs, c.fs * 0.001f);
        EXPECT_FLOAT_EQ(engine->msPerSample, 1000.0f / c.fs);
    }
}

// With delay 0 the target equals tap A, so no glide starts, and each sample is read back from the
// cell just written. With no feedback added the match is exact.
TEST(Lentra, DefaultsPassBothChannelsUnchanged) {
    auto engine = makeLentra();
    const Stereo input = noise(1000);
    const Stereo output = run(*engine, input, 37);
    EXPECT_EQ(output.left, input.left);
    EXPECT_EQ(output.right, input.right);
}

TEST(Lentra, GlideFromZeroToHundredMilliseconds) {
    auto engine = makeLentra();
    engine->delayMs = 100;
    // This is 1/480 per sample: the time of one sample in milliseconds divided by the 10 ms of
    // interpolation.
    const float increment = 1000.0f / 48000.0f / 10.0f;
    const Stereo input = ramp(6000);
    Stereo output{std::vector<float>(6000), std::vector<float>(6000)};
    std::vector<float> mix(6000), step(6000);
    // Blocks of one sample let the test read the mix and step after each sample, since the
    // engine's fields can be seen only between calls.
    for (int i = 0; i < 6000; ++i) {
        float* in[2] = {const_cast<float*>(&input.left[i]), const_cast<float*>(&input.right[i])};
        float* out[2] = {&output.left[i], &output.right[i]};
        engine->compute(1, in, out);
        mix[i] = engine->glideMix;
        step[i] = engine->glideStep;
    }
    // The glide starts at the first sample, from tap A at 0 to tap B at 4800.
    EXPECT_EQ(engine->tapA, 0.0f);
    EXPECT_FLOAT_EQ(engine->tapB, 4800.0f);
    EXPECT_FLOAT_EQ(step[0], increment);
    EXPECT_FLOAT_EQ(mix[0], increment);
    // The mix reaches 1 on the 480th sample of the glide; one rest sample
    // with step 0 follows, and the output stays on tap B.
    int firstFull = -1;
    for (int i = 0; i < 6000 && firstFull < 0; ++i) {
        if (mix[i] == 1.0f) firstFull = i;
    }
    EXPECT_EQ(firstFull, 479);
    EXPECT_NE(step[479], 0.0f);
    EXPECT_EQ(step[480], 0.0f);
    for (int i = 480; i < 6000; ++i) ASSERT_EQ(mix[i], 1.0f) << i;
    // Every output is the ramp read at the mixed taps, the right channel with the same mix.
    for (int i = 0; i < 6000; ++i) {
        // Feedback is 0, so the line holds the bare ramp. Tap B reads zeros until the ramp is 4800
        // samples old. At i = 239 the mix is 240/480 = 0.5, so the expected value is 239 + (0 -
        // 239) * 0.5 = 119.5.
        const float tapAValue = static_cast<float>(i);
        const float tapBValue = i >= 4800 ? static_cast<float>(i - 4800) : 0.0f;
        const float expected = tapAValue + (tapBValue - tapAValue) * mix[i];
        ASSERT_NEAR(output.left[i], expected, 1e-3f) << i;
        ASSERT_NEAR(output.right[i], -expected, 1e-3f) << i;
    }
    EXPECT_EQ(output.left[5999], 5999.0f - 4800.0f);
}

// Runs count single-sample blocks of silence and returns the mix after each.
std::vector<float> mixTrace(lentra& engine, int count) {
    // The cross-fade follows the controls and not the signal, so silence moves it just as sound
    // would. Successive calls continue the same glide, which lets a test change a control between
    // them.
    std::vector<float> trace;
    float zero[2] = {0, 0}, out[2];
    for (int i = 0; i < count; ++i) {
        float* in[2] = {&zero[0], &zero[1]};
        float* o[2] = {&out[0], &out[1]};
        engine.compute(1, in, o);
        trace.push_back(engine.glideMix);
    }
    return trace;
}

TEST(Lentra, TargetChangeDuringGlideWaitsForTheNextGlide) {
    auto engine = makeLentra();
    engine->delayMs = 100;
    mixTrace(*engine, 100);  // gliding towards B at 4800
    engine->delayMs = 50;
    mixTrace(*engine, 380);  // the glide goes on, unchanged; its 480th sample reaches B
    EXPECT_EQ(engine->glideMix, 1.0f);
    EXPECT_FLOAT_EQ(engine->tapB, 4800.0f);
    // The rest sample: the idle tap A jumps to the latest target at once.
    mixTrace(*engine, 1);
    EXPECT_EQ(engine->glideStep, 0.0f);
    EXPECT_FLOAT_EQ(engine->tapA, 2400.0f);
    // Then a glide back towards A starts.
    mixTrace(*engine, 1);
    EXPECT_LT(engine->glideStep, 0.0f);
    EXPECT_LT(engine->glideMix, 1.0f);
}

// The step is fixed when a glide starts. The new 1 ms setting therefore shows only in the glide
// after the rest sample, whose step is ten times larger, 1/48, and negative because it runs from B
// to A.
TEST(Lentra, InterpolationChangeDuringGlideAffectsOnlyTheNext) {
    auto engine = makeLentra();
    engine->delayMs = 100;
    mixTrace(*engine, 10);
    const float firstStep = engine->glideStep;
    engine->interpolationMs = 1;
    mixTrace(*engine, 10);
    EXPECT_EQ(engine->glideStep, firstStep);
    // This brings the count to 490 samples: 480 of glide, one of rest and a few spare, so the
    // delay change below finds the engine idle on tap B.
    mixTrace(*engine, 470);  // glide ends (480 samples) and its rest sample passes
    engine->delayMs = 10;
    mixTrace(*engine, 1);
    EXPECT_FLOAT_EQ(engine->glideStep, -(1000.0f / 48000.0f) / 1.0f);
}

// A glide starts because the target 0.4 differs from tap A at 0, yet reading drops the fraction.
// Both taps give the same sample, so the mix cannot alter the output, and 600 samples leave room
// for the 480 of the glide.
TEST(Lentra, FractionalTargetReadsWholeSampleButStillGlides) {
    auto engine = makeLentra();
    engine->delayMs = 0.4f / 48.0f;  // 0.4 samples
    const Stereo input = noise(600);
    const Stereo output = run(*engine, input, 1);
    EXPECT_EQ(output.left, input.left);  // both taps read at delay 0
    EXPECT_EQ(output.right, input.right);
    EXPECT_EQ(engine->glideMix, 1.0f);  // the glide ran all the same
    EXPECT_NEAR(engine->tapB, 0.4f, 1e-6f);
}

TEST(Lentra, FeedbackTakesThePreviousOutput) {
    auto engine = makeLentra();
    engine->feedbackPercent = 50;
    // Different heights on the two channels show that each feeds back only its own output: at n =
    // 3 left is 0.125 and right 0.25.
    Stereo impulse{std::vector<float>(20), std::vector<float>(20)};
    impulse.left[0] = 1;
    impulse.right[0] = 2;
    const Stereo output = run(*engine, impulse);
    // y[n] = x[n] + 0.5 y[n-1] at delay 0.
    for (int n = 0; n < 20; ++n) {
        EXPECT_FLOAT_EQ(output.left[n], std::ldexp(1.0f, -n)) << n;
        EXPECT_FLOAT_EQ(output.right[n], std::ldexp(2.0f, -n)) << n;
    }
}

TEST(Lentra, FeedbackLoopIsDelayPlusOneSamples) {
    auto engine = makeLentra();
    engine->delayMs = 1;  // 48 samples
    engine->feedbackPercent = 100;
    // Dividing by 0 makes the step infinite, and the mix is clamped to 1 on the first sample. The
    // impulse is thus heard only through tap B, not directly.
    engine->interpolationMs = 0;  // glide in one sample
    Stereo input{std::vector<float>(400), std::vector<float>(400)};
    input.left[0] = 1;
    const Stereo output = run(*engine, input);
    std::vector<int> echoes;
    for (int n = 0; n < 400; ++n) {
        if (output.left[n] != 0.0f) {
            echoes.push_back(n);
            EXPECT_EQ(output.left[n], 1.0f) << n;
        }
    }
    // The output at 48 is written to the line at 49, being the previous output by then, and is
    // read 48 samples later at 97. Echoes are thus 49 apart, and at 100 percent they keep their
    // height exactly.
    EXPECT_EQ(echoes, (std::vector<int>{48, 97, 146, 195, 244, 293, 342, 391}));
}

TEST(Lentra, LongDelaysAreReadAtHalfTheLine) {
    auto engine = makeLentra();
    engine->delayMs = 20000;  // 960000 samples
    engine->interpolationMs = 0;
    // The ten samples past the expected echo check that it comes once, at the limit of 524288
    // samples, half the line's 2^20.
    const std::size_t length = 524288 + 10;
    Stereo input{std::vector<float>(length), std::vector<float>(length)};
    input.left[0] = 1;
    const Stereo output = run(*engine, input, 1024);
    EXPECT_FLOAT_EQ(engine->tapB, 960000.0f);  // stored unclamped
    for (std::size_t n = 0; n < length; ++n) {
        ASSERT_EQ(output.left[n], n == 524288 ? 1.0f : 0.0f) << n;
    }
}

// The 24-sample delay is shorter than either block, and the 480-sample glide is still running at
// sample 32. Mix, taps, write position and last output must all carry across the split for the
// halves to match.
TEST(Lentra, BlockSplitDoesNotChangeTheOutput) {
    auto a = makeLentra();
    auto b = makeLentra();
    for (lentra* e : {a.get(), b.get()}) {
        e->delayMs = 0.5f;
        e->feedbackPercent = 30;
    }
    const Stereo input = noise(64, 7);
    const Stereo whole = run(*a, input, 64);
    const Stereo halves = run(*b, input, 32);
    EXPECT_EQ(whole.left, halves.left);
    EXPECT_EQ(whole.right, halves.right);
}

TEST(Lentra, CountZeroChangesNothingAndTimeStampIsIgnored) {
    auto engine = makeLentra();
    engine->delayMs = 10;
    // Null buffers are allowed here because a count of 0 reads no sample. The delay has already
    // changed, yet no glide starts until a sample is processed.
    engine->compute(0, nullptr, nullptr);
    EXPECT_EQ(engine->writeIndex, 0u);
    EXPECT_EQ(engine->glideStep, 0.0f);

    auto stamped = makeLentra();
    stamped->delayMs = 10;
    const Stereo input = noise(64, 3);
    Stereo plain = run(*engine, input);
    Stereo out{std::vector<float>(64), std::vector<float>(64)};
    float* in[2] = {const_cast<float*>(input.left.data()), const_cast<float*>(input.right.data())};
    float* o[2] = {out.left.data(), out.right.data()};
    // The overload with a time stamp is called through the base class. The engine it is compared
    // with has had the empty call above, so equal output also shows that call left nothing behind.
    static_cast<dsp*>(stamped.get())->compute(123.5, 64, in, o);
    EXPECT_EQ(out.left, plain.left);
    EXPECT_EQ(out.right, plain.right);
}

TEST(Lentra, ClearSilencesTheLinesAndKeepsControls) {
    auto engine = makeLentra();
    engine->delayMs = 1;
    engine->feedbackPercent = 90;
    run(*engine, noise(4000));
    engine->instanceClear();
    EXPECT_EQ(engine->delayMs, 1.0f);
    EXPECT_EQ(engine->writeIndex, 0u);
    // Feedback is still 90 percent, so a last output that survived the clear would be written into
    // the line with the first sample and be heard.
    const Stereo output = run(*engine, Stereo{std::vector<float>(4000), std::vector<float>(4000)});
    for (float s : output.left) ASSERT_EQ(s, 0.0f);
    for (float s : output.right) ASSERT_EQ(s, 0.0f);
}

TEST(Lentra, InitTwiceEqualsInitOnce) {
    auto once = makeLentra();
    auto twice = makeLentra();
    twice->init(kRate);
    const Stereo input = noise(256, 5);
    // The delay is set after both inits because init puts it back to 0.
    once->delayMs = twice->delayMs = 2;
    const Stereo a = run(*once, input);
    const Stereo b = run(*twice, input);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

TEST(Lentra, OutOfRangeControlsStayInsideTheLines) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f, -5000.0f, 0.0f, -1.0f};
    // A NaN target differs from any tap, itself included, so it keeps asking for a glide. Each of
    // the 64 pairs gets a fresh engine, so no pair inherits another's state.
    for (float delay : values) {
        for (float interpolation : values) {
            auto engine = makeLentra();
            engine->delayMs = delay;
            engine->interpolationMs = interpolation;
            engine->feedbackPercent = 50;
            run(*engine, noise(300), 64);  // ASan/UBSan catch any stray access or cast
        }
    }
    auto engine = makeLentra();
    // The step comes out negative and the mix, already 0, is clamped there. Tap B takes the new
    // target but has no weight, so the output stays the input.
    engine->interpolationMs = -1;  // never moves off tap A
    engine->delayMs = 100;
    const Stereo input = noise(500);
    const Stereo output = run(*engine, input);
    EXPECT_EQ(output.left, input.left);
}

TEST(Lentra, FeedbackAboveHundredGrowsWithoutBound) {
    auto engine = makeLentra();
    engine->feedbackPercent = 200;
    Stereo input{std::vector<float>(200), std::vector<float>(200)};
    input.left[0] = 1;
    const Stereo output = run(*engine, input);
    // The output doubles with each sample. 2^100 still fits a float, whereas from sample 128 on
    // the value would exceed the largest one, so the check stays below that.
    EXPECT_FLOAT_EQ(output.left[100], std::ldexp(1.0f, 100));
}

TEST(Lentra, MetadataDeclaresItsNameFileAndVersion) {
    struct Counter : Meta {
        // Calls are counted apart from the map because a key declared twice would leave just one
        // entry there.
        int count = 0;
        std::map<std::string, std::string> pairs;
        void declare(const char* key, const char* value) override {
            ++count;
            pairs[key] = value;
        }
    } meta;
    auto engine = makeLentra();
    engine->metadata(&meta);
    EXPECT_EQ(meta.count, 27);
    EXPECT_EQ(meta.pairs["name"], "lentra");
    EXPECT_EQ(meta.pairs["filename"], "lentra");
    EXPECT_EQ(meta.pairs["version"], "1.0");
    // Looking up a missing key with [] would insert it, so absence is checked with count().
    EXPECT_EQ(meta.pairs.count("description"), 0u);
}

// The caller owns the returned engine. Neither the rate nor the controls of the source carry over:
// interpolation is 0, not the 10 that init sets, so a clone needs its own init before use.
TEST(Lentra, CloneIsAFreshUninitialisedEngine) {
    auto engine = makeLentra();
    std::unique_ptr<dsp> copy(engine->clone());
    auto* clone = dynamic_cast<lentra*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->sampleRate, 0);
    EXPECT_EQ(clone->interpolationMs, 0.0f);
}

}  // namespace

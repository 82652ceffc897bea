// The flute's output: silence without a note, breath noise, block
// independence, and behaviour on control values and rates outside the ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "aulette_test_util.hpp"

namespace {

using aulette_test::kRate;
using aulette_test::makeAulette;
using aulette_test::run;
using aulette_test::trace;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float peak(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float s : samples) p = std::max(p, std::abs(s));
    return p;
}

TEST(AuletteSignal, NoteSoundsAndStaysFinite) {
    auto e = makeAulette();
    e->gate = 1.0f;
    const auto out = run(*e, 2 * kRate);
    for (float s : out) ASSERT_TRUE(std::isfinite(s));
    const std::vector<float> steady(out.begin() + kRate, out.end());
    EXPECT_GT(peak(steady), 0.05f);
    EXPECT_LT(peak(steady), 1.0f);
}

// Loud, noisy breath inside the controls' ranges drives the jet past the
// bound of +-2 before the cubic: played by the formulas alone, this note grows
// to infinity about 0.54 s in (at sample 51400). Bounded, it peaks near 0.9.
TEST(AuletteSignal, LoudNoisyBreathIsHeldByTheJetBound) {
    constexpr int kHighRate = 96000;
    for (int blockSize : {64, 1}) {
        auto e = makeAulette(kHighRate);
        e->frequency = 261.0f;
        e->outputGain = 0.23f;
        e->globalAttack = 0.52f;
        e->globalRelease = 0.36f;
        e->pressureAttack = 0.47f;
        e->pressureDecay = 0.37f;
        e->pressureRelease = 0.31f;
        e->vibratoAttack = 0.32f;
        e->vibratoBegin = 0.13f;
        e->vibratoFreq = 14.8f;
        e->vibratoGain = 0.1f;
        e->vibratoRelease = 1.62f;
        e->noiseGain = 0.91f;
        e->pressure = 1.47f;
        e->pressureEnvOn = 0.0f;
        e->gate = 1.0f;
        std::vector<float> out(3 * kHighRate / 2);
        float jetInput = 0.0f;  // largest magnitude written into the jet line
        for (std::size_t at = 0; at < out.size(); at += blockSize) {
            float* outputs[1] = {&out[at]};
            e->compute(blockSize, nullptr, outputs);
            for (int back = 1; back <= blockSize; ++back) {
                const uint32_t written = (e->writeIndex - back) & aulette::kLineMask;
                jetInput = std::max(jetInput, std::abs(e->jetLine[written]));
            }
        }
        for (float sample : out) ASSERT_TRUE(std::isfinite(sample)) << "block " << blockSize;
        EXPECT_GT(jetInput, 2.0f) << "block " << blockSize;  // the bound does act
        EXPECT_LT(peak(out), 1.0f) << "block " << blockSize;
        const std::vector<float> held(out.begin() + kHighRate, out.end());
        EXPECT_GT(peak(held), 0.5f) << "block " << blockSize;  // and the note sounds
    }
}

// The global envelope is 0 until a gate, so nothing sounds, even while
// "Pressure_Env" keeps the breath flowing through the lines.
TEST(AuletteSignal, GateZeroSinceInitGivesExactSilence) {
    for (float breath : {0.0f, 1.0f}) {
        auto e = makeAulette();
        e->pressureEnvOn = breath;
        const auto out = run(*e, kRate);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << breath << " " << i;
        float lineContent = 0.0f;
        for (float s : e->boreLine) lineContent = std::max(lineContent, std::abs(s));
        if (breath != 0.0f) {
            EXPECT_GT(lineContent, 0.0f);
        } else {
            EXPECT_EQ(lineContent, 0.0f);
        }
    }
}

TEST(AuletteSignal, NoiseRestartsFromTheSameSequenceAfterAClear) {
    auto e = makeAulette();
    e->gate = 1.0f;
    run(*e, 777);
    e->instanceClear();
    run(*e, 1);
    EXPECT_EQ(e->noiseState, 12345);
    // Then state * 1103515245 + 12345 modulo 2^32, read as signed.
    uint64_t expected = 12345;
    for (int s = 2; s <= 6; ++s) {
        expected = (expected * 1103515245u + 12345u) % (uint64_t{1} << 32);
        run(*e, 1);
        const int64_t asSigned = expected >= (uint64_t{1} << 31)
                                     ? static_cast<int64_t>(expected) - (int64_t{1} << 32)
                                     : static_cast<int64_t>(expected);
        EXPECT_EQ(e->noiseState, asSigned) << s;
    }
}

// Two engines whose noise generators start apart play the same note: the
// samples match exactly only when "Noise Gain" is 0.
TEST(AuletteSignal, NoiseGainZeroGivesABreathWithoutNoise) {
    for (float noise : {0.0f, 0.1f}) {
        auto a = makeAulette();
        auto b = makeAulette();
        b->noiseState = 987654321;
        for (auto* e : {a.get(), b.get()}) {
            e->gate = 1.0f;
            e->noiseGain = noise;
        }
        const auto outA = run(*a, 9600);
        const auto outB = run(*b, 9600);
        if (noise == 0.0f) {
            EXPECT_EQ(outA, outB);
        } else {
            EXPECT_NE(outA, outB);
        }
    }
}

// Controls are read once per block and every edge is seen by the first sample
// of a block, so any split of the same blocks gives the same samples.
TEST(AuletteSignal, BlockSplitsGiveTheSameSamples) {
    constexpr int kSegment = 4096;  // the gate changes at multiples of this
    auto play = [](const std::vector<int>& pattern) {
        auto e = makeAulette();
        std::vector<float> out;
        for (float gate : {1.0f, 0.0f, 1.0f, 1.0f, 0.0f}) {
            e->gate = gate;
            int done = 0;
            for (std::size_t p = 0; done < kSegment; ++p) {
                const int count = std::min(pattern[p % pattern.size()], kSegment - done);
                std::vector<float> block(count);
                float* outputs[1] = {block.data()};
                e->compute(count, nullptr, outputs);
                out.insert(out.end(), block.begin(), block.end());
                done += count;
            }
        }
        return out;
    };
    const auto whole = play({64});
    for (const auto& pattern :
         std::vector<std::vector<int>>{{32, 32}, {1}, {1, 63}, {7, 57, 1000}, {4096}}) {
        EXPECT_EQ(play(pattern), whole) << pattern.size() << " " << pattern[0];
    }
}

TEST(AuletteSignal, NoBlockDoesNothing) {
    auto e = makeAulette();
    e->gate = 1.0f;
    e->compute(0, nullptr, nullptr);
    e->compute(-5, nullptr, nullptr);
    EXPECT_EQ(e->writeIndex, 0u);
    EXPECT_EQ(e->globalOnCount, 0);
}

// The vibrato oscillator reads the sine table into the jet: with a full
// vibrato envelope, no breath and an empty bore, the jet line receives
// "Vibrato_Gain" times the sine, here a quarter turn per sample.
TEST(AuletteSignal, VibratoDrivesTheJet) {
    auto e = makeAulette();
    e->gate = 1.0f;
    e->pressure = 0.0f;
    e->vibratoGain = 0.5f;
    e->vibratoFreq = kRate / 4.0f;
    e->vibratoEnv = 1.0f;
    e->vibratoAttackDone = 1;
    run(*e, 4);
    const float expected[] = {0.5f, 0.0f, -0.5f, 0.0f};
    for (int s = 0; s < 4; ++s) EXPECT_NEAR(e->jetLine[s], expected[s], 1e-4f) << s;
}

// The loop's lowpass, seen in the bore line: a jet impulse (read once, at a
// bore too long to feed back yet) leaves the filter's impulse response, which
// must pass DC, be 3 dB down at 2000 Hz and block half the rate.
TEST(AuletteSignal, TheBoreLowpassCutsAt2000Hz) {
    constexpr float kImpulse = 1e-3f;
    auto e = makeAulette();
    e->frequency = 12.0f;  // jet taps 1998 (weight 1) and 1999; bore 3999 and 4000
    e->jetLine[(0u - 1998u) & aulette::kLineMask] = kImpulse;
    run(*e, 400);
    ASSERT_EQ(e->block.jetDelay0, 1998u);
    std::complex<double> at2000 = 0;
    double dc = 0, alternating = 0;
    for (int n = 0; n < 400; ++n) {
        const double h = e->boreLine[n] / kImpulse;
        dc += h;
        alternating += (n % 2 == 0 ? h : -h);
        at2000 += h * std::polar(1.0, -2.0 * M_PI * 2000.0 / kRate * n);
    }
    EXPECT_NEAR(dc, 1.0, 1e-4);
    EXPECT_NEAR(std::abs(at2000), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(alternating, 0.0, 1e-4);
}

// A negative "Vibrato_Freq" can wrap the phase to exactly 1 (past the table);
// non-finite ones make it NaN. The phase must stay in [0, 1) every sample.
TEST(AuletteSignal, VibratoPhaseStaysInsideTheTable) {
    for (float frequency : {-1e-4f, -5.0f, -14.9f, -1e30f, 1e30f, kNaN, kInf, -kInf}) {
        auto e = makeAulette();
        e->vibratoFreq = frequency;
        e->gate = 1.0f;
        const auto phases = trace(*e, 3000, [](const aulette& a) { return a.vibratoPhase; });
        for (std::size_t s = 0; s < phases.size(); ++s) {
            ASSERT_GE(phases[s], 0.0f) << frequency << " sample " << s;
            ASSERT_LT(phases[s], 1.0f) << frequency << " sample " << s;
        }
    }
    // A negative step still runs the oscillator backwards.
    auto e = makeAulette();
    e->vibratoFreq = -4800.0f;  // a tenth of a turn back per sample
    const auto phases = trace(*e, 3, [](const aulette& a) { return a.vibratoPhase; });
    EXPECT_NEAR(phases[0], 0.9f, 1e-6f);
    EXPECT_NEAR(phases[2], 0.7f, 1e-6f);
}

// Every control at every kind of bad value, at rates across the clamp: the
// engine must stay defined (the sanitizer build checks) and must play a
// normal note again once the controls are reset and the state cleared.
TEST(AuletteSignal, AnyControlValueAndRateIsSafe) {
    const float badValues[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, -1.0f, 0.0f, 3e9f};
    for (int rate : {-5, 1, 7, kRate, 384000}) {
        auto e = makeAulette(rate);
        float* const controls[] = {
            &e->frequency,     &e->outputGain,     &e->gate,          &e->globalAttack,
            &e->globalRelease, &e->pressureAttack, &e->pressureDecay, &e->pressureRelease,
            &e->pressureEnvOn, &e->vibratoAttack,  &e->vibratoBegin,  &e->vibratoFreq,
            &e->vibratoGain,   &e->vibratoRelease, &e->noiseGain,     &e->pressure};
        for (float* control : controls) {
            for (float bad : badValues) {
                e->instanceResetUserInterface();
                e->instanceClear();
                e->gate = 1.0f;
                *control = bad;
                run(*e, 1000, 64);
                e->gate = 0.0f;  // and the release
                run(*e, 500, 64);
                const auto& v = e->block;
                for (uint32_t d : {v.boreDelay1, v.boreDelay2}) ASSERT_TRUE(d >= 1 && d <= 4098);
                for (uint32_t d : {v.jetDelay0, v.jetDelay1}) ASSERT_LE(d, 4097u);
                ASSERT_TRUE(e->vibratoPhase >= 0.0f && e->vibratoPhase < 1.0f);
            }
        }
        if (rate < kRate) continue;  // below 22.05 Hz the pressure smoother itself diverges
        e->instanceResetUserInterface();
        e->instanceClear();
        e->gate = 1.0f;
        const auto out = run(*e, kRate / 2);
        for (float s : out) ASSERT_TRUE(std::isfinite(s)) << rate;
        EXPECT_GT(peak(out), 0.05f) << rate;
    }
}

}  // namespace

// The flute's three envelopes, measured sample by sample through the engine's
// counters and vibrato state at 48000 Hz with default controls.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aulette_test_util.hpp"

namespace {

using aulette_test::firstSample;
using aulette_test::globalEnvelopeNow;
using aulette_test::makeAulette;
using aulette_test::pressureEnvelopeNow;
using aulette_test::run;
using aulette_test::trace;
using aulette_test::vibratoEnvelopeNow;

constexpr float kTolerance = 1e-6f;

// Attack timings for gate values: the truncated gate is added to the
// on-counters every sample, so 2 runs both attacks at double speed and 0.5
// plays nothing.
TEST(AuletteEnvelopes, AttackTimingsFollowTheTruncatedGate) {
    const struct {
        float gate;
        std::size_t globalAtOne;   // first sample at 1 (0: never)
        std::size_t pressurePeak;  // first sample at the peak 1
        std::size_t pressureSustain;
    } cases[] = {{1.0f, 4800, 2400, 2400 + 9600}, {2.0f, 2400, 1200, 1200 + 4800}, {0.5f, 0, 0, 0}};
    for (const auto& c : cases) {
        auto e = makeAulette();
        e->gate = c.gate;
        const auto global = trace(*e, 20000, globalEnvelopeNow);
        e = makeAulette();
        e->gate = c.gate;
        const auto breath = trace(*e, 20000, pressureEnvelopeNow);

        const auto atOne = [](float v) { return v >= 1.0f - kTolerance; };
        EXPECT_EQ(firstSample(global, atOne), c.globalAtOne) << c.gate;
        EXPECT_EQ(firstSample(breath, atOne), c.pressurePeak) << c.gate;
        if (c.globalAtOne == 0) {
            EXPECT_EQ(firstSample(global, [](float v) { return v != 0.0f; }), 0u);
            EXPECT_EQ(firstSample(breath, [](float v) { return v != 0.0f; }), 0u);
            continue;
        }
        const std::vector<float> afterPeak(breath.begin() + c.pressurePeak, breath.end());
        EXPECT_EQ(
            c.pressurePeak + firstSample(afterPeak, [](float v) { return v <= 0.9f + kTolerance; }),
            c.pressureSustain)
            << c.gate;
        // Linear in between, then held: the global envelope at 1, the pressure
        // envelope at its sustain 0.9.
        EXPECT_NEAR(global[c.globalAtOne / 2 - 1], 0.5f, 1e-5f) << c.gate;
        EXPECT_NEAR(breath[c.pressurePeak / 2 - 1], 0.5f, 1e-5f) << c.gate;
        EXPECT_NEAR(breath[(c.pressurePeak + c.pressureSustain) / 2 - 1], 0.95f, 1e-5f) << c.gate;
        EXPECT_EQ(global.back(), 1.0f) << c.gate;
        EXPECT_NEAR(breath.back(), 0.9f, kTolerance) << c.gate;
    }
}

TEST(AuletteEnvelopes, VibratoWaitsForTheBeginTimeThenRises) {
    auto e = makeAulette();
    e->gate = 1.0f;
    const auto vibrato = trace(*e, 40000, vibratoEnvelopeNow);
    // The first sample whose previous count exceeds 4800 is the 4802nd.
    EXPECT_EQ(firstSample(vibrato, [](float v) { return v != 0.0f; }), 4802u);
    EXPECT_FLOAT_EQ(vibrato[4802 - 1], 1.0f / 24000.0f);
    for (std::size_t s : {4803u, 10000u, 20000u, 28000u}) {
        EXPECT_NEAR(vibrato[s - 1] - vibrato[s - 2], 1.0f / 24000.0f, 1e-8f) << s;
    }
    const std::size_t atOne = firstSample(vibrato, [](float v) { return v >= 1.0f; });
    // 24000 steps reach 1, give or take the rounding of a running float sum.
    EXPECT_NEAR(static_cast<double>(atOne), 4801.0 + 24000.0, 4.0);
    for (std::size_t s = atOne; s < vibrato.size(); ++s) ASSERT_EQ(vibrato[s], vibrato[atOne - 1]);
}

TEST(AuletteEnvelopes, ReleaseSlopes) {
    auto e = makeAulette();
    e->gate = 1.0f;
    run(*e, 30000);
    ASSERT_EQ(globalEnvelopeNow(*e), 1.0f);
    ASSERT_NEAR(pressureEnvelopeNow(*e), 0.9f, kTolerance);
    const float vibratoHeld = e->vibratoEnv;
    ASSERT_GE(vibratoHeld, 1.0f);

    e->gate = 0.0f;
    std::vector<float> global, breath, vibrato;
    for (int s = 0; s < 50000; ++s) {
        run(*e, 1);
        global.push_back(globalEnvelopeNow(*e));
        breath.push_back(pressureEnvelopeNow(*e));
        vibrato.push_back(e->vibratoEnv);
    }
    // The global envelope falls by 1 / 4800 per sample from 1.
    for (int k : {1, 1200, 2400, 4799}) EXPECT_NEAR(global[k - 1], 1.0f - k / 4800.0f, 1e-5f) << k;
    EXPECT_EQ(firstSample(global, [](float v) { return v == 0.0f; }), 4800u);
    // The pressure envelope fades its held 0.9 to 0 over 48000 samples.
    for (int k : {1, 12000, 24000, 47999}) {
        EXPECT_NEAR(breath[k - 1], 0.9f * (1.0f - k / 48000.0f), 1e-5f) << k;
    }
    EXPECT_EQ(firstSample(breath, [](float v) { return v == 0.0f; }), 48000u);
    // The vibrato decays by 100 dB per 9600 samples, then stops below 1e-6.
    const float perSample = std::exp(-std::log(1e5f) / 9600.0f);
    EXPECT_NEAR(vibrato[0], vibratoHeld * perSample, 1e-6f);
    EXPECT_NEAR(vibrato[9600 - 1] / vibratoHeld, 1e-5f, 1e-7f);
    const std::size_t stop = firstSample(vibrato, [](float v) { return v == 0.0f; });
    EXPECT_GT(vibrato[stop - 2], 0.0f);
    EXPECT_LT(vibrato[stop - 2], 1e-6f);
    EXPECT_GE(vibrato[stop - 3], 1e-6f);
}

// A note during a release: global and pressure envelopes restart from 0; the
// vibrato keeps its released value through the begin time and rises from it.
TEST(AuletteEnvelopes, NewNoteDuringARelease) {
    auto e = makeAulette();
    e->gate = 1.0f;
    run(*e, 30000);
    e->gate = 0.0f;
    run(*e, 2000);
    ASSERT_NEAR(globalEnvelopeNow(*e), 1.0f - 2000.0f / 4800.0f, 1e-5f);
    const float vibratoReleased = e->vibratoEnv;
    ASSERT_GT(vibratoReleased, 0.0f);
    ASSERT_LT(vibratoReleased, 0.5f);

    e->gate = 1.0f;
    run(*e, 1);
    EXPECT_FLOAT_EQ(globalEnvelopeNow(*e), 1.0f / 4800.0f);
    EXPECT_FLOAT_EQ(pressureEnvelopeNow(*e), 1.0f / 2400.0f);
    const auto vibrato = trace(*e, 6000, vibratoEnvelopeNow);  // samples 2 on
    for (std::size_t s = 2; s <= 4801; ++s) ASSERT_EQ(vibrato[s - 2], vibratoReleased) << s;
    EXPECT_FLOAT_EQ(vibrato[4802 - 2], vibratoReleased + 1.0f / 24000.0f);
    EXPECT_NEAR(vibrato[5801 - 2], vibratoReleased + 1000.0f / 24000.0f, 1e-5f);
}

// With "Pressure_Env" on the breath gate stays open: the pressure envelope
// holds its sustain across notes while the global envelope follows the gate.
TEST(AuletteEnvelopes, PressureEnvHoldsTheBreathAcrossNotes) {
    for (float held : {0.0f, 1.0f}) {
        auto e = makeAulette();
        e->pressureEnvOn = held;
        e->gate = 1.0f;
        run(*e, 20000);
        ASSERT_NEAR(pressureEnvelopeNow(*e), 0.9f, kTolerance);
        e->gate = 0.0f;
        run(*e, 10000);
        EXPECT_EQ(globalEnvelopeNow(*e), 0.0f) << held;
        const float released = held != 0.0f ? 0.9f : 0.9f * (1.0f - 10000.0f / 48000.0f);
        EXPECT_NEAR(pressureEnvelopeNow(*e), released, 1e-5f) << held;
        e->gate = 1.0f;
        run(*e, 1);
        EXPECT_FLOAT_EQ(globalEnvelopeNow(*e), 1.0f / 4800.0f) << held;
        const float restarted = held != 0.0f ? 0.9f : 1.0f / 2400.0f;
        EXPECT_NEAR(pressureEnvelopeNow(*e), restarted, 1e-6f) << held;
    }
}

}  // namespace

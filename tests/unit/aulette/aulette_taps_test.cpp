// Where the flute reads its bore and jet lines, from "freq" and the rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "aulette_test_util.hpp"

namespace {

using aulette_test::clearToZeroLines;
using aulette_test::kRate;
using aulette_test::makeAulette;
using aulette_test::run;

constexpr uint32_t kMask = aulette::kLineMask;
constexpr int kDelaysToProbe = 4101;  // one past the longest tap of either line

TEST(AuletteTaps, BoreAndJetAt48000For440) {
    auto e = makeAulette(48000);
    e->updateBlockValues();
    const auto& v = e->block;
    EXPECT_EQ(v.boreDelay1, 108u);
    EXPECT_EQ(v.boreDelay2, 109u);
    EXPECT_NEAR(v.boreWeight1, 1.0f / 11.0f, 1e-5f);
    EXPECT_NEAR(v.boreWeight0, 10.0f / 11.0f, 1e-5f);
    EXPECT_EQ(v.jetDelay0, 52u);
    EXPECT_EQ(v.jetDelay1, 53u);
    EXPECT_NEAR(v.jetWeight1, 6.0f / 11.0f, 1e-5f);
    EXPECT_NEAR(v.jetWeight0, 5.0f / 11.0f, 1e-5f);
    // As delays: fs / freq - 1 for the bore, fs / (2 freq) - 2 for the jet.
    EXPECT_NEAR(v.boreDelay1 * v.boreWeight0 + v.boreDelay2 * v.boreWeight1, 48000.0 / 440 - 1,
                1e-3);
    EXPECT_NEAR(v.jetDelay0 * v.jetWeight0 + v.jetDelay1 * v.jetWeight1, 24000.0 / 440 - 2, 1e-3);
}

TEST(AuletteTaps, TapsClampAtTheEndsOfTheLines) {
    const struct {
        int rate;
        float frequency;
        uint32_t d1, d2, j0, j1;
    } cases[] = {
        {44100, 440.0f, 99, 100, 48, 49},
        {48000, 48000.0f / 4098.5f, 4097, 4098, 2047, 2048},  // last bore read inside the line
        {48000, 48000.0f / 4099.5f, 4098, 4098, 2047, 2048},  // below fs / 4099: clamped
        {48000, 11.0f, 4098, 4098, 2179, 2180},
        {48000, 24000.0f / 4098.5f, 4098, 4098, 4096, 4097},  // last jet read inside the line
        {48000, 5.0f, 4098, 4098, 4097, 4097},                // below fs / 8198: both clamped
        {192000, 20.0f, 4098, 4098, 4097, 4097},              // the bottom of the range at 192000
    };
    for (const auto& c : cases) {
        auto e = makeAulette(c.rate);
        e->frequency = c.frequency;
        e->updateBlockValues();
        const auto& v = e->block;
        EXPECT_EQ(v.boreDelay1, c.d1) << c.frequency;
        EXPECT_EQ(v.boreDelay2, c.d2) << c.frequency;
        EXPECT_EQ(v.jetDelay0, c.j0) << c.frequency;
        EXPECT_EQ(v.jetDelay1, c.j1) << c.frequency;
        EXPECT_NEAR(v.boreWeight0 + v.boreWeight1, 1.0f, 1e-3f) << c.frequency;
        EXPECT_NEAR(v.jetWeight0 + v.jetWeight1, 1.0f, 1e-3f) << c.frequency;
    }
}

using WeightByDelay = std::map<int, float>;

// The weight the engine's bore read gives each delay: a unit impulse at that
// delay, no breath, and the first sample's reflection, 0.4 times the weight,
// is what the jet line receives.
WeightByDelay measureBoreRead(aulette& e) {
    WeightByDelay weights;
    for (int d = 0; d < kDelaysToProbe; ++d) {
        clearToZeroLines(e);
        e.boreLine[(0u - d) & kMask] = 1.0f;
        run(e, 1);
        if (e.jetLine[0] != 0.0f) weights[d] = e.jetLine[0] / 0.4f;
    }
    return weights;
}

// The same for the jet read: a small impulse at the delay reaches the bore
// line through the (then nearly linear) cubic and the lowpass. Delay 0 reads
// the sample just written, so it is probed with a known reflection instead.
WeightByDelay measureJetRead(aulette& e) {
    constexpr float kImpulse = 1e-3f;
    WeightByDelay weights;
    for (int d = 0; d < kDelaysToProbe; ++d) {
        clearToZeroLines(e);
        if (d > 0) {
            e.jetLine[(0u - d) & kMask] = kImpulse;
        } else {
            for (float& sample : e.boreLine) sample = kImpulse / 0.4f;
        }
        run(e, 1);
        const float reflection = e.jetLine[0];
        const float nonlinear = e.boreLine[0] / e.lowpassNorm;
        const float w = d > 0 ? nonlinear / kImpulse : (nonlinear - reflection) / reflection;
        if (std::abs(w) > 1e-5f) weights[d] = w;
    }
    return weights;
}

// "freq" above fs / 4, fs / 2 and fs moves the reads to the shortest delays:
// measured on the engine's own reads, delay by delay.
TEST(AuletteTaps, ReadsAboveQuarterHalfAndFullRate) {
    const struct {
        float frequency;
        WeightByDelay bore, jet;
    } cases[] = {
        {440.0f, {{108, 10.0f / 11}, {109, 1.0f / 11}}, {{52, 5.0f / 11}, {53, 6.0f / 11}}},
        // fs / 4 < freq: the jet reads between delays 0 and 1, weight y + 1 on 1
        {14400.0f, {{2, 2.0f / 3}, {3, 1.0f / 3}}, {{0, 1.0f / 3}, {1, 2.0f / 3}}},
        // fs / 2 < freq: the jet reads delay 0; the bore between 1 and 2, x + 1 on 2
        {30000.0f, {{1, 0.4f}, {2, 0.6f}}, {{0, 1.0f}}},
        // fs < freq: the bore reads delay 1
        {60000.0f, {{1, 1.0f}}, {{0, 1.0f}}},
        {5.0f, {{4098, 1.0f}}, {{4097, 1.0f}}},
    };
    for (const auto& c : cases) {
        auto e = makeAulette(kRate);
        e->frequency = c.frequency;
        e->noiseGain = 0.0f;
        const WeightByDelay bore = measureBoreRead(*e);
        const WeightByDelay jet = measureJetRead(*e);
        ASSERT_EQ(bore.size(), c.bore.size()) << c.frequency;
        for (const auto& [delay, weight] : c.bore) {
            ASSERT_TRUE(bore.count(delay)) << c.frequency << " bore delay " << delay;
            EXPECT_NEAR(bore.at(delay), weight, 1e-4f) << c.frequency << " bore delay " << delay;
        }
        ASSERT_EQ(jet.size(), c.jet.size()) << c.frequency;
        for (const auto& [delay, weight] : c.jet) {
            ASSERT_TRUE(jet.count(delay)) << c.frequency << " jet delay " << delay;
            EXPECT_NEAR(jet.at(delay), weight, 1e-4f) << c.frequency << " jet delay " << delay;
        }
    }
}

// "freq" 0, negative or non-finite: the reads stay inside the lines with
// weights 1 and 0. No usable length (0, NaN, tiny) gives the longest bore and
// jet; a negative or infinite one the shortest; the flute still plays finite
// samples.
TEST(AuletteTaps, FrequencyOutsideItsRangeStaysInsideTheLines) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float frequency;
        bool longest;
    } cases[] = {{0.0f, true},     {kNaN, true},  {1e-30f, true}, {1e-3f, true},  {-0.0f, false},
                 {-440.0f, false}, {kInf, false}, {-kInf, false}, {1e30f, false}, {-1e-30f, false}};
    for (const auto& c : cases) {
        auto e = makeAulette(kRate);
        e->frequency = c.frequency;
        e->gate = 1.0f;
        const auto out = run(*e, 24000);
        const auto& v = e->block;
        EXPECT_EQ(v.boreDelay1, c.longest ? 4098u : 1u) << c.frequency;
        EXPECT_EQ(v.boreDelay2, c.longest ? 4098u : 1u) << c.frequency;
        EXPECT_EQ(v.jetDelay0, c.longest ? 4097u : 0u) << c.frequency;
        EXPECT_EQ(v.jetDelay1, c.longest ? 4097u : 0u) << c.frequency;
        EXPECT_EQ(v.boreWeight0, 1.0f) << c.frequency;
        EXPECT_EQ(v.boreWeight1, 0.0f) << c.frequency;
        EXPECT_EQ(v.jetWeight0, 1.0f) << c.frequency;
        EXPECT_EQ(v.jetWeight1, 0.0f) << c.frequency;
        for (float sample : out) ASSERT_TRUE(std::isfinite(sample)) << c.frequency;
    }
}

}  // namespace

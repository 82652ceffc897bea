// The per-key lookup tables and their piecewise-linear lookup.
#include "piano/piano_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(PianoLookup, ExamplesOfTheKeyTables) {
    EXPECT_EQ(getValueLoudPole(0.0f), 0.875f);
    EXPECT_EQ(getValueLoudPole(21.0f), 0.875f);
    EXPECT_EQ(getValueLoudPole(200.0f), 0.84f);
    EXPECT_EQ(getValueDetuningHz(60.0f), 0.25f);
    EXPECT_EQ(getValueSustainPedalLevel(27.5f), 0.04f);
    EXPECT_EQ(getValuer2db(69.0f), -115.898f);
    EXPECT_EQ(getValueSecondStageAmpRatio(60.0f), -18.508f);
    EXPECT_EQ(getValueSingleStringPole(40.0f), 0.0f);
}

// A table of three points exercises every branch of the lookup.
TEST(PianoLookup, FlatOutsideLinearBetweenExactAtPoints) {
    double points[] = {10.0, 1.0, 20.0, 3.0, 40.0, -1.0};
    LookupTable table(points, 3);
    struct Case {
        double x;
        double expected;
    };
    const Case cases[] = {
        {-1e300, 1.0}, {9.0, 1.0},   {10.0, 1.0},  {15.0, 2.0},  {20.0, 3.0},
        {30.0, 1.0},   {39.0, -0.8}, {40.0, -1.0}, {41.0, -1.0}, {1e300, -1.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(table.getValue(c.x), c.expected) << "x " << c.x;
    EXPECT_EQ(table.getValue(20.0), 3.0);  // exact, not merely close
    // Not a number falls through every comparison to the last value.
    EXPECT_EQ(table.getValue(std::nan("")), -1.0);
}

// Every accessor reads its own table: below the first point it gives the
// table's first value, above the last point its last value.
TEST(PianoLookup, EveryAccessorIsFlatBeyondItsTable) {
    struct Case {
        const char* name;
        float (*accessor)(float);
        float first;
        float last;
    };
    const Case cases[] = {
        {"loudPole", getValueLoudPole, 0.875f, 0.84f},
        {"loudGain", getValueLoudGain, 0.891f, 1.1f},
        {"DCBa1", getValueDCBa1, -0.999f, -0.5f},
        {"DryTapAmpT60", getValueDryTapAmpT60, 0.491f, 0.494f},
        {"sustainPedalLevel", getValueSustainPedalLevel, 0.05f, 0.002f},
        {"releaseLoopGain", getValueReleaseLoopGain, 0.865f, 0.988f},
        {"singleStringDecayRate", getValueSingleStringDecayRate, -1.5f, -15.0f},
        {"singleStringZero", getValueSingleStringZero, -1.0f, -0.05f},
        {"singleStringPole", getValueSingleStringPole, 0.35f, 0.0f},
        {"detuningHz", getValueDetuningHz, 0.003f, 1.0f},
        {"stiffnessCoefficient", getValueStiffnessCoefficient, -0.85f, 1.011f},
        {"strikePosition", getValueStrikePosition, 0.05f, 0.125f},
        {"EQBandwidthFactor", getValueEQBandWidthFactor, 5.0f, 1.739f},
        {"EQGain", getValueEQGain, 2.0f, 1.0f},
        {"secondStageAmpRatio", getValueSecondStageAmpRatio, -18.508f, -30.633f},
        {"r1_1db", getValuer1_1db, -75.0f, -400.0f},
        {"r1_2db", getValuer1_2db, -16.562f, -300.0f},
        {"r2db", getValuer2db, -115.898f, -250.0f},
        {"r3db", getValuer3db, -150.0f, -400.0f},
        {"secondPartialFactor", getValueSecondPartialFactor, 2.0f, 2.1f},
        {"thirdPartialFactor", getValueThirdPartialFactor, 3.1f, 3.1f},
        {"bq4_gEarBalled", getValueBq4_gEarBalled, 0.04f, 1.5f},
    };
    // Key numbers 15 and 135 are the ends of the freq range; the others are
    // far beyond them.
    const float below[] = {-2147483648.0f, 0.0f, 15.0f};
    const float above[] = {135.0f, 2147483648.0f, INFINITY};
    for (const Case& c : cases) {
        for (float x : below) EXPECT_EQ(c.accessor(x), c.first) << c.name << " at " << x;
        for (float x : above) EXPECT_EQ(c.accessor(x), c.last) << c.name << " at " << x;
    }
}

// Interior points of tables with irregular spacing come back exactly, and the
// value between two points is the linear mixture.
TEST(PianoLookup, InteriorPointsAndMidpoints) {
    EXPECT_EQ(getValueDCBa1(92.0f), -0.91f);
    EXPECT_EQ(getValueDCBa1(91.5f), static_cast<float>(0.5 * -0.7 + 0.5 * -0.91));
    EXPECT_EQ(getValueStiffnessCoefficient(99.0f), 1.011f);
    EXPECT_EQ(getValueEQBandWidthFactor(42.0f), 2.0f);
    const double t = (104.0 - 103.802) / (108.0 - 103.802);
    EXPECT_FLOAT_EQ(getValuer1_1db(104.0f), static_cast<float>(-237.513 + (-400.0 + 237.513) * t));
}

}  // namespace

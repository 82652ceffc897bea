/*
 * Evaluates the piano's per-key parameters by linear interpolation in hand-entered point tables.
 * An accessor passes its key number to lookup, which has the matching LookupTable search for the
 * segment around that key in double precision and then narrows the result to float. Nothing is
 * cached and nothing here writes to the tables, so calls can come in any order, and each one
 * searches again from the lowest key.
 */
#include "piano/piano_tables.hpp"

ORVEX_FLAVOUR_BEGIN

double LookupTable::getValue(double x) {
    // Keys at or below the first point take its y: secondPartialFactor gives 2 for key 60 though
    // its points start at 88.
    if (x <= points[0]) return points[1];
    if (pointCount <= 0) return points[1];
    // Finds the first point j whose x is not below the argument. The test is written as !(x <=
    // ...) so that a NaN, which fails every comparison, runs off the end and yields the last y
    // without reaching the interpolation.
    int j = 1;
    while (j < pointCount && !(x <= points[2 * j])) ++j;
    if (j >= pointCount) return points[2 * pointCount - 1];
    // Point j - 1 lies strictly left of x and point j does not, so xRight - xLeft is above zero
    // even if two points share an x.
    const double xLeft = points[2 * j - 2];
    const double yLeft = points[2 * j - 1];
    const double xRight = points[2 * j];
    const double yRight = points[2 * j + 1];
    // For detuningHz at key 57 the neighbours are (54, 0.2) and (60, 0.25), so t = 3 / 6 = 0.5 and
    // the result is 0.225.
    const double t = (x - xLeft) / (xRight - xLeft);
    return t * yRight + (1.0 - t) * yLeft;
}

// Points of every table (x is the key number). Units where the engine uses
// them: DryTapAmpT60 in seconds; detuningHz in hertz; singleStringDecayRate,
// r1_1db, r1_2db, r2db and r3db in decibels per second; secondStageAmpRatio in
// decibels; the partial factors as multiples of the fundamental.

static double singleStringDecayRate_points[] = {
    21, -1.5, 24,     -1.5,    28,     -1.5,    29,     -6,      36, -6,  42, -6.1,
    48, -7,   52.836, -7,      60,     -7.3,    66,     -7.7,    72, -8,  78, -8.8,
    84, -10,  88.619, -11.215, 92.368, -12.348, 95.684, -13.934, 99, -15,
};
// The count is written by hand and must be half the array's length: too small ignores the points
// of the highest keys, too large reads past the array. The constexpr constructor gets a static
// array's address and a literal, so the object is ready before any run-time initialiser.
LookupTable singleStringDecayRate(singleStringDecayRate_points, 17);

static double singleStringZero_points[] = {
    21, -1,     24, -1,     28, -1,    29, -1,    32.534, -1,    36, -0.7,
    42, -0.4,   48, -0.2,   54, -0.12, 60, -0.08, 66,     -0.07, 72, -0.07,
    79, -0.065, 84, -0.063, 88, -0.06, 96, -0.05, 99,     -0.05,
};
LookupTable singleStringZero(singleStringZero_points, 17);

// Reaches 0 at key 36 and stays there; key 34 is halfway down the last slope and gives 0.075.
static double singleStringPole_points[] = {
    21, 0.35, 24.604, 0.318, 26.335, 0.279, 28, 0.25, 32, 0.15, 36, 0,  42, 0,  48, 0,  54,
    0,  60,   0,      66,    0,      72,    0,  76,   0,  84,   0,  88, 0,  96, 0,  99, 0,
};
LookupTable singleStringPole(singleStringPole_points, 17);

// Every gain is below 1, and interpolation cannot leave the range of its two neighbours, so a
// looked-up gain stays below 1 as well.
static double releaseLoopGain_points[] = {
    21, 0.865, 24, 0.88,  29, 0.896, 36, 0.91,  48, 0.92,
    60, 0.95,  72, 0.965, 84, 0.988, 88, 0.997, 99, 0.988,
};
LookupTable releaseLoopGain(releaseLoopGain_points, 10);

static double detuningHz_points[] = {
    21, 0.003, 24, 0.003, 28,     0.003, 29,     0.06,  31,     0.1,   36,     0.11,
    42, 0.12,  48, 0.2,   54,     0.2,   60,     0.25,  66,     0.27,  72.232, 0.3,
    78, 0.35,  84, 0.5,   88.531, 0.582, 92.116, 0.664, 95.844, 0.793, 99,     1,
};
LookupTable detuningHz(detuningHz_points, 18);

static double stiffnessCoefficient_points[] = {
    21,     -0.85,  23.595, -0.85, 27.055, -0.83,  29,    -0.7,   37.725, -0.516,
    46.952, -0.352, 60,     -0.25, 73.625, -0.036, 93.81, -0.006, 99,     1.011,
};
LookupTable stiffnessCoefficient(stiffnessCoefficient_points, 10);

// Two constant stretches joined by a ramp one key wide: 0.05 up to 41, 0.125 from 42. Whole key
// numbers never land inside the ramp; 41.5 would give 0.0875.
static double strikePosition_points[] = {
    21, 0.05,  24, 0.05,  28, 0.05,  35, 0.05,  41, 0.05,  42, 0.125,
    48, 0.125, 60, 0.125, 72, 0.125, 84, 0.125, 96, 0.125, 99, 0.125,
};
LookupTable strikePosition(strikePosition_points, 12);

static double EQGain_points[] = {
    21, 2,   24, 2,   28,     2,     30,     2,     35.562, 1.882, 41,     1.2, 42, 0.6,
    48, 0.5, 54, 0.5, 59.928, 0.502, 66.704, 0.489, 74.201, 0.477, 91.791, 1,   99, 1,
};
LookupTable EQGain(EQGain_points, 14);

static double EQBandwidthFactor_points[] = {
    21,     5,    24.112, 5,      28,     5,      35,     4.956,  41,
    6,      42,   2,      48.773, 1.072,  57.558, 1.001,  63.226, 1.048,
    69.178, 1.12, 72.862, 1.525,  80.404, 2.788,  97.659, 1.739,
};
LookupTable EQBandwidthFactor(EQBandwidthFactor_points, 13);

static double loudPole_points[] = {
    21,     0.875, 23.719, 0.871, 27.237,  0.836, 28.996,  0.828, 32.355, 0.82,
    36.672, 0.816, 40.671, 0.82,  45.788,  0.812, 47.867,  0.812, 54,     0.81,
    60,     0.8,   66,     0.8,   72,      0.81,  78.839,  0.824, 84.446, 0.844,
    89.894, 0.844, 96.463, 0.848, 103.512, 0.84,  107.678, 0.84,
};
LookupTable loudPole(loudPole_points, 19);

static double loudGain_points[] = {
    21.873, 0.891,  25.194, 0.87,  30.538, 0.848, 35.448, 0.853,  41.513, 0.842, 47.434,
    0.826,  53.644, 0.82,   60.72, 0.815,  65.63, 0.82,   72.995, 0.853,  79.06, 0.92,
    85.27,  1.028,  91.624, 1.247, 95.668, 1.296, 99,     1.3,    100,    1.1,
};
LookupTable loudGain(loudGain_points, 16);

static double sustainPedalLevel_points[] = {
    21,    0.05, 24,    0.05, 31,    0.03, 36,    0.025, 48,    0.01, 60,    0.005, 66,
    0.003, 72,   0.002, 78,   0.002, 84,   0.003, 90,    0.003, 96,   0.003, 108,   0.002,
};
LookupTable sustainPedalLevel(sustainPedalLevel_points, 13);

static double DryTapAmpT60_points[] = {
    21.001, 0.491, 26.587, 0.498, 34.249, 0.47,   40.794, 0.441, 47.977,  0.392,  55,
    0.37,   60,    0.37,   66,    0.37,   71.934, 0.37,   78,    0.37,    83.936, 0.39,
    88.557, 0.387, 92.858, 0.4,   97.319, 0.469,  102.4,  0.5,   107.198, 0.494,
};
LookupTable DryTapAmpT60(DryTapAmpT60_points, 16);

// Not a smooth curve: between keys 91 and 92 the value drops from -0.7 to -0.91. Every y lies
// strictly between -1 and 0, hence so does every looked-up value.
static double DCBa1_points[] = {
    21, -0.999, 24,     -0.999, 30,     -0.999, 36,     -0.999, 42,      -0.999, 48.027,  -0.993,
    60, -0.995, 72.335, -0.96,  78.412, -0.924, 84.329, -0.85,  87.688,  -0.77,  91,      -0.7,
    92, -0.91,  96.783, -0.85,  99,     -0.8,   100,    -0.85,  104.634, -0.7,   107.518, -0.5,
};
LookupTable DCBa1(DCBa1_points, 18);

static double secondStageAmpRatio_points[] = {
    82.277, -18.508, 88, -30, 90, -30, 93.451, -30.488, 98.891, -30.633, 107.573, -30.633,
};
LookupTable secondStageAmpRatio(secondStageAmpRatio_points, 6);

// Every key up to 100 gets -75; above it the rate steepens to -400 at 108.
static double r1_1db_points[] = {
    100, -75, 103.802, -237.513, 108, -400,
};
LookupTable r1_1db(r1_1db_points, 3);

static double r1_2db_points[] = {
    98.388, -16.562, 100.743, -75.531, 103.242, -154.156, 108, -300,
};
LookupTable r1_2db(r1_2db_points, 4);

static double r2db_points[] = {
    100,
    -115.898,
    107.858,
    -250,
};
LookupTable r2db(r2db_points, 2);

static double r3db_points[] = {
    100,
    -150,
    108,
    -400,
};
LookupTable r3db(r3db_points, 2);

static double secondPartialFactor_points[] = {
    88,
    2,
    108,
    2.1,
};
LookupTable secondPartialFactor(secondPartialFactor_points, 2);

static double thirdPartialFactor_points[] = {
    88,
    3.1,
    108,
    3.1,
};
LookupTable thirdPartialFactor(thirdPartialFactor_points, 2);

static double bq4_gEarBalled_points[] = {
    100, 0.04, 102.477, 0.1, 104.518, 0.3, 106, 0.5, 107, 1, 108, 1.5,
};
LookupTable bq4_gEarBalled(bq4_gEarBalled_points, 6);

namespace {

// Widening x to double is exact, so a whole key number matches a whole table x exactly. The
// reference is non-const because getValue is not a const method.
float lookup(LookupTable& table, float x) { return static_cast<float>(table.getValue(x)); }

}  // namespace

float getValueLoudPole(float x) { return lookup(loudPole, x); }
float getValueLoudGain(float x) { return lookup(loudGain, x); }
float getValueDCBa1(float x) { return lookup(DCBa1, x); }
float getValueDryTapAmpT60(float x) { return lookup(DryTapAmpT60, x); }
float getValueSustainPedalLevel(float x) { return lookup(sustainPedalLevel, x); }
float getValueReleaseLoopGain(float x) { return lookup(releaseLoopGain, x); }
float getValueSingleStringDecayRate(float x) { return lookup(singleStringDecayRate, x); }
float getValueSingleStringZero(float x) { return lookup(singleStringZero, x); }
float getValueSingleStringPole(float x) { return lookup(singleStringPole, x); }
float getValueDetuningHz(float x) { return lookup(detuningHz, x); }
float getValueStiffnessCoefficient(float x) { return lookup(stiffnessCoefficient, x); }
float getValueStrikePosition(float x) { return lookup(strikePosition, x); }
// Spelled with a capital W, unlike the table it reads, so a case-sensitive search for one name
// misses the other.
float getValueEQBandWidthFactor(float x) { return lookup(EQBandwidthFactor, x); }
float getValueEQGain(float x) { return lookup(EQGain, x); }
float getValueSecondStageAmpRatio(float x) { return lookup(secondStageAmpRatio, x); }
float getValuer1_1db(float x) { return lookup(r1_1db, x); }
float getValuer1_2db(float x) { return lookup(r1_2db, x); }
float getValuer2db(float x) { return lookup(r2db, x); }
float getValuer3db(float x) { return lookup(r3db, x); }
float getValueSecondPartialFactor(float x) { return lookup(secondPartialFactor, x); }
float getValueThirdPartialFactor(float x) { return lookup(thirdPartialFactor, x); }
float getValueBq4_gEarBalled(float x) { return lookup(bq4_gEarBalled, x); }

ORVEX_FLAVOUR_END

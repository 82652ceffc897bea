// The piano's per-key physical parameters: piecewise-linear functions of the
// key number (69 is the note of 440 Hz, one unit is one semitone), each stored
// as a short table of (x, y) points. The tables are constant data, in place
// before any piano object exists, and are shared read-only by every object.
#pragma once

#include "code_flavour.hpp"

ORVEX_FLAVOUR_BEGIN

// One piecewise-linear function. It does not own its points.
class LookupTable {
  public:
    // Stores both arguments; no copy, no validation.
    constexpr LookupTable(double* points, int pointCount)
        : points(points), pointCount(pointCount) {}

    // The value at x: flat at the first y up to the first x, flat at the last y
    // beyond the last x, linear between neighbouring points, exact at points.
    double getValue(double x);

    double* points;  // pairs x then y, x ascending
    int pointCount;
};

extern LookupTable singleStringDecayRate;
extern LookupTable singleStringZero;
extern LookupTable singleStringPole;
extern LookupTable releaseLoopGain;
extern LookupTable detuningHz;
extern LookupTable stiffnessCoefficient;
extern LookupTable strikePosition;
extern LookupTable EQGain;
extern LookupTable EQBandwidthFactor;
extern LookupTable loudPole;
extern LookupTable loudGain;
extern LookupTable sustainPedalLevel;
extern LookupTable DryTapAmpT60;
extern LookupTable DCBa1;
extern LookupTable secondStageAmpRatio;
extern LookupTable r1_1db;
extern LookupTable r1_2db;
extern LookupTable r2db;
extern LookupTable r3db;
extern LookupTable secondPartialFactor;
extern LookupTable thirdPartialFactor;
extern LookupTable bq4_gEarBalled;

// Accessors, the engine's only way into the tables: the value at x, computed in
// double precision and rounded to the nearest float.
float getValueLoudPole(float x);
float getValueLoudGain(float x);
float getValueDCBa1(float x);
float getValueDryTapAmpT60(float x);
float getValueSustainPedalLevel(float x);
float getValueReleaseLoopGain(float x);
float getValueSingleStringDecayRate(float x);
float getValueSingleStringZero(float x);
float getValueSingleStringPole(float x);
float getValueDetuningHz(float x);
float getValueStiffnessCoefficient(float x);
float getValueStrikePosition(float x);
float getValueEQBandWidthFactor(float x);
float getValueEQGain(float x);
float getValueSecondStageAmpRatio(float x);
float getValuer1_1db(float x);
float getValuer1_2db(float x);
float getValuer2db(float x);
float getValuer3db(float x);
float getValueSecondPartialFactor(float x);
float getValueThirdPartialFactor(float x);
float getValueBq4_gEarBalled(float x);

ORVEX_FLAVOUR_END

// The block values are derived only when a control or the rate changed, and a
// clear zeroes the lines only when something was written to them: neither
// shortcut may change a sample.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "aulette_test_util.hpp"

namespace {

using aulette_test::kRate;
using aulette_test::makeAulette;
using aulette_test::run;

// Every control of the flute, in turn, by the address of its value.
std::vector<float*> controlsOf(aulette& e) {
    return {&e.frequency,     &e.outputGain,     &e.gate,          &e.globalAttack,
            &e.globalRelease, &e.pressureAttack, &e.pressureDecay, &e.pressureRelease,
            &e.pressureEnvOn, &e.vibratoAttack,  &e.vibratoBegin,  &e.vibratoFreq,
            &e.vibratoGain,   &e.vibratoRelease, &e.noiseGain,     &e.pressure};
}

bool sameBlockValues(const aulette& a, const aulette& b) {
    return std::memcmp(&a.block, &b.block, sizeof(aulette::BlockValues)) == 0;
}

// Whichever control changes, the reused values are those derived afresh, and
// they are not the values from before the change.
TEST(AuletteBlockValueReuse, EachControlIsNoticed) {
    auto reused = makeAulette();
    auto fresh = makeAulette();
    reused->updateBlockValues();
    std::vector<float*> reusedControls = controlsOf(*reused);
    std::vector<float*> freshControls = controlsOf(*fresh);
    ASSERT_EQ(reusedControls.size(), static_cast<std::size_t>(aulette::kControlCount));
    for (std::size_t i = 0; i < reusedControls.size(); ++i) {
        const aulette::BlockValues before = reused->block;
        // Halved, or a new integer where it was 0 (the gates: their bits must differ).
        const float changed =
            *reusedControls[i] == 0.0f ? static_cast<float>(i + 1) : *reusedControls[i] * 0.5f;
        *reusedControls[i] = changed;
        *freshControls[i] = changed;
        reused->updateBlockValues();
        fresh->refreshBlockValues();
        EXPECT_TRUE(sameBlockValues(*reused, *fresh)) << "control " << i;
        EXPECT_NE(std::memcmp(&before, &reused->block, sizeof(before)), 0) << "control " << i;
    }
}

// A new rate changes the block values of unchanged controls.
TEST(AuletteBlockValueReuse, NewRateIsNoticed) {
    auto e = makeAulette(48000);
    e->updateBlockValues();
    const float step48 = e->block.phaseStep;
    e->init(96000);
    e->updateBlockValues();
    EXPECT_EQ(e->block.phaseStep, step48 / 2.0f);
    auto fresh = makeAulette(96000);
    fresh->updateBlockValues();
    EXPECT_TRUE(sameBlockValues(*e, *fresh));
}

// Through notes, releases and random control changes between blocks (NaN and
// repeated values included), an engine that reuses its block values plays
// the very samples of one that derives them at every block.
TEST(AuletteBlockValueReuse, SamplesAreThoseOfFreshValues) {
    auto reused = makeAulette();
    auto fresh = makeAulette();
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> which(0, aulette::kControlCount - 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> a(64), b(64);
    float* outA[1] = {a.data()};
    float* outB[1] = {b.data()};
    int differing = 0;
    for (int block = 0; block < 3000; ++block) {
        const double r = unit(random);
        const int control = which(random);
        // Times short enough for attacks and releases to run their course.
        float value = control == 0 ? 200.0f + 800.0f * unit(random) : 0.05f * unit(random);
        if (control == 2 || control == 8) value = r < 0.5 ? 0.0f : 1.0f;  // gate, Pressure_Env
        if (r < 0.01) value = nan;
        if (r < 0.3) {  // most blocks change nothing, some change one control
            *controlsOf(*reused)[control] = value;
            *controlsOf(*fresh)[control] = value;
        }
        if (block % 500 == 0) {  // the gate must open to make sound
            reused->gate = fresh->gate = 1.0f;
        }
        fresh->refreshBlockValues();
        const int count = 1 + block % 64;
        reused->compute(count, nullptr, outA);
        fresh->compute(count, nullptr, outB);
        differing += std::memcmp(a.data(), b.data(), count * sizeof(float)) != 0;
    }
    EXPECT_EQ(differing, 0);
    // The run did sound, so equal samples say something.
    EXPECT_GT(reused->globalOnCount + reused->globalOffCount, 0);
    EXPECT_NE(reused->prevLowpass, 0.0f);
}

// A clear after a note leaves the lines as they are (no pass over them), and
// the engine then plays exactly what a fresh one plays, for longer than any
// tap reaches back.
TEST(AuletteClear, AfterANoteTheLinesReadAsZero) {
    auto e = makeAulette();
    e->gate = 1.0f;
    run(*e, 5000);
    ASSERT_NE(e->boreLine[100], 0.0f);
    e->instanceClear();
    EXPECT_NE(e->boreLine[100], 0.0f);
    // Cleared twice in a row, and then played: the same as a fresh engine.
    e->instanceClear();
    auto fresh = makeAulette();
    fresh->gate = 1.0f;
    EXPECT_EQ(run(*e, 3 * aulette::kLineLength), run(*fresh, 3 * aulette::kLineLength));
}

}  // namespace

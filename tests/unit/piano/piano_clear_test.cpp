// A clear zeroes the signal state before the string lines at once and leaves
// the lines as they are, to be read as zero: what it leaves must never sound.
#include <gtest/gtest.h>

#include "piano_test_support.hpp"

namespace {

using pianotest::makePiano;
using pianotest::Player;
using pianotest::stateBeforeTheLinesIsZero;

TEST(PianoClear, AfterANoteTheStateIsZeroAgain) {
    for (float frequency : {261.63f, 3520.0f}) {  // the strings, then the treble path
        auto engine = makePiano(48000);
        Player(*engine).note(frequency, 0.2, 0.05);
        ASSERT_FALSE(stateBeforeTheLinesIsZero(*engine)) << frequency;
        engine->instanceClear();
        EXPECT_TRUE(stateBeforeTheLinesIsZero(*engine)) << frequency;
        // A second clear in a row, then a note: what a fresh engine plays.
        engine->instanceClear();
        auto fresh = makePiano(48000);
        Player again(*engine), first(*fresh);
        again.note(frequency, 0.1, 0.05);
        first.note(frequency, 0.1, 0.05);
        EXPECT_EQ(again.recording, first.recording) << frequency;
    }
}

// A block of no samples writes nothing; one sample is enough to leave state
// for the next clear to zero.
TEST(PianoClear, OneSampleIsEnoughToNeedAClear) {
    auto engine = makePiano(48000);
    engine->gate = 1.0f;
    float sample = 0.0f;
    float* outputs[1] = {&sample};
    engine->compute(0, nullptr, outputs);
    engine->instanceClear();
    EXPECT_TRUE(stateBeforeTheLinesIsZero(*engine));
    engine->compute(1, nullptr, outputs);
    ASSERT_FALSE(stateBeforeTheLinesIsZero(*engine));
    engine->instanceClear();
    EXPECT_TRUE(stateBeforeTheLinesIsZero(*engine));
}

}  // namespace

// A clear zeroes the signal state only when a block has been computed since
// the last one (the state of a new or just-cleared engine is zero already):
// the skipped pass must never leave a sound behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "piano_test_support.hpp"

namespace {

using pianotest::makePiano;
using pianotest::Player;

bool stateIsZero(const piano& engine) {
    const auto zero = std::make_unique<piano::SignalState>();
    std::memset(zero.get(), 0, sizeof(piano::SignalState));
    return std::memcmp(zero.get(), &engine.state, sizeof(piano::SignalState)) == 0;
}

TEST(PianoClear, AfterANoteTheStateIsZeroAgain) {
    for (float frequency : {261.63f, 3520.0f}) {  // the strings, then the treble path
        auto engine = makePiano(48000);
        Player(*engine).note(frequency, 0.2, 0.05);
        ASSERT_FALSE(stateIsZero(*engine)) << frequency;
        engine->instanceClear();
        EXPECT_TRUE(stateIsZero(*engine)) << frequency;
        // A second clear in a row, then a note: what a fresh engine plays.
        engine->instanceClear();
        auto fresh = makePiano(48000);
        Player again(*engine), first(*fresh);
        again.note(frequency, 0.1, 0.05);
        first.note(frequency, 0.1, 0.05);
        EXPECT_EQ(again.recording, first.recording) << frequency;
    }
}

// A block of no samples writes nothing, so a clear after it may skip the pass;
// one sample is enough to make the next clear zero everything.
TEST(PianoClear, OneSampleIsEnoughToNeedAClear) {
    auto engine = makePiano(48000);
    engine->gate = 1.0f;
    float sample = 0.0f;
    float* outputs[1] = {&sample};
    engine->compute(0, nullptr, outputs);
    engine->instanceClear();
    EXPECT_TRUE(stateIsZero(*engine));
    engine->compute(1, nullptr, outputs);
    ASSERT_FALSE(stateIsZero(*engine));
    engine->instanceClear();
    EXPECT_TRUE(stateIsZero(*engine));
}

}  // namespace

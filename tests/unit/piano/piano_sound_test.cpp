// The piano's per-sample synthesis: silence, blocks, noise, envelopes, paths
// and pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "flush_to_zero.hpp"
#include "piano/piano.hpp"
#include "piano_test_support.hpp"

namespace {

using pianotest::keyFrequency;
using pianotest::makePiano;
using pianotest::Player;

class PianoSound : public ::testing::Test {
  protected:
    // The plug-in runs with subnormals flushed to zero; so do these tests.
    void SetUp() override { orvex::enableFlushToZero(); }
};

TEST_F(PianoSound, GateZeroFromClearIsExactSilence) {
    for (int key : {21, 69, 108}) {
        for (int blockSize : {1, 2, 3, 63, 64, 65, 1000, 8192, 10000}) {
            auto engine = makePiano(44100);
            engine->freq = keyFrequency(key);
            Player player(*engine, blockSize);
            player.run(20000);
            for (float sample : player.recording) {
                ASSERT_EQ(sample, 0.0f) << "key " << key << ", block " << blockSize;
            }
        }
    }
}

TEST_F(PianoSound, NoiseSequenceAfterClear) {
    auto engine = makePiano(44100);
    engine->gate = 1.0f;
    Player player(*engine, 1);
    player.run(100);
    engine->instanceClear();
    player.run(1);
    EXPECT_EQ(engine->state.noiseState, 12345);
    player.run(1);
    // 12345 x 1103515245 + 12345 = 13622895711870 = 3171 x 2^32 + 3554416254,
    // which as a signed 32-bit integer is 3554416254 - 2^32.
    EXPECT_EQ(engine->state.noiseState, -740551042);
    player.run(1);
    EXPECT_EQ(engine->state.noiseState, -1492899873);
}

// Splitting a run into other block lengths changes no sample while no control
// changes between the blocks.
TEST_F(PianoSound, BlockLengthsDoNotChangeTheSamples) {
    const std::vector<std::vector<int>> patterns = {{32, 32}, {1, 63}, {17, 5, 42}, {64}};
    auto reference = makePiano(44100);
    reference->gate = 1.0f;
    Player whole(*reference, 64);
    whole.run(64 * 200);
    for (const std::vector<int>& pattern : patterns) {
        auto engine = makePiano(44100);
        engine->gate = 1.0f;
        std::vector<float> recording;
        std::vector<float> block(64);
        float* outputs[1] = {block.data()};
        for (int b = 0; b < 200; ++b) {
            for (int length : pattern) {
                engine->compute(length, nullptr, outputs);
                recording.insert(recording.end(), block.begin(), block.begin() + length);
            }
        }
        ASSERT_EQ(recording.size(), whole.recording.size());
        EXPECT_EQ(
            std::memcmp(recording.data(), whole.recording.data(), recording.size() * sizeof(float)),
            0)
            << pattern.size() << " blocks per 64";
    }
}

// Counts the dry-tap bursts: runs of samples in which the dry-tap envelope
// rises (from a clear with the gate up it rises on two samples in a row).
int dryTapBursts(Player& player, const std::function<void()>& play) {
    int bursts = 0;
    float previous = 0.0f;
    bool wasRising = false;
    player.afterSample = [&](const piano& engine) {
        const bool rising = engine.state.dryTapEnv[1] > previous;
        if (rising && !wasRising) ++bursts;
        wasRising = rising;
        previous = engine.state.dryTapEnv[1];
    };
    play();
    return bursts;
}

TEST_F(PianoSound, HeldGateGivesOneDryTapBurst) {
    auto engine = makePiano(44100);
    Player player(*engine);
    const int held = dryTapBursts(player, [&] {
        engine->gate = 1.0f;
        engine->freq = 440.0f;
        player.run(4410);
        engine->freq = 330.0f;
        player.run(4410);
    });
    EXPECT_EQ(held, 1);
    // One block of gate 0 between the notes gives the second burst.
    auto again = makePiano(44100);
    Player replayed(*again);
    const int released = dryTapBursts(replayed, [&] {
        replayed.note(440.0f, 0.1, 64.0 / 44100.0);
        replayed.note(330.0f, 0.1, 0.0);
    });
    EXPECT_EQ(released, 2);
}

// After a clear with the gate already up, the gate clock reads 0 and then 1,
// so the dry-tap attack is applied on both of the first two samples.
TEST_F(PianoSound, ClearWithGateUpAttacksTwice) {
    auto engine = makePiano(44100);
    engine->gate = 1.0f;
    Player player(*engine, 1);
    player.run(1);
    const float first = engine->state.dryTapEnv[1];
    player.run(1);
    const float second = engine->state.dryTapEnv[1];
    const float attackPole = 0.030197384f;
    EXPECT_FLOAT_EQ(first, 0.15f * (1.0f - attackPole));
    EXPECT_FLOAT_EQ(second, attackPole * first + 0.15f * (1.0f - attackPole));
}

bool trebleSilent(const piano& engine) {
    const piano::SignalState& s = engine.state;
    for (float v : {s.trebleDrive[0], s.trebleFir[0], s.trebleDc[0], s.trebleHammer[0][0],
                    s.trebleHammer[3][0], s.partial3[0], s.partial2[0], s.partial1[0],
                    s.twoStageDecay[0], s.trebleOut[0]}) {
        if (v != 0.0f) return false;
    }
    return true;
}

bool stringsSilent(const piano& engine) {
    const piano::SignalState& s = engine.state;
    for (float v : {s.stringHammer[0][0], s.stringHammer[3][0], s.stringDc[0], s.stringIn1[0],
                    s.stringIn2[0], s.dispersion1[1][0], s.dispersion2[1][0], s.stringSum[0],
                    s.loopFilterOut[0], s.feedback1[0], s.feedback2[0], s.eqState[0]}) {
        if (v != 0.0f) return false;
    }
    for (uint32_t i = 0; i < piano::kStringLength; ++i) {
        if (s.stringDelay1[i] != 0.0f || s.stringDelay2[i] != 0.0f) return false;
    }
    return true;
}

// Key 69 sounds through the strings and the equaliser only, key 108 through
// the treble path only.
TEST_F(PianoSound, EachKeySoundsThroughItsOwnPath) {
    struct Case {
        float freq;
        bool strings;
    };
    for (const Case& c : {Case{440.0f, true}, Case{4186.0f, false}}) {
        auto engine = makePiano(44100);
        Player player(*engine);
        bool otherPathSilent = true;
        player.beforeBlock = [&](piano& e) {
            otherPathSilent = otherPathSilent && (c.strings ? trebleSilent(e) : stringsSilent(e));
        };
        player.note(c.freq, 0.5, 0.2);
        EXPECT_TRUE(otherPathSilent) << c.freq;
        EXPECT_TRUE(c.strings ? trebleSilent(*engine) : stringsSilent(*engine)) << c.freq;
        EXPECT_GT(pianotest::peak(player.recording), 0.01f) << c.freq;
        EXPECT_TRUE(pianotest::allFinite(player.recording));
    }
}

// The feedback adds one sample to each string loop, so the strings sound a
// little below freq (about 435 Hz for 440 at 44100 Hz); the treble
// resonators sound at freq itself.
TEST_F(PianoSound, StringsSoundBelowFreqTheTrebleAtIt) {
    struct Case {
        float freq;
        double lowHz, highHz;
    };
    const Case cases[] = {{440.0f, 432.0, 438.0}, {keyFrequency(100), 2635.0, 2639.0}};
    for (const Case& c : cases) {
        auto engine = makePiano(44100);
        Player player(*engine);
        player.note(c.freq, 1.0, 0.0);
        const double hz = pianotest::dominantFrequency(player.recording, 4410, 44100, 44100.0,
                                                       c.freq * 0.9, c.freq * 1.1);
        EXPECT_GT(hz, c.lowHz) << c.freq;
        EXPECT_LT(hz, c.highHz) << c.freq;
    }
}

}  // namespace

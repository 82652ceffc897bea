// The piano at other sample rates: recorded renders that must not change
// (every key at 44100 Hz, the string keys at every rate), and the treble
// path's level and decay held to those of 44100 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flush_to_zero.hpp"
#include "piano/piano.hpp"
#include "piano_test_support.hpp"

namespace {

using pianotest::keyFrequency;
using pianotest::makePiano;
using pianotest::Player;
using pianotest::StrikeAverage;
using pianotest::struckNotes;

constexpr int kLowestKey = 21;
constexpr int kHighestKey = 108;

// 64-bit FNV-1a over the bit patterns of a recording.
uint64_t fingerprint(const std::vector<float>& x, uint64_t hash = 14695981039346656037ull) {
    for (float sample : x) {
        uint32_t bits;
        std::memcpy(&bits, &sample, sizeof bits);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

// A key played twice from a cleared engine: with the default controls, held
// and released, then with every physical control moved, held.
std::vector<float> playedTwice(int rate, int key) {
    auto engine = makePiano(rate);
    Player player(*engine);
    player.note(keyFrequency(key), 0.2, 0.1);
    engine->gain = 0.7f;
    engine->brightnessFactor = 0.5f;
    engine->detuningFactor = 0.3f;
    engine->hammerHardness = 0.4f;
    engine->stiffnessFactor = 0.2f;
    player.note(keyFrequency(key), 0.15, 0.0);
    return player.recording;
}

// Fingerprints of playedTwice recorded from the engine as it was before the
// treble path followed the rate. The treble keys at 44100 Hz come out the same
// on every machine the suite runs on.
constexpr int kTrebleKeys = kHighestKey - piano::kHighestStringKey;
const uint64_t kTrebleAt44100[kTrebleKeys] = {
    0x5d66672632422ffa, 0x00a02be6d9fd9ea4, 0xf1dc22cbaa498da1, 0x465a58d68d3cc6fa,
    0xe177c134d031115f, 0x39dbf9e417bfed21, 0x6a50af561fd2f19a, 0x3fa3fc7416919b10,
    0xef7538ee60d161ce, 0x6d01fbe6a32e593a, 0x222e172b40cd431d, 0xd7d6af5a6f43bb97,
    0x4c798039cdd92796, 0x056573749c78071f, 0x13196ddf8a67e595, 0xb5246772b3ac55c3,
    0x9368111c95dc4645, 0xd3d7c035a0fef452, 0x3a421bde0e6d9f1e, 0x3f23c980f169bc1c,
    0x5795e4d7a305bd06,
};

class PianoRecording : public ::testing::Test {
  protected:
    void SetUp() override { orvex::enableFlushToZero(); }
};

TEST_F(PianoRecording, TrebleKeysAt44100AreUnchanged) {
    for (int key = piano::kHighestStringKey + 1; key <= kHighestKey; ++key) {
        const uint64_t hash = fingerprint(playedTwice(44100, key));
        EXPECT_EQ(hash, kTrebleAt44100[key - piano::kHighestStringKey - 1]) << "key " << key;
    }
}

// The string keys at every rate, in one fingerprint per rate: every key at
// 44100 Hz (recorded from the formulas as they stand, before the strings
// followed the rate), every second key and the highest elsewhere. The strings' code
// and C library round differently in the last place on x86-64 and on 32-bit
// ARM (with or without NEON), so each has its own record.
struct StringRecord {
    int rate;
    uint64_t x86_64;
    uint64_t arm;
};

void PrintTo(const StringRecord& record, std::ostream* out) { *out << record.rate << " Hz"; }

class PianoStringRecording : public PianoRecording,
                             public ::testing::WithParamInterface<StringRecord> {};

TEST_P(PianoStringRecording, StringKeysAreUnchanged) {
    const int rate = GetParam().rate;
    const int step = rate == 44100 ? 1 : 2;
    uint64_t hash = fingerprint({});
    for (int key = kLowestKey; key <= piano::kHighestStringKey; key += step)
        hash = fingerprint(playedTwice(rate, key), hash);
#if defined(__x86_64__)
    EXPECT_EQ(hash, GetParam().x86_64);
#elif defined(__arm__)
    EXPECT_EQ(hash, GetParam().arm);
#else
    GTEST_SKIP() << "no record for this machine";
#endif
}

const StringRecord kStringRecords[] = {
    {22050, 0x4d4ca70e84787f9e, 0x2fead31424469318},
    {32000, 0x72105be8a37bbfe2, 0x33e07c46ff521468},
    {44100, 0xc532a66ace46df40, 0x4717c9f45e3fb967},
    {48000, 0x0a2bcac72e1f29d6, 0x5a35b08ffa73c96c},
    {88200, 0xa97a12725242468a, 0xe81524bf33940812},
    {96000, 0xf06fb2623780fcab, 0x3e188a1d6971661a},
    {192000, 0x8b3e0a3dbb695fff, 0xdbce7d64c4648565},
};

INSTANTIATE_TEST_SUITE_P(Rates, PianoStringRecording, ::testing::ValuesIn(kStringRecords),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// The treble path at other rates: a note's level and decay against those at
// 44100 Hz, measured on the mean of notes struck with many noise sequences.
constexpr int kNoiseSequences = 64;
constexpr double kTrebleSeconds = 0.7;

class PianoTrebleRate : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { orvex::enableFlushToZero(); }
};

TEST_P(PianoTrebleRate, LevelAndDecayFollowTheRateOf44100) {
    const int key = GetParam();
    const StrikeAverage reference = struckNotes(44100, key, kNoiseSequences, kTrebleSeconds);
    ASSERT_TRUE(reference.falls(30.0)) << "no fall of 30 dB";
    for (int rate : {32000, 48000, 96000, 192000}) {
        const StrikeAverage at = struckNotes(rate, key, kNoiseSequences, kTrebleSeconds);
        std::printf("key %d at %d Hz: %+.2f dB, fall %.2f s (%.2f s at 44100 Hz)\n", key, rate,
                    at.levelDb() - reference.levelDb(), at.fallSeconds(30.0),
                    reference.fallSeconds(30.0));
        EXPECT_NEAR(at.levelDb(), reference.levelDb(), 2.0) << "key " << key << " at " << rate;
        EXPECT_NEAR(at.fallSeconds(30.0), reference.fallSeconds(30.0),
                    0.1 * reference.fallSeconds(30.0))
            << "key " << key << " at " << rate;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, PianoTrebleRate, ::testing::Values(88, 96, 104, 108));

}  // namespace

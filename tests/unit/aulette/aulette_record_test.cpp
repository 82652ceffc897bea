// Recordings of the flute through notes, releases, clears and control moves,
// held against fingerprints taken from the engine before its block set-up was
// made cheaper: the output must not change by a bit, at any block length.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "aulette_test_util.hpp"
#include "flush_to_zero.hpp"

namespace {

using aulette_test::makeAulette;

// 64-bit FNV-1a over the bit patterns of samples, continuing from hash.
uint64_t fingerprint(const float* samples, int count, uint64_t hash) {
    for (int k = 0; k < count; ++k) {
        uint32_t bits;
        std::memcpy(&bits, &samples[k], sizeof bits);
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

constexpr uint64_t kEmptyFingerprint = 14695981039346656037ull;

// Plays an engine in blocks of one length, or with blockLength 0 in a
// repeating mix of lengths, and fingerprints everything it plays.
class Recorder {
  public:
    Recorder(aulette& engine, int blockLength) : engine_(engine), blockLength_(blockLength) {}

    void play(int samples) {
        while (samples > 0) {
            const int count = std::min(nextBlockLength(), samples);
            float* outputs[1] = {block_.data()};
            engine_.compute(count, nullptr, outputs);
            hash_ = fingerprint(block_.data(), count, hash_);
            samples -= count;
        }
    }

    uint64_t hash() const { return hash_; }

  private:
    int nextBlockLength() {
        static constexpr int kMix[] = {1, 3, 64, 1024, 7, 1, 128, 2};
        if (blockLength_ > 0) return blockLength_;
        return kMix[mixed_++ % 8];
    }

    aulette& engine_;
    int blockLength_;
    int mixed_ = 0;
    uint64_t hash_ = kEmptyFingerprint;
    std::vector<float> block_ = std::vector<float>(1024);
};

// The scenes, each from a new engine; tenth is a tenth of a second.
void defaultsWithAClear(aulette& e, Recorder& r, int tenth) {
    e.gate = 1.0f;
    r.play(5 * tenth);
    e.gate = 0.0f;
    r.play(3 * tenth);
    e.gate = 1.0f;
    r.play(2 * tenth);
    e.instanceClear();
    r.play(2 * tenth);
    e.gate = 0.0f;
    r.play(tenth);
}

void vibratoNoiseAndPressureEnvelope(aulette& e, Recorder& r, int tenth) {
    e.vibratoGain = 0.5f;
    e.vibratoBegin = 0.0f;
    e.vibratoAttack = 0.05f;
    e.noiseGain = 0.6f;
    e.pressure = 1.2f;
    e.pressureEnvOn = 1.0f;
    e.frequency = 880.0f;
    e.vibratoFreq = 7.0f;
    e.gate = 1.0f;
    r.play(4 * tenth);
    e.frequency = 330.5f;
    r.play(2 * tenth);
    e.gate = 0.0f;
    r.play(2 * tenth);
    e.gate = 1.0f;
    e.vibratoRelease = 0.0f;
    r.play(tenth);
    e.instanceClear();
    e.frequency = 1234.0f;
    r.play(3 * tenth);
    e.gate = 0.0f;
    e.pressureEnvOn = 0.0f;
    r.play(2 * tenth);
}

void valuesOutsideTheRanges(aulette& e, Recorder& r, int tenth) {
    e.gate = 2.7f;
    e.vibratoGain = 1.0f;
    e.noiseGain = 1.0f;
    e.pressure = 1.5f;
    r.play(2 * tenth);
    e.gate = -1.5f;
    r.play(tenth);
    e.frequency = std::numeric_limits<float>::quiet_NaN();
    e.gate = 1.0f;
    r.play(tenth);
    e.frequency = 1e30f;
    e.vibratoFreq = -3.3f;  // the phase runs backwards and wraps below 0
    r.play(tenth);
    e.frequency = 20.0f;
    e.vibratoFreq = 1e30f;  // the phase leaves the table's range
    r.play(tenth);
    e.globalAttack = 0.0f;
    e.pressureAttack = 0.0f;
    e.vibratoBegin = 2.0f;
    e.gate = 0.0f;
    r.play(tenth);
    e.gate = 1.0f;
    e.frequency = 19000.0f;
    r.play(2 * tenth);
    e.instanceClear();
    r.play(tenth);
}

void fastGatesAndMovingPitch(aulette& e, Recorder& r, int tenth) {
    e.vibratoGain = 0.0f;
    e.noiseGain = 0.3f;
    e.pressureEnvOn = 1.0f;
    for (int k = 0; k < 40; ++k) {
        e.gate = k % 3 != 0 ? 1.0f : 0.0f;
        e.frequency = 200.0f + 37.0f * static_cast<float>(k);
        r.play(tenth / 8 + k);
    }
}

// The fingerprints differ in the last bits of the rate-derived values: one for
// x86-64 and 32-bit ARM (whose library rounds them alike), one for 64-bit ARM.
struct Record {
    const char* scene;
    void (*play)(aulette&, Recorder&, int);
    int rate;
    uint64_t x86_64AndArm;
    uint64_t arm64;
};

void PrintTo(const Record& record, std::ostream* out) {
    *out << record.scene << " at " << record.rate << " Hz";
}

const Record kRecords[] = {
    {"DefaultsWithAClear", defaultsWithAClear, 48000, 0xb9cee687c3afd3f3, 0xbbb656276c38bf86},
    {"VibratoNoiseAndPressureEnvelope", vibratoNoiseAndPressureEnvelope, 48000, 0x5961a8a3ede6e5f7,
     0xf917297516dcd1a8},
    {"ValuesOutsideTheRanges", valuesOutsideTheRanges, 48000, 0x08d546028f14cac5,
     0x1f1c286b97971604},
    {"FastGatesAndMovingPitch", fastGatesAndMovingPitch, 48000, 0xf95b15e7516b05ca,
     0xa7f5f8f73e885ec0},
    {"DefaultsWithAClear", defaultsWithAClear, 44100, 0x00a5a15ba060f788, 0x00a5a15ba060f788},
    {"VibratoNoiseAndPressureEnvelope", vibratoNoiseAndPressureEnvelope, 44100, 0x0dc309fd47270325,
     0x0dc309fd47270325},
    {"ValuesOutsideTheRanges", valuesOutsideTheRanges, 44100, 0x8f9c82d9cdf6c5b5,
     0x8f9c82d9cdf6c5b5},
    {"FastGatesAndMovingPitch", fastGatesAndMovingPitch, 44100, 0xc851eab49bb4ac42,
     0x7a720e7ac17b9f86},
};

class AuletteRecording : public ::testing::TestWithParam<Record> {
  protected:
    void SetUp() override { orvex::enableFlushToZero(); }
};

// Every block length plays the same samples, those of the record.
TEST_P(AuletteRecording, IsUnchangedAtEveryBlockLength) {
    const Record& record = GetParam();
#if defined(__aarch64__)
    const uint64_t expected = record.arm64;
#else
    const uint64_t expected = record.x86_64AndArm;
#endif
    for (int blockLength : {1, 3, 64, 1024, 0}) {
        auto engine = makeAulette(record.rate);
        Recorder recorder(*engine, blockLength);
        record.play(*engine, recorder, record.rate / 10);
        EXPECT_EQ(recorder.hash(), expected) << "block length " << blockLength << " (0: mixed)";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, AuletteRecording, ::testing::ValuesIn(kRecords),
                         [](const auto& info) {
                             return std::string(info.param.scene) + "At" +
                                    std::to_string(info.param.rate);
                         });

}  // namespace

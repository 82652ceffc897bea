// halvo works through a block in runs: the allpasses through the whole run,
// then the mix and the loop filters (four samples at a time where there are
// vector lanes); a block of one sample is the plain per-sample order. Runs of
// any length must give exactly the samples and the state of that order:
// through loop returns, line wraps, capped delays, control changes, and rates
// whose delays are short or zero.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "halvo_test_util.hpp"

namespace {

using namespace halvotest;

TEST(HalvoRuns, AnyBlockLengthGivesThePerSampleResult) {
    // 48000: the usual lengths; 96000: every delay at its cap; 300 and 20:
    // delays of a few samples (short runs); 1: every delay 0 (runs of one).
    for (int rate : {48000, 96000, 300, 20, 1}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        constexpr std::size_t kLength = 40000;  // past the ends of every line
        const Channels input = noise(kLength, 5);
        auto bySample = makeHalvo(rate);
        auto byRuns = makeHalvo(rate);
        Channels expected = silence(kLength), output = silence(kLength);
        const int blocks[] = {1024, 64, 7, 333, 1, 2048};
        std::size_t at = 0;
        for (int b = 0; at < kLength; ++b) {
            // A control change now and then, the same for both.
            for (halvo* e : {bySample.get(), byRuns.get()}) {
                e->midT60 = 1.0f + static_cast<float>(b % 5);
                e->hfDampingHz = 2000.0f + 1000.0f * static_cast<float>(b % 7);
            }
            const std::size_t n = std::min<std::size_t>(blocks[b % 6], kLength - at);
            float* in[kChannels];
            float* out[kChannels];
            float* ref[kChannels];
            for (int k = 0; k < kChannels; ++k) {
                in[k] = const_cast<float*>(&input[k][at]);
                out[k] = &output[k][at];
                ref[k] = &expected[k][at];
            }
            for (std::size_t j = 0; j < n; ++j) {
                float* inOne[kChannels];
                float* refOne[kChannels];
                for (int k = 0; k < kChannels; ++k) {
                    inOne[k] = in[k] + j;
                    refOne[k] = ref[k] + j;
                }
                bySample->compute(1, inOne, refOne);
            }
            byRuns->compute(static_cast<int>(n), in, out);
            at += n;
        }
        for (int k = 0; k < kChannels; ++k) {
            EXPECT_EQ(std::memcmp(output[k].data(), expected[k].data(), kLength * sizeof(float)), 0)
                << "output " << k;
        }
        EXPECT_TRUE(sameBytes(*bySample, *byRuns));
    }
}

}  // namespace

// The reverberator's signal flow, sample by sample, and its response to bad
// controls and rates.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "halvo_test_util.hpp"

namespace {

using namespace halvotest;

// The Schroeder allpass of channel k alone, for a unit impulse: -g at 0, then
// (1 - g^2) g^(i-1) at i times its length M = allpassDelay + 1, else 0.
float allpassImpulse(const halvo& engine, int k, int n) {
    const float g = halvo::kAllpassGain[k];
    if (n == 0) return -g;
    const int length = engine.allpassDelay[k] + 1;
    if (n % length != 0) return 0.0f;
    return (1.0f - g * g) * std::pow(g, static_cast<float>(n / length - 1));
}

TEST(HalvoImpulse, AllpassAndMixUntilTheFirstLoopReturns) {
    for (int k = 0; k < kChannels; ++k) {
        SCOPED_TRACE("input " + std::to_string(k));
        auto engine = makeHalvo();
        const int firstReturn = engine->lineDelay[2];  // the shortest line at 48000 Hz
        const Channels out = run(*engine, impulse(k, firstReturn), 64);
        const float g = halvo::kAllpassGain[k];
        const int m = engine->allpassDelay[k];
        for (int j = 0; j < kChannels; ++j) {
            // Sample 0: the allpass's direct path, through the unscaled mix.
            EXPECT_EQ(out[j][0], -g * hadamard(j, k));
            // Nothing until the allpass line returns the impulse.
            for (int n = 1; n <= m; ++n)
                ASSERT_EQ(out[j][n], 0.0f) << "output " << j << " at " << n;
            EXPECT_FLOAT_EQ(out[j][m + 1], 0.64f * hadamard(j, k));
            // Then the allpass echoes alone, until the first delay line returns.
            for (int n = m + 2; n < firstReturn; ++n) {
                ASSERT_FLOAT_EQ(out[j][n], allpassImpulse(*engine, k, n) * hadamard(j, k))
                    << "output " << j << " at " << n;
            }
        }
    }
}

// Delay line 2 is the shortest at 48000 Hz: lineDelay[2] samples after the
// impulse it returns the denormal offset written at sample 0, and from the
// next sample on the impulse's mix row as the loop filters shaped it, scaled
// by 1/sqrt(8). The mix row enters loop 2 at sample 1 and is followed by
// zeros (the mix is silent from sample 1 to allpassDelay[k]).
TEST(HalvoImpulse, FirstLoopReturnCarriesTheFilteredMixRow) {
    // Coefficients of channel 2 at 48000 Hz with the default controls.
    const double dampPole = 0.531473, dampGain = 0.301290, shelfGain = 0.158555;
    const double crossoverScale = 0.0129216, crossoverFeedback = -75.3900;
    const double offset = halvo::kDenormalOffset;
    const double g2 = halvo::kAllpassGain[2];
    constexpr int kReturns = 4;
    for (int k = 0; k < kChannels; ++k) {
        SCOPED_TRACE("input " + std::to_string(k));
        auto engine = makeHalvo();
        const int d = engine->lineDelay[2];
        for (int other = 0; other < kChannels; ++other) {
            if (other != 2) {
                ASSERT_GT(engine->lineDelay[other], d + kReturns);
            }
        }
        ASSERT_GE(engine->allpassDelay[k], kReturns);
        const Channels out = run(*engine, impulse(k, d + kReturns), 64);

        // Loop 2's filters, sample by sample from sample 1: mix row u, its
        // crossover low-pass lp, shelf and damping output s.
        double returned[kReturns] = {offset};
        double u = -halvo::kAllpassGain[k] * hadamard(2, k), uPrev = 0.0, lp = 0.0, damp = 0.0;
        for (int n = 1; n < kReturns; ++n) {
            lp = (u - crossoverFeedback * lp + uPrev) * crossoverScale;
            damp = dampPole * damp + (u + lp * shelfGain) * dampGain;
            returned[n] = offset + 0.35355338 * damp;
            uPrev = u;
            u = 0.0;
        }
        for (int j = 0; j < kChannels; ++j) {
            EXPECT_NEAR(out[j][d - 1], allpassImpulse(*engine, k, d - 1) * hadamard(j, k), 1e-30);
            for (int n = 0; n < kReturns; ++n) {
                // The allpass of loop 2 passes a fresh sample through its
                // direct path only, with the factor -g.
                const double echo = allpassImpulse(*engine, k, d + n) * hadamard(j, k);
                EXPECT_NEAR(out[j][d + n], echo - g2 * returned[n] * hadamard(j, 2),
                            2e-5 * std::fabs(returned[n]) + 1e-6 * std::fabs(echo))
                    << "output " << j << " at lineDelay + " << n;
            }
        }
    }
}

TEST(HalvoBlocks, BlockLengthDoesNotChangeTheResult) {
    const Channels input = noise(3000, 7);
    auto whole = makeHalvo();
    whole->midT60 = 1.3f;
    whole->hfDampingHz = 3000.0f;
    const Channels reference = run(*whole, input, 3000);
    for (int blockSize : {1, 7, 32, 64, 1024}) {
        auto engine = makeHalvo();
        engine->midT60 = 1.3f;
        engine->hfDampingHz = 3000.0f;
        EXPECT_EQ(run(*engine, input, blockSize), reference) << "blocks of " << blockSize;
        EXPECT_TRUE(sameBytes(*engine, *whole)) << "blocks of " << blockSize;
    }
}

TEST(HalvoBlocks, TimeStampedComputeIsTheSame) {
    const Channels input = noise(640, 3);
    auto plain = makeHalvo();
    auto stamped = makeHalvo();
    const Channels expected = run(*plain, input);
    Channels output = silence(640);
    for (int at = 0; at < 640; at += 64) {
        float* in[kChannels];
        float* out[kChannels];
        for (int k = 0; k < kChannels; ++k) {
            in[k] = const_cast<float*>(&input[k][at]);
            out[k] = &output[k][at];
        }
        stamped->compute(12345.678 * at, 64, in, out);
    }
    EXPECT_EQ(output, expected);
}

TEST(HalvoBlocks, EmptyBlockChangesNothing) {
    auto engine = makeHalvo();
    run(*engine, noise(5000));
    auto copy = makeHalvo();
    std::memcpy(static_cast<void*>(copy.get()), static_cast<const void*>(engine.get()),
                sizeof(halvo));
    float sentinel = 42.0f;
    float* in[kChannels];
    float* out[kChannels];
    for (int k = 0; k < kChannels; ++k) in[k] = out[k] = &sentinel;
    for (int count : {0, -1, INT_MIN}) {
        engine->compute(count, in, out);
        EXPECT_TRUE(sameBytes(*engine, *copy)) << count;
        EXPECT_EQ(sentinel, 42.0f);
    }
}

TEST(HalvoControls, EqualDecayTimesMakeTheCrossoverInert) {
    const Channels input = noise(12000, 5);
    auto reference = makeHalvo();
    reference->lowT60 = 2.5f;
    reference->midT60 = 2.5f;
    const Channels expected = run(*reference, input);
    for (float hz : {50.0f, 1000.0f, 5000.0f}) {
        auto engine = makeHalvo();
        engine->lowT60 = 2.5f;
        engine->midT60 = 2.5f;
        engine->crossoverHz = hz;
        EXPECT_EQ(run(*engine, input), expected) << hz;
        // With two decay times the crossover matters.
        engine->init(kRate);
        engine->crossoverHz = hz;
        EXPECT_NE(run(*engine, input), run(*makeHalvo(), input)) << hz;
    }
}

// Only the cosine of the damping frequency enters: above half the rate it
// acts like its mirror image.
TEST(HalvoControls, DampingAboveHalfTheRateMirrors) {
    const Channels input = noise(8000, 9);
    auto mirrored = makeHalvo();
    mirrored->hfDampingHz = 30000.0f;
    auto direct = makeHalvo();
    direct->hfDampingHz = 18000.0f;
    const Channels a = run(*mirrored, input);
    const Channels b = run(*direct, input);
    for (int j = 0; j < kChannels; ++j) {
        for (std::size_t n = 0; n < a[j].size(); ++n) {
            ASSERT_NEAR(a[j][n], b[j][n], 1e-4f * (1.0f + std::fabs(b[j][n]))) << j << " " << n;
        }
    }
}

TEST(HalvoControls, NegativeDecayTimeGrowsWithoutBound) {
    auto engine = makeHalvo();
    engine->lowT60 = -2.0f;
    engine->midT60 = -2.0f;
    const Channels out = run(*engine, impulse(0, 2 * kRate));
    // Energy of 0.2 s windows at 0.2 s and at 1.8 s: the amplitude rises by
    // 60 dB every 2 s, 48 dB in between (a factor of 63000 in energy).
    double early = 0.0, late = 0.0;
    for (int j = 0; j < kChannels; ++j) {
        for (int n = kRate / 5; n < 2 * kRate / 5; ++n) early += out[j][n] * out[j][n];
        for (int n = 9 * kRate / 5; n < 2 * kRate; ++n) late += out[j][n] * out[j][n];
    }
    EXPECT_GT(late, 1e4 * early);
}

// Bad controls and rates: the loop lengths never depend on the controls, and
// every index is masked inside its own line, so nothing reads or writes
// outside the engine (the sanitizer build checks that); every output sample
// is written and the counter advances.
TEST(HalvoBadInput, AnyControlAndRateStaysInsideTheEngine) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {nan, inf, -inf, 0.0f, -0.0f, -1.0f, 1e30f, -1e30f, 1e-30f, 100000.0f};
    const int rates[] = {INT_MIN, -1, 0, 1, 2, 7, 44100, 96000, 192000, 250000, INT_MAX};
    const float sentinel = 12345.678f;
    for (int rate : rates) {
        for (int control = 0; control < 5; ++control) {
            for (float value : values) {
                auto engine = makeHalvo(rate);
                float* fields[] = {&engine->lowT60, &engine->crossoverHz, &engine->midT60,
                                   &engine->hfDampingHz};
                for (int f = 0; f < 4; ++f) {
                    if (control == f || control == 4) *fields[f] = value;
                }
                const Channels input = noise(300, 11);
                Channels out = silence(300);
                for (auto& channel : out) channel.assign(300, sentinel);
                std::size_t at = 0;
                for (int count : {1, 64, 235}) {
                    float* in[kChannels];
                    float* o[kChannels];
                    for (int k = 0; k < kChannels; ++k) {
                        in[k] = const_cast<float*>(&input[k][at]);
                        o[k] = &out[k][at];
                    }
                    engine->compute(count, in, o);
                    at += count;
                }
                EXPECT_EQ(engine->writeIndex, 300u);
                for (int j = 0; j < kChannels; ++j) {
                    for (float sample : out[j]) ASSERT_NE(sample, sentinel) << rate << " " << value;
                }
            }
        }
    }
}

// Each line writes only inside its own segment of the line memory: after
// 1000 samples exactly the first 1000 positions of every segment hold
// samples, and after the counter has wrapped every line several times the
// gaps between the segments are still untouched.
TEST(HalvoBadInput, EveryLineStaysInsideItsSegment) {
    auto engine = makeHalvo();
    run(*engine, noise(1000, 19));
    for (int k = 0; k < kChannels; ++k) {
        const float* line = engine->delayLine(k);
        const float* allpass = engine->allpassLine(k);
        for (uint32_t p = 0; p < 1000; ++p) {
            ASSERT_NE(line[p], 0.0f) << k << " " << p;
            ASSERT_NE(allpass[p], 0.0f) << k << " " << p;
        }
        for (uint32_t p = 1000; p < halvo::kDelayLineSize[k]; ++p) ASSERT_EQ(line[p], 0.0f) << k;
        for (uint32_t p = 1000; p < halvo::kAllpassLineSize[k]; ++p) {
            ASSERT_EQ(allpass[p], 0.0f) << k;
        }
    }
    run(*engine, noise(100000, 23));
    std::vector<bool> inSegment(halvo::kLineMemorySize, false);
    for (int k = 0; k < kChannels; ++k) {
        for (uint32_t p = 0; p < halvo::kDelayLineSize[k]; ++p) {
            inSegment[halvo::kDelayLineOffset[k] + p] = true;
        }
        for (uint32_t p = 0; p < halvo::kAllpassLineSize[k]; ++p) {
            inSegment[halvo::kAllpassLineOffset[k] + p] = true;
        }
    }
    for (uint32_t i = 0; i < halvo::kLineMemorySize; ++i) {
        if (!inSegment[i]) {
            ASSERT_EQ(engine->lineMemory[i], 0.0f) << i;
        }
    }
}

// The counter wraps freely: every line size divides 2^32.
TEST(HalvoBadInput, CounterWrapsWithoutAJump) {
    const Channels input = noise(2000, 13);
    auto wrapped = makeHalvo();
    auto straight = makeHalvo();
    // Past every line's length, and 536 samples short of a multiple of 65536.
    const Channels warmup = noise(65000, 17);
    run(*wrapped, warmup);
    run(*straight, warmup);
    // Shift the first engine's counter by a multiple of every line size, so
    // that it wraps past 2^32 in the middle of the next run.
    wrapped->writeIndex -= 65536u;
    ASSERT_GT(wrapped->writeIndex, 0xFFFFFC00u);
    EXPECT_EQ(run(*wrapped, input), run(*straight, input));
}

}  // namespace

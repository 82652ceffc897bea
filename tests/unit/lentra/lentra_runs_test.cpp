// At rest lentra reads its lines a run of samples at a time when both taps are
// long enough, and sample by sample otherwise: both must give exactly the
// samples of the plain per-sample algorithm, across block boundaries, around
// the run threshold and where the positions wrap at the end of the lines.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "lentra/lentra.hpp"

namespace {

// The delay, sample by sample, written as plainly as the algorithm reads.
class PlainDelay {
  public:
    explicit PlainDelay(const lentra& engine)
        : samplesPerMs_(engine.samplesPerMs),
          msPerSample_(engine.msPerSample),
          left_(lentra::kLineLength),
          right_(lentra::kLineLength) {}

    void compute(const lentra& controls, int count, const float* const* in, float* const* out) {
        const float target = samplesPerMs_ * controls.delayMs;
        const float feedback = controls.feedbackPercent * 0.01f;
        const float increment = msPerSample_ / controls.interpolationMs;
        for (int i = 0; i < count; ++i) {
            const uint32_t p = index_ & lentra::kLineMask;
            left_[p] = in[0][i] + feedback * yL_;
            if (mix_ > 0.0f && mix_ < 1.0f && step_ != 0.0f) {
                mix_ = clamp(mix_ + step_);
            } else {
                const float mix0 = mix_;
                const float a0 = a_;
                float step = 0.0f;
                if (step_ == 0.0f && mix0 == 0.0f && target != a0) step = increment;
                if (step_ == 0.0f && mix0 == 1.0f && target != b_) step = -increment;
                step_ = step;
                mix_ = clamp(mix0 + step);
                if (!(mix0 < 1.0f) && target != b_) a_ = target;
                if (!(mix0 > 0.0f) && target != a0) b_ = target;
            }
            const uint32_t ra = (index_ - delay(a_)) & lentra::kLineMask;
            const uint32_t rb = (index_ - delay(b_)) & lentra::kLineMask;
            yL_ = left_[ra] + (left_[rb] - left_[ra]) * mix_;
            right_[p] = in[1][i] + feedback * yR_;
            yR_ = right_[ra] + (right_[rb] - right_[ra]) * mix_;
            out[0][i] = yL_;
            out[1][i] = yR_;
            ++index_;
        }
    }

    // Whether the engine's cross-fade state is, bit for bit, this one's.
    bool sameStateAs(const lentra& engine) const {
        const float mine[] = {step_, mix_, a_, b_};
        const float its[] = {engine.glideStep, engine.glideMix, engine.tapA, engine.tapB};
        return std::memcmp(mine, its, sizeof(mine)) == 0;
    }

  private:
    static float clamp(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
    // The taps of these tests are finite and not negative.
    static uint32_t delay(float tap) {
        return static_cast<uint32_t>(tap > lentra::kMaxTapDelay ? lentra::kMaxTapDelay : tap);
    }

    float samplesPerMs_, msPerSample_;
    std::vector<float> left_, right_;
    uint32_t index_ = 0;
    float step_ = 0.0f, mix_ = 0.0f, a_ = 0.0f, b_ = 0.0f, yL_ = 0.0f, yR_ = 0.0f;
};

// Plays `samples` of noise through the engine and the plain delay in blocks of
// assorted lengths, moving the delay through `delaysMs` and the interpolation
// through `interpolationsMs` (one setting of each per stretch of its own), and
// counts the samples where the two differ and the blocks after which their
// cross-fade states differ.
long differingSamples(int rate, const std::vector<float>& delaysMs, long samples,
                      const std::vector<float>& interpolationsMs = {2.0f}) {
    std::unique_ptr<lentra> engine(new lentra);
    engine->init(rate);
    engine->feedbackPercent = 70.0f;
    PlainDelay plain(*engine);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const int blocks[] = {64, 1, 7, 1024, 100, 13, 64, 3};
    std::vector<float> inL(1024), inR(1024), outL(1024), outR(1024), refL(1024), refR(1024);
    const float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    float* ref[2] = {refL.data(), refR.data()};
    long differing = 0;
    long done = 0;
    for (int b = 0; done < samples; ++b) {
        engine->delayMs = delaysMs[(done * delaysMs.size()) / samples];
        engine->interpolationMs = interpolationsMs[(done * interpolationsMs.size()) / samples];
        const int n = blocks[b % 8];
        for (int i = 0; i < n; ++i) {
            inL[i] = noise(random);
            inR[i] = noise(random);
        }
        engine->compute(n, const_cast<float**>(in), out);
        plain.compute(*engine, n, in, ref);
        for (int i = 0; i < n; ++i) {
            differing += std::memcmp(&outL[i], &refL[i], sizeof(float)) != 0;
            differing += std::memcmp(&outR[i], &refR[i], sizeof(float)) != 0;
        }
        differing += !plain.sameStateAs(*engine);
        done += n;
    }
    return differing;
}

// Longest taps (5000 ms, then beyond the longest read), one tap at 0 (read
// sample by sample), then both taps long while the write position and, resting
// on tap B with tap A idle, both read positions pass the end of the lines
// (2^20 samples).
TEST(LentraRuns, LongTapsAcrossTheEndOfTheLines) {
    const long samples = lentra::kLineLength + 240000;
    const std::vector<float> delaysMs = {5000.0f, 12000.0f, 0.0f, 40.0f, 250.0f, 3000.0f, 2500.0f};
    EXPECT_EQ(differingSamples(48000, delaysMs, samples), 0);
}

// At 1000 Hz a millisecond is a sample: taps on both sides of the shortest
// tap read in runs (16) and of the longest run (64), down to 1 and 0.
TEST(LentraRuns, TapsAroundTheRunThresholds) {
    const long samples = 300000;
    EXPECT_EQ(
        differingSamples(
            1000, {15.0f, 16.0f, 17.0f, 63.0f, 64.0f, 65.0f, 1.0f, 16.0f, 0.0f, 200.0f, 16.0f},
            samples),
        0);
}

// An "interpolation" that is negative or infinite holds the cross-fade at its
// end while the delay moves: blocks of odd and even lengths must leave the
// step where the plain algorithm leaves it, and read the held tap, whether
// the hold starts at rest or right after a cross-fade.
TEST(LentraRuns, CrossFadesHeldAtAnEnd) {
    const float inf = std::numeric_limits<float>::infinity();
    const long samples = 120000;
    EXPECT_EQ(differingSamples(48000, {0.0f, 100.0f, 30.0f, 250.0f, 7.0f, 40.0f, 0.0f}, samples,
                               {-1.0f, 2.0f, inf, 5.0f, -inf, 1.0f, -0.0f, 3.0f, -1.0f}),
              0);
}

}  // namespace

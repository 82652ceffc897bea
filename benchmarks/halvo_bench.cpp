// Cost of the reverberator: time per eight-channel frame at block lengths 1
// to 1024, the per-block coefficients on their own (derived, and reused when
// no control changed), and the cost of making an engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench_frames.hpp"
#include "bench_guard.hpp"
#include "halvo/halvo.hpp"

namespace {

constexpr int kChannels = halvo::kChannels;

// An engine at 48000 Hz fed noise, with eight input and eight output buffers.
struct Rig {
    explicit Rig(int block) : engine(new halvo), stride(block + 16) {
        engine->init(48000);
        std::mt19937 generator(1);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        // Channels a little apart, as separately allocated buffers are.
        in.resize(kChannels * stride);
        out.resize(kChannels * stride);
        for (float& sample : in) sample = uniform(generator);
        for (int k = 0; k < kChannels; ++k) {
            inputs[k] = &in[k * stride];
            outputs[k] = &out[k * stride];
        }
    }
    void compute(int block) {
        engine->compute(block, inputs, outputs);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    std::unique_ptr<halvo> engine;
    int stride;
    std::vector<float> in, out;
    float* inputs[kChannels];
    float* outputs[kChannels];
};

void BM_HalvoFrames(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    for (auto _ : state) rig.compute(block);
    orvexbench::reportFrames(state, block);
}
BENCHMARK(BM_HalvoFrames)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// A control changed before every block: the coefficients are derived each time.
void BM_HalvoControlChangingEveryBlock(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    bool up = false;
    for (auto _ : state) {
        up = !up;
        rig.engine->midT60 = up ? 2.5f : 2.0f;
        rig.compute(block);
    }
    orvexbench::reportFrames(state, block);
}
BENCHMARK(BM_HalvoControlChangingEveryBlock)->Arg(1)->Arg(64);

// The coefficients derived from the controls: sixteen exponentials, a cosine,
// a tangent and up to eight square roots.
void BM_HalvoBlockCoefficients(benchmark::State& state) {
    Rig rig(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.engine->midT60);
        halvo::BlockCoefficients c = rig.engine->blockCoefficients();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_HalvoBlockCoefficients);

// The per-block update when no control has changed: the comparison alone.
void BM_HalvoBlockCoefficientsUnchanged(benchmark::State& state) {
    Rig rig(1);
    for (auto _ : state) {
        rig.engine->updateBlockCoefficients();
        benchmark::DoNotOptimize(rig.engine->coefficients);
    }
}
BENCHMARK(BM_HalvoBlockCoefficientsUnchanged);

// What creating a halvo~ object costs the engine (its 800 KiB of lines come
// zeroed from the allocator and are not zeroed again).
void BM_HalvoCreateInitTwiceDelete(benchmark::State& state) {
    orvexbench::createInitTwiceDelete<halvo>(state);
}
BENCHMARK(BM_HalvoCreateInitTwiceDelete)->Unit(benchmark::kMicrosecond);

// The non-finite guard's blocks (bench_guard.hpp).
void BM_HalvoGuard(benchmark::State& state, orvexbench::GuardBlock kind) {
    std::unique_ptr<halvo> engine(new halvo);
    engine->init(48000);
    orvexbench::guardBlocks(state, *engine, kind);
}
BENCHMARK_CAPTURE(BM_HalvoGuard, steady, orvexbench::GuardBlock::kSteady);
BENCHMARK_CAPTURE(BM_HalvoGuard, bad, orvexbench::GuardBlock::kBad);
BENCHMARK_CAPTURE(BM_HalvoGuard, clearThenGood, orvexbench::GuardBlock::kClearThenGood);

}  // namespace

BENCHMARK_MAIN();

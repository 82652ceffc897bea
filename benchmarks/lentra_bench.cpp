// lentra: cost per stereo frame at block lengths 1 to 1024 in its three ways
// of reading (defaults, one long tap, two long taps), while gliding, the
// per-block constants alone, and the cost of making an engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_frames.hpp"
#include "bench_guard.hpp"
#include "lentra/lentra.hpp"

namespace {

// An engine at 48000 Hz with stereo buffers of one block.
struct Rig {
    explicit Rig(int block)
        : engine(new lentra),
          left(block, 0.25f),
          right(block, -0.25f),
          outLeft(block),
          outRight(block) {
        engine->init(48000);
    }
    void compute(int block) {
        engine->compute(block, inputs, outputs);
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::ClobberMemory();
    }
    std::unique_ptr<lentra> engine;
    std::vector<float> left, right, outLeft, outRight;
    float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
};

// Runs blocks at rest after the delay has glided from `fromMs` to `toMs`:
// tap A ends at fromMs, tap B at toMs.
void runAtRest(benchmark::State& state, float fromMs, float toMs, float feedbackPercent) {
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    rig.engine->feedbackPercent = feedbackPercent;
    for (float delay : {fromMs, toMs}) {
        rig.engine->delayMs = delay;
        for (int i = 0; i < 48000 / block; ++i) rig.compute(block);  // glide and settle
    }
    for (auto _ : state) rig.compute(block);
    orvexbench::reportFrames(state, block);
}

// The default controls: no delay, no feedback (both taps at 0).
void BM_LentraDefaults(benchmark::State& state) { runAtRest(state, 0, 0, 0); }
// A delay set once from 0: the idle tap stays at 0, so every sample is read
// on its own.
void BM_LentraSteady(benchmark::State& state) { runAtRest(state, 0, 250, 40); }
// A delay changed once more: both taps long, read a run at a time.
void BM_LentraBothTapsLong(benchmark::State& state) { runAtRest(state, 300, 250, 40); }
BENCHMARK(BM_LentraDefaults)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_LentraSteady)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_LentraBothTapsLong)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// Delay changed every block: the taps keep gliding.
void BM_LentraGliding(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    Rig rig(block);
    rig.engine->interpolationMs = 1;
    float delay = 0;
    for (auto _ : state) {
        delay = delay > 500 ? 0 : delay + 3;
        rig.engine->delayMs = delay;
        rig.compute(block);
    }
    orvexbench::reportFrames(state, block);
}
BENCHMARK(BM_LentraGliding)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// The per-block work alone: the three block constants.
void BM_LentraBlockConstants(benchmark::State& state) {
    Rig rig(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.engine->delayMs);
        lentra::BlockConstants constants = rig.engine->blockConstants();
        benchmark::DoNotOptimize(constants);
    }
}
BENCHMARK(BM_LentraBlockConstants);

// What creating a lentra~ object costs the engine (its 8 MiB of lines come
// zeroed from the allocator and are not zeroed again).
void BM_LentraCreateInitTwiceDelete(benchmark::State& state) {
    orvexbench::createInitTwiceDelete<lentra>(state);
}
BENCHMARK(BM_LentraCreateInitTwiceDelete)->Unit(benchmark::kMicrosecond);

// A clear after the engine has run, when it has real lines to zero.
void BM_LentraClearAfterUse(benchmark::State& state) {
    Rig rig(1);
    for (auto _ : state) {
        rig.compute(1);
        rig.engine->instanceClear();
    }
}
BENCHMARK(BM_LentraClearAfterUse)->Unit(benchmark::kMicrosecond);

// The non-finite guard's blocks (bench_guard.hpp), the taps at 5 s.
void BM_LentraGuard(benchmark::State& state, orvexbench::GuardBlock kind) {
    std::unique_ptr<lentra> engine(new lentra);
    engine->init(48000);
    engine->delayMs = 5000;
    engine->feedbackPercent = 40;
    orvexbench::guardBlocks(state, *engine, kind);
}
BENCHMARK_CAPTURE(BM_LentraGuard, steady, orvexbench::GuardBlock::kSteady);
BENCHMARK_CAPTURE(BM_LentraGuard, bad, orvexbench::GuardBlock::kBad);
BENCHMARK_CAPTURE(BM_LentraGuard, clearThenGood, orvexbench::GuardBlock::kClearThenGood);

}  // namespace

BENCHMARK_MAIN();

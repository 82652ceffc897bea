// lentra: cost per stereo frame, and the cost of making an engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "lentra/lentra.hpp"

namespace {

void runBlocks(benchmark::State& state, float delayMs, float feedbackPercent) {
    const int block = static_cast<int>(state.range(0));
    std::unique_ptr<lentra> engine(new lentra);
    engine->init(48000);
    engine->delayMs = delayMs;
    engine->feedbackPercent = feedbackPercent;
    std::vector<float> left(block, 0.25f), right(block, -0.25f), outLeft(block), outRight(block);
    float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
    for (auto _ : state) {
        engine->compute(block, inputs, outputs);
        benchmark::DoNotOptimize(outLeft.data());
    }
    state.SetItemsProcessed(state.iterations() * block);  // stereo frames
}

void BM_LentraSteady(benchmark::State& state) { runBlocks(state, 250, 40); }
BENCHMARK(BM_LentraSteady)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// Delay changed every block: the taps keep gliding.
void BM_LentraGliding(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::unique_ptr<lentra> engine(new lentra);
    engine->init(48000);
    engine->interpolationMs = 1;
    std::vector<float> left(block, 0.25f), right(block, -0.25f), outLeft(block), outRight(block);
    float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
    float delay = 0;
    for (auto _ : state) {
        delay = delay > 500 ? 0 : delay + 3;
        engine->delayMs = delay;
        engine->compute(block, inputs, outputs);
        benchmark::DoNotOptimize(outLeft.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_LentraGliding)->Arg(1)->Arg(64);

// What creating a lentra~ object costs the engine: construction, the init at
// creation, the init at the first dsp call, then deletion.
void BM_LentraCreateInitTwiceDelete(benchmark::State& state) {
    for (auto _ : state) {
        dsp* engine = new lentra;
        engine->init(44100);
        engine->init(48000);
        benchmark::DoNotOptimize(engine);
        delete engine;
    }
}
BENCHMARK(BM_LentraCreateInitTwiceDelete)->Unit(benchmark::kMicrosecond);

// The same after the engine has run, when a clear has real lines to zero.
void BM_LentraClearAfterUse(benchmark::State& state) {
    std::unique_ptr<lentra> engine(new lentra);
    engine->init(48000);
    float in[1] = {1}, out[2];
    float* inputs[2] = {in, in};
    float* outputs[2] = {&out[0], &out[1]};
    for (auto _ : state) {
        engine->compute(1, inputs, outputs);
        engine->instanceClear();
    }
}
BENCHMARK(BM_LentraClearAfterUse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

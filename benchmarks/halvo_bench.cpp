// Cost of the reverberator: nanoseconds per eight-channel frame at several
// block lengths, and the per-block coefficient computation on its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "halvo/halvo.hpp"

namespace {

constexpr int kChannels = halvo::kChannels;

void BM_HalvoFrames(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::unique_ptr<halvo> engine(new halvo);
    engine->init(48000);
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Channels a little apart, as separately allocated buffers are.
    const int stride = block + 16;
    std::vector<float> in(kChannels * stride), out(kChannels * stride);
    for (float& sample : in) sample = uniform(generator);
    float* inputs[kChannels];
    float* outputs[kChannels];
    for (int k = 0; k < kChannels; ++k) {
        inputs[k] = &in[k * stride];
        outputs[k] = &out[k * stride];
    }
    for (auto _ : state) {
        engine->compute(block, inputs, outputs);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    // Seconds per eight-channel frame (printed with an SI prefix, "38n" = 38 ns).
    state.counters["time_per_frame"] = benchmark::Counter(
        static_cast<double>(block),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HalvoFrames)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

void BM_HalvoBlockCoefficients(benchmark::State& state) {
    std::unique_ptr<halvo> engine(new halvo);
    engine->init(48000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->midT60);
        halvo::BlockCoefficients c = engine->blockCoefficients();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_HalvoBlockCoefficients);

}  // namespace

BENCHMARK_MAIN();

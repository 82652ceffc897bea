// Cost of the flute engine: per sample with a note held, at several block
// lengths, and of the per-block value computation alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "aulette/aulette.hpp"

namespace {

std::unique_ptr<aulette> heldNote() {
    std::unique_ptr<aulette> engine(new aulette);
    engine->init(48000);
    engine->gate = 1.0f;
    std::vector<float> warmUp(48000);
    float* outputs[1] = {warmUp.data()};
    engine->compute(48000, nullptr, outputs);  // past the attacks, into the sustain
    return engine;
}

void BM_AuletteHeldNote(benchmark::State& state) {
    const int blockSize = static_cast<int>(state.range(0));
    auto engine = heldNote();
    std::vector<float> block(blockSize);
    float* outputs[1] = {block.data()};
    for (auto _ : state) {
        engine->compute(blockSize, nullptr, outputs);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    const double samples = static_cast<double>(state.iterations()) * blockSize;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AuletteHeldNote)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

void BM_AuletteBlockValues(benchmark::State& state) {
    auto engine = heldNote();
    for (auto _ : state) {
        engine->updateBlockValues();
        benchmark::DoNotOptimize(engine->block);
    }
}
BENCHMARK(BM_AuletteBlockValues);

}  // namespace

BENCHMARK_MAIN();

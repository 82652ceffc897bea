// Cost of the flute engine: per sample with a note held, at block lengths 1
// to 1024, with a control changing every block, the per-block values on their
// own (derived, and reused when no control changed), and the cost of making
// an engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "aulette/aulette.hpp"
#include "bench_frames.hpp"
#include "bench_guard.hpp"
#include "flush_to_zero.hpp"

namespace {

std::unique_ptr<aulette> heldNote() {
    orvex::enableFlushToZero();  // as in the plug-in
    std::unique_ptr<aulette> engine(new aulette);
    engine->init(48000);
    engine->gate = 1.0f;
    std::vector<float> warmUp(48000);
    float* outputs[1] = {warmUp.data()};
    engine->compute(48000, nullptr, outputs);  // past the attacks, into the sustain
    return engine;
}

// Plays blocks of the held note; `change` runs before each block.
template <class Change>
void play(benchmark::State& state, Change change) {
    const int block = static_cast<int>(state.range(0));
    auto engine = heldNote();
    std::vector<float> out(block);
    float* outputs[1] = {out.data()};
    for (auto _ : state) {
        change(*engine);
        engine->compute(block, nullptr, outputs);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    orvexbench::reportFrames(state, block);
}

void BM_AuletteHeldNote(benchmark::State& state) {
    play(state, [](aulette&) {});
}
BENCHMARK(BM_AuletteHeldNote)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// "freq" swept by a patch: the block values are derived afresh every block.
void BM_AuletteControlChangingEveryBlock(benchmark::State& state) {
    bool up = false;
    play(state, [&up](aulette& e) {
        up = !up;
        e.frequency = up ? 441.0f : 440.0f;
    });
}
BENCHMARK(BM_AuletteControlChangingEveryBlock)->Arg(1)->Arg(64);

// The block values derived from the controls (one exponential, two floors,
// the reciprocals and the taps).
void BM_AuletteBlockValues(benchmark::State& state) {
    auto engine = heldNote();
    for (auto _ : state) {
        engine->refreshBlockValues();
        benchmark::DoNotOptimize(engine->block);
    }
}
BENCHMARK(BM_AuletteBlockValues);

// The per-block update when no control has changed: the comparison alone.
void BM_AuletteBlockValuesUnchanged(benchmark::State& state) {
    auto engine = heldNote();
    for (auto _ : state) {
        engine->updateBlockValues();
        benchmark::DoNotOptimize(engine->block);
    }
}
BENCHMARK(BM_AuletteBlockValuesUnchanged);

// What creating an aulette~ object costs the engine, the sine table included.
void BM_AuletteCreateInitTwiceDelete(benchmark::State& state) {
    orvexbench::createInitTwiceDelete<aulette>(state);
}
BENCHMARK(BM_AuletteCreateInitTwiceDelete)->Unit(benchmark::kMicrosecond);

// The non-finite guard's blocks (bench_guard.hpp) during a note; a NaN gain
// makes every block bad.
void BM_AuletteGuard(benchmark::State& state, orvexbench::GuardBlock kind) {
    std::unique_ptr<aulette> engine(new aulette);
    engine->init(48000);
    engine->gate = 1.0f;
    orvexbench::guardBlocks(state, *engine, kind, &aulette::outputGain);
}
BENCHMARK_CAPTURE(BM_AuletteGuard, steady, orvexbench::GuardBlock::kSteady);
BENCHMARK_CAPTURE(BM_AuletteGuard, bad, orvexbench::GuardBlock::kBad);
BENCHMARK_CAPTURE(BM_AuletteGuard, clearThenGood, orvexbench::GuardBlock::kClearThenGood);

}  // namespace

BENCHMARK_MAIN();

// piano: cost per sample with a note held, at block lengths 1 to 1024, with a
// control changing every block, the note parameters on their own (derived,
// and reused when no control changed), and the cost of making an engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_frames.hpp"
#include "bench_guard.hpp"
#include "flush_to_zero.hpp"
#include "piano/piano.hpp"

namespace {

std::unique_ptr<piano> heldNote(float freq) {
    orvex::enableFlushToZero();  // as in the plug-in
    std::unique_ptr<piano> engine(new piano);
    engine->init(48000);
    engine->freq = freq;
    engine->gate = 1.0f;
    return engine;
}

// Plays blocks of a held note; `change` runs before each block.
template <class Change>
void play(benchmark::State& state, float freq, Change change) {
    const int block = static_cast<int>(state.range(0));
    auto engine = heldNote(freq);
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

// A note held through the whole run: the strings (key 60) or the treble
// resonators (key 100) ring and the hammer noise keeps going.
void BM_PianoHeldString(benchmark::State& state) {
    play(state, 261.63f, [](piano&) {});
}
void BM_PianoHeldTreble(benchmark::State& state) {
    play(state, 2637.0f, [](piano&) {});
}
BENCHMARK(BM_PianoHeldString)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_PianoHeldTreble)->Arg(1)->Arg(64);

// A control changed before every block: the note parameters are derived
// afresh each time (the worst case, e.g. "freq" swept by a patch).
void BM_PianoHeldControlChangingEveryBlock(benchmark::State& state) {
    bool up = false;
    play(state, 261.63f, [&up](piano& e) {
        up = !up;
        e.freq = up ? 262.0f : 261.63f;
    });
}
BENCHMARK(BM_PianoHeldControlChangingEveryBlock)->Arg(1)->Arg(64);

// The note parameters alone: 22 lookups, the exponentials, cosines and arc
// tangents of one key.
void BM_PianoNoteParameters(benchmark::State& state) {
    auto engine = heldNote(261.63f);
    for (auto _ : state) {
        engine->invalidateNoteParameters();
        engine->updateNoteParameters();
        benchmark::DoNotOptimize(engine->note);
    }
}
BENCHMARK(BM_PianoNoteParameters);

// The note parameters when no control has changed since the last block.
void BM_PianoNoteParametersUnchanged(benchmark::State& state) {
    auto engine = heldNote(261.63f);
    for (auto _ : state) {
        engine->updateNoteParameters();
        benchmark::DoNotOptimize(engine->note);
    }
}
BENCHMARK(BM_PianoNoteParametersUnchanged);

// What creating a piano~ object costs the engine.
void BM_PianoCreateInitTwiceDelete(benchmark::State& state) {
    orvexbench::createInitTwiceDelete<piano>(state);
}
BENCHMARK(BM_PianoCreateInitTwiceDelete)->Unit(benchmark::kMicrosecond);

// The non-finite guard's blocks (bench_guard.hpp) with key 60 held; a NaN
// gain makes every block bad.
void BM_PianoGuard(benchmark::State& state, orvexbench::GuardBlock kind) {
    auto engine = heldNote(261.63f);
    orvexbench::guardBlocks(state, *engine, kind, &piano::gain);
}
BENCHMARK_CAPTURE(BM_PianoGuard, steady, orvexbench::GuardBlock::kSteady);
BENCHMARK_CAPTURE(BM_PianoGuard, bad, orvexbench::GuardBlock::kBad);
BENCHMARK_CAPTURE(BM_PianoGuard, clearThenGood, orvexbench::GuardBlock::kClearThenGood);

}  // namespace

BENCHMARK_MAIN();

// Counters shared by the benchmarks: every run that processes sample frames
// reports frames per second (items_per_second) and the time per frame.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "orvex_dsp.hpp"

namespace orvexbench {

// Call once after the timing loop; framesPerIteration is the block length.
inline void reportFrames(benchmark::State& state, int64_t framesPerIteration) {
    state.SetItemsProcessed(state.iterations() * framesPerIteration);
    // Seconds per frame, printed with an SI prefix ("12.9n" is 12.9 ns).
    state.counters["time_per_frame"] = benchmark::Counter(
        static_cast<double>(framesPerIteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What creating an object costs its engine: construction, the init at
// creation, the init at the first dsp call (at Pd's rate), then deletion;
// reports the engine's size in bytes.
template <class Engine>
void createInitTwiceDelete(benchmark::State& state) {
    for (auto _ : state) {
        dsp* engine = new Engine;
        engine->init(44100);
        engine->init(48000);
        benchmark::DoNotOptimize(engine);
        delete engine;
    }
    state.counters["bytes"] = static_cast<double>(sizeof(Engine));
}

}  // namespace orvexbench

// The adapter's per-block path around an engine: steady, fading and
// bypassed blocks, with lentra as the engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_frames.hpp"
#include "lentra/lentra.hpp"
#include "signal_path.hpp"

namespace {

// The record fields the signal path uses, for a stereo engine.
struct Record {
    explicit Record(int block)
        : in(2, std::vector<float>(block, 0.25f)),
          out(2, std::vector<float>(block)),
          buffers(2, std::vector<float>(block)) {
        owned.reset(new lentra);
        owned->init(48000);
        // 250 ms is 12000 frames at 48000 Hz, well beyond the longest block of 1024.
        owned->delayMs = 250;
        owned->feedbackPercent = 40;
        engine = owned.get();
        for (int c = 0; c < 2; ++c) {
            // The addresses are taken once, so the sample vectors must not be resized afterwards.
            inPointers[c] = in[c].data();
            outPointers[c] = out[c].data();
            bufferPointers[c] = buffers[c].data();
        }
    }
    std::unique_ptr<lentra> owned;
    // Borrowed from owned, which deletes the engine with the record.
    dsp* engine;
    int32_t active = 1;
    int32_t fadeRemaining = 0;
    int32_t fadeBlocks = 75;
    int32_t numInputs = 2;
    int32_t numOutputs = 2;
    float* inPointers[2];
    float* outPointers[2];
    float* bufferPointers[2];
    // These tables point at this object's own arrays, so a Record has to stay where it was built:
    // a moved one would still refer to the old object's arrays.
    float** inputVectors = inPointers;
    float** outputVectors = outPointers;
    float** channelBuffers = bufferPointers;
    std::vector<std::vector<float>> in, out, buffers;
};

enum class Mode { kSteady, kFading, kBypassed };

void runPath(benchmark::State& state, Mode mode) {
    const int block = static_cast<int>(state.range(0));
    Record x(block);
    x.active = mode == Mode::kBypassed ? 0 : 1;
    for (auto _ : state) {
        // A spent fade is restarted before the block, so that the timing loop does not slip into
        // steady blocks once the count reaches zero.
        if (mode == Mode::kFading && x.fadeRemaining == 0) x.fadeRemaining = x.fadeBlocks;
        orvex::performBlock(x, block);
        benchmark::DoNotOptimize(x.out[0].data());
    }
    orvexbench::reportFrames(state, block);  // stereo frames
}

void BM_PerformSteady(benchmark::State& state) { runPath(state, Mode::kSteady); }
void BM_PerformFading(benchmark::State& state) { runPath(state, Mode::kFading); }
void BM_PerformBypassed(benchmark::State& state) { runPath(state, Mode::kBypassed); }
// Each Arg is a block length, which runPath reads back as state.range(0).
BENCHMARK(BM_PerformSteady)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_PerformFading)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);
BENCHMARK(BM_PerformBypassed)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

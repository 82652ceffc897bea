// The non-finite guard's blocks, through the adapter's signal path: a steady
// block; a bad block of a long episode (the engine computes, the guard finds
// a non-finite sample, clears the engine and sends silence, every block); and
// a clear followed by a good block (the first block after an episode, where
// the engine zeroes what its reads would meet of the old lines). A clear
// must cost the same for any line length: each should stay within a few
// steady blocks.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_frames.hpp"
#include "flush_to_zero.hpp"
#include "signal_path.hpp"

namespace orvexbench {

enum class GuardBlock { kSteady, kBad, kClearThenGood };

// The record fields the signal path uses, for an engine of any channel counts.
struct GuardRecord {
    GuardRecord(dsp* engine, int block)
        : engine(engine),
          numInputs(engine->getNumInputs()),
          numOutputs(engine->getNumOutputs()),
          in(numInputs, std::vector<float>(block)),
          out(numOutputs, std::vector<float>(block)),
          buffers(numOutputs, std::vector<float>(block)) {
        uint32_t noise = 1;
        for (auto& channel : in) {
            for (float& sample : channel) {
                noise = noise * 1664525u + 1013904223u;
                sample = static_cast<float>(static_cast<int32_t>(noise)) * 4.6e-10f;
            }
            inPointers.push_back(channel.data());
        }
        for (auto& channel : out) outPointers.push_back(channel.data());
        for (auto& channel : buffers) bufferPointers.push_back(channel.data());
        inputVectors = numInputs > 0 ? inPointers.data() : nullptr;
        outputVectors = outPointers.data();
        channelBuffers = bufferPointers.data();
    }
    dsp* engine;
    int32_t active = 1;
    int32_t fadeRemaining = 0;
    int32_t fadeBlocks = 75;
    int32_t numInputs;
    int32_t numOutputs;
    std::vector<std::vector<float>> in, out, buffers;
    std::vector<float*> inPointers, outPointers, bufferPointers;
    float** inputVectors;
    float** outputVectors;
    float** channelBuffers;
};

// Runs blocks of 64 of one kind on `engine`, set up and played for a second
// first. A bad block comes from a NaN in the first input, or, for an engine
// without inputs, from `badControl` set to NaN.
template <class Engine>
void guardBlocks(benchmark::State& state, Engine& engine, GuardBlock kind,
                 float Engine::*badControl = nullptr) {
    constexpr int kBlock = 64;
    orvex::enableFlushToZero();  // as in the plug-in
    GuardRecord x(&engine, kBlock);
    for (int i = 0; i < 48000 / kBlock; ++i) orvex::performBlock(x, kBlock);
    if (kind == GuardBlock::kBad) {
        if (x.numInputs > 0) {
            x.in[0][kBlock / 2] = NAN;
        } else if (badControl != nullptr) {
            engine.*badControl = NAN;
        }
    }
    bool allBad = true;
    for (auto _ : state) {
        if (kind == GuardBlock::kClearThenGood) engine.instanceClear();
        allBad &= orvex::performBlock(x, kBlock);
        benchmark::DoNotOptimize(x.out[0].data());
        benchmark::ClobberMemory();
    }
    if (kind == GuardBlock::kBad && !allBad) state.SkipWithError("a block came out finite");
    reportFrames(state, kBlock);
}

}  // namespace orvexbench

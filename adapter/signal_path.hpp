// The per-block signal path of an object: run the engine into the object's own
// channel buffers, bypass it, or cross-fade between the two after an "active"
// change. Written against the record's fields only, so that it runs (and is
// tested and measured) without Pure Data.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__ARM_NEON) || defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "code_flavour.hpp"
#include "dsp_util.hpp"
#include "orvex_dsp.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// Blocks left in a fade after its length changes from oldBlocks to newBlocks:
// the fade keeps the share it had left, so that its weights stay within 0 to 1.
inline int32_t rescaleFade(int32_t remaining, int32_t oldBlocks, int32_t newBlocks) {
    if (remaining <= 0 || newBlocks <= 0) return 0;
    if (oldBlocks <= 0 || remaining >= oldBlocks) return newBlocks;
    const int64_t scaled =
        (static_cast<int64_t>(remaining) * newBlocks + oldBlocks - 1) / oldBlocks;
    return static_cast<int32_t>(scaled);
}

// An empty asm statement that takes `value` in a register and may change
// it, as far as the compiler knows: it emits no instruction, but the compiler
// can neither fold what it knew of the value nor vectorise a loop through it.
inline void hideFromCompiler(float& value) {
#if defined(__SSE2__)
    __asm__("" : "+x"(value));
#elif defined(__aarch64__)
    __asm__("" : "+w"(value));
#elif defined(__arm__) && defined(__ARM_FP)
    __asm__("" : "+t"(value));
#else
    __asm__("" : "+m"(value));
#endif
}

// Zero, as a value the compiler cannot see through: relaxed floating-point
// flags would otherwise fold the check's sample x 0 into 0 (they do for
// vectors and for fused multiply-adds, whatever NaN and infinity do).
inline float opaqueZero() {
    float zero = 0.0f;
    hideFromCompiler(zero);
    return zero;
}

// A sample's share of the check of a block: sample x zero added to a sum,
// which stays zero unless a sample is an infinity or a NaN (x 0 gives NaN,
// and NaN stays in the sum). One multiply-add where the unit has one (the
// fused one is exact here: the product is 0 or NaN).
inline float addNonFiniteShare(float sum, float sample, float zero) {
#if defined(__ARM_FEATURE_FMA)
    return __builtin_fmaf(sample, zero, sum);
#else
    return sum + sample * zero;
#endif
}

#if ORVEX_FLOAT_LANES
// The same share for four samples at a time; `zeros` holds four zeros.
inline Quad addNonFiniteShare(Quad sum, Quad samples, Quad zeros) {
#if defined(__aarch64__)
    return Quad(vfmaq_f32(float32x4_t(sum), float32x4_t(samples), float32x4_t(zeros)));
#elif defined(__ARM_NEON)
    return Quad(vmlaq_f32(float32x4_t(sum), float32x4_t(samples), float32x4_t(zeros)));
#else
    return sum + samples * zeros;
#endif
}
#endif

// Whether the check's sum met an infinity or a NaN: it is zero or NaN, and
// one compare of it with itself tells which.
inline bool sumMetNonFinite(float sum) { return sum != sum; }

// Whether one of n samples is an infinity or a NaN.
inline bool blockHasNonFinite(const float* samples, int n) {
    const float zero = opaqueZero();
    float nonFiniteSum = 0.0f;
    for (int j = 0; j < n; ++j) nonFiniteSum = addNonFiniteShare(nonFiniteSum, samples[j], zero);
    return sumMetNonFinite(nonFiniteSum);
}

// Blocks shorter than this are copied without the vector loop, whose set-up
// would cost more than the copy at block lengths of a few samples.
constexpr int kShortBlock = 8;

// The copy of a block of at least kShortBlock samples of each of `channels`
// buffers to the outputs (never the same memory), checking each sample on the
// way. Kept out of line so that its registers and set-up stay off the path of
// short blocks. Returns the check's sum (see addNonFiniteShare).
__attribute__((noinline)) inline float copyLongBlock(float* const* buffers, float* const* outputs,
                                                     int channels, int n) {
    float nonFiniteSum = 0.0f;
    const float zero = opaqueZero();
#if ORVEX_FLOAT_LANES
    // Eight samples a step, as two vectors with a sum each: a step is two
    // loads, two stores and two multiply-adds, and the sums need no reduction
    // until the end of the block.
    const Quad zeros = {zero, zero, zero, zero};
    Quad lowSum = {}, highSum = {};
    const int whole = n & ~7;
    for (int c = 0; c < channels; ++c) {
        const float* __restrict buffer = buffers[c];
        float* __restrict output = outputs[c];
        for (int j = 0; j < whole; j += 8) {
            const Quad low = loadQuad(buffer + j);
            const Quad high = loadQuad(buffer + j + 4);
            storeQuad(output + j, low);
            storeQuad(output + j + 4, high);
            lowSum = addNonFiniteShare(lowSum, low, zeros);
            highSum = addNonFiniteShare(highSum, high, zeros);
        }
        for (int j = whole; j < n; ++j) {
            nonFiniteSum = addNonFiniteShare(nonFiniteSum, buffer[j], zero);
            output[j] = buffer[j];
        }
    }
    const Quad sum = lowSum + highSum;
    nonFiniteSum += (sum[0] + sum[1]) + (sum[2] + sum[3]);
#else
    // Each sample passes through a floating-point register: one instruction
    // per sample for the check.
    for (int c = 0; c < channels; ++c) {
        const float* __restrict buffer = buffers[c];
        float* __restrict output = outputs[c];
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j) {
            const float sample = buffer[j];
            nonFiniteSum = addNonFiniteShare(nonFiniteSum, sample, zero);
            output[j] = sample;
        }
    }
#endif
    return nonFiniteSum;
}

// Copies n samples of each of `channels` buffers to the outputs (never the
// same memory), checking every sample on the way; true when one of them was
// non-finite.
inline bool copyCheckingFinite(float* const* buffers, float* const* outputs, int channels, int n) {
    float nonFiniteSum = 0.0f;
    if (n >= kShortBlock) {
        nonFiniteSum = copyLongBlock(buffers, outputs, channels, n);
    } else {
        // Sample by sample across the channels, kept from the vectoriser,
        // whose set-up would cost more than a handful of samples.
        const float zero = opaqueZero();
        for (int j = 0; j < n; ++j) {
            for (int c = 0; c < channels; ++c) {
                const float sample = buffers[c][j];
                nonFiniteSum = addNonFiniteShare(nonFiniteSum, sample, zero);
                hideFromCompiler(nonFiniteSum);
                outputs[c][j] = sample;
            }
        }
    }
    return sumMetNonFinite(nonFiniteSum);
}

// A block of a cross-fade after an "active" change (see performBlock).
template <class Record>
__attribute__((noinline)) bool fadeBlock(Record& x, int n) {
    const int numOutputs = x.numOutputs;
    const bool equalCounts = x.numInputs == numOutputs;
    float** buffers = x.channelBuffers;
    float** outputs = x.outputVectors;
    float** inputs = x.inputVectors;
    const int32_t remaining = x.fadeRemaining < x.fadeBlocks ? x.fadeRemaining : x.fadeBlocks;
    x.fadeRemaining = remaining - 1;
    const float blockWeight = 1.0f / static_cast<float>(x.fadeBlocks);
    const float weightStep = blockWeight / static_cast<float>(n);
    x.engine->compute(n, inputs, buffers);

    bool nonFinite = false;
    for (int c = 0; c < numOutputs; ++c) nonFinite |= blockHasNonFinite(buffers[c], n);
    if (nonFinite) {
        x.engine->instanceClear();
        for (int c = 0; c < numOutputs; ++c) std::memset(buffers[c], 0, sizeof(float) * n);
    }

    // The old state (the bypass when switching on, the engine when switching
    // off) starts at the fade's current share and falls linearly; the same
    // weight sequence serves every channel. The mix goes through the channel
    // buffers because Pd may hand an input's memory out as an output.
    const float startWeight = static_cast<float>(remaining) * blockWeight;
    const bool switchingOn = x.active != 0;
    for (int c = 0; c < numOutputs; ++c) {
        float* buffer = buffers[c];
        const float* dry = equalCounts ? inputs[c] : nullptr;
        float oldWeight = startWeight;
        for (int j = 0; j < n; ++j) {
            const float newWeight = 1.0f - oldWeight;
            const float wet = buffer[j];
            if (dry != nullptr) {
                buffer[j] = switchingOn ? oldWeight * dry[j] + newWeight * wet
                                        : oldWeight * wet + newWeight * dry[j];
            } else {
                buffer[j] = (switchingOn ? newWeight : oldWeight) * wet;
            }
            oldWeight -= weightStep;
        }
    }
    for (int c = 0; c < numOutputs; ++c) std::memcpy(outputs[c], buffers[c], sizeof(float) * n);
    return nonFinite;
}

// A block of a switched-off object: the inputs pass (through the channel
// buffers, as Pd may hand an input's memory out as an output), or silence.
template <class Record>
__attribute__((noinline)) void bypassBlock(Record& x, int n) {
    const int numOutputs = x.numOutputs;
    if (x.numInputs == numOutputs) {
        for (int c = 0; c < numOutputs; ++c) {
            std::memcpy(x.channelBuffers[c], x.inputVectors[c], sizeof(float) * n);
        }
        for (int c = 0; c < numOutputs; ++c) {
            std::memcpy(x.outputVectors[c], x.channelBuffers[c], sizeof(float) * n);
        }
    } else {
        for (int c = 0; c < numOutputs; ++c) std::memset(x.outputVectors[c], 0, sizeof(float) * n);
    }
}

// The engine's non-finite block leaves as silence, and its signal state is
// cleared.
template <class Record>
__attribute__((noinline)) void silenceNonFinite(Record& x, int n) {
    x.engine->instanceClear();
    for (int c = 0; c < x.numOutputs; ++c) std::memset(x.outputVectors[c], 0, sizeof(float) * n);
}

// The engine class as performBlock knows it by default: any dsp, called
// through its virtual functions, with the record's channel count.
struct AnyEngine {
    static constexpr int kNumOutputs = -1;
};

// Processes one block of n samples for record x (t_orvex or a stand-in with the
// same fields). Returns true when the engine computed a non-finite sample: the
// block then carries silence in place of the engine's output and the engine's
// signal state has been cleared. The steady block of an active object is the
// one every object runs almost always: everything else is kept out of line,
// and this part is inlined into the perform routine, whose own call it is.
// Given the plug-in's engine class, it calls the engine directly and knows
// its channel count when compiled.
template <class Engine = AnyEngine, class Record>
__attribute__((always_inline)) inline bool performBlock(Record& x, int n) {
    if (x.engine == nullptr || x.channelBuffers == nullptr) return false;
    if (x.fadeRemaining != 0) {
        if (x.fadeRemaining > 0 && x.fadeBlocks > 0) return fadeBlock(x, n);
        x.fadeRemaining = 0;
    }
    if (x.active == 0) {
        bypassBlock(x, n);
        return false;
    }
    const int numOutputs = Engine::kNumOutputs >= 0 ? Engine::kNumOutputs : x.numOutputs;
    if constexpr (std::is_base_of_v<dsp, Engine>) {
        static_cast<Engine*>(x.engine)->Engine::compute(n, x.inputVectors, x.channelBuffers);
    } else {
        x.engine->compute(n, x.inputVectors, x.channelBuffers);
    }
    // The copy to Pd's vectors (never the object's own buffers) checks as it goes.
    if (!copyCheckingFinite(x.channelBuffers, x.outputVectors, numOutputs, n)) return false;
    silenceNonFinite(x, n);
    return true;
}

ORVEX_FLAVOUR_END
}  // namespace orvex

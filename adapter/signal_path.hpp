// The per-block signal path of an object: run the engine into the object's own
// channel buffers, bypass it, or cross-fade between the two after an "active"
// change. Written against the record's fields only, so that it runs (and is
// tested and measured) without Pure Data.
//
// Pd's signal vectors hold floats, or doubles in a Pd built with 64-bit
// samples; the engine always works in float. With doubles the record also
// carries floatInputs (the engine's inputs, converted from Pd's) and
// stageBuffers (a block in Pd's precision, for the bypass and the fade).
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__ARM_NEON) || defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "code_flavour.hpp"
#include "dsp_util.hpp"
#include "orvex_dsp.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// A double beyond the float range converts to an infinity (IEEE rounding), so
// that such an input reaches the engine's non-finite guard as an infinity does.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// The sample type of Pd's signal vectors in a record.
template <class Record>
using PdSample = std::remove_pointer_t<std::remove_pointer_t<decltype(Record::outputVectors)>>;

template <class Record>
constexpr bool kPdSamplesAreFloats = std::is_same_v<PdSample<Record>, float>;

// The engine's inputs for this block: Pd's own vectors where they hold
// floats, else the record's float buffers, converted from Pd's.
template <class Record>
inline float** engineInputs(Record& x, int n) {
    if constexpr (kPdSamplesAreFloats<Record>) {
        return x.inputVectors;
    } else {
        for (int c = 0; c < x.numInputs; ++c) {
            const PdSample<Record>* __restrict input = x.inputVectors[c];
            float* __restrict converted = x.floatInputs[c];
            for (int j = 0; j < n; ++j) converted[j] = static_cast<float>(input[j]);
        }
        return x.floatInputs;
    }
}

// Where a bypassed or faded block is put together before it goes to Pd's
// vectors: the engine's channel buffers where Pd's samples are floats, else
// the record's buffers in Pd's precision.
template <class Record>
inline PdSample<Record>** stageBuffers(Record& x) {
    if constexpr (kPdSamplesAreFloats<Record>) {
        return x.channelBuffers;
    } else {
        return x.stageBuffers;
    }
}

// Blocks left in a fade after its length changes from oldBlocks to newBlocks:
// the fade keeps the share it had left, so that its weights stay within 0 to 1.
inline int32_t rescaleFade(int32_t remaining, int32_t oldBlocks, int32_t newBlocks) {
    if (remaining <= 0 || newBlocks <= 0) return 0;
    if (oldBlocks <= 0 || remaining >= oldBlocks) return newBlocks;
    const int64_t scaled =
        (static_cast<int64_t>(remaining) * newBlocks + oldBlocks - 1) / oldBlocks;
    return static_cast<int32_t>(scaled);
}

// The cross-fade after an "active" change lasts a tenth of a second, in whole
// blocks.
constexpr float kFadeSeconds = 0.1f;

// Gives record x the fade length for blocks of n (1 or more) samples at its
// rate, keeping the share a running fade has left.
template <class Record>
void setFadeBlockLength(Record& x, int n) {
    const int32_t fadeBlocks =
        saturatingTrunc(static_cast<float>(x.rate) * kFadeSeconds / static_cast<float>(n));
    x.fadeRemaining = rescaleFade(x.fadeRemaining, x.fadeBlocks, fadeBlocks);
    x.fadeBlocks = fadeBlocks;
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

// The copy and check of copyLongBlock (below) a sample at a time, each sample
// passing through a floating-point register: one instruction per sample for
// the check. Where Pd's samples are doubles, the store widens the float exactly.
template <class Sample>
inline float copyEachSample(float* const* buffers, Sample* const* outputs, int channels, int n,
                            float zero) {
    float nonFiniteSum = 0.0f;
    for (int c = 0; c < channels; ++c) {
        const float* __restrict buffer = buffers[c];
        Sample* __restrict output = outputs[c];
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j) {
            const float sample = buffer[j];
            nonFiniteSum = addNonFiniteShare(nonFiniteSum, sample, zero);
            output[j] = sample;
        }
    }
    return nonFiniteSum;
}

// The copy of a block of at least kShortBlock samples of each of `channels`
// buffers to the outputs (never the same memory), checking each sample on the
// way. Kept out of line so that its registers and set-up stay off the path of
// short blocks. Returns the check's sum (see addNonFiniteShare).
__attribute__((noinline)) inline float copyLongBlock(float* const* buffers, float* const* outputs,
                                                     int channels, int n) {
    const float zero = opaqueZero();
    float nonFiniteSum = 0.0f;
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
    nonFiniteSum = copyEachSample(buffers, outputs, channels, n, zero);
#endif
    return nonFiniteSum;
}

// The same into Pd's double vectors: each float widens on its way.
__attribute__((noinline)) inline float copyLongBlock(float* const* buffers, double* const* outputs,
                                                     int channels, int n) {
    return copyEachSample(buffers, outputs, channels, n, opaqueZero());
}

// Copies n samples of each of `channels` buffers to the outputs (never the
// same memory), checking every sample on the way; true when one of them was
// non-finite.
template <class Sample>
inline bool copyCheckingFinite(float* const* buffers, Sample* const* outputs, int channels, int n) {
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
    using Sample = PdSample<Record>;  // the mix is in Pd's precision
    const int numOutputs = x.numOutputs;
    const bool equalCounts = x.numInputs == numOutputs;
    float** buffers = x.channelBuffers;
    Sample** mixes = stageBuffers(x);
    Sample** outputs = x.outputVectors;
    const int32_t remaining = x.fadeRemaining < x.fadeBlocks ? x.fadeRemaining : x.fadeBlocks;
    x.fadeRemaining = remaining - 1;
    const Sample blockWeight = Sample(1) / static_cast<Sample>(x.fadeBlocks);
    const Sample weightStep = blockWeight / static_cast<Sample>(n);
    x.engine->compute(n, engineInputs(x, n), buffers);

    bool nonFinite = false;
    for (int c = 0; c < numOutputs; ++c) nonFinite |= blockHasNonFinite(buffers[c], n);
    if (nonFinite) {
        x.engine->instanceClear();
        for (int c = 0; c < numOutputs; ++c) std::memset(buffers[c], 0, sizeof(float) * n);
    }

    // The old state (the bypass when switching on, the engine when switching
    // off) starts at the fade's current share and falls linearly; the same
    // weight sequence serves every channel. The mix goes through the stage
    // buffers because Pd may hand an input's memory out as an output.
    const Sample startWeight = static_cast<Sample>(remaining) * blockWeight;
    const bool switchingOn = x.active != 0;
    for (int c = 0; c < numOutputs; ++c) {
        const float* buffer = buffers[c];
        Sample* mix = mixes[c];
        const Sample* dry = equalCounts ? x.inputVectors[c] : nullptr;
        Sample oldWeight = startWeight;
        for (int j = 0; j < n; ++j) {
            const Sample newWeight = Sample(1) - oldWeight;
            const Sample wet = buffer[j];
            if (dry != nullptr) {
                mix[j] = switchingOn ? oldWeight * dry[j] + newWeight * wet
                                     : oldWeight * wet + newWeight * dry[j];
            } else {
                mix[j] = (switchingOn ? newWeight : oldWeight) * wet;
            }
            oldWeight -= weightStep;
        }
    }
    for (int c = 0; c < numOutputs; ++c) std::memcpy(outputs[c], mixes[c], sizeof(Sample) * n);
    return nonFinite;
}

// A block of a switched-off object: the inputs pass unchanged (through the
// stage buffers, as Pd may hand an input's memory out as an output), or silence.
template <class Record>
__attribute__((noinline)) void bypassBlock(Record& x, int n) {
    const std::size_t bytes = sizeof(PdSample<Record>) * n;
    const int numOutputs = x.numOutputs;
    if (x.numInputs == numOutputs) {
        auto** stage = stageBuffers(x);
        for (int c = 0; c < numOutputs; ++c) std::memcpy(stage[c], x.inputVectors[c], bytes);
        for (int c = 0; c < numOutputs; ++c) std::memcpy(x.outputVectors[c], stage[c], bytes);
    } else {
        for (int c = 0; c < numOutputs; ++c) std::memset(x.outputVectors[c], 0, bytes);
    }
}

// The engine's non-finite block leaves as silence, and its signal state is
// cleared.
template <class Record>
__attribute__((noinline)) void silenceNonFinite(Record& x, int n) {
    x.engine->instanceClear();
    for (int c = 0; c < x.numOutputs; ++c)
        std::memset(x.outputVectors[c], 0, sizeof(PdSample<Record>) * n);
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
    float** inputs = engineInputs(x, n);
    if constexpr (std::is_base_of_v<dsp, Engine>) {
        static_cast<Engine*>(x.engine)->Engine::compute(n, inputs, x.channelBuffers);
    } else {
        x.engine->compute(n, inputs, x.channelBuffers);
    }
    // The copy to Pd's vectors (never the object's own buffers) checks as it goes.
    if (!copyCheckingFinite(x.channelBuffers, x.outputVectors, numOutputs, n)) return false;
    silenceNonFinite(x, n);
    return true;
}

ORVEX_FLAVOUR_END
}  // namespace orvex

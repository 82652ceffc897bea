// The per-block signal path of an object: run the engine into the object's own
// channel buffers, bypass it, or cross-fade between the two after an "active"
// change. Written against the record's fields only, so that it runs (and is
// tested and measured) without Pure Data.
#pragma once

#include <cstdint>
#include <cstring>

#include "code_flavour.hpp"
#include "orvex_dsp.hpp"

namespace orvex {
ORVEX_FLAVOUR_BEGIN

// True when the float's exponent bits are all ones: an infinity or a NaN.
// Bit test rather than std::isfinite, which relaxed floating-point flags may
// compile away.
inline bool isNonFinite(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return (bits & 0x7f800000u) == 0x7f800000u;
}

// Adding one to an exponent of all ones carries into the sign bit, and only
// then: OR-ed over a block, the sums keep that bit if any sample was
// non-finite. Unlike a compare per sample, this vectorises.
inline uint32_t nonFiniteCarry(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return (bits & 0x7f800000u) + 0x00800000u;
}

constexpr uint32_t kNonFiniteCarryBit = 0x80000000u;

inline bool blockHasNonFinite(const float* samples, int n) {
    uint32_t carries = 0;
    for (int j = 0; j < n; ++j) carries |= nonFiniteCarry(samples[j]);
    return (carries & kNonFiniteCarryBit) != 0;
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

// Blocks shorter than this are copied sample by sample across the channels:
// at block lengths of a few samples the set-up of the loops that suit long
// blocks would cost more than the copy.
constexpr int kShortBlock = 8;

// The copy of a block of at least kShortBlock samples, kept out of line so
// that its registers and set-up stay off the path of short blocks.
__attribute__((noinline)) inline uint32_t copyLongBlock(float* const* buffers,
                                                        float* const* outputs, int channels,
                                                        int n) {
    uint32_t carries = 0;
    for (int c = 0; c < channels; ++c) {
        const float* __restrict buffer = buffers[c];
        float* __restrict output = outputs[c];
#if ORVEX_FLOAT_LANES
        for (int j = 0; j < n; ++j) {
            carries |= nonFiniteCarry(buffer[j]);
            output[j] = buffer[j];
        }
#else
        // Scalar: each sample passes through a floating-point register and
        // adds sample x 0 to a sum, which stays zero unless a sample is an
        // infinity or a NaN (x 0 gives NaN, and NaN stays in the sum): one
        // instruction per sample for the check instead of three.
        float nonFiniteSum = 0.0f;
#pragma GCC unroll 4
        for (int j = 0; j < n; ++j) {
            const float sample = buffer[j];
            nonFiniteSum += sample * 0.0f;
            output[j] = sample;
        }
        carries |= nonFiniteCarry(nonFiniteSum);
#endif
    }
    return carries;
}

// Copies n samples of each of `channels` buffers to the outputs (never the
// same memory), checking every sample on the way; true when one of them was
// non-finite.
inline bool copyCheckingFinite(float* const* buffers, float* const* outputs, int channels, int n) {
    uint32_t carries = 0;
    if (n >= kShortBlock) {
        carries = copyLongBlock(buffers, outputs, channels, n);
    } else {
        for (int j = 0; j < n; ++j) {
            for (int c = 0; c < channels; ++c) {
                const float sample = buffers[c][j];
                carries |= nonFiniteCarry(sample);
                outputs[c][j] = sample;
            }
        }
    }
    return (carries & kNonFiniteCarryBit) != 0;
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

// Processes one block of n samples for record x (t_orvex or a stand-in with the
// same fields). Returns true when the engine computed a non-finite sample: the
// block then carries silence in place of the engine's output and the engine's
// signal state has been cleared. The steady block of an active object is the
// one every object runs almost always: everything else is kept out of line,
// and this part is inlined into the perform routine, whose own call it is.
template <class Record>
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
    x.engine->compute(n, x.inputVectors, x.channelBuffers);
    // The copy to Pd's vectors (never the object's own buffers) checks as it goes.
    if (!copyCheckingFinite(x.channelBuffers, x.outputVectors, x.numOutputs, n)) return false;
    silenceNonFinite(x, n);
    return true;
}

ORVEX_FLAVOUR_END
}  // namespace orvex

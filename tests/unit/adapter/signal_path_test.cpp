// The per-block signal path: steady, bypass and cross-fade blocks, and the
// guard against non-finite engine output. Built with the plug-ins' flags.
#include "signal_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// An engine whose every output sample is `level` (or `poison` when set), or
// its first input's sample when `echo` is set, and which counts its calls.
class FakeEngine : public dsp {
  public:
    FakeEngine(int inputs, int outputs) : inputs_(inputs), outputs_(outputs) {}
    int getNumInputs() override { return inputs_; }
    int getNumOutputs() override { return outputs_; }
    void buildUserInterface(UI*) override {}
    int getSampleRate() override { return 0; }
    void init(int) override {}
    void instanceInit(int) override {}
    void instanceConstants(int) override {}
    void instanceResetUserInterface() override {}
    void instanceClear() override { ++clears; }
    dsp* clone() override { return nullptr; }
    void metadata(Meta*) override {}
    using dsp::compute;
    void compute(int count, float** inputs, float** outputs) override {
        ++computes;
        for (int c = 0; c < outputs_; ++c) {
            for (int j = 0; j < count; ++j) outputs[c][j] = echo ? inputs[0][j] : level;
        }
        if (poisonChannel >= 0) outputs[poisonChannel][count - 1] = poison;
    }

    float level = 1.0f;
    bool echo = false;
    // A negative channel means no poison.
    int poisonChannel = -1;
    float poison = 0.0f;
    int computes = 0;
    int clears = 0;

  private:
    int inputs_, outputs_;
};

// The record fields the signal path reads, with storage for n samples; Pd's
// vectors hold Sample (double in the 64-bit Pd), which then needs the float
// inputs and the stage buffers too.
template <class Sample>
struct RecordOf {
    RecordOf(int inputs, int outputs, int n)
        : fake(inputs, outputs),
          numInputs(inputs),
          numOutputs(outputs),
          in(inputs, std::vector<Sample>(n, 0.25f)),
          out(outputs, std::vector<Sample>(n, -7.0f)),
          buffers(outputs, std::vector<float>(n)),
          converted(inputs, std::vector<float>(n)),
          stage(outputs, std::vector<Sample>(n)) {
        engine = &fake;
        for (auto& v : in) inPointers.push_back(v.data());
        for (auto& v : out) outPointers.push_back(v.data());
        for (auto& v : buffers) bufferPointers.push_back(v.data());
        for (auto& v : converted) convertedPointers.push_back(v.data());
        for (auto& v : stage) stagePointers.push_back(v.data());
        inputVectors = inputs > 0 ? inPointers.data() : nullptr;
        outputVectors = outPointers.data();
        channelBuffers = bufferPointers.data();
        floatInputs = inputs > 0 ? convertedPointers.data() : nullptr;
        stageBuffers = stagePointers.data();
    }
    FakeEngine fake;
    dsp* engine;
    int32_t active = 1;
    int32_t fadeRemaining = 0;
    int32_t fadeBlocks = 4;
    int32_t numInputs, numOutputs;
    Sample** inputVectors;
    Sample** outputVectors;
    float** channelBuffers;
    float** floatInputs;  // read only where Sample is double
    Sample** stageBuffers;
    std::vector<std::vector<Sample>> in, out;
    std::vector<std::vector<float>> buffers, converted;
    std::vector<std::vector<Sample>> stage;
    std::vector<Sample*> inPointers, outPointers, stagePointers;
    std::vector<float*> bufferPointers, convertedPointers;
};
using Record = RecordOf<float>;
using DoubleRecord = RecordOf<double>;

TEST(SignalPath, SteadyActiveCopiesTheEngineOutput) {
    Record x(2, 2, 8);
    x.fake.level = 0.5f;
    // The return value reports whether non-finite output was found, so a normal block gives false.
    EXPECT_FALSE(orvex::performBlock(x, 8));
    EXPECT_EQ(x.fake.computes, 1);
    for (auto& channel : x.out) EXPECT_EQ(channel, std::vector<float>(8, 0.5f));
}

TEST(SignalPath, BypassPassesInputsOrSilenceWithoutTheEngine) {
    // With as many inputs as outputs, bypass passes each input to the output of the same index.
    Record equal(2, 2, 8);
    equal.active = 0;
    orvex::performBlock(equal, 8);
    EXPECT_EQ(equal.fake.computes, 0);
    for (auto& channel : equal.out) EXPECT_EQ(channel, std::vector<float>(8, 0.25f));

    // Without an input to pass on, bypass has to write zeros rather than leave the old output
    // memory in place.
    Record unequal(0, 1, 8);
    unequal.active = 0;
    orvex::performBlock(unequal, 8);
    EXPECT_EQ(unequal.fake.computes, 0);
    EXPECT_EQ(unequal.out[0], std::vector<float>(8, 0.0f));
}

TEST(SignalPath, BypassSurvivesOutputsSharingInputMemory) {
    Record x(2, 2, 4);
    x.active = 0;
    x.in[0] = {1, 2, 3, 4};
    x.in[1] = {5, 6, 7, 8};
    // Pd may hand input 1's memory out as output 0 and input 0's as output 1.
    x.outPointers = {x.inPointers[1], x.inPointers[0]};
    // A direct copy, channel by channel, would fail here: writing output 0 puts 1 to 4 over input
    // 1 before it is read, and both channels would end up as 1 to 4. The inputs must all be read
    // before an output is written.
    orvex::performBlock(x, 4);
    EXPECT_EQ(x.in[1], (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(x.in[0], (std::vector<float>{5, 6, 7, 8}));
}

// Runs blocks until the fade is over and returns channel 0's output, concatenated.
std::vector<float> fadeOutput(Record& x, int n, int blocks) {
    // The caller sets fadeRemaining and passes the n the record was built with, because the whole
    // of channel 0 is appended after each block.
    std::vector<float> all;
    for (int b = 0; b < blocks; ++b) {
        orvex::performBlock(x, n);
        all.insert(all.end(), x.out[0].begin(), x.out[0].end());
    }
    return all;
}

TEST(SignalPath, FadeWeightsFallLinearlyFromOneOverNBlocks) {
    const int n = 8, blocks = 4;
    // Here d is 0.25 and step is 0.03125. Over the 32 samples the weight of the old state falls
    // from 1 to 1/32.
    const float d = 1.0f / blocks, step = d / n;
    struct Case {
        int inputs, outputs;
        int32_t active;
        float dry, wet;
        // Expected output for old-state weight g.
        float (*expected)(float g, float dry, float wet);
    };
    // The active flag already holds the new state. With 1 the object is being switched on and the
    // old state is the dry signal; with 0 the old state is the engine's output. The cases without
    // inputs have silence as their dry signal.
    const Case cases[] = {
        {2, 2, 1, 0.25f, 1.0f,
         [](float g, float dry, float wet) { return g * dry + (1 - g) * wet; }},
        {2, 2, 0, 0.25f, 1.0f,
         [](float g, float dry, float wet) { return g * wet + (1 - g) * dry; }},
        {0, 1, 1, 0.0f, 1.0f, [](float g, float, float wet) { return (1 - g) * wet; }},
        {0, 1, 0, 0.0f, 1.0f, [](float g, float, float wet) { return g * wet; }},
    };
    for (const Case& c : cases) {
        Record x(c.inputs, c.outputs, n);
        x.active = c.active;
        // A full count of remaining blocks starts the fade at weight 1, as it equals the record's
        // fadeBlocks.
        x.fadeRemaining = blocks;
        const std::vector<float> out = fadeOutput(x, n, blocks);
        EXPECT_EQ(x.fake.computes, blocks);  // the engine runs throughout a fade
        EXPECT_EQ(x.fadeRemaining, 0);
        float g = 1.0f;
        for (int b = 0; b < blocks; ++b) {
            // The weight is worked out afresh for each block from the blocks left, so rounding
            // from the per-sample steps doesn't build up across blocks. The second block starts at
            // 3 * 0.25 = 0.75.
            g = static_cast<float>(blocks - b) * d;
            for (int j = 0; j < n; ++j) {
                EXPECT_FLOAT_EQ(out[b * n + j], c.expected(g, c.dry, c.wet)) << b << " " << j;
                g -= step;
            }
        }
        // First sample carries the old state at weight 1, the last still a little of it.
        EXPECT_FLOAT_EQ(out.front(), c.expected(1.0f, c.dry, c.wet));
        // The last weight is 1/32. In the first case that gives 0.25/32 + 31/32 = 0.9765625, still
        // short of the steady 1.
        EXPECT_NE(out.back(), c.expected(0.0f, c.dry, c.wet));
        // Then a steady block of the new state.
        orvex::performBlock(x, n);
        // A steady block must match exactly, since it is copied and not mixed.
        const float steady = c.active ? c.wet : (c.inputs ? c.dry : 0.0f);
        EXPECT_EQ(x.out[0], std::vector<float>(n, steady));
    }
}

TEST(SignalPath, NoFadeLengthMeansNoFade) {
    Record x(2, 2, 8);
    x.fadeBlocks = 0;
    // Both the stale count and the switch to bypass must be settled in a single block: the count
    // drops to 0 and the output is fully dry at once.
    x.fadeRemaining = 3;  // left over from before the fade length changed
    x.active = 0;
    orvex::performBlock(x, 8);
    EXPECT_EQ(x.fadeRemaining, 0);
    EXPECT_EQ(x.out[0], std::vector<float>(8, 0.25f));
}

TEST(SignalPath, RescaledFadeKeepsItsShare) {
    // The share left carries over: 34 of 68 blocks becomes 2205 of 4410. A small remainder doesn't
    // vanish, as 1 of 4410 scaled to 68 is about 0.015 yet gives 1. Results are capped at the new
    // length, so 90 of 68 gives 75 and not 99. A new length of 0 ends the fade, while an old
    // length of 0 with blocks remaining gives the full new length.
    const struct {
        int32_t remaining, oldBlocks, newBlocks, expected;
    } cases[] = {
        {0, 68, 75, 0}, {68, 68, 75, 75}, {34, 68, 4410, 2205}, {1, 68, 4410, 65},
        {5, 68, 0, 0},  {5, 0, 10, 10},   {90, 68, 75, 75},     {1, 4410, 68, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvex::rescaleFade(c.remaining, c.oldBlocks, c.newBlocks), c.expected)
            << c.remaining << " " << c.oldBlocks << " " << c.newBlocks;
    }
}

// One sample through the copy's check, under the plug-ins' relaxed flags.
bool copyFindsNonFinite(float value) {
    // Relaxed floating-point flags may let the compiler assume that NaN and infinity don't occur,
    // so a value known at compile time could settle the answer without running the check.
    volatile float kept = value;  // not a constant the compiler could fold
    float sample = kept;
    float copy = 0.0f;
    float* from = &sample;
    float* to = &copy;
    return orvex::copyCheckingFinite(&from, &to, 1, 1);
}

TEST(SignalPath, CheckCatchesNanAndInfinityUnderTheShippingFlags) {
    // The negative NaN with a payload makes sure that neither the sign bit nor the payload bits
    // affect the result.
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), -std::nanf("7")}) {
        EXPECT_TRUE(copyFindsNonFinite(v)) << v;
    }
    // The largest finite floats have an exponent just one below that of infinity and NaN, and
    // 1e-45f is the smallest subnormal. They are the closest the check comes to a false alarm at
    // either end.
    for (float v : {0.0f, -0.0f, 1e-45f, std::numeric_limits<float>::max(),
                    -std::numeric_limits<float>::max(), 1e30f}) {
        EXPECT_FALSE(copyFindsNonFinite(v)) << v;
    }
}

TEST(SignalPath, BlockCheckFindsOneNonFiniteSampleAnywhere) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (float poison : bad) {
        // The positions cover both ends of the block and both sides of a boundary between groups
        // of four.
        for (int at : {0, 1, 3, 4, 31, 62, 63}) {
            std::vector<float> block(64, 0.5f);
            block[at] = poison;
            EXPECT_TRUE(orvex::blockHasNonFinite(block.data(), 64)) << at;
            // Passing the position as the length stops just short of the bad sample, so reading
            // even one sample too far fails. Position 0 also makes this an empty block, which must
            // count as finite.
            EXPECT_FALSE(orvex::blockHasNonFinite(block.data(), at)) << at;  // before it
        }
    }
    std::vector<float> finite = {0.0f,
                                 -0.0f,
                                 1e-45f,
                                 -1e-45f,
                                 std::numeric_limits<float>::max(),
                                 -std::numeric_limits<float>::max(),
                                 1.17549435e-38f,
                                 1e30f};
    EXPECT_FALSE(orvex::blockHasNonFinite(finite.data(), static_cast<int>(finite.size())));
}

TEST(SignalPath, NonFiniteBlockBecomesSilenceAndClearsTheEngine) {
    for (float poison :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Record x(2, 2, 8);
        // One bad channel is enough to silence both outputs, as the loop below expects.
        x.fake.poisonChannel = 1;
        x.fake.poison = poison;
        EXPECT_TRUE(orvex::performBlock(x, 8));
        EXPECT_EQ(x.fake.clears, 1);
        for (auto& channel : x.out) EXPECT_EQ(channel, std::vector<float>(8, 0.0f));
        // Finite again: passes as usual, nothing cleared.
        x.fake.poisonChannel = -1;
        // The clear count is a running total, so staying at 1 shows that the finite block caused
        // no second clear.
        EXPECT_FALSE(orvex::performBlock(x, 8));
        EXPECT_EQ(x.fake.clears, 1);
        EXPECT_EQ(x.out[0], std::vector<float>(8, 1.0f));
    }
}

TEST(SignalPath, NonFiniteDuringFadeKeepsTheDryPart) {
    const int n = 4;
    Record x(2, 2, n);
    x.active = 0;
    // With fadeBlocks at 4 this is the first block of the fade, so the engine's old state starts
    // at weight 1.
    x.fadeRemaining = 4;
    x.fake.poisonChannel = 0;
    x.fake.poison = std::numeric_limits<float>::quiet_NaN();
    // The bad engine block is replaced by silence before mixing. Otherwise NaN would spread
    // through the sum, since even a small weight times NaN is NaN.
    EXPECT_TRUE(orvex::performBlock(x, n));
    // Switching off: g × silence + (1 − g) × dry.
    float g = 1.0f;
    // The weight drops by 0.0625 a sample, so both channels should read 0, 0.015625, 0.03125 and
    // 0.046875. Channel 1 was finite, but its wet part is silenced as well.
    for (int j = 0; j < n; ++j) {
        EXPECT_FLOAT_EQ(x.out[0][j], (1 - g) * 0.25f);
        EXPECT_FLOAT_EQ(x.out[1][j], (1 - g) * 0.25f);
        g -= 0.25f / n;
    }
}

// The copy at the lengths that take the short path, the vector steps and
// their tails, over one, two and eight channels: one non-finite sample
// anywhere is found, and finite blocks (extremes, signed zeros, subnormals)
// pass, copied bit for bit.
TEST(SignalPath, CopyFindsOneNonFiniteSampleAnywhere) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    const float finite[] = {0.5f,  -0.0f,          1e-45f, -std::numeric_limits<float>::max(),
                            1e30f, 1.17549435e-38f};
    for (int channels : {1, 2, 8}) {
        for (int n : {1, 2, 7, 8, 9, 15, 16, 17, 64, 67}) {
            std::vector<std::vector<float>> from(channels, std::vector<float>(n));
            // The fill of -7 is not among the finite values, so a sample the copy skips shows up
            // in the comparison.
            std::vector<std::vector<float>> to(channels, std::vector<float>(n, -7.0f));
            std::vector<float*> fromPointers, toPointers;
            for (int c = 0; c < channels; ++c) {
                // Shifting the pattern by the channel number gives neighbouring channels different
                // data, so a copy that mixes up channels is caught.
                for (int j = 0; j < n; ++j) from[c][j] = finite[(c + j) % 6];
                fromPointers.push_back(from[c].data());
                toPointers.push_back(to[c].data());
            }
            const std::string at = std::to_string(channels) + "x" + std::to_string(n);
            EXPECT_FALSE(
                orvex::copyCheckingFinite(fromPointers.data(), toPointers.data(), channels, n))
                << at;
            for (int c = 0; c < channels; ++c) {
                // Bytes are compared because == treats 0.0 and -0.0 as equal and would miss a lost
                // sign.
                EXPECT_EQ(0, std::memcmp(from[c].data(), to[c].data(), sizeof(float) * n)) << at;
            }
            for (float poison : bad) {
                for (int c = 0; c < channels; ++c) {
                    for (int j = 0; j < n; ++j) {
                        const float kept = from[c][j];
                        from[c][j] = poison;
                        EXPECT_TRUE(orvex::copyCheckingFinite(fromPointers.data(),
                                                              toPointers.data(), channels, n))
                            << at << " at " << c << "," << j;
                        // Restoring the sample keeps exactly one bad value in the data at a time,
                        // so each position has to be found on its own.
                        from[c][j] = kept;
                    }
                }
            }
        }
    }
}

// An engine class whose channel counts are known when compiled, as the
// plug-ins give performBlock theirs: out[c][j] = 2 x in[other c][j] with
// inputs, else `level`.
template <int Inputs, int Outputs>
class CompiledCounts : public FakeEngine {
  public:
    // These constants give performBlock the channel counts through the type. They must agree with
    // what the constructor passes to the base, which is why both come from the template arguments.
    static constexpr int kNumInputs = Inputs;
    static constexpr int kNumOutputs = Outputs;
    CompiledCounts() : FakeEngine(Inputs, Outputs) {}
    void compute(int count, float** inputs, float** outputs) override {
        // Without inputs the base version runs, which keeps `level`, the poison and the call count
        // working for this engine.
        if (Inputs == 0) return FakeEngine::compute(count, inputs, outputs);
        ++computes;
        for (int c = 0; c < Outputs; ++c) {
            // Each output reads the opposite input, so with two channels output 0 is twice input
            // 1. Crossing them makes the result depend on inputs and outputs being separate
            // memory. There must be at least as many inputs as outputs.
            for (int j = 0; j < count; ++j) outputs[c][j] = 2.0f * inputs[Outputs - 1 - c][j];
        }
    }
};

TEST(SignalPath, KnownEngineIsCalledAndGuardedAsAnyOther) {
    Record x(0, 1, 8);
    using Silent = CompiledCounts<0, 1>;
    Silent engine;
    engine.level = 0.75f;
    // This replaces the record's own fake engine, so calls and clears are counted on `engine`. The
    // type given to performBlock has to be that of the object pointed to.
    x.engine = &engine;
    EXPECT_FALSE(orvex::performBlock<Silent>(x, 8));
    EXPECT_EQ(engine.computes, 1);
    EXPECT_EQ(x.out[0], std::vector<float>(8, 0.75f));
    engine.poisonChannel = 0;
    engine.poison = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(orvex::performBlock<Silent>(x, 8));
    EXPECT_EQ(engine.clears, 1);
    EXPECT_EQ(x.out[0], std::vector<float>(8, 0.0f));
}

TEST(SignalPath, KnownEngineSurvivesOutputsSharingInputMemory) {
    Record x(2, 2, 4);
    using Echo = CompiledCounts<2, 2>;
    Echo engine;
    x.engine = &engine;
    x.in[0] = {1, 2, 3, 4};
    x.in[1] = {5, 6, 7, 8};
    // Assigning two pointers over two reuses the vector's storage in practice, so outputVectors,
    // taken in the constructor, still points at them.
    x.outPointers = {x.inPointers[0], x.inPointers[1]};
    // If the engine wrote straight into the shared memory, output 0 would replace input 0 with 10
    // to 16, and output 1 would then become 20 to 32. The expected 2 to 8 shows that it read the
    // original input.
    EXPECT_FALSE(orvex::performBlock<Echo>(x, 4));
    EXPECT_EQ(engine.computes, 1);
    EXPECT_EQ(x.in[0], (std::vector<float>{10, 12, 14, 16}));
    EXPECT_EQ(x.in[1], (std::vector<float>{2, 4, 6, 8}));
}

TEST(SignalPath, NoBuffersOrNoEngineLeavesOutputsAlone) {
    Record x(2, 2, 8);
    x.channelBuffers = nullptr;
    // The record is active, so this block would normally call the engine. The -7 fill surviving
    // shows that nothing was written.
    orvex::performBlock(x, 8);
    EXPECT_EQ(x.out[0], std::vector<float>(8, -7.0f));
    // The buffers are put back first, so that the missing engine alone is what stops the second
    // block.
    x.channelBuffers = x.bufferPointers.data();
    x.engine = nullptr;
    orvex::performBlock(x, 8);
    EXPECT_EQ(x.out[0], std::vector<float>(8, -7.0f));
}

// Doubles that no float holds, and their neighbours in the last bit.
const std::vector<double> kNotFloats = {0.1,    1.0 / 3.0, -0.7071067811865476,
                                        1e-300, 1e300,     std::nextafter(0.25, 1.0)};

TEST(SignalPathDouble, EngineSeesFloatInputsAndItsOutputWidensExactly) {
    DoubleRecord x(2, 2, 6);
    x.in[0] = {0.1, 1.0 / 3.0, -0.5, 0.75, 2.0, 1e-3};
    x.fake.echo = true;
    EXPECT_FALSE(orvex::performBlock(x, 6));
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(x.converted[0][j], static_cast<float>(x.in[0][j])) << j;
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(x.out[c][j], static_cast<double>(static_cast<float>(x.in[0][j]))) << j;
        }
    }
}

TEST(SignalPathDouble, BypassPassesEveryBitThroughSharedMemory) {
    const int n = static_cast<int>(kNotFloats.size());
    DoubleRecord x(2, 2, n);
    x.active = 0;
    x.in[0].assign(kNotFloats.begin(), kNotFloats.end());  // in place: the record points there
    x.in[1].assign(kNotFloats.rbegin(), kNotFloats.rend());
    const auto in0 = x.in[0], in1 = x.in[1];
    // Pd may hand input 1's memory out as output 0 and input 0's as output 1.
    x.outPointers = {x.inPointers[1], x.inPointers[0]};
    orvex::performBlock(x, n);
    EXPECT_EQ(x.fake.computes, 0);
    EXPECT_EQ(std::memcmp(x.in[1].data(), in0.data(), sizeof(double) * n), 0);
    EXPECT_EQ(std::memcmp(x.in[0].data(), in1.data(), sizeof(double) * n), 0);
}

TEST(SignalPathDouble, FadeMixesInDouble) {
    const int n = 8, blocks = 4;
    DoubleRecord x(2, 2, n);
    x.fadeRemaining = blocks;
    x.fake.level = 1.0f;
    for (double& sample : x.in[0]) sample = 0.1;  // dry, switching on
    orvex::performBlock(x, n);
    const double weightStep = 1.0 / blocks / n;
    double oldWeight = 1.0;
    for (int j = 0; j < n; ++j) {
        // Within a few units of the double's last place (the relaxed flags
        // may order the sum differently); a float mix is off by 1e-8.
        EXPECT_DOUBLE_EQ(x.out[0][j], oldWeight * 0.1 + (1.0 - oldWeight) * 1.0) << j;
        oldWeight -= weightStep;
    }
    // The same mix in float differs: the test can tell the two apart.
    const float floatOld = 1.0f - static_cast<float>(weightStep);
    EXPECT_NE(static_cast<double>(floatOld * 0.1f + (1.0f - floatOld)), x.out[0][1]);
}

TEST(SignalPathDouble, InputBeyondTheFloatRangeIsAnInfinityToTheGuard) {
    DoubleRecord x(2, 2, 8);
    x.fake.echo = true;
    x.in[0][3] = 1e300;
    EXPECT_TRUE(orvex::performBlock(x, 8));
    EXPECT_EQ(x.fake.clears, 1);
    for (auto& channel : x.out) EXPECT_EQ(channel, std::vector<double>(8, 0.0));
    // The next block, finite again, sounds.
    x.in[0][3] = 0.5;
    EXPECT_FALSE(orvex::performBlock(x, 8));
    EXPECT_EQ(x.out[0][3], 0.5);
}

}  // namespace

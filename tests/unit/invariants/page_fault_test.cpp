// After its first block an engine's compute takes no page fault: every page of an
// engine is present from its creation on, so the write positions' first pass
// over the lines, a clear, and the blocks after it find every page mapped.
// Counted by the thread's own fault counters around each block.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine_catalog.hpp"

namespace invariants {
namespace {

long faultsSoFar() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

class PageFaults : public testing::TestWithParam<EngineKind> {};

TEST_P(PageFaults, NoneAfterTheFirstBlock) {
#ifdef ORVEX_EMULATED
    GTEST_SKIP() << "under emulation the counters count the emulator's faults";
#endif
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator serves the engines, and its shadow memory faults in "
                    "as the lines are first reached";
#endif
    constexpr int kBlock = 64;
    constexpr int kMaxChannels = 8;
    // Longer than every line, so that each write position passes over all
    // of its line; with a clear a third of the way.
    constexpr int kBlocks = (1 << 20) / kBlock + 1000;
    std::vector<std::vector<float>> in(kMaxChannels), out(kMaxChannels);
    std::vector<float*> inputs, outputs;
    std::mt19937 random(1);
    for (int c = 0; c < kMaxChannels; ++c) {
        in[c].resize(kBlock);
        out[c].resize(kBlock);
        for (float& sample : in[c]) sample = std::uniform_real_distribution<float>(-1, 1)(random);
        inputs.push_back(in[c].data());
        outputs.push_back(out[c].data());
    }
    std::unique_ptr<dsp> engine(GetParam().create());
    ASSERT_NE(engine, nullptr);
    engine->init(48000);
    ASSERT_LE(engine->getNumInputs(), kMaxChannels);
    ASSERT_LE(engine->getNumOutputs(), kMaxChannels);
    float** in0 = engine->getNumInputs() > 0 ? inputs.data() : nullptr;
    engine->compute(kBlock, in0, outputs.data());

    int blocksWithFaults = 0;
    long faults = 0;
    for (int block = 1; block < kBlocks; ++block) {
        const long before = faultsSoFar();
        if (block == kBlocks / 3) engine->instanceClear();
        engine->compute(kBlock, in0, outputs.data());
        const long taken = faultsSoFar() - before;
        faults += taken;
        blocksWithFaults += taken > 0 ? 1 : 0;
    }
    EXPECT_EQ(faults, 0) << "in " << blocksWithFaults << " of " << kBlocks - 1 << " blocks";
}

INSTANTIATE_TEST_SUITE_P(Engines, PageFaults, testing::ValuesIn(builtEngines()),
                         [](const testing::TestParamInfo<EngineKind>& info) {
                             return std::string(info.param.name);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PageFaults);

}  // namespace
}  // namespace invariants

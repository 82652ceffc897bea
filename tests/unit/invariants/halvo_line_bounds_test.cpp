// halvo keeps its sixteen lines in one block of memory, with a gap between
// neighbours, and reads and writes them in runs of samples: a run that
// crossed the end of its line would stay inside the object, unseen by the
// address sanitizer. So the gaps are filled with NaN: a stray read makes the
// output non-finite, a stray write changes a gap.
#ifdef ORVEX_WITH_halvo

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "engine_driver.hpp"

namespace invariants {
namespace {

constexpr uint32_t kGapBits = 0x7fc0beefu;  // a quiet NaN with its own payload

// [begin, end) of every stretch of lineMemory that belongs to no line.
std::vector<std::pair<uint32_t, uint32_t>> gaps() {
    std::vector<std::pair<uint32_t, uint32_t>> lines;
    for (int k = 0; k < halvo::kChannels; ++k) {
        lines.emplace_back(halvo::kDelayLineOffset[k],
                           halvo::kDelayLineOffset[k] + halvo::kDelayLineSize[k]);
        lines.emplace_back(halvo::kAllpassLineOffset[k],
                           halvo::kAllpassLineOffset[k] + halvo::kAllpassLineSize[k]);
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::pair<uint32_t, uint32_t>> between;
    uint32_t at = 0;
    for (const auto& line : lines) {
        if (line.first > at) between.emplace_back(at, line.first);
        at = std::max(at, line.second);
    }
    if (at < halvo::kLineMemorySize) between.emplace_back(at, halvo::kLineMemorySize);
    return between;
}

TEST(HalvoLines, TheLayoutLeavesGapsBetweenLines) {
    // Without gaps this test could not see anything.
    EXPECT_GE(gaps().size(), 15u);
    for (const auto& gap : gaps()) EXPECT_LT(gap.first, gap.second);
}

TEST(HalvoLines, EveryRunStaysInsideItsLine) {
    for (int rate : {8000, 22050, 44100, 48000, 96000, 192000}) {
        Driver driver(EngineKind{"halvo", createEngine<halvo>, sizeof(halvo)}, rate,
                      static_cast<uint32_t>(rate));
        halvo& engine = static_cast<halvo&>(driver.engine());
        for (const auto& gap : gaps()) {
            for (uint32_t i = gap.first; i < gap.second; ++i)
                std::memcpy(&engine.lineMemory[i], &kGapBits, 4);
        }
        // Enough samples to wrap the longest line several times, in blocks of
        // every length, with the controls moving inside their ranges.
        for (int samples = 0; samples < 4 * 32768;) {
            for (const Control& control : driver.controls())
                driver.set(control, driver.inRangeValue(control));
            const int count = std::uniform_int_distribution<int>(1, 4096)(driver.random());
            const BlockCheck check = driver.run(count, 1, InputSignal::kNoise);
            ASSERT_TRUE(check.allFinite) << "a read left its line at " << rate << " Hz:\n"
                                         << driver.log();
            samples += count;
        }
        for (const auto& gap : gaps()) {
            for (uint32_t i = gap.first; i < gap.second; ++i)
                ASSERT_EQ(bitsOf(engine.lineMemory[i]), kGapBits)
                    << "a write left its line at " << rate << " Hz";
        }
    }
}

}  // namespace
}  // namespace invariants

#endif  // ORVEX_WITH_halvo

// The block coefficients are derived only when a control or the rate changed:
// an engine that reuses them plays exactly what one deriving them at every
// block plays.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "halvo_test_util.hpp"

namespace {

using namespace halvotest;

// Whether two engines hold the same signal: lines, filter states, mix history.
// A coefficient change shows there at once (in what enters the delay lines),
// long before it reaches the outputs.
bool sameSignal(const halvo& a, const halvo& b) {
    auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    return same(a.lineMemory, b.lineMemory) && same(a.allpassTap, b.allpassTap) &&
           same(a.crossoverLow, b.crossoverLow) && same(a.dampOut, b.dampOut) &&
           same(a.mixOut, b.mixOut) && same(a.mixOutPrev, b.mixOutPrev) &&
           a.writeIndex == b.writeIndex;
}

// Two engines fed the same noise, one of them made to derive its coefficients
// afresh before every block.
class ReusedAndFresh {
  public:
    ReusedAndFresh() : reused(makeHalvo()), fresh(makeHalvo()) {}

    // Applies a change to both engines, then plays a few blocks of assorted
    // lengths into both; returns whether every output sample and the signal
    // state are bit for bit the same.
    bool playAfter(const std::function<void(halvo&)>& change) {
        change(*reused);
        change(*fresh);
        bool same = true;
        for (int blockSize : {64, 1, 17, 64}) {
            const Channels input = noise(blockSize, ++seed);
            fresh->invalidateBlockCoefficients();
            const Channels a = run(*reused, input, blockSize);
            const Channels b = run(*fresh, input, blockSize);
            for (int k = 0; k < kChannels; ++k) {
                same &= std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(float)) == 0;
            }
        }
        return same && sameSignal(*reused, *fresh);
    }

    std::unique_ptr<halvo> reused, fresh;
    unsigned seed = 0;
};

TEST(HalvoCoefficientReuse, EveryControlChangeTakesEffectAtTheNextBlock) {
    ReusedAndFresh engines;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Step {
        std::string what;
        std::function<void(halvo&)> change;
    };
    const std::vector<Step> steps = {
        {"nothing", [](halvo&) {}},
        {"Low RT60", [](halvo& e) { e.lowT60 = 6.5f; }},
        {"LF X", [](halvo& e) { e.crossoverHz = 700.0f; }},
        {"Mid RT60", [](halvo& e) { e.midT60 = 1.2f; }},
        {"HF Damping", [](halvo& e) { e.hfDampingHz = 2500.0f; }},
        {"the same value again", [](halvo& e) { e.hfDampingHz = 2500.0f; }},
        {"a value and back", [](halvo& e) { e.midT60 = 1.2f; }},
        {"equal decay times", [](halvo& e) { e.lowT60 = e.midT60; }},
        {"NaN", [nan](halvo& e) { e.crossoverHz = nan; }},
        {"NaN kept", [](halvo&) {}},
        {"NaN left", [](halvo& e) { e.crossoverHz = 300.0f; }},
        {"negative zero", [](halvo& e) { e.hfDampingHz = -0.0f; }},
        {"zero", [](halvo& e) { e.hfDampingHz = 0.0f; }},
        {"defaults", [](halvo& e) { e.instanceResetUserInterface(); }},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE(engines.playAfter(step.change)) << step.what;
    }
}

// A new rate changes the coefficients while the controls stay at their
// defaults: a reused set from the old rate would be wrong.
TEST(HalvoCoefficientReuse, NewRateDerivesAfresh) {
    ReusedAndFresh engines;
    ASSERT_TRUE(engines.playAfter([](halvo&) {}));
    for (int rate : {96000, 44100, 96000}) {
        EXPECT_TRUE(engines.playAfter([rate](halvo& e) { e.init(rate); })) << rate;
    }
    // The same controls at two rates give two sets of coefficients.
    auto at48 = makeHalvo(48000);
    auto at96 = makeHalvo(96000);
    EXPECT_NE(at48->blockCoefficients().hfCos, at96->blockCoefficients().hfCos);
    EXPECT_NE(at48->blockCoefficients().crossoverScale, at96->blockCoefficients().crossoverScale);
}

}  // namespace

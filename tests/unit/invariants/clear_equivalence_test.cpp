// A clear leaves an engine's delay lines as they are and zeroes, block by
// block, only what its reads would otherwise meet of them. It must sound
// exactly like the clear that zeroes every line at once: two engines run the
// same blocks and control changes; at every clear (or init), the reference
// then has its lines zeroed in full and marked as never written, which is
// the clear as it used to be. Old samples are made hostile (NaN, huge values)
// just before each clear, so that a single one read through shows. Clears
// come at random times (also twice in a row, or before the lines are full),
// with random tap delays and block lengths, and each is followed by enough
// samples for every tap to reach past it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "engine_catalog.hpp"
#include "engine_driver.hpp"

namespace invariants {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What the test needs to know of one engine's lines.
struct LinesOf {
    const char* name;
    // Every line of the engine, as (first sample, length).
    std::function<std::vector<std::pair<float*, std::size_t>>(dsp&)> lines;
    // Marks the lines as the allocator leaves them: zero and never written.
    std::function<void(dsp&)> markFresh;
    // Samples after a clear by which no read reaches back past it.
    int reach;
    // Moves the controls that decide where the lines are read.
    std::function<void(dsp&, std::mt19937&)> vary;
};

// Test output names the engine.
void PrintTo(const LinesOf& of, std::ostream* out) { *out << of.name; }

float uniform(std::mt19937& random, float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(random);
}

std::vector<LinesOf> enginesWithLines() {
    std::vector<LinesOf> all;
#ifdef ORVEX_WITH_lentra
    all.push_back({"lentra",
                   [](dsp& e) {
                       auto& l = static_cast<lentra&>(e);
                       return std::vector<std::pair<float*, std::size_t>>{
                           {l.leftLine, lentra::kLineLength}, {l.rightLine, lentra::kLineLength}};
                   },
                   [](dsp& e) { static_cast<lentra&>(e).linesCleared = {}; },
                   static_cast<int>(lentra::kLineLength),
                   [](dsp& e, std::mt19937& random) {
                       auto& l = static_cast<lentra&>(e);
                       // Past the longest tap, inside it, short, and negative
                       // (a read ahead of the write position).
                       switch (random() % 4) {
                           case 0:
                               l.delayMs = uniform(random, 0.0f, 12000.0f);
                               break;
                           case 1:
                               l.delayMs = uniform(random, 0.0f, 300.0f);
                               break;
                           case 2:
                               l.delayMs = uniform(random, 0.0f, 2.0f);
                               break;
                           default:
                               l.delayMs = uniform(random, -12000.0f, 0.0f);
                       }
                       l.feedbackPercent = uniform(random, 0.0f, 99.0f);
                       l.interpolationMs = random() % 4 == 0 ? 0.0f : uniform(random, 1.0f, 100.0f);
                   }});
#endif
#ifdef ORVEX_WITH_halvo
    all.push_back({"halvo",
                   [](dsp& e) {
                       auto& h = static_cast<halvo&>(e);
                       return std::vector<std::pair<float*, std::size_t>>{
                           {h.lineMemory, halvo::kLineMemorySize}};
                   },
                   [](dsp& e) { static_cast<halvo&>(e).linesCleared = {}; }, 32768,
                   [](dsp& e, std::mt19937& random) {
                       auto& h = static_cast<halvo&>(e);
                       h.lowT60 = uniform(random, 1.0f, 8.0f);
                       h.midT60 = uniform(random, 1.0f, 8.0f);
                       h.crossoverHz = uniform(random, 50.0f, 1000.0f);
                       h.hfDampingHz = uniform(random, 1500.0f, 23520.0f);
                   }});
#endif
#ifdef ORVEX_WITH_aulette
    all.push_back({"aulette",
                   [](dsp& e) {
                       auto& a = static_cast<aulette&>(e);
                       return std::vector<std::pair<float*, std::size_t>>{
                           {a.jetLine, aulette::kLineLength}, {a.boreLine, aulette::kLineLength}};
                   },
                   [](dsp& e) { static_cast<aulette&>(e).linesCleared = {}; },
                   static_cast<int>(aulette::kLineLength),
                   [](dsp& e, std::mt19937& random) {
                       auto& a = static_cast<aulette&>(e);
                       // From the longest taps (below the range) to the shortest.
                       a.frequency = std::exp(uniform(random, std::log(4.0f), std::log(60000.0f)));
                       a.gate = random() % 4 == 0 ? 0.0f : 1.0f;
                       a.pressureEnvOn = static_cast<float>(random() % 2);
                   }});
#endif
#ifdef ORVEX_WITH_piano
    all.push_back({"piano",
                   [](dsp& e) {
                       auto& p = static_cast<piano&>(e);
                       return std::vector<std::pair<float*, std::size_t>>{
                           {p.state.stringDelay1, piano::kStringLength},
                           {p.state.stringDelay2, piano::kStringLength}};
                   },
                   [](dsp& e) { static_cast<piano&>(e).linesCleared = {}; },
                   static_cast<int>(piano::kStringLength),
                   [](dsp& e, std::mt19937& random) {
                       auto& p = static_cast<piano&>(e);
                       // Strings from the longest to the treble path.
                       p.freq = std::exp(uniform(random, std::log(8.0f), std::log(8000.0f)));
                       p.gate = random() % 4 == 0 ? 0.0f : 1.0f;
                       p.detuningFactor = uniform(random, 0.0f, 1.0f);
                       p.stiffnessFactor = uniform(random, 0.0f, 1.0f);
                   }});
#endif
    return all;
}

// Fills every line with values that no clear may let through.
void poison(const LinesOf& of, dsp& engine, std::mt19937& random) {
    const float hostile[] = {kNaN, 1e30f, -3e38f, 1.0f};
    for (const auto& line : of.lines(engine)) {
        for (std::size_t i = 0; i < line.second; ++i) line.first[i] = hostile[random() % 4];
    }
}

int pickBlockLength(std::mt19937& random) {
    switch (random() % 8) {
        case 0:
            return 1 + static_cast<int>(random() % 3);
        case 1:
            return 1 + static_cast<int>(random() % 5000);
        default:
            return 1 + static_cast<int>(random() % 256);
    }
}

class ClearEquivalence : public testing::TestWithParam<LinesOf> {};

TEST_P(ClearEquivalence, AClearSoundsLikeZeroingEveryLine) {
    const LinesOf& of = GetParam();
    EngineKind kind{};
    for (const EngineKind& k : builtEngines()) {
        if (std::strcmp(k.name, of.name) == 0) kind = k;
    }
    ASSERT_NE(kind.create, nullptr);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        std::mt19937 random(seed);
        const int rates[] = {44100, 48000, 96000, 192000};
        const int rate = rates[random() % 4];
        Driver lazy(kind, rate, seed);
        Driver zeroed(kind, rate, seed);
        auto both = [&](const std::function<void(dsp&, std::mt19937&)>& change) {
            std::mt19937 copy = random;
            change(lazy.engine(), random);
            change(zeroed.engine(), copy);
        };
        both(of.vary);
        for (int clear = 0; clear < 4; ++clear) {
            // Play a while, make what is in the lines hostile, then clear
            // (or initialise, which clears too).
            // (Something is always written before the first clear: the lines of
            // an engine that never ran are zero, as the allocator gave them.)
            int before = clear == 2 ? 0 : 1 + static_cast<int>(random() % (2 * of.reach));
            while (before > 0) {
                const int count = pickBlockLength(random);
                lazy.run(count, 1, InputSignal::kNoise);
                zeroed.run(count, 1, InputSignal::kNoise);
                before -= count;
            }
            both([&](dsp& e, std::mt19937& r) { poison(of, e, r); });
            const bool init = random() % 3 == 0;
            both([&](dsp& e, std::mt19937&) {
                if (init) {
                    e.init(rate);
                } else {
                    e.instanceClear();
                }
            });
            both(of.vary);
            for (const auto& line : of.lines(zeroed.engine())) {
                std::memset(line.first, 0, sizeof(float) * line.second);
            }
            of.markFresh(zeroed.engine());

            // Then at least as long as any tap reaches, with the taps moving.
            for (int after = 0; after < of.reach + 5000;) {
                if (random() % 16 == 0) both(of.vary);
                const int count = pickBlockLength(random);
                lazy.run(count, 1, InputSignal::kNoise);
                zeroed.run(count, 1, InputSignal::kNoise);
                for (std::size_t c = 0; c < lazy.outputs().size(); ++c) {
                    ASSERT_EQ(std::memcmp(lazy.outputs()[c].data(), zeroed.outputs()[c].data(),
                                          sizeof(float) * count),
                              0)
                        << of.name << " seed " << seed << ", clear " << clear << ", channel " << c
                        << ", " << after << " samples after it";
                }
                after += count;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ClearEquivalence, testing::ValuesIn(enginesWithLines()),
                         [](const testing::TestParamInfo<LinesOf>& info) {
                             return std::string(info.param.name);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ClearEquivalence);

}  // namespace
}  // namespace invariants

// Invariants every engine keeps, whatever a patch sends it:
// - inside the registered ranges (rates 8000 to 192000, any block length,
//   any sequence of control changes, finite inputs) every output is finite;
// - outside them (any float as control, any rate, non-finite inputs) compute
//   still writes every output sample, and in the sanitizer build no access
//   leaves its array and no conversion is undefined;
// - after any abuse, init, or a clear with the defaults restored, gives
//   exactly the output of a fresh engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine_catalog.hpp"
#include "engine_driver.hpp"

namespace invariants {
namespace {

constexpr int kRates[] = {8000,  11025, 16000, 22050, 32000, 37800,
                          44100, 48000, 88200, 96000, 192000};
constexpr int kBlockLengths[] = {1, 2, 3, 17, 64, 100, 512, 4096};

constexpr float kHostileValues[] = {
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    FLT_MAX,
    -FLT_MAX,
    1e30f,
    -1e30f,
    2147483648.0f,
    -2147483904.0f,
    4294967296.0f,
    1e9f,
    -1e9f,
    -1.0f,
    0.0f,
    -0.0f,
    1e-40f,
    std::numeric_limits<float>::denorm_min(),
    FLT_MIN,
    192001.0f,
};

constexpr int kHostileRates[] = {INT_MIN, -1000000000, -1, 0, 1, 2, 7, 192001, 1000000000, INT_MAX};

int pickBlockLength(Driver& driver) {
    if (driver.random()() % 3 == 0)
        return std::uniform_int_distribution<int>(1, 4096)(driver.random());
    return kBlockLengths[driver.random()() % std::size(kBlockLengths)];
}

// Runs about `samples` samples in blocks of `count` (at least one block).
BlockCheck runFor(Driver& driver, int samples, int count, InputSignal input) {
    return driver.run(count, std::max(1, samples / count), input);
}

std::string engineName(const testing::TestParamInfo<EngineKind>& info) { return info.param.name; }

class EngineInvariants : public testing::TestWithParam<EngineKind> {};

TEST(EngineCatalog, TheBuildLinksEngines) {
    EXPECT_FALSE(builtEngines().empty()) << "no ORVEX_WITH_<engine> definition reached these tests";
}

// Random control changes inside the ranges, at random block lengths, every
// few tens of milliseconds; each rate reports its own failure.
TEST_P(EngineInvariants, InRangeSequencesKeepEveryOutputFinite) {
    for (int rate : kRates) {
        Driver driver(GetParam(), rate, static_cast<uint32_t>(rate));
        for (int segment = 0; segment < 32; ++segment) {
            for (const Control& control : driver.controls()) {
                if (driver.hasRange(control) && driver.random()() % 2 == 0)
                    driver.set(control, driver.inRangeValue(control));
            }
            const BlockCheck check =
                runFor(driver, rate / 25, pickBlockLength(driver), InputSignal::kNoise);
            if (!check.allWritten || !check.allFinite) {
                ADD_FAILURE() << (check.allWritten ? "non-finite output inside the ranges:\n"
                                                   : "output sample not written:\n")
                              << driver.log();
                break;
            }
        }
    }
}

// Fast modulation: some control changes at every block, for ten seconds.
TEST_P(EngineInvariants, InRangeChangesEveryBlockKeepEveryOutputFinite) {
    for (int rate : {8000, 48000, 96000}) {
        Driver driver(GetParam(), rate, 3u + static_cast<uint32_t>(rate));
        const int count = rate / 750;  // 64 at 48000
        for (int block = 0; block < 10 * rate / count; ++block) {
            const Control& control =
                driver.controls()[driver.random()() % driver.controls().size()];
            if (driver.hasRange(control)) driver.set(control, driver.inRangeValue(control));
            const BlockCheck check = driver.run(count, 1, InputSignal::kNoise);
            if (!check.allWritten || !check.allFinite) {
                ADD_FAILURE() << "non-finite or unwritten output:\n" << driver.log();
                break;
            }
        }
    }
}

// One control at a time jumping to a random place in its range at every
// block, buttons held down, at 48000: a time-varying filter that gains energy
// from jumping coefficients shows here even when every frozen setting is stable.
TEST_P(EngineInvariants, EachControlJumpingEveryBlockKeepsEveryOutputFinite) {
    Driver probe(GetParam(), 48000, 0u);
    for (std::size_t modulated = 0; modulated < probe.controls().size(); ++modulated) {
        Driver driver(GetParam(), 48000, 5u + static_cast<uint32_t>(modulated));
        const Control& control = driver.controls()[modulated];
        if (control.twoState || !driver.hasRange(control)) continue;
        for (const Control& other : driver.controls()) {
            if (other.twoState) driver.set(other, 1.0f);
        }
        for (int block = 0; block < 4 * 48000 / 64; ++block) {
            driver.set(control, std::uniform_real_distribution<float>(
                                    control.minimum, control.maximum)(driver.random()));
            const BlockCheck check = driver.run(64, 1, InputSignal::kNoise);
            if (!check.allFinite) {
                ADD_FAILURE() << control.path << " jumping every block: non-finite output after "
                              << block + 1 << " blocks";
                break;
            }
        }
    }
}

// Every control at one end of its range or the other, held for 1.5 seconds
// (long enough for slow envelopes such as a vibrato to come in).
TEST_P(EngineInvariants, RangeCornersHeldKeepEveryOutputFinite) {
    for (int rate : {8000, 48000, 96000}) {
        Driver driver(GetParam(), rate, 7u + static_cast<uint32_t>(rate));
        for (int corner = 0; corner < 10; ++corner) {
            for (const Control& control : driver.controls()) {
                if (!driver.hasRange(control)) continue;
                const bool high = driver.random()() % 2 == 1;
                driver.set(control, control.twoState ? (high ? 1.0f : 0.0f)
                                                     : (high ? control.maximum : control.minimum));
            }
            const BlockCheck check = runFor(driver, 3 * rate / 2, 64, InputSignal::kNoise);
            ASSERT_TRUE(check.allWritten) << driver.log();
            ASSERT_TRUE(check.allFinite) << "non-finite output at the range ends:\n"
                                         << driver.log();
        }
    }
}

// Each control, alone and all together, at every hostile value, with
// non-finite samples among the inputs, then every hostile rate: compute still
// writes each output sample (and the sanitizer build sees no undefined
// behaviour on the way).
TEST_P(EngineInvariants, OutOfRangeInputsStillWriteEveryOutput) {
    Driver driver(GetParam(), 48000, 11u);
    for (const Control& control : driver.controls()) {
        for (float value : kHostileValues) {
            driver.set(control, value);
            const BlockCheck check =
                driver.run(std::uniform_int_distribution<int>(1, 512)(driver.random()), 2,
                           InputSignal::kHostile);
            ASSERT_TRUE(check.allWritten) << driver.log();
        }
        driver.engine().instanceResetUserInterface();
    }
    for (int rate : kHostileRates) {
        driver.init(rate);
        ASSERT_TRUE(driver.run(pickBlockLength(driver), 2, InputSignal::kNoise).allWritten)
            << driver.log();
        for (const Control& control : driver.controls())
            driver.set(control, kHostileValues[driver.random()() % std::size(kHostileValues)]);
        ASSERT_TRUE(driver.run(pickBlockLength(driver), 2, InputSignal::kHostile).allWritten)
            << driver.log();
    }
}

// The output of a fixed in-range scenario: every control a third of the way
// into its range, buttons pressed, noise in, a fifth of a second in blocks of 64.
std::vector<uint32_t> scenario(Driver& driver) {
    driver.reseed(2024);
    for (const Control& control : driver.controls()) {
        if (!driver.hasRange(control)) continue;
        driver.set(control, control.twoState
                                ? 1.0f
                                : control.minimum + (control.maximum - control.minimum) / 3.0f);
    }
    std::vector<uint32_t> bits;
    for (int block = 0; block < 150; ++block) {
        driver.run(64, 1, InputSignal::kNoise);
        for (const auto& channel : driver.outputs()) {
            for (float sample : channel) bits.push_back(bitsOf(sample));
        }
    }
    return bits;
}

// Poisons an engine's state: hostile rate, controls and inputs, then back to 48000.
void abuse(Driver& driver) {
    driver.init(kHostileRates[driver.random()() % std::size(kHostileRates)]);
    for (int round = 0; round < 4; ++round) {
        for (const Control& control : driver.controls())
            driver.set(control, kHostileValues[driver.random()() % std::size(kHostileValues)]);
        driver.run(pickBlockLength(driver), 2, InputSignal::kHostile);
    }
}

std::size_t firstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

TEST_P(EngineInvariants, InitAfterAbuseGivesAFreshEngine) {
    Driver fresh(GetParam(), 48000, 1u);
    const std::vector<uint32_t> expected = scenario(fresh);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        Driver abused(GetParam(), 48000, seed);
        abuse(abused);
        abused.init(48000);
        const std::vector<uint32_t> got = scenario(abused);
        ASSERT_EQ(firstDifference(got, expected), expected.size()) << abused.log();
    }
}

// The non-finite guard's way back: clear the signal state and let the user
// restore the controls (here: the defaults, then the scenario's values).
TEST_P(EngineInvariants, ClearAfterAbuseGivesAFreshEngine) {
    Driver fresh(GetParam(), 48000, 1u);
    const std::vector<uint32_t> expected = scenario(fresh);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        Driver abused(GetParam(), 48000, seed);
        abuse(abused);
        abused.init(48000);
        for (const Control& control : abused.controls())
            abused.set(control, kHostileValues[seed % std::size(kHostileValues)]);
        abused.run(256, 4, InputSignal::kHostile);
        abused.engine().instanceResetUserInterface();
        abused.engine().instanceClear();
        const std::vector<uint32_t> got = scenario(abused);
        ASSERT_EQ(firstDifference(got, expected), expected.size()) << abused.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineInvariants, testing::ValuesIn(builtEngines()), engineName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineInvariants);

}  // namespace
}  // namespace invariants

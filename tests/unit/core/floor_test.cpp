// The engines' inline floor against the library's, compiled as the engines
// compile it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "dsp_util.hpp"

namespace {

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(FloorOf, MatchesTheLibraryFloorToTheBit) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // 8388607.5f is the largest float with a fraction; from 8388608 (2^23) on, every float is
    // whole. 2147483648 and beyond exceed a 32-bit int.
    const float values[] = {
        0.5f,          -0.5f,          1.0f,        -1.0f,      0.99999994f, -0.99999994f,
        1.5f,          -1.5f,          -2.0f,       1e-30f,     -1e-30f,     123456.79f,
        -123456.79f,   8388607.5f,     -8388607.5f, 8388608.0f, -8388608.0f, 16777217.0f,
        2147483648.0f, -2147483648.0f, 3e9f,        -3e9f,      1e30f,       -1e30f,
        kInf,          -kInf,
    };
    for (float value : values) {
        EXPECT_EQ(bitsOf(orvex::floorOf(value)), bitsOf(std::floor(value))) << value;
    }
    EXPECT_TRUE(std::isnan(orvex::floorOf(std::numeric_limits<float>::quiet_NaN())));
    // Compared by value, so either zero passes.
    EXPECT_EQ(orvex::floorOf(-0.0f), 0.0f);
}

}  // namespace

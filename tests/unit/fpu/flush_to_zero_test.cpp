// The FPU switch the plug-ins make at load: after orvex::enableFlushToZero()
// a product in the subnormal range comes out as a zero of the same sign, a
// subnormal operand counts as zero, and normal arithmetic is untouched.
#include "flush_to_zero.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSignBit = 0x80000000u;

// The operands pass through volatiles inside a function that is never
// inlined, so the compiler can neither fold the product nor move it across
// the FPU switch.
[[gnu::noinline]] uint32_t productBits(float a, float b) {
    volatile float left = a;
    volatile float right = b;
    volatile float product = left * right;
    const float result = product;
    uint32_t bits;
    std::memcpy(&bits, &result, sizeof bits);
    return bits;
}

struct ProductCase {
    const char* what;
    float a;
    float b;
    bool flushed;  // whether the product must become zero once the switch is on
};

TEST(FlushToZero, SubnormalProductsAndOperandsBecomeSignedZero) {
    const std::vector<ProductCase> cases = {
        {"positive subnormal product", 1e-20f, 1e-20f, true},
        {"negative subnormal product", -1e-20f, 1e-20f, true},
        {"subnormal operand, normal product", 1e-40f, 1e10f, true},
        {"smallest subnormal operand", 1.4e-45f, 1e30f, true},
        {"normal product near the subnormal range", 1e-18f, 1e-18f, false},
        {"ordinary product", 3.0f, -0.25f, false},
    };

    std::vector<uint32_t> before;
    for (const ProductCase& c : cases) before.push_back(productBits(c.a, c.b));

    orvex::enableFlushToZero();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ProductCase& c = cases[i];
        SCOPED_TRACE(c.what);
        // Without the switch every product is non-zero: the cases do reach
        // the subnormal range rather than underflowing to zero anyway.
        ASSERT_NE(before[i] & ~kSignBit, 0u);
        const uint32_t after = productBits(c.a, c.b);
        if (c.flushed) {
            EXPECT_EQ(after, before[i] & kSignBit);
        } else {
            EXPECT_EQ(after, before[i]);
        }
    }
}

}  // namespace

#include "decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct DecimalCase {
    const char* psz;
    std::int32_t nExpected;
};

// The limits must hold whatever the width of `long`: this also runs in the
// i386 build, where strtol itself would clamp at the same point, and on
// 64-bit machines, where it would not.
const DecimalCase kCases[] = {
    {"75", 75},
    {"-1", -1},
    {"+42", 42},
    {" \t\n\v\f\r7", 7},
    {"0x10", 0},
    {"12abc", 12},
    {"", 0},
    {"abc", 0},
    {"-", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"007", 7},
    {"2147483647", 2147483647},
    {"2147483648", 2147483647},
    {"4294967295", 2147483647},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-4294967295", INT32_MIN},
    {"99999999999999999999999999999999999999", 2147483647},
    {"-99999999999999999999999999999999999999", INT32_MIN},
    {"000000000000000000000000000000000000001", 1},
};

TEST(ParseClampedInt32, ConvertsAndClamps) {
    for (const DecimalCase& c : kCases) {
        EXPECT_EQ(confset::ParseClampedInt32(c.psz), c.nExpected) << "input \"" << c.psz << "\"";
    }
}

}  // namespace

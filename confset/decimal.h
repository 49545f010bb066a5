// Decimal text to a 32-bit integer, the way the command line gives numbers.
//
// Kept apart from main so that the conversion can be tested directly, also in
// the i386 build, where `long` is 32 bits wide and strtol would clamp at a
// different point than on a 64-bit build machine.
#ifndef VANTIX_CONFSET_DECIMAL_H
#define VANTIX_CONFSET_DECIMAL_H

#include <cstdint>

namespace confset {

// Skips leading white space, takes an optional "+" or "-" and then the
// decimal digits up to the first other character. Text without digits gives
// 0; whatever follows the digits is ignored; a number outside the 32-bit
// signed range is clamped to the nearer limit. Never fails.
inline std::int32_t ParseClampedInt32(const char* psz) {
    const char* p = psz;
    // The C locale's white space, as strtol sees it.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool fNegative = false;
    if (*p == '+' || *p == '-') {
        fNegative = (*p == '-');
        ++p;
    }
    // Accumulate the magnitude in 64 bits and stop growing it once it is past
    // any 32-bit limit, so that arbitrarily long digit strings cannot
    // overflow.
    const std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;
    std::int64_t nMagnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (nMagnitude <= kLimit) nMagnitude = nMagnitude * 10 + (*p - '0');
    }
    if (fNegative) {
        return nMagnitude >= kLimit ? INT32_MIN : static_cast<std::int32_t>(-nMagnitude);
    }
    return nMagnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(nMagnitude);
}

}  // namespace confset

#endif

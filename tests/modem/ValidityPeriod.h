#pragma once
// The period of a relative validity code as 23.040 defines it, in minutes: the
// tests' own reading of the table, apart from the codec's.
#include <cstdint>

namespace talvo::test {

inline uint32_t PeriodOf(unsigned code) {
    if (code <= 143) return (code + 1) * 5;
    if (code <= 167) return 720 + (code - 143) * 30;
    if (code <= 196) return (code - 166) * 1440;
    return (code - 192) * 10080;
}

}  // namespace talvo::test

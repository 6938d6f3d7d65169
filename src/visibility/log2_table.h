// The table and constants of the table-driven base-2 logarithm (log2.cpp). The numbers in
// log2_table.cpp are generated with MPFR by `cullkit-log2-check --table` (tools/log2-check), which
// also checks them against this file's constants; the layout below is what both agree on.
//
// A positive normal double x is split as x = 2^e * m, m in [0.68359375, 1.3671875): the double's
// bits minus kLog2TableStart carry e in their top 12 bits and, below them, the table index j (8
// bits). Interval j of m is 2^44 units of the bit pattern wide; the interval holding 1 is centred
// on it. For interval j the table holds c, a number of at most 13 significant bits near 1 / m over the interval (1
// in the interval of 1), so that m * c - 1 = r is small (|r| <= kLog2MaxReduced), and log2(1/c) as
// hi + lo.
#pragma once

#include "frame/platform.h"

namespace cullkit {

inline constexpr int32 kLog2TableBits = 8;
inline constexpr int32 kLog2TableSize = 1 << kLog2TableBits;
inline constexpr int32 kLog2IndexShift = 52 - kLog2TableBits;
// The bit pattern of the smallest m, 0.68359375: 0.6875 moved down by half an interval, so that 1
// lies in the middle of its interval.
inline constexpr uint64 kLog2TableStart = 0x3FE6000000000000ull - (1ull << (kLog2IndexShift - 1));

// c has at most kLog2ScaleBits bits after the binary point (and at most 13 significant bits), so
// m's upper 40 bits times c are exact in a double: m is split there (kLog2MantissaLowBits below).
inline constexpr int32 kLog2ScaleBits = 12;
inline constexpr int32 kLog2MantissaLowBits = 13;
// log2(1/c)'s hi is a multiple of 2^-42: e + hi is exact for every exponent of a double.
inline constexpr int32 kLog2HiBits = 42;
// Bound of |m * c - 1| over the table (checked by the generator).
inline constexpr double kLog2MaxReduced = 0x1.7p-9;

// 1 / ln 2 to 9 significant bits (369 / 256): r's upper part times it is exact. The rest of 1 / ln 2
// is the table's inverseLn2Low.
inline constexpr double kLog2InverseLn2High = 0x1.71p+0;

// One array per column (an index into each is one addressing mode, no multiply), by interval j.
struct Log2Table {
    double c[kLog2TableSize];
    double hi[kLog2TableSize];     // log2(1/c), rounded to a multiple of 2^-kLog2HiBits
    double lo[kLog2TableSize];     // log2(1/c) - hi, rounded to double
    double bound[kLog2TableSize];  // of the error of hi + lo + the series, and of Log2Series's (log2.cpp)
    // 1 / ln 2 - kLog2InverseLn2High, and the series coefficients of
    // log2(1 + r) - r / ln 2 = r^2 (a[0] + a[1] r + ... + a[4] r^4).
    double inverseLn2Low;
    double series[5];
};

extern const Log2Table kLog2Table;

}  // namespace cullkit

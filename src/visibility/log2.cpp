// Base-2 logarithm in double precision without libm: a table-driven fast path, and the atanh series
// it falls back to.
//
// Log2Series: x = 2^e * m with m in [sqrt(1/2), sqrt(2)), so log2(x) = e + log2(m) and
// |log2(m)| <= 1/2. log2(m) = (2 / ln 2) * atanh(s) with s = (m - 1) / (m + 1), |s| <= 0.1716. s and the
// constant 2 / ln 2 are carried as double-double (hi + lo), so the only sizeable error before the
// final rounding is that of the small series tail: about 2^-57 relative, which keeps the result within
// a fraction of an ulp past the rounding even when e = 0 and the result itself is tiny (x near 1).
// That error is not always below the rounding's reach: for a few inputs in a million the result is
// the neighbour of the correctly rounded one. The mesh LOD levels of every host were computed with
// these doubles, so they stay what the logarithm gives.
//
// Log2 (the fast path): x = 2^e * m with m in [0.68, 1.37); a table entry for m's interval gives c
// near 1 / m and log2(1/c), so log2(x) = e + log2(1/c) + log2(1 + r) with r = m * c - 1 exact as a
// double-double and |r| < 2^-8.5, where a short series suffices. The result's error is bounded per
// interval (the table's bound): the bound covers this path's own error and that of Log2Series
// (which grows as the cube of its |log2(m)|). Where the bound leaves the rounding undecided the fast
// path gives way to Log2Series, so both give the same double; tools/log2-check confirms it for every
// input the mesh LOD can pass (the square root of any positive finite float).
//
// The double-double steps rely on every operation being rounded as written: the library is built
// with -ffp-contract=off and without fast-math, and uses no FMA (the Windows baseline has none).
#include "visibility/log2.h"

#include "visibility/log2_table.h"

namespace cullkit {

namespace {

struct DoubleDouble {
    double hi;
    double lo;
};

// a + b exactly as hi + lo, any magnitudes.
DoubleDouble TwoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    return {s, err};
}

// a + b exactly as hi + lo; requires |a| >= |b| (or a == 0).
DoubleDouble FastTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp split: a = hi + lo with both halves of at most 26 significant bits, so their products
// are exact. Only for |a| far from the overflow threshold (here every operand is below 4).
DoubleDouble Split(double a) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    const double c = kSplitter * a;
    const double hi = c - (c - a);
    return {hi, a - hi};
}

// a * b exactly as hi + lo (Dekker), without FMA.
DoubleDouble TwoProduct(double a, double b) {
    const double p = a * b;
    const DoubleDouble as = Split(a);
    const DoubleDouble bs = Split(b);
    const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return {p, err};
}

// 2 / ln 2 as hi + lo (hi is the double nearest to it, lo the double nearest to the rest).
constexpr double kTwoOverLn2Hi = 0x1.71547652b82fep+1;
constexpr double kTwoOverLn2Lo = 0x1.777d0ffda0d24p-55;

// Mantissa bits of the double nearest sqrt(2): mantissas at or above it are halved.
constexpr uint64 kSqrt2MantissaBits = 0x6A09E667F3BCDull;

constexpr uint64 kMantissaMask = 0x000FFFFFFFFFFFFFull;
constexpr uint64 kExponentOfOne = 0x3FF0000000000000ull;
constexpr uint64 kExponentOfHalf = 0x3FE0000000000000ull;
constexpr int32 kExponentBias = 1023;

// The positive normal doubles are the patterns kSmallestNormalBits .. kSmallestNormalBits + kNormalRangeBits - 1.
constexpr uint64 kSmallestNormalBits = 0x0010000000000000ull;
constexpr uint64 kNormalRangeBits = 0x7FE0000000000000ull;
constexpr uint64 kExponentMask = 0xFFF0000000000000ull;

// Brings subnormals into the normal range; exact.
constexpr double kTwoTo54 = 0x1p54;

// atanh(s) = s + s^3 (1/3 + z/5 + z^2/7 + ...), z = s^2 <= 0.0295. Thirteen terms leave a
// truncation of z^13 / 29 < 2^-70 relative to the tail, far below what the result can see.
constexpr int32 kSeriesTerms = 13;

// The series' coefficients 1 / (2k + 3), rounded to double at compile time: the same doubles a
// division at run time gives (both round correctly), without twelve divisions per logarithm.
struct AtanhCoefficients {
    double c[kSeriesTerms];
};

constexpr AtanhCoefficients MakeAtanhCoefficients() {
    AtanhCoefficients a{};
    for (int32 k = 0; k < kSeriesTerms; ++k) a.c[k] = 1.0 / (2 * k + 3);
    return a;
}

constexpr AtanhCoefficients kAtanhCoefficients = MakeAtanhCoefficients();

// (1/3 + z/5 + ... + z^12/27) by Horner's rule; every term is positive, so the sum is well
// conditioned.
double AtanhTail(double z) {
    double sum = kAtanhCoefficients.c[kSeriesTerms - 1];
    for (int32 k = kSeriesTerms - 2; k >= 0; --k) sum = sum * z + kAtanhCoefficients.c[k];
    return sum;
}

// log2(m) as double-double for m in [sqrt(1/2), sqrt(2)).
DoubleDouble Log2OfMantissa(double m) {
    const double f = m - 1.0;  // exact: m lies within a factor 2 of 1
    if (f == 0.0) return {0.0, 0.0};
    // s = f / (m + 1) as hi + lo: the denominator's rounding error and the division's remainder
    // are both folded into lo.
    const DoubleDouble denominator = TwoSum(m, 1.0);
    const double sHi = f / denominator.hi;
    const DoubleDouble product = TwoProduct(sHi, denominator.hi);
    const double remainder = ((f - product.hi) - product.lo) - sHi * denominator.lo;
    const double sLo = remainder / denominator.hi;

    // The tail is evaluated at sHi; its slope there is z / (1 - z), so sLo adds sLo * z to it.
    // sLo reaches a whole ulp of sHi (the denominator's rounding and the division's), and without
    // this term the result would lose about 2^-57 relative.
    const double z = sHi * sHi;
    const double tail = sHi * z * AtanhTail(z);
    const DoubleDouble atanh = FastTwoSum(sHi, sLo + (tail + sLo * z));

    // (2 / ln 2) * atanh as hi + lo.
    const DoubleDouble p = TwoProduct(atanh.hi, kTwoOverLn2Hi);
    const double lo = p.lo + (atanh.hi * kTwoOverLn2Lo + atanh.lo * kTwoOverLn2Hi);
    return FastTwoSum(p.hi, lo);
}

}  // namespace

double Log2Series(double x) {
    if (x != x) return x;                   // NaN stays NaN
    if (x == 0.0) return -__builtin_inf();  // either sign
    if (x < 0.0) return __builtin_nan("");
    if (x == __builtin_inf()) return x;

    int32 exponentAdjust = 0;
    uint64 bits = __builtin_bit_cast(uint64, x);
    if ((bits >> 52) == 0) {  // subnormal
        bits = __builtin_bit_cast(uint64, x * kTwoTo54);
        exponentAdjust = -54;
    }
    int32 e = static_cast<int32>(bits >> 52) - kExponentBias + exponentAdjust;
    const uint64 mantissaBits = bits & kMantissaMask;
    double m;
    if (mantissaBits >= kSqrt2MantissaBits) {
        m = __builtin_bit_cast(double, mantissaBits | kExponentOfHalf);
        e += 1;
    } else {
        m = __builtin_bit_cast(double, mantissaBits | kExponentOfOne);
    }

    const DoubleDouble l = Log2OfMantissa(m);
    if (e == 0) return l.hi + l.lo;
    // |e| >= 1 > |l.hi|: e + l.hi splits exactly, and the one rounding happens at the end.
    const DoubleDouble sum = FastTwoSum(static_cast<double>(e), l.hi);
    return sum.hi + (sum.lo + l.lo);
}

namespace {

// Log2's table-driven path: true with the result when the bound decides its rounding.
CK_INLINE bool TableLog2(double x, double& result) {
    const uint64 bits = __builtin_bit_cast(uint64, x);
    // Zero, subnormals, negatives, infinities and NaN: the series routine's cases.
    if (__builtin_expect(bits - kSmallestNormalBits >= kNormalRangeBits, 0)) return false;

    const uint64 shifted = bits - kLog2TableStart;  // e in the top 12 bits, the index below them
    const uint32 j = static_cast<uint8>(shifted >> kLog2IndexShift);
    static_assert(kLog2TableSize == 256, "the index is the byte below the exponent");
    const double e = static_cast<double>(static_cast<int64>(shifted) >> 52);
    const uint64 mantissaBits = bits - (shifted & kExponentMask);
    // m = mHigh + mLow, mHigh with 40 significant bits: mHigh * c and mLow * c are exact, and so is
    // mHigh * c - 1 (the product lies within a factor 2 of 1).
    const uint64 highBits = mantissaBits & ~((uint64{1} << kLog2MantissaLowBits) - 1);
    const double m = __builtin_bit_cast(double, mantissaBits);
    const double mHigh = __builtin_bit_cast(double, highBits);
    const double rHigh = mHigh * kLog2Table.c[j] - 1.0;
    const double rLow = (m - mHigh) * kLog2Table.c[j];
    const double r = rHigh + rLow;

    // log2(1 + r) = r / ln 2 + r^2 * (series): the linear term as rHigh and rLow times 1 / ln 2's upper
    // part (the first product exact) + r times its lower part, the series in r. e + hi is exact; low
    // is small, but its roundings are at its own scale, which the bound counts.
    const double* a = kLog2Table.series;
    const double tail = r * (kLog2Table.inverseLn2Low + r * (a[0] + r * (a[1] + r * (a[2] + r * (a[3] + r * a[4])))));
    const double low = ((kLog2Table.lo[j] + rLow * kLog2InverseLn2High) + tail) + rHigh * kLog2InverseLn2High;
    const double high = e + kLog2Table.hi[j];
    // The true logarithm, and the double-double Log2Series rounds, both lie within kLog2Table.bound[j] of
    // high + low: when both ends round to the same double, so do they.
    const double up = high + (low + kLog2Table.bound[j]);
    const double down = high + (low - kLog2Table.bound[j]);
    result = up;
    return __builtin_expect(up == down, 1);
}

}  // namespace

double Log2(double x) {
    double result;
    if (__builtin_expect(TableLog2(x, result), 1)) return result;
    return Log2Series(x);
}

#if defined(CULLKIT_TEST_HOOKS)
bool Log2FastPath(double x, double& result) { return TableLog2(x, result); }
#endif

}  // namespace cullkit

// The library's double-precision base-2 logarithm against the system's: special values, exact
// powers of two, and a few million values across the whole range (subnormals, neighbours of
// powers of two, values near 1 and around the mantissa split at sqrt(2)). And the table-driven Log2
// against Log2Series, the series routine whose doubles the mesh LOD has always used, on the
// relative distances the mesh LOD passes it (square roots of floats): hard cases and a sample
// (scripts/check-log2 compares all of them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "visibility/log2.h"

using cullkit::Log2;
using cullkit::Log2Series;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

uint64_t Bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double FromBits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Position on the number line of doubles, so the difference of two keys counts the doubles
// between them (0 and -0 share a position).
int64_t OrderKey(double x) {
    const int64_t b = static_cast<int64_t>(Bits(x));
    return b < 0 ? -(b & INT64_MAX) : b;
}

uint64_t UlpDistance(double a, double b) {
    const int64_t ka = OrderKey(a), kb = OrderKey(b);
    return ka > kb ? static_cast<uint64_t>(ka - kb) : static_cast<uint64_t>(kb - ka);
}

// Collects the error of Log2 against the system log2 (in doubles between the two results) and
// against the extended-precision log2l (in ulps of the result, as a fraction).
struct ErrorStats {
    uint64_t checked = 0;
    uint64_t maxDistance = 0;
    double maxDistanceAt = 0;
    long double maxUlpError = 0;
    double maxUlpErrorAt = 0;
    uint64_t failures = 0;
    uint64_t differentFromLibm = 0;

    void Check(double x) {
        ++checked;
        const double got = Log2(x);
        const double libm = std::log2(x);
        const uint64_t distance = UlpDistance(got, libm);
        if (distance != 0) ++differentFromLibm;
        if (distance > maxDistance) {
            maxDistance = distance;
            maxDistanceAt = x;
        }
        const long double exact = log2l(static_cast<long double>(x));
        if (exact != 0) {
            int exponent;
            std::frexp(static_cast<double>(exact), &exponent);
            const long double ulp = std::ldexp(1.0L, exponent - 53);
            const long double error = std::fabs(static_cast<long double>(got) - exact) / ulp;
            if (error > maxUlpError) {
                maxUlpError = error;
                maxUlpErrorAt = x;
            }
            if (error >= 1.0L) ++failures;
        }
        if (distance > 1) ++failures;
    }
};

TEST(Log2, SpecialValues) {
    EXPECT_EQ(Log2(0.0), -kInf);
    EXPECT_EQ(Log2(-0.0), -kInf);
    EXPECT_EQ(Log2(kInf), kInf);
    EXPECT_TRUE(std::isnan(Log2(-kInf)));
    EXPECT_TRUE(std::isnan(Log2(-1.0)));
    EXPECT_TRUE(std::isnan(Log2(-0x1p-1074)));
    EXPECT_TRUE(std::isnan(Log2(-std::numeric_limits<double>::max())));
    EXPECT_TRUE(std::isnan(Log2(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(Log2(-std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(Log2(1.0), 0.0);
    EXPECT_FALSE(std::signbit(Log2(1.0)));
    EXPECT_EQ(Log2(std::numeric_limits<double>::max()), std::log2(std::numeric_limits<double>::max()));
}

TEST(Log2, ExactAtEveryPowerOfTwo) {
    for (int k = -1074; k <= 1023; ++k) EXPECT_EQ(Log2(std::ldexp(1.0, k)), static_cast<double>(k)) << "2^" << k;
}

TEST(Log2, WithinOneUlpAcrossTheRange) {
    ErrorStats stats;
    std::mt19937_64 rng(0x106);

    // Random bit patterns: uniform over exponents, subnormals included.
    for (int n = 0; n < 1500000; ++n) {
        const double x = FromBits(rng() & 0x7FEFFFFFFFFFFFFFull);  // below the infinity pattern
        if (x > 0) stats.Check(x);
    }
    // Random subnormals.
    for (int n = 0; n < 200000; ++n) stats.Check(FromBits((rng() & 0x000FFFFFFFFFFFFFull) | 1));
    // Neighbours of every power of two, on both sides.
    for (int k = -1074; k <= 1023; ++k) {
        const double p = std::ldexp(1.0, k);
        double up = p, down = p;
        for (int j = 0; j < 24; ++j) {
            up = std::nextafter(up, kInf);
            if (std::isfinite(up)) stats.Check(up);
            down = std::nextafter(down, 0.0);
            if (down > 0) stats.Check(down);
        }
    }
    // Near 1, where the result is tiny and only the relative error counts.
    for (int64_t j = 1; j <= 1000000; ++j) {
        stats.Check(1.0 + static_cast<double>(j) * 0x1p-52);
        stats.Check(1.0 - static_cast<double>(j) * 0x1p-53);
    }
    for (int n = 0; n < 300000; ++n) {
        const double offset = std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 40));
        stats.Check(1.0 + offset);
        stats.Check(1.0 - offset / 2);
    }
    // Around the mantissa split at sqrt(2), in every binade sampled.
    for (int k = -1022; k <= 1023; k += 7) {
        const double split = std::ldexp(std::sqrt(2.0), k);
        double up = split, down = split;
        stats.Check(split);
        for (int j = 0; j < 16; ++j) {
            up = std::nextafter(up, kInf);
            down = std::nextafter(down, 0.0);
            stats.Check(up);
            stats.Check(down);
        }
    }
    // Random mantissas in [1/2, 2).
    std::uniform_real_distribution<double> mantissa(0.5, 2.0);
    for (int n = 0; n < 1000000; ++n) stats.Check(mantissa(rng));

    std::printf("Log2: %llu values, %llu different from libm log2, by at most %llu (at %a); max error %.4Lf ulp "
                "(at %a)\n",
                static_cast<unsigned long long>(stats.checked), static_cast<unsigned long long>(stats.differentFromLibm),
                static_cast<unsigned long long>(stats.maxDistance), stats.maxDistanceAt, stats.maxUlpError,
                stats.maxUlpErrorAt);
    ::testing::Test::RecordProperty("max_ulp_error", std::to_string(static_cast<double>(stats.maxUlpError)));
    EXPECT_EQ(stats.failures, 0u);
    EXPECT_LE(stats.maxDistance, 1u) << "at " << stats.maxDistanceAt;
    EXPECT_LT(stats.maxUlpError, 1.0L) << "at " << stats.maxUlpErrorAt;
    EXPECT_GT(stats.checked, 5000000u);
}

// Square roots of floats q, as the mesh LOD takes them, with the double Log2Series gives (which Log2
// must give too). The first four are among the few where that double is not the correctly rounded
// one (MPFR's, in the comment): the table path must give way to the series there.
struct SeriesCase {
    float q;
    double log2;
};
constexpr SeriesCase kSeriesCases[] = {
    {0x1.d2f012p-2f, -0x1.22069e94325e1p-1},   // correctly rounded: -0x1.22069e94325e2p-1
    {0x1.f955dep-2f, -0x1.04d6cb79d41adp-1},   // -0x1.04d6cb79d41acp-1
    {0x1.9290c2p+0f, 0x1.4e607288c4e44p-2},    // 0x1.4e607288c4e45p-2
    {0x1.d15598p+0f, 0x1.b9684d1592f66p-2},    // 0x1.b9684d1592f65p-2
    {0x1.fffffep-1f, -0x1.7154770b626b5p-25},  // next to 1: tiny results, where only relative error counts
    {0x1.000002p+0f, 0x1.715474e163bacp-24},
    {0x1.00001p+0f, 0x1.71546ac814ca4p-21},
    {0x1.fffp-1f, -0x1.715a3bc359039p-14},
    {0x1p+0f, 0.0},
    {0x1.fffffep+127f, 0x1.fffffffa3aae2p+5},  // the largest and smallest floats
    {0x1p-149f, -0x1.2ap+6},
    {0x1p-126f, -0x1.f8p+5},
    {0x1p+2f, 1.0},                            // a power of 4: the square root is exact
    {0x1p+1f, 0x1.0000000000001p-1},           // sqrt(2) rounded up: just above 1/2
    {0x1.6a09e6p+0f, 0x1.fffffe57d144p-3},     // near the series' split of m at sqrt(2)
    {0x1.5ep-1f, -0x1.18fadb6e2d3c2p-2},
    {0x1.2bp-1f, -0x1.8d4fa70e23c8ep-2},
    {0x1.f4p+9f, 0x1.3ee7b471b3a95p+2},        // 1000 and 3: ordinary distances
    {0x1.8p+1f, 0x1.95c01a39fbd68p-1},
};

TEST(Log2, GivesTheSeriesDoublesOnHardCases) {
    for (const SeriesCase& c : kSeriesCases) {
        const double t = std::sqrt(static_cast<double>(c.q));
        EXPECT_EQ(Bits(Log2Series(t)), Bits(c.log2)) << "series at q = " << std::hexfloat << c.q;
        EXPECT_EQ(Bits(Log2(t)), Bits(c.log2)) << "Log2 at q = " << std::hexfloat << c.q;
    }
}

TEST(Log2, GivesTheSeriesDoublesOnASampleOfFloats) {
    std::mt19937 rng(26);
    uint64_t differ = 0;
    for (int n = 0; n < 1000000; ++n) {
        uint32_t qBits = rng() & 0x7FFFFFFFu;
        if (qBits >= 0x7F800000u) qBits -= 0x7F800000u;  // positive finite
        float q;
        std::memcpy(&q, &qBits, sizeof q);
        const double t = std::sqrt(static_cast<double>(q));
        if (Bits(Log2(t)) != Bits(Log2Series(t)) && differ++ < 5)
            ADD_FAILURE() << "differs at q = " << std::hexfloat << q;
    }
    // The other floats by class: zeros, infinities, NaNs, negatives.
    for (const float q : {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), -1.0f, -0x1p-149f}) {
        const double t = std::sqrt(static_cast<double>(q));
        EXPECT_EQ(Bits(Log2(t)), Bits(Log2Series(t))) << "at q = " << q;
    }
    EXPECT_EQ(differ, 0u);
}

}  // namespace

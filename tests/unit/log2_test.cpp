// The library's double-precision base-2 logarithm against the system's: special values, exact
// powers of two, and a few million values across the whole range (subnormals, neighbours of
// powers of two, values near 1 and around the mantissa split at sqrt(2)).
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

}  // namespace

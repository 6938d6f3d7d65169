// cullkit-log2-check: generates the logarithm's table (src/visibility/log2_table.cpp) with MPFR and
// checks the table-driven Log2 against Log2Series, the atanh-series logarithm it replaces, over every
// input the mesh LOD can pass it: t = sqrt(q) for every positive finite float q (2^31 values), and the
// other floats (negative, NaN, zero, infinity) by class. Run by scripts/check-log2, not by the tests:
// it takes minutes.
//
//   cullkit-log2-check --table          prints log2_table.cpp
//   cullkit-log2-check [--threads N]    the checks below; exit status 0 when all hold
//
// 1. The compiled table equals the one generated here, bit for bit.
// 2. Log2(t) and Log2Series(t) are the same double for every input (the claim).
// 3. Where the fast path gives way (its bound cannot decide the rounding), Log2Series against the
//    correctly rounded log2 of MPFR: how often the old routine was itself misrounded there.
// 4. On a sample of the inputs the fast path decides: its result is the correctly rounded one.
#include <mpfr.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "visibility/log2.h"
#include "visibility/log2_table.h"

namespace {

using namespace cullkit;

double FromBits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}
uint64_t Bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
float FloatFromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// ---- The table -------------------------------------------------------------------------------------

// Log2Series's error before its last rounding, at most this times |l|^3 where l = log2 of its m in
// [sqrt(1/2), sqrt(2)): the truncated atanh tail's rounding, which grows as s^3 ~ l^3. Measured
// over a sample of the floats' square roots at most 2^-55.4 |l|^3; check 2 decides whether the
// bound suffices.
constexpr double kSeriesErrorPerCube = 0x1p-55;

// The fast path's own error over an interval where |r| <= R, before its last rounding:
// - the series' truncation: the omitted terms alternate and shrink, so the first, r^7 / (7 ln 2),
//   bounds them (doubled);
// - the roundings of the series and of the small terms, each a few 2^-53 of a term below
//   R 2^-8: R 2^-57;
// - the two roundings at the scale of `low` (adding rHigh / ln 2's upper part to the small terms,
//   and adding the bound): half an ulp of |low| <= R 2^0.54 + R^2 each;
// - a floor for Log2Series's own last roundings (about 2^-100 here) and the table's lo (2^-96).
double FastPathError(double R) {
    int exponent = 0;
    std::frexp(R * kLog2InverseLn2High + R * R, &exponent);
    const double ulpOfLow = std::ldexp(1.0, exponent - 53);
    return 2.0 * std::pow(R, 7) / (7.0 * std::log(2.0)) + R * 0x1p-57 + ulpOfLow + 0x1p-80;
}

struct MpfrNumber {
    mpfr_t v;
    MpfrNumber() { mpfr_init2(v, 256); }
    ~MpfrNumber() { mpfr_clear(v); }
};

// -log2(c), and log2(x) rounded to double.
double RoundedLog2(double x) {
    MpfrNumber a;
    mpfr_set_d(a.v, x, MPFR_RNDN);
    mpfr_log2(a.v, a.v, MPFR_RNDN);
    return mpfr_get_d(a.v, MPFR_RNDN);
}

Log2Table GenerateTable(double* maxReduced) {
    Log2Table t{};
    MpfrNumber x, y;
    *maxReduced = 0.0;
    for (int32_t j = 0; j < kLog2TableSize; ++j) {
        const uint64_t lowBits = kLog2TableStart + (static_cast<uint64_t>(j) << kLog2IndexShift);
        const double mLow = FromBits(lowBits);
        const double mHigh = FromBits(lowBits + (uint64_t{1} << kLog2IndexShift));  // excluded
        const bool holdsOne = mLow <= 1.0 && 1.0 < mHigh;
        const double scale = std::ldexp(1.0, kLog2ScaleBits);
        const double c = holdsOne ? 1.0 : std::nearbyint(scale / (0.5 * (mLow + mHigh))) / scale;
        t.c[j] = c;
        mpfr_set_d(x.v, c, MPFR_RNDN);
        mpfr_log2(y.v, x.v, MPFR_RNDN);
        mpfr_neg(y.v, y.v, MPFR_RNDN);
        const double hiScale = std::ldexp(1.0, kLog2HiBits);
        t.hi[j] = std::nearbyint(mpfr_get_d(y.v, MPFR_RNDN) * hiScale) / hiScale;
        mpfr_sub_d(y.v, y.v, t.hi[j], MPFR_RNDN);
        t.lo[j] = mpfr_get_d(y.v, MPFR_RNDN);

        // |r| over the interval: at its ends (r = m c - 1 is monotonic in m).
        const double R = std::max(std::fabs(mLow * c - 1.0), std::fabs(mHigh * c - 1.0));
        *maxReduced = std::max(*maxReduced, R);
        // Log2Series's |l|: its m is ours, or twice ours below sqrt(1/2).
        const double sqrtHalf = std::sqrt(0.5);
        auto seriesL = [&](double m) { return std::fabs(std::log2(m < sqrtHalf ? 2.0 * m : m)); };
        double l = std::max(seriesL(mLow), seriesL(std::nextafter(mHigh, 0.0)));
        if (mLow < sqrtHalf && sqrtHalf < mHigh) l = 0.5;
        t.bound[j] = kSeriesErrorPerCube * l * l * l + FastPathError(R);
    }
    mpfr_const_log2(x.v, MPFR_RNDN);
    mpfr_ui_div(y.v, 1, x.v, MPFR_RNDN);  // 1 / ln 2
    mpfr_sub_d(x.v, y.v, kLog2InverseLn2High, MPFR_RNDN);
    t.inverseLn2Low = mpfr_get_d(x.v, MPFR_RNDN);
    // log2(1 + r) = (1 / ln 2) (r - r^2/2 + r^3/3 - ...): a[k] = (-1)^(k+1) / ((k + 2) ln 2).
    for (int32_t k = 0; k < 5; ++k) {
        const long divisor = (k % 2 == 0) ? -(k + 2) : (k + 2);
        mpfr_div_si(x.v, y.v, divisor, MPFR_RNDN);
        t.series[k] = mpfr_get_d(x.v, MPFR_RNDN);
    }
    return t;
}

void PrintTable(const Log2Table& t) {
    std::printf(
        "// Generated by `cullkit-log2-check --table` (tools/log2-check, MPFR): do not edit. The layout and\n"
        "// the constants it follows are in log2_table.h.\n"
        "#include \"visibility/log2_table.h\"\n\nnamespace cullkit {\n\n"
        "// clang-format off\n"
        "const Log2Table kLog2Table = {\n");
    for (const double* column : {t.c, t.hi, t.lo, t.bound}) {
        std::printf("    {\n");
        for (int32_t j = 0; j < kLog2TableSize; j += 4)
            std::printf("        %a, %a, %a, %a,\n", column[j], column[j + 1], column[j + 2], column[j + 3]);
        std::printf("    },\n");
    }
    std::printf("    %a,\n    {", t.inverseLn2Low);
    for (int k = 0; k < 5; ++k) std::printf("%s%a", k ? ", " : "", t.series[k]);
    std::printf("},\n};\n// clang-format on\n\n}  // namespace cullkit\n");
}

bool SameTable(const Log2Table& a, const Log2Table& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- The exhaustive comparison ---------------------------------------------------------------------

struct Counts {
    uint64_t checked = 0, differ = 0, gaveWay = 0, seriesMisrounded = 0, sampled = 0, fastMisrounded = 0;
    uint64_t firstDiffer = 0;  // float bits of the first input that differed (0: none)
    void Add(const Counts& o) {
        checked += o.checked;
        differ += o.differ;
        gaveWay += o.gaveWay;
        seriesMisrounded += o.seriesMisrounded;
        sampled += o.sampled;
        fastMisrounded += o.fastMisrounded;
        if (!firstDiffer) firstDiffer = o.firstDiffer;
    }
};

// Every 1024th decided input is checked against MPFR (check 4).
constexpr uint32_t kSampleEvery = 1024;

void CheckRange(uint32_t begin, uint32_t end, Counts& out) {
    Counts c;
    for (uint32_t q = begin; q < end; ++q) {
        const double t = std::sqrt(static_cast<double>(FloatFromBits(q)));
        const double series = Log2Series(t);
        double fast = 0.0;
        const bool decided = Log2FastPath(t, fast);
        const double result = Log2(t);
        ++c.checked;
        if (Bits(result) != Bits(series) || (decided && Bits(fast) != Bits(result))) {
            ++c.differ;
            if (!c.firstDiffer) c.firstDiffer = q;
        }
        if (!decided) {
            ++c.gaveWay;
            if (Bits(series) != Bits(RoundedLog2(t))) ++c.seriesMisrounded;
        } else if (q % kSampleEvery == 0) {
            ++c.sampled;
            if (Bits(fast) != Bits(RoundedLog2(t))) ++c.fastMisrounded;
        }
    }
    out = c;
}

// The floats other than the positive finite ones, by class: the square root of a negative float is
// a NaN, of -0 is -0, of +0 is +0, of +inf is +inf, of a NaN a NaN. A handful of each.
uint64_t CheckClasses() {
    const uint32_t patterns[] = {
        0x00000000u, 0x80000000u,                            // +0, -0
        0x7F800000u, 0xFF800000u,                            // +inf, -inf
        0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FFFFFFFu,  // quiet and signalling NaNs of both signs
        0xFFFFFFFFu, 0xFF800001u, 0x80000001u, 0x807FFFFFu,
        0x80800000u, 0xBF800000u,  // negatives: subnormal, normal, -1, -max
        0xFF7FFFFFu,
    };
    uint64_t differ = 0;
    for (uint32_t p : patterns) {
        const double t = std::sqrt(static_cast<double>(FloatFromBits(p)));
        const double a = Log2(t), b = Log2Series(t);
        if (Bits(a) != Bits(b)) {
            std::printf("  differs for float %08x: Log2 %a, Log2Series %a\n", p, a, b);
            ++differ;
        }
    }
    return differ;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    bool table = false;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--table") == 0) {
            table = true;
        } else if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++k]));
        } else {
            std::fprintf(stderr, "usage: cullkit-log2-check [--table] [--threads N]\n");
            return 2;
        }
    }
    double maxReduced = 0.0;
    const Log2Table generated = GenerateTable(&maxReduced);
    const bool highPart = std::nearbyint(std::ldexp(1.0 / std::log(2.0), 8)) == std::ldexp(kLog2InverseLn2High, 8);
    if (table) {
        PrintTable(generated);
        return 0;
    }

    bool ok = true;
    std::printf("1. table: max |r| %a (bound %a): %s; compiled table %s the generated one\n", maxReduced,
                kLog2MaxReduced, maxReduced <= kLog2MaxReduced ? "within" : "BEYOND",
                SameTable(generated, kLog2Table) ? "equals" : "DIFFERS FROM");
    std::printf("   1 / ln 2's 9-bit upper part: %s\n", highPart ? "as rounded" : "WRONG");
    ok = ok && maxReduced <= kLog2MaxReduced && SameTable(generated, kLog2Table) && highPart;

    // 2 to 4 over the positive finite floats 0x00000001 .. 0x7F7FFFFF, in slices over the threads.
    constexpr uint32_t kFirst = 0x00000001u, kEnd = 0x7F800000u, kSlice = 1u << 22;
    std::atomic<uint32_t> next{kFirst};
    std::vector<Counts> perThread(static_cast<size_t>(threads));
    auto work = [&](Counts& total) {
        for (;;) {
            const uint32_t begin = next.fetch_add(kSlice);
            if (begin >= kEnd) break;
            Counts c;
            CheckRange(begin, std::min(kEnd, begin + kSlice), c);
            total.Add(c);
        }
    };
    std::vector<std::thread> pool;
    for (int w = 1; w < threads; ++w) pool.emplace_back(work, std::ref(perThread[static_cast<size_t>(w)]));
    work(perThread[0]);
    for (auto& th : pool) th.join();
    Counts all;
    for (const Counts& c : perThread) all.Add(c);

    std::printf("2. Log2 against Log2Series over the square roots of all %" PRIu64 " positive finite floats: %" PRIu64
                " differ",
                all.checked, all.differ);
    if (all.differ) std::printf(" (first at float %08" PRIx64 ")", all.firstDiffer);
    std::printf("\n");
    const uint64_t classDiffer = CheckClasses();
    std::printf("   the other floats by class (zeros, infinities, NaNs, negatives): %" PRIu64 " differ\n", classDiffer);
    std::printf("3. the fast path gave way for %" PRIu64 " inputs (%.4f%%); there Log2Series is misrounded for %" PRIu64
                " (against MPFR's correctly rounded log2)\n",
                all.gaveWay, 100.0 * static_cast<double>(all.gaveWay) / static_cast<double>(all.checked),
                all.seriesMisrounded);
    std::printf("4. a sample of %" PRIu64 " decided inputs (every %u-th float): %" PRIu64 " not correctly rounded\n",
                all.sampled, kSampleEvery, all.fastMisrounded);
    ok = ok && all.differ == 0 && classDiffer == 0 && all.fastMisrounded == 0;
    std::printf("%s\n", ok ? "log2 check: ok" : "log2 check: FAILED");
    return ok ? 0 : 1;
}

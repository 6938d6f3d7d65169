// The pieces of the vectorised block sort, compiled once per instruction set: the file that
// includes this header names its target in CK_SORT_TARGET ("avx2,..." or "...,avx512f,...")
// and supplies the arrangement of a partitioned vector (a policy with a static
// `Keys8 Arrange(Keys8 v, uint32 leftLanes)` that puts the left lanes first, in order, and the
// others after them). Everything here has internal linkage, so each including file gets its own
// copy compiled for its own target. See vector_sort.h for the contract.
//
// Codegen notes. The kernels use the compiler's vector types and builtins under per-function
// target attributes (no intrinsic headers, no C library declarations), and every 256-bit value
// lives in registers: the Windows stack is only 16-byte aligned and mingw does not realign it, so
// a spilled ymm register would fault. Kernels are leaf functions taking pointers and integers; the
// scalar driver holds no vector across a call.
#pragma once

#ifndef CK_SORT_TARGET
#error "define CK_SORT_TARGET before including sort/vector_sort_kernels.h"
#endif

#include "sort/intro_sort.h"
#include "sort/vector_sort.h"

namespace cullkit {

namespace {

typedef int32 Keys8 __attribute__((vector_size(32)));
typedef int32 Keys8Unaligned __attribute__((vector_size(32), aligned(4)));
typedef uint32 Bits8 __attribute__((vector_size(32)));
typedef float Floats8 __attribute__((vector_size(32)));

#define CK_SORT_INLINE __attribute__((target(CK_SORT_TARGET))) inline __attribute__((always_inline))
// Kernels start on a 64-byte boundary. Where the linker happens to put them otherwise decides how
// their long vector instructions fall across 64-byte lines, and that alone made the 128-key
// network take three times as long here in one link order as in another (the same objects, the
// sort 2.3x slower in all), so a change anywhere else in the library could have moved it.
#define CK_SORT_KERNEL __attribute__((target(CK_SORT_TARGET), noinline, aligned(64)))

constexpr int32 kLanes = 8;
constexpr int32 kLargestKey = 0x7FFFFFFF;
constexpr int32 kSmallestKey = -kLargestKey - 1;

// ---- Lanes ------------------------------------------------------------------------------------------

CK_SORT_INLINE Keys8 Load(const int32* p) { return *reinterpret_cast<const Keys8Unaligned*>(p); }
CK_SORT_INLINE void Store(int32* p, Keys8 v) { *reinterpret_cast<Keys8Unaligned*>(p) = v; }
CK_SORT_INLINE Keys8 Splat(int32 x) { return Keys8{x, x, x, x, x, x, x, x}; }
CK_SORT_INLINE Keys8 Min(Keys8 a, Keys8 b) { return a < b ? a : b; }
CK_SORT_INLINE Keys8 Max(Keys8 a, Keys8 b) { return a < b ? b : a; }
CK_SORT_INLINE Keys8 Reverse(Keys8 v) { return __builtin_ia32_permvarsi256(v, Keys8{7, 6, 5, 4, 3, 2, 1, 0}); }

// The smallest and the largest of the eight lanes, by halving in registers (a store to a local
// array would put a 256-bit value on the stack).
CK_SORT_INLINE int32 SmallestLane(Keys8 v) {
    v = Min(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
    v = Min(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
    v = Min(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
    return v[0];
}
CK_SORT_INLINE int32 LargestLane(Keys8 v) {
    v = Max(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
    v = Max(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
    v = Max(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
    return v[0];
}

// One compare-exchange stage inside a vector: lane i meets lane partner(i); the lanes `kHigh`
// names keep the larger key, the others the smaller. Written per stage so every shuffle and blend
// has constant lanes (vpshufd / vpermd, vpminsd, vpmaxsd, vpblendd). With AVX-512's lane masks
// (CK_SORT_MASKED_STAGES) the minimum and the maximum are each written to their own lanes only,
// which saves the blend: three operations a stage instead of four, in the stages that are most of
// a network's work.
#if defined(CK_SORT_MASKED_STAGES)
CK_SORT_INLINE Keys8 KeepLowAndHigh(Keys8 v, Keys8 partner, uint8 highLanes) {
#if defined(__clang__)
    const Keys8 low =
        __builtin_ia32_selectd_256(static_cast<uint8>(~highLanes), __builtin_elementwise_min(v, partner), v);
    return __builtin_ia32_selectd_256(highLanes, __builtin_elementwise_max(v, partner), low);
#else
    const Keys8 low = __builtin_ia32_pminsd256_mask(v, partner, v, static_cast<uint8>(~highLanes));
    return __builtin_ia32_pmaxsd256_mask(v, partner, low, highLanes);
#endif
}
#define CK_STAGE(v, p0, p1, p2, p3, p4, p5, p6, p7, b0, b1, b2, b3, b4, b5, b6, b7)                            \
    do {                                                                                                       \
        constexpr uint8 highLanes = ((b0) >= 8) | ((b1) >= 8) << 1 | ((b2) >= 8) << 2 | ((b3) >= 8) << 3 |     \
                                    ((b4) >= 8) << 4 | ((b5) >= 8) << 5 | ((b6) >= 8) << 6 | ((b7) >= 8) << 7; \
        static_assert((b0) % 8 == 0 && (b1) % 8 == 1 && (b2) % 8 == 2 && (b3) % 8 == 3 && (b4) % 8 == 4 &&     \
                          (b5) % 8 == 5 && (b6) % 8 == 6 && (b7) % 8 == 7,                                     \
                      "every lane keeps its own minimum or maximum");                                          \
        v = KeepLowAndHigh(v, __builtin_shufflevector(v, v, p0, p1, p2, p3, p4, p5, p6, p7), highLanes);       \
    } while (0)
#else
#define CK_STAGE(v, p0, p1, p2, p3, p4, p5, p6, p7, b0, b1, b2, b3, b4, b5, b6, b7)          \
    do {                                                                                     \
        const Keys8 partner = __builtin_shufflevector(v, v, p0, p1, p2, p3, p4, p5, p6, p7); \
        const Keys8 low = Min(v, partner), high = Max(v, partner);                           \
        v = __builtin_shufflevector(low, high, b0, b1, b2, b3, b4, b5, b6, b7);              \
    } while (0)
#endif

// A vector whose eight lanes form a bitonic sequence, sorted by half-cleaners at distance 4, 2, 1.
CK_SORT_INLINE Keys8 CleanBitonic(Keys8 v) {
    CK_STAGE(v, 4, 5, 6, 7, 0, 1, 2, 3, 0, 1, 2, 3, 12, 13, 14, 15);
    CK_STAGE(v, 2, 3, 0, 1, 6, 7, 4, 5, 0, 1, 10, 11, 4, 5, 14, 15);
    CK_STAGE(v, 1, 0, 3, 2, 5, 4, 7, 6, 0, 9, 2, 11, 4, 13, 6, 15);
    return v;
}

// The same, sorted descending: the larger key of every pair goes to the lower lane. A merge that
// meets this vector against an ascending one needs no reversal first.
CK_SORT_INLINE Keys8 CleanBitonicDescending(Keys8 v) {
    CK_STAGE(v, 4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7);
    CK_STAGE(v, 2, 3, 0, 1, 6, 7, 4, 5, 8, 9, 2, 3, 12, 13, 6, 7);
    CK_STAGE(v, 1, 0, 3, 2, 5, 4, 7, 6, 8, 1, 10, 3, 12, 5, 14, 7);
    return v;
}

// The eight lanes of one vector sorted: sorted pairs, pairs merged into fours by comparing each
// with its mirror, fours into eight the same way; every merge is followed by half-cleaners.
CK_SORT_INLINE Keys8 SortLanes(Keys8 v) {
    CK_STAGE(v, 1, 0, 3, 2, 5, 4, 7, 6, 0, 9, 2, 11, 4, 13, 6, 15);
    CK_STAGE(v, 3, 2, 1, 0, 7, 6, 5, 4, 0, 1, 10, 11, 4, 5, 14, 15);
    CK_STAGE(v, 1, 0, 3, 2, 5, 4, 7, 6, 0, 9, 2, 11, 4, 13, 6, 15);
    CK_STAGE(v, 7, 6, 5, 4, 3, 2, 1, 0, 0, 1, 2, 3, 12, 13, 14, 15);
    CK_STAGE(v, 2, 3, 0, 1, 6, 7, 4, 5, 0, 1, 10, 11, 4, 5, 14, 15);
    CK_STAGE(v, 1, 0, 3, 2, 5, 4, 7, 6, 0, 9, 2, 11, 4, 13, 6, 15);
    return v;
}

#undef CK_STAGE

// ---- Sorting network over registers ---------------------------------------------------------------

// Half-cleaners across vectors at distance kDistance: vector j meets vector j + kDistance for every
// j whose bit kDistance is clear, the smaller keys staying in j.
template <int32 kVectors, int32 kDistance>
CK_SORT_INLINE void CleanAcross(Keys8 (&v)[kVectors]) {
#pragma GCC unroll 16
    for (int32 j = 0; j < kVectors; ++j) {
        if (j & kDistance) continue;
        const Keys8 x = v[j], y = v[j + kDistance];
        v[j] = Min(x, y);
        v[j + kDistance] = Max(x, y);
    }
    if constexpr (kDistance > 1) CleanAcross<kVectors, kDistance / 2>(v);
}

// Merges the sorted runs of kRun vectors pairwise into sorted runs of 2 x kRun (bitonic merge: each
// key of the first run meets its mirror in the second, then half-cleaners across the vectors of
// each run and inside every vector).
template <int32 kVectors, int32 kRun, bool kCleanInside = true>
CK_SORT_INLINE void MergeRuns(Keys8 (&v)[kVectors]) {
#pragma GCC unroll 16
    for (int32 i = 0; i < kVectors / 2; ++i) {
        const int32 base = i / kRun * 2 * kRun, at = base + i % kRun, mirror = base + 2 * kRun - 1 - i % kRun;
        const Keys8 x = v[at];
        const Keys8 y = Reverse(v[mirror]);
        v[at] = Min(x, y);
        // Reversed back, so the second run is bitonic across its vectors too; a run of one vector
        // is bitonic either way.
        v[mirror] = kRun == 1 ? Max(x, y) : Reverse(Max(x, y));
    }
    if constexpr (kRun > 1) CleanAcross<kVectors, kRun / 2>(v);
    if constexpr (kCleanInside) {
#pragma GCC unroll 16
        for (int32 j = 0; j < kVectors; ++j) v[j] = CleanBitonic(v[j]);
    }
}

// Sorts the columns of v[]: lane c of every vector, taken from v[0] to v[kVectors - 1], comes out
// ascending. Batcher's odd-even merge sort over the vectors: min and max only, no shuffle, which
// is the cheapest way to the first sorted runs (19 compare-exchanges of whole vectors for eight
// vectors, 63 for sixteen, where sorting each vector inside costs six shuffled stages apiece).
struct ColumnNetwork {
    int32 count;
    int32 low[64], high[64];
};

constexpr ColumnNetwork MakeColumnNetwork(int32 inputs) {
    ColumnNetwork network{};
    for (int32 p = 1; p < inputs; p += p)
        for (int32 k = p; k > 0; k /= 2)
            for (int32 j = k % p; j + k < inputs; j += k + k)
                for (int32 i = 0; i < k && i + j + k < inputs; ++i)
                    if ((i + j) / (p + p) == (i + j + k) / (p + p)) {
                        network.low[network.count] = i + j;
                        network.high[network.count] = i + j + k;
                        ++network.count;
                    }
    return network;
}

template <int32 kVectors>
inline constexpr ColumnNetwork kColumnNetwork = MakeColumnNetwork(kVectors);
static_assert(kColumnNetwork<8>.count == 19 && kColumnNetwork<16>.count == 63, "Batcher's network sizes");

// One comparator a step, by recursion, so every index into v[] is a constant and v[] stays in
// registers.
template <int32 kVectors, int32 kStep = 0>
CK_SORT_INLINE void SortColumns(Keys8 (&v)[kVectors]) {
    if constexpr (kStep < kColumnNetwork<kVectors>.count) {
        constexpr int32 low = kColumnNetwork<kVectors>.low[kStep], high = kColumnNetwork<kVectors>.high[kStep];
        const Keys8 x = v[low], y = v[high];
        v[low] = Min(x, y);
        v[high] = Max(x, y);
        SortColumns<kVectors, kStep + 1>(v);
    }
}

// Transposes the 8 x 8 keys of v[kFirst .. kFirst + 7] (unpack by 32 and 64 bits, then swap
// 128-bit halves): afterwards v[kFirst + c] holds what was lane c of the eight vectors.
template <int32 kVectors, int32 kFirst>
CK_SORT_INLINE void Transpose8(Keys8 (&v)[kVectors]) {
    Keys8 t[8], u[8];
#pragma GCC unroll 8
    for (int32 k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(v[kFirst + k], v[kFirst + k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(v[kFirst + k], v[kFirst + k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 8
    for (int32 k = 0; k < 8; k += 4) {
        u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 8
    for (int32 c = 0; c < 4; ++c) {
        v[kFirst + c] = __builtin_shufflevector(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        v[kFirst + c + 4] = __builtin_shufflevector(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Sorts the 8 x kVectors keys of v[] (vector k holds keys 8k .. 8k + 7) but for the last step:
// first runs, then runs merged pairwise until one is left, whose vectors are left bitonic (one
// vector alone is sorted, which is bitonic too); CleanBitonic of each finishes it. The caller runs
// that step vector by vector as it stores them, so the last vectors need no temporaries while all
// are held. Every loop has constant bounds and unrolls completely before the compiler splits v[]
// into registers.
//
// First runs: for eight and sixteen vectors, sorted columns turned into rows (eight vectors: each
// column of eight becomes one sorted vector; sixteen: each column of sixteen becomes two, the
// upper half's transpose giving the second); for fewer, each vector sorted inside.
template <int32 kVectors>
CK_SORT_INLINE void SortVectorsButLastClean(Keys8 (&v)[kVectors]) {
    static_assert(kVectors <= 16, "one more merge level per doubling");
    if constexpr (kVectors == 8) {
        SortColumns<kVectors>(v);
        Transpose8<kVectors, 0>(v);
        MergeRuns<kVectors, 1>(v);
        MergeRuns<kVectors, 2>(v);
        MergeRuns<kVectors, 4, false>(v);
    } else if constexpr (kVectors == 16) {
        SortColumns<kVectors>(v);
        Transpose8<kVectors, 0>(v);
        Transpose8<kVectors, 8>(v);
        Keys8 rows[kVectors];
#pragma GCC unroll 16
        for (int32 c = 0; c < 8; ++c) {
            rows[2 * c] = v[c];
            rows[2 * c + 1] = v[8 + c];
        }
#pragma GCC unroll 16
        for (int32 k = 0; k < kVectors; ++k) v[k] = rows[k];
        MergeRuns<kVectors, 2>(v);
        MergeRuns<kVectors, 4>(v);
        MergeRuns<kVectors, 8, false>(v);
    } else {
#pragma GCC unroll 16
        for (int32 k = 0; k < kVectors; ++k) v[k] = SortLanes(v[k]);
        if constexpr (kVectors >= 2) MergeRuns<kVectors, 1, (kVectors > 2)>(v);
        if constexpr (kVectors >= 4) MergeRuns<kVectors, 2, false>(v);
    }
}

template <int32 kVectors>
CK_SORT_INLINE Keys8 LanesInside(int32 n, int32 k) {
    return Keys8{0, 1, 2, 3, 4, 5, 6, 7} < Splat(n - k * kLanes);
}

template <int32 kVectors>
CK_SORT_KERNEL void NetworkSort(int32* a, int32 n) {
    Keys8 v[kVectors];
#pragma GCC unroll 16
    for (int32 k = 0; k < kVectors; ++k) {
        const Keys8 inside = LanesInside<kVectors>(n, k);
        const Keys8 loaded = __builtin_ia32_maskloadd256(reinterpret_cast<const Keys8*>(a + k * kLanes), inside);
        v[k] = inside ? loaded : Splat(kLargestKey);
    }
    SortVectorsButLastClean<kVectors>(v);
    // The masks are made again rather than kept: held through the network they would take eight
    // of the sixteen registers and push the keys onto the stack. The empty asm hides that n is
    // unchanged, so the compiler cannot reuse the first masks instead.
    __asm__("" : "+r"(n));
#pragma GCC unroll 16
    for (int32 k = 0; k < kVectors; ++k)
        __builtin_ia32_maskstored256(reinterpret_cast<Keys8*>(a + k * kLanes), LanesInside<kVectors>(n, k),
                                     CleanBitonic(v[k]));
}

// Ranges of 2 .. kNetworkKeys keys, by the smallest network that holds them. kNetworkKeys is 64
// (eight vectors) with sixteen registers, 128 (sixteen) with the 32 of AVX-512.
template <int32 kNetworkKeys>
void SmallSort(int32* a, int32 n) {
    static_assert(kNetworkKeys == 64 || kNetworkKeys == 128, "a network of eight or sixteen vectors");
    if (n <= 8) {
        NetworkSort<1>(a, n);
    } else if (n <= 16) {
        NetworkSort<2>(a, n);
    } else if (n <= 32) {
        NetworkSort<4>(a, n);
    } else if (kNetworkKeys == 64 || n <= 64) {
        NetworkSort<8>(a, n);
    } else {
        NetworkSort<(kNetworkKeys == 128 ? 16 : 8)>(a, n);
    }
}

// ---- What a range is before it is sorted -----------------------------------------------------------

// One read of a range before any partition: its smallest and largest keys, which every range
// carries from then on (a range whose bounds meet is done, and a pivot at a bound says how to
// split), and whether it is ascending or descending already (each key against the next, equal
// neighbours allowed), which one read then finishes.
struct RangeFacts {
    int32 smallest, largest;
    bool ascending, descending;
};

// Assumes n >= 1. Reads nothing outside a[0 .. n - 1].
CK_SORT_KERNEL void ScanRange(const int32* a, int32 n, RangeFacts* facts) {
    Keys8 smallest = Splat(a[0]), largest = smallest, descents = {}, ascents = {};
    int32 i = 0;
    for (; n - i > kLanes; i += kLanes) {
        const Keys8 here = Load(a + i), next = Load(a + i + 1);
        smallest = Min(smallest, here);
        largest = Max(largest, here);
        descents |= here > next;
        ascents |= here < next;
    }
    int32 low = SmallestLane(smallest), high = LargestLane(largest);
    bool ascending = __builtin_ia32_movmskps256(reinterpret_cast<Floats8>(descents)) == 0;
    bool descending = __builtin_ia32_movmskps256(reinterpret_cast<Floats8>(ascents)) == 0;
    for (; i < n; ++i) {
        const int32 key = a[i];
        low = key < low ? key : low;
        high = key > high ? key : high;
        if (i + 1 < n) {
            ascending &= key <= a[i + 1];
            descending &= key >= a[i + 1];
        }
    }
    *facts = {low, high, ascending, descending};
}

// Reverses a[0 .. n - 1] in place: a descending range becomes ascending. Vectors from both ends
// while they do not meet, then single keys.
CK_SORT_KERNEL void ReverseRange(int32* a, int32 n) {
    int32 lo = 0, hi = n;
    for (; hi - lo >= 2 * kLanes; lo += kLanes, hi -= kLanes) {
        const Keys8 low = Load(a + lo), high = Load(a + hi - kLanes);
        Store(a + lo, Reverse(high));
        Store(a + hi - kLanes, Reverse(low));
    }
    for (; hi - lo >= 2; ++lo, --hi) {
        const int32 t = a[lo];
        a[lo] = a[hi - 1];
        a[hi - 1] = t;
    }
}

// ---- Ranges of two keys -------------------------------------------------------------------------------

// Whether every key of a[0 .. n - 1] is `smaller` or `larger` (smaller < larger); if so, the range
// is rewritten sorted: as many copies of `smaller` as it held, then `larger`. A partition would
// separate the two keys too, but a read that counts and a write of two runs cost a fraction of
// its compress-and-store per vector; this is the last pass over every range that few distinct
// values or a skewed distribution leave with two keys. A third key stops the read where it is
// met (most often within the first vectors) and leaves the range as it was. Serves where the
// partition is the slow one (see kSortTwoKeysApart). Assumes n >= 8.
CK_SORT_KERNEL bool SortIfTwoKeys(int32* a, int32 n, int32 smaller, int32 larger) {
    const Keys8 low = Splat(smaller), high = Splat(larger);
    Keys8 lowCount = {};  // minus the keys equal to `smaller`, per lane
    int32 i = 0;
    for (; n - i >= kLanes; i += kLanes) {
        const Keys8 v = Load(a + i);
        const Keys8 isLow = v == low;
        if (__builtin_ia32_movmskps256(reinterpret_cast<Floats8>(isLow | (v == high))) != 0xFF) return false;
        lowCount += isLow;
    }
    int32 lows = 0;
    for (; i < n; ++i) {
        if (a[i] != smaller && a[i] != larger) return false;
        lows += a[i] == smaller;
    }
    lowCount += __builtin_shufflevector(lowCount, lowCount, 4, 5, 6, 7, 0, 1, 2, 3);
    lowCount += __builtin_shufflevector(lowCount, lowCount, 2, 3, 0, 1, 6, 7, 4, 5);
    lowCount += __builtin_shufflevector(lowCount, lowCount, 1, 0, 3, 2, 5, 4, 7, 6);
    lows -= lowCount[0];
    // Vectors of `smaller` up to the last whole vector before the boundary, one vector across it
    // (its lanes below the boundary `smaller`), then vectors of `larger`; the last keys one by one.
    const Keys8 boundary = Splat(lows);
    int32 k = 0;
    for (; n - k >= kLanes; k += kLanes) {
        const Keys8 lanes = Keys8{0, 1, 2, 3, 4, 5, 6, 7} + Splat(k);
        Store(a + k, lanes < boundary ? low : high);
    }
    for (; k < n; ++k) a[k] = k < lows ? smaller : larger;
    return true;
}

// ---- Partition ------------------------------------------------------------------------------------

// Every partition also finds the one bound of a part that the pivot does not give: with keys
// below the pivot going left, the largest left key (the right part's smallest is the pivot, a key
// of it); with keys not above the pivot going left, the smallest right key (the left part holds
// only the pivot's key then). The bound starts at the far end of the key range and each placed
// key may move it; a lane that holds no key holds that far end, which moves nothing.
template <bool kLessEqual>
CK_SORT_INLINE int32 BoundStart() {
    return kLessEqual ? kLargestKey : kSmallestKey;
}

// Which lanes go left (a bit per lane), with the bound moved by this vector's keys.
template <bool kLessEqual>
CK_SORT_INLINE uint32 LeftLanes(Keys8 v, Keys8 pivot, Keys8& bound) {
    if (kLessEqual) {
        const Keys8 right = v > pivot;
        bound = Min(bound, right ? v : Splat(kLargestKey));
        return ~static_cast<uint32>(__builtin_ia32_movmskps256(reinterpret_cast<Floats8>(right))) & 0xFFu;
    }
    const Keys8 left = v < pivot;
    bound = Max(bound, left ? v : Splat(kSmallestKey));
    return static_cast<uint32>(__builtin_ia32_movmskps256(reinterpret_cast<Floats8>(left)));
}

template <bool kLessEqual>
CK_SORT_INLINE int32 BoundOfLanes(Keys8 bound) {
    return kLessEqual ? SmallestLane(bound) : LargestLane(bound);
}

// Partition step of one vector: its left keys are written at a[*leftEnd ..] and its right keys
// end at a[*rightBegin - 1]. Both stores write all eight lanes; the caller guarantees eight free
// slots on each side, so the lanes beyond the keys land on slots already read.
template <class Arrange, bool kLessEqual>
CK_SORT_INLINE void PlaceVector(int32* a, Keys8 v, Keys8 pivot, int32& leftEnd, int32& rightBegin, Keys8& bound) {
    const uint32 left = LeftLanes<kLessEqual>(v, pivot, bound);
    const Keys8 arranged = Arrange::Arrange(v, left);
    const int32 count = __builtin_popcount(left);
    Store(a + leftEnd, arranged);
    Store(a + rightBegin - kLanes, arranged);
    leftEnd += count;
    rightBegin -= kLanes - count;
}

// The last keys of a partition, fewer than a vector: read at once (the lanes past them are not
// loaded and hold the bound's start, see BoundStart), then placed as one vector whose lanes past
// the keys go nowhere: its left keys after the left part (a whole vector stored: the free slots
// hold the keys still in registers, at least a vector's worth, and the keys just read), its right
// keys before the right part (a masked store of the keys' lanes only, so the right part is not
// touched). A scalar loop here cost a branch per key that random keys mispredict half the time,
// in every partition, which the small ranges near the networks pay most. Assumes the free slots
// a[leftEnd .. rightBegin) hold at least a vector more than the readTo - readFrom < 8 keys.
template <class Arrange, bool kLessEqual>
CK_SORT_INLINE void PlaceTailVector(int32* a, Keys8 pivot, int32 readFrom, int32 readTo, int32& leftEnd,
                                    int32& rightBegin, Keys8& bound) {
    const int32 keys = readTo - readFrom;
    const Keys8 inside = Keys8{0, 1, 2, 3, 4, 5, 6, 7} < Splat(keys);
    const Keys8 loaded = __builtin_ia32_maskloadd256(reinterpret_cast<const Keys8*>(a + readFrom), inside);
    const Keys8 v = inside ? loaded : Splat(BoundStart<kLessEqual>());
    const uint32 left = LeftLanes<kLessEqual>(v, pivot, bound) & ((1u << keys) - 1);
    const Keys8 arranged = Arrange::Arrange(v, left);
    const int32 count = __builtin_popcount(left);
    Store(a + leftEnd, arranged);
    // Lanes 0 .. keys - 1 end at rightBegin: the right keys (lanes count .. keys - 1) land right
    // before the right part, the left ones below them on free slots.
    __builtin_ia32_maskstored256(reinterpret_cast<Keys8*>(a + rightBegin - keys), inside, arranged);
    leftEnd += count;
    rightBegin -= keys - count;
}

// Vectors read, and held at each end, per partition step: two, as two held at each end, two in
// flight, two read ahead, the pivot, the bound and temporaries fill the sixteen registers.
constexpr int32 kPartitionUnroll = 2;
constexpr int32 kPartitionStep = kPartitionUnroll * kLanes;

// Partitions a[0] .. a[n - 1] in place around `pivot`: afterwards the keys below it (kLessEqual:
// not above it) fill a[0] .. a[m - 1] and the others a[m] .. a[n - 1]; answers m, and in *bound
// the largest left key (kLessEqual: the smallest right key; the far end of the key range when that
// part is empty). Assumes n >= 3 * kPartitionStep.
//
// The first and last kPartitionStep keys are held in registers, which leaves that many free slots
// at each end. The keys of a step are read one step ahead of their placing: each step reads the
// next vectors from the side with fewer free slots, then places the vectors the step before read.
// The read then waits only for the free slots as they stood before the placing, so the chain from
// one step's counts to the next step's loads spans two steps instead of one. With 3 x
// kPartitionStep slots free at each decision (the held keys and the keys in flight), the side with
// fewer has at most 1.5 x kPartitionStep; after the read both have at least kPartitionStep, which
// leaves eight free on both sides for each of the two vectors placed: its left keys go after the
// left part, its right keys before the right part. The last vectors are read one at a time by the
// same rule (3 x kPartitionStep free still), the last keys as one vector (PlaceTailVector); the
// vectors in flight and the held ones then fill the slots left between the parts.
template <class Arrange, bool kLessEqual>
CK_SORT_INLINE int32 PartitionRange(int32* a, int32 n, int32 pivotKey, int32* bound) {
    static_assert(kPartitionUnroll == 2, "the held vectors are named");
    const Keys8 pivot = Splat(pivotKey);
    Keys8 lanesBound = Splat(BoundStart<kLessEqual>());
    const Keys8 first0 = Load(a), first1 = Load(a + kLanes);
    const Keys8 last0 = Load(a + n - 2 * kLanes), last1 = Load(a + n - kLanes);
    int32 leftEnd = 0, rightBegin = n;                             // a[0 .. leftEnd) left, a[rightBegin .. n) right
    int32 readFrom = kPartitionStep, readTo = n - kPartitionStep;  // a[readFrom .. readTo) not read yet
    // Which side to read is a coin toss on random keys: chosen by arithmetic, not a branch.
    const auto readStep = [&](int32 keys) {
        const int32 fromLeft = readFrom - leftEnd <= rightBegin - readTo;
        const int32 at = fromLeft ? readFrom : readTo - keys;
        readFrom += fromLeft * keys;
        readTo -= (1 - fromLeft) * keys;
        return at;
    };
    int32 at = readStep(kPartitionStep);
    Keys8 flight0 = Load(a + at), flight1 = Load(a + at + kLanes);
    while (readTo - readFrom >= kPartitionStep) {
        at = readStep(kPartitionStep);
        const Keys8 next0 = Load(a + at), next1 = Load(a + at + kLanes);
        PlaceVector<Arrange, kLessEqual>(a, flight0, pivot, leftEnd, rightBegin, lanesBound);
        PlaceVector<Arrange, kLessEqual>(a, flight1, pivot, leftEnd, rightBegin, lanesBound);
        flight0 = next0;
        flight1 = next1;
    }
    while (readTo - readFrom >= kLanes) {
        at = readStep(kLanes);
        PlaceVector<Arrange, kLessEqual>(a, Load(a + at), pivot, leftEnd, rightBegin, lanesBound);
    }
    PlaceTailVector<Arrange, kLessEqual>(a, pivot, readFrom, readTo, leftEnd, rightBegin, lanesBound);
    // The free slots a[leftEnd .. rightBegin) now number exactly the keys in registers, a multiple
    // of eight. Each vector but the last takes slots at both ends of them; the last fills the
    // eight between.
    PlaceVector<Arrange, kLessEqual>(a, flight0, pivot, leftEnd, rightBegin, lanesBound);
    PlaceVector<Arrange, kLessEqual>(a, flight1, pivot, leftEnd, rightBegin, lanesBound);
    PlaceVector<Arrange, kLessEqual>(a, first0, pivot, leftEnd, rightBegin, lanesBound);
    PlaceVector<Arrange, kLessEqual>(a, first1, pivot, leftEnd, rightBegin, lanesBound);
    PlaceVector<Arrange, kLessEqual>(a, last0, pivot, leftEnd, rightBegin, lanesBound);
    const uint32 left = LeftLanes<kLessEqual>(last1, pivot, lanesBound);
    Store(a + leftEnd, Arrange::Arrange(last1, left));
    *bound = BoundOfLanes<kLessEqual>(lanesBound);
    return leftEnd + __builtin_popcount(left);
}

static_assert(kVectorSortNetworkKeys >= 3 * kPartitionStep, "ranges partitioned with AVX2 hold three steps");

// Both partitions of one instruction set, as leaf functions the driver calls.
template <class Arrange>
struct Partitions {
    CK_SORT_KERNEL static int32 Less(int32* a, int32 n, int32 pivot, int32* largestLeft) {
        return PartitionRange<Arrange, false>(a, n, pivot, largestLeft);
    }
    CK_SORT_KERNEL static int32 LessEqual(int32* a, int32 n, int32 pivot, int32* smallestRight) {
        return PartitionRange<Arrange, true>(a, n, pivot, smallestRight);
    }
};

// ---- Driver ---------------------------------------------------------------------------------------

CK_INLINE int32 MedianOfThree(int32 x, int32 y, int32 z) {
    const int32 low = x < y ? x : y, high = x < y ? y : x;
    const int32 upper = high < z ? high : z;
    return low < upper ? upper : low;
}

// A key of the range near its median: the median of the medians of three spread triples (Tukey's
// ninther). Sorted, descending and organ-pipe ranges get a central pivot; ranges built to defeat
// it run into the depth limit. Assumes n > 64.
CK_INLINE int32 Ninther(const int32* a, int32 n) {
    const int32 step = n / 8, mid = n / 2;
    return MedianOfThree(MedianOfThree(a[0], a[step], a[2 * step]), MedianOfThree(a[mid - step], a[mid], a[mid + step]),
                         MedianOfThree(a[n - 1 - 2 * step], a[n - 1 - step], a[n - 1]));
}

// From this many keys on, the pivot is the median of three ninthers over the three thirds of the
// range (27 keys): closer to the median, so fewer partition levels, for a cost that does not
// matter at this size.
constexpr int32 kWidePivotSampleKeys = 4096;

CK_INLINE int32 ChoosePivot(const int32* a, int32 n) {
    if (n < kWidePivotSampleKeys) return Ninther(a, n);
    const int32 third = n / 3;
    return MedianOfThree(Ninther(a, third), Ninther(a + third, third), Ninther(a + 2 * third, n - 2 * third));
}

// A range still to sort, with its smallest and largest keys (exact: keys of the range).
struct PendingRange {
    int32 lo, hi;  // a[lo .. hi)
    int32 depthLimit;
    int32 smallest, largest;
};

// The driver always goes on with the smaller part and keeps the larger one pending, so a pending
// range is at least as large as the range worked on: at d pending ranges that range holds at
// most n / 2^d keys, and with n < 2^31 no more than 31 are ever pending.
constexpr int32 kMaxPendingRanges = 32;

// Every range knows its smallest and largest key: the first read finds them for the block, and
// each partition passes them on (a part's bound is the parent's, the pivot, or the one the
// partition found). That decides much without touching a key:
// - bounds that meet: every key is equal, the range is done (all-equal blocks, and the ranges
//   that few distinct values or a skewed distribution leave behind);
// - a pivot equal to the smallest key: the keys equal to it go left in one step, where they are
//   done;
// - a pivot equal to the largest key: the right part holds only keys equal to it, done.
// Ranges that are ascending or descending from the start take one read (and a reversal).
template <class Arrange>
void VectorSort(int32* a, int32 n, int32 depthLimit) {
    if (n < 2) return;
    RangeFacts facts;
    ScanRange(a, n, &facts);
    if (facts.ascending) return;
    if (facts.descending) {
        ReverseRange(a, n);
        return;
    }
    PendingRange pending[kMaxPendingRanges];
    int32 pendingCount = 0;
    PendingRange r = {0, n, depthLimit, facts.smallest, facts.largest};
    for (;;) {
        while (r.hi - r.lo > Arrange::kNetworkKeys && r.smallest != r.largest) {
            if (r.depthLimit == 0) {
                HeapSort(a, r.lo, r.hi - 1);
                r.lo = r.hi;
                break;
            }
            --r.depthLimit;
            const int32 pivot = ChoosePivot(a + r.lo, r.hi - r.lo);
            // A pivot at a bound: the range may hold its two bounds alone.
            if (Arrange::kSortTwoKeysApart && (pivot == r.smallest || pivot == r.largest) &&
                SortIfTwoKeys(a + r.lo, r.hi - r.lo, r.smallest, r.largest)) {
                r.lo = r.hi;
                break;
            }
            if (pivot == r.smallest) {
                // Keys above the smallest exist (the bounds differ), so the right part is not empty.
                int32 smallestRight;
                r.lo += Partitions<Arrange>::LessEqual(a + r.lo, r.hi - r.lo, pivot, &smallestRight);
                r.smallest = smallestRight;
                continue;
            }
            // The smallest key lies below the pivot, so the left part is not empty.
            int32 largestLeft;
            const int32 mid = r.lo + Partitions<Arrange>::Less(a + r.lo, r.hi - r.lo, pivot, &largestLeft);
            // a[lo .. mid) < pivot <= a[mid .. hi); the pivot is a key of the right part.
            const PendingRange leftPart = {r.lo, mid, r.depthLimit, r.smallest, largestLeft};
            const PendingRange rightPart = {mid, r.hi, r.depthLimit, pivot, r.largest};
            if (pivot == r.largest) {
                r = leftPart;
                continue;
            }
            const bool leftSmaller = mid - r.lo < r.hi - mid;
            pending[pendingCount++] = leftSmaller ? rightPart : leftPart;
            r = leftSmaller ? leftPart : rightPart;
        }
        if (r.hi - r.lo >= 2 && r.smallest != r.largest) SmallSort<Arrange::kNetworkKeys>(a + r.lo, r.hi - r.lo);
        if (pendingCount == 0) return;
        r = pending[--pendingCount];
    }
}

}  // namespace

}  // namespace cullkit

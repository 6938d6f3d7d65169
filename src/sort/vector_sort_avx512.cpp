// The vectorised block sort for processors with AVX-512 (F, VL, DQ, BW): the same sort, with a
// vector's keys arranged for the partition by compress and expand in registers instead of the
// table, and the networks compiled with the wider instruction set.
#define CK_SORT_TARGET "avx2,bmi,bmi2,popcnt,avx512f,avx512vl,avx512dq,avx512bw"
#define CK_SORT_MASKED_STAGES
#include "sort/vector_sort_kernels.h"

namespace cullkit {

namespace {

// The partition with 512-bit vectors: sixteen keys a step, their "goes left" lanes a mask
// register, the left keys compressed to the bottom of one register and the right keys to the
// bottom of another. Both compress into registers and are stored from there (compress straight to
// memory cost 1.46 ns per key on this processor, against 0.13 in registers). The left keys are
// stored as a whole vector, the right ones by a masked store of exactly their lanes.
typedef int32 Keys16 __attribute__((vector_size(64)));
typedef int32 Keys16Unaligned __attribute__((vector_size(64), aligned(4)));

constexpr int32 kWideLanes = 16;

CK_SORT_INLINE Keys16 LoadWide(const int32* p) { return *reinterpret_cast<const Keys16Unaligned*>(p); }
CK_SORT_INLINE void StoreWide(int32* p, Keys16 v) { *reinterpret_cast<Keys16Unaligned*>(p) = v; }
CK_SORT_INLINE Keys16 SplatWide(int32 x) { return Keys16{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}; }

// Lane-wise minimum and maximum of a and b in the lanes of `mask`, src elsewhere. GCC and clang
// (which builds the fuzz targets) spell the masked forms differently.
CK_SORT_INLINE Keys16 MaskedMinWide(Keys16 src, uint16 mask, Keys16 a, Keys16 b) {
#if defined(__clang__)
    return __builtin_ia32_selectd_512(mask, __builtin_elementwise_min(a, b), src);
#else
    return __builtin_ia32_pminsd512_mask(a, b, src, mask);
#endif
}
CK_SORT_INLINE Keys16 MaskedMaxWide(Keys16 src, uint16 mask, Keys16 a, Keys16 b) {
#if defined(__clang__)
    return __builtin_ia32_selectd_512(mask, __builtin_elementwise_max(a, b), src);
#else
    return __builtin_ia32_pmaxsd512_mask(a, b, src, mask);
#endif
}

// Partition step of one vector: the left keys go to a[leftEnd ..], the right keys end at
// a[rightBegin - 1]; the bound (see BoundStart) moves by the lanes of its part, under the mask.
// Assumes sixteen free slots from leftEnd on and 16 - (left keys) before rightBegin. The left
// store comes first: on the last vector its unused lanes fall where the right keys then go.
template <bool kLessEqual>
CK_SORT_INLINE void PlaceWide(int32* a, Keys16 v, Keys16 pivot, int32& leftEnd, int32& rightBegin, Keys16& bound) {
    const uint16 left = __builtin_ia32_cmpd512_mask(v, pivot, kLessEqual ? 2 : 1, 0xFFFF);  // LE : LT
    const int32 count = __builtin_popcount(left);
    const Keys16 leftKeys = __builtin_ia32_compresssi512_mask(v, v, left);
    const Keys16 rightKeys = __builtin_ia32_compresssi512_mask(v, v, static_cast<uint16>(~left));
    if (kLessEqual) {
        bound = MaskedMinWide(bound, static_cast<uint16>(~left), bound, v);
    } else {
        bound = MaskedMaxWide(bound, left, bound, v);
    }
    StoreWide(a + leftEnd, leftKeys);
    rightBegin -= kWideLanes - count;
    __builtin_ia32_storedqusi512_mask(a + rightBegin, rightKeys, static_cast<uint16>((1u << (kWideLanes - count)) - 1));
    leftEnd += count;
}

// The last keys of a wide partition, fewer than sixteen, as PlaceTailVector places them: read at
// once under a mask (the other lanes hold the bound's start), the left keys stored as a whole
// vector after the left part, the right keys by a masked store of exactly their lanes. Assumes
// the free slots a[leftEnd .. rightBegin) hold at least sixteen more than the keys.
template <bool kLessEqual>
CK_SORT_INLINE void PlaceWideTail(int32* a, Keys16 pivot, int32 readFrom, int32 readTo, int32& leftEnd,
                                  int32& rightBegin, Keys16& bound) {
    const int32 keys = readTo - readFrom;
    const uint16 inside = static_cast<uint16>((1u << keys) - 1);
    const Keys16 v = __builtin_ia32_loaddqusi512_mask(a + readFrom, SplatWide(BoundStart<kLessEqual>()), inside);
    const uint16 left = __builtin_ia32_cmpd512_mask(v, pivot, kLessEqual ? 2 : 1, inside);  // LE : LT
    const uint16 right = static_cast<uint16>(~left & inside);
    const int32 count = __builtin_popcount(left);
    const Keys16 leftKeys = __builtin_ia32_compresssi512_mask(v, v, left);
    const Keys16 rightKeys = __builtin_ia32_compresssi512_mask(v, v, right);
    if (kLessEqual) {
        bound = MaskedMinWide(bound, right, bound, v);
    } else {
        bound = MaskedMaxWide(bound, left, bound, v);
    }
    StoreWide(a + leftEnd, leftKeys);
    rightBegin -= keys - count;
    __builtin_ia32_storedqusi512_mask(a + rightBegin, rightKeys, static_cast<uint16>((1u << (keys - count)) - 1));
    leftEnd += count;
}

// Vectors read a step, and held at each end: four, as the 32 registers hold eight held vectors,
// the four read, the pivot and temporaries. Each step's chain (free slots decide where the next
// read comes from, and they depend on the previous vectors' counts) is then paid once per 64 keys.
constexpr int32 kWideUnroll = 4;

// PartitionRange (vector_sort_kernels.h) with sixteen lanes: kWideUnroll vectors held at each end,
// as many read a step from the side with fewer free slots, then single vectors, then the last keys
// as one masked vector (PlaceWideTail), then the held vectors into the slots left between the
// parts. Assumes n >= 2 * kWideUnroll * 16.
template <bool kLessEqual>
CK_SORT_INLINE int32 PartitionWide(int32* a, int32 n, int32 pivotKey, int32* bound) {
    const Keys16 pivot = SplatWide(pivotKey);
    Keys16 lanesBound = SplatWide(BoundStart<kLessEqual>());
    constexpr int32 kStep = kWideUnroll * kWideLanes;
    Keys16 first[kWideUnroll], last[kWideUnroll];
#pragma GCC unroll 4
    for (int32 k = 0; k < kWideUnroll; ++k) {
        first[k] = LoadWide(a + k * kWideLanes);
        last[k] = LoadWide(a + n - kStep + k * kWideLanes);
    }
    int32 leftEnd = 0, rightBegin = n;
    int32 readFrom = kStep, readTo = n - kStep;
    const auto readStep = [&](int32 keys) {
        const int32 fromLeft = readFrom - leftEnd <= rightBegin - readTo;
        const int32 at = fromLeft ? readFrom : readTo - keys;
        readFrom += fromLeft * keys;
        readTo -= (1 - fromLeft) * keys;
        return at;
    };
    // Read a step ahead of placing, as the AVX2 partition does (see PartitionRange): the step in
    // flight is read before the one before it is placed. A range too short for a step in flight
    // besides the held keys goes without.
    Keys16 flight[kWideUnroll];
    const bool inFlight = readTo - readFrom >= kStep;
    if (inFlight) {
        const int32 at = readStep(kStep);
#pragma GCC unroll 4
        for (int32 k = 0; k < kWideUnroll; ++k) flight[k] = LoadWide(a + at + k * kWideLanes);
    }
    while (readTo - readFrom >= kStep) {
        const int32 at = readStep(kStep);
        Keys16 next[kWideUnroll];
#pragma GCC unroll 4
        for (int32 k = 0; k < kWideUnroll; ++k) next[k] = LoadWide(a + at + k * kWideLanes);
#pragma GCC unroll 4
        for (int32 k = 0; k < kWideUnroll; ++k) {
            PlaceWide<kLessEqual>(a, flight[k], pivot, leftEnd, rightBegin, lanesBound);
            flight[k] = next[k];
        }
    }
    while (readTo - readFrom >= kWideLanes) {
        const int32 at = readStep(kWideLanes);
        PlaceWide<kLessEqual>(a, LoadWide(a + at), pivot, leftEnd, rightBegin, lanesBound);
    }
    PlaceWideTail<kLessEqual>(a, pivot, readFrom, readTo, leftEnd, rightBegin, lanesBound);
    if (inFlight) {
#pragma GCC unroll 4
        for (int32 k = 0; k < kWideUnroll; ++k)
            PlaceWide<kLessEqual>(a, flight[k], pivot, leftEnd, rightBegin, lanesBound);
    }
#pragma GCC unroll 4
    for (int32 k = 0; k < kWideUnroll; ++k) PlaceWide<kLessEqual>(a, first[k], pivot, leftEnd, rightBegin, lanesBound);
#pragma GCC unroll 4
    for (int32 k = 0; k < kWideUnroll; ++k) PlaceWide<kLessEqual>(a, last[k], pivot, leftEnd, rightBegin, lanesBound);
    const Keys8 low = __builtin_shufflevector(lanesBound, lanesBound, 0, 1, 2, 3, 4, 5, 6, 7);
    const Keys8 high = __builtin_shufflevector(lanesBound, lanesBound, 8, 9, 10, 11, 12, 13, 14, 15);
    *bound = BoundOfLanes<kLessEqual>(kLessEqual ? Min(low, high) : Max(low, high));
    return leftEnd;
}

// The policy of this file: its partitions are the wide ones above, and with 32 vector registers
// the network holds sixteen vectors (128 keys), which saves the partition step from 128 to 64.
struct WideCompress {
    static constexpr int32 kNetworkKeys = 2 * kVectorSortNetworkKeys;
    // The compress partition separates two keys about as fast as a count and a rewrite would (no
    // gain in blocks of 65,536 of two or 16 values here), so it keeps doing so.
    static constexpr bool kSortTwoKeysApart = false;
};

template <>
struct Partitions<WideCompress> {
    CK_SORT_KERNEL static int32 Less(int32* a, int32 n, int32 pivot, int32* largestLeft) {
        return PartitionWide<false>(a, n, pivot, largestLeft);
    }
    CK_SORT_KERNEL static int32 LessEqual(int32* a, int32 n, int32 pivot, int32* smallestRight) {
        return PartitionWide<true>(a, n, pivot, smallestRight);
    }
};

static_assert(WideCompress::kNetworkKeys >= 2 * kWideUnroll * kWideLanes, "the wide partition holds this many keys");

}  // namespace

void VectorSortAvx512(int32* a, int32 n, int32 depthLimit) { VectorSort<WideCompress>(a, n, depthLimit); }

}  // namespace cullkit

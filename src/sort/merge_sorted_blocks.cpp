// Merge of sorted blocks with AVX2: see merge_sorted_blocks.h. The lanes and the bitonic steps are
// the block sort's (vector_sort_kernels.h), compiled here for AVX2.
#define CK_SORT_TARGET "avx2,bmi,bmi2,popcnt"
#include "sort/merge_sorted_blocks.h"

#include "sort/vector_sort_kernels.h"

namespace cullkit {

namespace {

// Whether a[0] .. a[n - 1] is ascending: each vector against the same vector one key further on,
// then the last keys one by one. Nothing past a[n - 1] is read.
CK_SORT_INLINE bool RunSorted(const int32* a, int64 n) {
    Keys8 descents = {};
    int64 i = 0;
    for (; i + kLanes < n; i += kLanes) descents |= Load(a + i) > Load(a + i + 1);
    if (__builtin_ia32_movmskps256(reinterpret_cast<Floats8>(descents)) != 0) return false;
    for (; i + 1 < n; ++i)
        if (a[i] > a[i + 1]) return false;
    return true;
}

// The next eight keys of a run that has `left` >= 1 keys from p on. Past its end the lanes are not
// read (masked load) and hold the largest key, which sorts after every key of the run; the merge
// stores only as many keys as the runs hold, so a lane of padding never reaches the output.
CK_SORT_INLINE Keys8 LoadPadded(const int32* p, int64 left) {
    if (CK_LIKELY(left >= kLanes)) return Load(p);
    const Keys8 inside = Keys8{0, 1, 2, 3, 4, 5, 6, 7} < Splat(static_cast<int32>(left));
    const Keys8 loaded = __builtin_ia32_maskloadd256(reinterpret_cast<const Keys8*>(p), inside);
    return inside ? loaded : Splat(kLargestKey);
}

// Stores the first min(8, room) lanes of v at p; room >= 1.
CK_SORT_INLINE void StoreUpTo(int32* p, Keys8 v, int64 room) {
    if (CK_LIKELY(room >= kLanes)) {
        Store(p, v);
        return;
    }
    const Keys8 inside = Keys8{0, 1, 2, 3, 4, 5, 6, 7} < Splat(static_cast<int32>(room));
    __builtin_ia32_maskstored256(reinterpret_cast<Keys8*>(p), inside, v);
}

// The eight keys of a run that end at p (exclusive), the run holding `left` >= 1 keys before p.
// Before the run's start the lanes are not read and hold the smallest key, which sorts before
// every key of the run; the merge from the top never stores them.
CK_SORT_INLINE Keys8 LoadPaddedBelow(const int32* p, int64 left) {
    if (CK_LIKELY(left >= kLanes)) return Load(p - kLanes);
    const Keys8 inside = Keys8{0, 1, 2, 3, 4, 5, 6, 7} >= Splat(static_cast<int32>(kLanes - left));
    const Keys8 loaded = __builtin_ia32_maskloadd256(reinterpret_cast<const Keys8*>(p - kLanes), inside);
    return inside ? loaded : Splat(-kLargestKey - 1);
}

// Stores the last min(8, room) lanes of v so that they end at `end` (exclusive); room >= 1.
CK_SORT_INLINE void StoreEndingAt(int32* end, Keys8 v, int64 room) {
    if (CK_LIKELY(room >= kLanes)) {
        Store(end - kLanes, v);
        return;
    }
    const Keys8 inside = Keys8{0, 1, 2, 3, 4, 5, 6, 7} >= Splat(static_cast<int32>(kLanes - room));
    __builtin_ia32_maskstored256(reinterpret_cast<Keys8*>(end - kLanes), inside, v);
}

// A run's next key from the bottom, or a value above every key once the run is used up; and its
// next key from the top, or a value below every key.
constexpr int64 kAboveEveryKey = int64{1} << 32;
constexpr int64 kBelowEveryKey = -(int64{1} << 32);
CK_SORT_INLINE int64 NextUp(const int32* run, int64 at, int64 n) { return at < n ? run[at] : kAboveEveryKey; }
CK_SORT_INLINE int64 NextDown(const int32* run, int64 left) { return left > 0 ? run[left - 1] : kBelowEveryKey; }

// An ascending vector and a descending one merged (bitonic: lane against lane, then
// half-cleaners): the eight smallest keys come out in `low`, the eight largest in `high`. The part
// a merge keeps comes out descending, ready to meet the next vector with no reversal on the chain
// of dependent steps; the part it stores comes out ascending.
template <bool kKeepHigh>
CK_SORT_INLINE void MergeVectors(Keys8 ascending, Keys8 descending, Keys8& low, Keys8& high) {
    const Keys8 smaller = Min(ascending, descending), larger = Max(ascending, descending);
    low = kKeepHigh ? CleanBitonic(smaller) : CleanBitonicDescending(smaller);
    high = kKeepHigh ? CleanBitonicDescending(larger) : CleanBitonic(larger);
}

// Merges the sorted runs x[0 .. nx) and y[0 .. ny) (nx, ny >= 1) into out[0 .. nx + ny).
//
// Two merges run at once, one from the bottom and one from the top, so the two chains of
// dependent steps overlap (each step waits for the previous one's merge network). The bottom one
// holds two vectors, stores the eight smallest keys of their merge and keeps the eight largest,
// and takes its next vector from the run whose next key is smaller, so no key still to come is
// below a stored one; the top one mirrors it. Each stores exact positions of the sorted output,
// so where their stores meet they write the same keys. The bottom stops once it has stored
// the lower half, the top once it has stored the upper half.
CK_SORT_INLINE void MergeTwoRuns(const int32* x, int64 nx, const int32* y, int64 ny, int32* out) {
    const int64 total = nx + ny;
    const int64 upperHalf = total / 2, lowerHalf = total - upperHalf;
    // From the bottom: x[ix ..) and y[iy ..) still to load; `stored` keys at out[0 ..).
    Keys8 heldLow = Reverse(LoadPadded(y, ny));  // held vectors are kept descending
    Keys8 incomingLow = LoadPadded(x, nx);
    int64 ix = kLanes, iy = kLanes, stored = 0;
    // From the top: x[.. xLeft) and y[.. yLeft) still to load; `storedTop` keys at out[.. total).
    Keys8 heldHigh = Reverse(LoadPaddedBelow(y + ny, ny));
    Keys8 incomingHigh = LoadPaddedBelow(x + nx, nx);
    int64 xLeft = nx - kLanes, yLeft = ny - kLanes, storedTop = 0;
    bool bottomDone = false, topDone = false;
    while (!(bottomDone && topDone)) {
        if (!bottomDone) {
            Keys8 low;
            MergeVectors<true>(incomingLow, heldLow, low, heldLow);
            StoreUpTo(out + stored, low, total - stored);
            stored += kLanes;
            const int64 nextX = NextUp(x, ix, nx), nextY = NextUp(y, iy, ny);
            if (stored >= lowerHalf) {
                bottomDone = true;
            } else if (nextX == kAboveEveryKey && nextY == kAboveEveryKey) {
                StoreUpTo(out + stored, Reverse(heldLow), total - stored);
                bottomDone = true;
            } else {
                // Which run gives the next vector is a coin toss on interleaved runs: selects.
                const bool fromX = nextX <= nextY;
                const int32* const from = fromX ? x + ix : y + iy;
                const int64 left = fromX ? nx - ix : ny - iy;
                ix += fromX ? kLanes : 0;
                iy += fromX ? 0 : kLanes;
                incomingLow = LoadPadded(from, left);
            }
        }
        if (!topDone) {
            Keys8 high;
            MergeVectors<false>(incomingHigh, heldHigh, heldHigh, high);
            StoreEndingAt(out + total - storedTop, high, total - storedTop);
            storedTop += kLanes;
            const int64 nextX = NextDown(x, xLeft), nextY = NextDown(y, yLeft);
            if (storedTop >= upperHalf) {
                topDone = true;
            } else if (nextX == kBelowEveryKey && nextY == kBelowEveryKey) {
                StoreEndingAt(out + total - storedTop, Reverse(heldHigh), total - storedTop);
                topDone = true;
            } else {
                const bool fromX = nextX >= nextY;
                const int32* const from = fromX ? x + xLeft : y + yLeft;
                const int64 left = fromX ? xLeft : yLeft;
                xLeft -= fromX ? kLanes : 0;
                yLeft -= fromX ? 0 : kLanes;
                incomingHigh = LoadPaddedBelow(from, left);
            }
        }
    }
}

// Copies n keys, eight at a time: a run with no partner in a pass, and the result back into the
// array when it ends in the scratch block.
CK_SORT_INLINE void CopyKeys(int32* to, const int32* from, int64 n) {
    int64 i = 0;
    for (; i + kLanes <= n; i += kLanes) Store(to + i, Load(from + i));
    for (; i < n; ++i) to[i] = from[i];
}

}  // namespace

CK_SORT_KERNEL bool BlocksSortedAvx2(const int32* values, int32 length, int32 blockWidth) {
    for (int64 start = 0; start < length; start += blockWidth) {
        const int64 n = length - start < blockWidth ? length - start : blockWidth;
        if (!RunSorted(values + start, n)) return false;
    }
    return true;
}

CK_SORT_KERNEL void MergeSortedBlocksAvx2(int32* values, int32* scratch, int32 length, int32 blockWidth) {
    const int32* source = values;
    int32* target = scratch;
    for (int64 run = blockWidth; run < length; run *= 2) {
        for (int64 begin = 0; begin < length; begin += 2 * run) {
            const int64 mid = begin + run < length ? begin + run : length;
            const int64 end = begin + 2 * run < length ? begin + 2 * run : length;
            if (mid == end) {
                CopyKeys(target + begin, source + begin, end - begin);
            } else {
                MergeTwoRuns(source + begin, mid - begin, source + mid, end - mid, target + begin);
            }
        }
        int32* const filled = target;
        target = const_cast<int32*>(source);
        source = filled;
    }
    if (source != values) CopyKeys(values, source, length);
}

}  // namespace cullkit

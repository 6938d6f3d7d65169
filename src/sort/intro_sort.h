// The in-place sort of one block: introspective sort over signed 32-bit integers, ascending.
//
// Median-of-three quicksort that recurses into the right part and loops on the left, insertion sort
// for ranges of at most 16 elements, and heap sort once the depth limit runs out, so a block costs
// O(n log n) whatever its contents and the recursion never goes deeper than the limit.
#pragma once

#include "frame/platform.h"

namespace cullkit {

// Ranges of at most this many elements are finished by the small-range rules (insertion sort):
// below it, partitioning costs more than it saves.
inline constexpr int32 kIntroSortSmallRange = 16;

// Sorts a[lo] .. a[hi] (inclusive) with depth limit `depthLimit`; nothing happens when hi <= lo.
// Assumes every index in lo .. hi is a valid element of `a` and depthLimit >= 0.
void IntroSort(int32* a, int32 lo, int32 hi, int32 depthLimit);

// Heap-sorts a[lo] .. a[hi] (inclusive): O(n log n) whatever the contents, no recursion. The
// fallback of every sort path once its depth limit runs out. Same assumptions as IntroSort.
void HeapSort(int32* a, int32 lo, int32 hi);

// The depth limit of a block of n >= 1 elements: 2 * floor(log2 n).
CK_INLINE int32 IntroSortDepthLimit(int32 n) { return 62 - 2 * __builtin_clz(static_cast<uint32>(n)); }

}  // namespace cullkit

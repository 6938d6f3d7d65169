// The in-place sort of one block with 256-bit integer lanes: quicksort whose partition moves eight
// keys per step, sorting networks held in registers for small ranges, and the intro sort's depth
// limit with heap sort behind it. For int32 keys a sorted range is one array whatever the
// algorithm, so this path and the intro sort give the same bytes; it only gets there faster.
//
// Contract of both kernels: sorts a[0] .. a[n - 1] ascending in place; reads and writes no other
// element (the lanes past the range are masked off, never loaded or stored), allocates nothing,
// and keeps its pending ranges in a fixed array on the stack.
#pragma once

#include "frame/platform.h"

namespace cullkit {

// Ranges of at most this many keys go to the sorting network with AVX2: eight registers of eight
// lanes, which with the network's temporaries still fits the sixteen 256-bit registers (no
// spills). The network costs the same for 33 and 64 keys, and below 64 a partition step saves less
// than it costs. With AVX-512 the 32 registers hold a network of twice as many keys.
inline constexpr int32 kVectorSortNetworkKeys = 64;

// Sorts a[0] .. a[n - 1] with depth limit `depthLimit`: every partition step lowers it by one, and
// a range that still needs partitioning at 0 is heap-sorted, so a block costs O(n log n) whatever
// its contents. Assumes n >= 0, depthLimit >= 0, the range valid, and the processor at
// CpuLevel::Avx2 (VectorSortAvx2) or CpuLevel::Avx512 (VectorSortAvx512) or above.
void VectorSortAvx2(int32* a, int32 n, int32 depthLimit);
void VectorSortAvx512(int32* a, int32 n, int32 depthLimit);

}  // namespace cullkit

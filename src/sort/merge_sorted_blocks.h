// The merge of blocks that are all sorted, with 256-bit integer lanes. For sorted blocks the
// selection rule's output is the ascending order of all keys, and int32 keys that compare equal
// are equal, so any merge that yields that order yields the rule's bytes; blocks that are not
// sorted keep the rule's own merge (merge_blocks.h).
#pragma once

#include "frame/platform.h"

namespace cullkit {

// True when every block of `blockWidth` keys of values[0 .. length - 1] (the last one possibly
// shorter) is ascending. Reads only the array. Assumes length >= 0, blockWidth > 0, `values` valid
// when length > 0, and the processor at CpuLevel::Avx2 or above.
bool BlocksSortedAvx2(const int32* values, int32 length, int32 blockWidth);

// Merges the sorted blocks of values[0 .. length - 1] into one ascending order, which ends in
// `values`: pairwise passes that merge neighbouring runs eight keys at a time, alternating between
// the array and `scratch` (room for `length` keys, contents afterwards unspecified). Reads and
// writes nothing outside the two arrays. Assumes every block sorted (BlocksSortedAvx2), the same
// ranges as BlocksSortedAvx2, and `scratch` valid when length > 0.
void MergeSortedBlocksAvx2(int32* values, int32* scratch, int32 length, int32 blockWidth);

}  // namespace cullkit

// The record of the block sort and block merge jobs, as the host lays it. Both jobs only read it.
#pragma once

#include "frame/platform.h"

namespace cullkit {

struct BlockSortRecord {
    int32* values;       // the array, sorted (merged) in place
    uint8 comparer;      // state of the ascending int32 comparison: it has none, and nothing reads it
    uint8 padding[3];
    int32 length;        // elements in the array
    int32 blockWidth;    // elements per block; the last block may be shorter
};
static_assert(sizeof(BlockSortRecord) == 24, "BlockSortRecord layout is fixed by the host");
static_assert(__builtin_offsetof(BlockSortRecord, values) == 0, "BlockSortRecord layout is fixed by the host");
static_assert(__builtin_offsetof(BlockSortRecord, comparer) == 8, "BlockSortRecord layout is fixed by the host");
static_assert(__builtin_offsetof(BlockSortRecord, length) == 12, "BlockSortRecord layout is fixed by the host");
static_assert(__builtin_offsetof(BlockSortRecord, blockWidth) == 16, "BlockSortRecord layout is fixed by the host");

}  // namespace cullkit

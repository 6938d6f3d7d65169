// The vectorised block sort for processors with AVX2: a vector's keys are arranged for the
// partition by a permutation looked up in a table (vpermd), the one way to compress with AVX2.
#define CK_SORT_TARGET "avx2,bmi,bmi2,popcnt"
#include "sort/vector_sort_kernels.h"

namespace cullkit {

namespace {

// Where the keys of one vector go: for each of the 256 masks of "goes left" lanes, the lane
// indices of the left keys in order, then those of the right keys in order, four bits per index
// (vpermd reads the low three bits of each lane). Read-only data built by the compiler.
struct CompressTable {
    uint32 order[256];
};

constexpr CompressTable MakeCompressTable() {
    CompressTable table{};
    for (uint32 mask = 0; mask < 256; ++mask) {
        uint32 packed = 0, slot = 0;
        for (uint32 lane = 0; lane < 8; ++lane)
            if (mask & (1u << lane)) packed |= lane << (4 * slot++);
        for (uint32 lane = 0; lane < 8; ++lane)
            if (!(mask & (1u << lane))) packed |= lane << (4 * slot++);
        table.order[mask] = packed;
    }
    return table;
}

constexpr CompressTable kCompressTable = MakeCompressTable();

// The keys of v with the left ones first, by the table (AVX2).
struct PermuteByTable {
    static constexpr int32 kNetworkKeys = kVectorSortNetworkKeys;
    // Ranges of two keys are counted and rewritten rather than partitioned: with the table's
    // partition that pass cost 0.84x (two values) and 0.89x (16 values) of the time in blocks of
    // 65,536 here.
    static constexpr bool kSortTwoKeysApart = true;
    CK_SORT_INLINE static Keys8 Arrange(Keys8 v, uint32 left) {
        const uint32 packed = kCompressTable.order[left];
        const Bits8 shifts = {0, 4, 8, 12, 16, 20, 24, 28};
        const Bits8 order = Bits8{packed, packed, packed, packed, packed, packed, packed, packed} >> shifts;
        return __builtin_ia32_permvarsi256(v, reinterpret_cast<Keys8>(order));
    }
};

}  // namespace

void VectorSortAvx2(int32* a, int32 n, int32 depthLimit) { VectorSort<PermuteByTable>(a, n, depthLimit); }

}  // namespace cullkit

// Block sort job: every worker takes ranges of block indices by work stealing and sorts each of
// its blocks in place. Blocks never overlap, so workers need no lock. On processors with 256-bit
// integer lanes the vectorised sort serves; elsewhere the introspective sort. Both give the same
// sorted block, as int32 keys that compare equal are equal.
#include "frame/cpu_features.h"
#include "frame/job_entry.h"
#include "sort/block_sort_record.h"
#include "sort/intro_sort.h"
#include "sort/vector_sort.h"

namespace cullkit {

namespace {

// Parameter name of the array, as a constant text: a null array that the job would have to sort.
constexpr char kValues[] = "values";

// Sorts block `index` when it holds at least two elements. Assumes 0 <= index < the block count,
// so the block starts inside the array. A null array is reported at the first block that would be
// read, so a range of one-element blocks over a null array raises nothing, as it reads nothing.
CK_INLINE void SortBlock(int32* values, int32 length, int32 blockWidth, int32 index, CpuLevel level) {
    const int64 start = static_cast<int64>(index) * blockWidth;
    const int64 rest = static_cast<int64>(length) - start;
    const int64 n = rest < blockWidth ? rest : blockWidth;
    if (n <= 1) return;
    if (CK_UNLIKELY(values == nullptr)) Raise(kArgumentNullException, kValues);
    int32* const block = values + start;
    const int32 count = static_cast<int32>(n);
    const int32 depthLimit = IntroSortDepthLimit(count);
    if (level >= CpuLevel::Avx512) {
        VectorSortAvx512(block, count, depthLimit);
    } else if (level >= CpuLevel::Avx2) {
        VectorSortAvx2(block, count, depthLimit);
    } else {
        IntroSort(block, 0, count - 1, depthLimit);
    }
}

}  // namespace

void BlockSortJobBody(void* jobRecord, void*, void* rangePatchData, void* workStealingState, int32 workerIndex) {
    const auto* record = static_cast<const BlockSortRecord*>(jobRecord);
    // Asked once per call: CPUID may trap to a hypervisor, which a range should not pay.
    const CpuLevel level = CpuLevelForJob();
    int32 begin = 0;
    int32 end = 0;
    // Only the low 8 bits of the answer say whether there is work.
    while (static_cast<uint8>(g_hostTable.GetWorkStealingRange(workStealingState, workerIndex, &begin, &end)) != 0) {
        const int32 count = static_cast<int32>(static_cast<uint32>(end) - static_cast<uint32>(begin));
        g_hostTable.PatchBufferMinMaxRanges(rangePatchData, jobRecord, begin, count);

        // The host may rewrite the record while patching: read it afterwards, once per range.
        int32* const values = record->values;
        const int32 length = record->length;
        const int32 blockWidth = record->blockWidth;
        if (blockWidth <= 0 || length <= 1) continue;

        // Only indices 0 .. blockCount - 1 name blocks inside the array. Counted in 64 bits, no
        // index past the end or below zero wraps back onto elements its block does not own (in
        // 32 bits, 2 * (2^31 - 1) would be -2), and a huge range over a short array costs nothing.
        const int64 blockCount = (static_cast<int64>(length) + blockWidth - 1) / blockWidth;
        const int32 first = begin > 0 ? begin : 0;
        const int32 last = end < blockCount ? end : static_cast<int32>(blockCount);
        for (int32 i = first; i < last; ++i) SortBlock(values, length, blockWidth, i, level);
    }
}

}  // namespace cullkit

// Fuzz target: the block sort job over records and ranges laid from fuzzer bytes (sort_plans.h).
//
// Properties, besides "no crash and no sanitizer report":
//   - the job raises nothing;
//   - afterwards the array is exactly the input with every block whose index some range named (and
//     that lies inside the array) sorted ascending, and every other element untouched: blocks past
//     the end, negative indices, widths of 0 or less and bytes past `length` change nothing;
//   - PatchBufferMinMaxRanges ran once for every range taken, with (begin, end - begin);
//   - the thread's frame chain head is what it was before the run.
#include <algorithm>

#include "cullkit_host/duties.h"
#include "frame/cpu_features.h"
#include "sort_plans.h"

using namespace cullkit_fuzz;
using namespace cullkit_host;

namespace {

// Ranges a counter hands out before it runs dry; the sort raises nothing, so a huge count with a
// small step would otherwise run for billions of ranges.
constexpr int64_t kMaxCounterRanges = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Exports& exports = BindLibrary();

    BlockSortPlan plan;
    ByteReader reader(data, size);
    VisitSort(reader, plan);
    KeepHostInvariants(plan);

    HostBuffer values(plan.values);
    CullkitBlockSortRecord record;
    std::memset(&record, 0xA5, sizeof record);
    record.values = plan.elements == 0 && (plan.layout & 1) ? nullptr : reinterpret_cast<int32_t*>(values.data());
    record.length = plan.length;
    record.blockWidth = plan.blockWidth;
    const CullkitBlockSortRecord recordBefore = record;

    const int64_t blockCount = BlockCount(plan.length, plan.blockWidth);
    WorkStealingState stealing;
    stealing.rangeSize = plan.rangeSize;
    const int64_t step = plan.rangeSize > 0 ? plan.rangeSize : 1;
    switch (static_cast<SortRanges>(plan.ranges % 3)) {
        case SortRanges::Counter: stealing.count = static_cast<int32_t>(blockCount); break;
        case SortRanges::CounterCount:
            stealing.count = static_cast<int32_t>(std::min<int64_t>(plan.count, kMaxCounterRanges * step));
            break;
        case SortRanges::Script: stealing.script = plan.script; break;
    }
    RangePatch patch;
    JobRun run;
    run.job = plan.entry & 1 ? JobId::BlockSortB : JobId::BlockSortA;
    run.record = &record;
    run.workers = 1;
    run.stealing = &stealing;
    run.patch = &patch;

    cullkit::testCpuLevelCap = static_cast<cullkit::CpuLevel>(CpuLevelCapOf(plan.entry));
    OuterFrame outer;
    *FrameHeadCell() = &outer;
    const RunReport report = RunJob(exports, run);
    void* const headAfter = *FrameHeadCell();
    *FrameHeadCell() = nullptr;
    PrintOutcome("block sort", report);

    FUZZ_CHECK(headAfter == &outer, "frame chain head %p after the run, %p before", headAfter, (void*)&outer);
    FUZZ_CHECK(report.ok(), "the block sort raised %s: %s", report.failures[0].typeName.c_str(),
               report.failures[0].message.c_str());
    FUZZ_CHECK(std::memcmp(&record, &recordBefore, sizeof record) == 0, "the record changed");
    FUZZ_CHECK(static_cast<int32_t>(patch.calls.size()) == stealing.calls.load() - 1, "%zu patches for %d ranges",
               patch.calls.size(), stealing.calls.load() - 1);

    // The expected array: the blocks the ranges named, sorted on their own.
    std::vector<int32_t> expected(plan.elements);
    if (plan.elements > 0) std::memcpy(expected.data(), plan.values.data(), plan.values.size());
    for (size_t k = 0; k < patch.calls.size(); ++k) {
        const auto [begin, count] = patch.calls[k];
        const int32_t end = static_cast<int32_t>(static_cast<uint32_t>(begin) + static_cast<uint32_t>(count));
        if (stealing.script)
            FUZZ_CHECK((*stealing.script)[k] == std::make_pair(begin, end), "patch %zu was (%d, %d) for [%d, %d)", k,
                       begin, count, (*stealing.script)[k].first, (*stealing.script)[k].second);
        for (int64_t b = std::max<int64_t>(begin, 0); b < std::min<int64_t>(end, blockCount); ++b) {
            const int64_t first = b * plan.blockWidth;
            const int64_t last = std::min<int64_t>(first + plan.blockWidth, plan.length);
            std::sort(expected.begin() + first, expected.begin() + last);
        }
    }
    for (uint32_t k = 0; k < plan.elements; ++k) {
        int32_t actual;
        std::memcpy(&actual, values.data() + 4 * k, 4);
        FUZZ_CHECK(actual == expected[k], "element %u is %d, expected %d (length %d, blockWidth %d)", k, actual,
                   expected[k], plan.length, plan.blockWidth);
    }
    return 0;
}

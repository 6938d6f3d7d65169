// Fuzz target: the block sort job over records and ranges laid from fuzzer bytes (sort_plans.h).
//
// Properties, besides "no crash and no sanitizer report":
//   - the job raises nothing;
//   - afterwards the array is exactly the input with every block whose index some range named (and
//     that lies inside the array) sorted ascending, and every other element untouched: blocks past
//     the end, negative indices, widths of 0 or less and bytes past `length` change nothing;
//   - PatchBufferMinMaxRanges ran once for every range taken, with (begin, end - begin);
//   - the thread's frame chain head is what it was before the run.
// With kSortBlocksAtTheTop (sort_plans.h) the laid elements are the last of an array ending at
// INT32_MAX, which the record points far below them, and the ranges name blocks up there only:
// block positions that wrap read outside the laid elements (with the guard pages of scripts/fuzz,
// a fault) or are reported by UndefinedBehaviorSanitizer.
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
    // Array position of the first laid element: 0, or SortTopBase with blocks at the top.
    const bool top = SortBlocksAtTheTop(plan);
    const int64_t base = top ? SortTopBase(plan) : 0;
    CullkitBlockSortRecord record;
    std::memset(&record, 0xA5, sizeof record);
    record.values = plan.elements == 0 && (plan.layout & 1)
                        ? nullptr
                        : reinterpret_cast<int32_t*>(reinterpret_cast<uintptr_t>(values.data()) - uint64_t(base) * 4);
    record.length = static_cast<int32_t>(base + plan.length);
    record.blockWidth = plan.blockWidth;
    const CullkitBlockSortRecord recordBefore = record;

    const int64_t blockCount = BlockCount(record.length, plan.blockWidth);
    WorkStealingState stealing;
    stealing.rangeSize = plan.rangeSize;
    const int64_t step = plan.rangeSize > 0 ? plan.rangeSize : 1;
    if (top && plan.blockWidth > 0) {
        const int64_t first = FirstBlockAtTheTop(plan);
        std::vector<std::pair<int32_t, int32_t>> script;
        const auto up = [&](int32_t at) {
            return static_cast<int32_t>(first + static_cast<uint32_t>(at) % (int64_t{INT32_MAX} - first + 1));
        };
        for (const auto& [begin, end] : plan.script) script.emplace_back(up(begin), up(end));
        for (int64_t b = first; plan.script.empty() && b < blockCount; b += step)
            script.emplace_back(static_cast<int32_t>(b), static_cast<int32_t>(std::min(b + step, blockCount)));
        stealing.script = std::move(script);
    } else switch (static_cast<SortRanges>(plan.ranges % 3)) {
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
            const int64_t first = b * plan.blockWidth - base;
            const int64_t last = std::min<int64_t>(first + plan.blockWidth, plan.length);
            FUZZ_CHECK(first >= 0, "the plan named block %lld, below the laid elements", static_cast<long long>(b));
            std::sort(expected.begin() + first, expected.begin() + last);
        }
    }
    for (uint32_t k = 0; k < plan.elements; ++k) {
        int32_t actual;
        std::memcpy(&actual, values.data() + 4 * k, 4);
        FUZZ_CHECK(actual == expected[k], "element %u is %d, expected %d (length %d, blockWidth %d)", k, actual,
                   expected[k], record.length, plan.blockWidth);
    }
    return 0;
}

// Fuzz target: the block merge job over records laid from fuzzer bytes (sort_plans.h), in and
// outside the defined range.
//
// The expected outcome is worked out here from the record alone, and the run must match it:
//   - a negative length, or one whose 32-bit byte count wraps negative: "System.InvalidOperationException"
//     "Attempted to operate on N bytes of memory: negative size", before any allocation;
//   - a block width of 0 or less, a length past 536870911: "System.InvalidOperationException" with the
//     job's own message, before any allocation;
//   - otherwise one MallocTracked(length x 4, 64, 2, 1, 0); a null array with elements fails as
//     "System.ArgumentNullException" "destination", a refused allocation as "source" (the host
//     refuses when told to, and any block above kFuzzTrackedAllocationCap);
//   - otherwise the array holds the flat merge: each output the smallest next element over the
//     blocks, ties to the highest block.
// A failure leaves every element as it was and arrives through the protocol of fuzz_support.h;
// elements past `length` never change; the frame chain head is what it was before the run.
#include <algorithm>

#include "frame/cpu_features.h"
#include "sort_plans.h"

using namespace cullkit_fuzz;
using namespace cullkit_host;

namespace {

struct Expected {
    std::string typeName;  // empty: success
    std::string message;
    bool allocates = false;
};

Expected ExpectedOutcome(const BlockMergePlan& p, bool valuesNull, bool refused) {
    const int64_t length = p.length;
    const int32_t byteCount = static_cast<int32_t>(static_cast<uint32_t>(p.length) * 4u);
    if (length < 0)
        return {CULLKIT_EXCEPTION_INVALID_OPERATION,
                "Attempted to operate on " + std::to_string(length * 4) + " bytes of memory: negative size"};
    if (byteCount < 0)
        return {CULLKIT_EXCEPTION_INVALID_OPERATION,
                "Attempted to operate on " + std::to_string(byteCount) + " bytes of memory: negative size"};
    if (p.blockWidth <= 0)
        return {CULLKIT_EXCEPTION_INVALID_OPERATION,
                "Block merge needs a blockWidth above 0, got " + std::to_string(p.blockWidth) + "."};
    if (length > kLargestMergeLength)
        return {CULLKIT_EXCEPTION_INVALID_OPERATION,
                "Block merge of " + std::to_string(length) +
                    " elements exceeds the largest array it can allocate (536870911)."};
    if (length == 0) return {"", "", true};
    if (valuesNull) return {CULLKIT_EXCEPTION_ARGUMENT_NULL, "destination", true};
    if (refused) return {CULLKIT_EXCEPTION_ARGUMENT_NULL, "source", true};
    return {"", "", true};
}

// The flat selection rule: each output is the smallest next element over all blocks, ties to the
// highest block, i.e. the smallest (value, -block) key. A binary heap of those keys, one per block
// with elements left, picks the same element as a scan over all blocks. Written with plain arrays
// and kept out of the coverage instrumentation: the reference is not what is being fuzzed.
struct MergeKey {
    int32_t value;
    int64_t block;
};

#if defined(__clang__)
#define CK_UNCOVERED __attribute__((no_sanitize("coverage")))
#else
#define CK_UNCOVERED  // GCC's replay driver has no coverage to leave out
#endif

CK_UNCOVERED bool Before(const MergeKey& a, const MergeKey& b) {
    return a.value != b.value ? a.value < b.value : a.block > b.block;
}

CK_UNCOVERED void SiftDown(std::vector<MergeKey>& heap, size_t k) {
    for (;;) {
        size_t least = k;
        const size_t l = 2 * k + 1, r = 2 * k + 2;
        if (l < heap.size() && Before(heap[l], heap[least])) least = l;
        if (r < heap.size() && Before(heap[r], heap[least])) least = r;
        if (least == k) return;
        std::swap(heap[k], heap[least]);
        k = least;
    }
}

CK_UNCOVERED std::vector<int32_t> ReferenceMerge(const std::vector<int32_t>& values, int32_t length,
                                                 int32_t blockWidth) {
    const int64_t blocks = (int64_t{length} + blockWidth - 1) / blockWidth;
    std::vector<MergeKey> heap;
    std::vector<int64_t> cursor(static_cast<size_t>(blocks), 0);
    for (int64_t b = 0; b < blocks; ++b) heap.push_back({values[static_cast<size_t>(b * blockWidth)], b});
    for (size_t k = heap.size() / 2; k-- > 0;) SiftDown(heap, k);
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(length));
    while (!heap.empty()) {
        const int64_t b = heap[0].block;
        out.push_back(heap[0].value);
        const int64_t at = b * blockWidth + ++cursor[static_cast<size_t>(b)];
        const int64_t end = (b + 1) * blockWidth < length ? (b + 1) * blockWidth : length;
        if (at < end) {
            heap[0].value = values[static_cast<size_t>(at)];
        } else {
            heap[0] = heap.back();
            heap.pop_back();
        }
        SiftDown(heap, 0);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Exports& exports = BindLibrary();

    BlockMergePlan plan;
    ByteReader reader(data, size);
    VisitMerge(reader, plan);
    KeepHostInvariants(plan);
    const bool valuesNull = plan.layout & 1;
    const bool refused = (plan.layout & 2) != 0 || int64_t{plan.length} * 4 > kFuzzTrackedAllocationCap;

    // The sorted path: each block of the laid array sorted before the run, as the block sort leaves it.
    if ((plan.layout & 4) && plan.length > 0 && plan.blockWidth > 0 && plan.length <= static_cast<int64_t>(plan.elements)) {
        std::vector<int32_t> keys(plan.elements);
        std::memcpy(keys.data(), plan.values.data(), plan.values.size());
        for (int64_t start = 0; start < plan.length; start += plan.blockWidth)
            std::sort(keys.begin() + start, keys.begin() + std::min<int64_t>(plan.length, start + plan.blockWidth));
        std::memcpy(plan.values.data(), keys.data(), plan.values.size());
    }
    HostBuffer values(plan.values);
    CullkitBlockSortRecord record;
    std::memset(&record, 0xA5, sizeof record);
    record.values = valuesNull ? nullptr : reinterpret_cast<int32_t*>(values.data());
    record.length = plan.length;
    record.blockWidth = plan.blockWidth;
    const CullkitBlockSortRecord recordBefore = record;

    FreeTrackedAllocations();
    State().refuseAllocation = plan.layout & 2 ? [](int64_t) { return true; } : std::function<bool(int64_t)>();
    JobRun run;
    run.job = plan.entry & 1 ? JobId::BlockMergeB : JobId::BlockMergeA;
    run.record = &record;
    run.workers = 1;
    run.count = 1;

    cullkit::testCpuLevelCap = static_cast<cullkit::CpuLevel>(CpuLevelCapOf(plan.entry));
    OuterFrame outer;
    *FrameHeadCell() = &outer;
    const RunReport report = RunJob(exports, run);
    void* const headAfter = *FrameHeadCell();
    *FrameHeadCell() = nullptr;
    PrintOutcome("block merge", report);
    std::vector<TrackedAllocation> allocations = State().allocations;
    FreeTrackedAllocations();

    FUZZ_CHECK(headAfter == &outer, "frame chain head %p after the run, %p before", headAfter, (void*)&outer);
    FUZZ_CHECK(std::memcmp(&record, &recordBefore, sizeof record) == 0, "the record changed");
    const Expected expected = ExpectedOutcome(plan, valuesNull, refused);
    if (expected.allocates) {
        FUZZ_CHECK(allocations.size() == 1, "%zu allocations", allocations.size());
        const TrackedAllocation& a = allocations[0];
        FUZZ_CHECK(a.size == int64_t{plan.length} * 4 && a.alignment == 64 && a.label == 2 && a.skip == 1 &&
                       a.reserved == 0,
                   "MallocTracked(%lld, %d, %d, %d, %llu) for length %d", static_cast<long long>(a.size),
                   a.alignment, a.label, a.skip, static_cast<unsigned long long>(a.reserved), plan.length);
    } else {
        FUZZ_CHECK(allocations.empty(), "a refused record allocated %zu blocks", allocations.size());
    }

    if (expected.typeName.empty()) {
        FUZZ_CHECK(report.ok(), "the merge raised %s: %s (length %d, blockWidth %d)",
                   report.failures[0].typeName.c_str(), report.failures[0].message.c_str(), plan.length,
                   plan.blockWidth);
    } else {
        FUZZ_CHECK(!report.ok(), "the merge did not raise %s: %s", expected.typeName.c_str(), expected.message.c_str());
        const Failure& f = report.failures[0];
        CheckFailureProtocol(f, &outer, {"destination", "source"});
        FUZZ_CHECK(f.typeName == expected.typeName && f.message == expected.message, "raised %s: %s, expected %s: %s",
                   f.typeName.c_str(), f.message.c_str(), expected.typeName.c_str(), expected.message.c_str());
    }

    // A failure, or a length of 0, leaves the array as it was; a merge writes only its length.
    const bool merged = report.ok() && plan.length > 0;
    const size_t written = merged ? static_cast<size_t>(plan.length) * 4 : 0;
    const long outside = values.FirstChange(written, values.size());
    FUZZ_CHECK(outside < 0, "byte %ld changed (length %d, %s)", outside, plan.length, report.ok() ? "merged" : "failed");
    if (merged) {
        std::vector<int32_t> input(plan.elements);
        std::memcpy(input.data(), plan.values.data(), plan.values.size());
        const std::vector<int32_t> reference = ReferenceMerge(input, plan.length, plan.blockWidth);
        for (int32_t k = 0; k < plan.length; ++k) {
            int32_t actual;
            std::memcpy(&actual, values.data() + 4 * k, 4);
            FUZZ_CHECK(actual == reference[static_cast<size_t>(k)], "output %d is %d, expected %d (length %d, width %d)",
                       k, actual, reference[static_cast<size_t>(k)], plan.length, plan.blockWidth);
        }
    }
    return 0;
}

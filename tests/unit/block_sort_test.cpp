// Block sort job: the work loop against the host's work stealing and range patching, block
// geometry (short last block, widths that are zero, negative or huge), and the introspective sort
// on the inputs that break quicksorts (sorted, descending, equal, few distinct values).
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cullkit_host/duties.h"
#include "sort/block_sort_record.h"
#include "sort/intro_sort.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

constexpr int32_t kGuardWords = 16;
constexpr int32_t kGuard = 0x5EEDF00D;

// An array with guard words on both sides: a write outside the array shows as a changed guard.
struct GuardedArray {
    explicit GuardedArray(std::vector<int32_t> contents) : storage(contents.size() + 2 * kGuardWords, kGuard) {
        std::copy(contents.begin(), contents.end(), storage.begin() + kGuardWords);
    }
    int32_t* data() { return storage.data() + kGuardWords; }
    int32_t length() const { return static_cast<int32_t>(storage.size()) - 2 * kGuardWords; }
    std::vector<int32_t> contents() const {
        return {storage.begin() + kGuardWords, storage.end() - kGuardWords};
    }
    bool GuardsIntact() const {
        for (int32_t k = 0; k < kGuardWords; ++k)
            if (storage[static_cast<size_t>(k)] != kGuard || storage[storage.size() - 1 - static_cast<size_t>(k)] != kGuard)
                return false;
        return true;
    }
    std::vector<int32_t> storage;
};

CullkitBlockSortRecord Record(int32_t* values, int32_t length, int32_t blockWidth) {
    CullkitBlockSortRecord record{};
    record.values = values;
    record.length = length;
    record.blockWidth = blockWidth;
    record.comparer = 0xCD;  // never read: any value must do
    return record;
}


// Each block sorted on its own, by the standard library.
std::vector<int32_t> SortedBlocks(std::vector<int32_t> v, int32_t width) {
    for (size_t start = 0; start < v.size(); start += static_cast<size_t>(width)) {
        const size_t stop = std::min(v.size(), start + static_cast<size_t>(width));
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    return v;
}

enum class Pattern { Random, Sorted, Descending, AllEqual, FewDistinct, OrganPipe, Extremes };

std::vector<int32_t> Make(Pattern pattern, int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        int32_t& x = v[static_cast<size_t>(k)];
        switch (pattern) {
            case Pattern::Random: x = static_cast<int32_t>(rng()); break;
            case Pattern::Sorted: x = k * 3 - n; break;
            case Pattern::Descending: x = n - k * 3; break;
            case Pattern::AllEqual: x = 7; break;
            case Pattern::FewDistinct: x = static_cast<int32_t>(rng() % 3) - 1; break;
            case Pattern::OrganPipe: x = k < n / 2 ? k : n - k; break;
            case Pattern::Extremes: {
                const int32_t choices[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1,
                                           std::numeric_limits<int32_t>::max()};
                x = choices[rng() % 5];
                break;
            }
        }
    }
    return v;
}

const Pattern kAllPatterns[] = {Pattern::Random,    Pattern::Sorted,    Pattern::Descending, Pattern::AllEqual,
                                Pattern::FewDistinct, Pattern::OrganPipe, Pattern::Extremes};

class BlockSortTest : public LinkedLibraryTest {
protected:
    RunReport Sort(CullkitBlockSortRecord& record, int32_t count, int workers = 1, int32_t rangeSize = 4,
                   JobId job = JobId::BlockSortA) {
        JobRun run;
        run.job = job;
        run.record = &record;
        run.count = count;
        run.workers = workers;
        run.rangeSize = rangeSize;
        return RunJob(exports(), run);
    }

    // Runs the scripted ranges on one worker; answers the patch calls.
    std::vector<std::pair<int32_t, int32_t>> SortScripted(CullkitBlockSortRecord& record,
                                                          std::vector<std::pair<int32_t, int32_t>> ranges,
                                                          int32_t* rangeCalls = nullptr) {
        WorkStealingState stealing;
        stealing.script = std::move(ranges);
        RangePatch patch;
        JobRun run;
        run.job = JobId::BlockSortA;
        run.record = &record;
        run.stealing = &stealing;
        run.patch = &patch;
        EXPECT_TRUE(RunJob(exports(), run).ok());
        if (rangeCalls) *rangeCalls = stealing.calls.load();
        return patch.calls;
    }
};

}  // namespace

// ---- Blocks sorted by the job -----------------------------------------------------------------------

TEST_F(BlockSortTest, EveryBlockComesOutSortedForEveryPatternAndWidth) {
    // 16 is the last insertion-sorted width and 17 the first partitioned one; the lengths leave a
    // short last block (of one element in some cases, which is left alone).
    const struct {
        int32_t length, width;
    } geometries[] = {{64, 16}, {68, 17}, {69, 17}, {50, 16}, {33, 16}, {7, 2},   {9, 3},
                      {1000, 1}, {1000, 1000}, {1000, 999}, {5000, 257}, {4099, 2048}};
    uint32_t seed = 1;
    for (const auto& g : geometries) {
        for (Pattern pattern : kAllPatterns) {
            const auto input = Make(pattern, g.length, seed++);
            GuardedArray array(input);
            auto record = Record(array.data(), g.length, g.width);
            ASSERT_TRUE(Sort(record, BlockCount(g.length, g.width)).ok());
            EXPECT_EQ(array.contents(), SortedBlocks(input, g.width))
                << "length " << g.length << " width " << g.width << " pattern " << static_cast<int>(pattern);
            EXPECT_TRUE(array.GuardsIntact());
        }
    }
}

TEST_F(BlockSortTest, BothExportsSortTheSame) {
    const auto input = Make(Pattern::Random, 3000, 99);
    GuardedArray a(input), b(input);
    auto recordA = Record(a.data(), 3000, 300);
    auto recordB = Record(b.data(), 3000, 300);
    ASSERT_TRUE(Sort(recordA, 10, 1, 4, JobId::BlockSortA).ok());
    ASSERT_TRUE(Sort(recordB, 10, 1, 4, JobId::BlockSortB).ok());
    EXPECT_EQ(a.contents(), SortedBlocks(input, 300));
    EXPECT_EQ(b.contents(), a.contents());
}

TEST_F(BlockSortTest, ManyWorkersSortLikeOne) {
    const int32_t length = 200003, width = 97;
    const auto input = Make(Pattern::FewDistinct, length, 5);
    GuardedArray single(input), many(input);
    auto recordSingle = Record(single.data(), length, width);
    auto recordMany = Record(many.data(), length, width);
    ASSERT_TRUE(Sort(recordSingle, BlockCount(length, width), 1, 64).ok());
    ASSERT_TRUE(Sort(recordMany, BlockCount(length, width), 4, 3).ok());
    EXPECT_EQ(single.contents(), SortedBlocks(input, width));
    EXPECT_EQ(many.contents(), single.contents());
    EXPECT_TRUE(many.GuardsIntact());
}

// ---- Block geometry outside the array ---------------------------------------------------------------

TEST_F(BlockSortTest, BlocksOutsideTheArrayAndNonPositiveWidthsChangeNothing) {
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    // Each of these names only indices whose blocks start before the array or at or past its end.
    // In 32-bit arithmetic several starts would wrap back into the array (2 * (2^31 - 1) is -2,
    // 4 * 2^30 is 0) and sort, or write before, elements the block does not own.
    const struct {
        int32_t width, begin, end;
    } cases[] = {
        {0, 0, 10},          {-1, 0, 10},       {-5, -4, 4},       {kMin, -2, 2},    {kMax, 1, 3},
        {1 << 30, 1, 5},     {1 << 30, 4, 5},   {4, -3, 0},        {4, 3, 64},       {4, kMax - 2, kMax},
        {4, kMin, kMin + 3}, {kMax, -1, 0},     {3, 4, 1000000},
    };
    for (const auto& c : cases) {
        const auto input = Make(Pattern::Descending, 10, 0);
        GuardedArray array(input);
        auto record = Record(array.data(), 10, c.width);
        SortScripted(record, {{c.begin, c.end}});
        EXPECT_EQ(array.contents(), input) << "width " << c.width << " range " << c.begin << ".." << c.end;
        EXPECT_TRUE(array.GuardsIntact()) << "width " << c.width;
    }
}

TEST_F(BlockSortTest, HugeWidthMakesBlockZeroTheWholeArray) {
    const auto input = Make(Pattern::Random, 40, 3);
    GuardedArray array(input);
    auto record = Record(array.data(), 40, std::numeric_limits<int32_t>::max());
    SortScripted(record, {{0, 3}});
    EXPECT_EQ(array.contents(), SortedBlocks(input, 40));
    EXPECT_TRUE(array.GuardsIntact());
}

TEST_F(BlockSortTest, NegativeIndicesInARangeAreSkippedAndTheRestSorted) {
    const auto input = Make(Pattern::Descending, 12, 0);
    GuardedArray array(input);
    auto record = Record(array.data(), 12, 4);
    SortScripted(record, {{-3, 2}});
    auto expected = input;
    std::sort(expected.begin(), expected.begin() + 4);
    std::sort(expected.begin() + 4, expected.begin() + 8);
    EXPECT_EQ(array.contents(), expected);
    EXPECT_TRUE(array.GuardsIntact());
}

// ---- A null array ------------------------------------------------------------------------------------

TEST_F(BlockSortTest, NullArrayRaisesAtTheFirstBlockOfTwoOrMoreElements) {
    // Each range is patched first; the failure comes at the first block the job would read. Blocks
    // of one element (width 1, or the short last block) read nothing and raise nothing.
    const struct {
        int32_t length, width;
        std::vector<std::pair<int32_t, int32_t>> ranges;
        bool raises;
        std::vector<std::pair<int32_t, int32_t>> patches;  // (begin, count) seen by the host
    } cases[] = {
        {10, 4, {{0, 3}}, true, {{0, 3}}},
        {9, 4, {{2, 3}, {5, 9}, {1, 3}}, true, {{2, 1}, {5, 4}, {1, 2}}},  // block 2 holds one element
        {9, 4, {{2, 3}}, false, {{2, 1}}},
        {5, 1, {{0, 5}}, false, {{0, 5}}},
        {5, 0, {{0, 5}}, false, {{0, 5}}},
        {10, 4, {{3, 3}, {-2, 0}, {0, 1}}, true, {{3, 0}, {-2, 2}, {0, 1}}},
    };
    for (const auto& c : cases) {
        ResetHostState();
        ASSERT_FALSE(InitializeLibrary(exports()));
        auto record = Record(nullptr, c.length, c.width);
        WorkStealingState stealing;
        stealing.script = c.ranges;
        RangePatch patch;
        JobRun run;
        run.job = JobId::BlockSortB;
        run.record = &record;
        run.stealing = &stealing;
        run.patch = &patch;
        const RunReport report = RunJob(exports(), run);
        EXPECT_EQ(patch.calls, c.patches) << "length " << c.length << " width " << c.width;
        if (!c.raises) {
            EXPECT_TRUE(report.ok()) << "length " << c.length << " width " << c.width;
            continue;
        }
        ASSERT_EQ(report.failures.size(), 1u);
        EXPECT_EQ(report.failures[0].typeName, "System.ArgumentNullException");
        EXPECT_EQ(report.failures[0].message, "values");
        EXPECT_FALSE(report.failures[0].raisedByHost);
        EXPECT_EQ(*FrameHeadCell(), nullptr);
    }
}

TEST_F(BlockSortTest, NullArrayRaisesOnEveryWorkerThatReachesABlock) {
    auto record = Record(nullptr, 64, 8);
    WorkStealingState stealing;
    stealing.script = std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 2}, {2, 3}};
    JobRun run;
    run.job = JobId::BlockSortA;
    run.record = &record;
    run.workers = 3;
    run.stealing = &stealing;
    const RunReport report = RunJob(exports(), run);
    // Every worker takes one range, raises at its block and takes no other.
    ASSERT_EQ(report.failures.size(), 3u);
    for (const auto& f : report.failures) {
        EXPECT_EQ(f.typeName, "System.ArgumentNullException");
        EXPECT_EQ(f.message, "values");
    }
    EXPECT_EQ(stealing.calls.load(), 3);
}

// ---- Work loop --------------------------------------------------------------------------------------

TEST_F(BlockSortTest, RefusedRangeEndsTheLoopBeforeAnyPatch) {
    const auto input = Make(Pattern::Descending, 32, 0);
    GuardedArray array(input);
    auto record = Record(array.data(), 32, 16);
    int32_t rangeCalls = 0;
    const auto patches = SortScripted(record, {}, &rangeCalls);
    EXPECT_EQ(rangeCalls, 1);
    EXPECT_TRUE(patches.empty());
    EXPECT_EQ(array.contents(), input);
}

TEST_F(BlockSortTest, EmptyRangesArePatchedAndSortNothing) {
    const auto input = Make(Pattern::Descending, 48, 0);
    GuardedArray array(input);
    auto record = Record(array.data(), 48, 16);
    int32_t rangeCalls = 0;
    // An empty range, a backwards one (count wraps to a negative number), then block 1 alone.
    const auto patches = SortScripted(record, {{2, 2}, {3, 1}, {1, 2}}, &rangeCalls);
    EXPECT_EQ(rangeCalls, 4);
    const std::vector<std::pair<int32_t, int32_t>> expectedPatches = {{2, 0}, {3, -2}, {1, 1}};
    EXPECT_EQ(patches, expectedPatches);
    auto expected = input;
    std::sort(expected.begin() + 16, expected.begin() + 32);
    EXPECT_EQ(array.contents(), expected);
}

TEST_F(BlockSortTest, PatchCountWrapsLikeTheHostsArithmetic) {
    const auto input = Make(Pattern::Descending, 8, 0);
    GuardedArray array(input);
    auto record = Record(array.data(), 8, 4);
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    const auto patches = SortScripted(record, {{kMin, std::numeric_limits<int32_t>::max()}});
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].first, kMin);
    EXPECT_EQ(patches[0].second, -1);  // 2^31 - 1 - (-2^31) wraps to -1
    EXPECT_EQ(array.contents(), SortedBlocks(input, 4));
}

// The host may rewrite the record while it patches a range: the job reads the record after the
// patch, for every range.
namespace {

std::vector<int32_t>* g_redirectTo = nullptr;

CULLKIT_CALL void RedirectingPatch(void* rangePatchData, void* jobRecord, int32_t begin, int32_t count) {
    PatchBufferMinMaxRanges(rangePatchData, jobRecord, begin, count);
    auto* record = static_cast<CullkitBlockSortRecord*>(jobRecord);
    if (begin == 1) {  // the second range sorts another array, of another geometry
        record->values = g_redirectTo->data();
        record->length = static_cast<int32_t>(g_redirectTo->size());
        record->blockWidth = 5;
    }
}

CULLKIT_CALL void* RedirectingResolver(const char* name) {
    if (std::strcmp(name, CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES) == 0) return reinterpret_cast<void*>(&RedirectingPatch);
    return ReferenceResolver(name);
}

}  // namespace

TEST_F(BlockSortTest, RecordIsReadAfterEachPatch) {
    ASSERT_FALSE(InitializeLibrary(exports(), &RedirectingResolver));
    const auto first = Make(Pattern::Descending, 8, 0);
    const auto second = Make(Pattern::Descending, 15, 0);
    std::vector<int32_t> original(first), redirected(second);
    g_redirectTo = &redirected;
    // The first range finds no blocks (width 0); the loop goes on to the next range all the same.
    auto record = Record(original.data(), 8, 0);
    SortScripted(record, {{0, 1}, {1, 3}});
    g_redirectTo = nullptr;
    EXPECT_EQ(original, first);
    auto expectedSecond = second;
    std::sort(expectedSecond.begin() + 5, expectedSecond.begin() + 10);
    std::sort(expectedSecond.begin() + 10, expectedSecond.begin() + 15);
    EXPECT_EQ(redirected, expectedSecond);
}

// ---- The introspective sort itself ------------------------------------------------------------------

TEST(IntroSortTest, DepthLimitIsTwiceTheFloorOfLog2) {
    EXPECT_EQ(cullkit::IntroSortDepthLimit(1), 0);
    EXPECT_EQ(cullkit::IntroSortDepthLimit(2), 2);
    EXPECT_EQ(cullkit::IntroSortDepthLimit(16), 8);
    EXPECT_EQ(cullkit::IntroSortDepthLimit(17), 8);
    EXPECT_EQ(cullkit::IntroSortDepthLimit(31), 8);
    EXPECT_EQ(cullkit::IntroSortDepthLimit(32), 10);
    EXPECT_EQ(cullkit::IntroSortDepthLimit(std::numeric_limits<int32_t>::max()), 60);
}

TEST(IntroSortTest, EveryDepthLimitSortsIncludingTheHeapSortAtZero) {
    // Depth 0 heap-sorts the whole range; small limits run out part way and heap-sort the parts.
    const int32_t sizes[] = {17, 18, 31, 100, 1000, 4097};
    const int32_t depths[] = {0, 1, 2, 3, 40};
    uint32_t seed = 11;
    for (int32_t n : sizes)
        for (int32_t depth : depths)
            for (Pattern pattern : kAllPatterns) {
                auto v = Make(pattern, n, seed++);
                auto expected = v;
                std::sort(expected.begin(), expected.end());
                cullkit::IntroSort(v.data(), 0, n - 1, depth);
                ASSERT_EQ(v, expected) << "n " << n << " depth " << depth << " pattern " << static_cast<int>(pattern);
            }
}

TEST(IntroSortTest, SortsOnlyTheGivenRange) {
    for (int32_t depth : {0, 10}) {
        auto v = Make(Pattern::Random, 120, 4);
        const auto input = v;
        cullkit::IntroSort(v.data(), 7, 99, depth);
        auto expected = input;
        std::sort(expected.begin() + 7, expected.begin() + 100);
        EXPECT_EQ(v, expected) << "depth " << depth;
    }
}

TEST(IntroSortTest, NeighboursOfTheRangeNeitherStopNorJoinTheShifts) {
    // Inside each range, the insertion shifts may stop at the element left of it only where that
    // element is a pivot no greater than the range; left of a range given by the caller lies the
    // largest value, and right of it the smallest, so a shift or scan that left the range would
    // show in the result or in the neighbours.
    std::mt19937 rng(8);
    for (int32_t n = 2; n <= 300; ++n) {
        for (int32_t depth : {0, 3, cullkit::IntroSortDepthLimit(n)}) {
            std::vector<int32_t> storage(static_cast<size_t>(n) + 2);
            storage.front() = std::numeric_limits<int32_t>::max();
            storage.back() = std::numeric_limits<int32_t>::min();
            for (int32_t k = 1; k <= n; ++k) storage[static_cast<size_t>(k)] = static_cast<int32_t>(rng() % 50) - 25;
            auto expected = storage;
            std::sort(expected.begin() + 1, expected.end() - 1);
            cullkit::IntroSort(storage.data(), 1, n, depth);
            ASSERT_EQ(storage, expected) << "n " << n << " depth " << depth;
        }
    }
}

TEST(IntroSortTest, SmallRangesSortEveryArrangement) {
    // Every permutation of 2..7 distinct values, and every word over {0, 1, 2} up to length 9: the
    // compare-and-swap rules for 2 and 3 elements, the insertion sort, and the first partitions.
    for (int32_t n = 2; n <= 7; ++n) {
        std::vector<int32_t> p(static_cast<size_t>(n));
        for (int32_t k = 0; k < n; ++k) p[static_cast<size_t>(k)] = k;
        do {
            auto v = p;
            cullkit::IntroSort(v.data(), 0, n - 1, cullkit::IntroSortDepthLimit(n));
            ASSERT_TRUE(std::is_sorted(v.begin(), v.end()));
        } while (std::next_permutation(p.begin(), p.end()));
    }
    for (int32_t n = 2; n <= 9; ++n) {
        int32_t words = 1;
        for (int32_t k = 0; k < n; ++k) words *= 3;
        for (int32_t w = 0; w < words; ++w) {
            std::vector<int32_t> v(static_cast<size_t>(n));
            for (int32_t k = 0, rest = w; k < n; ++k, rest /= 3) v[static_cast<size_t>(k)] = rest % 3;
            auto expected = v;
            std::sort(expected.begin(), expected.end());
            cullkit::IntroSort(v.data(), 0, n - 1, cullkit::IntroSortDepthLimit(n));
            ASSERT_EQ(v, expected);
        }
    }
}

TEST(IntroSortTest, PartitionedSizesWithFewDistinctValuesSortEveryTime) {
    // Just past the insertion-sort limit, with values from {0, 1} and {0, 1, 2}: the partition scans
    // meet elements equal to the pivot on both sides and must not cycle or leave the range.
    std::mt19937 rng(21);
    for (int32_t trial = 0; trial < 20000; ++trial) {
        const int32_t n = 17 + static_cast<int32_t>(rng() % 48);
        const uint32_t distinct = 2 + rng() % 2;
        std::vector<int32_t> storage(static_cast<size_t>(n) + 2, -1000);
        for (int32_t k = 1; k <= n; ++k) storage[static_cast<size_t>(k)] = static_cast<int32_t>(rng() % distinct);
        storage.back() = 1000;
        auto expected = storage;
        std::sort(expected.begin() + 1, expected.end() - 1);
        cullkit::IntroSort(storage.data(), 1, n, cullkit::IntroSortDepthLimit(n));
        ASSERT_EQ(storage, expected) << "trial " << trial;
    }
}

// Block merge job: the selection rule (smallest next element, ties to the highest block) against a
// plain flat-scan reference on sorted and unsorted blocks, the merge in groups that keeps the stack
// bounded for any block count, the scratch block request, and every refused record with its exact
// message, leaving the array as it was.
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cullkit_host/duties.h"
#include "frame/cpu_features.h"
#include "sort/block_sort_record.h"
#include "sort/merge_blocks.h"
#include "sort/merge_sorted_blocks.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// The selection rule as written: for every output position scan all blocks in index order, skip
// the used-up ones, and take the next element v of a block whenever v <= the best so far.
std::vector<int32_t> FlatMerge(const std::vector<int32_t>& values, int32_t width) {
    const int64_t length = static_cast<int64_t>(values.size());
    const int64_t blocks = (length + width - 1) / width;
    std::vector<int64_t> cursor(static_cast<size_t>(blocks), 0);
    std::vector<int32_t> out;
    out.reserve(values.size());
    for (int64_t k = 0; k < length; ++k) {
        int64_t best = -1;
        int32_t bestValue = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t start = b * width;
            const int64_t blockLength = std::min<int64_t>(width, length - start);
            if (cursor[static_cast<size_t>(b)] == blockLength) continue;
            const int32_t v = values[static_cast<size_t>(start + cursor[static_cast<size_t>(b)])];
            if (best < 0 || v <= bestValue) {
                best = b;
                bestValue = v;
            }
        }
        ++cursor[static_cast<size_t>(best)];
        out.push_back(bestValue);
    }
    return out;
}

// Values with many repeats (ties between blocks) or spread over the whole range; blocks sorted or not.
std::vector<int32_t> MakeBlocks(int32_t length, int32_t width, bool sorted, uint32_t range, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(static_cast<size_t>(length));
    for (auto& x : v) x = range == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % range) - 3;
    if (sorted) {
        for (int64_t start = 0; start < length; start += width) {
            const int64_t stop = std::min<int64_t>(length, start + width);
            std::sort(v.begin() + start, v.begin() + stop);
        }
    }
    return v;
}

CullkitBlockSortRecord Record(int32_t* values, int32_t length, int32_t blockWidth) {
    CullkitBlockSortRecord record{};
    record.values = values;
    record.length = length;
    record.blockWidth = blockWidth;
    return record;
}

class BlockMergeTest : public LinkedLibraryTest {
protected:
    RunReport Merge(CullkitBlockSortRecord& record, JobId job = JobId::BlockMergeA) {
        JobRun run;
        run.job = job;
        run.record = &record;
        run.count = 1;
        return RunJob(exports(), run);
    }

    // Merges `input` through the job and answers the array afterwards.
    std::vector<int32_t> MergeThroughJob(std::vector<int32_t> input, int32_t width, JobId job = JobId::BlockMergeA) {
        auto record = Record(input.data(), static_cast<int32_t>(input.size()), width);
        const auto report = Merge(record, job);
        EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.failures[0].message);
        return input;
    }
};

}  // namespace

// ---- Results --------------------------------------------------------------------------------------

TEST_F(BlockMergeTest, SmallCasesGiveTheRulesResult) {
    const struct {
        std::vector<int32_t> input;
        int32_t width;
        std::vector<int32_t> expected;
    } cases[] = {
        // Sorted blocks, the last one shorter.
        {{1, 4, 7, 2, 5, 8, 3, 6}, 3, {1, 2, 3, 4, 5, 6, 7, 8}},
        // Unsorted blocks: the second block's 5 ties with the first's and goes first.
        {{5, 1, 5, 9}, 2, {5, 5, 1, 9}},
        // One block, unsorted: unchanged, whether the width matches or is far larger.
        {{9, -3, 4, 4, 0}, 5, {9, -3, 4, 4, 0}},
        {{9, -3, 4, 4, 0}, kMax, {9, -3, 4, 4, 0}},
        // Width 1: every element a block; ties go to the later element, so the merge is a sort.
        {{3, kMin, 3, kMax, -1}, 1, {kMin, -1, 3, 3, kMax}},
        // Sorted blocks of unequal count: 4 + 4 + 1.
        {{-5, 0, 0, 9, -7, 0, 2, 2, 1}, 4, {-7, -5, 0, 0, 0, 1, 2, 2, 9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FlatMerge(c.input, c.width), c.expected) << "reference, width " << c.width;
        EXPECT_EQ(MergeThroughJob(c.input, c.width), c.expected) << "width " << c.width;
        EXPECT_EQ(MergeThroughJob(c.input, c.width, JobId::BlockMergeB), c.expected) << "width " << c.width;
    }
}

TEST_F(BlockMergeTest, ScratchBlockIsRequestedOnceAndNeverFreed) {
    auto input = MakeBlocks(1000, 64, true, 0, 3);
    MergeThroughJob(input, 64);
    const auto& allocations = State().allocations;
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].size, 4000);
    EXPECT_EQ(allocations[0].alignment, 64);
    EXPECT_EQ(allocations[0].label, 2);
    EXPECT_EQ(allocations[0].skip, 1);
    EXPECT_EQ(allocations[0].reserved, 0u);
    EXPECT_EQ(State().freeTrackedCalls, 0);
}

TEST_F(BlockMergeTest, LengthZeroStillRequestsAnEmptyBlockAndTouchesNothing) {
    for (int32_t width : {1, 5, kMax}) {
        ResetHostState();
        int32_t untouched[2] = {4, 3};
        auto record = Record(untouched + 1, 0, width);
        EXPECT_TRUE(Merge(record).ok());
        ASSERT_EQ(State().allocations.size(), 1u);
        EXPECT_EQ(State().allocations[0].size, 0);
        EXPECT_EQ(State().allocations[0].alignment, 64);
        EXPECT_EQ(State().allocations[0].label, 2);
        EXPECT_EQ(State().allocations[0].skip, 1);
        EXPECT_EQ(State().allocations[0].reserved, 0u);
        EXPECT_EQ(untouched[0], 4);
        EXPECT_EQ(untouched[1], 3);
        // A null array of no elements is no fault either.
        auto empty = Record(nullptr, 0, width);
        EXPECT_TRUE(Merge(empty).ok());
    }
}

TEST_F(BlockMergeTest, HugeWidthIsOneBlockNotAWrappedCount) {
    // length + width - 1 wraps in 32-bit arithmetic; the block count is 1.
    std::vector<int32_t> input = {8, 2};
    EXPECT_EQ(MergeThroughJob(input, kMax), input);
    std::vector<int32_t> three = {8, 2, 5};
    EXPECT_EQ(MergeThroughJob(three, kMax - 1), three);
}

TEST_F(BlockMergeTest, ManyBlocksMatchTheFlatRuleSortedOrNot) {
    // Up to 128 blocks merge in one step; more take several, alternating between the array and the
    // scratch block (odd and even step counts end in different buffers).
    const struct {
        int32_t length, width;
    } geometries[] = {{127 * 3 + 1, 3}, {128 * 5, 5}, {129 * 4 - 2, 4}, {3000 * 3 + 2, 3},
                      {6001, 2},        {9000, 7},    {16384 + 7, 1}};
    uint32_t seed = 40;
    for (const auto& g : geometries) {
        for (bool sorted : {true, false}) {
            for (uint32_t range : {0u, 5u}) {
                // Blocks of one element are sorted either way, and ties are what matter there.
                if (g.width == 1 && (!sorted || range == 0)) continue;
                const auto input = MakeBlocks(g.length, g.width, sorted, range, seed++);
                ASSERT_EQ(MergeThroughJob(input, g.width), FlatMerge(input, g.width))
                    << "length " << g.length << " width " << g.width << " sorted " << sorted << " range " << range;
            }
        }
    }
}

TEST(MergeBlocksTest, EveryGroupWidthSelectsWhatTheFlatRuleSelects) {
    // Narrow groups make many merge steps out of few elements, so the step structure (runs that
    // span several groups, a short last group, a last group of one run) meets the reference often.
    std::mt19937 rng(77);
    for (int32_t trial = 0; trial < 3000; ++trial) {
        const int32_t fanIn = std::vector<int32_t>{2, 3, 4, 5, 7, 16, 128}[rng() % 7];
        const int32_t length = static_cast<int32_t>(rng() % 400);
        const int32_t width = 1 + static_cast<int32_t>(rng() % 9);
        const bool sorted = rng() % 2 == 0;
        const uint32_t range = std::vector<uint32_t>{0u, 2u, 6u}[rng() % 3];
        auto values = MakeBlocks(length, width, sorted, range, rng());
        const auto expected = FlatMerge(values, width);
        std::vector<int32_t> scratch(static_cast<size_t>(length) + 1);
        cullkit::MergeBlocks(values.data(), scratch.data(), length, width, fanIn);
        ASSERT_EQ(values, expected) << "trial " << trial << " fan-in " << fanIn << " length " << length << " width "
                                    << width << " sorted " << sorted;
    }
}

TEST(MergeBlocksTest, ScanAndTreeSelectAlikeAroundTheSwitch) {
    // Groups of up to kMergeScanRuns runs are scanned, larger ones go through the tree: every run
    // count around the switch and up to 18 (trees of 4, 8, 16 and 32 leaves with unused slots),
    // with short last blocks, heavy ties and unsorted blocks, against the flat rule.
    std::mt19937 rng(2718);
    int32_t trials = 0;
    for (int32_t runs = 2; runs <= std::max<int32_t>(2 * cullkit::kMergeScanRuns + 2, 18); ++runs) {
        for (int32_t repeat = 0; repeat < 60; ++repeat, ++trials) {
            const int32_t width = 1 + static_cast<int32_t>(rng() % 12);
            const int32_t length = (runs - 1) * width + 1 + static_cast<int32_t>(rng() % width);
            const bool sorted = repeat % 2 == 0;
            const uint32_t range = std::vector<uint32_t>{0u, 2u, 5u}[repeat % 3];
            auto values = MakeBlocks(length, width, sorted, range, rng());
            const auto expected = FlatMerge(values, width);
            std::vector<int32_t> scratch(static_cast<size_t>(length));
            cullkit::MergeBlocks(values.data(), scratch.data(), length, width, cullkit::kMergeFanIn);
            ASSERT_EQ(values, expected) << "runs " << runs << " width " << width << " sorted " << sorted
                                        << " range " << range;
        }
    }
    EXPECT_GT(trials, 500);
}

TEST_F(BlockMergeTest, SortThenMergeGivesTheSortedArray) {
    std::mt19937 rng(2024);
    for (int32_t trial = 0; trial < 60; ++trial) {
        const int32_t length = 1 + static_cast<int32_t>(rng() % 30000);
        const int32_t width = 1 + static_cast<int32_t>(rng() % (trial % 2 ? 40 : 5000));
        auto values = MakeBlocks(length, width, false, trial % 3 == 0 ? 50 : 0, rng());
        auto expected = values;
        std::sort(expected.begin(), expected.end());

        SortThroughJobsOptions run;
        run.workers = 2;
        run.rangeSize = 3;
        run.sort = trial % 2 ? JobId::BlockSortA : JobId::BlockSortB;
        run.merge = trial % 2 ? JobId::BlockMergeB : JobId::BlockMergeA;
        ASSERT_TRUE(SortThroughJobs(exports(), values, width, run).ok());
        ASSERT_EQ(values, expected) << "length " << length << " width " << width;
    }
}

// ---- Sorted blocks through vector lanes, and each dispatch level ------------------------------------

namespace {

// Two int32 arrays of `count` keys, one flush against the end of its pages and one against the
// start, each beside a PROT_NONE page: a read or write past either array faults.
class FencedArrays {
public:
    explicit FencedArrays(size_t count) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (count * 4 + page_ - 1) / page_ * page_ + page_;
        for (char*& base : bases_) {
            base = static_cast<char*>(mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            EXPECT_NE(base, MAP_FAILED);
        }
        // First array: pages, then the fence. Second: the fence, then pages.
        EXPECT_EQ(mprotect(bases_[0] + span_, page_, PROT_NONE), 0);
        EXPECT_EQ(mprotect(bases_[1], page_, PROT_NONE), 0);
        atEnd_ = reinterpret_cast<int32_t*>(bases_[0] + span_) - count;
        atStart_ = reinterpret_cast<int32_t*>(bases_[1] + page_);
    }
    ~FencedArrays() {
        for (char* base : bases_) munmap(base, span_ + page_);
    }
    int32_t* atEnd() { return atEnd_; }
    int32_t* atStart() { return atStart_; }

private:
    size_t page_ = 0, span_ = 0;
    char* bases_[2] = {};
    int32_t* atEnd_ = nullptr;
    int32_t* atStart_ = nullptr;
};

bool HasAvx2() { return cullkit::DetectCpuLevel() >= cullkit::CpuLevel::Avx2; }

// Sorted blocks of keys drawn by `shape`: 0 spread, 1 from three values, 2 all equal, 3 the
// extremes and their neighbours, 4 ascending across blocks (already merged), 5 each block above
// the next (the runs interleave nowhere).
std::vector<int32_t> SortedBlocksOfShape(int32_t length, int32_t width, int shape, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(static_cast<size_t>(length));
    for (int32_t k = 0; k < length; ++k) {
        int32_t& x = v[static_cast<size_t>(k)];
        switch (shape) {
            case 0: x = static_cast<int32_t>(rng()); break;
            case 1: x = static_cast<int32_t>(rng() % 3); break;
            case 2: x = 4; break;
            case 3: x = std::vector<int32_t>{kMin, kMin + 1, 0, kMax - 1, kMax}[rng() % 5]; break;
            case 4: x = k; break;
            default: x = length - (k / width) * width + k % width; break;
        }
    }
    for (int64_t start = 0; start < length; start += width)
        std::sort(v.begin() + start, v.begin() + std::min<int64_t>(length, start + width));
    return v;
}

}  // namespace

TEST(MergeSortedBlocksTest, EveryWidthAndShapeGivesTheSortedArrayInsideFencedArrays) {
    if (!HasAvx2()) GTEST_SKIP() << "no AVX2 here";
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 70; ++w) widths.push_back(w);
    for (int32_t w : {127, 128, 129, 1000, 1024, 4099}) widths.push_back(w);
    uint32_t seed = 1;
    for (int32_t width : widths) {
        for (int32_t blocks : {1, 2, 3, 7, 16}) {
            for (int shape = 0; shape < 6; ++shape) {
                // A short last block on odd seeds.
                const int32_t length = std::max<int32_t>(1, blocks * width - static_cast<int32_t>(seed % 2) * (width / 2));
                const auto input = SortedBlocksOfShape(length, width, shape, seed++);
                auto expected = input;
                std::sort(expected.begin(), expected.end());
                FencedArrays arrays(static_cast<size_t>(length));
                // The array and the scratch block each flush against a fence, in both placements.
                for (bool swap : {false, true}) {
                    int32_t* values = swap ? arrays.atStart() : arrays.atEnd();
                    int32_t* scratch = swap ? arrays.atEnd() : arrays.atStart();
                    std::copy(input.begin(), input.end(), values);
                    ASSERT_TRUE(cullkit::BlocksSortedAvx2(values, length, width));
                    cullkit::MergeSortedBlocksAvx2(values, scratch, length, width);
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), values))
                        << "width " << width << " length " << length << " shape " << shape;
                }
            }
        }
    }
}

TEST(MergeBlocksTest, StretchesBehindASelectedKeyLeaveTheFlatRulesOrderInsideFencedArrays) {
    // After a block's key is selected, the keys behind it that are not above it go out together.
    // Shapes that make such stretches of every length: whole blocks descending, descending teeth
    // of random lengths, keys from three values (stretches end on ties with other blocks), spread
    // keys, and a block's largest key first (the rest of the block is one stretch); extremes mixed
    // in. Group counts below and above the scan/tree switch and above one step's fan-in, a short
    // last block on odd seeds, both buffers flush against a fence.
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 40; ++w) widths.push_back(w);
    for (int32_t w : {63, 64, 65, 200}) widths.push_back(w);
    uint32_t seed = 5;
    for (int32_t width : widths) {
        for (int32_t blocks : {2, 5, 9, 130}) {
            for (int shape = 0; shape < 5; ++shape) {
                std::mt19937 rng(seed);
                const int32_t length =
                    std::max<int32_t>(1, blocks * width - static_cast<int32_t>(seed % 2) * (width / 2));
                ++seed;
                std::vector<int32_t> input(static_cast<size_t>(length));
                int32_t tooth = 0, top = 0;
                for (int32_t k = 0; k < length; ++k) {
                    int32_t& x = input[static_cast<size_t>(k)];
                    switch (shape) {
                    case 0: x = -k * 3 + static_cast<int32_t>(rng() % 5); break;
                    case 1:
                        if (tooth == 0) {
                            tooth = 1 + static_cast<int32_t>(rng() % 12);
                            top = static_cast<int32_t>(rng() % 1000);
                        }
                        x = top - 10 * --tooth;
                        break;
                    case 2: x = static_cast<int32_t>(rng() % 3); break;
                    case 3: x = static_cast<int32_t>(rng()); break;
                    default:
                        x = k % width == 0 ? kMax - static_cast<int32_t>(rng() % 2) : static_cast<int32_t>(rng() % 50);
                        break;
                    }
                    if (rng() % 61 == 0) x = rng() % 2 ? kMin : kMax;
                }
                const auto expected = FlatMerge(input, width);
                FencedArrays arrays(static_cast<size_t>(length));
                for (bool swap : {false, true}) {
                    int32_t* values = swap ? arrays.atStart() : arrays.atEnd();
                    int32_t* scratch = swap ? arrays.atEnd() : arrays.atStart();
                    std::copy(input.begin(), input.end(), values);
                    cullkit::MergeBlocks(values, scratch, length, width, cullkit::kMergeFanIn);
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), values))
                        << "width " << width << " blocks " << blocks << " shape " << shape;
                }
            }
        }
    }
}

TEST(MergeSortedBlocksTest, SortedCheckFindsEveryDescentInsideABlockAndNoneAcrossBlocks) {
    if (!HasAvx2()) GTEST_SKIP() << "no AVX2 here";
    for (int32_t width : {2, 7, 8, 9, 16, 17, 33, 100}) {
        const int32_t length = 3 * width - 1;
        std::vector<int32_t> v(static_cast<size_t>(length));
        // Each block ascending, each block below the one before: descents only across blocks.
        for (int32_t k = 0; k < length; ++k) v[static_cast<size_t>(k)] = (3 - k / width) * 1000 + k % width;
        ASSERT_TRUE(cullkit::BlocksSortedAvx2(v.data(), length, width)) << "width " << width;
        for (int32_t k = 0; k + 1 < length; ++k) {
            if ((k + 1) % width == 0) continue;  // k and k + 1 in different blocks
            auto broken = v;
            std::swap(broken[static_cast<size_t>(k)], broken[static_cast<size_t>(k) + 1]);
            EXPECT_FALSE(cullkit::BlocksSortedAvx2(broken.data(), length, width)) << "width " << width << " at " << k;
        }
        // Equal neighbours are sorted.
        auto flat = v;
        flat[static_cast<size_t>(width) + 1] = flat[static_cast<size_t>(width)];
        EXPECT_TRUE(cullkit::BlocksSortedAvx2(flat.data(), length, width));
    }
}

TEST_F(BlockMergeTest, EveryLevelGivesTheFlatRulesResultSortedOrNot) {
    // Sorted blocks take the vector merge from AVX2 up; unsorted ones (one descent is enough) the
    // selection rule's merge at every level. Both against the flat rule.
    const struct {
        int32_t length, width;
    } geometries[] = {{1000, 500}, {1001, 125}, {4096, 64}, {5000, 3}, {20000, 19}, {3000, 1}};
    uint32_t seed = 90;
    for (cullkit::CpuLevel level : {cullkit::CpuLevel::Sse2, cullkit::CpuLevel::Avx2, cullkit::CpuLevel::Avx512}) {
        cullkit::testCpuLevelCap = level;
        for (const auto& g : geometries) {
            for (bool sorted : {true, false}) {
                for (uint32_t range : {0u, 4u}) {
                    auto input = MakeBlocks(g.length, g.width, true, range, seed++);
                    // One pair out of order in the middle block makes the blocks unsorted.
                    if (!sorted && g.width > 1) {
                        const size_t at = static_cast<size_t>(g.length / g.width / 2) * static_cast<size_t>(g.width);
                        input[at] = kMax;
                    }
                    if (!sorted && g.width == 1) continue;  // blocks of one key are always sorted
                    ASSERT_EQ(MergeThroughJob(input, g.width), FlatMerge(input, g.width))
                        << "level " << static_cast<int>(level) << " length " << g.length << " width " << g.width
                        << " sorted " << sorted << " range " << range;
                }
            }
        }
    }
    cullkit::testCpuLevelCap = cullkit::CpuLevel::Avx512;
}

TEST_F(BlockMergeTest, ManySortedBlocksComeOutAsTheSortedArrayAtEveryLevel) {
    // Many sorted blocks are sorted as one array instead of merged in passes, from a block count
    // that depends on the level: counts on both sides of each switch, short last blocks, ties.
    const struct {
        int32_t length, width;
    } geometries[] = {{127 * 3, 3}, {128 * 3 - 1, 3}, {129 * 5, 5}, {1023 * 4, 4}, {1024 * 4 - 2, 4}, {40000, 1}};
    uint32_t seed = 300;
    for (cullkit::CpuLevel level : {cullkit::CpuLevel::Sse2, cullkit::CpuLevel::Avx2, cullkit::CpuLevel::Avx512}) {
        cullkit::testCpuLevelCap = level;
        for (const auto& g : geometries) {
            for (uint32_t range : {0u, 7u}) {
                const auto input = MakeBlocks(g.length, g.width, true, range, seed++);
                auto expected = input;
                std::sort(expected.begin(), expected.end());
                ASSERT_EQ(MergeThroughJob(input, g.width), expected)
                    << "level " << static_cast<int>(level) << " length " << g.length << " width " << g.width;
            }
        }
    }
    cullkit::testCpuLevelCap = cullkit::CpuLevel::Avx512;
}

// ---- Refused records -------------------------------------------------------------------------------

TEST_F(BlockMergeTest, RefusedRecordsRaiseTheirMessageAndLeaveTheArrayAsItWas) {
    const struct {
        int32_t length, width;
        bool nullValues, refuseScratch;
        const char* type;
        const char* message;
        bool built;       // a composed message, with its u16 length in front
        bool allocates;   // the scratch block is requested before the failure
    } cases[] = {
        // The size check, on the 32-bit byte count, comes first.
        {-1, 2, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -4 bytes of memory: negative size", true, false},
        {-1, 0, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -4 bytes of memory: negative size", true, false},
        {-536870912, 3, true, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -2147483648 bytes of memory: negative size", true, false},
        // Every negative length is reported, also where the 32-bit byte count wraps to zero or above.
        {kMin, 2, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -8589934592 bytes of memory: negative size", true, false},
        {-805306368, 2, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -3221225472 bytes of memory: negative size", true, false},
        // A length past the limit whose byte count wraps below zero: reported with the wrapped count.
        {0x60000000, 2, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -2147483648 bytes of memory: negative size", true, false},
        // No blocks to merge.
        {4, 0, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION, "Block merge needs a blockWidth above 0, got 0.",
         true, false},
        {4, kMin, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Block merge needs a blockWidth above 0, got -2147483648.", true, false},
        {536870912, 4, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Attempted to operate on -2147483648 bytes of memory: negative size", true, false},
        // Byte counts that wrap to zero or a small positive number would under-allocate.
        {0x40000000, 4, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Block merge of 1073741824 elements exceeds the largest array it can allocate (536870911).", true, false},
        {0x40000001, 1, false, false, CULLKIT_EXCEPTION_INVALID_OPERATION,
         "Block merge of 1073741825 elements exceeds the largest array it can allocate (536870911).", true, false},
        // The copy-back's checks, ahead of any read or write.
        {4, 2, true, false, CULLKIT_EXCEPTION_ARGUMENT_NULL, "destination", false, true},
        {4, 2, true, true, CULLKIT_EXCEPTION_ARGUMENT_NULL, "destination", false, true},
        {4, 2, false, true, CULLKIT_EXCEPTION_ARGUMENT_NULL, "source", false, true},
    };
    for (const auto& c : cases) {
        ResetHostState();
        if (c.refuseScratch) State().refuseAllocation = [](int64_t) { return true; };
        // Only the first few elements exist; the job must not reach past them (nor at all).
        std::vector<int32_t> array = {9, 1, 8, 2, 7, 3};
        const auto before = array;
        auto record = Record(c.nullValues ? nullptr : array.data(), c.length, c.width);
        const auto report = Merge(record);
        ASSERT_EQ(report.failures.size(), 1u) << c.message;
        const Failure& f = report.failures[0];
        EXPECT_EQ(f.typeName, c.type);
        EXPECT_EQ(f.message, c.message);
        if (c.built) EXPECT_EQ(f.lengthPrefix, std::strlen(c.message)) << c.message;
        EXPECT_EQ(array, before) << c.message;
        EXPECT_EQ(State().allocations.size(), c.allocates ? 1u : 0u) << c.message;
        if (c.allocates) EXPECT_EQ(State().allocations[0].size, 4 * c.length);
        EXPECT_EQ(State().freeTrackedCalls, 0);
        // The failure popped the entry's frame.
        EXPECT_EQ(f.headAtAbort, f.headBefore);
    }
}

// A host that caps its blocks answers null above the cap, and the merge takes its refused-block
// path; at the cap the block is handed out.
TEST_F(BlockMergeTest, ABlockAboveTheHostsCapIsRefusedAndReportedAsTheSource) {
    const std::vector<int32_t> array = {1, 9, 2, 8, 3, 7};  // three sorted blocks of two
    for (const int64_t cap : {int64_t{23}, int64_t{24}}) {
        ResetHostState();
        State().trackedAllocationCap = cap;
        std::vector<int32_t> values = array;
        auto record = Record(values.data(), 6, 2);
        const auto report = Merge(record);
        ASSERT_EQ(State().allocations.size(), 1u);
        EXPECT_EQ(State().allocations[0].size, 24);
        if (cap < 24) {
            ASSERT_EQ(report.failures.size(), 1u);
            EXPECT_EQ(report.failures[0].typeName, CULLKIT_EXCEPTION_ARGUMENT_NULL);
            EXPECT_EQ(report.failures[0].message, "source");
            EXPECT_EQ(State().allocations[0].block, nullptr);
            EXPECT_EQ(values, array);
        } else {
            EXPECT_TRUE(report.ok());
            EXPECT_NE(State().allocations[0].block, nullptr);
            EXPECT_EQ(values, (std::vector<int32_t>{1, 2, 3, 7, 8, 9}));
        }
    }
    ResetHostState();
    EXPECT_EQ(State().trackedAllocationCap, kNoTrackedAllocationCap);
}

TEST_F(BlockMergeTest, NullScratchWithNoElementsIsNoFault) {
    State().refuseAllocation = [](int64_t) { return true; };
    int32_t value = 5;
    auto record = Record(&value, 0, 3);
    EXPECT_TRUE(Merge(record).ok());
    EXPECT_EQ(State().allocations.size(), 1u);
}

// The reference host's duties around the jobs: the fade stepping between frames, the block count,
// sort-then-merge through the two jobs, and a visibility run over every instance of a record.
#include <algorithm>
#include <climits>
#include <random>
#include <stdexcept>
#include <vector>

#include "comparison_scenes.h"
#include "cullkit_host/duties.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// ---- Mesh LOD fade stepping --------------------------------------------------------------------------

TEST(MeshLodFadeStepping, StatesMoveAlongTheirRangeAndEndIdle) {
    // States run 1..127 up to 127 and 128..254 up to 254; one more step from either top goes to
    // 255, which is idle, and 0 is left alone. For example, 1 by 126 gives 127 and 1 by 127 gives
    // 255.
    const struct {
        uint8_t before;
        int steps;
        uint8_t after;
    } cases[] = {
        {255, 1, 255}, {255, 200, 255},  // idle stays idle
        {0, 5, 0},                        // not a fade state: left as it is
        {1, 0, 1},     {128, 0, 128},     // no step
        {1, 1, 2},     {2, 125, 127},    {1, 126, 127}, {1, 127, 255}, {127, 1, 255},  // towards a higher level
        {128, 1, 129}, {129, 125, 254},  {128, 126, 254}, {128, 127, 255}, {254, 1, 255},  // towards a lower level
        {126, INT_MAX, 255}, {200, INT_MAX, 255},  // a step count near the limit does not wrap
    };
    // Each case is checked on the single-state function and on a two-element list, so every list
    // element must be stepped.
    for (const auto& c : cases) {
        EXPECT_EQ(AdvancedMeshLodFadeState(c.before, c.steps), c.after) << int(c.before) << " by " << c.steps;
        std::vector<uint8_t> list = {c.before, c.before};
        AdvanceMeshLodFades(list, c.steps);
        EXPECT_EQ(list, (std::vector<uint8_t>{c.after, c.after})) << int(c.before) << " by " << c.steps;
    }
}

// Counts up to 139 go past the 127 steps of the longest climb, so every start is checked through
// its top, into idle and beyond.
TEST(MeshLodFadeStepping, OneStepAtATimeEqualsOneStepOfMany) {
    for (int start : {1, 60, 128, 200}) {
        for (int steps = 0; steps < 140; ++steps) {
            uint8_t single = static_cast<uint8_t>(start);
            for (int k = 0; k < steps; ++k) single = AdvancedMeshLodFadeState(single, 1);
            EXPECT_EQ(AdvancedMeshLodFadeState(static_cast<uint8_t>(start), steps), single) << start << " by " << steps;
        }
    }
}

// Both calls throw std::invalid_argument, and the list keeps its values, so the list function
// refuses before it touches any element.
TEST(MeshLodFadeStepping, NegativeStepsAreRefusedAndChangeNothing) {
    std::vector<uint8_t> list = {1, 60, 255};
    EXPECT_THROW(AdvanceMeshLodFades(list, -1), std::invalid_argument);
    EXPECT_EQ(list, (std::vector<uint8_t>{1, 60, 255}));
    EXPECT_THROW(AdvancedMeshLodFadeState(60, -3), std::invalid_argument);
}

// ---- Block count --------------------------------------------------------------------------------------

TEST(BlockCountOfAnArray, CeilingOfLengthOverWidthWithoutWrapping) {
    // The count is the ceiling of length over width, and 0 when either is not positive; for
    // example, 10 over 3 gives 4 and 9 over 3 gives 3. INT_MAX over 2 gives 1073741824, which a
    // 32-bit length + width - 1 could not reach.
    const struct {
        int32_t length, width, blocks;
    } cases[] = {
        {1, 1, 1},          {10, 3, 4},         {9, 3, 3},         {5, 100, 1},
        {0, 4, 0},          {-7, 4, 0},         {10, 0, 0},        {10, -2, 0},
        {INT_MAX, 2, 1073741824}, {INT_MAX, INT_MAX, 1}, {INT_MAX - 1, INT_MAX, 1},  // length + width - 1 wraps in 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(BlockCount(c.length, c.width), c.blocks) << c.length << " / " << c.width;
}

// ---- Sort then merge -----------------------------------------------------------------------------------

class HostDutiesTest : public LinkedLibraryTest {};

// The four cases cover every pairing of sort entry A or B with merge entry A or B. The fixed seed
// makes the inputs repeatable, and 4097 over 1024 leaves a last block of one value.
TEST_F(HostDutiesTest, SortThroughJobsSortsOnBothEntryPairs) {
    std::mt19937 rng(5);
    const struct {
        int32_t length, width;
        int workers;
        JobId sort, merge;
    } cases[] = {
        {1, 1, 1, JobId::BlockSortA, JobId::BlockMergeA},
        {1000, 64, 2, JobId::BlockSortB, JobId::BlockMergeB},
        {4097, 1024, 3, JobId::BlockSortA, JobId::BlockMergeB},
        {300, 1, 2, JobId::BlockSortB, JobId::BlockMergeA},  // blocks of one: the merge alone sorts
    };
    for (const auto& c : cases) {
        std::vector<int32_t> values(static_cast<size_t>(c.length));
        for (int32_t& v : values) v = static_cast<int32_t>(rng());
        std::vector<int32_t> expected = values;
        std::sort(expected.begin(), expected.end());
        const SortThroughJobsReport report =
            SortThroughJobs(exports(), values, c.width, {.workers = c.workers, .rangeSize = 2, .sort = c.sort, .merge = c.merge});
        EXPECT_TRUE(report.ok()) << c.length << " / " << c.width;
        EXPECT_TRUE(report.merged);
        EXPECT_EQ(values, expected) << c.length << " / " << c.width;
    }
    // Releases the tracked blocks the merges allocated during the four runs.
    FreeTrackedAllocations();
}

// Refusing every allocation leaves the sort fine while the merge still runs and reports one
// failure, and that single failure is enough to make the whole report fail.
TEST_F(HostDutiesTest, AFailedMergeIsReportedAsAFailure) {
    std::vector<int32_t> values = {3, 2, 1};
    State().refuseAllocation = [](int64_t) { return true; };  // the merge gets no scratch block
    const SortThroughJobsReport report = SortThroughJobs(exports(), values, 2);
    EXPECT_TRUE(report.sort.ok());
    EXPECT_TRUE(report.merged);
    ASSERT_EQ(report.merge.failures.size(), 1u);
    EXPECT_FALSE(report.ok());
}

// Ids from the wrong job make SortThroughJobs throw before any run: the values stay as they were
// and no allocation is made.
TEST_F(HostDutiesTest, EntriesOfAnotherJobAreRefusedBeforeAnyRun) {
    std::vector<int32_t> values = {3, 2, 1, 0};
    EXPECT_THROW(SortThroughJobs(exports(), values, 2, {.sort = JobId::BlockMergeA}), std::invalid_argument);
    EXPECT_THROW(SortThroughJobs(exports(), values, 2, {.merge = JobId::BlockSortB}), std::invalid_argument);
    EXPECT_THROW(SortThroughJobs(exports(), values, 2, {.sort = JobId::InstanceVisibility}), std::invalid_argument);
    EXPECT_EQ(values, (std::vector<int32_t>{3, 2, 1, 0}));
    EXPECT_TRUE(State().allocations.empty());
}

// ---- Visibility runs ------------------------------------------------------------------------------------

TEST_F(HostDutiesTest, AVisibilityRunCoversEveryInstanceOfTheRecord) {
    // Three buffer sets are built from one scene and filled with 0xEE, so any output never written
    // still reads 0xEE. They run three ways: by buffers with 3 workers and ranges of 17, by record
    // with 2 workers and ranges of 100, and by a hand-built JobRun.
    const VisibilityJobInput input = cullkit_test::ComparisonSceneInput(3, 3000, false);
    VisibilityJobBuffers byBuffers(input);
    VisibilityJobBuffers byRecord(input);
    VisibilityJobBuffers byHand(input);
    byBuffers.FillOutputs(0xEE);
    byRecord.FillOutputs(0xEE);
    byHand.FillOutputs(0xEE);

    RangePatch patch;
    ASSERT_TRUE(RunVisibilityJob(exports(), byBuffers, {.workers = 3, .rangeSize = 17, .patch = &patch}).ok());
    ASSERT_TRUE(RunVisibilityJob(exports(), byRecord.record(), {.workers = 2, .rangeSize = 100}).ok());
    JobRun run;
    run.record = &byHand.record();
    run.count = byHand.instanceCount();
    ASSERT_TRUE(RunJob(exports(), run).ok());

    // Every job index was handed out once, in ranges of the asked size.
    int64_t covered = 0;
    // The patch records each handed-out range as a begin and a count; the counts must not exceed
    // 17 and must sum to the 3000 instances.
    for (const auto& [begin, count] : patch.calls) {
        EXPECT_LE(count, 17);
        covered += count;
    }
    EXPECT_EQ(covered, 3000);
    // Every instance key was written, and alike whichever way the run went.
    for (int32_t key : byHand.instanceDense()) ASSERT_NE(byHand.visibilityMask(key), 0xEE) << key;
    EXPECT_TRUE(std::ranges::equal(byBuffers.visibilityMasks(), byHand.visibilityMasks()));
    EXPECT_TRUE(std::ranges::equal(byRecord.visibilityMasks(), byHand.visibilityMasks()));
    EXPECT_TRUE(std::ranges::equal(byRecord.crossFadeValues(), byHand.crossFadeValues()));
    EXPECT_TRUE(std::ranges::equal(byBuffers.meshLodFadeStates(), byHand.meshLodFadeStates()));
}

// The dense length is cut to 300 of the scene's 500. A range size of 1000 is larger than either,
// so the single call (0, 300) shows the count came from the dense length.
TEST_F(HostDutiesTest, ARecordRunTakesItsCountFromTheInstanceMap) {
    VisibilityJobBuffers job(cullkit_test::ComparisonSceneInput(4, 500, true));
    job.record().instanceMap.dense.length = 300;  // the host lays fewer live instances than it has room for
    RangePatch patch;
    ASSERT_TRUE(RunVisibilityJob(exports(), job.record(), {.rangeSize = 1000, .patch = &patch}).ok());
    ASSERT_EQ(patch.calls.size(), 1u);
    EXPECT_EQ(patch.calls[0], std::make_pair(0, 300));
}

}  // namespace

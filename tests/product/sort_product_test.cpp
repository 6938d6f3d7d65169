// The sort and merge jobs through the product shared library, loaded by path and bound by name as
// an engine binds it: both pairs of exports sort a random array, and a refused merge reaches the
// host with its exact message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cullkit_host/duties.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "test_support.h"

using namespace cullkit_host;

namespace {

using SortProductTest = cullkit_test::ProductLibraryTest;

}  // namespace

TEST_F(SortProductTest, BothSortAndMergeExportsSortARandomArray) {
    const JobId pairs[][2] = {{JobId::BlockSortA, JobId::BlockMergeA}, {JobId::BlockSortB, JobId::BlockMergeB}};
    std::mt19937 rng(8);
    for (const auto& pair : pairs) {
        // 300 blocks: the merge runs more than one step.
        const int32_t length = 60001, width = 200;
        std::vector<int32_t> values(static_cast<size_t>(length));
        for (auto& v : values) v = static_cast<int32_t>(rng() % 100000) - 50000;
        auto expected = values;
        std::sort(expected.begin(), expected.end());

        SortThroughJobsOptions run;
        run.workers = 2;
        run.rangeSize = 7;
        run.sort = pair[0];
        run.merge = pair[1];
        ASSERT_TRUE(SortThroughJobs(exports(), values, width, run).ok());
        EXPECT_EQ(values, expected);
    }
}

TEST_F(SortProductTest, NegativeLengthMergeReportsTheSizeCheck) {
    int32_t values[2] = {2, 1};
    CullkitBlockSortRecord record{};
    record.values = values;
    record.length = -1;
    record.blockWidth = 2;
    JobRun merge;
    merge.job = JobId::BlockMergeB;
    merge.record = &record;
    merge.count = 1;
    const auto report = RunJob(exports(), merge);
    ASSERT_EQ(report.failures.size(), 1u);
    const Failure& f = report.failures[0];
    const std::string message = "Attempted to operate on -4 bytes of memory: negative size";
    EXPECT_EQ(f.typeName, CULLKIT_EXCEPTION_INVALID_OPERATION);
    EXPECT_EQ(f.message, message);
    EXPECT_EQ(f.lengthPrefix, message.size());
    EXPECT_EQ(f.headAtAbort, f.headBefore);
    EXPECT_TRUE(State().allocations.empty());
    EXPECT_EQ(values[0], 2);
    EXPECT_EQ(values[1], 1);
}

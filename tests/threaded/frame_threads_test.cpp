// Job entries on several worker threads at once: every thread pushes and pops its own frames, and
// a failure on one worker leaves the others running and every chain intact.
#include <set>
#include <thread>

#include "frame/job_entry.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// Fails on every job index that is a multiple of 97, after taking its range like a real body.
void SometimesFailingBody(void* record, void*, void* patch, void* stealing, int worker) {
    int begin = 0, end = 0;
    while (cullkit::g_hostTable.GetWorkStealingRange(stealing, worker, &begin, &end) != 0) {
        cullkit::g_hostTable.PatchBufferMinMaxRanges(patch, record, begin, end - begin);
        for (int i = begin; i < end; ++i)
            if (i % 97 == 96) cullkit::Raise(cullkit::kInvalidOperationException, "index 96 mod 97");
    }
}

CULLKIT_CALL void SometimesFailingEntry(void* record, void* unused, void* patch, void* stealing, int32_t worker) {
    cullkit::RunJobEntry<SometimesFailingBody>(record, unused, patch, stealing, worker);
}

}  // namespace

TEST_F(LinkedLibraryTest, EveryRangeIsHandedOutOnceAcrossWorkers) {
    for (int workers : {2, 3, 8}) {
        CullkitBlockSortRecord record{};
        RangePatch patch;
        JobRun run;
        run.job = JobId::BlockSortA;
        run.record = &record;
        run.count = 10000;
        run.rangeSize = 7;
        run.workers = workers;
        run.patch = &patch;
        EXPECT_TRUE(RunJob(exports(), run).ok());
        std::set<int> begins;
        int covered = 0;
        for (auto [begin, count] : patch.calls) {
            EXPECT_TRUE(begins.insert(begin).second);
            covered += count;
        }
        EXPECT_EQ(covered, 10000) << workers;
    }
    EXPECT_EQ(*FrameHeadCell(), nullptr);
}

TEST_F(LinkedLibraryTest, AFailingWorkerStopsAloneAndEveryChainIsIntact) {
    // Each worker runs its own job inside its own guard; each failure pops only that thread's frame.
    constexpr int kWorkers = 4;
    std::vector<std::thread> threads;
    std::vector<std::optional<Failure>> failures(kWorkers);
    std::vector<void*> headsAfter(kWorkers, reinterpret_cast<void*>(1));
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            WorkStealingState stealing;
            stealing.count = 1000;
            stealing.rangeSize = 10;
            for (int repeat = 0; repeat < 50; ++repeat) {
                stealing.next = 0;
                failures[w] = Guarded([&] { SometimesFailingEntry(nullptr, nullptr, nullptr, &stealing, w); });
                if (!failures[w] || failures[w]->headAtAbort != nullptr) break;
            }
            headsAfter[w] = *FrameHeadCell();
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < kWorkers; ++w) {
        ASSERT_TRUE(failures[w]) << w;
        EXPECT_EQ(failures[w]->message, "index 96 mod 97");
        EXPECT_EQ(failures[w]->headAtAbort, nullptr) << w;
        EXPECT_EQ(headsAfter[w], nullptr) << w;
    }
}

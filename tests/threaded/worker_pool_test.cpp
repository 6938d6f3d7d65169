// The persistent worker pool beneath RunJob: every worker index runs once per run, on threads that
// are kept from run to run and run beside the caller; runs from many threads, and runs started
// inside a run, finish; a worker whose job fails goes back to the pool ready for the next job.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cullkit_host/worker_pool.h"
#include "frame/job_entry.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

constexpr int kMaxIndices = 8;

// Runs this thread has served as a worker index other than 0.
thread_local int t_slotsServed = 0;

// Waits until `done` holds, at most 20 s (a pool that never runs a slot fails instead of hanging).
template <class Done>
bool WaitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(WorkerPool, IndicesRunOnceEachBesideTheCallerOnKeptThreads) {
    for (int workers : {2, 3, 5}) {
        int mostServed = 0;
        int threadsAfterFirst = 0;
        for (int repeat = 0; repeat < 40; ++repeat) {
            std::array<std::atomic<int>, kMaxIndices> calls{};
            std::atomic<int> started{0};
            std::atomic<int> served{0};
            std::atomic<bool> allConcurrent{true};
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<bool> zeroOnCaller{false};
            RunOnWorkers(workers, [&](int worker) {
                calls[static_cast<size_t>(worker)].fetch_add(1);
                started.fetch_add(1);
                if (worker == 0) {
                    zeroOnCaller = std::this_thread::get_id() == caller;
                    // Index 0 holds the caller until every other index has started: only pool
                    // threads can run them, at the same time as the caller.
                    if (!WaitFor([&] { return started.load() == workers; })) allConcurrent = false;
                } else {
                    served = std::max(served.load(), ++t_slotsServed);
                }
            });
            ASSERT_TRUE(allConcurrent) << workers << " workers: an index did not start while index 0 ran";
            EXPECT_TRUE(zeroOnCaller);
            for (int w = 0; w < kMaxIndices; ++w)
                ASSERT_EQ(calls[static_cast<size_t>(w)].load(), w < workers ? 1 : 0) << "index " << w;
            mostServed = std::max(mostServed, served.load());
            if (repeat == 0) threadsAfterFirst = WorkerPoolThreads();
        }
        // A thread started for one run serves one or two of its indices; the pool's few kept
        // threads share 40 runs' worth.
        EXPECT_GE(mostServed, 3) << workers << " workers";
        EXPECT_GE(threadsAfterFirst, workers - 1);
        EXPECT_EQ(WorkerPoolThreads(), threadsAfterFirst) << "the pool grew while runs repeated";
    }
}

TEST(WorkerPool, RunsFromManyThreadsAndRunsInsideRunsFinish) {
    constexpr int kCallers = 4, kRuns = 60;
    std::atomic<int64_t> outer{0}, inner{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int r = 0; r < kRuns; ++r) {
                RunOnWorkers(2 + (c + r) % 3, [&](int worker) {
                    outer.fetch_add(1);
                    // A worker that starts a run of its own: the pool may be busy with every other
                    // caller's slots, so this run must finish on its own thread if need be.
                    if (worker == 1) RunOnWorkers(3, [&](int) { inner.fetch_add(1); });
                });
            }
        });
    }
    for (auto& t : callers) t.join();
    int64_t expected = 0;
    for (int c = 0; c < kCallers; ++c)
        for (int r = 0; r < kRuns; ++r) expected += 2 + (c + r) % 3;
    EXPECT_EQ(outer.load(), expected);
    EXPECT_EQ(inner.load(), int64_t{kCallers} * kRuns * 3);
}

// ---- Failing jobs on pool threads ---------------------------------------------------------------

enum class FailWay { LibraryAbort, HostRaise };
std::atomic<FailWay> g_failWay{FailWay::LibraryAbort};
std::atomic<bool> g_failOthers{false};
// The head of each worker's frame chain when its entry began, by worker index.
std::array<std::atomic<void*>, kMaxIndices> g_headAtStart{};

// Workers other than 0 fail at once when told to, through the library's abort or a host check
// function; worker 0 takes every range.
void FailingBody(void*, void*, void* patch, void* stealing, int worker) {
    if (worker != 0) {
        if (!g_failOthers.load()) return;
        if (g_failWay.load() == FailWay::LibraryAbort) cullkit::Raise(cullkit::kInvalidOperationException, "worker");
        RaiseFromHost("System.InvalidOperationException", "host check");
    }
    int begin = 0, end = 0;
    while (cullkit::g_hostTable.GetWorkStealingRange(stealing, worker, &begin, &end) != 0)
        cullkit::g_hostTable.PatchBufferMinMaxRanges(patch, nullptr, begin, end - begin);
}

CULLKIT_CALL void FailingEntry(void* record, void* unused, void* patch, void* stealing, int32_t worker) {
    if (worker >= 0 && worker < kMaxIndices) g_headAtStart[static_cast<size_t>(worker)] = *FrameHeadCell();
    cullkit::RunJobEntry<FailingBody>(record, unused, patch, stealing, worker);
}

TEST_F(LinkedLibraryTest, AWorkerWhoseJobFailedIsReadyForTheNextJob) {
    Exports failing = exports();
    failing.jobs[static_cast<int>(JobId::BlockSortA)] = &FailingEntry;
    JobRun run;
    run.job = JobId::BlockSortA;
    run.count = 500;
    run.rangeSize = 5;
    for (FailWay way : {FailWay::LibraryAbort, FailWay::HostRaise}) {
        g_failWay = way;
        for (int workers : {2, 4}) {
            run.workers = workers;
            for (int repeat = 0; repeat < 10; ++repeat) {
                g_failOthers = true;
                const RunReport failed = RunJob(failing, run);
                ASSERT_EQ(failed.failures.size(), static_cast<size_t>(workers - 1));
                for (const Failure& f : failed.failures) {
                    EXPECT_NE(f.worker, 0);
                    EXPECT_EQ(f.raisedByHost, way == FailWay::HostRaise);
                }
                // The next job on the same pool: it runs cleanly, and each worker's chain is empty
                // when its entry begins (a frame left behind by the failure would show here).
                g_failOthers = false;
                for (auto& head : g_headAtStart) head = reinterpret_cast<void*>(1);
                RangePatch patch;
                run.patch = &patch;
                ASSERT_TRUE(RunJob(failing, run).ok());
                run.patch = nullptr;
                int covered = 0;
                for (auto [begin, count] : patch.calls) covered += count;
                EXPECT_EQ(covered, 500);
                for (int w = 0; w < workers; ++w)
                    EXPECT_EQ(g_headAtStart[static_cast<size_t>(w)].load(), nullptr) << "worker " << w;
            }
        }
    }
    EXPECT_EQ(*FrameHeadCell(), nullptr);
}

}  // namespace

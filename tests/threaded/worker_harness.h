// Runs one job entry on several worker threads of the test's own, the way an engine's job runtime
// does, and records per worker what a test needs to judge a run with failures in it:
//   - the ranges of job indices each worker was handed, in order (a recording work-stealing
//     function bound in place of the reference one);
//   - the failure that reached the worker's guard, if any;
//   - whether the thread's frame chain was intact afterwards: each thread starts with an outer
//     frame of its own as head, and after the run, and after one more small job on the same thread
//     (which must succeed), the head is that outer frame again.
#pragma once

#include <algorithm>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"

namespace cullkit_test {

inline constexpr int kMaxHarnessWorkers = 16;

// Ranges handed to each worker index, appended by that worker's thread only.
inline std::vector<std::pair<int32_t, int32_t>> g_rangesOfWorker[kMaxHarnessWorkers];

inline CULLKIT_CALL uint8_t RecordingGetWorkStealingRange(void* state, int32_t worker, int32_t* begin, int32_t* end) {
    const uint8_t more = cullkit_host::GetWorkStealingRange(state, worker, begin, end);
    if (more != 0 && worker >= 0 && worker < kMaxHarnessWorkers) g_rangesOfWorker[worker].emplace_back(*begin, *end);
    return more;
}

// The reference host's functions, with the recording work-stealing function.
inline CULLKIT_CALL void* RecordingResolver(const char* name) {
    void* answer = cullkit_host::ReferenceResolver(name);
    if (std::string_view(name) == CULLKIT_HOST_GET_WORK_STEALING_RANGE)
        return reinterpret_cast<void*>(&RecordingGetWorkStealingRange);
    return answer;
}

struct alignas(16) OuterFrame {
    uint8_t bytes[176];
};

struct WorkerOutcome {
    std::optional<cullkit_host::Failure> failure;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    bool chainIntact = false;
};

// A block sort of a few elements through the entry, on the calling thread, inside a guard: a job
// that must run cleanly on a thread whose earlier job failed.
inline bool SmallJobRunsCleanly(const cullkit_host::Exports& exports) {
    int32_t values[8] = {5, 3, 7, 1, 8, 2, 6, 4};
    CullkitBlockSortRecord record{};
    record.values = values;
    record.length = 8;
    record.blockWidth = 8;
    cullkit_host::WorkStealingState stealing;
    stealing.count = 1;
    stealing.rangeSize = 1;
    const auto failure = cullkit_host::Guarded([&] {
        exports.job(cullkit_host::JobId::BlockSortA)(&record, nullptr, nullptr, &stealing, kMaxHarnessWorkers);
    });
    return !failure && std::is_sorted(values, values + 8);
}

// Runs `job` over job indices 0 .. count - 1 on `workers` threads started together.
inline std::vector<WorkerOutcome> RunOnWorkers(const cullkit_host::Exports& exports, cullkit_host::JobId job,
                                               void* record, int32_t count, int workers, int32_t rangeSize) {
    cullkit_host::WorkStealingState stealing;
    stealing.count = count;
    stealing.rangeSize = rangeSize;
    cullkit_host::RangePatch patch;
    for (auto& ranges : g_rangesOfWorker) ranges.clear();

    std::vector<WorkerOutcome> outcomes(static_cast<size_t>(workers));
    std::latch start(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            OuterFrame outer;
            *cullkit_host::FrameHeadCell() = &outer;
            start.arrive_and_wait();
            WorkerOutcome& outcome = outcomes[static_cast<size_t>(w)];
            outcome.failure = cullkit_host::Guarded([&] {
                exports.job(job)(record, nullptr, &patch, &stealing, w);
            });
            const bool afterRun = *cullkit_host::FrameHeadCell() == &outer;
            const bool cleanJob = SmallJobRunsCleanly(exports);
            outcome.chainIntact = afterRun && cleanJob && *cullkit_host::FrameHeadCell() == &outer;
            *cullkit_host::FrameHeadCell() = nullptr;
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < workers; ++w) outcomes[static_cast<size_t>(w)].ranges = g_rangesOfWorker[w];
    return outcomes;
}

}  // namespace cullkit_test

// The reference host's duties around the jobs: running a visibility job, moving mesh LOD fades on
// between frames, sorting an array through the block sort and the block merge.
#include "cullkit_host/duties.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

#include "cullkit_host/capture.h"
#include "cullkit_host/worker_pool.h"

namespace cullkit_host {

// ---- Running a visibility job ---------------------------------------------------------------------

namespace {

// Builds the job run from the caller's options. When a planned range size is requested, the plan
// replaces both the worker count and the range size. A non-empty capture path routes the run
// through the capturing runner.
RunReport RunVisibility(const Exports& exports, CullkitInstanceVisibilityJob& record, int32_t count,
                        const VisibilityRunOptions& options) {
    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &record;
    run.count = count;
    run.workers = options.workers;
    run.rangeSize = options.rangeSize;
    // The caller's worker count then serves only as the plan's maximum.
    if (options.rangeSize == kPlannedRangeSize) {
        const VisibilityRunPlan plan = PlanVisibilityRun(count, options.workers, options.nanosecondsPerInstance);
        run.workers = plan.workers;
        run.rangeSize = plan.rangeSize;
    }
    run.stealing = options.stealing;
    run.patch = options.patch;
    return options.capturePath.empty() ? RunJob(exports, run) : RunJobWithCapture(exports, run, options.capturePath);
}

}  // namespace

RunReport RunVisibilityJob(const Exports& exports, VisibilityJobBuffers& job, const VisibilityRunOptions& options) {
    return RunVisibility(exports, job.record(), job.instanceCount(), options);
}

RunReport RunVisibilityJob(const Exports& exports, CullkitInstanceVisibilityJob& record,
                           const VisibilityRunOptions& options) {
    // The dense length is unsigned. A length of 3,000,000,000 becomes INT32_MAX rather than a
    // negative count.
    const uint32_t length = record.instanceMap.dense.length;
    const int32_t count = length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
    return RunVisibility(exports, record, count, options);
}

// ---- Planning a run ---------------------------------------------------------------------------------

VisibilityRunPlan PlanVisibilityRun(int32_t count, int maxWorkers, double nanosecondsPerInstance) {
    // A non-positive cost estimate falls back to the cheapest per-instance cost.
    const double perInstance = nanosecondsPerInstance > 0.0 ? nanosecondsPerInstance : kCheapestInstanceNanoseconds;
    // An empty job still plans for one index, so the result is one worker with range 1.
    const int32_t n = std::max(count, 1);
    const double work = static_cast<double>(n) * perInstance;
    VisibilityRunPlan plan;
    // The w-th worker takes work x (1/(w-1) - 1/w) = work / (w (w-1)) off the others.
    while (plan.workers < maxWorkers) {
        const double w = plan.workers + 1;
        if (work / (w * (w - 1.0)) < kWorkerJoinMargin * kWorkerJoinNanoseconds) break;
        ++plan.workers;
    }
    // A single worker takes every index in one range.
    if (plan.workers == 1) {
        plan.rangeSize = n;
        return plan;
    }
    const double w = plan.workers;
    // This balances each range's fixed cost against the idle tail at the end of the run. With n
    // 10000, fixed cost 1000, w 4 and 50 ns per instance, best is sqrt(100000), about 316.
    const double best = std::sqrt(2.0 * n * kRangeFixedNanoseconds / (w * perInstance));
    const double share = std::ceil(n / w);
    // The lower bound is capped at share, so std::clamp always gets lo <= hi. A range never
    // exceeds one worker's even share, which is 2500 in the example.
    plan.rangeSize = static_cast<int32_t>(std::clamp(std::round(best), std::min<double>(kSmallestPlannedRange, share), share));
    return plan;
}

// ---- Views side by side -----------------------------------------------------------------------------

VisibilityRunPlan PlanViewSideBySide(int32_t count, int maxWorkers, double nanosecondsPerInstance,
                                     double nanosecondsBehind, int threads) {
    const double perInstance = nanosecondsPerInstance > 0.0 ? nanosecondsPerInstance : kCheapestInstanceNanoseconds;
    const double work = static_cast<double>(std::max(count, 1)) * perInstance;
    // When the work queued on the other threads covers this view by the margin, those threads stay
    // busy anyway. The view then runs whole on one worker instead of splitting.
    if (threads > 1 && nanosecondsBehind >= kWholeViewMargin * (threads - 1) * work)
        return {.workers = 1, .rangeSize = std::max(count, 1)};
    return PlanVisibilityRun(count, maxWorkers, nanosecondsPerInstance);
}

namespace {

double EstimatedNanoseconds(const ViewEstimate& view) {
    const double perInstance = view.nanosecondsPerInstance > 0.0 ? view.nanosecondsPerInstance : kCheapestInstanceNanoseconds;
    // Negative counts count as no work.
    return static_cast<double>(std::max(view.count, 0)) * perInstance;
}

}  // namespace

std::vector<size_t> LongestViewsFirst(std::span<const ViewEstimate> views) {
    std::vector<size_t> order(views.size());
    for (size_t v = 0; v < order.size(); ++v) order[v] = v;
    // Descending estimated time. The stable sort keeps equal views in input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return EstimatedNanoseconds(views[a]) > EstimatedNanoseconds(views[b]);
    });
    return order;
}

std::vector<VisibilityRunPlan> PlanViewsSideBySide(std::span<const ViewEstimate> views, int threads) {
    const std::vector<size_t> order = LongestViewsFirst(views);
    std::vector<VisibilityRunPlan> plans(views.size());
    double behind = 0.0;  // the work queued behind the view, summed from the last one
    // Walks from the shortest view back to the longest, so each view's behind sums every view
    // after it in the order. For estimates 5, 3 and 2, the 2 is planned with 0 behind, the 3 with
    // 2 and the 5 with 5.
    for (size_t k = order.size(); k-- > 0;) {
        const ViewEstimate& view = views[order[k]];
        plans[order[k]] = PlanViewSideBySide(view.count, view.maxWorkers, view.nanosecondsPerInstance, behind, threads);
        behind += EstimatedNanoseconds(view);
    }
    return plans;
}

std::vector<ViewJobResult> RunVisibilityJobs(const Exports& exports, std::span<const ViewJob> views, int threads) {
    std::vector<ViewEstimate> estimates;
    for (const ViewJob& view : views) {
        // Every view is checked before any job is built, so a bad view runs nothing.
        if (view.job == nullptr) throw std::invalid_argument("a view side by side needs its laid job");
        if (!view.options.capturePath.empty()) throw std::invalid_argument("views side by side are not captured");
        estimates.push_back({view.job->instanceCount(), view.options.workers, view.options.nanosecondsPerInstance});
    }
    // Longest first: a long view started last would leave one thread working alone at the end.
    const std::vector<size_t> order = LongestViewsFirst(estimates);
    const std::vector<VisibilityRunPlan> plans = PlanViewsSideBySide(estimates, threads);
    std::vector<std::unique_ptr<JobWorkers>> jobs(views.size());
    std::vector<std::function<void(int)>> calls(views.size());
    std::vector<ViewJobResult> results(views.size());
    for (size_t v = 0; v < views.size(); ++v) {
        const ViewJob& view = views[v];
        JobRun run;
        run.job = JobId::InstanceVisibility;
        run.record = &view.job->record();
        run.count = view.job->instanceCount();
        run.workers = view.options.workers;
        run.rangeSize = view.options.rangeSize;
        // The same sentinel test as RunVisibility, using the side-by-side plan computed above.
        if (run.rangeSize == kPlannedRangeSize) {
            run.workers = plans[v].workers;
            run.rangeSize = plans[v].rangeSize;
        }
        run.stealing = view.options.stealing;
        run.patch = view.options.patch;
        run.threadCpuTimes = view.options.threadCpuTimes;
        // The report never shows fewer than one worker.
        results[v].workers = std::max(1, run.workers);
        results[v].rangeSize = run.rangeSize;
        // Each JobWorkers is held by pointer, so the address captured in calls[v] stays fixed.
        jobs[v] = std::make_unique<JobWorkers>(exports, run);
        JobWorkers* job = jobs[v].get();
        calls[v] = [job](int worker) { job->RunWorker(worker); };
    }
    std::vector<WorkerTask> tasks;
    // Tasks are queued longest view first, each with its own worker count and entry.
    for (size_t v : order) tasks.push_back({jobs[v]->workers(), &calls[v]});
    RunTasksOnWorkers(tasks, threads);
    for (size_t v = 0; v < views.size(); ++v) {
        // Reports are read only after every view's task has been handed to RunTasksOnWorkers and
        // it has returned.
        results[v].report = jobs[v]->Report();
        results[v].busySeconds = jobs[v]->busySeconds();
        results[v].calls = jobs[v]->CallTimes();
    }
    return results;
}

// Merges all views' call times, then walks each thread's calls in start order between start and
// end. The walk sums busy time and the idle time before, between and after the calls. Gaps are
// clamped at zero, so overlapping calls or calls outside the window add no idle time.
std::vector<ThreadTimeline> FrameTimeline(std::span<const ViewJobResult> views, double start, double end) {
    std::vector<JobWorkers::CallTime> calls;
    for (const ViewJobResult& view : views) calls.insert(calls.end(), view.calls.begin(), view.calls.end());
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
        return a.thread != b.thread ? a.thread < b.thread : a.start < b.start;
    });
    std::vector<ThreadTimeline> threads;
    // This is the end of the previous call, which is also the previous thread's last call at a
    // thread change. For window [0,10] with calls [1,3] and [4,6], the thread shows idle 1 before,
    // 1 between and 4 after.
    double lastEnd = start;
    for (const JobWorkers::CallTime& call : calls) {
        if (threads.empty() || threads.back().thread != call.thread) {
            if (!threads.empty()) threads.back().idleAfterSeconds = std::max(0.0, end - lastEnd);
            threads.push_back({.thread = call.thread, .idleBeforeSeconds = std::max(0.0, call.start - start)});
        } else {
            threads.back().idleBetweenSeconds += std::max(0.0, call.start - lastEnd);
        }
        ThreadTimeline& t = threads.back();
        ++t.calls;
        t.busySeconds += call.end - call.start;
        t.busyCpuSeconds += call.cpuSeconds;
        lastEnd = call.end;
    }
    if (!threads.empty()) threads.back().idleAfterSeconds = std::max(0.0, end - lastEnd);
    return threads;
}

// ---- Mesh LOD fade states --------------------------------------------------------------------------

uint8_t AdvancedMeshLodFadeState(uint8_t state, int steps) {
    if (steps < 0) throw std::invalid_argument("a mesh LOD fade cannot step back");
    // No fade and state 0 stay as they are.
    if (state == CULLKIT_MESH_LOD_NONE || state == 0) return state;
    // A step past the last state of the fade's range ends it.
    const int last = state <= CULLKIT_MESH_LOD_FADE_UP_LAST ? CULLKIT_MESH_LOD_FADE_UP_LAST : CULLKIT_MESH_LOD_FADE_DOWN_LAST;
    // Compared as a distance so that no step count can overflow.
    return steps > last - state ? static_cast<uint8_t>(CULLKIT_MESH_LOD_NONE) : static_cast<uint8_t>(state + steps);
}

void AdvanceMeshLodFades(std::span<uint8_t> states, int steps) {
    // Checked once up front so the error comes even for an empty span; states change in place.
    if (steps < 0) throw std::invalid_argument("a mesh LOD fade cannot step back");
    for (uint8_t& state : states) state = AdvancedMeshLodFadeState(state, steps);
}

// ---- Sorting through the two jobs ------------------------------------------------------------------

int32_t BlockCount(int32_t length, int32_t blockWidth) {
    // Zero or negative inputs give no blocks. Length 10 with width 4 gives (10+3)/4 = 3.
    if (length <= 0 || blockWidth <= 0) return 0;
    // Wide, so that a length near INT32_MAX does not wrap; the count never exceeds the length.
    return static_cast<int32_t>((int64_t{length} + blockWidth - 1) / blockWidth);
}

SortThroughJobsReport SortThroughJobs(const Exports& exports, std::span<int32_t> values, int32_t blockWidth,
                                      const SortThroughJobsOptions& options) {
    // The record stores its length as int32.
    if (values.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("more values than one record holds");
    if (options.sort != JobId::BlockSortA && options.sort != JobId::BlockSortB)
        throw std::invalid_argument("the sort runs on a block sort entry");
    if (options.merge != JobId::BlockMergeA && options.merge != JobId::BlockMergeB)
        throw std::invalid_argument("the merge runs on a block merge entry");
    CullkitBlockSortRecord record{};
    record.values = values.data();
    record.length = static_cast<int32_t>(values.size());
    record.blockWidth = blockWidth;

    SortThroughJobsReport report;
    JobRun sort;
    sort.job = options.sort;
    sort.record = &record;
    sort.count = BlockCount(record.length, blockWidth);  // job indices are block indices
    sort.workers = options.workers;
    sort.rangeSize = options.rangeSize;
    report.sort = RunJob(exports, sort);
    // A failed sort skips the merge, and merged is set only after the merge runs.
    if (!report.sort.ok()) return report;

    JobRun merge;
    merge.job = options.merge;
    merge.record = &record;
    merge.count = 1;  // the merge entry takes no ranges: one worker merges every block
    // Only one worker is used whatever options.workers asks.
    merge.workers = 1;
    report.merge = RunJob(exports, merge);
    // This is set even if the merge failed; its outcome is in report.merge.
    report.merged = true;
    return report;
}

}  // namespace cullkit_host

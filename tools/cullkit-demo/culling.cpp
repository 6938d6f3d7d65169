/*
 * Loads and initialises the product library, and runs one visibility job per view through the
 * host. A ViewRunner owns a view's job buffers, its occlusion-test state and its range counts.
 * Prepare applies a view and test, Run plans workers and range size, times the job (optionally
 * under a capture) and hands the report to Collect. RunViewsSideBySide plans several views
 * together and runs them at once. SummariseOutputs reads the output buffers by instance key,
 * SummariseLocalLights adds up the light views, and TicksPerSecond calibrates the time stamp
 * counter once per process.
 */
#include "culling.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <x86intrin.h>

#include "cullkit_host/duties.h"
#include "options.h"

namespace cullkit_demo {

using namespace cullkit_host;

// ---- Outputs ------------------------------------------------------------------------------------------

OutputLayout LayoutOf(const ViewSetup& view) {
    OutputLayout layout;
    // One split per entry in the view's packet counts.
    layout.splitCount = static_cast<int>(view.splits.packetCounts.size());
    layout.crossFadeBit = view.settings.appendCrossFadeBit;
    layout.instanceBit = view.settings.appendInstanceBit;
    return layout;
}

OutputSummary SummariseOutputs(std::span<const int32_t> keys, std::span<const uint8_t> hasMeshLod,
                               std::span<const uint8_t> visibilityMasks, std::span<const uint8_t> meshLodLevels,
                               const OutputLayout& layout) {
    OutputSummary summary;
    summary.instances = static_cast<int64_t>(keys.size());
    // Split s is bit s + shift of a visibility mask; the layout decides how many splits are
    // reported and from which bit they start.
    const int splits = layout.ReportedSplits();
    const int shift = layout.SplitShift();
    // A negative split count yields an empty list rather than a huge size.
    summary.visiblePerSplit.assign(static_cast<size_t>(std::max(splits, 0)), 0);
    std::array<int64_t, 64> levels{};
    for (size_t i = 0; i < keys.size(); ++i) {
        // Masks and levels are indexed by the instance key, but hasMeshLod is indexed by position
        // i.
        const size_t key = static_cast<size_t>(keys[i]);
        const uint8_t mask = visibilityMasks[key];
        if (mask == 0) continue;  // hidden: its level and fade bytes are from an earlier frame
        ++summary.visible;
        for (int s = 0; s < splits; ++s)
            if (mask & (1u << (s + shift))) ++summary.visiblePerSplit[static_cast<size_t>(s)];
        // With the cross-fade bit appended, bit 0 of the mask marks an active cross-fade.
        if (layout.crossFadeBit && (mask & 1u)) ++summary.crossFadesActive;
        if (hasMeshLod[i]) {
            const uint8_t level = meshLodLevels[key];
            // The low six bits are the level (0 to 63, so it always fits the array), and bit 0x40
            // marks a running fade.
            ++levels[level & 0x3Fu];
            if (level & 0x40u) ++summary.meshLodFadesRunning;
        }
    }
    // Trailing empty levels are dropped: counts at levels 0 and 2 only give a list of three
    // entries.
    size_t used = levels.size();
    while (used > 0 && levels[used - 1] == 0) --used;
    summary.meshLodLevels.assign(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(used));
    return summary;
}

// ---- Library -------------------------------------------------------------------------------------------

namespace {

std::string Describe(const Failure& failure) {
    return "worker " + std::to_string(failure.worker) + ": " + failure.typeName + ": " + failure.message;
}

// One occlusion query in this many per thread is timed: reading the time stamp counter costs, on
// the shared development machine, about as much as the query itself.
constexpr uint32_t kTimeOneCallIn = 16;

}  // namespace

std::unique_ptr<Library> Library::Load(const std::string& path, std::string& error) {
    auto library = std::unique_ptr<Library>(new Library());
    library->loaded_ = LoadedLibrary::Load(path, error);
    if (!library->loaded_) return nullptr;
    // A returned failure means initialisation failed; no failure means success.
    if (auto failure = InitializeLibrary(library->loaded_->exports())) {
        error = "initialising " + path + " failed: " + failure->typeName + ": " + failure->message;
        return nullptr;
    }
    return library;
}

// ---- Views ------------------------------------------------------------------------------------------------

ViewRunner::ViewRunner(std::string name, const GeneratedScene& scene, const ViewSetup& first)
    : name_(std::move(name)) {
    // Set before the handle is given to the job, so every query this runner answers is sampled the
    // same way.
    occlusion_->timeOneCallIn = kTimeOneCallIn;
    job_ = std::make_unique<VisibilityJobBuffers>(MakeJobInput(scene, first, occlusion_->ToHandle()));
}

ViewRunner::ViewRunner(std::string name, const VisibilityJobInput& input) : name_(std::move(name)) {
    occlusion_->timeOneCallIn = kTimeOneCallIn;
    job_ = std::make_unique<VisibilityJobBuffers>(input);
}

double ViewRunner::PlanningNanosecondsPerInstance() const {
    // Without a test the cheapest view's estimate. With one, the tests (tens of nanoseconds each,
    // asked for a share of the instances) make every instance dearer; twice the cheapest is still
    // below what the demo's views measure with the depth buffer on.
    return job_->record().occlusionTestHandle != 0 ? 2.0 * kCheapestInstanceNanoseconds : kCheapestInstanceNanoseconds;
}

void ViewRunner::Prepare(const ViewSetup& view, OcclusionTest test) {
    // No test: handle 0, the library never calls the host (its time alone).
    ApplyView(*job_, view, test.any() ? occlusion_->ToHandle() : 0);
    // Counts and range counts are cleared on every Prepare, so Collect sees this run's figures
    // alone.
    occlusion_->depth = test.depth;
    occlusion_->mayBeVisible = std::move(test.mayBeVisible);
    occlusion_->ResetCounts();
    ranges_->Reset();
}

RunResult ViewRunner::Collect(const RunReport& report, double seconds, int workers, int workersUsed,
                              int32_t rangeSize) const {
    RunResult result;
    result.ok = report.ok();
    if (!result.ok) result.failure = Describe(report.failures.front());
    result.seconds = seconds;
    const OcclusionCounts counts = occlusion_->Counts();
    result.occlusionCalls = counts.calls;
    result.occluded = counts.hidden;
    result.workers = workers;
    result.workersUsed = workersUsed;
    result.rangeSize = rangeSize;
    // Ticks to seconds by the time stamp counter's rate, measured once.
    const double occlusionSeconds = counts.EstimatedTicks() / TicksPerSecond();
    // Occlusion time is summed over workers, so it is capped at the wall time multiplied by the
    // workers used. For 0.01 s on 4 workers with 0.012 s of queries, the library gets 0.01 - 0.012
    // / 4 = 0.007 s.
    result.occlusionQuerySeconds = std::min(seconds * static_cast<double>(std::max(1, workersUsed)), occlusionSeconds);
    result.librarySeconds = std::max(0.0, seconds - result.occlusionQuerySeconds / std::max(1, workersUsed));
    return result;
}

RunResult ViewRunner::Run(const Exports& exports, const ViewSetup& view, OcclusionTest test, int workers,
                          const std::string& capturePath, CaptureFile* keep) {
    Prepare(view, std::move(test));
    // The plan may use fewer workers or another range size than requested; both the job and the
    // stealing state take the plan's values.
    const VisibilityRunPlan plan = PlanVisibilityRun(job_->instanceCount(), workers, PlanningNanosecondsPerInstance());
    WorkStealingState stealing;
    stealing.count = job_->instanceCount();
    stealing.rangeSize = plan.rangeSize;
    // The stealing state lives on the stack and is only used during RunVisibilityJob.
    stealing.rangeCounts = ranges_.get();
    VisibilityRunOptions run;
    run.workers = plan.workers;
    run.rangeSize = plan.rangeSize;
    run.stealing = &stealing;
    RunReport report;
    double seconds = 0.0;
    const auto timedRun = [&] {
        const auto start = std::chrono::steady_clock::now();
        report = RunVisibilityJob(exports, *job_, run);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // A capture is made when it is to be written, kept or both.
    if (keep != nullptr || !capturePath.empty()) {
        CaptureOptions options;
        options.indexCount = job_->instanceCount();
        options.workers = run.workers;
        options.rangeSize = run.rangeSize;
        options.occlusionTest = &OcclusionTestAABB;
        JobCapture capture = BeginVisibilityCapture(job_->record(), options);
        // The capture asked the occlusion test about every box; the report counts the job's calls
        // and times the job alone.
        occlusion_->ResetCounts();
        timedRun();
        // Failures are recorded in the capture along with the job's data.
        FinishCapture(capture, report.failures);
        if (!capturePath.empty()) WriteCaptureFile(capturePath, capture.file);
        if (keep != nullptr) *keep = std::move(capture.file);
    } else {
        timedRun();
    }
    // The requested worker count is reported next to the count that actually took ranges.
    return Collect(report, seconds, workers, ranges_->WorkersThatTookRanges(run.workers), plan.rangeSize);
}

std::vector<RunResult> RunViewsSideBySide(const Exports& exports, std::span<ViewRunner* const> views, int workers,
                                          double& seconds, double* busySeconds) {
    std::vector<ViewJob> jobs;
    std::vector<std::unique_ptr<WorkStealingState>> stealing;
    std::vector<ViewEstimate> estimates;
    for (ViewRunner* view : views)
        estimates.push_back({view->job().instanceCount(), workers, view->PlanningNanosecondsPerInstance()});
    // Planned side by side: a small view with enough work queued behind it runs whole.
    const std::vector<VisibilityRunPlan> plans = PlanViewsSideBySide(estimates, workers);
    for (size_t v = 0; v < views.size(); ++v) {
        ViewRunner* view = views[v];
        const VisibilityRunPlan& plan = plans[v];
        auto state = std::make_unique<WorkStealingState>();
        state->count = view->job().instanceCount();
        state->rangeSize = plan.rangeSize;
        state->rangeCounts = view->ranges();
        ViewJob job;
        job.job = &view->job();
        job.options.workers = plan.workers;
        job.options.rangeSize = plan.rangeSize;
        job.options.nanosecondsPerInstance = estimates[v].nanosecondsPerInstance;  // the same order as planned
        // The state is held in `stealing` until this function returns, so the pointer stays valid
        // through RunVisibilityJobs.
        job.options.stealing = state.get();
        jobs.push_back(job);
        stealing.push_back(std::move(state));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<ViewJobResult> ran = RunVisibilityJobs(exports, jobs, workers);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (busySeconds != nullptr) {
        *busySeconds = 0.0;
        for (const ViewJobResult& view : ran) *busySeconds += view.busySeconds;
    }
    std::vector<RunResult> results;
    for (size_t v = 0; v < views.size(); ++v) {
        // Busy time is divided among the workers that took ranges, at least one, giving Collect
        // the per-worker seconds it expects: 0.03 s busy over 3 workers gives 0.01 s.
        const int used = std::max(1, views[v]->ranges()->WorkersThatTookRanges(ran[v].workers));
        results.push_back(views[v]->Collect(ran[v].report, ran[v].busySeconds / used, workers, used, ran[v].rangeSize));
    }
    return results;
}

LocalLightsSummary SummariseLocalLights(const std::vector<RunResult>& runs,
                                        const std::vector<std::unique_ptr<ViewRunner>>& views,
                                        const std::vector<std::vector<int32_t>>& keys,
                                        const std::vector<std::vector<uint8_t>>& hasMeshLod,
                                        const std::vector<ViewSetup>& setups) {
    LocalLightsSummary summary;
    // keys, hasMeshLod and setups must have an entry for every view counted here.
    for (size_t v = 0; v < runs.size() && v < views.size(); ++v) {
        const RunResult& run = runs[v];
        // Failed views are left out of the totals; only the first failure message is kept.
        if (!run.ok) {
            summary.ok = false;
            if (summary.failure.empty()) summary.failure = run.failure;
            continue;
        }
        VisibilityJobBuffers& job = views[v]->job();
        const OutputSummary outputs =
            SummariseOutputs(keys[v], hasMeshLod[v], job.visibilityMasks(), job.meshLodLevels(), LayoutOf(setups[v]));
        // fewest is taken from the first view that succeeded, then lowered.
        summary.fewest = summary.views == 0 ? outputs.instances : std::min(summary.fewest, outputs.instances);
        summary.most = std::max(summary.most, outputs.instances);
        ++summary.views;
        summary.instances += outputs.instances;
        summary.visible += outputs.visible;
        // Multiplying back by the workers used gives the total worker time that Collect divided.
        summary.busySeconds += run.seconds * std::max(1, run.workersUsed);
    }
    return summary;
}

double TicksPerSecond() {
    // The time stamp counter against the steady clock over a few milliseconds, once per process.
    static const double rate = [] {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t startTicks = __rdtsc();
        // Busy waits 5 ms of steady clock time while the counter runs.
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5)) {
        }
        const uint64_t ticks = __rdtsc() - startTicks;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return static_cast<double>(ticks) / seconds;
    }();
    return rate;
}

}  // namespace cullkit_demo

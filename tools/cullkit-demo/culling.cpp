#include "culling.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "cullkit_host/duties.h"
#include "options.h"

namespace cullkit_demo {

using namespace cullkit_host;

// ---- Outputs ------------------------------------------------------------------------------------------

OutputLayout LayoutOf(const ViewSetup& view) {
    OutputLayout layout;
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
    const int splits = layout.ReportedSplits();
    const int shift = layout.SplitShift();
    summary.visiblePerSplit.assign(static_cast<size_t>(std::max(splits, 0)), 0);
    std::array<int64_t, 64> levels{};
    for (size_t i = 0; i < keys.size(); ++i) {
        const size_t key = static_cast<size_t>(keys[i]);
        const uint8_t mask = visibilityMasks[key];
        if (mask == 0) continue;  // hidden: its level and fade bytes are from an earlier frame
        ++summary.visible;
        for (int s = 0; s < splits; ++s)
            if (mask & (1u << (s + shift))) ++summary.visiblePerSplit[static_cast<size_t>(s)];
        if (layout.crossFadeBit && (mask & 1u)) ++summary.crossFadesActive;
        if (hasMeshLod[i]) {
            const uint8_t level = meshLodLevels[key];
            ++levels[level & 0x3Fu];
            if (level & 0x40u) ++summary.meshLodFadesRunning;
        }
    }
    size_t used = levels.size();
    while (used > 0 && levels[used - 1] == 0) --used;
    summary.meshLodLevels.assign(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(used));
    return summary;
}

// ---- Library -------------------------------------------------------------------------------------------

namespace {

std::array<std::atomic<int32_t>, kMaxWorkers> g_rangesByWorker{};

// The reference host's work stealing, counting who took what.
CULLKIT_CALL uint8_t CountingWorkStealingRange(void* state, int32_t workerIndex, int32_t* begin, int32_t* end) {
    const uint8_t got = GetWorkStealingRange(state, workerIndex, begin, end);
    if (got != 0 && workerIndex >= 0 && workerIndex < kMaxWorkers)
        g_rangesByWorker[static_cast<size_t>(workerIndex)].fetch_add(1, std::memory_order_relaxed);
    return got;
}

CULLKIT_CALL void* DemoResolver(const char* name) {
    if (std::strcmp(name, CULLKIT_HOST_GET_WORK_STEALING_RANGE) == 0)
        return reinterpret_cast<void*>(&CountingWorkStealingRange);
    return ReferenceResolver(name);
}

std::string Describe(const Failure& failure) {
    return "worker " + std::to_string(failure.worker) + ": " + failure.typeName + ": " + failure.message;
}

}  // namespace

std::unique_ptr<Library> Library::Load(const std::string& path, std::string& error) {
    auto library = std::unique_ptr<Library>(new Library());
    library->loaded_ = LoadedLibrary::Load(path, error);
    if (!library->loaded_) return nullptr;
    if (auto failure = InitializeLibrary(library->loaded_->exports(), &DemoResolver)) {
        error = "initialising " + path + " failed: " + failure->typeName + ": " + failure->message;
        return nullptr;
    }
    return library;
}

void ResetRangeCounts() {
    for (auto& count : g_rangesByWorker) count.store(0, std::memory_order_relaxed);
}

int WorkersThatTookRanges(int workers) {
    int used = 0;
    for (int w = 0; w < workers && w < kMaxWorkers; ++w)
        if (g_rangesByWorker[static_cast<size_t>(w)].load(std::memory_order_relaxed) > 0) ++used;
    return used;
}

// ---- Views ------------------------------------------------------------------------------------------------

int32_t RangeSizeFor(int32_t count, int workers) {
    constexpr int32_t kRangesPerWorker = 32;  // plenty to steal when one worker falls behind
    constexpr int32_t kSmallest = 64, kLargest = 4096;
    const int32_t even = count / std::max(1, workers * kRangesPerWorker);
    return std::clamp(even, kSmallest, kLargest);
}

ViewRunner::ViewRunner(std::string name, const GeneratedScene& scene, const ViewSetup& first)
    : name_(std::move(name)) {
    job_ = std::make_unique<VisibilityJobBuffers>(MakeJobInput(scene, first, occlusion_.ToHandle()));
}

RunResult ViewRunner::Run(const Exports& exports, const ViewSetup& view,
                          std::function<bool(const CullkitAABB&)> mayBeVisible, int workers,
                          const std::string& capturePath, CaptureFile* keep) {
    ApplyView(*job_, view, occlusion_.ToHandle());
    occluded_.store(0);
    occlusion_.calls.store(0);
    occlusion_.mayBeVisible = [this, test = std::move(mayBeVisible)](const CullkitAABB& box) {
        const bool visible = test(box);
        if (!visible) occluded_.fetch_add(1, std::memory_order_relaxed);
        return visible;
    };

    RunResult result;
    VisibilityRunOptions run;
    run.workers = workers;
    run.rangeSize = RangeSizeFor(job_->instanceCount(), workers);
    ResetRangeCounts();
    RunReport report;
    double seconds = 0.0;
    const auto timedRun = [&] {
        const auto start = std::chrono::steady_clock::now();
        report = RunVisibilityJob(exports, *job_, run);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (keep != nullptr || !capturePath.empty()) {
        CaptureOptions options;
        options.indexCount = job_->instanceCount();
        options.workers = run.workers;
        options.rangeSize = run.rangeSize;
        options.occlusionTest = &OcclusionTestAABB;
        JobCapture capture = BeginVisibilityCapture(job_->record(), options);
        // The capture asked the occlusion test about every box; the report counts the job's calls
        // and times the job alone.
        occluded_.store(0);
        occlusion_.calls.store(0);
        timedRun();
        FinishCapture(capture, report.failures);
        if (!capturePath.empty()) WriteCaptureFile(capturePath, capture.file);
        if (keep != nullptr) *keep = std::move(capture.file);
    } else {
        timedRun();
    }
    result.seconds = seconds;
    result.ok = report.ok();
    if (!result.ok) result.failure = Describe(report.failures.front());
    result.occlusionCalls = occlusion_.calls.load();
    result.occluded = occluded_.load();
    result.workers = workers;
    result.workersUsed = WorkersThatTookRanges(workers);
    result.rangeSize = run.rangeSize;
    return result;
}

}  // namespace cullkit_demo

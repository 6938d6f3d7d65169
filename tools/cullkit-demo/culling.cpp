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

// A small number per thread, handed out in the order threads first ask.
int ThreadSlot() {
    static std::atomic<int> next{0};
    thread_local const int slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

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
    // No test: handle 0, the library never calls the host (its time alone).
    ApplyView(*job_, view, mayBeVisible ? occlusion_.ToHandle() : 0);
    occluded_.store(0);
    occlusion_.calls.store(0);
    for (int slot = 0; slot < kTickSlots; ++slot) {
        ticks_[slot].calls.store(0, std::memory_order_relaxed);
        ticks_[slot].timedCalls.store(0, std::memory_order_relaxed);
        ticks_[slot].ticks.store(0, std::memory_order_relaxed);
    }
    occlusion_.mayBeVisible = [this, test = std::move(mayBeVisible)](const CullkitAABB& box) {
        TickSlot& slot = ticks_[ThreadSlot() % kTickSlots];
        bool visible;
        if (slot.calls.fetch_add(1, std::memory_order_relaxed) % kTimedCallEvery == 0) {
            const uint64_t start = __rdtsc();
            visible = test(box);
            slot.ticks.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
            slot.timedCalls.fetch_add(1, std::memory_order_relaxed);
        } else {
            visible = test(box);
        }
        if (!visible) occluded_.fetch_add(1, std::memory_order_relaxed);
        return visible;
    };

    RunResult result;
    VisibilityRunOptions run;
    run.workers = workers;
    run.rangeSize = RangeSizeFor(job_->instanceCount(), workers);
    ResetRangeCounts();
    RunReport report;
    uint64_t runTicks = 0;
    const auto timedRun = [&] {
        const uint64_t startTicks = __rdtsc();
        const auto start = std::chrono::steady_clock::now();
        report = RunVisibilityJob(exports, *job_, run);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        runTicks = __rdtsc() - startTicks;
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
        for (int slot = 0; slot < kTickSlots; ++slot) {
            ticks_[slot].calls.store(0, std::memory_order_relaxed);
            ticks_[slot].timedCalls.store(0, std::memory_order_relaxed);
            ticks_[slot].ticks.store(0, std::memory_order_relaxed);
        }
        timedRun();
        FinishCapture(capture, report.failures);
        if (!capturePath.empty()) WriteCaptureFile(capturePath, capture.file);
        if (keep != nullptr) *keep = std::move(capture.file);
    } else {
        timedRun();
    }
    result.ok = report.ok();
    if (!result.ok) result.failure = Describe(report.failures.front());
    result.occlusionCalls = occlusion_.calls.load();
    result.occluded = occluded_.load();
    result.workers = workers;
    result.workersUsed = WorkersThatTookRanges(workers);
    result.rangeSize = run.rangeSize;
    // Ticks to seconds by the run's own length on both clocks.
    double occlusionTicks = 0.0;
    for (int slot = 0; slot < kTickSlots; ++slot) {
        const uint64_t timed = ticks_[slot].timedCalls.load(std::memory_order_relaxed);
        if (timed == 0) continue;
        occlusionTicks += static_cast<double>(ticks_[slot].ticks.load(std::memory_order_relaxed)) *
                          static_cast<double>(ticks_[slot].calls.load(std::memory_order_relaxed)) /
                          static_cast<double>(timed);
    }
    if (runTicks > 0)
        result.occlusionQuerySeconds =
            std::min(result.seconds * static_cast<double>(result.workersUsed > 0 ? result.workersUsed : 1),
                     result.seconds * occlusionTicks / static_cast<double>(runTicks));
    result.librarySeconds =
        std::max(0.0, result.seconds - result.occlusionQuerySeconds / std::max(1, result.workersUsed));
    return result;
}

}  // namespace cullkit_demo

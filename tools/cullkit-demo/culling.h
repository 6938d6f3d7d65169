// Running the views of a frame through the library, as an engine's culling system does: one laid
// job per view, pointed at the frame's camera and light before each run, run on worker threads
// with work stealing; and what the host does with the outputs and the fade states afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene_generator.h"

namespace cullkit_demo {

// ---- Reading the outputs --------------------------------------------------------------------------

// How a view's visibility bytes are laid out: its splits above the bits appended at the bottom.
struct OutputLayout {
    int splitCount = 1;
    bool crossFadeBit = false;
    bool instanceBit = false;

    int SplitShift() const { return (crossFadeBit ? 1 : 0) + (instanceBit ? 1 : 0); }
    // The splits whose bits reach the byte.
    int ReportedSplits() const { return splitCount < 8 - SplitShift() ? splitCount : 8 - SplitShift(); }
};
OutputLayout LayoutOf(const cullkit_host::ViewSetup& view);

// What one view's outputs say, counted over the live instances only: the gaps of the key space
// are never looked at, and neither are the mesh LOD and cross-fade bytes that a hidden instance
// keeps from the last frame it was drawn in.
struct OutputSummary {
    int64_t instances = 0;
    int64_t visible = 0;
    std::vector<int64_t> visiblePerSplit;  // one entry per reported split
    int64_t crossFadesActive = 0;          // visible with the cross-fade-active bit set
    // Visible with a running mesh LOD fade (bit 6 of the level byte); their fade state is their
    // cross-fade value, so they are among crossFadesActive.
    int64_t meshLodFadesRunning = 0;
    std::vector<int64_t> meshLodLevels;    // visible instances that have mesh LODs, by level; no trailing zeros
};

// keys and hasMeshLod by job index; the three outputs by instance key.
OutputSummary SummariseOutputs(std::span<const int32_t> keys, std::span<const uint8_t> hasMeshLod,
                               std::span<const uint8_t> visibilityMasks, std::span<const uint8_t> meshLodLevels,
                               const OutputLayout& layout);

// ---- Between frames ----------------------------------------------------------------------------------

// A mesh LOD fade runs this many frames once the job started it.
inline constexpr int kMeshLodFadeFrames = 3;
// Steps per frame for cullkit_host::AdvanceMeshLodFades, which moves the started fades on.
inline constexpr int kMeshLodFadeStep =
    (CULLKIT_MESH_LOD_FADE_UP_LAST - CULLKIT_MESH_LOD_FADE_UP_FIRST) / kMeshLodFadeFrames;

// ---- The library --------------------------------------------------------------------------------

// The loaded and initialised library. Its host hands out work through the reference host's work
// stealing and counts the ranges each worker took.
class Library {
public:
    // Null and a reason in `error` when the file does not load or its initialisation fails.
    static std::unique_ptr<Library> Load(const std::string& path, std::string& error);
    const cullkit_host::Exports& exports() const { return loaded_->exports(); }

private:
    std::unique_ptr<cullkit_host::LoadedLibrary> loaded_;
};

// Ranges handed to each worker since the last reset (workers 0 .. kMaxWorkers - 1).
void ResetRangeCounts();
int WorkersThatTookRanges(int workers);

// ---- A view ------------------------------------------------------------------------------------------

struct RunResult {
    bool ok = false;
    std::string failure;  // "worker N: type: message" of the first failing worker
    double seconds = 0.0;
    int64_t occlusionCalls = 0;
    int64_t occluded = 0;  // occlusion calls answered "hidden"
    // Time inside the host's occlusion callback, summed over the workers (estimated from one call
    // in sixteen), and the run's time less that share: the library's own time (on more than one
    // worker the callback time is taken as spread evenly over the workers that took ranges).
    double occlusionQuerySeconds = 0.0;
    double librarySeconds = 0.0;
    int workers = 0;
    int workersUsed = 0;   // workers that took at least one range
    int32_t rangeSize = 0;
};

// One view of the scene: a job laid once over all instances, re-aimed every frame.
class ViewRunner {
public:
    ViewRunner(std::string name, const cullkit_host::GeneratedScene& scene, const cullkit_host::ViewSetup& first);

    // Points the job at `view`, sets the occlusion test, runs the visibility job on `workers` threads.
    // With a capture path, the run is captured (record, buffers, outputs before and after) into it;
    // with `keep`, the capture is also handed back.
    RunResult Run(const cullkit_host::Exports& exports, const cullkit_host::ViewSetup& view,
                  std::function<bool(const CullkitAABB&)> mayBeVisible, int workers,
                  const std::string& capturePath = {}, cullkit_host::CaptureFile* keep = nullptr);

    const std::string& name() const { return name_; }
    cullkit_host::VisibilityJobBuffers& job() { return *job_; }

private:
    // Time in the occlusion callback, sampled: one call in kTimedCallEvery per thread is timed with
    // the time stamp counter (whose reads cost, on the shared development machine, as much as the
    // test itself), and the sampled ticks are scaled by calls over timed calls. One slot per thread
    // (a cache line each, so that workers do not share one); threads beyond the slots share them.
    static constexpr int kTickSlots = 64;
    static constexpr uint64_t kTimedCallEvery = 16;
    struct alignas(64) TickSlot {
        std::atomic<uint64_t> calls{0};
        std::atomic<uint64_t> timedCalls{0};
        std::atomic<uint64_t> ticks{0};
    };

    std::string name_;
    cullkit_host::OcclusionContext occlusion_;
    std::atomic<int64_t> occluded_{0};
    std::unique_ptr<TickSlot[]> ticks_ = std::make_unique<TickSlot[]>(kTickSlots);
    std::unique_ptr<cullkit_host::VisibilityJobBuffers> job_;
};

// Job indices per work-stealing range: small enough that every worker gets many ranges to steal,
// large enough that the host calls per range are lost in the work.
int32_t RangeSizeFor(int32_t count, int workers);

}  // namespace cullkit_demo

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



// ---- A view ------------------------------------------------------------------------------------------

struct RunResult {
    bool ok = false;
    std::string failure;  // "worker N: type: message" of the first failing worker
    // The run's time. For a view run side by side with others (RunViewsSideBySide), its worker
    // calls' time summed over them and divided by the workers that took ranges: the view's own
    // time as if its workers had run it alone.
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

// The host's occlusion test for a run: the depth buffer (called directly), any other test, or none.
struct OcclusionTest {
    const cullkit_host::OcclusionDepthBuffer* depth = nullptr;
    std::function<bool(const CullkitAABB&)> mayBeVisible;
    bool any() const { return depth != nullptr || static_cast<bool>(mayBeVisible); }
};

// One view of the scene: a job laid once over its instances, re-aimed every frame.
class ViewRunner {
public:
    ViewRunner(std::string name, const cullkit_host::GeneratedScene& scene, const cullkit_host::ViewSetup& first);
    // A view over its own instances (a local light's).
    ViewRunner(std::string name, const cullkit_host::VisibilityJobInput& input);

    // Points the job at `view`, sets the occlusion test, runs the visibility job on at most
    // `workers` threads (fewer when the view is small: PlanVisibilityRun).
    // With a capture path, the run is captured (record, buffers, outputs before and after) into it;
    // with `keep`, the capture is also handed back.
    RunResult Run(const cullkit_host::Exports& exports, const cullkit_host::ViewSetup& view, OcclusionTest test,
                  int workers, const std::string& capturePath = {}, cullkit_host::CaptureFile* keep = nullptr);
    RunResult Run(const cullkit_host::Exports& exports, const cullkit_host::ViewSetup& view,
                  std::function<bool(const CullkitAABB&)> mayBeVisible, int workers,
                  const std::string& capturePath = {}, cullkit_host::CaptureFile* keep = nullptr) {
        return Run(exports, view, OcclusionTest{nullptr, std::move(mayBeVisible)}, workers, capturePath, keep);
    }

    // Points the job at `view` and sets its occlusion test, for a run side by side with others.
    void Prepare(const cullkit_host::ViewSetup& view, OcclusionTest test);
    // What a prepared run that took `seconds` on `workers` (busy: its worker calls summed) did.
    RunResult Collect(const cullkit_host::RunReport& report, double seconds, int workers, int workersUsed,
                      int32_t rangeSize) const;

    const std::string& name() const { return name_; }
    cullkit_host::VisibilityJobBuffers& job() { return *job_; }
    cullkit_host::RangeCounts* ranges() { return ranges_.get(); }
    // The cost per instance the run plan assumes: the cheapest view's, more with an occlusion test.
    double PlanningNanosecondsPerInstance() const;

private:
    std::string name_;
    // Counts and samples the occlusion test's time per thread (one call in 16 timed).
    std::unique_ptr<cullkit_host::OcclusionContext> occlusion_ = std::make_unique<cullkit_host::OcclusionContext>();
    std::unique_ptr<cullkit_host::VisibilityJobBuffers> job_;
    // Ranges each worker took in the last run.
    std::unique_ptr<cullkit_host::RangeCounts> ranges_ = std::make_unique<cullkit_host::RangeCounts>();
};

// What a frame's local-light shadow views did, together.
struct LocalLightsSummary {
    bool ok = true;
    std::string failure;  // the first failing view's, when not ok
    int views = 0;
    int64_t instances = 0;  // over all the views
    int64_t fewest = 0, most = 0;  // instances of the smallest and the largest view
    int64_t visible = 0;
    double busySeconds = 0.0;  // the views' worker calls, summed
};
// `runs` by view, in the order of `views`; keys and mesh LOD marks of each view's instances by job index.
LocalLightsSummary SummariseLocalLights(const std::vector<RunResult>& runs,
                                        const std::vector<std::unique_ptr<ViewRunner>>& views,
                                        const std::vector<std::vector<int32_t>>& keys,
                                        const std::vector<std::vector<uint8_t>>& hasMeshLod,
                                        const std::vector<cullkit_host::ViewSetup>& setups);

// Time stamp counter ticks per second (measured once against the steady clock).
double TicksPerSecond();

// The views of one frame run side by side on the pool (RunVisibilityJobs), each prepared; answers
// each view's result, in order, the frame's time for all of them in `seconds` and, when asked,
// the time the threads spent in the views' worker calls, summed over them, in `busySeconds`.
std::vector<RunResult> RunViewsSideBySide(const cullkit_host::Exports& exports, std::span<ViewRunner* const> views,
                                          int workers, double& seconds, double* busySeconds = nullptr);

}  // namespace cullkit_demo

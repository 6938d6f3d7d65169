// What a demo run reports: per frame and view the counts read from the job's outputs, the run's
// timing and workers, and the draw-order sort; printed for people and written as JSON.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cullkit_host/scene_generator.h"
#include "culling.h"
#include "draw_order.h"

namespace cullkit_demo {

struct ViewFrame {
    std::string view;        // "camera" or "light"
    std::string splitLabel;  // what a split is in this view: "frustum", "cascade"
    OutputSummary outputs;
    RunResult run;
    SortResult sort;
    std::string occlusion;              // the host's test: "depth", "towers" or "off"
    double occlusionBuildSeconds = 0.0; // drawing the depth buffer before the run (on one thread)
    int32_t occludersDrawn = 0;         // occluders in the depth buffer, or towers tested against

    double NanosecondsPerInstance() const;
    // The library's own time (the run less the time in the occlusion callback) per instance.
    double LibraryNanosecondsPerInstance() const;
    // The host's occlusion time: building the buffer and answering the library's questions.
    double OcclusionSeconds() const { return occlusionBuildSeconds + run.occlusionQuerySeconds; }
    double OcclusionNanosecondsPerTest() const;
    double InstancesPerSecond() const;
};

struct FrameReport {
    int frame = 0;
    cullkit_host::Camera camera;
    std::vector<ViewFrame> views;
    // The frame's visibility jobs ran side by side on the pool (not when captured one by one), and
    // the time from the first job's start to the last one's end (the local lights' included).
    bool sideBySide = false;
    double viewsSeconds = 0.0;
    // Side by side: the time the threads spent in the views' worker calls, summed over them. The
    // rest of workers x viewsSeconds they waited: for a view to take, for the last view to end,
    // or for the core, on a machine busy with other work.
    double threadsBusySeconds = 0.0;
    std::vector<RunResult> localLightRuns;
    LocalLightsSummary localLights;
};

struct PictureFile {
    std::string path;
    int width = 0;
    int height = 0;
};

struct SceneInfo {
    uint32_t seed = 0;
    int32_t instances = 0;
    int32_t blocksPerSide = 0;
    float worldSize = 0.0f;
    size_t sharedRenderers = 0;
    size_t lodGroups = 0;
    size_t occluders = 0;      // the towers
    size_t cityOccluders = 0;  // every building and tower
    int32_t maxInstanceKey = -1;
    double generationSeconds = 0.0;
};
SceneInfo DescribeScene(const cullkit_host::GeneratedScene& scene, double generationSeconds);

struct DemoReport {
    std::string library;
    SceneInfo scene;
    int frameCount = 0;
    int workers = 0;
    int localLights = 0;  // local-light shadow views per frame
    std::string occlusion;
    std::vector<FrameReport> frames;
    std::vector<PictureFile> pictures;
    bool ok = true;
};

void PrintHeader(std::ostream& out, const DemoReport& report);
void PrintFrame(std::ostream& out, const FrameReport& frame, int frameCount);
void PrintSummary(std::ostream& out, const DemoReport& report);

// The whole report as one JSON document.
std::string ReportJson(const DemoReport& report);

// Heading of a camera in degrees, clockwise from north (+z) towards east (+x).
double HeadingDegrees(const cullkit_host::Camera& camera);

}  // namespace cullkit_demo

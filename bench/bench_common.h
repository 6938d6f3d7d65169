// Shared pieces of the benchmarks: the loaded product and the size lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cullkit_host/exports.h"
#include "cullkit_host/scene.h"

namespace cullkit_bench {

// The product library, loaded and initialised once per process.
const cullkit_host::Exports& Product();

// True under --smoke: tiny sizes, one iteration each.
bool Smoke();
void SetSmoke();
// --library=PATH: another build of the product (before the first Product()).
void SetLibrary(const char* path);
// --avx2-library=PATH: a build of the product capped at the AVX2 level, whose sort and merge jobs
// the sort benchmarks time beside the product's (null when not given).
void SetAvx2Library(const char* path);
const cullkit_host::Exports* Avx2Product();

// Each benchmark file registers its cases from here, after Smoke() is known.
void RegisterSortBenchmarks();
void RegisterVisibilityBenchmarks();
void RegisterOcclusionBenchmarks();  // --occlusion (and --smoke)
void RegisterSmallViewBenchmarks();  // --small-views (and --smoke)
// The many-views frame taken apart per view and per thread, once ManyViewsTimeline has run (else empty).
const std::string& ManyViewsTimelineText();

// The wide view (bench/wide_view.cpp): a field where about half the instances lie inside a wide
// camera's view volume and about 9% are drawn; the same shares at every instance count.
cullkit_host::Camera WideViewCamera();
cullkit_host::VisibilityJobInput WideViewInput(int32_t instanceCount);

// Instances of the fixed scene whose instructions per instance --instructions counts: large enough
// that per-run host work is noise, small enough for callgrind to run it in seconds.
inline constexpr int32_t kInstructionSceneInstances = 100000;

// Lays the fixed scene (of `instances`, the same city generator's) and runs each view's job
// `repeat` times on one worker, calling mark(view, true) right before and mark(view, false) right
// after the runs. Answers the instance count.
int32_t RunInstructionScene(void (*mark)(const char* view, bool start), int32_t instances = kInstructionSceneInstances,
                            int repeat = 1);

// Runs views of 20,000 instances on one worker in ranges of 16 and in one range between the
// markers (named "view/range:16" and "view/whole"), for the instructions a range costs. Answers
// the instance count.
int32_t RunRangeCostScene(void (*mark)(const char* what, bool start));

}  // namespace cullkit_bench

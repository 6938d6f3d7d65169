// What an engine does around the library's jobs, done once for every caller of the reference host:
// running a visibility job over a laid record on N workers, moving the mesh LOD fade states the job
// started on between frames, and sorting an array through the block sort then the block merge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene.h"

namespace cullkit_host {

// ---- Running a visibility job ---------------------------------------------------------------------

// How a visibility job runs: on `workers` threads (at least one), in work-stealing ranges of
// `rangeSize` job indices. A `rangeSize` of kPlannedRangeSize plans the run from the view's size
// (PlanVisibilityRun): the range size, and `workers` as the most workers, fewer for a small view.
// `stealing` and `patch` replace the host's own counter and range patch (null: a fresh one per run,
// as RunJob does). With a `capturePath` the run is captured to that file (RunJobWithCapture;
// std::runtime_error when it cannot be written).
inline constexpr int32_t kPlannedRangeSize = 0;
struct VisibilityRunOptions {
    int workers = 1;
    int32_t rangeSize = 64;
    WorkStealingState* stealing = nullptr;
    RangePatch* patch = nullptr;
    std::string capturePath;
    // For a planned run: the view's cost per instance on one worker (0: the cheapest view's).
    double nanosecondsPerInstance = 0.0;
    // Time each worker call's thread CPU time too (JobRun::threadCpuTimes; side by side only).
    bool threadCpuTimes = false;
};

// Runs the visibility entry over job indices 0 .. instanceCount() - 1, every instance of the laid job.
RunReport RunVisibilityJob(const Exports& exports, VisibilityJobBuffers& job, const VisibilityRunOptions& options = {});
// The same over a record laid elsewhere: the job indices are the dense positions of its instance
// map, 0 .. instanceMap.dense.length - 1 (a length past INT32_MAX counts as INT32_MAX indices,
// the most a work-stealing range can name).
RunReport RunVisibilityJob(const Exports& exports, CullkitInstanceVisibilityJob& record,
                           const VisibilityRunOptions& options = {});

// ---- Planning a run from what a range and a worker cost ---------------------------------------------

// What a visibility run costs besides its instances, measured on the reference host with the
// product (cullkit-bench --small-views: RangeCost, WorkerJoin; cullkit-instructions --range-cost;
// README, performance):
// - a range: the host's two calls (range and patch) and the library's set-up of a range (the view's
//   handles checked, planes and spheres loaded, the lane groups' look-ahead started and drained):
//   about 1,000 instructions without split planes, 1,600 with the camera's planes and 2,500 with
//   the sun's planes and spheres (about 75 of them the host's), 190 to 330 ns; the dearest case;
inline constexpr double kRangeFixedNanoseconds = 350.0;
// - a second worker: waking a pool thread (a system call when it sleeps), its first range, and the
//   run waiting for the slower worker's last range: a 2-worker run of a tiny view took 4.6 us more
//   than a 1-worker run with the pool's thread spinning, 9.8 us with it asleep (shared machine);
inline constexpr double kWorkerJoinNanoseconds = 10000.0;
// - an instance of the cheapest view (the camera without the occlusion test: 8.7 to 15.6 ns from
//   4M down to 10,000 instances), the estimate when the caller gives none: the smaller the
//   estimate, the fewer workers a view gets.
inline constexpr double kCheapestInstanceNanoseconds = 8.0;

// A worker joins only when the work it takes over is this many times what its joining costs: the
// estimate per instance may be off, and a worker too many makes the view slower, never faster.
inline constexpr double kWorkerJoinMargin = 3.0;
// Ranges are never smaller than this: below it the range's fixed cost outweighs its instances.
inline constexpr int32_t kSmallestPlannedRange = 64;

struct VisibilityRunPlan {
    int workers = 1;
    int32_t rangeSize = 1;
};

// The plan for a view of `count` instances on at most `maxWorkers` workers, each instance costing
// `nanosecondsPerInstance` on one worker (0: kCheapestInstanceNanoseconds), from the costs above:
// - workers: the most w <= maxWorkers for which the work a w-th worker takes over,
//   count x cost x (1/(w-1) - 1/w), is at least kWorkerJoinMargin x kWorkerJoinNanoseconds;
// - rangeSize: one worker takes the view in one range. On w workers, more ranges cost more fixed
//   time (count / size x kRangeFixedNanoseconds / w) and fewer leave more work at the end to the
//   last worker (about half a range's time): the sum is least at sqrt(2 x count x fixed / (w x
//   cost)), which is kept to kSmallestPlannedRange .. a worker's share.
VisibilityRunPlan PlanVisibilityRun(int32_t count, int maxWorkers, double nanosecondsPerInstance = 0.0);

// ---- Views side by side -----------------------------------------------------------------------------

// Side by side, a view runs whole (one worker, one range) while the views queued behind it keep
// the other threads busy for this many times its own work: sharing it would add a worker call, the
// ranges' fixed costs and a wait for its last range, and save nothing, since those threads have
// work of their own. The margin covers estimates per instance that are off: a view that turns out
// dearer than estimated still ends before the work behind it.
inline constexpr double kWholeViewMargin = 2.0;

// The plan of one view of a frame run side by side on `threads` threads, the views longest first:
// `nanosecondsBehind` is the estimated work of the views after it (count x cost per instance,
// summed). Whole when nanosecondsBehind >= kWholeViewMargin x (threads - 1) x its own work, else
// the view's plan alone (PlanVisibilityRun).
VisibilityRunPlan PlanViewSideBySide(int32_t count, int maxWorkers, double nanosecondsPerInstance,
                                     double nanosecondsBehind, int threads);

// What planning a view of a frame needs: its instances, the most workers it may have and its
// estimated cost per instance on one worker (0: kCheapestInstanceNanoseconds).
struct ViewEstimate {
    int32_t count = 0;
    int maxWorkers = 1;
    double nanosecondsPerInstance = 0.0;
};
// The order a frame's views run side by side in: most estimated work first (ties keep their order).
std::vector<size_t> LongestViewsFirst(std::span<const ViewEstimate> views);
// Every view's plan (in the order of `views`), each behind the work of the views after it in
// LongestViewsFirst order (PlanViewSideBySide).
std::vector<VisibilityRunPlan> PlanViewsSideBySide(std::span<const ViewEstimate> views, int threads);

// One view of a frame: its laid job and how it runs (`workers` the most it gets; a planned range
// size plans it; no capture).
struct ViewJob {
    VisibilityJobBuffers* job = nullptr;
    VisibilityRunOptions options;
};

struct ViewJobResult {
    RunReport report;
    int workers = 0;
    int32_t rangeSize = 0;
    double busySeconds = 0.0;  // the view's worker calls, summed
    std::vector<JobWorkers::CallTime> calls;  // when and on which thread each worker call ran
};

// Runs the views' jobs side by side on `threads` threads (the calling thread and pool threads), as
// an engine schedules a frame's independent views: each view is a job of its own worker calls, the
// longest views (most estimated work: instances x cost per instance) first, and a thread that
// finishes a view's work takes the next view's worker call. Planned views are planned side by side
// (PlanViewSideBySide): the small ones behind which enough work is queued run whole. Results in the order of `views`. Throws std::invalid_argument for a view
// with a capture path or no job.
std::vector<ViewJobResult> RunVisibilityJobs(const Exports& exports, std::span<const ViewJob> views, int threads);

// Where a frame's time went on each thread that ran its views' worker calls: busy in calls, idle
// before its first call (waking up, or the frame handed no call to it yet), between calls (taking
// the next one) and after its last (waiting for the others' last calls, or for nothing: a thread
// that ends early is idle for the frame's rest).
struct ThreadTimeline {
    int thread = 0;  // the thread's worker slot
    int calls = 0;
    double busySeconds = 0.0;
    double busyCpuSeconds = 0.0;  // of busySeconds, the thread's CPU time (when the views timed it)
    double idleBeforeSeconds = 0.0;
    double idleBetweenSeconds = 0.0;
    double idleAfterSeconds = 0.0;
};
// Threads by slot; `start` and `end` are the frame's, on the steady clock (JobWorkers::CallTime).
std::vector<ThreadTimeline> FrameTimeline(std::span<const ViewJobResult> views, double start, double end);

// ---- Mesh LOD fade states between frames ----------------------------------------------------------

// The job only starts fades (CULLKIT_MESH_LOD_FADE_UP_FIRST towards a higher level,
// CULLKIT_MESH_LOD_FADE_DOWN_FIRST towards a lower one); the host moves them on. One step moves a
// started or running fade one state along its range (UP_FIRST..UP_LAST or DOWN_FIRST..DOWN_LAST);
// a step past the end of the range ends it (CULLKIT_MESH_LOD_NONE, idle). Idle states stay idle,
// and so does 0, which is no fade state.
// Throws std::invalid_argument for negative steps.
uint8_t AdvancedMeshLodFadeState(uint8_t state, int steps);
// Every state of the list, by the same number of steps.
void AdvanceMeshLodFades(std::span<uint8_t> states, int steps);

// ---- Sorting an array through the two jobs ---------------------------------------------------------

// Blocks of `blockWidth` an array of `length` splits into: the block sort's job index count.
// 0 when either is not positive (the jobs refuse or skip such records; this counts no block).
int32_t BlockCount(int32_t length, int32_t blockWidth);

struct SortThroughJobsOptions {
    int workers = 1;          // block sort workers; the merge always runs on one
    int32_t rangeSize = 1;    // blocks per work-stealing range of the sort
    JobId sort = JobId::BlockSortA;
    JobId merge = JobId::BlockMergeA;
};

// What the two runs reported; `merge` is empty when the sort failed and the merge did not run.
struct SortThroughJobsReport {
    RunReport sort;
    RunReport merge;
    bool merged = false;
    bool ok() const { return sort.ok() && merged && merge.ok(); }
};

// Sorts `values` in blocks of `blockWidth` on the sort job (BlockCount job indices), then, when
// that succeeded, merges the sorted blocks on the merge job. The merge's scratch block stays
// allocated: the caller reclaims it (FreeTrackedAllocations) when no other merge is running.
// Throws std::length_error for more than INT32_MAX values, std::invalid_argument when `sort` or
// `merge` names another job.
SortThroughJobsReport SortThroughJobs(const Exports& exports, std::span<int32_t> values, int32_t blockWidth,
                                      const SortThroughJobsOptions& options = {});

}  // namespace cullkit_host

// What an engine does around the library's jobs, done once for every caller of the reference host:
// running a visibility job over a laid record on N workers, moving the mesh LOD fade states the job
// started on between frames, and sorting an array through the block sort then the block merge.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cullkit/cullkit.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene.h"

namespace cullkit_host {

// ---- Running a visibility job ---------------------------------------------------------------------

// How a visibility job runs: on `workers` threads (at least one), in work-stealing ranges of
// `rangeSize` job indices. `stealing` and `patch` replace the host's own counter and range patch
// (null: a fresh one per run, as RunJob does). With a `capturePath` the run is captured to that
// file (RunJobWithCapture; std::runtime_error when it cannot be written).
struct VisibilityRunOptions {
    int workers = 1;
    int32_t rangeSize = 64;
    WorkStealingState* stealing = nullptr;
    RangePatch* patch = nullptr;
    std::string capturePath;
};

// Runs the visibility entry over job indices 0 .. instanceCount() - 1, every instance of the laid job.
RunReport RunVisibilityJob(const Exports& exports, VisibilityJobBuffers& job, const VisibilityRunOptions& options = {});
// The same over a record laid elsewhere: the job indices are the dense positions of its instance
// map, 0 .. instanceMap.dense.length - 1 (a length past INT32_MAX counts as INT32_MAX indices,
// the most a work-stealing range can name).
RunReport RunVisibilityJob(const Exports& exports, CullkitInstanceVisibilityJob& record,
                           const VisibilityRunOptions& options = {});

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

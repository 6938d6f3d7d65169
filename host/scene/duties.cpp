// The reference host's duties around the jobs: running a visibility job, moving mesh LOD fades on
// between frames, sorting an array through the block sort and the block merge.
#include "cullkit_host/duties.h"

#include <climits>
#include <stdexcept>

#include "cullkit_host/capture.h"

namespace cullkit_host {

// ---- Running a visibility job ---------------------------------------------------------------------

namespace {

RunReport RunVisibility(const Exports& exports, CullkitInstanceVisibilityJob& record, int32_t count,
                        const VisibilityRunOptions& options) {
    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &record;
    run.count = count;
    run.workers = options.workers;
    run.rangeSize = options.rangeSize;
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
    const uint32_t length = record.instanceMap.dense.length;
    const int32_t count = length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
    return RunVisibility(exports, record, count, options);
}

// ---- Mesh LOD fade states --------------------------------------------------------------------------

uint8_t AdvancedMeshLodFadeState(uint8_t state, int steps) {
    if (steps < 0) throw std::invalid_argument("a mesh LOD fade cannot step back");
    if (state == CULLKIT_MESH_LOD_NONE || state == 0) return state;
    // A step past the last state of the fade's range ends it.
    const int last = state <= CULLKIT_MESH_LOD_FADE_UP_LAST ? CULLKIT_MESH_LOD_FADE_UP_LAST : CULLKIT_MESH_LOD_FADE_DOWN_LAST;
    // Compared as a distance so that no step count can overflow.
    return steps > last - state ? static_cast<uint8_t>(CULLKIT_MESH_LOD_NONE) : static_cast<uint8_t>(state + steps);
}

void AdvanceMeshLodFades(std::span<uint8_t> states, int steps) {
    if (steps < 0) throw std::invalid_argument("a mesh LOD fade cannot step back");
    for (uint8_t& state : states) state = AdvancedMeshLodFadeState(state, steps);
}

// ---- Sorting through the two jobs ------------------------------------------------------------------

int32_t BlockCount(int32_t length, int32_t blockWidth) {
    if (length <= 0 || blockWidth <= 0) return 0;
    // Wide, so that a length near INT32_MAX does not wrap; the count never exceeds the length.
    return static_cast<int32_t>((int64_t{length} + blockWidth - 1) / blockWidth);
}

SortThroughJobsReport SortThroughJobs(const Exports& exports, std::span<int32_t> values, int32_t blockWidth,
                                      const SortThroughJobsOptions& options) {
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
    if (!report.sort.ok()) return report;

    JobRun merge;
    merge.job = options.merge;
    merge.record = &record;
    merge.count = 1;  // the merge entry takes no ranges: one worker merges every block
    merge.workers = 1;
    report.merge = RunJob(exports, merge);
    report.merged = true;
    return report;
}

}  // namespace cullkit_host

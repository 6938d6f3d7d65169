// The visibility job on several workers with small ranges writes exactly what one worker writes,
// mesh LOD state included, over several frames of a moving camera.
#include <random>

#include "comparison_scenes.h"
#include "cullkit_host/duties.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// Each Snapshot holds copies of the five output buffers after one frame, and the defaulted ==
// compares every vector element by element, so one differing byte in any buffer fails the match.
struct Snapshot {
    std::vector<uint8_t> masks, levels, fades, lastLevels, fadeStates;
    bool operator==(const Snapshot&) const = default;
};

// The spans are copied out because the same buffers are run again and overwritten on the next
// frame.
Snapshot Take(VisibilityJobBuffers& b) {
    auto copy = [](std::span<uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    return {copy(b.visibilityMasks()), copy(b.meshLodLevels()), copy(b.crossFadeValues()), copy(b.meshLodLastLevels()),
            copy(b.meshLodFadeStates())};
}

// All three frames share one set of buffers, so the mesh LOD state written by a frame is the input
// of the next.
std::vector<Snapshot> RunFrames(const Exports& exports, const VisibilityJobInput& input, int workers, int32_t rangeSize,
                                OcclusionContext& occlusion) {
    VisibilityJobBuffers buffers(input);
    buffers.record().occlusionTestHandle = occlusion.ToHandle();
    std::vector<Snapshot> frames;
    for (int frame = 0; frame < 3; ++frame) {
        const RunReport report = RunVisibilityJob(exports, buffers, {.workers = workers, .rangeSize = rangeSize});
        // failures[0] is only read when the report is not ok.
        EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.failures[0].message);
        frames.push_back(Take(buffers));
        AdvanceMeshLodFades(buffers.meshLodFadeStates(), 1);
        buffers.record().cameraPosition[2] += 40.0f;
    }
    return frames;
}

}  // namespace

TEST_F(LinkedLibraryTest, ManyWorkersWriteWhatOneWorkerWrites) {
    std::mt19937 random(2024);
    OcclusionContext occlusion;
    // Boxes centred at x <= -100 and z >= 100 count as occluded, so the occlusion path takes part.
    occlusion.mayBeVisible = [](const CullkitAABB& box) { return box.center[0] > -100.0f || box.center[2] < 100.0f; };
    for (bool light : {false, true}) {
        const VisibilityJobInput input = cullkit_test::ComparisonSceneInput(light ? 5 : 6, 20000, light);
        // One worker with a range covering all 20000 instances gives the reference that every
        // trial must equal.
        const auto single = RunFrames(exports(), input, 1, 20000, occlusion);
        for (int trial = 0; trial < 3; ++trial) {
            // Seeded draws of 2 to 8 workers and ranges of 1 to 64 make the trials repeatable.
            const int workers = 2 + static_cast<int>(random() % 7);
            const int32_t rangeSize = 1 + static_cast<int32_t>(random() % 64);
            EXPECT_TRUE(RunFrames(exports(), input, workers, rangeSize, occlusion) == single)
                << (light ? "light" : "camera") << " view, " << workers << " workers, ranges of " << rangeSize;
        }
    }
}

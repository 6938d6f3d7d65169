// Capture and replay through the product library: captured runs replay to the same bytes on any
// number of workers, a changed record or a changed result shows up as differences named by
// instance key and job index, failing runs replay to the same exception, and broken files are
// refused with the error that names what is wrong and where.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene.h"

#include "test_support.h"

using namespace cullkit_host;

namespace {

// Fixture over the product library base. Its helpers wrap a run, its capture file and a replay, so
// each test reads as capture, decode, replay, compare; exports() and State() come from the base
// fixture.
class CaptureReplayTest : public cullkit_test::ProductLibraryTest {
protected:

    // The path joins the temp directory, the running test's name and the given name, so tests
    // never share a file. Two calls with the same name inside one test give the same path, and a
    // later capture overwrites the earlier one.
    std::string Path(const std::string& name) const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return ::testing::TempDir() + "capture_" + info->name() + "_" + name + ".cap";
    }

    // Runs the scene's job with a capture and answers the decoded file.
    CaptureFile CaptureRun(VisibilityJobBuffers& scene, int workers, RunReport* report = nullptr) {
        // Every CaptureRun in one test writes the same "run" file, so the file is decoded at once
        // and later captures cannot change the returned CaptureFile.
        const std::string path = Path("run");
        // Ranges of 16 indices are fixed here, which is where the range counts in the cap tests
        // come from: 300 indices make ceil(300/16) = 19 ranges.
        RunReport r = RunVisibilityJob(exports(), scene, {.workers = workers, .rangeSize = 16, .capturePath = path});
        // The report is copied out only when the caller asks; the run's failures also land in the
        // file's result section either way.
        if (report != nullptr) *report = r;
        // Reading the bytes back from disk and decoding them means each test also covers the
        // encoder and decoder, not just the in-memory capture.
        return DecodeCapture(ReadCaptureFileBytes(path));
    }

    // Comparing is on unless a test turns it off; FailingRunsReplayToTheSameException shows a
    // two-worker run without comparing reports Failed rather than Same.
    ReplayResult Replay(const CaptureFile& file, int workers, bool compare = true) {
        ReplayOptions options;
        options.workers = workers;
        options.compare = compare;
        return ReplayCapture(file, exports(), options);
    }
};

// Linear search by name, first match wins; throwing makes a missing view fail the test with its
// name instead of reading past the list.
const CaptureView& ViewNamed(const CaptureFile& file, const std::string& name) {
    for (const CaptureView& view : file.views)
        if (view.name == name) return view;
    throw std::runtime_error("no view " + name);
}

// The captured final bytes of a view.
std::vector<uint8_t> FinalBytes(const CaptureFile& file, const std::string& name) {
    // The view names its buffer by number; the final bytes are found by matching that number in
    // the result's after-buffers, so overlapping views of one buffer each get their own slice.
    const CaptureView& view = ViewNamed(file, name);
    for (const CaptureAfterBuffer& after : file.result->buffers)
        if (after.buffer == view.buffer) {
            // The slice starts at the view's byte offset and spans elementCount * elementSize
            // bytes; for 40 elements of 24 bytes at offset 0 that is bytes 0 through 959.
            const auto begin = after.bytes.begin() + static_cast<ptrdiff_t>(view.byteOffset);
            return std::vector<uint8_t>(begin, begin + static_cast<ptrdiff_t>(view.elementCount * view.elementSize));
        }
    throw std::runtime_error("no final bytes of " + name);
}

// Copies a span into a vector so EXPECT_EQ compares contents against FinalBytes.
std::vector<uint8_t> Bytes(std::span<uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---- Scenes ---------------------------------------------------------------------------------------------

CullkitLodGroupRecord LodGroup(float firstEnd, Vec3 reference) {
    // Value-initialised so every field not set below starts at zero.
    CullkitLodGroupRecord group{};
    float end = firstEnd;
    // Eight levels whose end distance doubles each step, stored squared: a first end of 15 gives
    // 225, 900, 3600 and so on up to 1920 squared. Fade width is 4 at every level.
    for (int level = 0; level < 8; ++level, end *= 2.0f) {
        group.levelEndsSq[level] = end * end;
        group.levelFadeWidths[level] = 4.0f;
    }
    group.referencePoint[0] = reference.x;
    group.referencePoint[1] = reference.y;
    group.referencePoint[2] = reference.z;
    return group;
}

// Instances on a grid ahead of the camera, over shared renderers of every kind: LOD groups, size
// fade, mesh LODs, four layers. Instance keys are sparse and out of job order.
VisibilityJobInput GridScene(int count, uint32_t seed) {
    // All randomness comes from this seeded generator, so the same count and seed always rebuild
    // the same scene and a capture can be compared with a fresh direct run.
    std::mt19937 rng(seed);
    VisibilityJobInput in;
    // The camera sits at z = -20 while instances are placed at z 0 to 399 below, so the whole grid
    // lies on one side of it.
    in.view.cameraPosition = {0, 3, -20};
    in.view.appendCrossFadeBit = true;
    in.view.appendInstanceBit = true;
    in.view.meshLodCrossFade = true;
    in.view.sizeCullFactor = 0.002f;
    // Twelve shared renderers with keys 100, 107, ..., 177 and layers cycling 0 to 3.
    for (int d = 0; d < 12; ++d) {
        SharedRendererInput shared;
        shared.key = 100 + 7 * d;
        shared.layer = static_cast<uint8_t>(d % 4);
        // Mesh LOD goes on d = 0, 3, 6, 9 and size fade on d = 1, 5, 9, so d = 9 carries both.
        shared.flags = static_cast<uint8_t>((d % 3 == 0 ? CULLKIT_RENDERER_HAS_MESH_LOD : 0) |
                                            (d % 4 == 1 ? CULLKIT_RENDERER_SIZE_FADE : 0));
        // Only the first four renderers use a LOD group: d % 3 goes in the bits from 8 up with 0x7
        // in the low bits, so d = 0 and d = 3 share group 0; the rest get CULLKIT_NO_LOD_GROUP.
        shared.lodWord = d < 4 ? (static_cast<uint32_t>(d % 3) << 8 | 0x7u) : CULLKIT_NO_LOD_GROUP;
        shared.meshLod = {5, 1.5f, 0.25f};
        in.sharedRenderers.push_back(shared);
    }
    // Three groups with first ends 15, 20 and 25 and reference points at z = 0, 25 and 50.
    for (int g = 0; g < 3; ++g) in.lodGroups.push_back(LodGroup(15.0f + 5.0f * g, {0, 0, 25.0f * g}));
    // Keys are 2, 5, 8, ..., 3 * count - 1, then shuffled: sparse and unrelated to job order, so
    // key and job index must be told apart in the difference checks.
    std::vector<int32_t> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = 3 * i + 2;
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int i = 0; i < count; ++i) {
        InstanceInput instance;
        instance.key = keys[static_cast<size_t>(i)];
        // Each instance picks one of the twelve shared keys at random.
        instance.sharedKey = 100 + 7 * static_cast<int32_t>(rng() % 12);
        // x runs over -80..79, z over 0..399, and box size over 0.2..4.1 in steps of 0.1.
        const float x = static_cast<float>(static_cast<int>(rng() % 160) - 80);
        const float z = static_cast<float>(rng() % 400);
        const float size = 0.2f + static_cast<float>(rng() % 40) * 0.1f;
        instance.bounds = MakeBox({x, 0, z}, {size, size, size});
        // About half the instances set the extra bit.
        instance.extraBit = rng() % 2 == 0;
        // Roughly one instance in five forces mesh LOD 2; the rest carry -1.
        instance.meshLod = {rng() % 5 == 0 ? 2 : -1, 0.0f};
        in.instances.push_back(instance);
    }
    in.initialOutputByte = 0xEE;
    return in;
}

VisibilityJobInput CameraScene(int count, uint32_t seed) {
    // The camera scene is the grid with a single split built from the camera frustum, with a far
    // distance of 350.
    VisibilityJobInput in = GridScene(count, seed);
    Camera camera;
    camera.position = in.view.cameraPosition;
    camera.farDistance = 350;
    in.splits = PackSplitPlanes({FrustumPlanes(camera)});
    return in;
}

// A directional light's shadow view over the same grid: three cascade splits with their culling
// spheres in light space and the camera frustum as receiver planes.
VisibilityJobInput ShadowScene(int count, uint32_t seed) {
    // The shadow scene takes the same grid, switches the view type to 1 and drops the instance bit
    // that the camera scene appends.
    VisibilityJobInput in = GridScene(count, seed);
    in.view.viewType = 1;
    in.view.appendInstanceBit = false;
    Camera camera;
    camera.position = in.view.cameraPosition;
    camera.farDistance = 300;
    // Three cascade splits of the camera's 300-unit frustum; the frustum planes themselves become
    // receiver planes in the next line.
    in.splits = PackSplitPlanes(CascadeSplitPlanes(camera, 3));
    for (const WorldPlane& plane : FrustumPlanes(camera)) in.receiverPlanes.push_back(ToReceiverPlane(plane));
    in.lightFrame = LightFrameLookingAlong({0.3f, -1.0f, 0.4f});
    const float radii[] = {30, 90, 200};
    // Sphere centers step 40 units along z with radii 30, 90 and 200; the third value is 0.9 for
    // every split.
    for (int s = 0; s < 3; ++s) in.splitSpheres.push_back({{0, 0, 40.0f * s}, radii[s], 0.9f});
    return in;
}

// ---- Round trips ----------------------------------------------------------------------------------------

TEST_F(CaptureReplayTest, CapturedViewsReplayToTheSameBytesOnAnyNumberOfWorkers) {
    // Boxes centered beyond x = 30 and z = 100 answer "occluded" and all others "may be visible".
    // Only the camera case gets this handle; the shadow case runs with no occlusion at all.
    OcclusionContext occlusion;
    occlusion.mayBeVisible = [](const CullkitAABB& box) { return !(box.center[0] > 30 && box.center[2] > 100); };
    struct Case {
        const char* name;
        VisibilityJobInput input;
    };
    // Two scenes of 600 instances with different seeds: one camera view and one shadow view.
    Case cases[] = {{"camera", CameraScene(600, 1)}, {"shadow", ShadowScene(600, 2)}};
    cases[0].input.occlusionTestHandle = occlusion.ToHandle();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityJobBuffers scene(c.input);
        RunReport report;
        // Captured on two workers and replayed below on one and three, so the bytes must not
        // depend on how indices were split among workers.
        const CaptureFile file = CaptureRun(scene, 2, &report);
        ASSERT_TRUE(report.ok());
        // The file holds what the run wrote, and the scene shows a mix of results.
        EXPECT_EQ(FinalBytes(file, "visibilityMasks"), Bytes(scene.visibilityMasks()));
        EXPECT_EQ(FinalBytes(file, "meshLodLevels"), Bytes(scene.meshLodLevels()));
        EXPECT_EQ(FinalBytes(file, "crossFadeValues"), Bytes(scene.crossFadeValues()));
        EXPECT_EQ(FinalBytes(file, "meshLodLastLevels"), Bytes(scene.meshLodLastLevels()));
        // At least four distinct mask bytes keep the comparison meaningful: a scene that was all
        // culled or all visible would replay to the same bytes trivially.
        const std::set<uint8_t> masks(scene.visibilityMasks().begin(), scene.visibilityMasks().end());
        EXPECT_GE(masks.size(), 4u);

        for (int workers : {1, 3}) {
            const ReplayResult r = Replay(file, workers);
            EXPECT_EQ(r.status, ReplayStatus::Same) << workers;
            EXPECT_EQ(r.differenceCount, 0u);
            EXPECT_TRUE(r.failures.empty());
            // The replay reports the worker count it actually used.
            EXPECT_EQ(r.workers, workers);
        }
    }
}

TEST_F(CaptureReplayTest, OcclusionAnswersAreWhatTheReplayAsksFor) {
    OcclusionContext occlusion;
    // Here only boxes with a center left of x = 0 may be visible, so about half the instances are
    // occluded.
    occlusion.mayBeVisible = [](const CullkitAABB& box) { return box.center[0] < 0; };
    VisibilityJobInput input = CameraScene(300, 3);
    input.occlusionTestHandle = occlusion.ToHandle();
    VisibilityJobBuffers scene(input);
    CaptureFile file = CaptureRun(scene, 2);
    ASSERT_TRUE(file.occlusion.has_value());
    EXPECT_EQ(file.occlusion->size(), 300u);  // random boxes: one answer per instance
    // With the recorded answers in place, the replay's occlusion queries get exactly what the
    // captured run saw.
    EXPECT_EQ(Replay(file, 2).status, ReplayStatus::Same);

    // Without the answers every box counts as visible: the occluded instances come back.
    file.occlusion.reset();
    // Dropping the answers makes every occlusion query answer visible, so instances the capture
    // culled now show nonzero masks.
    const ReplayResult r = Replay(file, 1);
    EXPECT_EQ(r.status, ReplayStatus::Different);
    EXPECT_GT(r.differenceCount, 0u);
    ASSERT_FALSE(r.differences.empty());
    // The first difference is an instance captured with mask 0 (occluded) that the replay marks
    // visible.
    EXPECT_EQ(r.differences[0].captured[0], 0);
    EXPECT_NE(r.differences[0].replayed[0], 0);
    // The replay also leaves a note saying it ran without occlusion answers.
    EXPECT_TRUE(std::any_of(r.notes.begin(), r.notes.end(),
                            [](const std::string& n) { return n.find("no occlusion answers") != std::string::npos; }));
}

TEST_F(CaptureReplayTest, MeshLodFadeStateOfALaterFrameReplays) {
    // Frame 1 leaves levels and fade states; frame 2 starts from them with the camera moved.
    VisibilityJobInput input = CameraScene(400, 4);
    // The first frame runs without a capture; only its last levels and fade states carry over as
    // the second frame's starting state.
    VisibilityJobBuffers first(input);
    ASSERT_TRUE(RunVisibilityJob(exports(), first).ok());
    input.meshLodLastLevels = Bytes(first.meshLodLastLevels());
    input.meshLodFadeStates = Bytes(first.meshLodFadeStates());
    // Moving the camera from z = -20 to z = 60 changes distances enough for some fades to advance
    // in frame 2.
    input.view.cameraPosition = {0, 3, 60};
    VisibilityJobBuffers second(input);
    const CaptureFile file = CaptureRun(second, 2);
    EXPECT_NE(FinalBytes(file, "meshLodFadeStates"), input.meshLodFadeStates);  // the frame moved some fades on
    EXPECT_EQ(FinalBytes(file, "meshLodFadeStates"), Bytes(second.meshLodFadeStates()));
    // The capture holds frame 2's starting fade states, so four workers can replay it without
    // frame 1.
    EXPECT_EQ(Replay(file, 4).status, ReplayStatus::Same);
}

TEST_F(CaptureReplayTest, SortAndMergeReplayToTheSameArray) {
    // 5000 values in -1000..999 with duplicates, sorted in blocks of 300 and then merged.
    std::mt19937 rng(5);
    std::vector<int32_t> values(5000);
    for (auto& v : values) v = static_cast<int32_t>(rng() % 2000) - 1000;
    CullkitBlockSortRecord record{};
    record.values = values.data();
    record.length = static_cast<int32_t>(values.size());
    record.blockWidth = 300;
    // BlockSortB gets one index per block: ceil(5000 / 300) = 17, since 16 blocks cover 4800.
    // BlockMergeA then runs once on a single worker over the sorted blocks.
    for (JobId job : {JobId::BlockSortB, JobId::BlockMergeA}) {
        JobRun run;
        run.job = job;
        run.record = &record;
        run.count = job == JobId::BlockSortB ? 17 : 1;
        run.workers = job == JobId::BlockSortB ? 2 : 1;
        run.rangeSize = 2;
        // A snapshot before the run: the capture's buffer must hold these pre-run bytes, and the
        // result section must hold the bytes after it.
        const auto before = values;
        // Both jobs write to the same path, so after the loop the file holds the BlockMergeA
        // capture.
        ASSERT_TRUE(RunJobWithCapture(exports(), run, Path("sort")).ok());
        const CaptureFile file = DecodeCapture(ReadCaptureFileBytes(Path("sort")));
        EXPECT_EQ(file.job, job);
        ASSERT_EQ(file.buffers.size(), 1u);
        // Four bytes per int32 element.
        EXPECT_EQ(std::memcmp(file.buffers[0].bytes.data(), before.data(), 4 * before.size()), 0);
        EXPECT_EQ(std::memcmp(file.result->buffers[0].bytes.data(), values.data(), 4 * values.size()), 0);
        for (int workers : {1, 4}) EXPECT_EQ(Replay(file, workers).status, ReplayStatus::Same);
    }
    // Sorting the blocks and then merging them leaves the whole array in order.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));

    // A changed final value is named by its element.
    CaptureFile file = DecodeCapture(ReadCaptureFileBytes(Path("sort")));
    // Flips the first byte of element 123, which the expectations below read as its lowest bit.
    file.result->buffers[0].bytes[4 * 123] ^= 1;
    const ReplayResult r = Replay(file, 1);
    EXPECT_EQ(r.status, ReplayStatus::Different);
    // A single flipped element gives a single difference, named by the buffer's name and the
    // element index rather than by a byte offset.
    ASSERT_EQ(r.differences.size(), 1u);
    EXPECT_EQ(r.differences[0].what, "values");
    EXPECT_EQ(r.differences[0].index, 123);
    EXPECT_EQ(r.differences[0].replayed[0], values[123]);
    EXPECT_EQ(r.differences[0].captured[0], values[123] ^ 1);
}

TEST_F(CaptureReplayTest, MergeOfANullArrayReplaysItsExceptionWithoutAllocatingTheArray) {
    // Values stay null: merging a null array must fail before touching memory.
    CullkitBlockSortRecord record{};
    record.length = 1 << 24;  // 64 MiB of scratch, if the replay let the library have it
    // Blocks of 4 elements.
    record.blockWidth = 4;
    JobRun run;
    run.job = JobId::BlockMergeB;
    run.record = &record;
    run.count = 1;
    // The captured run must raise exactly one failure, and the replay below must raise the same
    // one.
    const RunReport report = RunJobWithCapture(exports(), run, Path("merge"));
    ASSERT_EQ(report.failures.size(), 1u);
    // Releases what the captured run allocated before the replay starts, so only the replay's
    // allocation is checked at the end.
    FreeTrackedAllocations();
    const CaptureFile file = DecodeCapture(ReadCaptureFileBytes(Path("merge")));
    // A view whose data pointer was null is recorded with kNoCaptureBuffer instead of a buffer
    // number.
    EXPECT_EQ(file.views[0].buffer, kNoCaptureBuffer);
    const ReplayResult r = Replay(file, 1);
    EXPECT_EQ(r.status, ReplayStatus::Same);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].typeName, CULLKIT_EXCEPTION_ARGUMENT_NULL);
    // The null-argument message names the parameter, "destination".
    EXPECT_EQ(r.failures[0].message, "destination");
    ASSERT_EQ(State().allocations.size(), 1u);
    EXPECT_EQ(State().allocations[0].block, nullptr);  // the host refused the scratch block
}

// ---- Caps on a replay ----------------------------------------------------------------------------------------

// A sort of one four-element block whose capture asks for `indexCount` job indices in ranges of one.
CaptureFile WideSortCapture(const Exports& exports, int32_t indexCount) {
    // Four values in reverse order make one block of width 4; the job needs a single index.
    std::vector<int32_t> values = {4, 3, 2, 1};
    CullkitBlockSortRecord record{};
    record.values = values.data();
    record.length = 4;
    record.blockWidth = 4;
    CaptureOptions options;
    // indexCount overrides the one index the job needs; with ranges of one, each index costs one
    // range, so 100000 indices need 100000 ranges.
    options.indexCount = indexCount;
    options.rangeSize = 1;
    // The capture is begun before the run so it records the buffers before the job changes them;
    // FinishCapture then records the final state and the run's failures.
    JobCapture capture = BeginCapture(JobId::BlockSortA, &record, options);
    JobRun run;
    run.job = JobId::BlockSortA;
    run.record = &record;
    run.count = 1;
    FinishCapture(capture, RunJob(exports, run).failures);
    return capture.file;
}

TEST_F(CaptureReplayTest, ACaptureOverACapIsRefusedWholeAndRunsWhenTheCapAllowsIt) {
    VisibilityJobBuffers scene(CameraScene(300, 4));
    const CaptureFile visibility = CaptureRun(scene, 2);
    const CaptureFile sort = WideSortCapture(exports(), 100000);
    struct Case {
        const char* name;
        const CaptureFile* file;
        ReplayLimits limits;
        int repeat;
        CaptureLimitError::Limit limit;
        uint64_t needed;  // 0: only above the cap
    };
    // Total bytes of the captured buffers, used to set a memory cap that a replay must exceed.
    const uint64_t sizes = [&] {
        uint64_t total = 0;
        for (const CaptureBuffer& b : visibility.buffers) total += b.bytes.size();
        return total;
    }();
    // Extra timing runs multiply the range need: two extra runs make three runs of 100000, so a
    // cap of 299999 refuses 300000. The visibility capture needs 19 ranges against a cap of 18.
    // The memory case sets no exact need (0) and only checks it is above the cap.
    const Case cases[] = {
        {"sort ranges", &sort, {uint64_t{1} << 30, 99999}, 0, CaptureLimitError::Limit::Ranges, 100000},
        {"sort ranges of three runs", &sort, {uint64_t{1} << 30, 299999}, 2, CaptureLimitError::Limit::Ranges, 300000},
        // 300 indices in ranges of 16: 19 ranges, none past the dense order.
        {"visibility ranges", &visibility, {uint64_t{1} << 30, 18}, 0, CaptureLimitError::Limit::Ranges, 19},
        {"visibility memory", &visibility, {2 * sizes, uint64_t{1} << 26}, 0, CaptureLimitError::Limit::Memory, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayOptions options;
        options.compare = true;
        options.extraTimingRuns = c.repeat;
        options.limits = c.limits;
        // A capture over its cap must throw before any of it runs; reaching the next line means it
        // replayed.
        try {
            ReplayCapture(*c.file, exports(), options);
            ADD_FAILURE() << "replayed over its cap";
        } catch (const CaptureLimitError& e) {
            EXPECT_EQ(e.limit(), c.limit);
            // The error carries the need, the cap and a detail text that names the cap in the form
            // "cap of N".
            EXPECT_GT(e.needed(), e.cap());
            if (c.needed != 0) EXPECT_EQ(e.needed(), c.needed);
            const uint64_t cap = c.limit == CaptureLimitError::Limit::Ranges ? c.limits.maxRanges : c.limits.maxMemoryBytes;
            EXPECT_EQ(e.cap(), cap);
            EXPECT_NE(e.detail().find("cap of " + std::to_string(cap)), std::string::npos) << e.detail();
        }
        // At the need the whole capture replays, to the captured bytes: never a part of it.
        const ReplayNeeds needs = EstimateReplay(*c.file, options);
        options.limits.maxRanges = needs.ranges;
        options.limits.maxMemoryBytes = needs.memoryBytes;
        EXPECT_EQ(ReplayCapture(*c.file, exports(), options).status, ReplayStatus::Same);
    }
}

TEST_F(CaptureReplayTest, IndicesPastTheDenseOrderCostOneRangePerWorker) {
    VisibilityJobBuffers scene(CameraScene(300, 4));
    // Captured on one worker, then indexCount is raised far past the 300 indices the scene holds.
    CaptureFile file = CaptureRun(scene, 1);
    file.indexCount = INT32_MAX;
    ReplayOptions options;
    // With three workers each one gets a range past the dense order and fails on its first index
    // there: 19 ranges plus 3, and three failures.
    options.workers = 3;
    // 300 indices in ranges of 16, then each worker fails on its first index past them.
    EXPECT_EQ(EstimateReplay(file, options).ranges, 19u + 3u);
    const ReplayResult r = ReplayCapture(file, exports(), options);
    EXPECT_EQ(r.status, ReplayStatus::Failed);
    EXPECT_EQ(r.failures.size(), 3u);
}

TEST_F(CaptureReplayTest, UnreadableFilesAndFilesOverTheMemoryCapAreRefusedUnread) {
    const std::string dir = ::testing::TempDir() + "capture_unreadable";
    std::filesystem::create_directories(dir);
    // A 3000-byte file of 'x' that is not a capture; it is only refused or read, never decoded.
    const std::string small = Path("small");
    {
        std::ofstream out(small, std::ios::binary);
        out << std::string(3000, 'x');
    }
    struct Case {
        std::string path;
        uint64_t maxMemory;
        std::string message;  // start of the detail
    };
    // The detail must start with each message; rfind(message, 0) == 0 tests for a prefix.
    const Case cases[] = {
        {dir, uint64_t{1} << 30, "it is a directory, not a regular file"},
        {"/dev/zero", uint64_t{1} << 30, "it is a character device, not a regular file"},
        {dir + "/none.cap", uint64_t{1} << 30, "cannot open it: No such file or directory"},
        {small, 5999, "the file holds 3000 bytes; reading and decoding it takes twice that, above the replay's memory "
                      "cap of 5999 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ReadCaptureFileBytes(c.path, c.maxMemory);
            ADD_FAILURE() << "read";
        } catch (const CaptureFormatError& e) {
            EXPECT_EQ(e.detail().rfind(c.message, 0), 0u) << e.detail();
        }
    }
    EXPECT_EQ(ReadCaptureFileBytes(small, 6000).size(), 3000u);
}

TEST_F(CaptureReplayTest, ALibraryFileCutShortIsRefusedBeforeLoading) {
    // Reads the built product library whole, so truncated copies of it can be written below.
    std::ifstream in(CULLKIT_PRODUCT_PATH, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file must be larger than 4096 bytes before its header is copied out.
    ASSERT_GT(bytes.size(), 4096u);
    // Where the loadable segments end: past them lie only what is not loaded (debug information in
    // the sanitizer builds, the section headers), so the cuts below stay inside what the loader maps.
    Elf64_Ehdr header;
    // The bytes are read as a 64-bit ELF header; e_phoff and e_phnum locate the program header
    // table.
    std::memcpy(&header, bytes.data(), sizeof header);
    size_t loadedEnd = 0;
    for (size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        // Each program header must lie inside the file before it is copied.
        ASSERT_LE(header.e_phoff + (i + 1) * sizeof segment, bytes.size());
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        // Only PT_LOAD segments count; loadedEnd is the furthest file byte any of them maps.
        if (segment.p_type == PT_LOAD) loadedEnd = std::max<size_t>(loadedEnd, segment.p_offset + segment.p_filesz);
    }
    ASSERT_GT(loadedEnd, 4096u);
    // Cuts in the headers and inside the loadable segments.
    for (size_t size : {size_t{64}, size_t{200}, loadedEnd / 3, loadedEnd * 3 / 4}) {
        SCOPED_TRACE(size);
        // ".so" is appended to the capture-style path so the cut copies keep a library suffix.
        const std::string path = Path("cut_" + std::to_string(size)) + ".so";
        {
            std::ofstream out(path, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(size));
        }
        std::string error;
        EXPECT_TRUE(LoadedLibrary::Load(path, error) == nullptr);  // a crash of the loader ends the test here
        // The error must start with "cannot load " and the path.
        EXPECT_EQ(error.rfind("cannot load " + path + ": ", 0), 0u) << error;
    }
}

// ---- Differences ------------------------------------------------------------------------------------------

TEST_F(CaptureReplayTest, AChangedRecordShowsTheSameDifferencesAsADirectRun) {
    // Capture a view, then replay it with layer 1 culled and compare with a direct run of the
    // same change: the differences are exactly the instances that changed, by key and job index.
    const VisibilityJobInput input = CameraScene(500, 6);
    // The captured run uses the unchanged input; the direct run below uses the changed one.
    VisibilityJobBuffers captured(input);
    CaptureFile file = CaptureRun(captured, 2);

    VisibilityJobInput changedInput = input;
    // Clearing bit 1 of the mask culls every instance on layer 1.
    changedInput.view.cullingLayerMask = ~0x2u;
    VisibilityJobBuffers changed(changedInput);
    ASSERT_TRUE(RunVisibilityJob(exports(), changed).ok());

    const uint32_t mask = ~0x2u;
    // The same change is written into the captured record's bytes at the field's offset, so the
    // replay runs the changed view against the captured buffers.
    std::memcpy(file.record.data() + offsetof(CullkitInstanceVisibilityJob, cullingLayerMask), &mask, 4);
    ReplayOptions options;
    options.workers = 3;
    options.compare = true;
    // Up to 1000 differences are listed so none of the 500 instances is dropped from the list.
    options.maxDifferences = 1000;
    const ReplayResult r = ReplayCapture(file, exports(), options);
    EXPECT_EQ(r.status, ReplayStatus::Different);

    // Maps each key to its job index; iterating a std::map visits keys in ascending order, so
    // expectedKeys is sorted and the replay must list its output differences in the same order.
    std::map<int32_t, int32_t> jobOfKey;
    for (size_t i = 0; i < input.instances.size(); ++i) jobOfKey[input.instances[i].key] = static_cast<int32_t>(i);
    std::vector<int32_t> expectedKeys;
    for (const auto& [key, i] : jobOfKey)
        if (changed.visibilityMask(key) != captured.visibilityMask(key) ||
            changed.meshLodLevel(key) != captured.meshLodLevel(key) ||
            changed.crossFadeValue(key) != captured.crossFadeValue(key))
            expectedKeys.push_back(key);
    // More than 20 changed instances keeps the comparison meaningful.
    ASSERT_GT(expectedKeys.size(), 20u);
    std::vector<int32_t> keys;
    for (const ReplayDifference& d : r.differences) {
        // Other differences, such as changed fade-state lists, have their own names and are left
        // out here.
        if (d.what != "outputs") continue;
        keys.push_back(d.instanceKey);
        EXPECT_EQ(d.jobIndex, jobOfKey.at(d.instanceKey));
        // Each output difference carries the instance's mask, mesh LOD level and cross-fade value,
        // first as captured and then as replayed.
        EXPECT_EQ(d.captured, (std::vector<int64_t>{captured.visibilityMask(d.instanceKey), captured.meshLodLevel(d.instanceKey),
                                                    captured.crossFadeValue(d.instanceKey)}));
        EXPECT_EQ(d.replayed, (std::vector<int64_t>{changed.visibilityMask(d.instanceKey), changed.meshLodLevel(d.instanceKey),
                                                    changed.crossFadeValue(d.instanceKey)}));
    }
    EXPECT_EQ(keys, expectedKeys);
}

TEST_F(CaptureReplayTest, ChangedFinalBytesAreNamedByInstanceKeyAndJobIndex) {
    const VisibilityJobInput input = CameraScene(200, 7);
    VisibilityJobBuffers scene(input);
    CaptureFile file = CaptureRun(scene, 2);
    // Instance 37 in job order has its own sparse key; the two must be reported separately.
    const int32_t jobIndex = 37, key = input.instances[37].key;
    const int32_t listIndex = 150;
    for (CaptureAfterBuffer& after : file.result->buffers) {
        // The cross-fade buffer is indexed by key here, so flipping the top bit of byte `key`
        // changes instance 37's output.
        if (after.buffer == ViewNamed(file, "crossFadeValues").buffer) after.bytes[static_cast<size_t>(key)] ^= 0x80;
        // The fade-state list is indexed by job order, so byte 150 belongs to job index 150 and
        // instance 150's key.
        if (after.buffer == ViewNamed(file, "meshLodFadeStates").buffer) after.bytes[listIndex] ^= 0x01;
    }
    const ReplayResult r = Replay(file, 2);
    EXPECT_EQ(r.status, ReplayStatus::Different);
    // Exactly two differences: the output triple first, then the list entry.
    ASSERT_EQ(r.differenceCount, 2u);
    const ReplayDifference& output = r.differences[0];
    EXPECT_EQ(output.what, "outputs");
    EXPECT_EQ(output.instanceKey, key);
    EXPECT_EQ(output.jobIndex, jobIndex);
    EXPECT_EQ(output.replayed, (std::vector<int64_t>{scene.visibilityMask(key), scene.meshLodLevel(key), scene.crossFadeValue(key)}));
    EXPECT_EQ(output.captured, (std::vector<int64_t>{scene.visibilityMask(key), scene.meshLodLevel(key),
                                                     scene.crossFadeValue(key) ^ 0x80}));
    const ReplayDifference& list = r.differences[1];
    EXPECT_EQ(list.what, "meshLodFadeStates");
    EXPECT_EQ(list.jobIndex, listIndex);
    EXPECT_EQ(list.instanceKey, input.instances[listIndex].key);
    // The replay reports the byte the scene really holds; the captured side of it is the flipped
    // one.
    EXPECT_EQ(list.replayed, (std::vector<int64_t>{scene.meshLodFadeStates()[listIndex]}));
}

// ---- Failing runs ---------------------------------------------------------------------------------------

TEST_F(CaptureReplayTest, FailingRunsReplayToTheSameException) {
    struct Case {
        const char* name;
        std::function<void(VisibilityJobBuffers&)> breakIt;
        const char* type;
        const char* messageStart;
    };
    // Each case breaks the scene in a different way: a cross-fade output range ending at 40, stale
    // instance bounds, and 90 extra bits for 250 instances.
    const Case cases[] = {
        {"output range left short",
         [](VisibilityJobBuffers& s) { s.record().crossFadeValues.maxIndex = 40; }, CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE,
         "Index "},
        {"stale bounds", [](VisibilityJobBuffers& s) { s.MakeStale(JobBuffer::InstanceBounds); },
         CULLKIT_EXCEPTION_INVALID_OPERATION, "The buffer with safety tag"},
        {"instance bits too few", [](VisibilityJobBuffers& s) { s.record().instanceExtraBits.bitCount = 90; },
         CULLKIT_EXCEPTION_ASSERTION, "Assert failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityJobBuffers scene(CameraScene(250, 8));
        c.breakIt(scene);
        RunReport report;
        // One worker, so the run stops at the first failure and exactly one is recorded.
        const CaptureFile file = CaptureRun(scene, 1, &report);
        ASSERT_EQ(report.failures.size(), 1u);
        ASSERT_EQ(file.result->failures.size(), 1u);
        EXPECT_EQ(file.result->failures[0].typeName, c.type);
        EXPECT_EQ(file.result->failures[0].message.rfind(c.messageStart, 0), 0u) << file.result->failures[0].message;

        // With one worker the replay stops where the captured run stopped, so type and message
        // match and no bytes differ.
        const ReplayResult same = Replay(file, 1);
        EXPECT_EQ(same.status, ReplayStatus::Same);
        ASSERT_EQ(same.failures.size(), 1u);
        EXPECT_EQ(same.failures[0].typeName, report.failures[0].typeName);
        EXPECT_EQ(same.failures[0].message, report.failures[0].message);
        EXPECT_EQ(same.differenceCount, 0u);  // one worker stops where the captured one stopped

        // Two workers without comparing may fail more than once, so only the first failure's type
        // is checked.
        const ReplayResult ran = Replay(file, 2, false);
        EXPECT_EQ(ran.status, ReplayStatus::Failed);
        ASSERT_FALSE(ran.failures.empty());
        EXPECT_EQ(ran.failures[0].typeName, c.type);
    }
}

TEST_F(CaptureReplayTest, AnExceptionTheCapturedRunDidNotRaiseIsAFailedReplay) {
    VisibilityJobBuffers scene(CameraScene(100, 9));
    CaptureFile file = CaptureRun(scene, 1);
    ASSERT_TRUE(file.result->failures.empty());
    // Break the replayed record only: the captured run raised nothing.
    const int32_t broken = 5;
    std::memcpy(file.record.data() + offsetof(CullkitInstanceVisibilityJob, visibilityMasks) +
                    offsetof(CullkitRangedBufferView, maxIndex),
                &broken, 4);
    const ReplayResult r = Replay(file, 1);
    EXPECT_EQ(r.status, ReplayStatus::Failed);
    // The replay raised a failure the capture did not hold, so failuresMatch is false and the
    // status is Failed.
    EXPECT_FALSE(r.failuresMatch);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].typeName, CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE);
}

// ---- What the record points to -----------------------------------------------------------------------------

TEST_F(CaptureReplayTest, OverlappingViewsShareOneBufferAndNullPointersOfEmptyViewsSurvive) {
    VisibilityJobInput input = CameraScene(120, 10);
    // With no renderer in a LOD group the job never reads the LOD group list, which is what lets
    // its pointer be null.
    for (SharedRendererInput& shared : input.sharedRenderers) shared.lodWord = CULLKIT_NO_LOD_GROUP;
    VisibilityJobBuffers scene(input);
    CullkitInstanceVisibilityJob& record = scene.record();
    // The fade states overlap the last levels one byte on; the LOD group list and the (empty)
    // split spheres have no pointers at all, which the job never follows.
    record.meshLodFadeStates.data = static_cast<uint8_t*>(record.meshLodLastLevels.data) + 1;
    record.meshLodFadeStates.length = record.meshLodLastLevels.length - 1;
    record.lodGroups.list = nullptr;
    record.splitSpheres.data = nullptr;
    record.splitSpheres.safety.versionNode = nullptr;
    RunReport report;
    const CaptureFile file = CaptureRun(scene, 1, &report);
    ASSERT_TRUE(report.ok());
    const CaptureView& last = ViewNamed(file, "meshLodLastLevels");
    const CaptureView& fade = ViewNamed(file, "meshLodFadeStates");
    // Overlapping views are stored as one buffer, told apart by their byte offsets.
    EXPECT_EQ(last.buffer, fade.buffer);
    EXPECT_EQ(fade.byteOffset, last.byteOffset + 1);
    // A null list pointer leaves no list header in the file.
    EXPECT_TRUE(ViewNamed(file, "lodGroups").listHeader.empty());

    const ReplayResult r = Replay(file, 1);
    EXPECT_EQ(r.status, ReplayStatus::Same);
    EXPECT_EQ(r.differenceCount, 0u);
    EXPECT_EQ(r.notes.size(), 2u);  // the empty list header and the version word laid in their place
}

// ---- Broken files -------------------------------------------------------------------------------------------

struct Section {
    // Four-character section tag.
    std::string tag;
    // File offset of the section's 24-byte header.
    size_t header;
    // File offset of the payload, 24 bytes past the header.
    size_t payload;
    // Payload size as the header's u64 field gives it.
    uint64_t size;
};

// Little-endian read of `bytes` bytes at `at`, building from the highest byte down: bytes 0x01
// 0x02 with a count of 2 give 0x0201. Indexing uses operator[], so at + bytes must lie inside b.
uint64_t LoadLe(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + static_cast<size_t>(k)];
    return v;
}
// Little-endian write of the low `bytes` bytes of v; higher bytes of v are dropped.
void StoreLe(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

// The sections of a file, walked by the documented layout: a 24-byte file header with the section
// count at 12, then sections of a 24-byte header (tag, flags, u64 size, CRC-32) and the payload.
std::vector<Section> Sections(const std::vector<uint8_t>& bytes) {
    std::vector<Section> sections;
    // Sections start right after the 24-byte file header; the section count is the 4-byte value at
    // offset 12.
    size_t pos = 24;
    for (uint64_t s = 0, n = LoadLe(bytes, 12, 4); s < n; ++s) {
        // Each section's payload size is the u64 at header offset 8; the next section starts 24 +
        // size bytes later.
        const uint64_t size = LoadLe(bytes, pos + 8, 8);
        sections.push_back({std::string(bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos) + 4),
                            pos, pos + 24, size});
        pos += 24 + size;
    }
    return sections;
}
// First section with the tag; throws so a missing section fails the test with its tag.
Section SectionNamed(const std::vector<uint8_t>& bytes, const std::string& tag) {
    for (const Section& s : Sections(bytes))
        if (s.tag == tag) return s;
    throw std::runtime_error("no section " + tag);
}
// Recomputes the payload's CRC and stores it at header offset 16, so an edited payload passes the
// checksum and reaches the deeper check the case targets.
void Reseal(std::vector<uint8_t>& bytes, const Section& s) {
    StoreLe(bytes, s.header + 16, CaptureChecksum({bytes.data() + s.payload, s.size}), 4);
}

TEST_F(CaptureReplayTest, BrokenFilesAreRefusedWithWhatIsWrongAndWhere) {
    VisibilityJobBuffers scene(CameraScene(40, 11));
    const CaptureFile good = CaptureRun(scene, 1);
    // Re-encoding the decoded capture gives bytes whose offsets the cases can compute, and the
    // next line proves they decode cleanly before any edit.
    const std::vector<uint8_t> bytes = EncodeCapture(good);
    ASSERT_NO_THROW(DecodeCapture(bytes));
    const Section buffers = SectionNamed(bytes, "BUFF");
    const Section views = SectionNamed(bytes, "VIEW");
    const CaptureView& bounds = ViewNamed(good, "instanceBounds");
    // Position of the bounds view in the views list, so edited copies can reach the same entry.
    const size_t boundsIndex = static_cast<size_t>(&bounds - good.views.data());
    // File offset of the visibilityMasks field inside the stored record, where range errors on
    // that view are reported.
    const size_t masksAt = good.recordFileOffset + offsetof(CullkitInstanceVisibilityJob, visibilityMasks);

    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        std::string message;
        uint64_t offset;
    };
    // raw edits a copy of the encoded bytes directly, for damage the encoder would never write.
    const auto raw = [&](std::function<void(std::vector<uint8_t>&)> edit) {
        return [&bytes, edit] {
            std::vector<uint8_t> b = bytes;
            edit(b);
            return b;
        };
    };
    // edited changes a copy of the decoded file and encodes it again, so sizes and checksums stay
    // consistent and only the checked rule is broken.
    const auto edited = [&](std::function<void(CaptureFile&)> edit) {
        return [&good, edit] {
            CaptureFile f = good;
            edit(f);
            return EncodeCapture(f);
        };
    };
    const Case cases[] = {
        {"bad magic", raw([](auto& b) { b[1] = 'X'; }), "not a cullkit capture (bad magic)", 0},
        {"newer format", raw([](auto& b) { StoreLe(b, 8, 2, 2); }),
         "format version 2.0 is not supported: this reader reads version 1 files", 8},
        {"truncated buffer", raw([&](auto& b) { b.resize(buffers.payload + 100); }),
         "the file is truncated: its header declares " + std::to_string(bytes.size()) + " bytes, it ends after " +
             std::to_string(buffers.payload + 100) + ", inside section 'BUFF' (at offset " + std::to_string(buffers.header) + ")",
         buffers.payload + 100},
        {"length overflow",
         raw([&](auto& b) {
             // Buffer 0's u64 length at payload offset 4 is set to all ones and resealed; the
             // error is reported at payload + 12, where the contents would start.
             StoreLe(b, buffers.payload + 4, ~uint64_t{0}, 8);
             Reseal(b, buffers);
         }),
         "section 'BUFF': buffer 0 contents needs 18446744073709551615 bytes, the section has " +
             std::to_string(buffers.size - 12) + " left",
         buffers.payload + 12},
        {"count overflow",
         raw([&](auto& b) {
             // The view count at the start of the VIEW payload is set to 2^32 - 1; at 40 bytes or
             // more per entry it cannot fit.
             StoreLe(b, views.payload, 0xFFFFFFFFu, 4);
             Reseal(b, views);
         }),
         "section 'VIEW': view count 4294967295 cannot fit: entries of at least 40 bytes, " +
             std::to_string(views.size - 4) + " bytes left",
         views.payload},
        {"section past the end",
         raw([&](auto& b) { StoreLe(b, views.header + 8, b.size(), 8); }),
         "section 'VIEW' declares " + std::to_string(bytes.size()) + " bytes of payload, the file has " +
             std::to_string(bytes.size() - views.payload) + " left",
         views.header + 8},
        {"corrupted contents", raw([&](auto& b) { b[buffers.payload + 40] ^= 0x10; }), "section 'BUFF': checksum mismatch",
         buffers.header + 16},
        {"dangling buffer number", edited([&](CaptureFile& f) { f.views[boundsIndex].buffer = 99; }),
         "view 'instanceBounds' refers to buffer 99, the file holds " + std::to_string(good.buffers.size()) + " buffers",
         bounds.fileOffset},
        {"view past its buffer", edited([&](CaptureFile& f) { f.views[boundsIndex].byteOffset = 24; }),
         "view 'instanceBounds': 40 elements of 24 bytes from byte 24 run past buffer " + std::to_string(bounds.buffer) +
             " of 960 bytes",
         bounds.fileOffset},
        {"element size", edited([&](CaptureFile& f) { f.views[boundsIndex].elementSize = 20; }),
         "view 'instanceBounds': element size 20, the record field holds 24-byte elements", bounds.fileOffset},
        {"element count", edited([&](CaptureFile& f) { f.views[boundsIndex].elementCount = 41; }),
         "view 'instanceBounds': element count 41, its length fields say 40", bounds.fileOffset},
        {"range outside the buffer",
         edited([&](CaptureFile& f) {
             // A maxIndex of 1000 lies past the 40 mask elements the view holds.
             const int32_t hi = 1000;
             std::memcpy(f.record.data() + offsetof(CullkitInstanceVisibilityJob, visibilityMasks) +
                             offsetof(CullkitRangedBufferView, maxIndex),
                         &hi, 4);
         }),
         "view 'visibilityMasks': range [0..1000] lies outside its " +
             std::to_string(ViewNamed(good, "visibilityMasks").elementCount) + " elements",
         masksAt},
        {"dangling version word", edited([&](CaptureFile& f) { f.handles[2].word = 1000; }),
         "handle at record offset " + std::to_string(good.handles[2].recordOffset) +
             " refers to version word 1000, the file holds " + std::to_string(good.words.size()),
         good.handles[2].fileOffset},
        {"missing view", edited([&](CaptureFile& f) { f.views.pop_back(); }),
         "no view for 'crossFadeValues' of the 43818c1b0c11124717e9257b630efd6f record", good.jobFileOffset},
        {"missing final bytes", edited([&](CaptureFile& f) { f.result->buffers.pop_back(); }),
         "the result lacks the final bytes of buffer", good.result->fileOffset},
        {"null data with elements", edited([&](CaptureFile& f) { f.views[boundsIndex].buffer = kNoCaptureBuffer; }),
         "view 'instanceBounds' has no buffer (null data) but spans 40 elements", bounds.fileOffset},
        {"unknown required section",
         raw([&](auto& b) {
             // A 24-byte header for an empty section: flags 1 at offset 4, size 0, and the
             // checksum of no bytes.
             std::vector<uint8_t> section(24, 0);
             std::memcpy(section.data(), "ZZZZ", 4);
             StoreLe(section, 4, 1, 4);
             StoreLe(section, 16, CaptureChecksum({}), 4);
             b.insert(b.end(), section.begin(), section.end());
             // The file header's section count (offset 12) and declared file size (offset 16) are
             // updated so only the unknown tag is wrong.
             StoreLe(b, 12, LoadLe(b, 12, 4) + 1, 4);
             StoreLe(b, 16, b.size(), 8);
         }),
         "section 'ZZZZ' is required but unknown to this reader", bytes.size()},
        {"trailing bytes", raw([](auto& b) { b.push_back(0); }), "1 bytes follow the end that the header declares",
         bytes.size()},
    };
    // Each broken file must throw CaptureFormatError with a detail starting with the case's
    // message and an offset pointing at the bad field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> broken = c.make();
        try {
            DecodeCapture(broken);
            ADD_FAILURE() << "decoded";
        } catch (const CaptureFormatError& e) {
            EXPECT_EQ(e.detail().rfind(c.message, 0), 0u) << e.detail();
            EXPECT_EQ(e.offset(), c.offset) << e.detail();
        }
    }

    // An optional section a later writer added is skipped.
    std::vector<uint8_t> later = bytes;
    // A section with a three-byte payload of 7s, tag "NEW1" and flags 0, which marks it optional,
    // unlike the flags 1 of the required "ZZZZ" case.
    std::vector<uint8_t> section(24 + 3, 7);
    std::memcpy(section.data(), "NEW1", 4);
    StoreLe(section, 4, 0, 4);
    StoreLe(section, 8, 3, 8);
    // The checksum covers just the three payload bytes.
    StoreLe(section, 16, CaptureChecksum({section.data() + 24, 3}), 4);
    StoreLe(section, 20, 0, 4);
    later.insert(later.end(), section.begin(), section.end());
    // The count and declared size are updated as in the required-section case.
    StoreLe(later, 12, LoadLe(later, 12, 4) + 1, 4);
    StoreLe(later, 16, later.size(), 8);
    // The major version at offset 8 stays 1 while the minor version at 10 becomes 7; the file
    // still decodes and replays to the same bytes.
    StoreLe(later, 10, 7, 2);  // minor version 7
    EXPECT_EQ(Replay(DecodeCapture(later), 1).status, ReplayStatus::Same);
}

}  // namespace

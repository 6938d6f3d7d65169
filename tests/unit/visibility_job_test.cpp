// The visibility job end to end through its export: which bytes each kind of instance writes, how
// the optional bits are shifted in, the mesh LOD fade path, and failures with the bytes written
// before them still in place.
#include <cmath>
#include <limits>

#include "cullkit_host/duties.h"
#include "cullkit_host/scene.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

constexpr uint8_t kSentinel = 0xEE;

// A plane whose lane rejects every box: v = -1.
WorldPlane RejectAll() { return WorldPlane{{0, 0, 0}, -1.0f}; }

// Instances on the z axis at distances 10, 20, ...; one shared renderer per instance (key = 100 + i)
// so each instance's flags and LOD word can be chosen. Split 0 has no planes: every box passes.
struct Scene {
    VisibilityJobInput input;

    explicit Scene(int count) {
        input.view.cameraPosition = {0, 0, 0};
        input.initialOutputByte = kSentinel;
        for (int i = 0; i < count; ++i) {
            InstanceInput in;
            in.key = 40 - 3 * i;  // keys run against the job order
            in.sharedKey = 100 + i;
            in.bounds = MakeBox({0, 0, 10.0f * (i + 1)}, {1, 1, 1});
            input.instances.push_back(in);
            SharedRendererInput r;
            r.key = 100 + i;
            input.sharedRenderers.push_back(r);
        }
        input.splits.packetCounts = {0};
    }
    SharedRendererInput& renderer(int i) { return input.sharedRenderers[static_cast<size_t>(i)]; }
};

RunReport RunVisibility(const Exports& exports, VisibilityJobBuffers& buffers, int workers = 1, int32_t rangeSize = 64) {
    return RunVisibilityJob(exports, buffers, {.workers = workers, .rangeSize = rangeSize});
}

struct Bytes {
    int mask, level, fade;
    bool operator==(const Bytes&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Bytes& b) {
    return out << "{mask " << b.mask << ", level " << b.level << ", fade " << b.fade << "}";
}
Bytes Output(const VisibilityJobBuffers& buffers, int32_t key) {
    return {buffers.visibilityMask(key), buffers.meshLodLevel(key), buffers.crossFadeValue(key)};
}

class VisibilityJob : public LinkedLibraryTest {};

}  // namespace

TEST_F(VisibilityJob, HiddenInstancesWriteOnlyTheirVisibilityByte) {
    Scene scene(3);
    scene.input.view.cullingLayerMask = ~0x4u;
    scene.renderer(0).layer = 2;  // hidden by its layer
    // Hidden by a cross-fade of 127: no LOD group, size fade on, far beyond its size limit.
    scene.input.view.sizeCullFactor = 1.0f;
    scene.renderer(1).flags = CULLKIT_RENDERER_SIZE_FADE | CULLKIT_RENDERER_HAS_MESH_LOD;
    scene.renderer(1).meshLod = {4, 1, 0};
    scene.input.view.appendCrossFadeBit = true;
    scene.input.view.meshLodCrossFade = true;
    scene.renderer(2).flags = CULLKIT_RENDERER_HAS_MESH_LOD;  // shown
    scene.renderer(2).meshLod = {4, 1, 0};
    VisibilityJobBuffers buffers(scene.input);
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());

    EXPECT_EQ(Output(buffers, 40), (Bytes{0, kSentinel, kSentinel}));
    EXPECT_EQ(Output(buffers, 37), (Bytes{0, kSentinel, kSentinel}));
    EXPECT_EQ(buffers.meshLodLastLevels()[1], 255);  // the mesh LOD step did not run for it
    // Shown: split 0 shifted up by the cross-fade bit (0: no fade); level stored on the first run.
    EXPECT_EQ(Output(buffers, 34), (Bytes{0b10, buffers.meshLodLastLevels()[2], 255}));
    EXPECT_NE(buffers.meshLodLastLevels()[2], 255);
}

TEST_F(VisibilityJob, SplitBitsAboveTheByteStillWriteLevelAndFade) {
    // Seven splits, only split 6 passes; with both bits appended it lands on bit 8.
    // Instance 0 has its extra bit clear, instance 1 set.
    Scene scene(2);
    std::vector<std::vector<WorldPlane>> splits(7, std::vector<WorldPlane>{RejectAll()});
    splits[6].clear();
    scene.input.splits = PackSplitPlanes(splits);
    scene.input.view.appendCrossFadeBit = true;
    scene.input.view.appendInstanceBit = true;
    scene.input.instances[1].extraBit = true;
    VisibilityJobBuffers buffers(scene.input);
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
    EXPECT_EQ(Output(buffers, 40), (Bytes{0, 0, 255}));
    EXPECT_EQ(Output(buffers, 37), (Bytes{0b10, 0, 255}));

    // Split 5 instead: bit 7, above the instance bit (bit 1) and the cross-fade bit (bit 0).
    buffers.splitPacketCounts()[5] = 0;
    buffers.splitPacketCounts()[6] = 1;
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
    EXPECT_EQ(Output(buffers, 40), (Bytes{0b1000'0000, 0, 255}));
    EXPECT_EQ(Output(buffers, 37), (Bytes{0b1000'0010, 0, 255}));
}

TEST_F(VisibilityJob, AppendedBitsAndCrossFadeValues) {
    // Renderers in a LOD group whose levels put each instance at a chosen cross-fade value.
    Scene scene(4);
    CullkitLodGroupRecord group{};
    const float ends[8] = {15, 25, 35, 45, 1000, 2000, 3000, 4000};
    for (int k = 0; k < 8; ++k) {
        group.levelEndsSq[k] = ends[k] * ends[k];
        group.levelFadeWidths[k] = 8;
    }
    group.levelProgressFlags[3] = 1;  // level 3 uses the progress encoding
    group.firstLevelStart = 0;
    group.referencePoint[2] = 0;
    scene.input.lodGroups = {group};
    scene.input.view.appendCrossFadeBit = true;
    // The group's distance comes from the reference point at the origin: s is set per run below.
    scene.renderer(0).lodWord = 0x01;  // level 0 only
    scene.renderer(1).lodWord = 0x03;  // levels 0 and 1: no fade in level 0
    scene.renderer(2).lodWord = 0x02;  // level 1 only
    scene.renderer(3).lodWord = 0x08;  // level 3 only (progress encoding)
    VisibilityJobBuffers buffers(scene.input);

    struct Case {
        float distance;
        Bytes expected[4];
    };
    // At 10: level 0, 5 before its end, inside the band of 8: v = 0.625; the level-0 renderer fades
    // out at (1.625 * 127 + 0.5) = 206, the level-1 renderer in at (0.375 * 127 + 0.5) = 48.
    // At 40: level 3, progress (40 - 35) / (45 - 35) = 0.5 packs 191 | 0x100: fade byte 191, bit 0.
    const Case cases[] = {
        {10.0f, {{0b11, 0, 206}, {0b10, 0, 255}, {0b11, 0, 48}, {0, kSentinel, kSentinel}}},
        {40.0f, {{0, kSentinel, kSentinel}, {0, kSentinel, kSentinel}, {0, kSentinel, kSentinel}, {0b10, 0, 191}}},
    };
    for (const Case& c : cases) {
        buffers.FillOutputs(kSentinel);
        buffers.record().cameraPosition[2] = -c.distance;
        ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Output(buffers, 40 - 3 * i), c.expected[i]) << c.distance << " " << i;
    }
}

TEST_F(VisibilityJob, MeshLodLevelsAndTheirFadeAcrossRuns) {
    Scene scene(2);
    scene.input.view.appendCrossFadeBit = true;
    scene.input.view.meshLodCrossFade = true;
    // Renderer 0 has mesh LODs: a level per doubling of distance / diagonal; renderer 1 has none.
    scene.renderer(0).flags = CULLKIT_RENDERER_HAS_MESH_LOD;
    scene.renderer(0).meshLod = {6, 1.0f, 0.0f};
    scene.input.instances[0].bounds = MakeBox({0, 0, 0}, {0.5f, 0.5f, 0.5f});  // diagonal sqrt(3)
    VisibilityJobBuffers buffers(scene.input);
    auto setDistance = [&](float diagonals) { buffers.record().cameraPosition[2] = -diagonals * std::sqrt(3.0f); };

    setDistance(4.5f);  // log2(4.5) = 2.17: level 2
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
    EXPECT_EQ(Output(buffers, 40), (Bytes{0b10, 2, 255}));
    EXPECT_EQ(Output(buffers, 37), (Bytes{0b10, 0, 255}));  // flag bit 3 clear: level 0
    EXPECT_EQ(buffers.meshLodLastLevels()[0], 2);
    EXPECT_EQ(buffers.meshLodFadeStates()[0], 255);
    EXPECT_EQ(buffers.meshLodLastLevels()[1], 255);  // no mesh LODs: no state

    setDistance(17.0f);  // level 4: a fade to a higher level starts, level 2 is drawn once more
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
    EXPECT_EQ(Output(buffers, 40), (Bytes{0b10, 2, 255}));
    EXPECT_EQ(buffers.meshLodLastLevels()[0], 4);
    EXPECT_EQ(buffers.meshLodFadeStates()[0], 1);

    buffers.meshLodFadeStates()[0] = 60;  // the host advanced the fade
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
    EXPECT_EQ(Output(buffers, 40), (Bytes{0b11, 0x40 | 4, 60}));  // running: fade bits, state as value

    // With appendCrossFadeBit clear the fade path is off, even with meshLodCrossFade set.
    buffers.record().appendCrossFadeBit = 0;
    setDistance(1.0f);
    ASSERT_TRUE(RunVisibility(exports(), buffers).ok());
    EXPECT_EQ(Output(buffers, 40), (Bytes{0b1, 0, 255}));
    EXPECT_EQ(buffers.meshLodLastLevels()[0], 4);
    EXPECT_EQ(buffers.meshLodFadeStates()[0], 60);
}

TEST_F(VisibilityJob, EmptyInstanceMapAtJobIndexZero) {
    Scene scene(0);
    VisibilityJobBuffers buffers(scene.input);
    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &buffers.record();
    run.count = 1;
    const RunReport report = RunJob(exports(), run);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].typeName, "System.IndexOutOfRangeException");
    EXPECT_EQ(report.failures[0].message, "Index 0 is out of range (must be between 0 and -1).");
    EXPECT_EQ(report.failures[0].lengthPrefix, report.failures[0].message.size());
    EXPECT_EQ(*FrameHeadCell(), nullptr);
}

TEST_F(VisibilityJob, FailuresLeaveEarlierBytesInPlace) {
    struct Case {
        const char* what;
        void (*breakIt)(VisibilityJobBuffers&);
        const char* type;
        const char* message;
        Bytes failingInstance;  // the instance (job index 2, key 34) that fails
        int shownMask = 1;      // the mask byte of the instances before it (split 0 only)
    };
    const Case cases[] = {
        {"instance bit past bitCount",
         [](VisibilityJobBuffers& b) {
             b.record().appendInstanceBit = 1;
             b.record().instanceExtraBits.bitCount = 2;
         },
         "UnityEngine.Assertions.AssertionException", "Assert failed", {kSentinel, kSentinel, kSentinel}, 0b10},
        {"visibility range leaves out key 34",
         [](VisibilityJobBuffers& b) { b.record().visibilityMasks.minIndex = 35; },
         "System.IndexOutOfRangeException",
         "Index 34 is out of restricted IJobParallelFor range [35...40] in ReadWriteBuffer.\n"
         "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
         "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements "
         "from a job.",
         {kSentinel, kSentinel, kSentinel}},
        {"cross-fade range leaves out key 34",
         [](VisibilityJobBuffers& b) { b.record().crossFadeValues.minIndex = 35; },
         "System.IndexOutOfRangeException", nullptr, {1, 0, kSentinel}},
        {"shared renderer flags too short",
         [](VisibilityJobBuffers& b) { b.record().sharedRendererFlags.length = 2; },
         "System.IndexOutOfRangeException", "Index 2 is out of range (must be between 0 and 1).",
         {kSentinel, kSentinel, kSentinel}},
    };
    for (const Case& c : cases) {
        Scene scene(4);
        VisibilityJobBuffers buffers(scene.input);
        c.breakIt(buffers);
        const RunReport report = RunVisibility(exports(), buffers, 1, 1);
        ASSERT_EQ(report.failures.size(), 1u) << c.what;
        EXPECT_EQ(report.failures[0].typeName, c.type) << c.what;
        if (c.message) EXPECT_EQ(report.failures[0].message, c.message) << c.what;
        EXPECT_EQ(Output(buffers, 40), (Bytes{c.shownMask, 0, 255})) << c.what;
        EXPECT_EQ(Output(buffers, 37), (Bytes{c.shownMask, 0, 255})) << c.what;
        EXPECT_EQ(Output(buffers, 34), c.failingInstance) << c.what;
        EXPECT_EQ(Output(buffers, 31), (Bytes{kSentinel, kSentinel, kSentinel})) << c.what;
        EXPECT_EQ(*FrameHeadCell(), nullptr) << c.what;
    }
}

TEST_F(VisibilityJob, EmptyRangesPatchButProcessNothing) {
    Scene scene(3);
    VisibilityJobBuffers buffers(scene.input);
    WorkStealingState stealing;
    stealing.script = std::vector<std::pair<int32_t, int32_t>>{{2, 2}, {1, 0}, {1, 2}};
    RangePatch patch;
    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &buffers.record();
    run.stealing = &stealing;
    run.patch = &patch;
    ASSERT_TRUE(RunJob(exports(), run).ok());
    EXPECT_EQ(patch.calls, (std::vector<std::pair<int32_t, int32_t>>{{2, 0}, {1, -1}, {1, 1}}));
    EXPECT_EQ(Output(buffers, 40), (Bytes{kSentinel, kSentinel, kSentinel}));
    EXPECT_EQ(Output(buffers, 37), (Bytes{1, 0, 255}));
    EXPECT_EQ(Output(buffers, 34), (Bytes{kSentinel, kSentinel, kSentinel}));
    EXPECT_EQ(stealing.calls.load(), 4);
}

TEST_F(VisibilityJob, RangesNarrowedByTheHostStillCoverTheirOwnIndices) {
    // A host that narrows the three output views to each range: with instance keys equal to job
    // indices every write stays inside its range.
    Scene scene(50);
    for (int i = 0; i < 50; ++i) scene.input.instances[static_cast<size_t>(i)].key = i;
    VisibilityJobBuffers buffers(scene.input);
    RangePatch patch;
    patch.narrowRangedViewOffsets = {offsetof(CullkitInstanceVisibilityJob, visibilityMasks),
                                     offsetof(CullkitInstanceVisibilityJob, meshLodLevels),
                                     offsetof(CullkitInstanceVisibilityJob, crossFadeValues)};
    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &buffers.record();
    run.count = 50;
    run.rangeSize = 7;
    run.patch = &patch;
    ASSERT_TRUE(RunJob(exports(), run).ok());
    for (int key = 0; key < 50; ++key) EXPECT_EQ(Output(buffers, key), (Bytes{1, 0, 255})) << key;

    // Keys against the job order leave the narrowed range at once.
    for (int i = 0; i < 50; ++i) buffers.instanceDense()[static_cast<size_t>(i)] = 49 - i;
    for (int i = 0; i < 50; ++i) buffers.instanceSparse()[static_cast<size_t>(49 - i)] = i;
    const RunReport report = RunJob(exports(), run);
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].message.substr(0, 66),
              "Index 49 is out of restricted IJobParallelFor range [0...6] in Rea");
}

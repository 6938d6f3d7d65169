// The split mask of one instance: the integer tests in their order, the split planes, the shadow
// split spheres and the host's occlusion test, on records laid by the scene builder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "cullkit_host/scene.h"
#include "test_support.h"
#include "visibility/plane_test.h"
#include "visibility/visibility_mask.h"
#include "visibility_whole_views.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// The job's copy of the record, as a range takes it.
cullkit::InstanceVisibilityJob Internal(const VisibilityJobBuffers& buffers) {
    cullkit::InstanceVisibilityJob job;
    cullkit::CopyRecord(job, buffers.record());
    return job;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const char kRestrictionExplanation[] =
    "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
    "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements from "
    "a job.";

// Six inward planes of the axis-aligned cube [-half, half]^3.
std::vector<WorldPlane> Cube(float half) {
    return {{{1, 0, 0}, half}, {{-1, 0, 0}, half}, {{0, 1, 0}, half},
            {{0, -1, 0}, half}, {{0, 0, 1}, half}, {{0, 0, -1}, half}};
}

// A plane that keeps everything with x >= at (and rejects a box wholly below it).
WorldPlane KeepXAbove(float at) { return {{1, 0, 0}, -at}; }

struct Outcome {
    int32_t mask = -12345;
    std::optional<Failure> failure;
};

Outcome Visibility(const VisibilityJobBuffers& buffers, int32_t i, uint32_t d, uint8_t flags) {
    Outcome outcome;
    outcome.failure = Guarded([&] { outcome.mask = cullkit::ComputeVisibility(Internal(buffers), i, d, flags); });
    return outcome;
}

Outcome SplitPlanes(const VisibilityJobBuffers& buffers, const CullkitAABB& box) {
    Outcome outcome;
    const auto& job = Internal(buffers);
    outcome.failure = Guarded(
        [&] { outcome.mask = cullkit::TestSplitPlanes(cullkit::SplitPlanePackets(job), cullkit::SplitPacketCounts(job), box); });
    return outcome;
}

Outcome Spheres(const VisibilityJobBuffers& buffers, const CullkitAABB& box) {
    Outcome outcome;
    const auto& job = Internal(buffers);
    outcome.failure = Guarded([&] {
        outcome.mask = cullkit::TestReceiverSpheres(cullkit::ReceiverPlanes(job), cullkit::SplitSpheres(job), job.lightFrame, box);
    });
    return outcome;
}

void ExpectMask(const Outcome& outcome, int32_t mask) {
    ASSERT_FALSE(outcome.failure) << outcome.failure->typeName << ": " << outcome.failure->message;
    EXPECT_EQ(outcome.mask, mask);
}

void ExpectFailure(const Outcome& outcome, const std::string& typeName, const std::string& message) {
    ASSERT_TRUE(outcome.failure) << "no failure; mask " << outcome.mask;
    EXPECT_EQ(outcome.failure->typeName, typeName);
    EXPECT_EQ(outcome.failure->message, message);
}

// Buffers whose handles reached the host's check, in call order.
std::vector<JobBuffer> CheckedBuffers() {
    std::vector<JobBuffer> buffers;
    for (const SafetyCheckCall& call : SafetyCheckCalls()) buffers.push_back(BufferOfHostTag(call.handle.hostTag));
    return buffers;
}

void MakeAllStale(VisibilityJobBuffers& buffers) {
    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b) buffers.MakeStale(static_cast<JobBuffer>(b));
}

class VisibilityMaskTest : public LinkedLibraryTest {
protected:
    // One shared renderer (key 0, layer 0, no flags) and one instance (key 0): a unit box at the
    // origin inside one split, the cube [-10, 10]^3.
    static VisibilityJobInput BaseInput() {
        VisibilityJobInput input;
        input.sharedRenderers = {SharedRendererInput{}};
        InstanceInput instance;
        instance.bounds = MakeBox({0, 0, 0}, {1, 1, 1});
        input.instances = {instance};
        input.splits = PackSplitPlanes({Cube(10)});
        return input;
    }
};

// ---- Integer tests ------------------------------------------------------------------------------

TEST_F(VisibilityMaskTest, LayerTestsBitLayerMod32OfCullingLayerMask) {
    struct Case {
        uint32_t cullingLayerMask;
        uint8_t layer;
        int32_t mask;
    };
    const Case cases[] = {
        {1u, 0, 1},          {0xFFFFFFFEu, 0, 0}, {1u << 31, 31, 1}, {2u, 33, 1},       {~2u, 33, 0},
        {1u, 32, 1},         {1u << 31, 63, 1},   {1u << 31, 255, 1}, {~(1u << 31), 255, 0}, {1u << 4, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.cullingLayerMask << " layer " << int(c.layer));
        VisibilityJobInput input = BaseInput();
        input.view.cullingLayerMask = c.cullingLayerMask;
        input.sharedRenderers[0].layer = c.layer;
        VisibilityJobBuffers buffers(input);
        ExpectMask(Visibility(buffers, 0, 0, 0), c.mask);
    }
}

TEST_F(VisibilityMaskTest, ZeroLayerMaskHidesWithoutReadingSharedLayers) {
    VisibilityJobInput input = BaseInput();
    input.view.cullingLayerMask = 0;
    VisibilityJobBuffers buffers(input);
    SetStalePolicy(StalePolicy::Return);
    MakeAllStale(buffers);
    // d far past the end of sharedLayers: no bounds failure, no safety check, no other read.
    ExpectMask(Visibility(buffers, 0, 1000, 0), 0);
    ExpectMask(Visibility(buffers, 0, 0xFFFFFFFFu, 0), 0);
    EXPECT_TRUE(SafetyCheckCalls().empty());
}

TEST_F(VisibilityMaskTest, SharedLayersReadComparesTheSharedIndexUnsigned) {
    VisibilityJobBuffers buffers(BaseInput());
    SetStalePolicy(StalePolicy::Return);
    buffers.MakeStale(JobBuffer::SharedLayers);
    ExpectFailure(Visibility(buffers, 0, 1, 0), "System.IndexOutOfRangeException",
                  "Index 1 is out of range (must be between 0 and 0).");
    ExpectFailure(Visibility(buffers, 0, 0xFFFFFFFFu, 0), "System.IndexOutOfRangeException",
                  "Index -1 is out of range (must be between 0 and 0).");
    EXPECT_TRUE(SafetyCheckCalls().empty()) << "the index is checked before the handle";
}

TEST_F(VisibilityMaskTest, FlagZeroRejectionOnlyWhenTheViewAsksForIt) {
    struct Case {
        bool rejectFlag0Renderers;
        uint8_t flags;
        int32_t mask;
    };
    const Case cases[] = {{false, 0x01, 1}, {true, 0x01, 0}, {true, 0xFF, 0}, {true, 0xFE, 1}, {true, 0x00, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reject " << c.rejectFlag0Renderers << " flags " << int(c.flags));
        VisibilityJobInput input = BaseInput();
        input.view.rejectFlag0Renderers = c.rejectFlag0Renderers;
        VisibilityJobBuffers buffers(input);
        ExpectMask(Visibility(buffers, 0, 0, c.flags), c.mask);
    }
}

TEST_F(VisibilityMaskTest, SceneMasksAreAndedOverAllSixtyFourBits) {
    struct Case {
        uint64_t instanceMask;
        uint64_t viewMask;
        int32_t mask;
    };
    const Case cases[] = {
        {1, 1, 1}, {1, 2, 0}, {1ull << 63, 1ull << 63, 1}, {1ull << 32, 0xFFFFFFFFull, 0}, {0, ~0ull, 0},
        {0xF0, 0x18, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.instanceMask << " & " << c.viewMask);
        VisibilityJobInput input = BaseInput();
        input.instances[0].sceneMask = c.instanceMask;
        input.view.sceneCullingMask = c.viewMask;
        VisibilityJobBuffers buffers(input);
        ExpectMask(Visibility(buffers, 0, 0, 0), c.mask);
    }
}

TEST_F(VisibilityMaskTest, ViewTypesAndTheirFlagBits) {
    struct Case {
        int32_t viewType;
        uint8_t flags;
        bool viewBit;
        int32_t mask;
    };
    const Case cases[] = {
        // View type 4: only the instance's view bit decides; flag bits 1 and 2 do not matter.
        {4, 0x00, true, 1}, {4, 0x00, false, 0}, {4, 0x06, true, 1}, {4, 0x06, false, 0},
        // View type 1 hides flag bit 2 (value 4); view type 2 hides flag bit 1 (value 2).
        {1, 0x04, true, 0}, {1, 0x02, true, 1}, {1, 0x00, false, 1},
        {2, 0x02, true, 0}, {2, 0x04, true, 1}, {2, 0x00, false, 1},
        // Other view types pass whatever the flags and the view bit.
        {0, 0x06, false, 1}, {3, 0x06, false, 1}, {5, 0x06, false, 1}, {-1, 0x06, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "viewType " << c.viewType << " flags " << int(c.flags) << " bit "
                                        << c.viewBit);
        VisibilityJobInput input = BaseInput();
        input.view.viewType = c.viewType;
        input.instances[0].viewBit = c.viewBit;
        VisibilityJobBuffers buffers(input);
        ExpectMask(Visibility(buffers, 0, 0, c.flags), c.mask);
    }
}

TEST_F(VisibilityMaskTest, ViewBitsAreReadOnlyInViewTypeFour) {
    for (int32_t viewType : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(viewType);
        VisibilityJobInput input = BaseInput();
        input.view.viewType = viewType;
        VisibilityJobBuffers buffers(input);
        buffers.record().instanceViewBits.bitCount = 0;  // any read would fail the assertion
        buffers.record().instanceViewBits.words = nullptr;
        ExpectMask(Visibility(buffers, 0, 0, 0), 1);
    }
}

TEST_F(VisibilityMaskTest, ViewBitOutsideTheBitSetFailsTheAssertion) {
    VisibilityJobInput input = BaseInput();
    input.view.viewType = 4;
    input.instances.push_back(input.instances[0]);
    input.instances[1].key = 1;
    VisibilityJobBuffers buffers(input);
    buffers.record().instanceViewBits.bitCount = 1;
    ExpectMask(Visibility(buffers, 0, 0, 0), 1);
    ExpectFailure(Visibility(buffers, 1, 0, 0), "UnityEngine.Assertions.AssertionException", "Assert failed");
}

TEST_F(VisibilityMaskTest, PerInstanceReadsFailWithTheirIndexMessages) {
    VisibilityJobBuffers buffers(BaseInput());
    // Job index 1 of a one-instance job: the scene mask is the first per-instance read.
    ExpectFailure(Visibility(buffers, 1, 0, 0), "System.IndexOutOfRangeException",
                  "Index 1 is out of range (must be between 0 and 0).");
    // With a longer scene mask array, the bounds read fails next; at -1 the scene mask still fails first.
    const uint64_t sceneMasks[3] = {~0ull, ~0ull, ~0ull};
    buffers.record().instanceSceneMasks.data = const_cast<uint64_t*>(sceneMasks);
    buffers.record().instanceSceneMasks.length = 3;
    ExpectFailure(Visibility(buffers, 1, 0, 0), "System.IndexOutOfRangeException",
                  "Index 1 is out of range (must be between 0 and 0).");
    ExpectFailure(Visibility(buffers, -1, 0, 0), "System.IndexOutOfRangeException",
                  "Index -1 is out of range (must be between 0 and 2).");
}

// ---- Split planes -------------------------------------------------------------------------------

TEST_F(VisibilityMaskTest, BoxTouchingAPlaneFromInsideIsKept) {
    // Box centre x = -3, extent 1: its highest x is -2. The plane x >= -2 gives v = (-3 + 2) + 1 = 0.
    const CullkitAABB box = MakeBox({-3, 0, 0}, {1, 1, 1});
    struct Case {
        float at;
        int32_t mask;
    };
    const Case cases[] = {{-2.0f, 1}, {std::nextafter(-2.0f, 0.0f), 0}, {-5.0f, 1}, {0.0f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        VisibilityJobInput input = BaseInput();
        input.splits = PackSplitPlanes({{KeepXAbove(c.at)}});
        VisibilityJobBuffers buffers(input);
        ExpectMask(SplitPlanes(buffers, box), c.mask);
    }
}

TEST_F(VisibilityMaskTest, WrittenOrderOfAdditionsDecidesAtTheRoundingEdge) {
    // Near 1e8 a float step is 8, so where a small term is added changes v.
    struct Case {
        const char* name;
        CullkitAABB box;
        WorldPlane plane;
        int32_t mask;
    };
    const Case cases[] = {
        // ((1e8 - 1e8) + 1) - 1 = 0 keeps; 1e8 + (-1e8 + 1) - 1 would give -1.
        {"centre terms left to right", MakeBox({1e8f, 1e8f, 1}, {0, 0, 0}), {{1, -1, 1}, -1}, 1},
        // (1e8 - 100000008) + 5 = -3 rejects; (1e8 + 5) - 100000008 would give 0.
        {"distance before the reach", MakeBox({1e8f, 0, 0}, {5, 0, 0}), {{1, 0, 0}, -100000008.0f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityJobInput input = BaseInput();
        input.splits = PackSplitPlanes({{c.plane}});
        VisibilityJobBuffers buffers(input);
        ExpectMask(SplitPlanes(buffers, c.box), c.mask);
    }
}

TEST_F(VisibilityMaskTest, NaNLanesNeverRejectButOtherLanesStillDo) {
    const CullkitAABB box = MakeBox({-10, 0, 0}, {1, 1, 1});  // outside x >= 0
    struct Case {
        const char* name;
        std::vector<WorldPlane> planes;
        int32_t mask;
    };
    const Case cases[] = {
        {"NaN distance", {{{1, 0, 0}, kNaN}}, 1},
        {"NaN normal", {{{kNaN, 0, 0}, 0}}, 1},
        {"inf - inf", {{{kInf, 0, 0}, -kInf}}, 1},  // NaN from the products
        {"NaN lane beside a rejecting lane", {{{1, 0, 0}, kNaN}, KeepXAbove(0)}, 0},
        {"-inf distance rejects", {{{0, 1, 0}, -kInf}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityJobInput input = BaseInput();
        input.splits = PackSplitPlanes({c.planes});
        VisibilityJobBuffers buffers(input);
        ExpectMask(SplitPlanes(buffers, box), c.mask);
    }
}

TEST_F(VisibilityMaskTest, AllZeroPaddingLanesNeverReject) {
    VisibilityJobInput input = BaseInput();
    input.splits = PackSplitPlanes({{KeepXAbove(0)}, {}});
    ASSERT_EQ(input.splits.packets.size(), 1u);
    ASSERT_EQ(input.splits.packetCounts, (std::vector<int32_t>{1, 0}));
    const CullkitPlanePacket& packet = input.splits.packets[0];
    const float* rows[] = {packet.normalX,    packet.normalY,    packet.normalZ,   packet.distance,
                           packet.absNormalX, packet.absNormalY, packet.absNormalZ};
    for (const float* row : rows)
        for (int lane = 1; lane < 4; ++lane) EXPECT_EQ(row[lane], 0.0f);
    VisibilityJobBuffers buffers(input);
    for (float x : {-1e30f, -5.0f, 0.0f, 5.0f, 1e30f}) {
        SCOPED_TRACE(x);
        // Split 0 holds only x >= 0; the padding lanes keep everything; split 1 has no packet.
        ExpectMask(SplitPlanes(buffers, MakeBox({x, x, x}, {1, 1, 1})), x + 1 >= 0 ? 3 : 2);
    }
}

TEST_F(VisibilityMaskTest, EveryPlaneOfASplitCountsAcrossPackets) {
    VisibilityJobInput input = BaseInput();
    input.splits = PackSplitPlanes({Cube(10), Cube(100)});
    ASSERT_EQ(input.splits.packetCounts, (std::vector<int32_t>{2, 2}));
    VisibilityJobBuffers buffers(input);
    // Outside only the last plane of Cube(10) (z <= 10), which lies in the split's second packet.
    ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 50}, {1, 1, 1})), 2);
    ExpectMask(SplitPlanes(buffers, MakeBox({50, 0, 0}, {1, 1, 1})), 2);
    ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), 3);
    ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 500}, {1, 1, 1})), 0);
}

TEST_F(VisibilityMaskTest, NoSplitHidesTheInstance) {
    VisibilityJobInput input = BaseInput();
    input.splits = {};
    VisibilityJobBuffers buffers(input);
    ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), 0);
    ExpectMask(Visibility(buffers, 0, 0, 0), 0);
}

TEST_F(VisibilityMaskTest, CountsZeroAndNegativePassAndMoveTheCursor) {
    const CullkitPlanePacket reject = PackPlanes(std::vector<WorldPlane>{KeepXAbove(100)});
    const CullkitPlanePacket keep = PackPlanes(std::vector<WorldPlane>{KeepXAbove(-100)});
    VisibilityJobInput input = BaseInput();
    // Split 0 reads packet 0 (reject); split 1 has none and leaves the cursor at 1; split 2 reads
    // packet 1 (keep); split 3 passes untested and moves the cursor from 2 back to 0; split 4 reads
    // packet 0 again (reject), not packet 2 (keep).
    input.splits.packets = {reject, keep, keep};
    input.splits.packetCounts = {1, 0, 1, -2, 1};
    VisibilityJobBuffers buffers(input);
    ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), 0b01110);

    SetStalePolicy(StalePolicy::Return);
    buffers.MakeStale(JobBuffer::SplitPlanePackets);
    ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), 0b01110);
    EXPECT_EQ(CheckedBuffers(), std::vector<JobBuffer>(3, JobBuffer::SplitPlanePackets));
}

TEST_F(VisibilityMaskTest, NegativeCountCanLeadTheCursorBeforeTheFirstPacket) {
    VisibilityJobInput input = BaseInput();
    input.splits.packets = {PackPlanes(std::vector<WorldPlane>{KeepXAbove(-100)})};
    input.splits.packetCounts = {-1, 1};
    VisibilityJobBuffers buffers(input);
    ExpectFailure(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), "System.IndexOutOfRangeException",
                  "Index -1 is out of range of '1' Length.");
}

TEST_F(VisibilityMaskTest, EveryPacketIsReadAfterOneRejected) {
    VisibilityJobInput input = BaseInput();
    // The split claims two packets but only one exists; the first rejects the box, and the second
    // is still read.
    input.splits.packets = {PackPlanes(std::vector<WorldPlane>{KeepXAbove(100)})};
    input.splits.packetCounts = {2};
    VisibilityJobBuffers buffers(input);
    ExpectFailure(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), "System.IndexOutOfRangeException",
                  "Index 1 is out of range of '1' Length.");
}

TEST_F(VisibilityMaskTest, SplitsBeyondThirtyTwoFoldOntoTheLowBits) {
    struct Case {
        const char* name;
        int keepSplit;  // -1: every split keeps the box
        int32_t mask;
    };
    const Case cases[] = {{"all 33 keep", -1, -1}, {"only split 32 keeps", 32, 1}, {"only split 31 keeps", 31, INT32_MIN},
                          {"only split 0 keeps", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<WorldPlane>> splits;
        for (int s = 0; s < 33; ++s) splits.push_back({KeepXAbove(c.keepSplit < 0 || s == c.keepSplit ? -100 : 100)});
        VisibilityJobInput input = BaseInput();
        input.splits = PackSplitPlanes(splits);
        VisibilityJobBuffers buffers(input);
        ExpectMask(SplitPlanes(buffers, MakeBox({0, 0, 0}, {1, 1, 1})), c.mask);
        ExpectMask(Visibility(buffers, 0, 0, 0), c.mask);
    }
}

TEST_F(VisibilityMaskTest, RangedReadFailuresOfThePlaneViews) {
    VisibilityJobInput input = BaseInput();
    input.splits = PackSplitPlanes({Cube(10), Cube(10)});  // two packets per split, four in all
    const CullkitAABB box = MakeBox({0, 0, 0}, {1, 1, 1});
    {
        SCOPED_TRACE("packets restricted to [0..1]: the second split's first packet");
        VisibilityJobBuffers buffers(input);
        buffers.record().splitPlanePackets.maxIndex = 1;
        ExpectFailure(SplitPlanes(buffers, box), "System.IndexOutOfRangeException",
                      std::string("Index 2 is out of restricted IJobParallelFor range [0...1] in ReadWriteBuffer.\n") +
                          kRestrictionExplanation);
    }
    {
        SCOPED_TRACE("counts claim a packet past the buffer");
        VisibilityJobBuffers buffers(input);
        buffers.splitPacketCounts()[1] = 3;
        ExpectFailure(SplitPlanes(buffers, box), "System.IndexOutOfRangeException",
                      "Index 4 is out of range of '4' Length.");
    }
    {
        SCOPED_TRACE("counts restricted to [1..1]");
        VisibilityJobBuffers buffers(input);
        buffers.record().splitPacketCounts.minIndex = 1;
        ExpectFailure(SplitPlanes(buffers, box), "System.IndexOutOfRangeException",
                      std::string("Index 0 is out of restricted IJobParallelFor range [1...1] in ReadWriteBuffer.\n") +
                          kRestrictionExplanation);
    }
}

// ---- Split spheres ------------------------------------------------------------------------------

// The identity light frame makes light space world space, with the light shining along +z.
// Instances have extents (2, 1, 2): their bounding sphere radius is exactly 3.
class SplitSphereTest : public VisibilityMaskTest {
protected:
    static constexpr CullkitSplitSphere kSphere0 = {{0, 0, 0}, 10, 1};
    static constexpr CullkitSplitSphere kSphere1 = {{0, 0, 0}, 20, 1};

    static VisibilityJobInput SphereInput(Vec3 centre) {
        VisibilityJobInput input = BaseInput();
        input.instances[0].bounds = MakeBox(centre, {2, 1, 2});
        input.splits = PackSplitPlanes({Cube(1000), Cube(1000)});
        input.splitSpheres = {kSphere0, kSphere1};
        return input;
    }
};

TEST_F(SplitSphereTest, SphereExtendedTowardTheLightIntoACylinder) {
    struct Case {
        Vec3 centre;
        int32_t sphere0;  // bit 0 of the sphere mask for sphere 0 alone
    };
    const Case cases[] = {
        {{0, 0, 0}, 1},      // inside
        {{0, 0, -500}, 1},   // far toward the light, on the axis: in the cylinder
        {{0, 0, 13}, 1},     // beyond the centre, touching: dz^2 = 169 = K
        {{0, 0, 13.5f}, 0},  // beyond the centre, apart
        {{12, 0, -50}, 1},   // K = 169 - 144 = 25 >= 0
        {{13, 0, 0}, 1},     // K = 0
        {{13.5f, 0, 0}, 0},  // K < 0
        {{12, 0, 5.1f}, 0},  // beyond the centre: dz^2 = 26.01 > K = 25
        {{12, 0, 5}, 1},     // dz^2 = 25 = K
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.centre.x << ", " << c.centre.y << ", " << c.centre.z);
        VisibilityJobInput input = SphereInput(c.centre);
        input.splitSpheres = {kSphere0};
        VisibilityJobBuffers buffers(input);
        ExpectMask(Spheres(buffers, input.instances[0].bounds), c.sphere0);
    }
}

TEST_F(SplitSphereTest, WithoutReceiverPlanesEveryCoveringSphereKeepsItsBit) {
    VisibilityJobBuffers buffers(SphereInput({0, 0, 0}));
    // The receiver extent is +infinity: D2 is infinite and the inner-sphere early end never happens.
    ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), 0b11);
    ExpectMask(Visibility(buffers, 0, 0, 0), 0b11);
}

TEST_F(SplitSphereTest, InstanceWellInsideTheInnerSphereEndsTheLoop) {
    VisibilityJobInput input = SphereInput({0, 0, 0});
    // Receiver plane z = 5 facing the light: cosA 1, sinA 0, t = (0 + 5) / 1 + 0 = 5. With inner
    // 10 - 3 = 7: D1 = 0, D2 = 25 < 49, so sphere 0 covers the instance and sphere 1 is not examined.
    input.receiverPlanes = {{{0, 0, -1}, 5}};
    VisibilityJobBuffers buffers(input);
    ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), 0b01);

    SetStalePolicy(StalePolicy::Return);
    buffers.MakeStale(JobBuffer::SplitSpheres);
    buffers.MakeStale(JobBuffer::ReceiverPlanes);
    ExpectMask(Visibility(buffers, 0, 0, 0), 0b01);
    EXPECT_EQ(CheckedBuffers(), (std::vector<JobBuffer>{JobBuffer::ReceiverPlanes, JobBuffer::SplitSpheres}));
}

TEST_F(SplitSphereTest, InnerSphereEndsTheLoopOnlyWhenTheMovedSphereStaysInside) {
    struct Case {
        const char* name;
        float receiverAt;     // receiver plane z = receiverAt, facing the light
        float innerScale;
        int32_t mask;
    };
    const Case cases[] = {
        {"extent 5: D2 25 < 49", 5, 1, 0b01},
        {"extent 7: D2 49 = 49, not larger", 7, 1, 0b11},
        {"extent 8: D2 64 > 49", 8, 1, 0b11},
        {"inner 2.5 - 3 < 0: no early end", 5, 0.25f, 0b11},
        {"receiver behind the instance: extent 0, D = 0", -4, 1, 0b01},
        {"NaN inner scale: no early end", 5, kNaN, 0b11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityJobInput input = SphereInput({0, 0, 0});
        input.receiverPlanes = {{{0, 0, -1}, c.receiverAt}};
        input.splitSpheres[0].innerRadiusScale = c.innerScale;
        VisibilityJobBuffers buffers(input);
        ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), c.mask);
    }
}

TEST_F(SplitSphereTest, NearestReceiverDecidesAndNaNDistancesAreSkipped) {
    VisibilityJobInput input = SphereInput({0, 0, 0});
    // Extents t: 9, NaN, 5, 20. The minimum skips the NaN and ends at 5: early end after sphere 0.
    input.receiverPlanes = {{{0, 0, -1}, 9}, {{0, 0, -1}, kNaN}, {{0, 0, -1}, 5}, {{0, 0, -1}, 20}};
    VisibilityJobBuffers buffers(input);
    ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), 0b01);
    // All NaN: m stays +infinity, no early end.
    for (CullkitReceiverPlane& plane : buffers.receiverPlanes()) plane.distance = kNaN;
    ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), 0b11);
}

TEST_F(SplitSphereTest, NaNSphereValuesNeverSkip) {
    VisibilityJobInput input = SphereInput({0, 0, 500});  // far beyond the spheres, on their axis
    input.splitSpheres = {{{0, 0, 0}, kNaN, 1}, {{kNaN, 0, 0}, 1, 1}, {{0, 0, kNaN}, 1, 1}, kSphere0};
    VisibilityJobBuffers buffers(input);
    // A NaN K (radius, centre x) does not skip, nor does a NaN dz (centre z) with K = 16; sphere 3
    // lies beyond its centre with dz^2 = 250000 > K = 169 and is skipped.
    ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), 0b0111);
}

TEST_F(SplitSphereTest, ResultIsTheAndOfPlaneAndSphereMasks) {
    VisibilityJobInput input = SphereInput({0, 0, 0});
    input.splitSpheres = {{{900, 0, 0}, 1, 1}, kSphere1, kSphere1};
    input.splits = PackSplitPlanes({Cube(1000), Cube(1000), {KeepXAbove(100)}});
    VisibilityJobBuffers buffers(input);
    // Planes 0b011, spheres 0b110.
    ExpectMask(SplitPlanes(buffers, buffers.instanceBounds()[0]), 0b011);
    ExpectMask(Spheres(buffers, buffers.instanceBounds()[0]), 0b110);
    ExpectMask(Visibility(buffers, 0, 0, 0), 0b010);

    // Disjoint masks hide the instance.
    buffers.splitSpheres()[1] = {{900, 0, 0}, 1, 1};
    ExpectMask(Visibility(buffers, 0, 0, 0), 0);
}

TEST_F(SplitSphereTest, WithoutSplitSpheresReceiverPlanesAreNotRead) {
    VisibilityJobInput input = SphereInput({0, 0, 0});
    input.splitSpheres.clear();
    input.receiverPlanes = {{{kNaN, kNaN, kNaN}, kNaN}, {{0, 0, -1}, -1e30f}};
    VisibilityJobBuffers buffers(input);
    buffers.record().receiverPlanes.minIndex = 5;  // any read would fail
    buffers.record().receiverPlanes.maxIndex = 5;
    SetStalePolicy(StalePolicy::Return);
    buffers.MakeStale(JobBuffer::ReceiverPlanes);
    ExpectMask(Visibility(buffers, 0, 0, 0), 0b11);
    EXPECT_TRUE(SafetyCheckCalls().empty());
}

TEST_F(SplitSphereTest, ReceiverPlanesAreReadBeforeTheSpheres) {
    VisibilityJobInput input = SphereInput({0, 0, 0});
    input.receiverPlanes = {{{0, 0, -1}, 5}, {{0, 0, -1}, 5}};
    VisibilityJobBuffers buffers(input);
    buffers.record().receiverPlanes.maxIndex = 0;
    buffers.record().splitSpheres.maxIndex = -1;
    ExpectFailure(Visibility(buffers, 0, 0, 0), "System.IndexOutOfRangeException",
                  std::string("Index 1 is out of restricted IJobParallelFor range [0...0] in ReadWriteBuffer.\n") +
                      kRestrictionExplanation);
    buffers.record().receiverPlanes.maxIndex = 1;
    ExpectFailure(Visibility(buffers, 0, 0, 0), "System.IndexOutOfRangeException",
                  std::string("Index 0 is out of restricted IJobParallelFor range [0...-1] in ReadWriteBuffer.\n") +
                      kRestrictionExplanation);
}

TEST_F(SplitSphereTest, LightSpaceCentreIsSummedInTheWrittenOrder) {
    // lc.z = (c0.z*cx + c1.z*cy) + c2.z*cz = (1e8 - 1e8) + 1 = 1: beyond the centre of a sphere of
    // radius 0 around a point box, so skipped. Summed the other way round it would be 0 and kept.
    VisibilityJobInput input = SphereInput({0, 0, 0});
    input.lightFrame = {0, 0, 1, 0, 0, -1, 0, 0, 1};
    input.splitSpheres = {{{0, 0, 0}, 0, 1}};
    VisibilityJobBuffers buffers(input);
    ExpectMask(Spheres(buffers, MakeBox({1e8f, 1e8f, 1}, {0, 0, 0})), 0);
    ExpectMask(Spheres(buffers, MakeBox({1e8f, 1e8f, 0}, {0, 0, 0})), 1);
}

TEST_F(SplitSphereTest, LightFrameMapsTheCentreAndTheDepthAxis) {
    // The light shines along world -x: light-space z is -world x, so a smaller world x lies away
    // from the light. A sphere at light-space origin with R 10 (r 3).
    VisibilityJobInput input = SphereInput({0, 0, 0});
    input.lightFrame = LightFrameLookingAlong({-1, 0, 0});
    input.splitSpheres = {kSphere0};
    struct Case {
        float worldX;
        int32_t mask;
    };
    // Toward the light (world x > 0): the cylinder keeps it; away (world x < -13): apart.
    const Case cases[] = {{500, 1}, {13, 1}, {-13, 1}, {-13.5f, 0}, {-500, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.worldX);
        VisibilityJobBuffers buffers(input);
        ExpectMask(Spheres(buffers, MakeBox({c.worldX, 0, 0}, {2, 1, 2})), c.mask);
    }
}

// ---- Occlusion ------------------------------------------------------------------------------------

TEST_F(VisibilityMaskTest, OcclusionIsAskedLastWithACopyOfTheBox) {
    OcclusionContext occlusion;
    CullkitAABB seen{};
    bool answer = true;
    occlusion.mayBeVisible = [&](const CullkitAABB& box) {
        seen = box;
        return answer;
    };
    VisibilityJobInput input = BaseInput();
    input.instances[0].bounds = MakeBox({1.5f, -2.25f, 3.0f}, {0.5f, 0.75f, 1.25f});
    input.occlusionTestHandle = occlusion.ToHandle();
    VisibilityJobBuffers buffers(input);

    ExpectMask(Visibility(buffers, 0, 0, 0), 1);
    EXPECT_EQ(occlusion.calls.load(), 1);
    EXPECT_EQ(std::memcmp(&seen, &input.instances[0].bounds, sizeof seen), 0);

    answer = false;
    ExpectMask(Visibility(buffers, 0, 0, 0), 0);
    EXPECT_EQ(occlusion.calls.load(), 2);
}

TEST_F(VisibilityMaskTest, OcclusionIsNotAskedForHiddenInstancesOrWithoutAHandle) {
    OcclusionContext occlusion;
    struct Case {
        const char* name;
        void (*change)(VisibilityJobInput&);
    };
    const Case cases[] = {
        {"layer", [](VisibilityJobInput& in) { in.view.cullingLayerMask = 0; }},
        {"scene mask", [](VisibilityJobInput& in) { in.instances[0].sceneMask = 0; }},
        {"view bit",
         [](VisibilityJobInput& in) {
             in.view.viewType = 4;
             in.instances[0].viewBit = false;
         }},
        {"planes", [](VisibilityJobInput& in) { in.splits = PackSplitPlanes({{KeepXAbove(100)}}); }},
        {"spheres", [](VisibilityJobInput& in) { in.splitSpheres = {{{900, 0, 0}, 1, 1}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisibilityJobInput input = BaseInput();
        input.occlusionTestHandle = occlusion.ToHandle();
        c.change(input);
        VisibilityJobBuffers buffers(input);
        ExpectMask(Visibility(buffers, 0, 0, 0), 0);
    }
    EXPECT_EQ(occlusion.calls.load(), 0);

    VisibilityJobBuffers buffers(BaseInput());  // handle 0: the reference host would crash on a call
    ExpectMask(Visibility(buffers, 0, 0, 0), 1);
}

// An occlusion test that answers whatever byte the test chose, to see that only bit 0 counts.
uint8_t g_occlusionByte = 0;
const CullkitAABB* g_occlusionBox = nullptr;
uint64_t g_occlusionHandle = 0;

CULLKIT_CALL uint8_t ByteOcclusionTest(uint64_t handle, const CullkitAABB* box) {
    g_occlusionHandle = handle;
    g_occlusionBox = box;
    return g_occlusionByte;
}

CULLKIT_CALL void* ByteOcclusionResolver(const char* name) {
    if (std::string(name) == CULLKIT_HOST_OCCLUSION_TEST_AABB) return reinterpret_cast<void*>(&ByteOcclusionTest);
    return ReferenceResolver(name);
}

TEST_F(VisibilityMaskTest, OnlyBitZeroOfTheOcclusionAnswerCounts) {
    ASSERT_FALSE(InitializeLibrary(exports(), &ByteOcclusionResolver));
    VisibilityJobInput input = BaseInput();
    input.occlusionTestHandle = 0x8000000000000001ull;
    VisibilityJobBuffers buffers(input);
    const struct {
        uint8_t answer;
        int32_t mask;
    } cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 0}, {0xFE, 0}, {0xFF, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.answer));
        g_occlusionByte = c.answer;
        g_occlusionBox = nullptr;
        ExpectMask(Visibility(buffers, 0, 0, 0), c.mask);
        EXPECT_EQ(g_occlusionHandle, 0x8000000000000001ull);
        ASSERT_NE(g_occlusionBox, nullptr);
        EXPECT_NE(static_cast<const void*>(g_occlusionBox), buffers.instanceBounds().data()) << "a copy, not the buffer";
    }
}

// ---- Order of the safety checks -------------------------------------------------------------------

TEST_F(VisibilityMaskTest, SafetyChecksFollowTheOrderOfTheTests) {
    VisibilityJobInput input = BaseInput();
    input.view.viewType = 4;
    input.splits = PackSplitPlanes({Cube(100), {KeepXAbove(-100)}});  // packets: 2, then 1
    input.receiverPlanes = {{{0, 0, -1}, 50}, {{0, 0, -1}, 60}};
    input.splitSpheres = {{{900, 0, 0}, 1, 1}, {{0, 0, 0}, 100, 0.5f}};
    VisibilityJobBuffers buffers(input);
    SetStalePolicy(StalePolicy::Return);
    MakeAllStale(buffers);
    ExpectMask(Visibility(buffers, 0, 0, 0), 0b10);
    using B = JobBuffer;
    const std::vector<JobBuffer> expected = {
        B::SharedLayers,      B::InstanceSceneMasks, B::InstanceViewBits,  B::InstanceBounds,
        B::SplitPacketCounts, B::SplitPlanePackets,  B::SplitPlanePackets, B::SplitPacketCounts,
        B::SplitPlanePackets, B::ReceiverPlanes,     B::ReceiverPlanes,    B::SplitSpheres,
        B::SplitSpheres};
    EXPECT_EQ(CheckedBuffers(), expected);
    for (const SafetyCheckCall& call : SafetyCheckCalls()) EXPECT_FALSE(call.write) << "only reads here";
}

}  // namespace

// Each reason an instance can be hidden for, and a drawn instance's fade and bits, on a view of one
// instance laid for it: the explanation names the reason with its numbers, and the product writes
// the traced build's bytes.
#include <gtest/gtest.h>

#include <functional>

#include "cullkit_host/capture.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene.h"
#include "explain.h"
#include "explain_test_support.h"

using namespace cullkit_host;
using namespace cullkit_explain;

namespace {

// The one key every case asks Explain about; the explanation must carry it back as e.key.
constexpr int32_t kKey = 7;

// One instance in front of a one-plane split (z >= 0), a shared record without LOD group.
VisibilityJobInput OneInstance() {
    // In the split's test a plane's distance is dot(normal, centre) + d + reach, so this box at z
    // 10 with reach 1 gives 10 + 0 + 1 = 11 and passes. Each case changes only what it needs from
    // here.
    VisibilityJobInput in;
    in.splits = PackSplitPlanes({{WorldPlane{{0, 0, 1}, 0}}});
    InstanceInput instance;
    instance.key = kKey;
    // The same value 3 as the shared record's key below, which ties the instance to that record.
    instance.sharedKey = 3;
    instance.bounds = MakeBox({0, 0, 10}, {1, 1, 1});
    in.instances.push_back(instance);
    SharedRendererInput shared;
    shared.key = 3;
    in.sharedRenderers.push_back(shared);
    return in;
}

// Builds a LOD group whose level ends double from level to level and are stored squared. Group(10)
// gives ends 10, 20, ... 1280 m, stored as 100, 400, ... 1638400, each with a fade width of 1.
CullkitLodGroupRecord Group(float firstEnd) {
    CullkitLodGroupRecord g{};
    float end = firstEnd;
    for (int level = 0; level < 8; ++level, end *= 2.0f) {
        g.levelEndsSq[level] = end * end;
        g.levelFadeWidths[level] = 1.0f;
    }
    return g;
}

// One case: `lay` edits the default input, `reason` is what the explanation must name, and `check`
// holds the case's own expectations (nullptr: none).
struct Case {
    const char* name;
    std::function<void(VisibilityJobInput&)> lay;
    Reason reason;
    std::function<void(const Explanation&)> check;
};

class ExplainReasons : public testing::TestWithParam<Case> {};

TEST_P(ExplainReasons, NamesTheTestThatDecidedWithItsNumbers) {
    const Case& c = GetParam();
    VisibilityJobInput input = OneInstance();
    c.lay(input);
    OcclusionContext occlusion;
    // This test always answers "not visible", so an instance that reaches occlusion is hidden
    // there.
    occlusion.mayBeVisible = [](const CullkitAABB&) { return false; };
    // Only a case that set a non-zero handle gets the real context, so occlusion is asked in that
    // case alone.
    if (input.occlusionTestHandle != 0) input.occlusionTestHandle = occlusion.ToHandle();
    VisibilityJobBuffers job(input);

    CaptureOptions options;
    // The capture covers every instance of the job, here the one instance at job index 0.
    options.indexCount = job.instanceCount();
    options.occlusionTest = &OcclusionTestAABB;
    JobCapture capture = BeginVisibilityCapture(job.record(), options);

    const ExplainTestLibraries& libraries = Libraries();
    ASSERT_TRUE(libraries.ok) << libraries.error;
    // The traced build explains the capture and the product reruns it, so each case also checks
    // that the product writes the same bytes.
    const ExplainRun run = Explain(capture.file, {kKey}, libraries.traced, &libraries.product->exports());
    ASSERT_TRUE(run.failures.empty());
    EXPECT_TRUE(run.productAgrees) << run.productFirstDifference;
    ASSERT_EQ(run.instances.size(), 1u);
    const Explanation& e = run.instances[0];
    EXPECT_EQ(e.key, kKey);
    EXPECT_EQ(e.jobIndex, 0);
    // Names are compared rather than enum values so that a failure prints readable reasons.
    EXPECT_EQ(ReasonName(e.reason), std::string(ReasonName(c.reason)));
    EXPECT_EQ(e.hidden, c.reason != Reason::Shown);
    // A hidden instance writes 0 as its first output byte.
    if (e.hidden) EXPECT_EQ(e.bytes[0], 0);
    if (c.check) c.check(e);
}

const Case kCases[] = {
    {"no_layer_drawn", [](VisibilityJobInput& in) { in.view.cullingLayerMask = 0; }, Reason::LayerMaskEmpty,
     [](const Explanation& e) { EXPECT_FALSE(e.layerTested); }},
    {"layer",
     [](VisibilityJobInput& in) {
         in.sharedRenderers[0].layer = 5;
         // Every layer bit is set except bit 5, the renderer's layer, so only the layer test hides
         // it.
         in.view.cullingLayerMask = ~(1u << 5);
     },
     Reason::Layer, [](const Explanation& e) { EXPECT_EQ(e.layer, 5u); }},
    {"renderer_flag_0",
     [](VisibilityJobInput& in) {
         in.view.rejectFlag0Renderers = true;
         in.sharedRenderers[0].flags = CULLKIT_RENDERER_REJECT_FLAG0;
     },
     Reason::RejectFlag0, nullptr},
    {"scene_mask",
     [](VisibilityJobInput& in) {
         in.instances[0].sceneMask = 2;
         // 2 & 5 == 0: the instance shares no scene bit with the view.
         in.view.sceneCullingMask = 5;
     },
     Reason::SceneMask,
     [](const Explanation& e) {
         EXPECT_EQ(e.sceneBits, 2u);
         EXPECT_EQ(e.viewSceneBits, 5u);
     }},
    {"view_bit",
     [](VisibilityJobInput& in) {
         in.view.viewType = 4;
         in.instances[0].viewBit = false;
     },
     Reason::ViewBit, nullptr},
    {"view_type",
     [](VisibilityJobInput& in) {
         in.view.viewType = 1;
         in.sharedRenderers[0].flags = CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1;
     },
     Reason::ViewTypeFlags, [](const Explanation& e) { EXPECT_EQ(e.viewType, 1); }},
    {"no_splits", [](VisibilityJobInput& in) { in.splits = {}; }, Reason::NoSplits, nullptr},
    {"split_plane",
     [](VisibilityJobInput& in) {
         // A second split that also rejects, by its third plane: each split names its own.
         in.splits = PackSplitPlanes({{WorldPlane{{0, 0, 1}, 0}},
                                      {WorldPlane{{1, 0, 0}, 50}, WorldPlane{{0, 1, 0}, 50}, WorldPlane{{0, 0, -1}, -30}}});
         // Centre z -10, below z >= 0, so split 0 rejects. Split 1's third plane keeps only z <=
         // -30, so it rejects too. Split 0 fills packet 0, which leaves split 1 in packet 1, lane
         // 2.
         in.instances[0].bounds = MakeBox({0, 0, -10}, {1, 1, 1});
     },
     Reason::SplitPlanes,
     [](const Explanation& e) {
         ASSERT_EQ(e.splits.size(), 2u);
         ASSERT_EQ(e.splits[0].rejecting.size(), 1u);
         EXPECT_EQ(e.splits[0].rejecting[0].packet, 0);
         EXPECT_EQ(e.splits[0].rejecting[0].lane, 0);
         EXPECT_EQ(e.splits[0].rejecting[0].distance, -9.0f);  // centre -10, reach 1
         ASSERT_EQ(e.splits[1].rejecting.size(), 1u);
         EXPECT_EQ(e.splits[1].rejecting[0].packet, 1);
         EXPECT_EQ(e.splits[1].rejecting[0].lane, 2);
         EXPECT_EQ(e.splits[1].rejecting[0].distance, -19.0f);  // 10 - 30 + 1
     }},
    {"split_sphere",
     [](VisibilityJobInput& in) {
         // A sphere 100 m to the side with radius 5 does not reach the box, so the sphere test
         // drops the split that the plane kept.
         in.splitSpheres = {CullkitSplitSphere{{100, 0, 0}, 5, 0.9f}};
     },
     Reason::SplitSpheres,
     [](const Explanation& e) {
         // Split 0 passed its plane (bit 0 set) but the sphere mask clears it.
         EXPECT_EQ(e.planeMask, 1);
         EXPECT_EQ(e.sphereMask, 0);
         ASSERT_EQ(e.spheres.size(), 1u);
         EXPECT_FALSE(e.spheres[0].keep);
         EXPECT_LT(e.spheres[0].k, 0.0f);
     }},
    {"occlusion", [](VisibilityJobInput& in) { in.occlusionTestHandle = 1; }, Reason::Occlusion,
     [](const Explanation& e) {
         EXPECT_TRUE(e.occlusionAsked);
         // The low bit of the answer is 0, as the lambda above returned false.
         EXPECT_EQ(e.occlusionAnswer & 1u, 0u);
     }},
    {"size",
     [](VisibilityJobInput& in) {
         in.sharedRenderers[0].flags = CULLKIT_RENDERER_SIZE_FADE;
         // The box's size is 2 (extents 1), so the limit is 2 / 0.01 = 200. The centre lies 300
         // away along z, beyond that limit.
         in.view.sizeCullFactor = 0.01f;  // a 2 m box is hidden beyond 200 m
         in.instances[0].bounds = MakeBox({0, 0, 300}, {1, 1, 1});
     },
     Reason::SizeCull,
     [](const Explanation& e) {
         EXPECT_EQ(e.size, 2.0f);
         EXPECT_FLOAT_EQ(e.sizeLimit, 200.0f);
         EXPECT_FLOAT_EQ(e.sizeDistance, 300.0f);
     }},
    {"lod_group_forced",
     [](VisibilityJobInput& in) {
         in.lodGroups = {Group(100)};
         // The forced mask 0x2 leaves out the renderer's level 0, and this case reports that as
         // outcome 0.
         in.lodGroups[0].forcedLodMask = 0x2;
         in.sharedRenderers[0].lodWord = 0x1;  // group 0, level 0
     },
     Reason::LodGroup, [](const Explanation& e) { EXPECT_EQ(e.lodOutcome, 0); }},
    {"lod_group_below_max_level",
     [](VisibilityJobInput& in) {
         in.lodGroups = {Group(100)};
         // A view-wide maximum of 3 is set above the renderer's level 0, which gives outcome 1.
         in.view.maxLodLevel = 3;
         in.sharedRenderers[0].lodWord = 0x1;
     },
     Reason::LodGroup, [](const Explanation& e) { EXPECT_EQ(e.lodOutcome, 1); }},
    {"lod_group_beyond_last_level",
     [](VisibilityJobInput& in) {
         in.lodGroups = {Group(10)};  // level 0 ends at 10 m
         // The reference point lies 50 m along z, so the squared distance is 50 * 50 = 2500, past
         // level 0's squared end of 100.
         in.lodGroups[0].referencePoint[2] = 50.0f;
         in.sharedRenderers[0].lodWord = 0x1;
     },
     Reason::LodGroup,
     [](const Explanation& e) {
         EXPECT_EQ(e.lodOutcome, 3);
         EXPECT_EQ(e.lodLevel, 0);
         EXPECT_EQ(e.lodDistanceSq, 2500.0f);
         EXPECT_EQ(e.levelEndSq, 100.0f);
     }},
    {"drawn_starting_a_mesh_lod_fade_with_both_bits",
     [](VisibilityJobInput& in) {
         in.view.appendCrossFadeBit = true;
         in.view.appendInstanceBit = true;
         in.view.meshLodCrossFade = true;
         in.sharedRenderers[0].flags = CULLKIT_RENDERER_HAS_MESH_LOD;
         in.sharedRenderers[0].meshLod = {4, 1.0f, 0.0f};
         // The forced level 1 differs from the stored last level 3 and the fade state 255, so a
         // fade towards level 1 starts.
         in.instances[0].meshLod = {1, 0.0f};  // forced level 1
         in.instances[0].extraBit = true;
         in.meshLodLastLevels = {3};
         in.meshLodFadeStates = {255};
     },
     Reason::Shown,
     [](const Explanation& e) {
         EXPECT_TRUE(e.meshLodForced);
         EXPECT_EQ(e.selectedLevel, 1);
         EXPECT_EQ(e.storedBefore, 3u);
         EXPECT_EQ(e.stateBefore, 255);
         EXPECT_EQ(e.storedAfter, 1u);
         // Bytes 1 and 2 still hold the old level 3 and the state 255 seen before the update.
         EXPECT_EQ(e.stateAfter, 128);  // towards a lower-numbered level
         EXPECT_EQ(e.instanceBit, 1u);
         // split 0 at bit 2, the instance bit at bit 1, no cross-fade at bit 0; the old level drawn.
         EXPECT_EQ(e.bytes[0], 0x06);
         EXPECT_EQ(e.bytes[1], 3);
         EXPECT_EQ(e.bytes[2], 255);
         // The text must name both set bits and the fade state that was started.
         const std::string text = ExplainText(ViewFacts{true, true, true}, e);
         EXPECT_NE(text.find("bit 1 instance bit + bit 2 split 0"), std::string::npos) << text;
         EXPECT_NE(text.find("state 128 (fade down started)"), std::string::npos) << text;
     }},
};

// Each instantiation is named after its case, so a failure shows which reason broke.
INSTANTIATE_TEST_SUITE_P(Reasons, ExplainReasons, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

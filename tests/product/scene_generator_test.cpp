// The generated city and its views: the same seed gives the same scene, the scene has the spread
// of keys, flags, LOD groups and mesh LODs it promises, the occluder test hides exactly what lies
// in an occluder's shadow, and the views culled by the product library keep the rules the
// generator documents for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cullkit_host/duties.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene_generator.h"

#include "test_support.h"

using namespace cullkit_host;

namespace {

// Only the seed and the instance count are set here. Every other parameter keeps its default, so
// two calls with the same arguments describe the same scene.
SceneParameters Small(uint32_t seed, int32_t instances) {
    SceneParameters p;
    p.seed = seed;
    p.instanceCount = instances;
    return p;
}

// Keys and masks are compared as integers. The bounds and the level bias are compared with memcmp,
// so this checks bitwise reproducibility: NaN matches itself and -0 differs from +0.
bool SameInstance(const InstanceInput& a, const InstanceInput& b) {
    return a.key == b.key && a.sharedKey == b.sharedKey && std::memcmp(&a.bounds, &b.bounds, sizeof a.bounds) == 0 &&
           a.sceneMask == b.sceneMask && a.extraBit == b.extraBit && a.viewBit == b.viewBit &&
           a.meshLod.forcedLevel == b.meshLod.forcedLevel &&
           std::memcmp(&a.meshLod.levelBias, &b.meshLod.levelBias, sizeof(float)) == 0;
}

// The whole meshLod block is compared byte for byte with memcmp rather than field by field.
bool SameShared(const SharedRendererInput& a, const SharedRendererInput& b) {
    return a.key == b.key && a.flags == b.flags && a.layer == b.layer && a.lodWord == b.lodWord &&
           std::memcmp(&a.meshLod, &b.meshLod, sizeof a.meshLod) == 0;
}

template <class T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    // The sizes are compared first. Two empty vectors count as equal without calling memcmp on
    // their data pointers, which may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// The split planes' verdict on a box, per split: false when some plane has the whole box behind it.
std::vector<bool> InsideSplits(const PackedSplits& splits, const CullkitAABB& box) {
    // The packets of every split lie one after another. packetCounts[s] says how many four-lane
    // packets belong to split s, so the packet index keeps running from one split into the next.
    std::vector<bool> inside;
    size_t packet = 0;
    for (int32_t count : splits.packetCounts) {
        bool in = true;
        for (int32_t k = 0; k < count; ++k, ++packet) {
            const CullkitPlanePacket& p = splits.packets[packet];
            for (int lane = 0; lane < 4; ++lane) {
                // This is the signed distance of the box centre plus its projected radius (extents
                // dotted with the absolute normal), which is the box's farthest reach along the
                // normal. For example, with normal (0,0,1), distance -10 and a box centred at z 5
                // with extent 2, v = 5 - 10 + 2 = -3, so the box is wholly behind the plane.
                const float v = box.center[0] * p.normalX[lane] + box.center[1] * p.normalY[lane] +
                                box.center[2] * p.normalZ[lane] + p.distance[lane] +
                                (box.extents[0] * p.absNormalX[lane] + box.extents[1] * p.absNormalY[lane] +
                                 box.extents[2] * p.absNormalZ[lane]);
                // Every lane of every packet is checked, and one negative lane is enough to mark
                // the box outside this split.
                if (v < 0.0f) in = false;
            }
        }
        inside.push_back(in);
    }
    return inside;
}

}  // namespace

// ---- The generator ------------------------------------------------------------------------------------

TEST(SceneGenerator, TheSameSeedGivesTheSameSceneAndAnotherSeedAnother) {
    const GeneratedScene a = GenerateScene(Small(7, 30000));
    const GeneratedScene b = GenerateScene(Small(7, 30000));
    ASSERT_EQ(a.instances.size(), b.instances.size());
    for (size_t i = 0; i < a.instances.size(); ++i)
        ASSERT_TRUE(SameInstance(a.instances[i], b.instances[i])) << "job index " << i;
    ASSERT_EQ(a.sharedRenderers.size(), b.sharedRenderers.size());
    for (size_t d = 0; d < a.sharedRenderers.size(); ++d)
        ASSERT_TRUE(SameShared(a.sharedRenderers[d], b.sharedRenderers[d])) << "shared index " << d;
    EXPECT_TRUE(SameBytes(a.lodGroups, b.lodGroups));
    EXPECT_TRUE(SameBytes(a.occluders, b.occluders));
    // The per-instance kinds must match exactly as well, since later tests pick towers by them.
    EXPECT_EQ(a.kinds, b.kinds);

    // The views laid from it are the same too.
    const Camera camera = CameraOnPath(a, 3, 8);
    // The cascade planes and spheres laid from equal scenes and equal camera paths are compared
    // bytewise, so the view builders must also be deterministic.
    const VisibilityJobInput va = LightViewInput(a, camera, DirectionalLight{}, 0);
    const VisibilityJobInput vb = LightViewInput(b, CameraOnPath(b, 3, 8), DirectionalLight{}, 0);
    EXPECT_TRUE(SameBytes(va.splits.packets, vb.splits.packets));
    EXPECT_TRUE(SameBytes(va.splitSpheres, vb.splitSpheres));

    const GeneratedScene c = GenerateScene(Small(8, 30000));
    ASSERT_EQ(c.instances.size(), a.instances.size());
    size_t differing = 0;
    // A different seed must change more than nine tenths of the instances. With 30000 instances
    // that means at least 27001 must differ.
    for (size_t i = 0; i < a.instances.size(); ++i) differing += SameInstance(a.instances[i], c.instances[i]) ? 0 : 1;
    EXPECT_GT(differing, a.instances.size() * 9 / 10);
}

TEST(SceneGenerator, MakesExactlyTheInstancesAskedFor) {
    // Zero instances and counts with no common structure are included. The instances, kinds and
    // shared indices must always match the requested count exactly.
    for (int32_t n : {0, 1, 7, 161, 4999, 30001}) {
        const GeneratedScene scene = GenerateScene(Small(1, n));
        EXPECT_EQ(scene.instances.size(), static_cast<size_t>(n)) << n;
        EXPECT_EQ(scene.kinds.size(), static_cast<size_t>(n)) << n;
        EXPECT_EQ(scene.sharedIndices.size(), static_cast<size_t>(n)) << n;
    }
}

TEST(SceneGenerator, KeysAreDistinctShuffledAndGapped) {
    const int32_t n = 30000;
    const GeneratedScene scene = GenerateScene(Small(2, n));
    std::set<int32_t> keys;
    int32_t inPlace = 0;
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const int32_t key = scene.instances[i].key;
        ASSERT_GE(key, 0);
        // With n = 30000, every key lies in [0, 37500].
        ASSERT_LE(key, n + n / 4);
        keys.insert(key);
        if (key == static_cast<int32_t>(i)) ++inPlace;
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(n));
    // maxInstanceKey must be the largest key actually used, not just an upper bound.
    EXPECT_EQ(*keys.rbegin(), scene.maxInstanceKey);
    // A largest key above n + n/8 = 33750 can only happen if keys are skipped.
    EXPECT_GT(scene.maxInstanceKey, n + n / 8);  // gaps, not 0 .. n - 1
    // Fewer than 300 of the 30000 instances may carry their own job index as key.
    EXPECT_LT(inPlace, n / 100);                 // shuffled, not in job order

    std::set<int32_t> sharedKeys;
    for (const SharedRendererInput& shared : scene.sharedRenderers) sharedKeys.insert(shared.key);
    EXPECT_EQ(sharedKeys.size(), scene.sharedRenderers.size());
    // Distinct shared keys whose largest value is at least their count cannot be exactly 0 ..
    // count-1, so shared keys are gapped too.
    EXPECT_GE(*sharedKeys.rbegin(), static_cast<int32_t>(scene.sharedRenderers.size()));
    // An instance's sharedKey must equal the key of the record its sharedIndices entry points at,
    // so the two ways of finding the shared record agree.
    for (size_t i = 0; i < scene.instances.size(); ++i)
        ASSERT_EQ(scene.instances[i].sharedKey,
                  scene.sharedRenderers[static_cast<size_t>(scene.sharedIndices[i])].key);
}

TEST(SceneGenerator, SharedRecordsSpreadFlagsLayersLodGroupsAndMeshLods) {
    const GeneratedScene scene = GenerateScene(Small(3, 60000));
    std::set<uint8_t> layers;
    int flagUse[8] = {};
    int progressLevels = 0, forcedGroups = 0;
    for (const SharedRendererInput& shared : scene.sharedRenderers) {
        layers.insert(shared.layer);
        for (int bit = 0; bit < 8; ++bit) flagUse[bit] += (shared.flags >> bit) & 1;
        if (shared.flags & CULLKIT_RENDERER_HAS_MESH_LOD) {
            EXPECT_GE(shared.meshLod.levelCount, 3);
            EXPECT_LE(shared.meshLod.levelCount, 6);
            EXPECT_GT(shared.meshLod.lodSlope, 0.0f);
        }
        if (shared.lodWord != CULLKIT_NO_LOD_GROUP) {
            // lodWord packs a group index above bit 8 and a nonzero low byte. For example, 0x0305
            // names group 3 with low byte 5.
            EXPECT_LT(shared.lodWord >> 8, scene.lodGroups.size());
            EXPECT_NE(shared.lodWord & 0xFFu, 0u);
        }
    }
    // Only flag bits 0 to 4 must each appear somewhere. Bits 5 to 7 are counted but not required.
    for (int bit = 0; bit < 5; ++bit) EXPECT_GT(flagUse[bit], 0) << "no record with flag bit " << bit;
    EXPECT_EQ(layers, (std::set<uint8_t>{kLayerDefault, kLayerProps, kLayerVegetation, kLayerDetail, kLayerEditor}));

    ASSERT_FALSE(scene.lodGroups.empty());
    std::set<int> levelCounts;
    for (const CullkitLodGroupRecord& g : scene.lodGroups) {
        std::set<float> ends;
        // All eight slots are read, even for groups with fewer levels.
        for (int level = 0; level < 8; ++level) {
            if (level > 0) EXPECT_GE(g.levelEndsSq[level], g.levelEndsSq[level - 1]);
            ends.insert(g.levelEndsSq[level]);
            progressLevels += g.levelProgressFlags[level] ? 1 : 0;
        }
        // The ends never decrease, so unused levels can only repeat an earlier end. The number of
        // distinct ends is therefore the group's level count, and it must be 3 or 4.
        levelCounts.insert(static_cast<int>(ends.size()));
        for (int level = 0; level < static_cast<int>(ends.size()); ++level) {
            const float start = level == 0 ? 0.0f : std::sqrt(g.levelEndsSq[level - 1]);
            EXPECT_GT(g.levelFadeWidths[level], 0.0f);
            // The fade must be narrower than the level's span in plain distance. For example,
            // squared ends of 100 and 400 give level 1 the span 20 - 10 = 10, so its fade width
            // must lie in (0, 10).
            EXPECT_LT(g.levelFadeWidths[level], std::sqrt(g.levelEndsSq[level]) - start);
        }
        forcedGroups += g.forcedLodMask != 0 ? 1 : 0;
    }
    EXPECT_EQ(levelCounts, (std::set<int>{3, 4}));
    EXPECT_GT(progressLevels, 0);
    EXPECT_GT(forcedGroups, 0);

    int streaming = 0, mainScene = 0, sizes = 0, forcedMeshLod = 0;
    for (const InstanceInput& instance : scene.instances) {
        // These compare for equality, so an instance counts only when its mask holds exactly that
        // one bit.
        streaming += instance.sceneMask == kStreamingSceneBit ? 1 : 0;
        mainScene += instance.sceneMask == kMainSceneBit ? 1 : 0;
        forcedMeshLod += instance.meshLod.forcedLevel >= 0 ? 1 : 0;
        const float largest = 2.0f * std::max({instance.bounds.extents[0], instance.bounds.extents[1],
                                               instance.bounds.extents[2]});
        // The full size is twice the half-extent. A box counts as clutter when its largest side is
        // under 0.5.
        sizes += largest < 0.5f ? 1 : 0;
    }
    EXPECT_GT(streaming, 0);
    EXPECT_GT(mainScene, static_cast<int>(scene.instances.size()) / 2);
    EXPECT_GT(sizes, 0);  // small clutter among the buildings
    EXPECT_GT(forcedMeshLod, 0);
}

TEST(SceneGenerator, EveryOccluderLiesInsideItsTower) {
    // A large scene is used so the requested occluder count has enough towers to sit in. The loop
    // is occluders times instances.
    const GeneratedScene scene = GenerateScene(Small(4, 200000));
    EXPECT_EQ(scene.occluders.size(), static_cast<size_t>(scene.parameters.occluderCount));
    for (const CullkitAABB& o : scene.occluders) {
        bool inside = false;
        for (size_t i = 0; i < scene.instances.size(); ++i) {
            if (scene.kinds[i] != InstanceKind::Tower) continue;
            const CullkitAABB& t = scene.instances[i].bounds;
            bool contained = true;
            // An occluder counts only if it is contained on all three axes in one and the same
            // tower.
            for (int a = 0; a < 3; ++a)
                contained = contained && o.center[a] - o.extents[a] >= t.center[a] - t.extents[a] &&
                            o.center[a] + o.extents[a] <= t.center[a] + t.extents[a];
            inside = inside || contained;
        }
        EXPECT_TRUE(inside);
    }
}

TEST(SceneGenerator, RejectsParametersOutsideTheirRanges) {
    SceneParameters p;
    // Each case starts again from default parameters, so exactly one field is out of range at a
    // time.
    p.instanceCount = -1;
    EXPECT_THROW(GenerateScene(p), std::invalid_argument);
    p = {};
    p.instanceCount = kMaxGeneratedInstances + 1;
    EXPECT_THROW(GenerateScene(p), std::invalid_argument);
    p = {};
    p.instancesPerBlock = 0;
    EXPECT_THROW(GenerateScene(p), std::invalid_argument);
    p = {};
    p.lodBlockShare = 1.5f;
    EXPECT_THROW(GenerateScene(p), std::invalid_argument);
}

// ---- The occluder test -----------------------------------------------------------------------------------

TEST(SceneOcclusion, ABoxIsHiddenOnlyWhenItLiesWhollyInTheShadow) {
    // A wall 20 x 20 m facing the eye 50 m away: 100 m away its shadow spans x and y in [-20, 20] around the axis.
    const Vec3 eye{0, 10, 0};
    // The half-extents 10, 10, 1 make the wall 20 x 20 x 2, spanning z 49 to 51. The eye is level
    // with the wall's centre, so the axis passes straight through it.
    const CullkitAABB wall = MakeBox({0, 10, 50}, {10, 10, 1});
    const struct {
        const char* what;
        CullkitAABB box;
        bool hidden;
    } cases[] = {
        {"small box far behind", MakeBox({0, 10, 100}, {2, 2, 2}), true},
        {"box behind, just inside the shadow", MakeBox({0, 10, 100}, {17, 17, 2}), true},
        {"box behind, wider than the shadow", MakeBox({0, 10, 100}, {25, 2, 2}), false},
        {"box behind but beside the axis", MakeBox({25, 10, 100}, {2, 2, 2}), false},
        {"box in front of the wall", MakeBox({0, 10, 30}, {2, 2, 2}), false},
        {"the wall itself", wall, false},
        {"box through the wall", MakeBox({0, 10, 50}, {2, 2, 5}), false},
        {"box right behind the wall", MakeBox({0, 10, 53}, {2, 2, 1.5f}), true},
    };
    // The 17-wide box fits inside the roughly 20-wide shadow at 100 m, while the 25-wide one
    // spills past it. The box right behind the wall starts at z 51.5, just beyond the wall's back
    // face at 51.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OccludedFromPoint(c.box, wall, eye), c.hidden);
        // The occlusion test answers "may be visible", the opposite of hidden. The extra box far
        // off at x 500 hides none of these cases, so it must not change any verdict.
        EXPECT_EQ(PerspectiveOcclusionTest({MakeBox({500, 0, 0}, {1, 1, 1}), wall}, eye)(c.box), !c.hidden);
    }
    // An eye inside the occluder sees nothing hidden by it.
    EXPECT_FALSE(OccludedFromPoint(cases[0].box, wall, {0, 10, 50}));
    // With only this wall, the eye inside it makes the test report every box as possibly visible.
    EXPECT_TRUE(PerspectiveOcclusionTest({wall}, {0, 10, 50})(cases[0].box));
}

// Unlike the eye case, the shadow does not widen with distance. A half-width of 9 still fits
// inside the wall's 10 at z 500, but 11 already fails at z 100.
TEST(SceneOcclusion, AlongALightDirectionTheShadowIsAPrism) {
    const CullkitAABB wall = MakeBox({0, 10, 50}, {10, 10, 1});
    const Vec3 shine{0, 0, 1};  // the light comes from -z
    const struct {
        const char* what;
        CullkitAABB box;
        bool hidden;
    } cases[] = {
        {"far behind, within the wall's outline", MakeBox({0, 10, 500}, {9, 9, 9}), true},
        {"behind, wider than the wall", MakeBox({0, 10, 100}, {11, 2, 2}), false},
        {"on the light's side", MakeBox({0, 10, 30}, {2, 2, 2}), false},
        {"the wall itself", wall, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OccludedAlongDirection(c.box, wall, shine), c.hidden);
        EXPECT_EQ(DirectionalOcclusionTest({wall}, shine)(c.box), !c.hidden);
    }
}

// ---- The views through the product ---------------------------------------------------------------------

namespace {

class GeneratedViewTest : public cullkit_test::ProductLibraryTest {
protected:
    // If the base fixture failed fatally (for example, the library did not load), the scene is not
    // generated and the test body's own assertions take over.
    void SetUp() override {
        ProductLibraryTest::SetUp();
        if (HasFatalFailure()) return;
        scene_ = GenerateScene(Small(5, 40000));
    }

    void Run(VisibilityJobBuffers& job) {
        // Two workers with ranges of 500 instances split the 40000 instances across several ranges
        // and both workers.
        const RunReport report = RunVisibilityJob(exports(), job, {.workers = 2, .rangeSize = 500});
        ASSERT_TRUE(report.ok()) << report.failures.front().message;
    }

    GeneratedScene scene_;
};

}  // namespace

TEST_F(GeneratedViewTest, TheCameraDrawsOnlyWhatItsSettingsAllow) {
    const Camera camera = CameraOnPath(scene_, 5, 8);
    OcclusionContext occlusion;
    occlusion.mayBeVisible = PerspectiveOcclusionTest(scene_.occluders, camera.position);
    const ViewSetup view = CameraView(camera);
    VisibilityJobBuffers job(MakeJobInput(scene_, view, occlusion.ToHandle()));
    Run(job);

    int visible = 0, crossFading = 0;
    for (size_t i = 0; i < scene_.instances.size(); ++i) {
        const InstanceInput& instance = scene_.instances[i];
        // The masks are indexed by instance key, not by job index.
        const uint8_t mask = job.visibilityMask(instance.key);
        const uint8_t flags = scene_.FlagsOf(i);
        if (mask == 0) continue;
        ++visible;
        crossFading += mask & 1;
        SCOPED_TRACE("job index " + std::to_string(i));
        // The camera view has one split. Bit 0 marks a cross-fade and bit 1 the split, so no
        // higher bit may be set and bit 1 must be set.
        EXPECT_EQ(mask & ~3u, 0u);       // one split above the cross-fade bit
        EXPECT_NE(mask & 2u, 0u);        // and it is set
        EXPECT_EQ(flags & CULLKIT_RENDERER_REJECT_FLAG0, 0);
        EXPECT_NE(scene_.sharedRenderers[static_cast<size_t>(scene_.sharedIndices[i])].layer, kLayerEditor);
        EXPECT_NE(instance.sceneMask & kMainSceneBit, 0u);
        // Every visible instance must pass all of the filters the camera view applies: the flag,
        // the layer, the scene mask, the split planes and the occluders.
        EXPECT_TRUE(InsideSplits(view.splits, instance.bounds)[0]);
        EXPECT_TRUE(occlusion.mayBeVisible(instance.bounds));
    }
    EXPECT_GT(visible, 100);
    // A visible count between 100 and half the scene shows the view both draws and culls.
    EXPECT_LT(visible, static_cast<int>(scene_.instances.size()) / 2);
    EXPECT_GT(crossFading, 0);
    // The occlusion callback was asked about more boxes than ended visible, so it was consulted
    // for boxes that were then dropped.
    EXPECT_GT(occlusion.calls.load(), visible);
}

TEST_F(GeneratedViewTest, TheLightDrawsCastersIntoTheCascadesTheyLieIn) {
    const Camera camera = CameraOnPath(scene_, 2, 8);
    const DirectionalLight light;
    const ViewSetup view = LightView(camera, light);
    ASSERT_EQ(view.splits.packetCounts.size(), 4u);
    ASSERT_EQ(view.splitSpheres.size(), 4u);
    VisibilityJobBuffers job(MakeJobInput(scene_, view, 0));
    Run(job);

    int visible = 0;
    std::vector<int> perCascade(4, 0);
    for (size_t i = 0; i < scene_.instances.size(); ++i) {
        const InstanceInput& instance = scene_.instances[i];
        const uint8_t mask = job.visibilityMask(instance.key);
        if (mask == 0) continue;
        ++visible;
        SCOPED_TRACE("job index " + std::to_string(i));
        EXPECT_EQ(scene_.FlagsOf(i) & CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1, 0);
        EXPECT_NE(scene_.sharedRenderers[static_cast<size_t>(scene_.sharedIndices[i])].layer, kLayerDetail);
        // The cascade bits sit above bit 0, which is not examined here. For example, mask 0b01010
        // gives cascades 0b0101, meaning cascades 0 and 2.
        const unsigned cascades = static_cast<unsigned>(mask) >> 1;
        EXPECT_NE(cascades, 0u);
        EXPECT_EQ(cascades & ~0xFu, 0u);
        const std::vector<bool> inside = InsideSplits(view.splits, instance.bounds);
        for (int c = 0; c < 4; ++c)
            if (cascades & (1u << c)) {
                // A caster may be drawn into a cascade only if no plane of that cascade has it
                // wholly behind.
                EXPECT_TRUE(inside[static_cast<size_t>(c)]) << "cascade " << c;
                ++perCascade[static_cast<size_t>(c)];
            }
    }
    EXPECT_GT(visible, 100);
    // Cascade 0 is not required to hold a caster, but cascades 1 to 3 each must.
    for (int c = 1; c < 4; ++c) EXPECT_GT(perCascade[static_cast<size_t>(c)], 0) << "cascade " << c;
}

TEST_F(GeneratedViewTest, ReaimingALaidJobEqualsLayingItAfresh) {
    const DirectionalLight light;
    const Camera first = CameraOnPath(scene_, 0, 4), later = CameraOnPath(scene_, 3, 4);
    for (bool isLight : {false, true}) {
        SCOPED_TRACE(isLight ? "light" : "camera");
        // The same comparison runs for a camera view and for a light view.
        const auto viewOf = [&](const Camera& c) { return isLight ? LightView(c, light) : CameraView(c); };
        OcclusionContext occlusion;
        occlusion.mayBeVisible = PerspectiveOcclusionTest(scene_.occluders, later.position);
        VisibilityJobBuffers reaimed(MakeJobInput(scene_, viewOf(first), 0));
        Run(reaimed);
        // The job laid and run for the first view is re-aimed at the later view, together with an
        // occlusion test from the later position, and then run again.
        ApplyView(reaimed, viewOf(later), occlusion.ToHandle());
        Run(reaimed);
        // The fresh job is laid directly for the later view with the same occlusion test. Its
        // masks are the reference.
        VisibilityJobBuffers fresh(MakeJobInput(scene_, viewOf(later), occlusion.ToHandle()));
        Run(fresh);
        const std::vector<uint8_t> a(reaimed.visibilityMasks().begin(), reaimed.visibilityMasks().end());
        const std::vector<uint8_t> b(fresh.visibilityMasks().begin(), fresh.visibilityMasks().end());
        EXPECT_EQ(a, b);
        // Equal masks would prove little if both were empty, so the fresh run must draw something.
        EXPECT_NE(std::count(b.begin(), b.end(), 0), static_cast<std::ptrdiff_t>(b.size()));
        // Without mesh LOD fades the other outputs agree as well (with them, the re-aimed job
        // draws the levels it stored on the first run).
        if (isLight) {
            for (const InstanceInput& instance : scene_.instances) {
                // The masks are indexed by key, so each instance's key selects its entry.
                if (b[static_cast<size_t>(instance.key)] == 0) continue;
                ASSERT_EQ(reaimed.meshLodLevel(instance.key), fresh.meshLodLevel(instance.key));
                ASSERT_EQ(reaimed.crossFadeValue(instance.key), fresh.crossFadeValue(instance.key));
            }
        }
    }
    // A view whose buffers do not fit the laid job is refused.
    VisibilityJobBuffers camera(MakeJobInput(scene_, CameraView(first), 0));
    // A job laid for the single-split camera view cannot take the four-cascade light view.
    EXPECT_THROW(ApplyView(camera, LightView(first, light), 0), std::invalid_argument);
}

// Stress: many consecutive frames of a changing scene, each culled in three views at once on every
// core, with a block sort of a large array running beside them; every view's outputs and mesh LOD
// state compared byte for byte with a one-worker run of the same record, and the sort with
// std::sort. Between frames instances come and go, move, change order, and the host advances the
// mesh LOD fades the way an engine does.
//
// CULLKIT_STRESS_FRAMES sets the number of frames (default 8; e.g. 500 for a long run), and
// CULLKIT_STRESS_SEED the scene's seed. Built in release, asan and tsan.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "cullkit_host/duties.h"
#include "cullkit_host/scene.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

constexpr int32_t kPoolSize = 3000;       // instance keys 0 .. kPoolSize - 1; about 80% alive per frame
constexpr int32_t kSharedRenderers = 24;
constexpr int32_t kLodGroups = 6;
constexpr int kViews = 3;
constexpr int32_t kSortLength = 200000;
constexpr uint8_t kUntouched = 0xEE;

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

float Uniform(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

struct Instance {
    int32_t sharedKey;
    Vec3 center;
    Vec3 extents;
    uint64_t sceneMask;
    bool extraBit, viewBit;
    CullkitMeshLodSettings meshLod;
};

// What persists between frames: the pool of instances, the renderers and groups, and each view's
// mesh LOD state by instance key (the host keeps it by key and lays it out in job order).
struct World {
    std::mt19937 rng;
    std::vector<Instance> pool;
    std::vector<SharedRendererInput> shared;
    std::vector<CullkitLodGroupRecord> groups;
    std::map<int32_t, std::pair<uint8_t, uint8_t>> meshLodState[kViews];  // key -> (last level, fade state)

    explicit World(uint32_t seed) : rng(seed) {
        for (int32_t g = 0; g < kLodGroups; ++g) {
            CullkitLodGroupRecord group{};
            group.referencePoint[0] = Uniform(rng, -100, 100);
            group.referencePoint[2] = Uniform(rng, 0, 200);
            float end = 0;
            for (int k = 0; k < 8; ++k) {
                end += Uniform(rng, 5, 40);
                group.levelEndsSq[k] = end * end;
                group.levelFadeWidths[k] = Uniform(rng, 0, 8);
                group.levelProgressFlags[k] = rng() % 4 == 0;
            }
            group.firstLevelStart = Uniform(rng, 0, 3);
            group.forcedLodMask = rng() % 6 == 0 ? static_cast<uint8_t>(rng()) : 0;
            groups.push_back(group);
        }
        const uint8_t flagBits[] = {CULLKIT_RENDERER_REJECT_FLAG0, CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_2,
                                    CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1, CULLKIT_RENDERER_HAS_MESH_LOD,
                                    CULLKIT_RENDERER_SIZE_FADE};
        for (int32_t s = 0; s < kSharedRenderers; ++s) {
            SharedRendererInput r;
            r.key = 5 * s + 2;
            for (uint8_t bit : flagBits)
                if (rng() % (bit == CULLKIT_RENDERER_HAS_MESH_LOD ? 2 : 5) == 0) r.flags |= bit;
            r.layer = static_cast<uint8_t>(rng() % 40);
            r.lodWord = rng() % 3 == 0 ? CULLKIT_NO_LOD_GROUP
                                       : (static_cast<uint32_t>(rng() % kLodGroups) << 8) | (1u + rng() % 255);
            r.meshLod = {1 + static_cast<int32_t>(rng() % 8), Uniform(rng, 0.5f, 2.0f), Uniform(rng, -1.0f, 2.0f)};
            shared.push_back(r);
        }
        for (int32_t k = 0; k < kPoolSize; ++k) {
            Instance in;
            in.sharedKey = shared[rng() % kSharedRenderers].key;
            in.center = {Uniform(rng, -150, 150), Uniform(rng, -5, 20), Uniform(rng, -20, 250)};
            const float e = Uniform(rng, 0.05f, 6.0f);
            in.extents = {e, Uniform(rng, 0.05f, 6.0f), e};
            in.sceneMask = rng() % 10 == 0 ? 2 : 1;
            in.extraBit = rng() % 2;
            in.viewBit = rng() % 3 != 0;
            in.meshLod = {rng() % 6 == 0 ? static_cast<int32_t>(rng() % 8) : -1, Uniform(rng, -0.5f, 0.5f)};
            pool.push_back(in);
        }
    }

    // One frame: instances move a little, some die and some come back, the dense order changes.
    std::vector<int32_t> NextFrame() {
        for (Instance& in : pool) {
            in.center.x += Uniform(rng, -1, 1);
            in.center.z += Uniform(rng, -1, 1);
        }
        std::vector<int32_t> alive;
        for (int32_t k = 0; k < kPoolSize; ++k)
            if (rng() % 5 != 0) alive.push_back(k);
        std::shuffle(alive.begin(), alive.end(), rng);
        return alive;
    }

    // The host's side of a mesh LOD fade: started fades begin to run, running ones advance and end.
    void AdvanceFades() {
        for (auto& states : meshLodState)
            for (auto& [key, state] : states) {
                uint8_t& s = state.second;
                const int step = 1 + static_cast<int>(rng() % 40);
                // A started fade begins to run with one step; a running one moves by a random step.
                const bool started = s == CULLKIT_MESH_LOD_FADE_UP_FIRST || s == CULLKIT_MESH_LOD_FADE_DOWN_FIRST;
                s = AdvancedMeshLodFadeState(s, started ? 1 : step);
            }
    }
};

// The record of view `v` for this frame.
VisibilityJobInput ViewInput(World& world, const std::vector<int32_t>& alive, int v, int frame) {
    VisibilityJobInput input;
    input.sharedRenderers = world.shared;
    input.lodGroups = world.groups;
    input.initialOutputByte = kUntouched;
    Camera camera;
    camera.position = {std::sin(frame * 0.1f) * 40.0f, 6.0f, -30.0f + frame * 0.5f};
    camera.forward = {std::sin(frame * 0.05f) * 0.3f, -0.05f, 1.0f};
    camera.farDistance = 260.0f;
    ViewSettings& view = input.view;
    view.cameraPosition = camera.position;
    view.cullingLayerMask = 0xFFFFFFF7u;
    view.sceneCullingMask = 1;
    switch (v) {
        case 0:  // the main camera: LOD groups, size fading, mesh LOD fades
            view.appendCrossFadeBit = true;
            view.meshLodCrossFade = true;
            view.sizeCullFactor = 0.01f;
            view.lodDistanceScale = 1.2f;
            view.maxLodLevel = frame % 3 == 0 ? 1 : 0;
            input.splits = PackSplitPlanes({FrustumPlanes(camera)});
            break;
        case 1:  // a light's four shadow cascades
            view.viewType = 1;
            view.appendInstanceBit = true;
            input.splits = PackSplitPlanes(CascadeSplitPlanes(camera, 4, 0.5f));
            input.lightFrame = LightFrameLookingAlong({0.4f, -1.0f, 0.3f});
            for (int s = 0; s < 4; ++s)
                input.splitSpheres.push_back(
                    CullkitSplitSphere{{camera.position.x, 0.0f, 30.0f + 60.0f * s}, 50.0f + 30.0f * s, 0.8f});
            input.receiverPlanes = {ToReceiverPlane({{0, 1, 0}, 2.0f})};
            break;
        default:  // a per-instance view, orthographic, both bits appended
            view.viewType = 4;
            view.isOrthographic = true;
            view.lodDistanceScale = 900.0f;
            view.meshLodDistanceScale = 400.0f;
            view.appendCrossFadeBit = true;
            view.appendInstanceBit = true;
            view.meshLodCrossFade = true;
            view.rejectFlag0Renderers = true;
            view.sceneCullingMask = 3;
            input.splits = PackSplitPlanes(
                {{{{1, 0, 0}, 120}, {{-1, 0, 0}, 120}, {{0, 0, 1}, 10}, {{0, 0, -1}, 200}}, {{{0, 1, 0}, 0}}});
            break;
    }
    for (int32_t key : alive) {
        const Instance& in = world.pool[static_cast<size_t>(key)];
        InstanceInput instance;
        instance.key = key;
        instance.sharedKey = in.sharedKey;
        instance.bounds = MakeBox(in.center, in.extents);
        instance.sceneMask = in.sceneMask;
        instance.extraBit = in.extraBit;
        instance.viewBit = in.viewBit;
        instance.meshLod = in.meshLod;
        input.instances.push_back(instance);
        const auto state = world.meshLodState[v].find(key);
        input.meshLodLastLevels.push_back(state == world.meshLodState[v].end() ? 255 : state->second.first);
        input.meshLodFadeStates.push_back(state == world.meshLodState[v].end() ? 255 : state->second.second);
    }
    return input;
}

// The occlusion test of the main camera: a pure function of the box, safe on every worker.
bool NotOccluded(const CullkitAABB& box) {
    uint32_t bits;
    std::memcpy(&bits, &box.center[0], 4);
    return (bits * 2654435761u) >> 28 != 0;  // about one box in sixteen is occluded
}

}  // namespace

TEST_F(LinkedLibraryTest, ChangingScenesOnAllCoresMatchOneWorker) {
    const int frames = EnvInt("CULLKIT_STRESS_FRAMES", 8);
    const int workers = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    World world(static_cast<uint32_t>(EnvInt("CULLKIT_STRESS_SEED", 2024)));
    OcclusionContext occlusion;
    occlusion.mayBeVisible = NotOccluded;
    std::mt19937 rng(99);
    size_t shown[kViews] = {};
    size_t fadesStarted = 0;

    for (int frame = 0; frame < frames; ++frame) {
        const std::vector<int32_t> alive = world.NextFrame();
        std::vector<VisibilityJobInput> inputs;
        for (int v = 0; v < kViews; ++v) inputs.push_back(ViewInput(world, alive, v, frame));
        inputs[0].occlusionTestHandle = occlusion.ToHandle();
        std::vector<std::unique_ptr<VisibilityJobBuffers>> parallel, single;
        for (int v = 0; v < kViews; ++v) {
            parallel.push_back(std::make_unique<VisibilityJobBuffers>(inputs[static_cast<size_t>(v)]));
            single.push_back(std::make_unique<VisibilityJobBuffers>(inputs[static_cast<size_t>(v)]));
        }

        // A large block sort beside the views.
        std::vector<int32_t> values(kSortLength);
        for (int32_t& x : values) x = static_cast<int32_t>(rng());
        std::vector<int32_t> expected = values;
        std::sort(expected.begin(), expected.end());
        const int32_t blockWidth = 500 + static_cast<int32_t>(rng() % 4500);

        // Every view and the sort at once, each on `workers` threads; the merge follows the sort.
        std::vector<RunReport> reports(kViews);
        SortThroughJobsReport sorted;
        std::vector<std::thread> jobs;
        for (int v = 0; v < kViews; ++v) {
            jobs.emplace_back([&, v] {
                const int32_t rangeSize = 1 + (frame * 7 + v * 13) % 64;
                reports[static_cast<size_t>(v)] =
                    RunVisibilityJob(exports(), *parallel[static_cast<size_t>(v)], {.workers = workers, .rangeSize = rangeSize});
            });
        }
        jobs.emplace_back([&] {
            SortThroughJobsOptions sort;
            sort.workers = workers;
            sort.rangeSize = 3;
            sort.sort = frame % 2 ? JobId::BlockSortB : JobId::BlockSortA;
            sort.merge = frame % 2 ? JobId::BlockMergeB : JobId::BlockMergeA;
            sorted = SortThroughJobs(exports(), values, blockWidth, sort);
        });
        for (auto& t : jobs) t.join();
        for (size_t r = 0; r < reports.size(); ++r)
            ASSERT_TRUE(reports[r].ok()) << "frame " << frame << " view " << r << ": "
                                         << reports[r].failures[0].typeName << ": " << reports[r].failures[0].message;
        ASSERT_TRUE(sorted.ok()) << "frame " << frame;
        ASSERT_EQ(values, expected) << "frame " << frame;
        FreeTrackedAllocations();

        for (int v = 0; v < kViews; ++v) {
            VisibilityJobBuffers& p = *parallel[static_cast<size_t>(v)];
            VisibilityJobBuffers& s = *single[static_cast<size_t>(v)];
            ASSERT_TRUE(RunVisibilityJob(exports(), s).ok());
            const auto same = [](std::span<uint8_t> a, std::span<uint8_t> b) { return std::ranges::equal(a, b); };
            ASSERT_TRUE(same(p.visibilityMasks(), s.visibilityMasks())) << "frame " << frame << " view " << v;
            ASSERT_TRUE(same(p.meshLodLevels(), s.meshLodLevels())) << "frame " << frame << " view " << v;
            ASSERT_TRUE(same(p.crossFadeValues(), s.crossFadeValues())) << "frame " << frame << " view " << v;
            ASSERT_TRUE(same(p.meshLodLastLevels(), s.meshLodLastLevels())) << "frame " << frame << " view " << v;
            ASSERT_TRUE(same(p.meshLodFadeStates(), s.meshLodFadeStates())) << "frame " << frame << " view " << v;
            for (uint8_t mask : p.visibilityMasks()) shown[v] += mask != 0 && mask != kUntouched;
            // The host moves started fades on before the next frame: a 1 or 128 here is this run's.
            for (uint8_t state : p.meshLodFadeStates()) fadesStarted += state == CULLKIT_MESH_LOD_FADE_UP_FIRST || state == CULLKIT_MESH_LOD_FADE_DOWN_FIRST;
            // The state the host keeps for the next frame, by key.
            for (size_t i = 0; i < alive.size(); ++i)
                world.meshLodState[v][alive[i]] = {p.meshLodLastLevels()[i], p.meshLodFadeStates()[i]};
        }
        world.AdvanceFades();
    }
    // Every view drew something: the comparison was not between two empty outputs.
    for (int v = 0; v < kViews; ++v) EXPECT_GT(shown[v], static_cast<size_t>(frames) * 50) << "view " << v;
    if (frames > 1) EXPECT_GT(fadesStarted, 0u);
}

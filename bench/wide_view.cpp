// The wide view: a scene unlike the city's views, where the job's work lies past the planes.
//
// The city's camera and shadow views mostly end at the planes: most instances lie outside the view
// volume. Here a wide camera (90 degrees high, 2.4 : 1) stands a tenth of the field south of its
// centre and looks north over a flat field, so about half the instances lie inside the view volume; most of those are then hidden by their LOD group (the group's level is another, or the
// group lies past its last level) or by their size, and about 9% of all instances are drawn. The
// survivors' per-instance finish (mesh LOD, its fade lists, three output bytes) is the work.
//
// 4,096 shared records: 1,024 LOD groups of three levels (one record per level), 768 small
// size-faded props and 256 large plain renderers. Instances take their record at random, so the
// shared lookups land anywhere in the records; job order is shuffled against space, and the
// instance keys are shuffled over a gapped key space of 1.25 x the instance count, so outputs are
// written at scattered keys. The field keeps its size at every instance count: the shares inside,
// hidden and drawn are the same at 10k and at 4M, only the density changes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/scene_generator.h"

namespace cullkit_bench {

namespace {

using namespace cullkit_host;

constexpr float kFieldSize = 2000.0f;  // metres, square, centred on the origin
constexpr int32_t kLodGroups = 1024;
constexpr int32_t kLodLevels = 3;
constexpr int32_t kPropRecords = 768;
constexpr int32_t kPlainRecords = 256;
static_assert(kLodGroups * kLodLevels + kPropRecords + kPlainRecords == 4096, "4,096 shared records");

// Shares of the instances (the plain renderers take the rest).
constexpr float kLodShare = 0.55f;
constexpr float kPropShare = 0.32f;

// A group's members stand within this distance of its reference point.
constexpr float kGroupRadius = 40.0f;
// Where the levels of a group end, in metres from the camera.
constexpr float kLevelEnds[kLodLevels] = {160.0f, 380.0f, 800.0f};

// A fixed, portable stream of draws (std::mt19937 is specified bit for bit; the standard
// distributions are not).
class Draws {
public:
    explicit Draws(uint32_t seed) : engine_(seed) {}
    float Unit() { return static_cast<float>(engine_() >> 8) * (1.0f / 16777216.0f); }
    float Range(float low, float high) { return low + (high - low) * Unit(); }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>((uint64_t{engine_()} * n) >> 32); }

    template <class T>
    void Shuffle(std::vector<T>& values) {
        for (size_t k = values.size(); k > 1; --k) std::swap(values[k - 1], values[Below(static_cast<uint32_t>(k))]);
    }

private:
    std::mt19937 engine_;
};

CullkitMeshLodInfo MeshLod(Draws& draws) {
    const int32_t levels = 4 + static_cast<int32_t>(draws.Below(3));
    return {levels, draws.Range(0.9f, 1.4f), draws.Range(-2.5f, -1.0f)};
}

}  // namespace

Camera WideViewCamera() {
    Camera camera;
    camera.position = {0.0f, 40.0f, -0.1f * kFieldSize};
    camera.forward = {0.0f, -0.12f, 1.0f};
    camera.verticalFovDegrees = 90.0f;
    camera.aspect = 2.4f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 1.5f * kFieldSize;
    return camera;
}

VisibilityJobInput WideViewInput(int32_t instanceCount) {
    Draws draws(4096);
    VisibilityJobInput input;
    const ViewSetup view = CameraView(WideViewCamera());
    input.view = view.settings;
    input.splits = view.splits;

    // Shared records: the LOD groups' levels, then the props, then the plain renderers.
    const auto field = [&draws] { return draws.Range(-0.5f * kFieldSize, 0.5f * kFieldSize); };
    std::vector<Vec3> groupCenters;
    for (int32_t g = 0; g < kLodGroups; ++g) {
        const Vec3 center{field(), 0.0f, field()};
        groupCenters.push_back(center);
        CullkitLodGroupRecord record{};
        record.referencePoint[0] = center.x;
        record.referencePoint[1] = 8.0f;
        record.referencePoint[2] = center.z;
        float start = 0.0f;
        for (int32_t level = 0; level < 8; ++level) {
            const float end = kLevelEnds[std::min(level, kLodLevels - 1)] * draws.Range(0.85f, 1.15f);
            record.levelEndsSq[level] = level < kLodLevels ? end * end : record.levelEndsSq[kLodLevels - 1];
            record.levelFadeWidths[level] = level < kLodLevels ? 0.12f * (end - start) : 0.0f;
            if (level < kLodLevels) start = end;
        }
        input.lodGroups.push_back(record);
        for (int32_t level = 0; level < kLodLevels; ++level) {
            SharedRendererInput shared;
            shared.flags = level == 0 ? CULLKIT_RENDERER_HAS_MESH_LOD : 0;
            shared.lodWord = (static_cast<uint32_t>(g) << 8) | (1u << level);
            if (level == 0) shared.meshLod = MeshLod(draws);
            input.sharedRenderers.push_back(shared);
        }
    }
    const int32_t firstProp = static_cast<int32_t>(input.sharedRenderers.size());
    for (int32_t p = 0; p < kPropRecords; ++p) {
        SharedRendererInput shared;
        shared.flags = CULLKIT_RENDERER_SIZE_FADE | (p % 2 == 0 ? CULLKIT_RENDERER_HAS_MESH_LOD : 0);
        shared.layer = 1;
        if (p % 2 == 0) shared.meshLod = MeshLod(draws);
        input.sharedRenderers.push_back(shared);
    }
    const int32_t firstPlain = static_cast<int32_t>(input.sharedRenderers.size());
    for (int32_t p = 0; p < kPlainRecords; ++p) {
        SharedRendererInput shared;
        shared.flags = CULLKIT_RENDERER_HAS_MESH_LOD;
        shared.meshLod = MeshLod(draws);
        input.sharedRenderers.push_back(shared);
    }
    const size_t sharedCount = input.sharedRenderers.size();
    std::vector<int32_t> sharedKeys(2 * sharedCount);
    std::iota(sharedKeys.begin(), sharedKeys.end(), 0);
    draws.Shuffle(sharedKeys);
    for (size_t d = 0; d < sharedCount; ++d) input.sharedRenderers[d].key = sharedKeys[d];

    // Instances.
    const size_t n = static_cast<size_t>(instanceCount);
    std::vector<int32_t> keys(n + n / 4 + 1);
    std::iota(keys.begin(), keys.end(), 0);
    draws.Shuffle(keys);
    for (size_t i = 0; i < n; ++i) {
        InstanceInput instance;
        int32_t d = 0;
        Vec3 center, extents;
        const float kind = draws.Unit();
        if (kind < kLodShare) {
            const int32_t g = static_cast<int32_t>(draws.Below(kLodGroups));
            d = g * kLodLevels + static_cast<int32_t>(draws.Below(kLodLevels));
            const float angle = draws.Range(0.0f, 6.2831853f), radius = kGroupRadius * std::sqrt(draws.Unit());
            const float height = draws.Range(4.0f, 16.0f);
            center = {groupCenters[static_cast<size_t>(g)].x + radius * std::cos(angle), 0.5f * height,
                      groupCenters[static_cast<size_t>(g)].z + radius * std::sin(angle)};
            extents = {draws.Range(2.0f, 6.0f), 0.5f * height, draws.Range(2.0f, 6.0f)};
        } else if (kind < kLodShare + kPropShare) {
            d = firstProp + static_cast<int32_t>(draws.Below(kPropRecords));
            const float size = draws.Range(0.2f, 1.2f);
            center = {field(), size, field()};
            extents = {size, size, size};
        } else {
            d = firstPlain + static_cast<int32_t>(draws.Below(kPlainRecords));
            const float height = draws.Range(10.0f, 40.0f);
            center = {field(), 0.5f * height, field()};
            extents = {draws.Range(5.0f, 15.0f), 0.5f * height, draws.Range(5.0f, 15.0f)};
        }
        instance.key = keys[i];
        instance.sharedKey = input.sharedRenderers[static_cast<size_t>(d)].key;
        instance.bounds = MakeBox(center, extents);
        instance.sceneMask = kMainSceneBit;
        instance.meshLod.levelBias = draws.Unit() < 0.2f ? draws.Range(-0.5f, 0.75f) : 0.0f;
        input.instances.push_back(instance);
    }
    draws.Shuffle(input.instances);  // job order against space
    return input;
}

}  // namespace cullkit_bench

/*
 * Builds seeded, repeatable visibility-job inputs, runs them through the exported library and
 * reduces each run's output bytes to an FNV-1a hash with visible and fading counts.
 * RunComparisonScenes drives three kinds of runs: two generated scenes over three frames, one run
 * whose output range is too small, and a job-driven sort. Within a run the frames depend on each
 * other, because RunDigest advances the fade states and moves the camera in the shared buffers
 * after hashing each frame. Every value comes from the Random sequence, so the inputs depend only
 * on the seed, count and light flag.
 */
#include "comparison_scenes.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cullkit_host/duties.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene.h"

namespace cullkit_test {

namespace {

using namespace cullkit_host;

// xorshift64*: the same sequence on every platform and standard library.
struct Random {
    uint64_t state;
    // The added constant keeps seed 0 from giving an all-zero state, which the xorshift steps
    // would never leave.
    explicit Random(uint64_t seed) : state(seed * 2654435761u + 0x9E3779B97F4A7C15ull) {}
    uint32_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The multiply scrambles only the returned value; the stored state stays the plain
        // xorshift state.
        return static_cast<uint32_t>((state * 2685821657736338717ull) >> 32);
    }
    // Both bounds are inclusive and hi must not be below lo; Range(1, 6) takes Next() % 6 and
    // yields 1 to 6.
    int32_t Range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1)); }
    // The top 24 bits over 2^24 give a value in [0, 1) that a float holds exactly, so 1.0 is never
    // returned.
    float Unit() { return static_cast<float>(Next() >> 8) / 16777216.0f; }  // exact: 24 bits
    float Between(float lo, float hi) { return lo + (hi - lo) * Unit(); }
};

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void Add(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        // Each byte is XORed in before the multiply, so the result depends on byte order as well
        // as content.
        for (size_t k = 0; k < n; ++k) h = (h ^ p[k]) * 1099511628211ull;
    }
    std::string Hex() const {
        char text[17];
        // Sixteen hex digits plus the terminating NUL exactly fill the 17-byte buffer.
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
        return text;
    }
};

// Returns the plane with unit normal n through point p, with distance = -n·p; for example,
// Plane(0, 1, 0, 0, -2, 0) gives normal (0, 1, 0) and distance 2.
WorldPlane Plane(float nx, float ny, float nz, float px, float py, float pz) {
    const float length = std::sqrt(nx * nx + ny * ny + nz * nz);  // correctly rounded on both
    WorldPlane plane;
    plane.normal = {nx / length, ny / length, nz / length};
    plane.distance = -(plane.normal.x * px + plane.normal.y * py + plane.normal.z * pz);
    return plane;
}

// A box-shaped view volume [x0,x1] x [y0,y1] x [z0,z1] leaning by `lean` in x (so normals are not
// axis-aligned), as six inward planes.
std::vector<WorldPlane> Volume(float x0, float x1, float y0, float y1, float z0, float z1, float lean) {
    // The first two planes take `lean` in their z component, so their normals tilt toward ±z; with
    // lean 0 all six are axis-aligned.
    return {Plane(1, 0, lean, x0, 0, 0), Plane(-1, 0, -lean, x1, 0, 0), Plane(0, 1, 0, 0, y0, 0),
            Plane(0, -1, 0, 0, y1, 0),   Plane(0, 0, 1, 0, 0, z0),       Plane(0, 0, -1, 0, 0, z1)};
}

}  // namespace

VisibilityJobInput ComparisonSceneInput(uint64_t seed, int32_t count, bool light) {
    Random random(seed);
    VisibilityJobInput input;
    ViewSettings& v = input.view;
    v.appendCrossFadeBit = true;
    v.appendInstanceBit = light;
    v.viewType = light ? 1 : 0;
    v.cameraPosition = {0.0f, 10.0f, -20.0f};
    v.meshLodDistanceScale = 1.0f;
    v.lodDistanceScale = 1.0f;
    v.sizeCullFactor = 0.02f;
    v.maxLodLevel = 0;
    // Only bit 4 is clear in this mask, so renderers on layer 4 are culled.
    v.cullingLayerMask = 0xFFFFFFEFu;  // layer 4 is not drawn
    v.sceneCullingMask = 0x0Full;
    v.meshLodCrossFade = true;

    // Shared renderers: every combination of flags, a few layers, LOD groups and mesh LODs.
    for (int32_t s = 0; s < 64; ++s) {
        SharedRendererInput r;
        r.key = 1000 + s * 3;
        // Masking with 0x1F makes the 64 renderers cover all 32 flag combinations twice.
        r.flags = static_cast<uint8_t>(s & 0x1F);
        r.layer = static_cast<uint8_t>(s % 7);
        // Every third renderer has no LOD group; the rest put group s % 5 (0 to 4, matching the
        // five groups built below) above bit 8, with a random low byte from 1 to 15.
        r.lodWord = (s % 3 == 0) ? CULLKIT_NO_LOD_GROUP
                                 : (static_cast<uint32_t>(s % 5) << 8) | static_cast<uint32_t>(random.Range(1, 15));
        r.meshLod = {random.Range(1, 6), random.Between(0.5f, 1.5f), random.Between(-1.0f, 1.0f)};
        input.sharedRenderers.push_back(r);
    }
    for (int g = 0; g < 5; ++g) {
        CullkitLodGroupRecord group{};
        group.referencePoint[0] = random.Between(-200, 200);
        group.referencePoint[2] = random.Between(0, 400);
        float end = random.Between(20, 60);
        for (int level = 0; level < 8; ++level) {
            // Level ends are stored squared and grow with each level, because `end` only
            // increases.
            group.levelEndsSq[level] = end * end;
            group.levelFadeWidths[level] = random.Between(0, 15);
            group.levelProgressFlags[level] = (g == 4 && level == 1) ? 1 : 0;
            end += random.Between(20, 80);
        }
        group.firstLevelStart = 1.0f;
        group.forcedLodMask = g == 3 ? 0x2 : 0;
        input.lodGroups.push_back(group);
    }
    // Instances with a gapped key space, in shuffled job order.
    for (int32_t i = 0; i < count; ++i) {
        InstanceInput in;
        // Keys are distinct but gapped: i = 0, 1, 2, 3 gives 1, 2, 4, 7, because 2i is even and
        // the +1 cannot land on another 2j.
        in.key = i * 2 + (i % 3 == 0 ? 1 : 0);
        // Picks one of the 64 shared keys 1000, 1003, … 1189.
        in.sharedKey = 1000 + random.Range(0, 63) * 3;
        const float size = random.Between(0.05f, 8.0f);
        in.bounds = MakeBox({random.Between(-300, 300), random.Between(0, 40), random.Between(-50, 600)},
                            {size, random.Between(0.1f, 10.0f), size});
        in.sceneMask = uint64_t{1} << random.Range(0, 5);
        in.extraBit = (random.Next() & 1) != 0;
        in.viewBit = (random.Next() & 3) != 0;
        in.meshLod = {(random.Next() % 9 == 0) ? random.Range(0, 7) : -1, random.Between(-0.5f, 0.5f)};
        input.instances.push_back(in);
    }
    // Fisher–Yates shuffle; Range(0, i) includes i, so an element may stay in place.
    for (int32_t i = count - 1; i > 0; --i) std::swap(input.instances[i], input.instances[random.Range(0, i)]);

    std::vector<std::vector<WorldPlane>> splits;
    if (!light) {
        splits.push_back(Volume(-150, 150, -5, 60, -15, 450, 0.25f));
    } else {
        for (int s = 0; s < 4; ++s)
            splits.push_back(Volume(-250 + 20.0f * s, 250 - 20.0f * s, -10, 80, -20 + 100.0f * s, 120 + 150.0f * s,
                                    0.125f * s));
        for (int s = 0; s < 4; ++s)
            input.splitSpheres.push_back({{0.0f, 10.0f, 60.0f + 140.0f * s}, 90.0f + 60.0f * s, 0.5f});
        input.receiverPlanes.push_back(ToReceiverPlane(Plane(0, 1, 0, 0, 0, 0)));
        input.receiverPlanes.push_back(ToReceiverPlane(Plane(0.25f, 1, 0, 0, -2, 0)));
        input.lightFrame = {1, 0, 0, 0, 0.8f, 0.6f, 0, -0.6f, 0.8f};
    }
    // The camera view gets one split and the light view four.
    input.splits = PackSplitPlanes(splits);
    // Outputs start as 0xEE, so bytes the job never writes still show in the hash.
    input.initialOutputByte = 0xEE;
    return input;
}

namespace {

// Occluded when the box lies wholly inside a wall slab: deterministic on every platform.
bool MayBeVisible(const CullkitAABB& box) {
    // A box counts as occluded only when it lies wholly inside the slab with x in (-40, 40) and z
    // in (200, 260).
    return !(box.center[2] - box.extents[2] > 200.0f && box.center[2] + box.extents[2] < 260.0f &&
             box.center[0] + box.extents[0] < 40.0f && box.center[0] - box.extents[0] > -40.0f);
}

std::string RunDigest(const Exports& exports, VisibilityJobBuffers& buffers, int workers, int frames) {
    Fnv fnv;
    size_t visible = 0, fading = 0;
    for (int frame = 0; frame < frames; ++frame) {
        // A failed frame returns the first failure's text in place of the digest, so the error
        // message must also match across builds.
        const RunReport report = RunVisibilityJob(exports, buffers, {.workers = workers, .rangeSize = 997});
        if (!report.ok()) return report.failures[0].typeName + ": " + report.failures[0].message;
        for (auto span : {buffers.visibilityMasks(), buffers.meshLodLevels(), buffers.crossFadeValues(),
                          buffers.meshLodLastLevels(), buffers.meshLodFadeStates()})
            fnv.Add(span.data(), span.size());
        // The counts are reset every frame, so only the last frame's counts are reported, while
        // the hash covers all frames.
        visible = fading = 0;
        for (int32_t key : buffers.instanceDense()) {
            visible += buffers.visibilityMask(key) != 0;
            fading += buffers.visibilityMask(key) != 0 && buffers.crossFadeValue(key) != 255;
        }
        // Advance started fades as a host would between frames.
        AdvanceMeshLodFades(buffers.meshLodFadeStates(), 1);
        // The camera moves: distances change, levels change.
        buffers.record().cameraPosition[2] += 35.0f;
    }
    return fnv.Hex() + " visible=" + std::to_string(visible) + " fading=" + std::to_string(fading);
}

}  // namespace

std::vector<Digest> RunComparisonScenes(const Exports& exports, int workers) {
    std::vector<Digest> digests;
    OcclusionContext occlusion;
    occlusion.mayBeVisible = MayBeVisible;
    for (const auto& [name, count, light] : {std::tuple{"camera-1m", 1000000, false},
                                              std::tuple{"light-200k", 200000, true}}) {
        // The instance count doubles as the seed.
        VisibilityJobInput input = ComparisonSceneInput(count, count, light);
        input.occlusionTestHandle = occlusion.ToHandle();
        VisibilityJobBuffers buffers(input);
        digests.push_back({name, RunDigest(exports, buffers, workers, 3)});
    }
    {
        // An output range that leaves out one instance key: the exception text must match too.
        VisibilityJobInput input = ComparisonSceneInput(7, 5000, false);
        VisibilityJobBuffers buffers(input);
        buffers.record().visibilityMasks.maxIndex = 5000;
        digests.push_back({"failing-output-range", RunDigest(exports, buffers, 1, 1)});
    }
    {
        Random random(11);
        std::vector<int32_t> values(300000);
        for (auto& value : values) value = static_cast<int32_t>(random.Next());
        const bool sorted = SortThroughJobs(exports, values, 4096,
                                            {.workers = workers, .rangeSize = 3, .sort = JobId::BlockSortB})
                                .ok();
        // Runs whether or not the sort succeeded, before the values are hashed.
        FreeTrackedAllocations();
        Fnv fnv;
        // Four bytes per int32, so the hash covers the whole sorted array.
        fnv.Add(values.data(), values.size() * 4);
        digests.push_back({"sort-merge-300k", sorted ? fnv.Hex() : "failed"});
    }
    return digests;
}

}  // namespace cullkit_test

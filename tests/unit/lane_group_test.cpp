// The visibility job's lane pipeline (lookups, layer, flags, scene mask, view type and split planes
// of eight instances at once, in two SSE registers on the baseline and 256-bit ones with AVX2 and
// AVX-512) against the exact per-instance path, which takes one instance and one access at a time.
// Generated jobs vary everything the front end decides lane by lane:
// layers 0..255 against layer masks with holes, random flag bytes, scene masks that share only
// high bits, view bits across 64-bit words, boxes and planes with NaN, infinities and zeros, one to
// eight splits with packet counts 0, 1, 2 and negative ones. Lookups fail at chosen lanes of a
// group, outputs end mid-group, the host's occlusion test and returning checks call between lanes,
// and in guard-page mode the occlusion test disposes a buffer mid-group. Each job runs on one
// worker in ranges that cut groups off (their last lanes padded); at every level the outputs, the
// mesh LOD state lists, the host calls made and the failure must be the exact path's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cullkit_host/guard_pages.h"
#include "cullkit_host/record_views.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene.h"
#include "frame/cpu_features.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit::CpuLevel;

namespace {

// Draws are made one per statement, or in order within a braced list: the operands of | and the
// arguments of a call are unsequenced, and builds with other options would lay other jobs.
class Random {
public:
    explicit Random(uint64_t seed) : rng_(seed) {}
    uint64_t Bits64() { return rng_(); }
    uint32_t Bits32() { return static_cast<uint32_t>(rng_() >> 32); }
    int32_t Int(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng_); }
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    float Float(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    // NaN (with a payload), an infinity, a signed zero, a huge or a subnormal value, either sign.
    float Special() {
        static constexpr uint32_t kPatterns[] = {0x7FC00000u, 0x7FC12345u, 0x7F800000u, 0x00000000u,
                                                 0x7F7FFFFFu, 0x7E800000u, 0x00000001u, 0x00800000u};
        uint32_t bits = kPatterns[Int(0, 7)];
        if (Chance(0.5)) bits |= 0x80000000u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    template <class T>
    void Shuffle(std::vector<T>& v) {
        std::shuffle(v.begin(), v.end(), rng_);
    }

private:
    std::mt19937_64 rng_;
};

// ---- The jobs --------------------------------------------------------------------------------------

// What the generator lays.
struct Shape {
    int32_t instances = 2000;
    int32_t rangeSize = 37;
    int32_t viewType = 0;
    int32_t maxSplits = 4;         // 1 .. maxSplits splits
    bool specialBoxes = false;     // NaN, infinities, negative and huge extents in boxes
    bool specialPlanes = false;    // NaN, infinities, -0 and all-zero lanes in packets
    bool rawCounts = false;        // packet counts laid raw, negative ones among them
    bool spheres = false;          // split spheres and receiver planes after the planes
    bool highSceneBits = false;    // the scene culling mask has high bits only
    bool anchorRanges = false;     // the first instance of every range reaches the split planes
    bool emptySplits = true;       // splits without a packet (which keep every box) among the others
    bool tightPlanes = false;      // planes that reject most boxes
    bool sizeFade = false;         // a size cull factor that hides many small boxes (else any factor)
    int orthographic = -1;         // 0 or 1; -1 either
};

constexpr int32_t kSharedRenderers = 40;  // the last one is used only where a case says so
constexpr uint8_t kUnwritten = 0xEE;      // no visibility byte of a job with at most 4 splits

float Coordinate(Random& r, bool special, float lo, float hi) {
    return special && r.Chance(0.06) ? r.Special() : r.Float(lo, hi);
}

uint64_t SceneMask(Random& r) {
    switch (r.Int(0, 5)) {
        case 0: return uint64_t{1} << r.Int(0, 63);
        case 1: return r.Bits64();
        case 2: return r.Bits64() & 0xFFFFFFFFull;
        case 3: return r.Bits64() & 0xFFFFFFFF00000000ull;
        case 4: return 0;
        default: return ~0ull;
    }
}

WorldPlane RandomPlane(Random& r, bool tight = false) {
    Vec3 n{r.Float(-1, 1), r.Float(-1, 1), r.Float(-1, 1)};
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (length < 1e-3f) n = {0, 1, 0};
    else n = {n.x / length, n.y / length, n.z / length};
    const Vec3 p{r.Float(-80, 80), r.Float(-80, 80), r.Float(-80, 80)};
    return {n, -(n.x * p.x + n.y * p.y + n.z * p.z) + (tight ? r.Float(0, 60) : r.Float(20, 120))};
}

CullkitPlanePacket RandomPacket(Random& r) {
    std::vector<WorldPlane> planes;
    for (int k = r.Int(1, 4); k > 0; --k) planes.push_back(RandomPlane(r));
    return PackPlanes(planes);
}

// Lanes of a packet spoiled one way or another: a NaN or an infinity in one row, every number -0
// or a mix of signed zeros (no reject, left out by the front end), zeros but for the distance or
// for the distance and an abs row (planes that must still be tested: a negative distance rejects
// every box, a negative abs row the larger ones), abs rows that are not |normal|.
void SpoilPacket(Random& r, CullkitPlanePacket& p) {
    float* rows[7] = {p.normalX, p.normalY, p.normalZ, p.distance, p.absNormalX, p.absNormalY, p.absNormalZ};
    for (int k = 0; k < 4; ++k) {
        switch (r.Int(0, 8)) {
            case 0: {
                const int row = r.Int(0, 6);
                rows[row][k] = r.Special();
                break;
            }
            case 1:
                for (float* row : rows) row[k] = -0.0f;
                break;
            case 2:
                for (float* row : rows) row[k] = r.Chance(0.5) ? -0.0f : 0.0f;
                break;
            case 3:
                for (float* row : rows) row[k] = 0.0f;
                rows[3][k] = std::numeric_limits<float>::quiet_NaN();
                break;
            case 4:
                for (int row = 4; row < 7; ++row) rows[row][k] = r.Float(-1, 1);
                break;
            case 5:
                for (float* row : rows) row[k] = 0.0f;
                rows[3][k] = r.Chance(0.2) ? -r.Float(0, 5) : r.Chance(0.5) ? r.Float(0, 5) : r.Special();
                break;
            case 6: {  // rejects the boxes that reach far enough along one axis
                for (float* row : rows) row[k] = 0.0f;
                rows[3][k] = r.Float(0, 5);
                const int row = 4 + r.Int(0, 2);
                rows[row][k] = r.Float(-1, 0.25f);
                break;
            }
            default: break;
        }
    }
}

// Packet counts of 1..8 splits that stay inside the packets and take at most 8 of them, so that a
// range copies them; raw counts walk back over the packets with negative ones.
PackedSplits RandomSplits(Random& r, const Shape& s) {
    PackedSplits out;
    const int32_t splits = r.Int(1, s.maxSplits);
    if (!s.rawCounts) {
        std::vector<std::vector<WorldPlane>> planes;
        int32_t budget = 8;
        for (int32_t k = 0; k < splits; ++k) {
            int32_t count = std::min(budget, r.Int(s.emptySplits ? 0 : 1, 2));
            budget -= count;
            std::vector<WorldPlane> list;
            const int32_t n = count == 0 ? 0 : count == 1 ? r.Int(1, 4) : r.Int(5, 8);
            for (int32_t p = 0; p < n; ++p) list.push_back(RandomPlane(r, s.tightPlanes));
            planes.push_back(list);
        }
        out = PackSplitPlanes(planes);
    } else {
        const int32_t packets = r.Int(2, 5);
        for (int32_t p = 0; p < packets; ++p) out.packets.push_back(RandomPacket(r));
        int32_t cursor = 0, slots = 0;
        for (int32_t k = 0; k < splits; ++k) {
            int32_t count = 0;
            for (int attempt = 0; attempt < 8; ++attempt) {
                const int32_t c = r.Int(-2, 2);
                const bool inside = cursor + c >= 0 && (c <= 0 || cursor + c <= packets) && slots + std::max(c, 0) <= 8;
                if (inside) {
                    count = c;
                    break;
                }
            }
            out.packetCounts.push_back(count);
            cursor += count;
            slots += std::max(count, 0);
        }
    }
    if (s.specialPlanes)
        for (CullkitPlanePacket& p : out.packets)
            if (r.Chance(0.6)) SpoilPacket(r, p);
    return out;
}

VisibilityJobInput Generate(const Shape& s, uint64_t seed) {
    Random r(seed);
    VisibilityJobInput in;
    ViewSettings& v = in.view;
    v.viewType = s.viewType;
    v.appendCrossFadeBit = r.Chance(0.6);
    v.appendInstanceBit = r.Chance(0.5);
    v.meshLodCrossFade = r.Chance(0.7);
    v.rejectFlag0Renderers = r.Chance(0.5);
    v.isOrthographic = s.orthographic < 0 ? r.Chance(0.2) : s.orthographic != 0;
    v.cameraPosition = {r.Float(-20, 20), r.Float(0, 10), r.Float(-20, 20)};
    // Size cull factors: off (either zero), small, large, negative (hides every box) and NaN.
    static constexpr float kFactors[] = {0.0f, -0.0f, 0.01f, 0.05f, 0.2f, 1.5f, -0.1f, __builtin_nanf("")};
    v.sizeCullFactor = s.sizeFade ? kFactors[r.Int(3, 5)] : kFactors[r.Int(0, 7)];
    v.lodDistanceScale = r.Chance(0.5) ? 1.0f : r.Chance(0.9) ? r.Float(0.2f, 4) : -1.0f;
    v.maxLodLevel = r.Int(0, 1);
    // Holes in the layer mask: layers whose low five bits name them are not drawn.
    v.cullingLayerMask = r.Bits32();
    v.cullingLayerMask |= 1u << r.Int(0, 31);
    v.sceneCullingMask = s.highSceneBits ? (r.Bits64() | uint64_t{1} << 63) & 0xFFFF000000000000ull : r.Bits64() | 1;

    // Shared renderers on a gapped key space in shuffled dense order. Renderer 0 is drawn by every
    // test before the planes (the range anchors use it).
    std::vector<int32_t> sharedKeys;
    for (int32_t k = 0; k < kSharedRenderers; ++k) sharedKeys.push_back(4 * k + r.Int(0, 3));
    r.Shuffle(sharedKeys);
    for (int32_t k = 0; k < kSharedRenderers; ++k) {
        SharedRendererInput sr;
        sr.key = sharedKeys[k];
        sr.flags = static_cast<uint8_t>(r.Int(0, 255));
        sr.layer = static_cast<uint8_t>(r.Int(0, 255));
        sr.lodWord = CULLKIT_NO_LOD_GROUP;
        if (!r.Chance(0.4)) {
            const auto group = static_cast<uint32_t>(r.Int(0, 3));
            sr.lodWord = group << 8 | static_cast<uint32_t>(r.Int(1, 255));
        }
        sr.meshLod = {r.Int(1, 6), r.Float(0.5f, 1.5f), r.Float(-1, 1)};
        if (k == 0) {
            sr.flags = CULLKIT_RENDERER_HAS_MESH_LOD;
            sr.layer = static_cast<uint8_t>(__builtin_ctz(v.cullingLayerMask) + 32 * r.Int(0, 7));
        }
        in.sharedRenderers.push_back(sr);
    }
    for (int g = 0; g < 4; ++g) {
        CullkitLodGroupRecord group{};
        group.referencePoint[0] = r.Float(-60, 60);
        group.referencePoint[2] = r.Float(-60, 60);
        float end = r.Float(10, 40);
        for (int level = 0; level < 8; ++level) {
            group.levelEndsSq[level] = end * end;
            group.levelFadeWidths[level] = r.Float(0, 15);
            group.levelProgressFlags[level] = r.Chance(0.1) ? 1 : 0;
            end += r.Float(10, 40);
        }
        group.firstLevelStart = r.Chance(0.5) ? 0.0f : 4.0f;
        group.forcedLodMask = g == 3 ? 0x2 : 0;
        in.lodGroups.push_back(group);
    }

    std::vector<int32_t> keys;
    for (int32_t i = 0; i < s.instances; ++i) keys.push_back(3 * i + r.Int(0, 2));
    r.Shuffle(keys);
    for (int32_t i = 0; i < s.instances; ++i) {
        InstanceInput inst;
        inst.key = keys[i];
        inst.sharedKey = in.sharedRenderers[r.Int(0, kSharedRenderers - 2)].key;
        for (float& c : inst.bounds.center) c = Coordinate(r, s.specialBoxes, -80, 80);
        for (float& e : inst.bounds.extents) e = Coordinate(r, s.specialBoxes, 0, 12);
        if (s.specialBoxes && r.Chance(0.05)) {
            const int axis = r.Int(0, 2);
            inst.bounds.extents[axis] = -r.Float(0, 200);
        }
        inst.sceneMask = SceneMask(r);
        inst.extraBit = r.Chance(0.5);
        inst.viewBit = r.Chance(0.6);
        inst.meshLod = {r.Chance(0.1) ? r.Int(0, 7) : -1, r.Float(-0.5f, 0.5f)};
        if (s.anchorRanges && i % s.rangeSize == 0) {
            inst.sharedKey = in.sharedRenderers[0].key;
            inst.sceneMask = ~0ull;
            inst.viewBit = true;
        }
        in.instances.push_back(inst);
    }

    in.splits = RandomSplits(r, s);
    if (s.spheres) {
        in.lightFrame = LightFrameLookingAlong({r.Float(-1, 1), -1.0f, r.Float(-1, 1)});
        for (int k = r.Int(1, 4); k > 0; --k)
            in.splitSpheres.push_back(
                {{r.Float(-40, 40), r.Float(-40, 40), r.Float(-40, 40)}, r.Float(60, 150), r.Float(0, 1)});
        for (int k = r.Int(0, 2); k > 0; --k)
            in.receiverPlanes.push_back(ToReceiverPlane(RandomPlane(r)));
    }
    for (int32_t i = 0; i < s.instances; ++i) {
        in.meshLodLastLevels.push_back(r.Chance(0.5) ? CULLKIT_MESH_LOD_NONE : static_cast<uint8_t>(r.Int(0, 5)));
        in.meshLodFadeStates.push_back(r.Chance(0.7) ? CULLKIT_MESH_LOD_NONE : static_cast<uint8_t>(r.Int(1, 254)));
    }
    in.initialOutputByte = kUnwritten;
    return in;
}

// A job laid instance by instance, where a lane's place in a group matters: the first instance of
// the range, taken alone, lets the next eight go as a group. `kinds`, one letter per instance (the
// rest plain):
//   P  plain: drawn, no mesh LOD, nothing to fade;
//   M  drawn, with mesh LODs (its mesh LOD info is read after everything the front end decides);
//   F  fades by size without a LOD group, its box far too small for its distance (hidden there);
//   R  its box outside the one split's planes.
// With `spheres`, one split sphere and one receiver plane keep every box inside the planes.
VisibilityJobInput ScriptedInput(const std::string& kinds, bool spheres) {
    VisibilityJobInput in;
    in.view.viewType = 0;
    in.view.sizeCullFactor = 1.5f;
    in.view.cameraPosition = {0.0f, 0.0f, -50.0f};
    const auto renderer = [&](int32_t key, uint8_t flags) {
        SharedRendererInput r;
        r.key = key;
        r.flags = flags;
        r.layer = 3;
        r.lodWord = CULLKIT_NO_LOD_GROUP;
        r.meshLod = {3, 1.0f, 0.0f};
        in.sharedRenderers.push_back(r);
    };
    renderer(10, 0);                              // P and R
    renderer(20, CULLKIT_RENDERER_HAS_MESH_LOD);  // M
    renderer(30, CULLKIT_RENDERER_SIZE_FADE);     // F
    for (int32_t i = 0; i < 200; ++i) {
        const char kind = i < static_cast<int32_t>(kinds.size()) ? kinds[static_cast<size_t>(i)] : 'P';
        InstanceInput inst;
        inst.key = 2 * i + 1;
        inst.sharedKey = kind == 'M' ? 20 : kind == 'F' ? 30 : 10;
        const float size = kind == 'F' ? 0.01f : 2.0f;
        inst.bounds = MakeBox({static_cast<float>(i % 10), kind == 'R' ? 5000.0f : 1.0f, 10.0f}, {size, size, size});
        in.instances.push_back(inst);
    }
    in.splits = PackSplitPlanes({{WorldPlane{{0.0f, -1.0f, 0.0f}, 1000.0f}}});
    if (spheres) {
        in.splitSpheres = {CullkitSplitSphere{{0.0f, 0.0f, 0.0f}, 1.0e5f, 0.0f}};
        in.receiverPlanes = {ToReceiverPlane({{0.0f, 1.0f, 0.0f}, 50.0f})};
    }
    in.initialOutputByte = kUnwritten;
    return in;
}

// ---- The host's side ---------------------------------------------------------------------------------

enum class Host {
    Plain,          // no occlusion test, checks pass
    Occlusion,      // the occlusion test answers by a hash of the box
    Dispose,        // guard pages; the occlusion test disposes `buffer` at call `call`
    CheckReturns,   // every read of `buffer` goes to the host's check, which returns
    CheckRaises,    // ... and raises at call `call`
    CheckDisposes,  // guard pages; every read of `buffer` goes to the host's check, which returns, and
                    // its call `call` disposes `disposed` first
};

struct HostPlan {
    Host kind = Host::Plain;
    JobBuffer buffer = JobBuffer::Count;
    int64_t call = 0;
    bool write = false;  // CheckReturns / CheckRaises: the buffer's writes, not its reads
    JobBuffer disposed = JobBuffer::Count;
};

struct Case {
    std::string name;
    Shape shape;
    HostPlan host;
    // Changes to the input before it is laid and to the laid job; `failing` is the job index whose
    // access must end the exact path's run (-1: the run ends well, or anywhere).
    std::function<void(VisibilityJobInput&)> input;
    std::function<void(VisibilityJobBuffers&)> laid;
    std::string failure;  // the exact path's exception type ("" none)
    int32_t failing = -1;
};

struct Outcome {
    std::vector<uint8_t> bytes;          // outputs and state lists, end to end
    std::string failure;                 // "type: message", or empty
    std::vector<uint64_t> hostCalls;     // occlusion boxes and check calls, in order
    int32_t writtenPrefix = 0;           // job indices, in order, whose visibility byte was written
    int32_t visible = 0;
    size_t outputLength = 0, listLength = 0;  // of each output, of each state list
};

uint64_t BoxHash(const CullkitAABB& box) {
    uint64_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const uint8_t*>(&box);
    for (size_t k = 0; k < sizeof box; ++k) h = (h ^ p[k]) * 1099511628211ull;
    return h;
}

// `level` kExactPath: the exact per-instance path alone (the reference).
constexpr auto kExactPath = static_cast<CpuLevel>(~0u);

Outcome RunAt(const Exports& exports, CpuLevel level, const VisibilityJobInput& generated, const Case& c) {
    cullkit::testExactPathOnly = level == kExactPath;
    cullkit::testCpuLevelCap = level == kExactPath ? CpuLevel::Sse2 : level;
    ResetSafety();
    VisibilityJobInput input = generated;
    OcclusionContext occlusion;
    std::vector<uint64_t> calls;
    std::unique_ptr<GuardedVisibilityJob> guarded;
    occlusion.mayBeVisible = [&](const CullkitAABB& box) {
        const uint64_t h = BoxHash(box);
        calls.push_back(h);
        if (c.host.kind == Host::Dispose && static_cast<int64_t>(calls.size()) == c.host.call)
            guarded->Dispose(c.host.buffer);
        return (h >> 17) % 4 != 0;
    };
    const bool occluding = c.host.kind == Host::Occlusion || c.host.kind == Host::Dispose;
    if (occluding) input.occlusionTestHandle = occlusion.ToHandle();

    VisibilityJobBuffers job(input);
    if (c.laid) c.laid(job);
    if (c.host.kind == Host::Dispose || c.host.kind == Host::CheckDisposes)
        guarded = std::make_unique<GuardedVisibilityJob>(job);
    if (c.host.kind == Host::CheckReturns || c.host.kind == Host::CheckRaises || c.host.kind == Host::CheckDisposes) {
        SetFlagBits(job.versionNode(c.host.buffer), c.host.write ? 2u : 1u);
        if (c.host.kind == Host::CheckRaises) SetSafetyFaults({.raiseAtCall = static_cast<uint64_t>(c.host.call)});
    }
    // The observer holds one pointer: the host's check copies it and may then raise without
    // unwinding, which would leak a copy that does not fit inside std::function.
    struct DisposeAtCheck {
        int64_t calls, at;
        JobBuffer buffer;
        GuardedVisibilityJob* job;
    } disposeAtCheck{0, c.host.call, c.host.disposed, guarded.get()};
    if (c.host.kind == Host::CheckDisposes)
        SetSafetyCheckObserver([d = &disposeAtCheck](const SafetyCheckCall&) {
            if (++d->calls == d->at) d->job->Dispose(d->buffer);
        });

    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &job.record();
    run.count = job.instanceCount();
    run.workers = 1;
    run.rangeSize = c.shape.rangeSize;
    const RunReport report = RunJob(exports, run);
    SetSafetyCheckObserver(nullptr);
    if (guarded) guarded->CopyBack();
    guarded.reset();

    Outcome out;
    if (!report.ok()) out.failure = report.failures[0].typeName + ": " + report.failures[0].message;
    for (std::span<uint8_t> s : {job.visibilityMasks(), job.meshLodLevels(), job.crossFadeValues(),
                                 job.meshLodLastLevels(), job.meshLodFadeStates()})
        out.bytes.insert(out.bytes.end(), s.begin(), s.end());
    out.outputLength = job.visibilityMasks().size();
    out.listLength = job.meshLodLastLevels().size();
    out.hostCalls = calls;
    for (const SafetyCheckCall& call : SafetyCheckCalls())
        out.hostCalls.push_back((uint64_t{call.write} << 63) | (uint64_t{call.handle.hostTag} << 32) | call.wordAtCall);
    // An instance whose key lies outside the outputs (a broken instance map) counts as unwritten.
    const std::span<const uint8_t> masks = job.visibilityMasks();
    const auto maskOf = [&](int32_t key) {
        return key >= 0 && static_cast<size_t>(key) < masks.size() ? masks[static_cast<size_t>(key)] : kUnwritten;
    };
    const std::span<const int32_t> dense = job.instanceDense();
    while (out.writtenPrefix < job.instanceCount() &&
           maskOf(dense[static_cast<size_t>(out.writtenPrefix)]) != kUnwritten)
        ++out.writtenPrefix;
    for (int32_t key : dense) out.visible += maskOf(key) != 0 && maskOf(key) != kUnwritten;
    ResetSafety();
    return out;
}

// Where two runs' bytes first differ: the output and instance key, or the state list and job index.
std::string FirstDifference(const Outcome& a, const Outcome& b) {
    static constexpr const char* kNames[] = {"visibilityMasks", "meshLodLevels", "crossFadeValues",
                                             "meshLodLastLevels", "meshLodFadeStates"};
    const size_t n = std::min(a.bytes.size(), b.bytes.size());
    for (size_t k = 0; k < n; ++k) {
        if (a.bytes[k] == b.bytes[k]) continue;
        const size_t list = k < 3 * a.outputLength ? k / a.outputLength : 3 + (k - 3 * a.outputLength) / a.listLength;
        const size_t index = k < 3 * a.outputLength ? k % a.outputLength : (k - 3 * a.outputLength) % a.listLength;
        return std::string(kNames[list]) + "[" + std::to_string(index) + "]: " + std::to_string(a.bytes[k]) +
               " on the exact path, " + std::to_string(b.bytes[k]);
    }
    return a.bytes.size() == b.bytes.size() ? "none" : "lengths differ";
}

class LaneGroups : public cullkit_test::LinkedLibraryTest {
protected:
    void TearDown() override {
        cullkit::testCpuLevelCap = CpuLevel::Avx512;
        cullkit::testExactPathOnly = false;
        ResetSafety();
    }

    // Every case with each seed: the exact path first (and what the case says of it), then every
    // level of the lane pipeline that this processor has.
    void RunCases(const std::vector<Case>& cases, std::initializer_list<uint64_t> seeds) {
        const CpuLevel detected = cullkit::DetectCpuLevel();
        for (const Case& c : cases) {
            for (uint64_t seed : seeds) {
                SCOPED_TRACE(c.name + ", seed " + std::to_string(seed));
                VisibilityJobInput input = Generate(c.shape, seed);
                if (c.input) c.input(input);
                const Outcome baseline = RunAt(exports(), kExactPath, input, c);
                if (c.failure.empty()) {
                    EXPECT_EQ(baseline.failure, "");
                    // A scene that draws nothing, or everything, would test little.
                    EXPECT_GT(baseline.visible, 0);
                    EXPECT_LT(baseline.visible, c.shape.instances);
                } else {
                    EXPECT_EQ(baseline.failure.substr(0, c.failure.size()), c.failure) << baseline.failure;
                }
                if (c.failing >= 0) EXPECT_EQ(baseline.writtenPrefix, c.failing) << baseline.failure;
                if (c.host.kind == Host::Dispose || c.host.kind == Host::Occlusion)
                    EXPECT_GT(baseline.hostCalls.size(), 0u);
                for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx, CpuLevel::Avx2, CpuLevel::Avx512}) {
                    if (level > detected) continue;
                    const Outcome other = RunAt(exports(), level, input, c);
                    const std::string at = "level " + std::to_string(static_cast<int>(level));
                    EXPECT_EQ(other.failure, baseline.failure) << at;
                    EXPECT_EQ(other.writtenPrefix, baseline.writtenPrefix) << at;
                    EXPECT_TRUE(other.bytes == baseline.bytes)
                        << at << ", first difference " << FirstDifference(baseline, other);
                    EXPECT_TRUE(other.hostCalls == baseline.hostCalls)
                        << at << ": " << other.hostCalls.size() << " host calls, " << baseline.hostCalls.size()
                        << " on the exact path";
                }
            }
        }
    }
};

// ---- The cases -------------------------------------------------------------------------------------

TEST_F(LaneGroups, GeneratedViewsMatchTheBaseline) {
    auto shape = [](auto change) {
        Shape s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"view type 0, ranges of 37", shape([](Shape&) {})},
        {"view type 1, ranges of 512", shape([](Shape& s) { s.viewType = 1, s.rangeSize = 512; })},
        {"view type 2, ranges of 9", shape([](Shape& s) { s.viewType = 2, s.rangeSize = 9; })},
        {"view type 3, eight splits", shape([](Shape& s) { s.viewType = 3, s.maxSplits = 8; })},
        {"view type 4, ranges of 37", shape([](Shape& s) { s.viewType = 4; })},
        {"view type 4, ranges of 100", shape([](Shape& s) { s.viewType = 4, s.rangeSize = 100; })},
        {"view type 4, ranges of 7: no group fits", shape([](Shape& s) { s.viewType = 4, s.rangeSize = 7; })},
        {"view type 4, 300 instances", shape([](Shape& s) { s.viewType = 4, s.instances = 300; })},
        {"view type -3 (below 4: fades by size)", shape([](Shape& s) { s.viewType = -3, s.sizeFade = true; })},
        {"view type 7 (no view test, no size fade)", shape([](Shape& s) { s.viewType = 7, s.sizeFade = true; })},
        {"size fade", shape([](Shape& s) { s.sizeFade = true, s.orthographic = 0; })},
        {"size fade, orthographic", shape([](Shape& s) { s.sizeFade = true, s.orthographic = 1; })},
        {"size fade, special boxes, view type 1",
         shape([](Shape& s) { s.sizeFade = true, s.specialBoxes = true, s.viewType = 1; })},
        {"scene masks sharing high bits only", shape([](Shape& s) { s.highSceneBits = true; })},
        {"special boxes", shape([](Shape& s) { s.specialBoxes = true, s.rangeSize = 61; })},
        {"special planes, eight splits",
         shape([](Shape& s) { s.specialPlanes = true, s.maxSplits = 8, s.rangeSize = 512; })},
        {"special boxes and planes, view type 4",
         shape([](Shape& s) { s.specialBoxes = true, s.specialPlanes = true, s.viewType = 4; })},
        {"raw counts with negative ones", shape([](Shape& s) { s.rawCounts = true, s.maxSplits = 8; })},
        {"raw counts, special planes, view type 1",
         shape([](Shape& s) { s.rawCounts = true, s.specialPlanes = true, s.viewType = 1, s.rangeSize = 512; })},
        {"split spheres after the planes", shape([](Shape& s) { s.spheres = true, s.maxSplits = 8; })},
        {"split spheres, special boxes", shape([](Shape& s) { s.spheres = true, s.specialBoxes = true; })},
        {"more packets than a range copies",
         shape([](Shape&) {}), {},
         [](VisibilityJobInput& in) {
             Random r(5);
             std::vector<std::vector<WorldPlane>> planes(3);
             for (auto& list : planes)
                 for (int k = 0; k < 12; ++k) list.push_back(RandomPlane(r));
             in.splits = PackSplitPlanes(planes);  // 9 packets
         }},
        {"counts that walk before the first packet", shape([](Shape&) {}), {},
         [](VisibilityJobInput& in) {
             Random r(6);
             in.splits.packets = {RandomPacket(r), RandomPacket(r)};
             in.splits.packetCounts = {1, -2, 1};
         },
         {}, CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE},
    };
    RunCases(cases, {1, 2, 3, 4, 5, 6, 7, 8});
}

// A lookup that fails its bounds in one lane of a group: the instances before it write their
// outputs, and the job ends at that instance with the baseline's message. Every range begins with
// an instance that reaches the split planes, so groups begin one after a range's start.
TEST_F(LaneGroups, LookupFailuresEndAtTheSameInstance) {
    struct Failure {
        const char* name;
        std::function<void(VisibilityJobInput&, int32_t t)> input;
        std::function<void(VisibilityJobBuffers&, int32_t t)> laid;
    };
    const auto lastRenderer = [](VisibilityJobInput& in, int32_t t) {
        in.instances[t].sharedKey = in.sharedRenderers[kSharedRenderers - 1].key;
    };
    const std::vector<Failure> failures = {
        {"shared key without an entry",
         [](VisibilityJobInput& in, int32_t t) {
             int32_t gap = 0;
             while (std::any_of(in.sharedRenderers.begin(), in.sharedRenderers.end(),
                                [&](const SharedRendererInput& s) { return s.key == gap; }))
                 ++gap;
             in.instances[t].sharedKey = gap;
         }},
        {"shared key past sharedSet.sparse",
         [](VisibilityJobInput& in, int32_t t) { in.instances[t].sharedKey = 4 * kSharedRenderers + 100 + t; }},
        {"instance map value out of range", nullptr,
         [](VisibilityJobBuffers& job, int32_t t) {
             job.instanceSparse()[job.instanceDense()[t]] = static_cast<int32_t>(job.instanceValues().size()) + t;
         }},
        {"instance key past instanceMap.sparse", nullptr,
         [](VisibilityJobBuffers& job, int32_t t) {
             job.instanceDense()[t] = static_cast<int32_t>(job.instanceSparse().size()) + t;
         }},
        {"negative shared index", lastRenderer,
         [](VisibilityJobBuffers& job, int32_t t) {
             const int32_t s = job.instanceSparse()[job.instanceDense()[t]];
             job.sharedSparse()[job.instanceValues()[s]] = -1 - t;
         }},
        {"renderer flags shorter than the shared set", lastRenderer,
         [](VisibilityJobBuffers& job, int32_t) { job.record().sharedRendererFlags.length = kSharedRenderers - 1; }},
        {"layers shorter than the shared set", lastRenderer,
         [](VisibilityJobBuffers& job, int32_t) { job.record().sharedLayers.length = kSharedRenderers - 1; }},
    };
    // Lanes 0, 3 and 7 of the first group of the second range, and lane 5 of a group in the middle
    // of the third range.
    Shape shape;
    shape.rangeSize = 512;
    shape.viewType = 4;
    shape.anchorRanges = true;
    const std::vector<int32_t> failing = {512 + 1 + 0, 512 + 1 + 3, 512 + 1 + 7, 1024 + 1 + 8 * 30 + 5};

    std::vector<Case> cases;
    for (const Failure& f : failures) {
        for (int32_t t : failing) {
            Case c;
            c.name = std::string(f.name) + ", job index " + std::to_string(t);
            c.shape = shape;
            if (f.input) c.input = [f, t](VisibilityJobInput& in) { f.input(in, t); };
            if (f.laid) c.laid = [f, t](VisibilityJobBuffers& job) { f.laid(job, t); };
            c.failure = CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE;
            c.failing = t;
            cases.push_back(c);
        }
    }
    RunCases(cases, {11, 12});
}

// Host calls between the lanes of a group (the occlusion test, checks that return or raise),
// restricted outputs that fail a write mid-group, and buffers the occlusion test disposes while a
// group is being finished, in guard-page mode.
TEST_F(LaneGroups, HostCallsAndWriteFailuresMidGroup) {
    // Every split has planes, so that some instances end at the planes, without a host call, and
    // the next group can start.
    Shape camera;
    camera.emptySplits = false;
    Shape light = camera;
    light.spheres = true;
    light.viewType = 4;
    Shape bits = camera;
    bits.viewType = 4;
    bits.rangeSize = 512;
    // Planes that reject most of the boxes that reach them: a group begins after each rejected
    // one, and most occlusion calls come from a group's lanes.
    Shape tight = bits;
    tight.tightPlanes = true;
    tight.maxSplits = 2;
    tight.instances = 3000;
    std::vector<Case> cases = {
        {"occlusion", camera, {Host::Occlusion}},
        {"occlusion after split spheres, view type 4", light, {Host::Occlusion}},
        {"occlusion, ranges of 512, view type 4", bits, {Host::Occlusion}},
        {"occlusion, tight planes", tight, {Host::Occlusion}},
        {"returning checks of mesh LOD info", camera, {Host::CheckReturns, JobBuffer::SharedMeshLodInfo}},
        {"returning checks of visibility writes", camera, {Host::CheckReturns, JobBuffer::VisibilityMasks, 0, true}},
        {"returning checks of visibility writes, tight planes", tight,
         {Host::CheckReturns, JobBuffer::VisibilityMasks, 0, true}},
        {"check of visibility writes raises", tight, {Host::CheckRaises, JobBuffer::VisibilityMasks, 333, true}, {},
         {}, CULLKIT_EXCEPTION_INVALID_OPERATION},
        {"returning checks of LOD masks", tight, {Host::CheckReturns, JobBuffer::SharedLodMasks}},
        {"check of mesh LOD level writes raises", camera,
         {Host::CheckRaises, JobBuffer::MeshLodLevels, 41, true}, {}, {}, CULLKIT_EXCEPTION_INVALID_OPERATION},
        {"check of LOD masks raises", tight, {Host::CheckRaises, JobBuffer::SharedLodMasks, 20}, {}, {},
         CULLKIT_EXCEPTION_INVALID_OPERATION},
    };
    // LOD words for half the shared records, in a view whose size fade the front end decides: a
    // lane past them is left to the LOD step, which raises.
    Shape fading = camera;
    fading.sizeFade = true;
    const auto shortLodWords = [](VisibilityJobBuffers& job) {
        job.record().sharedLodMasks.length = kSharedRenderers / 2;
    };
    cases.push_back({"LOD words shorter than the shared set", fading, {}, {}, shortLodWords,
                     CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE});
    // One record past the LOD words, used from job index 1000 on by two instances late in each
    // range (after others read the LOD words), fades by size, and nearly every box is too small for
    // its distance: the baseline raises at the first of those instances that passes the planes; a
    // front end that read the word past the LOD words would hide that lane by its size fade instead.
    cases.push_back({"LOD words end before a record that fades by size", fading, {},
                     [range = static_cast<size_t>(fading.rangeSize)](VisibilityJobInput& in) {
                         in.view.sizeCullFactor = 1.5f;
                         SharedRendererInput& last = in.sharedRenderers[kSharedRenderers - 1];
                         last.flags = CULLKIT_RENDERER_SIZE_FADE;
                         last.lodWord = CULLKIT_NO_LOD_GROUP;
                         last.layer = in.sharedRenderers[0].layer;
                         for (size_t i = 1000; i < in.instances.size(); ++i)
                             if (i % range == 25 || i % range == 31) in.instances[i].sharedKey = last.key;
                     },
                     [](VisibilityJobBuffers& job) { job.record().sharedLodMasks.length = kSharedRenderers - 1; },
                     CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE});
    // The split spheres read through the host's check, in a view that fades by size: the front end
    // leaves the size fade to the LOD step, after the spheres' reads.
    Shape sphereFade = tight;
    sphereFade.spheres = true;
    sphereFade.viewType = 0;
    sphereFade.sizeFade = true;
    cases.push_back({"returning checks of split spheres, size fade", sphereFade,
                     {Host::CheckReturns, JobBuffer::SplitSpheres}});
    cases.push_back({"returning checks of LOD words, size fade", fading,
                     {Host::CheckReturns, JobBuffer::SharedLodMasks}});

    // Outputs that end before the last instance key, or begin after the first: the first write
    // outside them fails. Every instance writes its visibility byte, only visible ones the others.
    struct Restriction {
        const char* name;
        size_t offset;
        std::vector<int32_t> cuts;  // keys left out at the top
        int32_t minIndex;
    };
    const std::vector<Restriction> restrictions = {
        {"visibilityMasks", offsetof(CullkitInstanceVisibilityJob, visibilityMasks), {5, 25}, 10},
        {"meshLodLevels", offsetof(CullkitInstanceVisibilityJob, meshLodLevels), {150, 450}, 400},
        {"crossFadeValues", offsetof(CullkitInstanceVisibilityJob, crossFadeValues), {150, 450}, 400},
    };
    const auto viewAt = [](VisibilityJobBuffers& job, size_t offset) -> CullkitRangedBufferView& {
        return *reinterpret_cast<CullkitRangedBufferView*>(reinterpret_cast<uint8_t*>(&job.record()) + offset);
    };
    for (const Restriction& r : restrictions) {
        for (int32_t cut : r.cuts)
            cases.push_back({std::string(r.name) + " without its last " + std::to_string(cut) + " keys", bits, {}, {},
                             [=](VisibilityJobBuffers& job) { viewAt(job, r.offset).maxIndex -= cut; },
                             CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE});
        cases.push_back({std::string(r.name) + " from key " + std::to_string(r.minIndex) + " on, occlusion", camera,
                         {Host::Occlusion}, {},
                         [=](VisibilityJobBuffers& job) { viewAt(job, r.offset).minIndex = r.minIndex; },
                         CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE});
    }
    // The occlusion test disposes a buffer (and releases its pages) between two lanes. With the
    // driver as this test was written, these calls of seeds 21 and 22 come from the lanes of a
    // group, every lane 0 .. 7 among them.
    for (JobBuffer buffer : {JobBuffer::InstanceDense, JobBuffer::InstanceSparse, JobBuffer::InstanceValues,
                             JobBuffer::SharedSparse, JobBuffer::SharedRendererFlags, JobBuffer::SharedLayers,
                             JobBuffer::InstanceSceneMasks, JobBuffer::InstanceViewBits, JobBuffer::InstanceBounds,
                             JobBuffer::SplitPlanePackets, JobBuffer::SplitPacketCounts, JobBuffer::VisibilityMasks}) {
        for (int64_t call : {5, 7, 12, 18, 27, 29, 63}) {
            cases.push_back({"occlusion call " + std::to_string(call) + " disposes " + JobBufferName(buffer),
                             tight, {Host::Dispose, buffer, call}, {}, {}, kObjectDisposedException});
        }
    }
    // ... in a view with split spheres, which the front end tests for the lanes that pass the planes
    // (these calls too come from every lane of a group).
    Shape tightSpheres = tight;
    tightSpheres.spheres = true;
    const auto withReceiver = [](VisibilityJobInput& in) {
        if (in.receiverPlanes.empty()) in.receiverPlanes.push_back(ToReceiverPlane({{0.0f, 1.0f, 0.0f}, 50.0f}));
    };
    for (JobBuffer buffer : {JobBuffer::SplitSpheres, JobBuffer::ReceiverPlanes, JobBuffer::InstanceBounds,
                             JobBuffer::SharedLayers}) {
        for (int64_t call : {5, 8, 11, 17, 20, 28}) {
            cases.push_back({"split spheres, occlusion call " + std::to_string(call) + " disposes " +
                                 JobBufferName(buffer),
                             tightSpheres, {Host::Dispose, buffer, call}, withReceiver, {}, kObjectDisposedException});
        }
    }
    // A check that returns (every read of the mesh LOD info goes to the host) disposes a buffer, in a
    // view whose size fade the front end decides: the later lanes of the group, the ones it hid by
    // their size fade among them, must see the disposal where the rules read the buffer again (these
    // calls come from every lane of a group).
    Shape fadingTight = tight;
    fadingTight.viewType = 0;
    fadingTight.sizeFade = true;
    for (JobBuffer buffer : {JobBuffer::SharedLodMasks, JobBuffer::SharedLayers, JobBuffer::InstanceBounds}) {
        for (int64_t call : {5, 9, 10, 15, 22}) {
            HostPlan plan{Host::CheckDisposes, JobBuffer::SharedMeshLodInfo, call};
            plan.disposed = buffer;
            cases.push_back({"mesh LOD info check " + std::to_string(call) + " disposes " + JobBufferName(buffer),
                             fadingTight, plan, {}, {}, kObjectDisposedException});
        }
    }
    // The same with planes that keep more boxes: more lanes of a group pass the planes after the
    // disposing one, and go on from what the front end read only where the handles still stand.
    for (int64_t call : {5, 9, 17, 26, 40}) {
        cases.push_back({"split spheres, loose planes, occlusion call " + std::to_string(call) +
                             " disposes splitSpheres",
                         light, {Host::Dispose, JobBuffer::SplitSpheres, call}, withReceiver, {},
                         kObjectDisposedException});
        HostPlan plan{Host::CheckDisposes, JobBuffer::SharedMeshLodInfo, call};
        plan.disposed = JobBuffer::SharedLodMasks;
        cases.push_back({"size fade, loose planes, mesh LOD info check " + std::to_string(call) +
                             " disposes sharedLodMasks",
                         fading, plan, {}, {}, kObjectDisposedException});
    }
    // Laid lane by lane: the mesh LOD info check of the group's first lane disposes a buffer that
    // later lanes' rules read again, and which the front end read for them: the LOD words of lanes
    // it hid by their size fade (also after a lane whose own reads stand), the split spheres of
    // lanes that passed the planes; and a group that begins after the disposal must not test the
    // disposed spheres. The job ends at the first instance whose rules read the buffer again.
    struct Scripted {
        const char* name;
        const char* kinds;
        bool spheres;
        JobBuffer disposed;
        int32_t failing;
    };
    const std::vector<Scripted> scripted = {
        {"size-faded lanes after the disposal", "PMFFFFFFF", false, JobBuffer::SharedLodMasks, 2},
        {"size-faded lanes after a lane outside the planes", "PMRFFFFFF", false, JobBuffer::SharedLodMasks, 3},
        {"lanes past the planes after the disposal", "PMMMMMMMM", true, JobBuffer::SplitSpheres, 2},
        {"a group begun after the disposal", "MRMMMMMMMM", true, JobBuffer::SplitSpheres, 2},
    };
    for (const Scripted& t : scripted) {
        Shape shape;
        shape.rangeSize = 37;
        HostPlan plan{Host::CheckDisposes, JobBuffer::SharedMeshLodInfo, 1};
        plan.disposed = t.disposed;
        Case c{std::string("laid lane by lane: ") + t.name, shape, plan,
               [t](VisibilityJobInput& in) { in = ScriptedInput(t.kinds, t.spheres); }, {},
               kObjectDisposedException};
        c.failing = t.failing;
        cases.push_back(c);
    }
    RunCases(cases, {21, 22});
}

// Job indices at the top of the int32 range: the views read by job index point far below pages
// holding only their last 63 elements, which end against a guard page, so job index
// kTop - 63 + j reads element j. Limits written as sums (i + look-ahead <= end) wrap there and read
// past the range's end. At every level the job must run as it runs the same instances at 0 .. 62.
TEST_F(LaneGroups, JobIndicesNearInt32MaxStayInsideTheirViews) {
    constexpr int32_t kCount = 63;
    constexpr int32_t kTop = std::numeric_limits<int32_t>::max();
    // A multiple of 64, so the bit sets' bits keep their place in their words.
    constexpr int32_t kBase = kTop - kCount;
    static_assert(kBase % 64 == 0);
    const CpuLevel detected = cullkit::DetectCpuLevel();
    Shape shape;
    shape.instances = kCount;
    shape.rangeSize = kCount;
    shape.anchorRanges = true;
    shape.emptySplits = false;
    for (uint64_t seed : {31, 32, 33, 34}) {
        const VisibilityJobInput input = Generate(shape, seed);
        for (CpuLevel level : {CpuLevel::Sse2, CpuLevel::Avx, CpuLevel::Avx2, CpuLevel::Avx512}) {
            if (level > detected) continue;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", level " + std::to_string(static_cast<int>(level)));
            cullkit::testCpuLevelCap = level;
            const auto run = [&](int32_t first, bool top) {
                VisibilityJobBuffers job(input);
                std::vector<uint8_t> bytes;
                {
                    GuardedVisibilityJob guarded(job);
                    if (top) {
                        auto* record = reinterpret_cast<uint8_t*>(&job.record());
                        for (const RecordView& view : kVisibilityViews) {
                            if (view.indexedBy != IndexSpace::JobIndex) continue;
                            uint8_t** data = reinterpret_cast<uint8_t**>(record + view.offset);
                            if (view.kind == ViewKind::BitSet) {
                                *data -= kBase / 8;
                                reinterpret_cast<CullkitBitSetView*>(record + view.offset)->bitCount = kTop;
                            } else {
                                *data -= static_cast<size_t>(kBase) * view.elementSize;
                                // Buffer and list views keep their length at offset 8.
                                *reinterpret_cast<uint32_t*>(record + view.offset + 8) = static_cast<uint32_t>(kTop);
                            }
                        }
                    }
                    WorkStealingState stealing;
                    stealing.script = std::vector<std::pair<int32_t, int32_t>>{{first, first + kCount}};
                    JobRun r;
                    r.record = &job.record();
                    r.count = kCount;
                    r.stealing = &stealing;
                    const RunReport report = RunJob(exports(), r);
                    EXPECT_TRUE(report.ok()) << report.failures[0].message;
                    guarded.CopyBack();
                }
                for (std::span<uint8_t> s : {job.visibilityMasks(), job.meshLodLevels(), job.crossFadeValues(),
                                             job.meshLodLastLevels(), job.meshLodFadeStates()})
                    bytes.insert(bytes.end(), s.begin(), s.end());
                return bytes;
            };
            const std::vector<uint8_t> bottom = run(0, false);
            // Something drawn, so the groups reach the planes and beyond.
            EXPECT_TRUE(std::any_of(bottom.begin(), bottom.begin() + (bottom.size() - 2 * kCount) / 3,
                                    [](uint8_t b) { return b != 0 && b != kUnwritten; }));
            EXPECT_TRUE(run(kBase, true) == bottom);
        }
    }
}

}  // namespace

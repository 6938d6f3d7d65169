// The split mask of one instance in one culling view: 0 hidden, else bit (s mod 32) for every
// split s whose volume the instance's box may touch. Integer tests first (layer, flags, scene
// mask, view type), then the split planes and the shadow split spheres, and the host's occlusion
// test last.
//
// Float arithmetic is written in the exact order the results depend on; the build keeps it that
// way (no FMA contraction, no reassociation). Every comparison involving a NaN is false, and the
// code relies on that where noted.
//
// Everything here is inline: the job's driver compiles it into its per-instance loop, where the
// view's record fields stay in registers. For a range of instances the driver copies the view's
// planes, spheres and receiver planes into a SplitCache once (PrepareSplitCache); the per-instance
// tests then read the copies, four lanes at a time, and still make every checked access the rules
// make, in their order: the range checks, whose outcome cannot change within a range (the host
// narrows ranges only between ranges), were made once when the cache was filled, and each access
// keeps its safety check. A view the cache cannot take (restricted ranges, too many elements) is
// tested element by element exactly as written, checks and all.
#pragma once

#include "frame/cpu_features.h"
#include "visibility/plane_test.h"
#include "visibility/sphere_test.h"
#include "visibility/trace.h"
#include "visibility/visibility_record.h"

namespace cullkit {

namespace visibility_mask_detail {

constexpr float kInfinity = __builtin_inff();

// A receiver plane seen almost edge-on from the light would divide by nearly nothing: the cosine
// of its angle to the light's depth axis is kept at least this large (a NaN cosine too).
constexpr float kMinReceiverCosine = 0.001f;

// Bit of split s; splits 32 and above fold onto the bits of s - 32, s - 64, ...
CK_INLINE uint32 SplitBit(int32 s) { return 1u << (static_cast<uint32>(s) & 31u); }

// Signed 32-bit addition that wraps like the host's compiled code, without C++ overflow.
CK_INLINE int32 WrappingAdd(int32 a, int32 b) {
    return static_cast<int32>(static_cast<uint32>(a) + static_cast<uint32>(b));
}

// A view whose length is zero holds nothing. A negative length (no valid range either) is treated
// the same way: there is no element to read.
template <class T>
CK_INLINE bool HoldsElements(const RangedBufferView<T>& view) {
    return view.length > 0;
}

// Indices 0 .. count - 1 all pass the view's range check. The host keeps [minIndex, maxIndex]
// inside the buffer, so those elements may then be read.
template <class T>
CK_INLINE bool RangeCovers(const RangedBufferView<T>& view, int32 count) {
    return view.minIndex <= 0 && view.maxIndex >= count - 1;
}

// The cosine of a receiver plane to the light's depth axis, and the matching sine: they depend on
// the plane and the light only, so a range computes them once per plane.
struct ReceiverAngle {
    float cosA, sinA;
};

CK_INLINE ReceiverAngle ReceiverAngleOf(const LightFrame& light, const Float3& n) {
    float cosA = __builtin_fabsf((light.c0.z * n.x + light.c1.z * n.y) + light.c2.z * n.z);
    if (!(cosA >= kMinReceiverCosine)) cosA = kMinReceiverCosine;  // also replaces a NaN
    float radicand = 1.0f - cosA * cosA;
    if (radicand < 0.0f) radicand = 0.0f;
    return {cosA, __builtin_sqrtf(radicand)};
}

// How far along the light's depth axis the shadow of a sphere (centre c, radius r) reaches before
// it meets a receiver plane. A NaN never wins the minimum.
CK_INLINE float ReceiverDistance(const ReceiverPlane& plane, const ReceiverAngle& a, const Float3& c, float r) {
    const Float3 n = plane.normal;
    return ((((c.x * n.x + c.y * n.y) + c.z * n.z) + plane.distance) / a.cosA) + ((r * a.sinA) / a.cosA);
}

CK_INLINE float ClampedExtent(float m) { return m > 0.0f ? m : 0.0f; }

// Box centre in light space.
CK_INLINE Float3 LightSpaceCentre(const LightFrame& f, const Float3& c) {
    return {(f.c0.x * c.x + f.c1.x * c.y) + f.c2.x * c.z, (f.c0.y * c.x + f.c1.y * c.y) + f.c2.y * c.z,
            (f.c0.z * c.x + f.c1.z * c.y) + f.c2.z * c.z};
}

// The read check's fast path alone: true when the handle's version is current.
CK_INLINE bool ReadVersionCurrent(const SafetyHandle& handle) {
    return (LoadVersionWord(handle) & kReadVersionMask) == handle.version;
}

CK_INLINE float BoundingRadius(const AABB& box) {
    const Float3 e = box.extents;
    return __builtin_sqrtf((e.x * e.x + e.y * e.y) + e.z * e.z);
}

}  // namespace visibility_mask_detail

// ---- The views of one range, copied --------------------------------------------------------------

// Most packets, spheres and receiver planes a cache holds: a camera has one split of two packets,
// a four-cascade shadow view eight packets, four spheres and one receiver. The cache lives in the
// driver's frame, which must stay under 4 KiB (no stack probes on Windows): about 1.2 KiB here.
inline constexpr int32 kCachedSplits = 8;
inline constexpr int32 kCachedPackets = 8;
inline constexpr int32 kCachedSphereGroups = 2;  // four spheres each
inline constexpr int32 kCachedReceivers = 4;

struct SplitCache {
    // Planes: the packets in the order the splits visit them (a negative count revisits packets),
    // two to a pair; slot n is half n % 2 of pair n / 2, and its reject bits are 4n..4n + 3.
    bool planesCached;
    bool planesOnAvx;  // the eight-lane kernel, on a processor that has AVX
    int32 splitCount;
    int32 pairCount;
    int32 packetCounts[kCachedSplits];
    uint32 splitSlotBits[kCachedSplits];  // the reject bits of each split's slots
    PacketPair pairs[kCachedPackets / 2];

    // Spheres and receiver planes, with the receivers' angles to the light.
    bool spheresCached;
    int32 sphereCount;
    int32 receiverCount;
    SphereLanes spheres[kCachedSphereGroups];
    ReceiverPlane receivers[kCachedReceivers];
    visibility_mask_detail::ReceiverAngle receiverAngles[kCachedReceivers];
};

CK_INLINE void PrepareSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                                  const RangedBufferView<const int32>& packetCounts, bool avx, SplitCache& cache) {
    using namespace visibility_mask_detail;
    static_assert(kCachedPackets <= 8, "four reject bits per slot in 32 bits");
    cache.planesCached = false;
    if (kExactRulePath) return;  // the traced build tests packet by packet
    const int32 splitCount = packetCounts.length;
    if (splitCount <= 0 || splitCount > kCachedSplits || !RangeCovers(packetCounts, splitCount)) return;
    int32 cursor = 0;
    int32 slot = 0;
    for (int32 s = 0; s < splitCount; ++s) {
        const int32 count = packetCounts.data[s];
        uint32 bits = 0;
        for (int32 k = 0; k < count; ++k, ++slot) {
            const int32 p = WrappingAdd(cursor, k);
            if (slot == kCachedPackets || p < packets.minIndex || p > packets.maxIndex) return;
            StorePacket(cache.pairs[slot / 2], slot % 2, packets.data[static_cast<uint32>(p)]);
            bits |= 0xFu << (4 * slot);
        }
        cache.packetCounts[s] = count;
        cache.splitSlotBits[s] = bits;
        cursor = WrappingAdd(cursor, count);
    }
    // An odd last slot leaves half a pair: all-zero lanes, which never reject (and no split's
    // bits name them).
    if (slot % 2 != 0) StorePacket(cache.pairs[slot / 2], 1, PlanePacket{});
    cache.splitCount = splitCount;
    cache.pairCount = (slot + 1) / 2;
    cache.planesOnAvx = avx;
    cache.planesCached = true;
}

CK_INLINE void PrepareSplitSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                   const RangedBufferView<const SplitSphere>& splitSpheres,
                                   const LightFrame& lightFrame, SplitCache& cache) {
    using namespace visibility_mask_detail;
    cache.spheresCached = false;
    if (kExactRulePath) return;  // the traced build tests sphere by sphere
    const int32 sphereCount = HoldsElements(splitSpheres) ? splitSpheres.length : 0;
    const int32 receiverCount = HoldsElements(receiverPlanes) ? receiverPlanes.length : 0;
    if (sphereCount > 4 * kCachedSphereGroups || !RangeCovers(splitSpheres, sphereCount)) return;
    if (receiverCount > kCachedReceivers || !RangeCovers(receiverPlanes, receiverCount)) return;
    for (int32 r = 0; r < receiverCount; ++r) {
        cache.receivers[r] = receiverPlanes.data[r];
        cache.receiverAngles[r] = ReceiverAngleOf(lightFrame, cache.receivers[r].normal);
    }
    for (int32 g = 0; g < kCachedSphereGroups; ++g) {
        float row[5][4];
        for (int32 lane = 0; lane < 4; ++lane) {
            const int32 s = 4 * g + lane;
            const SplitSphere sphere = s < sphereCount ? splitSpheres.data[s] : SplitSphere{};
            row[0][lane] = sphere.center.x;
            row[1][lane] = sphere.center.y;
            row[2][lane] = sphere.center.z;
            row[3][lane] = sphere.radius;
            row[4][lane] = sphere.innerRadiusScale;
        }
        cache.spheres[g] = SphereLanes{LoadRow(row[0]), LoadRow(row[1]), LoadRow(row[2]), LoadRow(row[3]),
                                       LoadRow(row[4])};
    }
    cache.sphereCount = sphereCount;
    cache.receiverCount = receiverCount;
    cache.spheresCached = true;
}

// `avx`: the processor has AVX (CpuHasAvx).
CK_INLINE void PrepareSplitCache(const InstanceVisibilityJob& job, bool avx, SplitCache& cache) {
    PrepareSplitPlanes(job.splitPlanePackets, job.splitPacketCounts, avx, cache);
    PrepareSplitSpheres(job.receiverPlanes, job.splitSpheres, job.lightFrame, cache);
}

// ---- Split planes --------------------------------------------------------------------------------

// The rule as written, one checked access after the other. No split: 0.
CK_INLINE int32 TestSplitPlanesPerAccess(const RangedBufferView<const PlanePacket>& packets,
                                         const RangedBufferView<const int32>& packetCounts, const AABB& box) {
    using namespace visibility_mask_detail;
    const int32 splitCount = packetCounts.length;
    if (splitCount == 0) {
        CK_TRACE(NoSplits());
        return 0;  // no split to lie in: hidden
    }

    const BoxLanes lanes = SplatBox(box);
    uint32 result = 0;
    int32 cursor = 0;
    for (int32 s = 0; s < splitCount; ++s) {
        const int32 count = ReadElement(packetCounts, s);
        // Every packet of the split is tested, also after one rejected: the reject flags are OR-ed
        // without a branch per packet.
        uint32 rejects = 0;
        for (int32 k = 0; k < count; ++k) {
            CK_TRACE(SplitPacket(s, WrappingAdd(cursor, k)));
            const PlanePacket& packet = ReadElement(packets, WrappingAdd(cursor, k));
            // The traced build takes the scalar rule, which names each plane's signed distance.
            rejects |= kExactRulePath ? PacketRejectsScalar(packet, box) : PacketRejectsSimd(packet, lanes);
        }
        CK_TRACE(SplitPlanes(s, rejects == 0));
        if (rejects == 0) result |= SplitBit(s);  // also a count <= 0: nothing tested, the split passes
        cursor = WrappingAdd(cursor, count);      // a negative count moves the cursor back
    }
    return static_cast<int32>(result);
}

// Mask of the splits none of whose planes rejects the box. No split: 0.
CK_INLINE int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                                const RangedBufferView<const int32>& packetCounts, const SplitCache& cache,
                                const AABB& box) {
    using namespace visibility_mask_detail;
    if (!cache.planesCached) return TestSplitPlanesPerAccess(packets, packetCounts, box);
    // The rule's checked accesses: each split's count, then each of its packets. Nothing between
    // them stores or calls out, so one load of each version word serves them all (as it may for
    // plain loads); a stale handle makes them one by one, host calls in the rule's order.
    if (CK_UNLIKELY(!ReadVersionCurrent(packetCounts.safety) || !ReadVersionCurrent(packets.safety))) {
        for (int32 s = 0; s < cache.splitCount; ++s) {
            CheckRead(packetCounts.safety);
            for (int32 k = 0; k < cache.packetCounts[s]; ++k) CheckRead(packets.safety);
        }
    }
    // Every packet is tested, also after one rejected: the splits' reject bits are picked out of
    // all of them at once.
    const uint32 rejects = cache.planesOnAvx ? PairsRejectAvx(cache.pairs, cache.pairCount, box)
                                             : PairsRejectSse(cache.pairs, cache.pairCount, box);
    if (cache.splitCount == 1) return (rejects & cache.splitSlotBits[0]) == 0 ? 1 : 0;  // a camera
    uint32 result = 0;
    for (int32 s = 0; s < cache.splitCount; ++s)
        if ((rejects & cache.splitSlotBits[s]) == 0) result |= SplitBit(s);  // also a count <= 0
    return static_cast<int32>(result);
}

// ---- Split spheres -------------------------------------------------------------------------------

// The rule as written, one checked access after the other. Empty sphere list: 0.
CK_INLINE int32 TestReceiverSpheresPerAccess(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                             const RangedBufferView<const SplitSphere>& splitSpheres,
                                             const LightFrame& lightFrame, const AABB& box) {
    using namespace visibility_mask_detail;
    const Float3 c = box.center;
    const float r = BoundingRadius(box);  // sphere around the box
    float m = kInfinity;
    const int32 receiverCount = receiverPlanes.length;
    for (int32 p = 0; p < receiverCount; ++p) {
        const ReceiverPlane& plane = ReadElement(receiverPlanes, p);
        const float t = ReceiverDistance(plane, ReceiverAngleOf(lightFrame, plane.normal), c, r);
        if (t < m) m = t;  // a NaN t never wins
    }
    const float extent = ClampedExtent(m);
    CK_TRACE(ReceiverExtent(extent, receiverCount));
    if (!HoldsElements(splitSpheres)) return 0;

    const Float3 lc = LightSpaceCentre(lightFrame, c);
    uint32 result = 0;
    const int32 count = splitSpheres.length;
    for (int32 s = 0; s < count; ++s) {
        CK_TRACE(SphereBegins(s));
        const SphereVerdict verdict = TestSplitSphereScalar(ReadElement(splitSpheres, s), lc, r, extent);
        if (!verdict.keep) continue;
        result |= SplitBit(s);
        // This split covers the instance: later splits need not draw it.
        if (verdict.covers) return static_cast<int32>(result);
    }
    return static_cast<int32>(result);
}

// Mask of the split spheres the box's shadow may reach (empty sphere list: 0).
CK_INLINE int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                    const RangedBufferView<const SplitSphere>& splitSpheres,
                                    const LightFrame& lightFrame, const SplitCache& cache, const AABB& box) {
    using namespace visibility_mask_detail;
    if (!cache.spheresCached) return TestReceiverSpheresPerAccess(receiverPlanes, splitSpheres, lightFrame, box);
    const Float3 c = box.center;
    const float r = BoundingRadius(box);
    // One load of each version word for all accesses through it, as in TestSplitPlanes; the
    // receivers' checks come before the spheres'.
    if (CK_UNLIKELY(!ReadVersionCurrent(receiverPlanes.safety)))
        for (int32 p = 0; p < cache.receiverCount; ++p) CheckRead(receiverPlanes.safety);
    const bool spheresCurrent = ReadVersionCurrent(splitSpheres.safety);
    float m = kInfinity;
    for (int32 p = 0; p < cache.receiverCount; ++p) {
        const float t = ReceiverDistance(cache.receivers[p], cache.receiverAngles[p], c, r);
        if (t < m) m = t;
    }
    const float extent = ClampedExtent(m);
    if (cache.sphereCount == 0) return 0;

    const Float3 lc = LightSpaceCentre(lightFrame, c);
    const InstanceSphereLanes in{Splat(lc.x), Splat(lc.y), Splat(lc.z), Splat(r), Splat(extent)};
    uint32 result = 0;
    for (int32 g = 0; 4 * g < cache.sphereCount; ++g) {
        const int32 left = cache.sphereCount - 4 * g;
        const uint32 live = left >= 4 ? 0xFu : (1u << left) - 1u;
        const uint32 bits = TestSplitSpheresLanes(cache.spheres[g], in);
        const uint32 keep = bits & live;
        const uint32 covers = (bits >> 4) & live;
        // The spheres the rule reads: up to the first that covers the instance, or all of them.
        // Each read keeps its safety check, in sphere order.
        const int32 read = covers != 0 ? __builtin_ctz(covers) + 1 : (left >= 4 ? 4 : left);
        if (CK_UNLIKELY(!spheresCurrent))
            for (int32 k = 0; k < read; ++k) CheckRead(splitSpheres.safety);
        const uint32 readBits = read == 4 ? 0xFu : (1u << read) - 1u;
        result |= (keep & readBits) << (4 * g);  // at most 8 spheres: no split folds
        if (covers != 0) break;
    }
    return static_cast<int32>(result);
}

// ---- The mask ------------------------------------------------------------------------------------

// Layer, renderer flags, scene mask, view type, split planes, split spheres, then the host's
// occlusion test: cheapest first. `i` job index, `d` shared index, `flags` RendererFlags; `cache`
// prepared from this record.
CK_INLINE int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags,
                                  const SplitCache& cache) {
    using namespace visibility_mask_detail;
    if (job.cullingLayerMask == 0) {
        CK_TRACE(LayerMaskEmpty());
        return 0;  // sharedLayers is not read then
    }
    // d is compared unsigned; as a signed index the same test holds and messages print it signed.
    const uint8 layer = ReadElement(job.sharedLayers, static_cast<int32>(d)).layer;
    const bool layerDrawn = ((job.cullingLayerMask >> (layer & 31u)) & 1u) != 0;
    CK_TRACE(Layer(layer, job.cullingLayerMask, layerDrawn));
    if (!layerDrawn) return 0;

    if (job.rejectFlag0Renderers != 0 && (flags & kRejectFlag0) != 0) {
        CK_TRACE(RejectFlag0(flags));
        return 0;
    }

    const uint64 sceneBits = ReadElement(job.instanceSceneMasks, i);
    CK_TRACE(SceneMask(sceneBits, job.sceneCullingMask));
    if ((sceneBits & job.sceneCullingMask) == 0) return 0;

    if (job.viewType == kViewTypeViewBits) {
        const uint32 viewBit = TestBit(job.instanceViewBits, i);
        CK_TRACE(ViewBit(viewBit));
        if (viewBit == 0) return 0;
    } else if (job.viewType == kViewType1) {
        CK_TRACE(ViewTypeFlags(job.viewType, flags, (flags & kHideInViewType1) != 0));
        if ((flags & kHideInViewType1) != 0) return 0;
    } else if (job.viewType == kViewType2) {
        CK_TRACE(ViewTypeFlags(job.viewType, flags, (flags & kHideInViewType2) != 0));
        if ((flags & kHideInViewType2) != 0) return 0;
    }

    const AABB& box = ReadElement(job.instanceBounds, i);

    const int32 splitMask = TestSplitPlanes(job.splitPlanePackets, job.splitPacketCounts, cache, box);
    if (splitMask == 0) return 0;

    int32 mask = splitMask;
    if (HoldsElements(job.splitSpheres)) {
        const int32 sphereMask = TestReceiverSpheres(job.receiverPlanes, job.splitSpheres, job.lightFrame, cache, box);
        CK_TRACE(SplitMasks(splitMask, sphereMask));
        mask = splitMask & sphereMask;
        if (mask == 0) return 0;
    }

    if (job.occlusionTestHandle != 0) {
        // The host gets the address of a copy, never of its buffer, in the header's type.
        CullkitAABB copy;
        __builtin_memcpy(&copy, &box, sizeof copy);
        const uint32 answer = g_hostTable.OcclusionTestAABB_Injected(job.occlusionTestHandle, &copy);
        CK_TRACE(Occlusion(answer));
        if ((answer & 1u) == 0) return 0;
    }
    return mask;
}

}  // namespace cullkit

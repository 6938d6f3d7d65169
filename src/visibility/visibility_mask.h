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
// view's record fields stay in registers. Within a range of instances the split tests read the
// view's planes, spheres and receiver planes from copies in a SplitCache, four lanes at a time.
// The copies are taken when the first instance of the range reaches the test that reads them, and
// only once that test's checked accesses would pass: every element in range (the host narrows
// ranges only between ranges, so this holds for the whole range) and every handle current. A
// handle that is not current sends the rest of the range through the tests as written, each
// element read through its checked view in the rules' order; so does a view the cache cannot take
// (restricted ranges, too many elements). Later instances use the copies only while the handles
// stay current: a host call (the occlusion test, a check function that returns) may dispose a
// buffer, and the next access must see it.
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
CK_INLINE bool HoldsElements(const CullkitRangedBufferView& view) { return view.length > 0; }

// Indices 0 .. count - 1 all pass the view's range check. The host keeps [minIndex, maxIndex]
// inside the buffer, so those elements may then be read.
CK_INLINE bool RangeCovers(const CullkitRangedBufferView& view, int32 count) {
    return view.minIndex <= 0 && view.maxIndex >= count - 1;
}

// The cosine of a receiver plane to the light's depth axis, and the matching sine: they depend on
// the plane and the light only, so a range computes them once per plane.
struct ReceiverAngle {
    float cosA, sinA;
};

CK_INLINE ReceiverAngle ReceiverAngleOf(const LightFrame& light, const Float3& n) {
    float cosA = __builtin_fabsf((light[2] * n[0] + light[5] * n[1]) + light[8] * n[2]);  // the columns' z
    if (!(cosA >= kMinReceiverCosine)) cosA = kMinReceiverCosine;                         // also replaces a NaN
    float radicand = 1.0f - cosA * cosA;
    if (radicand < 0.0f) radicand = 0.0f;
    return {cosA, __builtin_sqrtf(radicand)};
}

// Bit k: plane k of the packet has a number other than +-0. A plane of zeros never rejects a box
// (its v is +-0, or NaN where the box holds an infinity or a NaN), so a test may pass over it.
CK_INLINE uint32 NonZeroPlanes(const PlanePacket& p) {
    M32x4 nonZero = Load<F32x4>(PacketRows(p)) != F32x4{};  // a NaN compares unequal: not zero
    for (int32 r = 1; r < 7; ++r) nonZero |= Load<F32x4>(PacketRows(p) + 4 * r) != F32x4{};
    return LaneBits(nonZero);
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

// What a range knows about its copies of one group of views.
enum class CacheState : uint8 {
    Unprepared,  // no instance of the range has reached the test yet
    Cached,      // copied while every handle was current; used while they stay current
    Uncached,    // the rest of the range reads the views element by element, checks and all
};

struct SplitCache {
    // Planes: the packets in the order the splits visit them (a negative count revisits packets),
    // two to a pair; slot n is half n % 2 of pair n / 2, and its reject bits are 4n..4n + 3.
    CacheState planes;
    int32 splitCount;
    int32 pairCount;
    int32 packetCounts[kCachedSplits];
    uint32 splitSlotBits[kCachedSplits];   // the reject bits of each split's slots
    uint32 splitPlaneBits[kCachedSplits];  // the same without the planes whose seven numbers are all 0
    PacketPair pairs[kCachedPackets / 2];

    // Spheres and receiver planes, with the receivers' angles to the light.
    CacheState spheres;
    int32 sphereCount;
    int32 receiverCount;
    SphereLanes sphereLanes[kCachedSphereGroups];
    ReceiverPlane receivers[kCachedReceivers];
    visibility_mask_detail::ReceiverAngle receiverAngles[kCachedReceivers];
};

// A range's cache before its first instance: nothing copied, nothing read.
CK_INLINE void ResetSplitCache(SplitCache& cache) {
    cache.planes = CacheState::Unprepared;
    cache.spheres = CacheState::Unprepared;
}

// Called when the first instance of a range reaches the plane test, where the rules read the
// first packet count. Copies counts and packets only if every read the test makes would pass its
// range check and the handles are current now; otherwise the range goes on without copies.
// Out of line: it runs once per range, and its locals stay out of the per-instance loop's frame.
__attribute__((noinline)) inline void PrepareSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                                                         const RangedBufferView<const int32>& packetCounts,
                                                         SplitCache& cache) {
    using namespace visibility_mask_detail;
    static_assert(kCachedPackets <= 8, "four reject bits per slot in 32 bits");
    cache.planes = CacheState::Uncached;
    if (kExactRulePath) return;  // the traced build tests packet by packet
    const int32 splitCount = packetCounts.length;
    if (splitCount <= 0 || splitCount > kCachedSplits || !RangeCovers(packetCounts, splitCount)) return;
    if (!HandleStandsNow(packetCounts.safety)) return;  // the counts may not be read yet
    // Counts first: they say which packets the splits read, and whether any at all.
    int32 cursor = 0;
    int32 slots = 0;
    for (int32 s = 0; s < splitCount; ++s) {
        const int32 count = packetCounts.Data()[s];
        for (int32 k = 0; k < count; ++k, ++slots) {
            const int32 p = WrappingAdd(cursor, k);
            if (slots == kCachedPackets || p < packets.minIndex || p > packets.maxIndex) return;
        }
        cache.packetCounts[s] = count;
        cursor = WrappingAdd(cursor, count);
    }
    if (slots > 0 && !HandleStandsNow(packets.safety)) return;  // the packets may not be read yet
    cursor = 0;
    int32 slot = 0;
    for (int32 s = 0; s < splitCount; ++s) {
        const int32 count = cache.packetCounts[s];
        uint32 bits = 0;
        uint32 planeBits = 0;
        for (int32 k = 0; k < count; ++k, ++slot) {
            const PlanePacket& packet = packets.Data()[static_cast<uint32>(WrappingAdd(cursor, k))];
            StorePacket(cache.pairs[slot / 2], slot % 2, packet);
            bits |= 0xFu << (4 * slot);
            planeBits |= NonZeroPlanes(packet) << (4 * slot);
        }
        cache.splitSlotBits[s] = bits;
        cache.splitPlaneBits[s] = planeBits;
        cursor = WrappingAdd(cursor, count);
    }
    // An odd last slot leaves half a pair: all-zero lanes, which never reject (and no split's
    // bits name them).
    if (slot % 2 != 0) StorePacket(cache.pairs[slot / 2], 1, PlanePacket{});
    cache.splitCount = splitCount;
    cache.pairCount = (slot + 1) / 2;
    cache.planes = CacheState::Cached;
}

// Called when the first instance of a range reaches the sphere test (the split spheres are not
// empty), where the rules read the receiver planes and then the spheres. Copies them only if every
// read would pass its range check and both handles are current now.
__attribute__((noinline)) inline void PrepareSplitSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                                          const RangedBufferView<const SplitSphere>& splitSpheres,
                                                          const LightFrame& lightFrame, SplitCache& cache) {
    using namespace visibility_mask_detail;
    cache.spheres = CacheState::Uncached;
    if (kExactRulePath) return;  // the traced build tests sphere by sphere
    const int32 sphereCount = HoldsElements(splitSpheres) ? splitSpheres.length : 0;
    const int32 receiverCount = HoldsElements(receiverPlanes) ? receiverPlanes.length : 0;
    if (sphereCount > 4 * kCachedSphereGroups || !RangeCovers(splitSpheres, sphereCount)) return;
    if (receiverCount > kCachedReceivers || !RangeCovers(receiverPlanes, receiverCount)) return;
    if (receiverCount > 0 && !HandleStandsNow(receiverPlanes.safety)) return;
    if (sphereCount > 0 && !HandleStandsNow(splitSpheres.safety)) return;
    for (int32 r = 0; r < receiverCount; ++r) {
        cache.receivers[r] = receiverPlanes.Data()[r];
        cache.receiverAngles[r] = ReceiverAngleOf(lightFrame, cache.receivers[r].normal);
    }
    for (int32 g = 0; g < kCachedSphereGroups; ++g) {
        float row[5][4];
        for (int32 lane = 0; lane < 4; ++lane) {
            const int32 s = 4 * g + lane;
            const SplitSphere sphere = s < sphereCount ? splitSpheres.Data()[s] : SplitSphere{};
            row[0][lane] = sphere.center[0];
            row[1][lane] = sphere.center[1];
            row[2][lane] = sphere.center[2];
            row[3][lane] = sphere.radius;
            row[4][lane] = sphere.innerRadiusScale;
        }
        cache.sphereLanes[g] = SphereLanes{Load<F32x4>(row[0]), Load<F32x4>(row[1]), Load<F32x4>(row[2]),
                                           Load<F32x4>(row[3]), Load<F32x4>(row[4])};
    }
    cache.sphereCount = sphereCount;
    cache.receiverCount = receiverCount;
    cache.spheres = CacheState::Cached;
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
            // The traced build takes one lane at a time, which names each plane's signed distance.
            rejects |= kExactRulePath ? PacketRejects(packet, SplatBox<float>(box))
                                      : PacketRejects(packet, SplatBox<F32x4>(box));
        }
        CK_TRACE(SplitPlanes(s, rejects == 0));
        if (rejects == 0) result |= SplitBit(s);  // also a count <= 0: nothing tested, the split passes
        cursor = WrappingAdd(cursor, count);      // a negative count moves the cursor back
    }
    return static_cast<int32>(result);
}

// Mask of the splits none of whose planes rejects the box. No split: 0. `standing`: the handles of the
// range that passed (StandingHandles or KnownStanding).
template <class Standing>
CK_INLINE int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                                const RangedBufferView<const int32>& packetCounts, SplitCache& cache, const AABB& box,
                                Standing& standing) {
    using namespace visibility_mask_detail;
    if (CK_UNLIKELY(cache.planes == CacheState::Unprepared)) PrepareSplitPlanes(packets, packetCounts, cache);
    if (!kExactRulePath && CK_LIKELY(cache.planes == CacheState::Cached)) {  // the traced build never copies
        // The rule's checked accesses are each split's count, then each of its packets. Their
        // range checks passed when the copies were taken, and their handles are checked once
        // for all of them: nothing between them calls out.
        // No packet to read (every count 0 or less) counts as passed for the packets.
        if (cache.pairCount == 0) standing.bits |= job_view::kSplitPlanePackets;
        if (CK_LIKELY(ReadHandleStands<job_view::kSplitPacketCounts>(standing, packetCounts.safety) &&
                      ReadHandleStands<job_view::kSplitPlanePackets>(standing, packets.safety))) {
            // Every packet is tested, also after one rejected: the splits' reject bits are picked
            // out of all of them at once.
            const uint32 rejects = PairsReject(cache.pairs, cache.pairCount, box);
            if (cache.splitCount == 1) return (rejects & cache.splitSlotBits[0]) == 0 ? 1 : 0;  // a camera
            uint32 result = 0;
            for (int32 s = 0; s < cache.splitCount; ++s)
                if ((rejects & cache.splitSlotBits[s]) == 0) result |= SplitBit(s);  // also a count <= 0
            return static_cast<int32>(result);
        }
        // A handle changed since the copies were taken (a host call disposed the buffer, or
        // another thread did): from here on the accesses are made one by one, host calls first.
        cache.planes = CacheState::Uncached;
    }
    const int32 result = TestSplitPlanesPerAccess(packets, packetCounts, box);
    standing.bits = 0;  // its checks may have called the host
    return result;
}

// ---- Split spheres -------------------------------------------------------------------------------

// The rule as written, one checked access after the other. Empty sphere list: 0.
CK_INLINE int32 TestReceiverSpheresPerAccess(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                             const RangedBufferView<const SplitSphere>& splitSpheres,
                                             const LightFrame& lightFrame, const AABB& box) {
    using namespace visibility_mask_detail;
    const BoxLanes<float> b = SplatBox<float>(box);
    const float r = BoundingRadius(b);  // sphere around the box
    float m = kInfinity;
    const int32 receiverCount = receiverPlanes.length;
    for (int32 p = 0; p < receiverCount; ++p) {
        const ReceiverPlane& plane = ReadElement(receiverPlanes, p);
        const ReceiverAngle angle = ReceiverAngleOf(lightFrame, plane.normal);
        m = NearerReceiver(m, ReceiverDistance(b, r, plane, angle.cosA, angle.sinA));
    }
    const float extent = ClampedExtent(m);
    CK_TRACE(ReceiverExtent(extent, receiverCount));
    if (!HoldsElements(splitSpheres)) return 0;

    const LightSpacePoint<float> lc = LightSpaceCentre(lightFrame, b);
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
                                    const LightFrame& lightFrame, SplitCache& cache, const AABB& box,
                                    StandingHandles& standing) {
    using namespace visibility_mask_detail;
    if (CK_UNLIKELY(cache.spheres == CacheState::Unprepared))
        PrepareSplitSpheres(receiverPlanes, splitSpheres, lightFrame, cache);
    if (!kExactRulePath && CK_LIKELY(cache.spheres == CacheState::Cached)) {
        // One load of each version word for all accesses through it, as in TestSplitPlanes.
        if (CK_LIKELY(
                (cache.receiverCount == 0 ||
                 ReadHandleStands<job_view::kReceiverPlanes>(standing, receiverPlanes.safety)) &&
                (cache.sphereCount == 0 || ReadHandleStands<job_view::kSplitSpheres>(standing, splitSpheres.safety)))) {
            const BoxLanes<float> b = SplatBox<float>(box);
            const float r = BoundingRadius(b);
            float m = kInfinity;
            for (int32 p = 0; p < cache.receiverCount; ++p)
                m = NearerReceiver(m, ReceiverDistance(b, r, cache.receivers[p], cache.receiverAngles[p].cosA,
                                                       cache.receiverAngles[p].sinA));
            const float extent = ClampedExtent(m);
            if (cache.sphereCount == 0) return 0;

            const LightSpacePoint<float> lc = LightSpaceCentre(lightFrame, b);
            const LightSpacePoint<F32x4> lanes{Splat<F32x4>(lc.x), Splat<F32x4>(lc.y), Splat<F32x4>(lc.z)};
            const F32x4 rLanes = Splat<F32x4>(r), extentLanes = Splat<F32x4>(extent);
            uint32 result = 0;
            for (int32 g = 0; 4 * g < cache.sphereCount; ++g) {
                const int32 left = cache.sphereCount - 4 * g;
                const uint32 live = left >= 4 ? 0xFu : (1u << left) - 1u;
                const uint32 bits = TestSplitSpheresLanes(cache.sphereLanes[g], lanes, rLanes, extentLanes);
                const uint32 covers = (bits >> 4) & live;
                // The spheres up to the first that covers the instance, or all of them.
                const uint32 examined = covers != 0 ? (covers ^ (covers - 1u)) : live;
                result |= (bits & examined) << (4 * g);  // at most 8 spheres: no split folds
                if (covers != 0) break;
            }
            return static_cast<int32>(result);
        }
        cache.spheres = CacheState::Uncached;  // a handle changed: element by element from here on
    }
    const int32 result = TestReceiverSpheresPerAccess(receiverPlanes, splitSpheres, lightFrame, box);
    standing.bits = 0;  // its checks may have called the host
    return result;
}

// The host's occlusion test of a box whose split tests left `mask` (not 0).
template <class Standing>
CK_INLINE int32 OcclusionStep(const InstanceVisibilityJob& job, const AABB& box, int32 mask, Standing& standing) {
    if (job.occlusionTestHandle != 0) {
        // The host gets the address of a copy, never of its buffer, in the header's type.
        CullkitAABB copy;
        __builtin_memcpy(&copy, &box, sizeof copy);
        const uint8 answer = g_hostTable.OcclusionTestAABB_Injected(job.occlusionTestHandle, &copy);
        CK_TRACE(Occlusion(answer));
        standing.bits = 0;  // the host may have disposed any buffer: each handle again at its next access
        if ((answer & 1u) == 0) return 0;
    }
    return mask;
}

// After the split planes: the split spheres, then the host's occlusion test. `box` the instance's
// bounds (a copy), `splitMask` the split plane test's mask, not 0.
template <class Standing>
CK_INLINE int32 FinishVisibility(const InstanceVisibilityJob& job, const AABB& box, int32 splitMask, SplitCache& cache,
                                 Standing& standing) {
    using namespace visibility_mask_detail;
    int32 mask = splitMask;
    if (HoldsElements(SplitSpheres(job))) {
        const int32 sphereMask = TestReceiverSpheres(ReceiverPlanes(job), SplitSpheres(job), job.lightFrame, cache, box,
                                                     static_cast<StandingHandles&>(standing));
        CK_TRACE(SplitMasks(splitMask, sphereMask));
        mask = splitMask & sphereMask;
        if (mask == 0) return 0;
    }
    return OcclusionStep(job, box, mask, standing);
}

// ---- The mask ------------------------------------------------------------------------------------

// Layer, renderer flags, scene mask, view type, split planes, split spheres, then the host's
// occlusion test: cheapest first. `i` job index, `d` shared index, `flags` RendererFlags; `cache`
// the range's copies of this record's split views (ResetSplitCache before the range's first
// instance); `standing` the handles of the range that passed (StandingHandles, or KnownStanding for
// views read before the spheres and the occlusion test).
template <class Standing>
CK_INLINE int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags, SplitCache& cache,
                                  Standing& standing) {
    using namespace visibility_mask_detail;
    if (job.cullingLayerMask == 0) {
        CK_TRACE(LayerMaskEmpty());
        return 0;  // sharedLayers is not read then
    }
    // d is compared unsigned; as a signed index the same test holds and messages print it signed.
    const uint8 layer =
        ReadElement<job_view::kSharedLayers>(standing, SharedLayers(job), static_cast<int32>(d))[kLayerByte];
    const bool layerDrawn = LayerBit<uint32>(layer, job.cullingLayerMask) != 0;
    CK_TRACE(Layer(layer, job.cullingLayerMask, layerDrawn));
    if (!layerDrawn) return 0;

    if (HidingFlags<uint32>(flags, FlagsHidingBeforeScene(job)) != 0) {
        CK_TRACE(RejectFlag0(flags));
        return 0;
    }

    const uint64 sceneBits = ReadElement<job_view::kInstanceSceneMasks>(standing, InstanceSceneMasks(job), i);
    CK_TRACE(SceneMask(sceneBits, job.sceneCullingMask));
    if (SharedSceneBits(sceneBits, job.sceneCullingMask) == 0) return 0;

    if (job.viewType == kViewTypeViewBits) {
        const uint32 viewBit = TestBit<job_view::kInstanceViewBits>(standing, InstanceViewBits(job), i);
        CK_TRACE(ViewBit(viewBit));
        if (viewBit == 0) return 0;
    } else if (const uint32 hiding = FlagsHidingInViewType(job.viewType); hiding != 0) {
        const bool hidden = HidingFlags<uint32>(flags, hiding) != 0;
        CK_TRACE(ViewTypeFlags(job.viewType, flags, hidden));
        if (hidden) return 0;
    }

    // A copy, taken at its access: the split tests' checks and the occlusion test may call the
    // host, which may dispose the bounds (and release their memory) before the box is used again.
    const AABB box = ReadElement<job_view::kInstanceBounds>(standing, InstanceBounds(job), i);

    const int32 splitMask = TestSplitPlanes(SplitPlanePackets(job), SplitPacketCounts(job), cache, box, standing);
    if (splitMask == 0) return 0;
    return FinishVisibility(job, box, splitMask, cache, standing);
}

}  // namespace cullkit

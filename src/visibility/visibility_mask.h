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
// view's record fields stay in registers. This is the exact per-instance path: each element read
// through its checked view in the rules' order, one instance and one plane or sphere at a time.
// The lane pipeline (lane_group.h) reads the view's planes, spheres and receiver planes from
// copies in a SplitCache instead. The copies are taken when the first instance of a range reaches
// the test that reads them, and only once that test's checked accesses would pass: every element
// in range (the host narrows ranges only between ranges, so this holds for the whole range) and
// every handle current; a view the cache cannot take (restricted ranges, too many elements)
// leaves the range to this path. The pipeline uses the copies only while the handles stay
// current: a host call (the occlusion test, a check function that returns) may dispose a buffer,
// and the next access must see it.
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
    // two to a pair; slot n is half n % 2 of pair n / 2, and its planes' bits are 4n..4n + 3.
    CacheState planes;
    int32 splitCount;
    int32 pairCount;
    int32 packetCounts[kCachedSplits];
    uint32 splitPlaneBits[kCachedSplits];  // each split's planes but those whose seven numbers are all 0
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
    cache.pairCount = 0;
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
        uint32 planeBits = 0;
        for (int32 k = 0; k < count; ++k, ++slot) {
            const PlanePacket& packet = packets.Data()[static_cast<uint32>(WrappingAdd(cursor, k))];
            StorePacket(cache.pairs[slot / 2], slot % 2, packet);
            planeBits |= NonZeroPlanes(packet) << (4 * slot);
        }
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

// Mask of the splits none of whose planes rejects the box. No split: 0. The rule as written, one
// checked access after the other, one plane at a time. `standing`: the handles of the range that
// passed (StandingHandles or KnownStanding). The range's copies for the lane pipeline are taken
// where its first instance reaches this test, once its reads would pass (PrepareSplitPlanes).
template <class Standing>
CK_INLINE int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                                const RangedBufferView<const int32>& packetCounts, SplitCache& cache, const AABB& box,
                                Standing& standing) {
    using namespace visibility_mask_detail;
    if (CK_UNLIKELY(cache.planes == CacheState::Unprepared)) PrepareSplitPlanes(packets, packetCounts, cache);
    // No packet to read (every count 0 or less) counts as passed for the packets, which the lane
    // pipeline asks for with the other handles it reads through.
    if (cache.planes == CacheState::Cached && cache.pairCount == 0) standing.bits |= job_view::kSplitPlanePackets;
    const int32 splitCount = packetCounts.length;
    if (splitCount == 0) {
        CK_TRACE(NoSplits());
        return 0;  // no split to lie in: hidden
    }

    const BoxLanes<float> b = SplatBox<float>(box);
    uint32 result = 0;
    int32 cursor = 0;
    for (int32 s = 0; s < splitCount; ++s) {
        const int32 count = ReadElement<job_view::kSplitPacketCounts>(standing, packetCounts, s);
        // Every packet of the split is tested, also after one rejected: the reject flags are OR-ed
        // without a branch per packet.
        uint32 rejects = 0;
        for (int32 k = 0; k < count; ++k) {
            CK_TRACE(SplitPacket(s, WrappingAdd(cursor, k)));
            rejects |= PacketRejects(ReadElement<job_view::kSplitPlanePackets>(standing, packets, WrappingAdd(cursor, k)), b);
        }
        CK_TRACE(SplitPlanes(s, rejects == 0));
        if (rejects == 0) result |= SplitBit(s);  // also a count <= 0: nothing tested, the split passes
        cursor = WrappingAdd(cursor, count);      // a negative count moves the cursor back
    }
    return static_cast<int32>(result);
}

// ---- Split spheres -------------------------------------------------------------------------------

// Mask of the split spheres the box's shadow may reach (empty sphere list: 0). The rule as written,
// one checked access after the other, one sphere at a time. The range's copies for the lane
// pipeline are taken where its first instance reaches this test (PrepareSplitSpheres).
CK_INLINE int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                    const RangedBufferView<const SplitSphere>& splitSpheres,
                                    const LightFrame& lightFrame, SplitCache& cache, const AABB& box,
                                    StandingHandles& standing) {
    using namespace visibility_mask_detail;
    if (CK_UNLIKELY(cache.spheres == CacheState::Unprepared))
        PrepareSplitSpheres(receiverPlanes, splitSpheres, lightFrame, cache);
    const BoxLanes<float> b = SplatBox<float>(box);
    const float r = BoundingRadius(b);  // sphere around the box
    float m = kInfinity;
    const int32 receiverCount = receiverPlanes.length;
    for (int32 p = 0; p < receiverCount; ++p) {
        const ReceiverPlane& plane = ReadElement<job_view::kReceiverPlanes>(standing, receiverPlanes, p);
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
        const SphereVerdict verdict =
            TestSplitSphereScalar(ReadElement<job_view::kSplitSpheres>(standing, splitSpheres, s), lc, r, extent);
        if (!verdict.keep) continue;
        result |= SplitBit(s);
        // This split covers the instance: later splits need not draw it.
        if (verdict.covers) return static_cast<int32>(result);
    }
    return static_cast<int32>(result);
}

}  // namespace cullkit

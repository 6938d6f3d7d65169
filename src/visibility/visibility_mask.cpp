// The split mask of one instance: integer tests first (layer, flags, scene mask, view type), then
// the split planes and the shadow split spheres, and the host's occlusion test last.
//
// Float arithmetic is written in the exact order the results depend on; the build keeps it that
// way (no FMA contraction, no reassociation). Every comparison involving a NaN is false, and the
// code relies on that where noted.
#include "visibility/visibility_mask.h"

#include "visibility/plane_test.h"

namespace cullkit {

namespace {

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

// The larger of two values, where a NaN gives way to the other one (both NaN: NaN).
CK_INLINE float MaxSkippingNaN(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? a : b;
}

// How far along the light's depth axis the shadow of the instance's bounding sphere (centre c,
// radius r) reaches before it meets the nearest receiver plane; +infinity without receivers.
float ReceiverExtent(const RangedBufferView<const ReceiverPlane>& receiverPlanes, const LightFrame& light,
                     const Float3& c, float r) {
    float m = kInfinity;
    const int32 count = receiverPlanes.length;
    for (int32 p = 0; p < count; ++p) {
        const ReceiverPlane& plane = ReadElement(receiverPlanes, p);
        const Float3 n = plane.normal;
        float cosA = __builtin_fabsf((light.c0.z * n.x + light.c1.z * n.y) + light.c2.z * n.z);
        if (!(cosA >= kMinReceiverCosine)) cosA = kMinReceiverCosine;  // also replaces a NaN
        float radicand = 1.0f - cosA * cosA;
        if (radicand < 0.0f) radicand = 0.0f;
        const float sinA = __builtin_sqrtf(radicand);
        const float t = ((((c.x * n.x + c.y * n.y) + c.z * n.z) + plane.distance) / cosA) + ((r * sinA) / cosA);
        if (t < m) m = t;  // a NaN t never wins
    }
    return m > 0.0f ? m : 0.0f;
}

}  // namespace

int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                      const RangedBufferView<const int32>& packetCounts, const AABB& box) {
    const int32 splitCount = packetCounts.length;
    if (splitCount == 0) return 0;  // no split to lie in: hidden

    const BoxLanes lanes = SplatBox(box);
    uint32 result = 0;
    int32 cursor = 0;
    for (int32 s = 0; s < splitCount; ++s) {
        const int32 count = ReadElement(packetCounts, s);
        // Every packet of the split is tested, also after one rejected: the reject flags are OR-ed
        // without a branch per packet.
        uint32 rejects = 0;
        for (int32 k = 0; k < count; ++k)
            rejects |= PacketRejectsSimd(ReadElement(packets, WrappingAdd(cursor, k)), lanes);
        if (rejects == 0) result |= SplitBit(s);  // also a count <= 0: nothing tested, the split passes
        cursor = WrappingAdd(cursor, count);      // a negative count moves the cursor back
    }
    return static_cast<int32>(result);
}

int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                          const RangedBufferView<const SplitSphere>& splitSpheres, const LightFrame& lightFrame,
                          const AABB& box) {
    const Float3 c = box.center;
    const Float3 e = box.extents;
    const float r = __builtin_sqrtf((e.x * e.x + e.y * e.y) + e.z * e.z);  // sphere around the box
    const float extent = ReceiverExtent(receiverPlanes, lightFrame, c, r);
    if (!HoldsElements(splitSpheres)) return 0;

    // Box centre in light space.
    const LightFrame& f = lightFrame;
    const Float3 lc = {(f.c0.x * c.x + f.c1.x * c.y) + f.c2.x * c.z, (f.c0.y * c.x + f.c1.y * c.y) + f.c2.y * c.z,
                       (f.c0.z * c.x + f.c1.z * c.y) + f.c2.z * c.z};

    uint32 result = 0;
    const int32 count = splitSpheres.length;
    for (int32 s = 0; s < count; ++s) {
        const SplitSphere& sphere = ReadElement(splitSpheres, s);
        const float dx = lc.x - sphere.center.x;
        const float dy = lc.y - sphere.center.y;
        const float dz = lc.z - sphere.center.z;
        const float lateralSq = dx * dx + dy * dy;
        const float reach = r + sphere.radius;
        // The split sphere extended toward the light into a half-infinite cylinder: the instance's
        // sphere must come within R of its axis, and beyond the centre (dz > 0) overlap the sphere.
        const float k = reach * reach - lateralSq;
        if (k < 0.0f) continue;                // a NaN K does not skip
        if (dz > 0.0f && dz * dz > k) continue;  // nor does a NaN dz
        result |= SplitBit(s);

        // Wholly inside the inner sphere, also once moved away from the light by the receiver
        // extent: this split covers the instance, later splits need not draw it.
        const float inner = sphere.radius * sphere.innerRadiusScale - r;
        if (inner > 0.0f) {
            const float d1 = dz * dz + lateralSq;
            const float moved = dz + extent;
            const float d2 = moved * moved + lateralSq;
            if (inner * inner > MaxSkippingNaN(d1, d2)) return static_cast<int32>(result);
        }
    }
    return static_cast<int32>(result);
}

int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags) {
    if (job.cullingLayerMask == 0) return 0;  // sharedLayers is not read then
    // d is compared unsigned; as a signed index the same test holds and messages print it signed.
    const uint8 layer = ReadElement(job.sharedLayers, static_cast<int32>(d)).layer;
    if (((job.cullingLayerMask >> (layer & 31u)) & 1u) == 0) return 0;

    if (job.rejectFlag0Renderers != 0 && (flags & kRejectFlag0) != 0) return 0;

    if ((ReadElement(job.instanceSceneMasks, i) & job.sceneCullingMask) == 0) return 0;

    if (job.viewType == 4) {
        if (TestBit(job.instanceViewBits, i) == 0) return 0;
    } else if (job.viewType == 1) {
        if ((flags & kHideInViewType1) != 0) return 0;
    } else if (job.viewType == 2) {
        if ((flags & kHideInViewType2) != 0) return 0;
    }

    // A stack copy: the geometric tests read it, and the host's occlusion test gets its address.
    AABB box = ReadElement(job.instanceBounds, i);

    const int32 splitMask = TestSplitPlanes(job.splitPlanePackets, job.splitPacketCounts, box);
    if (splitMask == 0) return 0;

    int32 mask = splitMask;
    if (HoldsElements(job.splitSpheres)) {
        mask = splitMask & TestReceiverSpheres(job.receiverPlanes, job.splitSpheres, job.lightFrame, box);
        if (mask == 0) return 0;
    }

    if (job.occlusionTestHandle != 0) {
        if ((g_hostTable.OcclusionTestAABB_Injected(job.occlusionTestHandle, &box) & 1u) == 0) return 0;
    }
    return mask;
}

}  // namespace cullkit

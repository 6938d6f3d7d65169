// Box-versus-plane test of one PlanePacket: four planes at once.
//
// Lane k rejects the box when the box lies wholly on the negative side of plane k:
//   v = (((cx*nX + cy*nY) + cz*nZ) + d) + ((ex*aX + ey*aY) + ez*aZ) < 0
// with a = |n| precomputed in the packet. The order of the additions is part of the rule (every
// result must match bit for bit), so both forms below spell it out and the build keeps
// contraction into FMA off. v = 0 (a box touching the plane from inside) and a NaN v keep the box;
// an all-zero lane gives v = 0 and so never rejects.
//
// The SIMD form uses the compiler's vector extensions rather than <xmmintrin.h>, whose GCC
// version drags in <stdlib.h> through mm_malloc.h. On x86-64 the four-float vectors are SSE
// registers: the kernel is movups/mulps/addps/cmpltps/movmskps, SSE2 baseline on both targets.
// The scalar rule stands beside it so tests can compare the two bit for bit.
#pragma once

#include "visibility/visibility_record.h"

namespace cullkit {

// Bit k set: lane k rejects. The scalar rule, one lane after the other.
CK_INLINE uint32 PacketRejectsScalar(const PlanePacket& p, const AABB& box) {
    const Float3 c = box.center;
    const Float3 e = box.extents;
    uint32 rejects = 0;
    for (int32 k = 0; k < 4; ++k) {
        const float centre = ((c.x * p.normalX[k] + c.y * p.normalY[k]) + c.z * p.normalZ[k]) + p.distance[k];
        const float reach = (e.x * p.absNormalX[k] + e.y * p.absNormalY[k]) + e.z * p.absNormalZ[k];
        const float v = centre + reach;
        if (v < 0.0f) rejects |= 1u << k;  // false for NaN
    }
    return rejects;
}

// Four float lanes in one SSE register. The unaligned variant reads packet rows wherever the host
// put them (a PlanePacket is only 4-byte aligned).
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes4Unaligned __attribute__((vector_size(16), aligned(4)));
typedef int LaneMask4 __attribute__((vector_size(16)));

// The box, each coordinate broadcast to four lanes once per instance.
struct BoxLanes {
    Lanes4 cx, cy, cz, ex, ey, ez;
};

CK_INLINE Lanes4 Splat(float x) { return Lanes4{x, x, x, x}; }

CK_INLINE BoxLanes SplatBox(const AABB& box) {
    return BoxLanes{Splat(box.center.x),  Splat(box.center.y),  Splat(box.center.z),
                    Splat(box.extents.x), Splat(box.extents.y), Splat(box.extents.z)};
}

CK_INLINE Lanes4 LoadRow(const float (&row)[4]) { return *reinterpret_cast<const Lanes4Unaligned*>(row); }

// Bit k set: lane k rejects. Same rule and order as PacketRejectsScalar, four lanes per step.
CK_INLINE uint32 PacketRejectsSimd(const PlanePacket& p, const BoxLanes& b) {
    const Lanes4 centre = ((b.cx * LoadRow(p.normalX) + b.cy * LoadRow(p.normalY)) + b.cz * LoadRow(p.normalZ)) +
                          LoadRow(p.distance);
    const Lanes4 reach = (b.ex * LoadRow(p.absNormalX) + b.ey * LoadRow(p.absNormalY)) + b.ez * LoadRow(p.absNormalZ);
    const Lanes4 v = centre + reach;
    // Ordered less-than (cmpltps): a NaN lane compares false and keeps the box.
    const LaneMask4 below = v < Lanes4{};
    return static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(below)));
}

// A packet copied into aligned rows, as the job keeps the packets of a view for a range of
// instances: aligned rows fold into the multiplies as memory operands (SSE needs 16-byte aligned
// ones), which halves the instructions of the kernel.
struct PacketLanes {
    Lanes4 normalX, normalY, normalZ, distance, absNormalX, absNormalY, absNormalZ;
};

CK_INLINE PacketLanes ToLanes(const PlanePacket& p) {
    return PacketLanes{LoadRow(p.normalX),    LoadRow(p.normalY),    LoadRow(p.normalZ),   LoadRow(p.distance),
                       LoadRow(p.absNormalX), LoadRow(p.absNormalY), LoadRow(p.absNormalZ)};
}

// Bit k set: lane k rejects. Same rule and order as PacketRejectsScalar.
CK_INLINE uint32 PacketRejectsLanes(const PacketLanes& p, const BoxLanes& b) {
    const Lanes4 centre = ((b.cx * p.normalX + b.cy * p.normalY) + b.cz * p.normalZ) + p.distance;
    const Lanes4 reach = (b.ex * p.absNormalX + b.ey * p.absNormalY) + b.ez * p.absNormalZ;
    const LaneMask4 below = (centre + reach) < Lanes4{};
    return static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(below)));
}

}  // namespace cullkit

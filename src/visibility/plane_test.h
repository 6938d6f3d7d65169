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

#include "visibility/trace.h"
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
        CK_TRACE(PlaneSide(k, v));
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
    const Lanes4 centre =
        ((b.cx * LoadRow(p.normalX) + b.cy * LoadRow(p.normalY)) + b.cz * LoadRow(p.normalZ)) + LoadRow(p.distance);
    const Lanes4 reach = (b.ex * LoadRow(p.absNormalX) + b.ey * LoadRow(p.absNormalY)) + b.ez * LoadRow(p.absNormalZ);
    const Lanes4 v = centre + reach;
    // Ordered less-than (cmpltps): a NaN lane compares false and keeps the box.
    const LaneMask4 below = v < Lanes4{};
    return static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(below)));
}

// Packets copied for a range of instances, two to a pair: row r of the pair holds row r of the
// first packet in lanes 0..3 and of the second in lanes 4..7. Each half is 16-byte aligned, so the
// four-lane kernel folds the rows into its multiplies as memory operands (SSE needs aligned ones);
// the eight-lane kernel takes a whole row at once.
struct alignas(16) PacketPair {
    float rows[7][8];  // normalX, normalY, normalZ, distance, absNormalX, absNormalY, absNormalZ
};

// The packet's rows, in the pair's row order. A PlanePacket is its seven rows back to back.
static_assert(sizeof(PlanePacket) == 7 * sizeof(Lanes4), "a packet is seven rows of four lanes");

CK_INLINE Lanes4 PacketRow(const PlanePacket& p, int32 row) {
    return *reinterpret_cast<const Lanes4Unaligned*>(reinterpret_cast<const uint8*>(&p) + sizeof(Lanes4) * row);
}

CK_INLINE void StorePacket(PacketPair& pair, int32 half, const PlanePacket& p) {
    for (int32 r = 0; r < 7; ++r) *reinterpret_cast<Lanes4*>(&pair.rows[r][4 * half]) = PacketRow(p, r);
}

CK_INLINE Lanes4 PairRow(const PacketPair& pair, int32 row, int32 half) {
    return *reinterpret_cast<const Lanes4*>(&pair.rows[row][4 * half]);
}

// Bit k set: lane k of one half rejects. Same rule and order as PacketRejectsScalar.
CK_INLINE uint32 HalfRejects(const PacketPair& p, int32 half, const BoxLanes& b) {
    const Lanes4 centre =
        ((b.cx * PairRow(p, 0, half) + b.cy * PairRow(p, 1, half)) + b.cz * PairRow(p, 2, half)) + PairRow(p, 3, half);
    const Lanes4 reach = (b.ex * PairRow(p, 4, half) + b.ey * PairRow(p, 5, half)) + b.ez * PairRow(p, 6, half);
    const LaneMask4 below = (centre + reach) < Lanes4{};
    return static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(below)));
}

// Reject bits of `pairCount` pairs: bits 8j..8j+3 for the first packet of pair j, 8j+4..8j+7 for
// the second. At most four pairs. SSE, four lanes at a time.
CK_INLINE uint32 PairsRejectSse(const PacketPair* pairs, int32 pairCount, const AABB& box) {
    const BoxLanes lanes = SplatBox(box);
    uint32 rejects = 0;
    for (int32 j = 0; j < pairCount; ++j)
        rejects |= (HalfRejects(pairs[j], 0, lanes) | (HalfRejects(pairs[j], 1, lanes) << 4)) << (8 * j);
    return rejects;
}

// The same with eight lanes (AVX, 256-bit registers), a whole pair per step; plane_test_avx.cpp.
// Only for processors with AVX (CpuHasAvx). A leaf: nothing in it calls out, so no 256-bit value
// is ever spilled around a call (mingw-w64 does not realign the stack for such spills).
uint32 PairsRejectAvx(const PacketPair* pairs, int32 pairCount, const AABB& box);

}  // namespace cullkit

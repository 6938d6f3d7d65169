// The plane test of packet pairs with eight lanes: AVX (vbroadcastss, vmulps, vaddps, vcmpltps,
// vmovmskps), compiled for AVX here only and called only where CpuHasAvx said so. Every lane takes
// the operations of PacketRejectsScalar in the same order; AVX rounds each of them exactly as SSE
// does, and the build contracts nothing into FMA (target "avx" enables none), so the bits match
// the four-lane kernel's.
#include "visibility/plane_test.h"

namespace cullkit {

namespace {

typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes8Unaligned __attribute__((vector_size(32), aligned(4)));
typedef int LaneMask8 __attribute__((vector_size(32)));

// Unaligned loads: the pairs are only 16-byte aligned (and no stack realignment is asked for).
__attribute__((target("avx"), always_inline)) inline Lanes8 Row(const PacketPair& p, int32 row) {
    return *reinterpret_cast<const Lanes8Unaligned*>(p.rows[row]);
}

__attribute__((target("avx"), always_inline)) inline Lanes8 Splat8(float x) { return Lanes8{x, x, x, x, x, x, x, x}; }

}  // namespace

__attribute__((target("avx"))) uint32 PairsRejectAvx(const PacketPair* pairs, int32 pairCount, const AABB& box) {
    const Lanes8 cx = Splat8(box.center.x), cy = Splat8(box.center.y), cz = Splat8(box.center.z);
    const Lanes8 ex = Splat8(box.extents.x), ey = Splat8(box.extents.y), ez = Splat8(box.extents.z);
    uint32 rejects = 0;
    for (int32 j = 0; j < pairCount; ++j) {
        const PacketPair& p = pairs[j];
        const Lanes8 centre = ((cx * Row(p, 0) + cy * Row(p, 1)) + cz * Row(p, 2)) + Row(p, 3);
        const Lanes8 reach = (ex * Row(p, 4) + ey * Row(p, 5)) + ez * Row(p, 6);
        // Ordered less-than: a NaN lane compares false and keeps the box.
        const LaneMask8 below = (centre + reach) < Lanes8{};
        rejects |= static_cast<uint32>(__builtin_ia32_movmskps256(reinterpret_cast<Lanes8>(below))) << (8 * j);
    }
    return rejects;
}

}  // namespace cullkit

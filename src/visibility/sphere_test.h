// One shadow split sphere against the instance's bounding sphere: does the instance cast a shadow
// into the split, and does the split cover it so wholly that later splits need not draw it?
//
// With S the sphere's light-space centre, R its radius, k its inner radius scale, lc the instance's
// light-space centre, r its radius and `extent` the receiver extent, and d = lc - S:
//   K = (r + R)^2 - (dx^2 + dy^2); skipped when K < 0, or when dz > 0 and dz^2 > K;
//   otherwise kept, and it covers the instance when inner = R*k - r > 0 and
//   inner^2 > max(dz^2 + (dx^2 + dy^2), (dz + extent)^2 + (dx^2 + dy^2)), a NaN giving way to
//   the other term.
// Every comparison with a NaN is false: a NaN never skips a sphere and never ends the loop.
//
// The scalar rule and a four-lane form (four spheres at once, each lane the scalar rule's
// operations in the same order, so every lane matches it bit for bit) stand side by side; the
// lanes are SSE registers through the compiler's vector extensions, SSE2 baseline.
#pragma once

#include "visibility/plane_test.h"

namespace cullkit {

// The larger of two values, where a NaN gives way to the other one (both NaN: NaN).
CK_INLINE float MaxSkippingNaN(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return a > b ? a : b;
}

struct SphereVerdict {
    bool keep;    // the split's bit is set
    bool covers;  // and the loop over the later splits ends here
};

CK_INLINE SphereVerdict TestSplitSphereScalar(const SplitSphere& sphere, const Float3& lc, float r, float extent) {
    const float dx = lc.x - sphere.center.x;
    const float dy = lc.y - sphere.center.y;
    const float dz = lc.z - sphere.center.z;
    const float lateralSq = dx * dx + dy * dy;
    const float reach = r + sphere.radius;
    // The split sphere extended toward the light into a half-infinite cylinder: the instance's
    // sphere must come within R of its axis, and beyond the centre (dz > 0) overlap the sphere.
    const float k = reach * reach - lateralSq;
    if (k < 0.0f) {  // a NaN K does not skip
        CK_TRACE(SphereTest(lateralSq, reach, dz, k, trace::kNotReached, false, false));
        return {false, false};
    }
    if (dz > 0.0f && dz * dz > k) {  // nor does a NaN dz
        CK_TRACE(SphereTest(lateralSq, reach, dz, k, trace::kNotReached, false, false));
        return {false, false};
    }

    // Wholly inside the inner sphere, also once moved away from the light by the receiver extent.
    const float inner = sphere.radius * sphere.innerRadiusScale - r;
    if (inner > 0.0f) {
        const float d1 = dz * dz + lateralSq;
        const float moved = dz + extent;
        const float d2 = moved * moved + lateralSq;
        if (inner * inner > MaxSkippingNaN(d1, d2)) {
            CK_TRACE(SphereTest(lateralSq, reach, dz, k, inner, true, true));
            return {true, true};
        }
    }
    CK_TRACE(SphereTest(lateralSq, reach, dz, k, inner, true, false));
    return {true, false};
}

// Four spheres in structure-of-arrays form.
struct SphereLanes {
    Lanes4 centerX, centerY, centerZ, radius, innerRadiusScale;
};

// The instance's side of the test, each value broadcast to four lanes.
struct InstanceSphereLanes {
    Lanes4 lcx, lcy, lcz, r, extent;
};

// Bits 0..3: lane k keeps its split; bits 4..7: lane k also covers the instance. Lanes past the
// last sphere come out as whatever their contents give; the caller masks them.
CK_INLINE uint32 TestSplitSpheresLanes(const SphereLanes& s, const InstanceSphereLanes& in) {
    const Lanes4 dx = in.lcx - s.centerX;
    const Lanes4 dy = in.lcy - s.centerY;
    const Lanes4 dz = in.lcz - s.centerZ;
    const Lanes4 lateralSq = dx * dx + dy * dy;
    const Lanes4 reach = in.r + s.radius;
    const Lanes4 k = reach * reach - lateralSq;
    const Lanes4 dzSq = dz * dz;
    // Ordered comparisons (cmpltps, cmpltps with swapped operands): false on NaN, as above.
    const LaneMask4 skip = (k < Lanes4{}) | ((dz > Lanes4{}) & (dzSq > k));

    const Lanes4 inner = s.radius * s.innerRadiusScale - in.r;
    const Lanes4 d1 = dzSq + lateralSq;
    const Lanes4 moved = dz + in.extent;
    const Lanes4 d2 = moved * moved + lateralSq;
    // MaxSkippingNaN lane by lane: `x != x` (cmpneqps) is true exactly for a NaN x.
    Lanes4 d = d1 > d2 ? d1 : d2;
    d = d2 != d2 ? d1 : d;
    d = d1 != d1 ? d2 : d;
    const LaneMask4 covers = (inner > Lanes4{}) & (inner * inner > d);

    const uint32 keepBits = static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(~skip))) & 0xFu;
    const uint32 coverBits = static_cast<uint32>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(covers))) & keepBits;
    return keepBits | (coverBits << 4);
}

}  // namespace cullkit

// One shadow split sphere against the instance's bounding sphere (the rule: rules.inc,
// SplitSphereRule): one sphere at a time for the exact path, whose trace names the numbers behind
// each verdict, or four spheres in the lanes of an SSE register (SSE2 baseline).
#pragma once

#include "visibility/plane_test.h"
#include "visibility/rules.h"
#include "visibility/trace.h"

namespace cullkit {

struct SphereVerdict {
    bool keep;    // the split's bit is set
    bool covers;  // and the loop over the later splits ends here
};

CK_INLINE SphereVerdict TestSplitSphereScalar(const SplitSphere& sphere, const LightSpacePoint<float>& lc, float r,
                                              float extent) {
    const SphereOutcome<float> o = SplitSphereRule<float>(sphere.center[0], sphere.center[1], sphere.center[2],
                                                          sphere.radius, sphere.innerRadiusScale, lc, r, extent);
    if (o.skip) {
        CK_TRACE(SphereTest(o.lateralSq, o.reach, o.dz, o.k, trace::kNotReached, false, false));
        return {false, false};
    }
    CK_TRACE(SphereTest(o.lateralSq, o.reach, o.dz, o.k, o.inner, true, o.covers));
    return {true, o.covers};
}

// Four spheres in structure-of-arrays form.
struct SphereLanes {
    F32x4 centerX, centerY, centerZ, radius, innerRadiusScale;
};

// Bits 0..3: lane k keeps its split; bits 4..7: lane k also covers the instance. Lanes past the
// last sphere come out as whatever their contents give; the caller masks them. The instance's
// side (light-space centre, radius, receiver extent) is broadcast to the four lanes.
CK_INLINE uint32 TestSplitSpheresLanes(const SphereLanes& s, const LightSpacePoint<F32x4>& lc, F32x4 r, F32x4 extent) {
    const SphereOutcome<F32x4> o =
        SplitSphereRule<F32x4>(s.centerX, s.centerY, s.centerZ, s.radius, s.innerRadiusScale, lc, r, extent);
    const uint32 keepBits = ~LaneBits(o.skip) & 0xFu;
    const uint32 coverBits = LaneBits(o.covers) & keepBits;
    return keepBits | (coverBits << 4);
}

}  // namespace cullkit

// One shadow split sphere against the instance's bounding sphere (the rule: rules.inc,
// SplitSphereRule), one sphere at a time: the trace names the numbers behind each verdict.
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

// Four spheres in structure-of-arrays form: the range's copies the lane pipeline reads.
struct SphereLanes {
    F32x4 centerX, centerY, centerZ, radius, innerRadiusScale;
};

}  // namespace cullkit

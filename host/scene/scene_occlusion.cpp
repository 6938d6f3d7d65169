// The host's occlusion test for generated scenes: a box is hidden when it lies wholly in the
// shadow an occluder box throws from the eye (or along a light's direction).
//
// The shadow of a convex occluder, the points P for which the way from the eye to P passes
// through the occluder, is convex; so a box is inside it exactly when its eight corners are. Each
// corner costs one slab test; the box centre is tried first, because most boxes are not hidden and
// a centre outside the shadow settles that at once.
#include <cmath>
#include <limits>
#include <utility>

#include "cullkit_host/scene_generator.h"
#include "cullkit_host/vector_math.h"

namespace cullkit_host {

using namespace vector_math;

namespace {

// Does the segment origin + t * direction, t in [0, tEnd], run through the occluder over a stretch
// of positive length? A point on the occluder's surface, reached only at its end, does not count:
// the occluder hides what lies behind it, not what touches it.
bool RunsThrough(Vec3 origin, Vec3 direction, float tEnd, const CullkitAABB& occluder) {
    float t0 = 0.0f, t1 = tEnd;
    for (int axis = 0; axis < 3; ++axis) {
        const float o = Component(origin, axis);
        const float d = Component(direction, axis);
        const float low = occluder.center[axis] - occluder.extents[axis];
        const float high = occluder.center[axis] + occluder.extents[axis];
        if (d == 0.0f) {
            if (!(o > low && o < high)) return false;  // parallel to the slab and not strictly inside it
            continue;
        }
        float ta = (low - o) / d, tb = (high - o) / d;
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (!(t0 < t1)) return false;
    }
    return true;
}

bool Contains(const CullkitAABB& box, Vec3 p) {
    return std::fabs(p.x - box.center[0]) <= box.extents[0] && std::fabs(p.y - box.center[1]) <= box.extents[1] &&
           std::fabs(p.z - box.center[2]) <= box.extents[2];
}

// Every corner (and first the centre) of `box` passes `hidden`.
template <class HiddenPoint>
bool AllCornersHidden(const CullkitAABB& box, HiddenPoint hidden) {
    const Vec3 c = CenterOf(box), e = ExtentsOf(box);
    if (!hidden(c)) return false;
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 p{c.x + ((corner & 1) ? e.x : -e.x), c.y + ((corner & 2) ? e.y : -e.y),
                     c.z + ((corner & 4) ? e.z : -e.z)};
        if (!hidden(p)) return false;
    }
    return true;
}

}  // namespace

bool OccludedFromPoint(const CullkitAABB& box, const CullkitAABB& occluder, Vec3 eye) {
    if (Contains(occluder, eye)) return false;
    return AllCornersHidden(box, [&](Vec3 p) { return RunsThrough(eye, Sub(p, eye), 1.0f, occluder); });
}

bool OccludedAlongDirection(const CullkitAABB& box, const CullkitAABB& occluder, Vec3 lightDirection) {
    const Vec3 towardLight = Scale(lightDirection, -1.0f);
    if (!(Dot(towardLight, towardLight) > 0.0f)) return false;
    const float unbounded = std::numeric_limits<float>::infinity();
    return AllCornersHidden(box, [&](Vec3 p) { return RunsThrough(p, towardLight, unbounded, occluder); });
}

std::function<bool(const CullkitAABB&)> PerspectiveOcclusionTest(const std::vector<CullkitAABB>& occluders, Vec3 eye) {
    // An occluder around the eye hides nothing; leave it out once rather than per box.
    std::vector<CullkitAABB> active;
    for (const CullkitAABB& occluder : occluders)
        if (!Contains(occluder, eye)) active.push_back(occluder);
    return [active = std::move(active), eye](const CullkitAABB& box) {
        for (const CullkitAABB& occluder : active)
            if (OccludedFromPoint(box, occluder, eye)) return false;
        return true;
    };
}

std::function<bool(const CullkitAABB&)> DirectionalOcclusionTest(const std::vector<CullkitAABB>& occluders,
                                                                 Vec3 lightDirection) {
    return [occluders, lightDirection](const CullkitAABB& box) {
        for (const CullkitAABB& occluder : occluders)
            if (OccludedAlongDirection(box, occluder, lightDirection)) return false;
        return true;
    };
}

}  // namespace cullkit_host

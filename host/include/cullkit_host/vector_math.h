// Float vector helpers of the reference host's geometry: plain single-precision math in the order
// written (the host builds with -ffp-contract=off), so every caller computes bit-identical results.
#pragma once

#include <cmath>
#include <stdexcept>

#include "cullkit_host/scene.h"

namespace cullkit_host::vector_math {

inline Vec3 Add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 Scale(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 Negate(Vec3 a) { return {-a.x, -a.y, -a.z}; }
inline float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
// Throws std::invalid_argument for a zero vector or one with a NaN, which has no direction.
inline Vec3 Normalize(Vec3 a) {
    const float length = Length(a);
    if (!(length > 0.0f)) throw std::invalid_argument("cannot normalise a zero or non-finite vector");
    return Scale(a, 1.0f / length);
}

inline Vec3 CenterOf(const CullkitAABB& box) { return {box.center[0], box.center[1], box.center[2]}; }
inline Vec3 ExtentsOf(const CullkitAABB& box) { return {box.extents[0], box.extents[1], box.extents[2]}; }
inline float Component(Vec3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

}  // namespace cullkit_host::vector_math

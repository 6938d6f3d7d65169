// The differential tests' one reference and one source of inputs: a plain restatement of the
// lane rules (split planes and split spheres, lane by lane and sphere by sphere, in the rules'
// order of float operations; the test build keeps contraction off), random floats that mix
// ordinary values with NaN, infinities, signed zeros, subnormals and huge values, random packets,
// boxes and boxes right on a plane's edge, where an operation done in another order or another
// width would show.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cullkit_host/safety.h"
#include "visibility/plane_test.h"
#include "visibility/sphere_test.h"

namespace lane_reference {

class RandomFloats {
public:
    explicit RandomFloats(uint32_t seed) : rng_(seed) {}

    // Mostly uniform in [lo, hi]; a share of NaN, infinities, signed zeros, subnormals, huge values
    // and arbitrary bit patterns.
    float In(float lo, float hi, double specialShare = 0.06) {
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < specialShare) return Special();
        return std::uniform_real_distribution<float>(lo, hi)(rng_);
    }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    float Special() {
        const uint32_t sign = (rng_() & 1u) << 31;
        uint32_t bits = 0;
        switch (rng_() % 7) {
            case 0: bits = 0x7FC00000u | (rng_() & 0x3FFFFFu); break;  // NaN with a payload
            case 1: bits = 0x7F800000u; break;                          // infinity
            case 2: bits = 0; break;                                    // zero
            case 3: bits = 1u + rng_() % 0x7FFFFFu; break;              // subnormal
            case 4: bits = 0x7E000000u | (rng_() & 0xFFFFFFu); break;   // huge
            case 5: bits = 0x00800000u | (rng_() & 0x7FFFFFu); break;   // smallest normals
            default: bits = rng_() & 0x7FFFFFFFu; break;                // anything
        }
        bits |= sign;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    std::mt19937 rng_;
};

uint32_t ReferenceLaneRejects(const cullkit::PlanePacket& p, const cullkit::AABB& b) {
    uint32_t rejects = 0;
    for (int k = 0; k < 4; ++k) {
        float v = b.center[0] * p.normalX[k];
        v = v + b.center[1] * p.normalY[k];
        v = v + b.center[2] * p.normalZ[k];
        v = v + p.distance[k];
        float reach = b.extents[0] * p.absNormalX[k];
        reach = reach + b.extents[1] * p.absNormalY[k];
        reach = reach + b.extents[2] * p.absNormalZ[k];
        v = v + reach;
        if (v < 0.0f) rejects |= 1u << k;
    }
    return rejects;
}

int32_t ReferenceSplitPlanes(const std::vector<cullkit::PlanePacket>& packets, const std::vector<int32_t>& counts,
                             const cullkit::AABB& b) {
    uint32_t result = 0;
    size_t cursor = 0;
    for (size_t s = 0; s < counts.size(); ++s) {
        bool rejected = false;
        for (int32_t k = 0; k < counts[s]; ++k) rejected = (ReferenceLaneRejects(packets[cursor + k], b) != 0) || rejected;
        if (!rejected) result |= 1u << (s % 32);
        cursor += static_cast<size_t>(counts[s]);
    }
    return static_cast<int32_t>(result);
}

// How often each path of the sphere loop was taken.
struct SpherePaths {
    int kept = 0, skippedByK = 0, skippedByDepth = 0, endedEarly = 0;
};

int32_t ReferenceSpheres(const std::vector<cullkit::ReceiverPlane>& receivers,
                         const std::vector<cullkit::SplitSphere>& spheres, const cullkit::LightFrame& f,
                         const cullkit::AABB& b, SpherePaths& paths) {
    const float ex = b.extents[0], ey = b.extents[1], ez = b.extents[2];
    const float cx = b.center[0], cy = b.center[1], cz = b.center[2];
    const float r = std::sqrt((ex * ex + ey * ey) + ez * ez);
    float m = std::numeric_limits<float>::infinity();
    for (const cullkit::ReceiverPlane& plane : receivers) {
        const float nx = plane.normal[0], ny = plane.normal[1], nz = plane.normal[2];
        float cosA = std::fabs((f[2] * nx + f[5] * ny) + f[8] * nz);
        if (std::isnan(cosA) || cosA < 0.001f) cosA = 0.001f;
        float radicand = 1.0f - cosA * cosA;
        if (radicand < 0.0f) radicand = 0.0f;
        const float sinA = std::sqrt(radicand);
        const float t = ((((cx * nx + cy * ny) + cz * nz) + plane.distance) / cosA) + ((r * sinA) / cosA);
        if (!std::isnan(t) && t < m) m = t;
    }
    const float extent = m > 0.0f ? m : 0.0f;
    if (spheres.empty()) return 0;
    const float lx = (f[0] * cx + f[3] * cy) + f[6] * cz;
    const float ly = (f[1] * cx + f[4] * cy) + f[7] * cz;
    const float lz = (f[2] * cx + f[5] * cy) + f[8] * cz;
    uint32_t result = 0;
    for (size_t s = 0; s < spheres.size(); ++s) {
        const cullkit::SplitSphere& sphere = spheres[s];
        const float dx = lx - sphere.center[0], dy = ly - sphere.center[1], dz = lz - sphere.center[2];
        const float reach = r + sphere.radius;
        const float k = reach * reach - (dx * dx + dy * dy);
        if (k < 0.0f) {
            ++paths.skippedByK;
            continue;
        }
        if (dz > 0.0f && dz * dz > k) {
            ++paths.skippedByDepth;
            continue;
        }
        ++paths.kept;
        result |= 1u << (s % 32);
        const float inner = sphere.radius * sphere.innerRadiusScale - r;
        if (inner > 0.0f) {
            const float d1 = dz * dz + (dx * dx + dy * dy);
            const float d2 = (dz + extent) * (dz + extent) + (dx * dx + dy * dy);
            const float d = std::isnan(d1) ? d2 : std::isnan(d2) ? d1 : std::max(d1, d2);
            if (inner * inner > d) {
                ++paths.endedEarly;
                return static_cast<int32_t>(result);
            }
        }
    }
    return static_cast<int32_t>(result);
}

template <class T>
cullkit::RangedBufferView<const T> Unrestricted(const std::vector<T>& v, uint32_t* versionNode) {
    cullkit::RangedBufferView<const T> view{};
    view.data = const_cast<T*>(v.data());
    view.length = static_cast<int32_t>(v.size());
    view.minIndex = 0;
    view.maxIndex = view.length - 1;
    const CullkitSafetyHandle handle = cullkit_host::IssueHandle(versionNode);
    view.safety = {handle.versionNode, handle.version, handle.hostTag};
    return view;
}


cullkit::AABB RandomBox(RandomFloats& f) {
    return {{f.In(-50, 50), f.In(-50, 50), f.In(-50, 50)}, {f.In(0, 12), f.In(0, 12), f.In(0, 12)}};
}

cullkit::PlanePacket RandomPacket(RandomFloats& f) {
    cullkit::PlanePacket p{};
    float* rows[7] = {p.normalX, p.normalY, p.normalZ, p.distance, p.absNormalX, p.absNormalY, p.absNormalZ};
    for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < 3; ++r) rows[r][k] = f.In(-1, 1);
        rows[3][k] = f.In(-60, 60);
        for (int r = 4; r < 7; ++r) rows[r][k] = f.Int(0, 9) != 0 ? std::fabs(rows[r - 4][k]) : f.In(-1, 1);
    }
    if (f.Int(0, 5) == 0) {  // an all-zero padding lane
        const int k = f.Int(0, 3);
        for (float* row : rows) row[k] = 0.0f;
    }
    return p;
}

// Puts some lanes of the packet right on the box's edge: the distance cancels the rest of the sum
// (taken in another order) up to a few units in the last place, so the sign of the result depends
// on the order and rounding of every operation.
void OnTheEdge(cullkit::PlanePacket& p, const cullkit::AABB& b, RandomFloats& f) {
    for (int k = 0; k < 4; ++k) {
        if (f.Int(0, 1) == 0) continue;
        const float dot = b.center[0] * p.normalX[k] + (b.center[1] * p.normalY[k] + b.center[2] * p.normalZ[k]);
        const float reach =
            b.extents[0] * p.absNormalX[k] + (b.extents[1] * p.absNormalY[k] + b.extents[2] * p.absNormalZ[k]);
        constexpr float kInf = std::numeric_limits<float>::infinity();
        float d = -(dot + reach);
        for (int step = f.Int(-3, 3); step != 0; step += step > 0 ? -1 : 1)
            d = std::nextafter(d, step > 0 ? kInf : -kInf);
        p.distance[k] = d;
    }
}

}  // namespace lane_reference

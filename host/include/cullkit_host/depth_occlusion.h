// The host's software occlusion test: per view and frame, the occluders are drawn into a small
// depth buffer, and a box is hidden when its nearest depth lies behind the farthest occluder depth
// over its screen rectangle.
//
// Conservative: a pixel holds an occluder's depth only when the occluder covers the whole pixel
// (its four corner rays all hit the occluder), and then the farthest depth at which any ray
// through the pixel enters it (the entry depth of a box, as a function of the ray, reaches its
// largest value over a pixel at a corner). A box called hidden therefore lies wholly behind
// occluders: every way from the eye (or from the light) to a point of the box passes through one.
//
// Two projections: perspective from a camera (depth: distance along the view axis), and
// orthographic along a directional light (depth: light-space z, smaller toward the light; a
// hidden box throws no shadow the occluders do not already throw).
//
// Over the buffer lies a min/max hierarchy (each level halves the previous, keeping the nearest
// and the farthest depth under each texel). A query reads the few texels of the level at which
// the box's rectangle spans at most two texels a side and, when the farthest of them does not
// settle it and the nearest does not rule it out, three a side one level finer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/scene.h"

namespace cullkit_host {

struct DepthBufferSettings {
    // The camera's buffer; its aspect should match the camera's. Coarse on purpose: building it
    // costs per pixel an occluder covers, and buildings cover many pixels even at this size.
    int32_t cameraWidth = 256;
    int32_t cameraHeight = 144;
    // The light's buffer, square, over the region it is built for.
    int32_t lightSize = 256;
    // Occluders whose screen rectangle is narrower than this many pixels on either side are left
    // out: they cover few whole pixels and cost their setup all the same.
    float minimumOccluderPixels = 2.0f;
    // At most this many occluders are drawn, the largest on screen first.
    int32_t maximumOccluders = 2048;
};

class OcclusionDepthBuffer {
public:
    // Occluders seen from `camera`. The buffer spans the camera's view volume and a margin of a
    // few pixels around it; boxes whose rectangle leaves it are not hidden.
    static OcclusionDepthBuffer Perspective(const Camera& camera, std::span<const CullkitAABB> occluders,
                                            const DepthBufferSettings& settings = {});
    // Occluders seen along a directional light (`lightFrame` as the record's: world to light
    // space, three columns), over the light-space square that holds the given world spheres (the
    // shadow cascades). Boxes outside that square are not hidden.
    static OcclusionDepthBuffer Directional(const std::array<float, 9>& lightFrame, std::span<const Vec3> regionCenters,
                                            std::span<const float> regionRadii, std::span<const CullkitAABB> occluders,
                                            const DepthBufferSettings& settings = {});

    // True unless the box lies wholly behind the drawn occluders. Thread-safe (reads only).
    bool MayBeVisible(const CullkitAABB& box) const;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Depth of pixel (x, y), y = 0 the top row; +infinity where no occluder covers the pixel.
    float DepthAt(int32_t x, int32_t y) const { return levels_[0].values[static_cast<size_t>(y) * width_ + x]; }
    // Occluders drawn (those wholly behind earlier ones are skipped), and the candidates (occluders
    // in front of the view, large enough on screen) they were chosen from.
    int32_t occludersDrawn() const { return drawn_; }
    int32_t occluderCandidates() const { return candidates_; }
    // Positions in the occluder list of those drawn, in the order they were drawn.
    const std::vector<int32_t>& drawnOccluders() const { return drawnList_; }
    bool perspective() const { return perspective_; }

    // Pixel position (continuous, x right, y down) and depth of a world point; false when the point
    // lies at or behind the camera's near limit (perspective only).
    bool Project(Vec3 point, float& x, float& y, float& depth) const;

private:
    // Level 0 holds one depth per pixel; each level above, per texel, its nearest and farthest
    // depth side by side, so that a query reads both from one cache line.
    struct Level {
        int32_t width = 0, height = 0;
        std::vector<float> values;  // by texel, row-major
    };

    void Allocate(int32_t width, int32_t height);
    void DrawOccluders(std::span<const CullkitAABB> occluders, const DepthBufferSettings& settings);
    void DrawOccluder(const CullkitAABB& occluder, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    void BuildHierarchy();
    // The farthest depth pixels x0..x1, y0..y1 hold (inclusive), read before the hierarchy exists.
    float FarthestOver(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const;
    // The box's pixel rectangle [x0, x1] x [y0, y1] (inclusive) and nearest depth; false when the
    // box reaches the near limit or leaves the buffer.
    bool Footprint(const CullkitAABB& box, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1, float& nearest) const;
    bool Hidden(int32_t x0, int32_t y0, int32_t x1, int32_t y1, float nearest) const;

    bool perspective_ = true;
    int32_t width_ = 0, height_ = 0;
    // Camera: the eye, its unit axes (forward, right, up) and the tangent one pixel spans.
    // Light: the light-space axes as world vectors (z away from the light) and the texel size.
    Vec3 eye_, forward_, right_, up_;
    float pixelX_ = 0.0f, pixelY_ = 0.0f;  // tangent (camera) or metres (light) per pixel
    float centerX_ = 0.0f, centerY_ = 0.0f;  // camera: the pixel position of the view axis
    float left_ = 0.0f, top_ = 0.0f;         // light: light-space x of column 0, y of row 0
    float nearLimit_ = 0.0f;                 // camera: boxes reaching this depth are not hidden
    std::vector<Level> levels_;
    std::vector<float> cornerDepth_;  // scratch: one row of corner entry depths
    // Camera: 1 / the corner rays' direction components (x, y, z), by corner row, computed once
    // per buffer instead of once per occluder and corner.
    std::vector<float> inverse_[3];
    int32_t inverseStride_ = 0;
    int32_t drawn_ = 0, candidates_ = 0;
    std::vector<int32_t> drawnList_;
};

// The occluders' shrink before they are drawn, relative to their extents: rounding in the ray
// tests then errs toward the occluder's inside, never outside it.
inline constexpr float kOccluderDrawShrink = 1e-3f;

}  // namespace cullkit_host

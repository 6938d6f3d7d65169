// The software occlusion test: occluder boxes drawn into a low-resolution depth buffer by casting
// one ray per pixel corner, a min/max hierarchy over it, and the box query the library's occlusion
// callback answers with.
//
// A pixel takes an occluder only when all four of its corner rays hit the occluder; the rays
// through a convex pixel into a convex box then all hit it, and along each of them the box's entry
// depth is the largest of three slab entries, each convex over the pixel where it counts (a
// positive numerator over a positive, affine denominator), so the farthest entry over the pixel is
// at a corner. Rays are tested against the occluder shrunk by kOccluderDrawShrink: a ray that
// rounding lets touch the shrunk box still runs through the real one, and enters it earlier.
#include "cullkit_host/depth_occlusion.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cullkit_host/vector_math.h"

namespace cullkit_host {

using namespace vector_math;

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Pixels of margin around the camera's view volume: boxes at the screen's edge still fit.
constexpr int32_t kCameraMarginPixels = 4;
// A box rectangle is widened by this share of a pixel before it is rounded out to whole pixels,
// far more than the rounding of its projection.
constexpr float kFootprintSlack = 0.01f;
// The light's square is this much wider than the spheres it holds.
constexpr float kLightRegionSlack = 1.01f;

float AbsDot(Vec3 axis, const float* extents) {
    return std::fabs(axis.x) * extents[0] + std::fabs(axis.y) * extents[1] + std::fabs(axis.z) * extents[2];
}


// The rectangle of pixel corners a candidate occluder spans, and its size on screen.
struct Candidate {
    int32_t index = 0;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // pixels, inclusive
    float size = 0.0f;                        // the shorter side of its rectangle, in pixels
};

// Four lanes of the corner rays' entry depths into a box: the entry where the ray hits it, else
// +infinity. Perspective: rays from `eye` along base + i * step (i the lane's corner column).
// SSE2 is the baseline of every x86-64 host this runs on.
struct SlabLanes {
    __m128 low[3], high[3];  // camera: faces relative to the eye; light: t at the row's first corner
    __m128 step[3];           // light: how t moves from one corner column to the next
};

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Perspective: t along the corner rays whose inverse direction components `inverse` holds (view
// depth 1 per unit of t).
inline __m128 PerspectiveEntry(const SlabLanes& s, const float* const inverse[3]) {
    __m128 enter = _mm_set1_ps(-kInfinity), exit = _mm_set1_ps(kInfinity);
    for (int a = 0; a < 3; ++a) {
        const __m128 i = _mm_loadu_ps(inverse[a]);
        const __m128 t0 = _mm_mul_ps(s.low[a], i), t1 = _mm_mul_ps(s.high[a], i);
        enter = _mm_max_ps(enter, _mm_min_ps(t0, t1));
        exit = _mm_min_ps(exit, _mm_max_ps(t0, t1));
    }
    const __m128 hit = _mm_and_ps(_mm_cmplt_ps(enter, exit), _mm_cmpgt_ps(enter, _mm_setzero_ps()));
    return Select(hit, enter, _mm_set1_ps(kInfinity));
}

// Light: lines through the corners of a row, moving along the light's depth axis; t (light depth)
// at which a line crosses a face is affine in the corner column i: low + i * step, high + i * step.
// A line parallel to slab a (the light's depth axis has no component along a) never crosses it:
// it lies inside the slab or misses the box, by where it starts; then low and high hold the slab
// relative to the row's first start, and step how far the start moves per column.
inline __m128 DirectionalEntry(const SlabLanes& s, const bool parallel[3], __m128 column) {
    __m128 enter = _mm_set1_ps(-kInfinity), exit = _mm_set1_ps(kInfinity);
    __m128 inside = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int a = 0; a < 3; ++a) {
        const __m128 move = _mm_mul_ps(column, s.step[a]);
        if (parallel[a]) {
            inside = _mm_and_ps(inside, _mm_and_ps(_mm_cmpgt_ps(move, s.low[a]), _mm_cmplt_ps(move, s.high[a])));
            continue;
        }
        const __m128 t0 = _mm_add_ps(s.low[a], move), t1 = _mm_add_ps(s.high[a], move);
        enter = _mm_max_ps(enter, _mm_min_ps(t0, t1));
        exit = _mm_min_ps(exit, _mm_max_ps(t0, t1));
    }
    return Select(_mm_and_ps(inside, _mm_cmplt_ps(enter, exit)), enter, _mm_set1_ps(kInfinity));
}

}  // namespace

// ---- Building ------------------------------------------------------------------------------------

void OcclusionDepthBuffer::Allocate(int32_t width, int32_t height) {
    width_ = std::max(1, width);
    height_ = std::max(1, height);
    levels_.clear();
    int32_t w = width_, h = height_;
    for (;;) {
        Level level;
        level.width = w;
        level.height = h;
        level.values.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * (levels_.empty() ? 1 : 2), kInfinity);
        levels_.push_back(std::move(level));
        if (w == 1 && h == 1) break;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    // One row of corners, rounded up to whole lanes.
    cornerDepth_.assign(static_cast<size_t>(width_ + 8) * 2, kInfinity);
}

OcclusionDepthBuffer OcclusionDepthBuffer::Perspective(const Camera& camera, std::span<const CullkitAABB> occluders,
                                                       const DepthBufferSettings& settings) {
    OcclusionDepthBuffer buffer;
    buffer.perspective_ = true;
    buffer.Allocate(settings.cameraWidth, settings.cameraHeight);
    buffer.eye_ = camera.position;
    buffer.forward_ = Normalize(camera.forward);
    buffer.right_ = Normalize(Cross(camera.up, buffer.forward_));
    buffer.up_ = Cross(buffer.forward_, buffer.right_);
    const float tanY = std::tan(0.5f * camera.verticalFovDegrees * 3.14159265358979f / 180.0f);
    const float tanX = tanY * camera.aspect;
    const auto w = static_cast<float>(buffer.width_), h = static_cast<float>(buffer.height_);
    const auto margin = static_cast<float>(2 * kCameraMarginPixels);
    // The view volume fills all but the margin: w - margin pixels span 2 tanX.
    buffer.pixelX_ = 2.0f * tanX / std::max(1.0f, w - margin);
    buffer.pixelY_ = 2.0f * tanY / std::max(1.0f, h - margin);
    buffer.centerX_ = 0.5f * w;
    buffer.centerY_ = 0.5f * h;
    buffer.nearLimit_ = std::max(camera.nearDistance, 1e-3f);
    // Corner (i, j) looks along forward + (i - cx) * pixelX * right - (j - cy) * pixelY * up.
    buffer.inverseStride_ = (buffer.width_ + 1 + 3) / 4 * 4 + 4;
    for (int a = 0; a < 3; ++a) {
        std::vector<float>& inverse = buffer.inverse_[a];
        inverse.assign(static_cast<size_t>(buffer.inverseStride_) * static_cast<size_t>(buffer.height_ + 1), 1.0f);
        const float f = Component(buffer.forward_, a), r = Component(buffer.right_, a), u = Component(buffer.up_, a);
        for (int32_t j = 0; j <= buffer.height_; ++j) {
            const float base = f - (static_cast<float>(j) - buffer.centerY_) * buffer.pixelY_ * u;
            float* row = inverse.data() + static_cast<size_t>(j) * static_cast<size_t>(buffer.inverseStride_);
            for (int32_t i = 0; i <= buffer.width_; ++i)
                row[i] = 1.0f / (base + (static_cast<float>(i) - buffer.centerX_) * buffer.pixelX_ * r);
        }
    }
    buffer.DrawOccluders(occluders, settings);
    buffer.BuildHierarchy();
    return buffer;
}

OcclusionDepthBuffer OcclusionDepthBuffer::Directional(const std::array<float, 9>& m,
                                                       std::span<const Vec3> regionCenters,
                                                       std::span<const float> regionRadii,
                                                       std::span<const CullkitAABB> occluders,
                                                       const DepthBufferSettings& settings) {
    OcclusionDepthBuffer buffer;
    buffer.perspective_ = false;
    buffer.Allocate(settings.lightSize, settings.lightSize);
    // The rows of the world-to-light rotation: the light's axes in world space.
    buffer.right_ = {m[0], m[3], m[6]};
    buffer.up_ = {m[1], m[4], m[7]};
    buffer.forward_ = {m[2], m[5], m[8]};
    float xLow = kInfinity, xHigh = -kInfinity, yLow = kInfinity, yHigh = -kInfinity;
    for (size_t k = 0; k < regionCenters.size() && k < regionRadii.size(); ++k) {
        const float x = Dot(buffer.right_, regionCenters[k]), y = Dot(buffer.up_, regionCenters[k]);
        xLow = std::min(xLow, x - regionRadii[k]);
        xHigh = std::max(xHigh, x + regionRadii[k]);
        yLow = std::min(yLow, y - regionRadii[k]);
        yHigh = std::max(yHigh, y + regionRadii[k]);
    }
    if (!(xLow < xHigh && yLow < yHigh)) {
        // No region: a buffer that hides nothing.
        buffer.pixelX_ = buffer.pixelY_ = 1.0f;
        buffer.BuildHierarchy();
        return buffer;
    }
    const float side = std::max(xHigh - xLow, yHigh - yLow) * kLightRegionSlack;
    buffer.pixelX_ = buffer.pixelY_ = side / static_cast<float>(buffer.width_);
    buffer.left_ = 0.5f * (xLow + xHigh) - 0.5f * side;
    buffer.top_ = 0.5f * (yLow + yHigh) + 0.5f * side;
    buffer.DrawOccluders(occluders, settings);
    buffer.BuildHierarchy();
    return buffer;
}

bool OcclusionDepthBuffer::Project(Vec3 p, float& x, float& y, float& depth) const {
    if (perspective_) {
        const Vec3 v = Sub(p, eye_);
        depth = Dot(v, forward_);
        if (!(depth > nearLimit_)) return false;
        x = Dot(v, right_) / depth / pixelX_ + centerX_;
        y = -(Dot(v, up_) / depth) / pixelY_ + centerY_;
        return true;
    }
    depth = Dot(p, forward_);
    x = (Dot(p, right_) - left_) / pixelX_;
    y = (top_ - Dot(p, up_)) / pixelY_;
    return true;
}

void OcclusionDepthBuffer::DrawOccluders(std::span<const CullkitAABB> occluders, const DepthBufferSettings& settings) {
    std::vector<Candidate> candidates;
    const auto w = static_cast<float>(width_), h = static_cast<float>(height_);
    for (size_t k = 0; k < occluders.size(); ++k) {
        const CullkitAABB& o = occluders[k];
        if (perspective_) {
            // An occluder around the eye hides nothing from here.
            bool around = true;
            for (int a = 0; a < 3; ++a) around = around && std::fabs(Component(eye_, a) - o.center[a]) <= o.extents[a];
            if (around) continue;
        }
        // A first look from the box's centre and extents settles most occluders: behind the eye,
        // outside the buffer or too small in it. For the light it gives the exact rectangle.
        {
            const Vec3 toward = perspective_ ? Sub(CenterOf(o), eye_) : CenterOf(o);
            const float depth = Dot(toward, forward_), depthSpread = AbsDot(forward_, o.extents);
            const float x = Dot(toward, right_), xSpread = AbsDot(right_, o.extents);
            const float y = Dot(toward, up_), ySpread = AbsDot(up_, o.extents);
            float xLow, xHigh, yLow, yHigh;
            if (perspective_) {
                if (!(depth + depthSpread > nearLimit_)) continue;  // wholly behind the near limit
                if (depth - depthSpread > nearLimit_) {
                    // Tangents over the box lie between its extreme x (or y) over its extreme depths.
                    const float zNear = depth - depthSpread, zFar = depth + depthSpread;
                    const auto low = [&](float v) { return v < 0.0f ? v / zNear : v / zFar; };
                    const auto high = [&](float v) { return v > 0.0f ? v / zNear : v / zFar; };
                    xLow = low(x - xSpread) / pixelX_ + centerX_;
                    xHigh = high(x + xSpread) / pixelX_ + centerX_;
                    yLow = -high(y + ySpread) / pixelY_ + centerY_;
                    yHigh = -low(y - ySpread) / pixelY_ + centerY_;
                } else {
                    xLow = yLow = -kInfinity;
                    xHigh = yHigh = kInfinity;
                }
            } else {
                xLow = (x - xSpread - left_) / pixelX_;
                xHigh = (x + xSpread - left_) / pixelX_;
                yLow = (top_ - y - ySpread) / pixelY_;
                yHigh = (top_ - y + ySpread) / pixelY_;
            }
            if (!(xHigh >= 0.0f && yHigh >= 0.0f && xLow < w && yLow < h)) continue;
            const float size = std::min(std::min(xHigh, w) - std::max(xLow, 0.0f), std::min(yHigh, h) - std::max(yLow, 0.0f));
            if (size < settings.minimumOccluderPixels) continue;
            if (!perspective_) {
                Candidate c;
                c.index = static_cast<int32_t>(k);
                c.size = size;
                c.x0 = static_cast<int32_t>(std::floor(std::max(xLow, 0.0f)));
                c.y0 = static_cast<int32_t>(std::floor(std::max(yLow, 0.0f)));
                c.x1 = std::min(width_ - 1, static_cast<int32_t>(std::floor(std::min(xHigh, w))));
                c.y1 = std::min(height_ - 1, static_cast<int32_t>(std::floor(std::min(yHigh, h))));
                candidates.push_back(c);
                continue;
            }
        }
        // Rectangle of the part in front of the near limit: its corners there and, for a box that
        // reaches behind it, where its edges cross it. Rays that meet the box only nearer than the
        // limit fall outside and are not drawn, which only leaves pixels uncovered.
        float xLow = kInfinity, xHigh = -kInfinity, yLow = kInfinity, yHigh = -kInfinity;
        const auto take = [&](float x, float y) {
            xLow = std::min(xLow, x);
            xHigh = std::max(xHigh, x);
            yLow = std::min(yLow, y);
            yHigh = std::max(yHigh, y);
        };
        Vec3 corners[8];
        float depths[8];
        bool anyInFront = false;
        for (int corner = 0; corner < 8; ++corner) {
            corners[corner] = {o.center[0] + ((corner & 1) ? o.extents[0] : -o.extents[0]),
                               o.center[1] + ((corner & 2) ? o.extents[1] : -o.extents[1]),
                               o.center[2] + ((corner & 4) ? o.extents[2] : -o.extents[2])};
            float x, y;
            if (Project(corners[corner], x, y, depths[corner])) {
                take(x, y);
                anyInFront = true;
            }
        }
        if (!anyInFront) continue;
        if (perspective_) {
            for (int a = 0; a < 8; ++a) {
                for (int bit = 1; bit < 8; bit <<= 1) {
                    const int b = a | bit;
                    if (b == a) continue;
                    const float da = depths[a], db = depths[b];
                    if ((da > nearLimit_) == (db > nearLimit_)) continue;
                    // The edge meets the near limit's plane: project that point at the limit.
                    const float f = (nearLimit_ - da) / (db - da);
                    const Vec3 p = Add(corners[a], Scale(Sub(corners[b], corners[a]), f));
                    const Vec3 v = Sub(p, eye_);
                    take(Dot(v, right_) / nearLimit_ / pixelX_ + centerX_, -(Dot(v, up_) / nearLimit_) / pixelY_ + centerY_);
                }
            }
        }
        if (!(xHigh >= 0.0f && yHigh >= 0.0f && xLow < w && yLow < h)) continue;
        Candidate c;
        c.index = static_cast<int32_t>(k);
        c.size = std::min(std::min(xHigh, w) - std::max(xLow, 0.0f), std::min(yHigh, h) - std::max(yLow, 0.0f));
        if (c.size < settings.minimumOccluderPixels) continue;
        c.x0 = std::max(0, static_cast<int32_t>(std::floor(std::max(xLow, 0.0f))));
        c.y0 = std::max(0, static_cast<int32_t>(std::floor(std::max(yLow, 0.0f))));
        c.x1 = std::min(width_ - 1, static_cast<int32_t>(std::floor(std::min(xHigh, w))));
        c.y1 = std::min(height_ - 1, static_cast<int32_t>(std::floor(std::min(yHigh, h))));
        candidates.push_back(c);
    }
    candidates_ = static_cast<int32_t>(candidates.size());
    const size_t keep = std::min(candidates.size(), static_cast<size_t>(std::max(0, settings.maximumOccluders)));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                      [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
    int32_t drawn = 0;
    for (size_t k = 0; k < keep; ++k) {
        const Candidate& c = candidates[k];
        const CullkitAABB& o = occluders[static_cast<size_t>(c.index)];
        // An occluder wholly behind what its rectangle already holds would change no pixel: in a
        // city most buildings stand behind the first rows, and reading their rectangle costs a
        // fraction of casting its corner rays.
        const Vec3 toward = perspective_ ? Sub(CenterOf(o), eye_) : CenterOf(o);
        if (FarthestOver(c.x0, c.y0, c.x1, c.y1) < Dot(toward, forward_) - AbsDot(forward_, o.extents)) continue;
        DrawOccluder(o, c.x0, c.y0, c.x1, c.y1);
        drawnList_.push_back(c.index);
        ++drawn;
    }
    drawn_ = drawn;
}

// Pixels x0..x1, y0..y1 take the occluder's farthest entry over them where it covers all four
// corners and lies nearer than what they hold. Corners are evaluated a row at a time, four lanes
// at once; the lanes past the rectangle's last corner are computed and ignored.
void OcclusionDepthBuffer::DrawOccluder(const CullkitAABB& occluder, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    float extents[3];
    for (int a = 0; a < 3; ++a) extents[a] = occluder.extents[a] * (1.0f - kOccluderDrawShrink);

    SlabLanes s{};
    float low[3], high[3], inverse[3];
    bool parallel[3] = {false, false, false};
    for (int a = 0; a < 3; ++a) {
        low[a] = occluder.center[a] - extents[a];
        high[a] = occluder.center[a] + extents[a];
        if (perspective_) {
            // A face in the eye's plane would meet a ray parallel to it as 0 times infinity: such an
            // occluder (seen exactly edge-on) is left out.
            if (low[a] == Component(eye_, a) || high[a] == Component(eye_, a)) return;
            s.low[a] = _mm_set1_ps(low[a] - Component(eye_, a));
            s.high[a] = _mm_set1_ps(high[a] - Component(eye_, a));
        } else {
            const float f = Component(forward_, a);
            parallel[a] = f == 0.0f;
            inverse[a] = parallel[a] ? 1.0f : 1.0f / f;
            // Per corner column, the start moves by pixelX * right: t moves by -pixelX * right / f.
            s.step[a] = _mm_set1_ps(parallel[a] ? pixelX_ * Component(right_, a)
                                                : -(pixelX_ * Component(right_, a)) * inverse[a]);
        }
    }

    const int32_t corners = x1 - x0 + 2;                 // corner columns x0 .. x1 + 1
    const int32_t lanes = (corners + 3) / 4 * 4;
    float* previous = cornerDepth_.data();
    float* current = cornerDepth_.data() + (width_ + 8);
    Level& level = levels_[0];
    for (int32_t j = y0; j <= y1 + 1; ++j) {
        if (perspective_) {
            const size_t at = static_cast<size_t>(j) * static_cast<size_t>(inverseStride_) + static_cast<size_t>(x0);
            const float* rays[3] = {inverse_[0].data() + at, inverse_[1].data() + at, inverse_[2].data() + at};
            for (int32_t lane = 0; lane < lanes; lane += 4) {
                const float* const lanesOfRays[3] = {rays[0] + lane, rays[1] + lane, rays[2] + lane};
                _mm_storeu_ps(current + lane, PerspectiveEntry(s, lanesOfRays));
            }
        } else {
            // The row's first corner starts at o = (left + x0 * pixelX) * right + (top - j * pixelY) * up.
            const auto row = static_cast<float>(j);
            for (int a = 0; a < 3; ++a) {
                const float o = (left_ + static_cast<float>(x0) * pixelX_) * Component(right_, a) +
                                (top_ - row * pixelY_) * Component(up_, a);
                s.low[a] = _mm_set1_ps(parallel[a] ? low[a] - o : (low[a] - o) * inverse[a]);
                s.high[a] = _mm_set1_ps(parallel[a] ? high[a] - o : (high[a] - o) * inverse[a]);
            }
            for (int32_t lane = 0; lane < lanes; lane += 4) {
                const __m128 column = _mm_add_ps(_mm_set1_ps(static_cast<float>(lane)), _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f));
                _mm_storeu_ps(current + lane, DirectionalEntry(s, parallel, column));
            }
        }
        if (j > y0) {
            float* pixels = level.values.data() + static_cast<size_t>(j - 1) * static_cast<size_t>(width_);
            // Pixel x0 + k has corners k, k + 1 of both rows; +infinity (a miss) wins the max.
            int32_t k = 0;
            for (; k + 4 <= corners - 1; k += 4) {
                const __m128 top = _mm_max_ps(_mm_loadu_ps(previous + k), _mm_loadu_ps(previous + k + 1));
                const __m128 bottom = _mm_max_ps(_mm_loadu_ps(current + k), _mm_loadu_ps(current + k + 1));
                float* target = pixels + x0 + k;
                _mm_storeu_ps(target, _mm_min_ps(_mm_loadu_ps(target), _mm_max_ps(top, bottom)));
            }
            for (; k < corners - 1; ++k) {
                const float farthest = std::max(std::max(previous[k], previous[k + 1]), std::max(current[k], current[k + 1]));
                pixels[x0 + k] = std::min(pixels[x0 + k], farthest);
            }
        }
        std::swap(previous, current);
    }
}

float OcclusionDepthBuffer::FarthestOver(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
    const Level& level = levels_[0];
    __m128 farthest = _mm_set1_ps(-kInfinity);
    float tail = -kInfinity;
    for (int32_t y = y0; y <= y1; ++y) {
        const float* row = level.values.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
        int32_t x = x0;
        for (; x + 4 <= x1 + 1; x += 4) farthest = _mm_max_ps(farthest, _mm_loadu_ps(row + x));
        for (; x <= x1; ++x) tail = std::max(tail, row[x]);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, farthest);
    return std::max(std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])), tail);
}

void OcclusionDepthBuffer::BuildHierarchy() {
    for (size_t l = 1; l < levels_.size(); ++l) {
        const Level& fine = levels_[l - 1];
        Level& coarse = levels_[l];
        const bool fromPixels = l == 1;  // level 0 holds one depth per pixel, not a pair
        for (int32_t y = 0; y < coarse.height; ++y) {
            for (int32_t x = 0; x < coarse.width; ++x) {
                float nearest = kInfinity, farthest = -kInfinity;
                for (int32_t dy = 0; dy < 2; ++dy) {
                    for (int32_t dx = 0; dx < 2; ++dx) {
                        const int32_t fx = 2 * x + dx, fy = 2 * y + dy;
                        if (fx >= fine.width || fy >= fine.height) continue;  // the edge's odd column or row
                        const size_t at = static_cast<size_t>(fy) * static_cast<size_t>(fine.width) + static_cast<size_t>(fx);
                        nearest = std::min(nearest, fromPixels ? fine.values[at] : fine.values[2 * at]);
                        farthest = std::max(farthest, fromPixels ? fine.values[at] : fine.values[2 * at + 1]);
                    }
                }
                const size_t at = static_cast<size_t>(y) * static_cast<size_t>(coarse.width) + static_cast<size_t>(x);
                coarse.values[2 * at] = nearest;
                coarse.values[2 * at + 1] = farthest;
            }
        }
    }
}

// ---- Queries --------------------------------------------------------------------------------------

bool OcclusionDepthBuffer::Footprint(const CullkitAABB& box, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1,
                                     float& nearest) const {
    float xLow, xHigh, yLow, yHigh;
    if (perspective_) {
        const Vec3 v = Sub(CenterOf(box), eye_);
        nearest = Dot(v, forward_) - AbsDot(forward_, box.extents);
        if (!(nearest > nearLimit_)) return false;
        // The eight corners in view space, four per vector: x, y and depth of each.
        const float rx = right_.x * box.extents[0], ry = right_.y * box.extents[1], rz = right_.z * box.extents[2];
        const float ux = up_.x * box.extents[0], uy = up_.y * box.extents[1], uz = up_.z * box.extents[2];
        const float fx = forward_.x * box.extents[0], fy = forward_.y * box.extents[1], fz = forward_.z * box.extents[2];
        const __m128 signX = _mm_setr_ps(-1.0f, 1.0f, -1.0f, 1.0f), signY = _mm_setr_ps(-1.0f, -1.0f, 1.0f, 1.0f);
        const auto spread = [&](float centre, float a, float b) {
            return _mm_add_ps(_mm_set1_ps(centre),
                              _mm_add_ps(_mm_mul_ps(signX, _mm_set1_ps(a)), _mm_mul_ps(signY, _mm_set1_ps(b))));
        };
        const __m128 xs = spread(Dot(v, right_), rx, ry), ys = spread(Dot(v, up_), ux, uy),
                     zs = spread(Dot(v, forward_), fx, fy);
        const __m128 x0s = _mm_sub_ps(xs, _mm_set1_ps(rz)), x1s = _mm_add_ps(xs, _mm_set1_ps(rz));
        const __m128 y0s = _mm_sub_ps(ys, _mm_set1_ps(uz)), y1s = _mm_add_ps(ys, _mm_set1_ps(uz));
        const __m128 z0s = _mm_sub_ps(zs, _mm_set1_ps(fz)), z1s = _mm_add_ps(zs, _mm_set1_ps(fz));
        // Tangents of the corners (every depth is beyond the near limit, as `nearest` is).
        const __m128 tx0 = _mm_div_ps(x0s, z0s), tx1 = _mm_div_ps(x1s, z1s);
        const __m128 ty0 = _mm_div_ps(y0s, z0s), ty1 = _mm_div_ps(y1s, z1s);
        alignas(16) float low[4], high[4], down[4], up[4];
        _mm_store_ps(low, _mm_min_ps(tx0, tx1));
        _mm_store_ps(high, _mm_max_ps(tx0, tx1));
        _mm_store_ps(down, _mm_min_ps(ty0, ty1));
        _mm_store_ps(up, _mm_max_ps(ty0, ty1));
        const float tanLow = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
        const float tanHigh = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
        const float tanDown = std::min(std::min(down[0], down[1]), std::min(down[2], down[3]));
        const float tanUp = std::max(std::max(up[0], up[1]), std::max(up[2], up[3]));
        // Multiplied by the inverse pixel size: its rounding is far inside the footprint's slack.
        const float perX = 1.0f / pixelX_, perY = 1.0f / pixelY_;
        xLow = tanLow * perX + centerX_;
        xHigh = tanHigh * perX + centerX_;
        yLow = -tanUp * perY + centerY_;
        yHigh = -tanDown * perY + centerY_;
    } else {
        const Vec3 c = CenterOf(box);
        nearest = Dot(c, forward_) - AbsDot(forward_, box.extents);
        const float x = Dot(c, right_) - left_, xe = AbsDot(right_, box.extents);
        const float y = top_ - Dot(c, up_), ye = AbsDot(up_, box.extents);
        const float perX = 1.0f / pixelX_, perY = 1.0f / pixelY_;  // rounding far inside the slack
        xLow = (x - xe) * perX;
        xHigh = (x + xe) * perX;
        yLow = (y - ye) * perY;
        yHigh = (y + ye) * perY;
    }
    xLow -= kFootprintSlack;
    yLow -= kFootprintSlack;
    xHigh += kFootprintSlack;
    yHigh += kFootprintSlack;
    // Outside the buffer (a NaN fails every test and lands here too).
    if (!(xLow >= 0.0f && yLow >= 0.0f && xHigh < static_cast<float>(width_) && yHigh < static_cast<float>(height_)))
        return false;
    x0 = static_cast<int32_t>(xLow);
    y0 = static_cast<int32_t>(yLow);
    x1 = static_cast<int32_t>(xHigh);
    y1 = static_cast<int32_t>(yHigh);
    return true;
}

bool OcclusionDepthBuffer::Hidden(int32_t x0, int32_t y0, int32_t x1, int32_t y1, float nearest) const {
    // The level at which the rectangle spans at most two texels a side.
    size_t l = 0;
    while (l + 1 < levels_.size() && ((x1 >> l) - (x0 >> l) > 1 || (y1 >> l) - (y0 >> l) > 1)) ++l;
    // The farthest depth over texels of level `at` (pairs above level 0), and their nearest.
    const auto scan = [&](size_t at, float& nearestThere) {
        const Level& level = levels_[at];
        const size_t stride = at == 0 ? 1 : 2, far = at == 0 ? 0 : 1;
        float farthest = -kInfinity;
        nearestThere = kInfinity;
        for (int32_t y = y0 >> at; y <= (y1 >> at); ++y) {
            const float* row = level.values.data() + static_cast<size_t>(y) * static_cast<size_t>(level.width) * stride;
            for (int32_t x = x0 >> at; x <= (x1 >> at); ++x) {
                nearestThere = std::min(nearestThere, row[static_cast<size_t>(x) * stride]);
                farthest = std::max(farthest, row[static_cast<size_t>(x) * stride + far]);
            }
        }
        return farthest;
    };
    float nearestThere;
    if (scan(l, nearestThere) < nearest) return true;
    // Every pixel under these texels is at least as near as the box: no finer look can hide it.
    if (l == 0 || nearestThere >= nearest) return false;
    return scan(l - 1, nearestThere) < nearest;  // at most three texels a side
}

bool OcclusionDepthBuffer::MayBeVisible(const CullkitAABB& box) const {
    int32_t x0, y0, x1, y1;
    float nearest;
    if (!Footprint(box, x0, y0, x1, y1, nearest)) return true;
    // In front of everything drawn: settled without a texel of the rectangle.
    if (nearest <= levels_.back().values[0]) return true;  // the top level's nearest (or only) depth
    return !Hidden(x0, y0, x1, y1, nearest);
}

}  // namespace cullkit_host

// The map of one view and frame: the city from above, every instance by its outcome, the view's
// volume, cascades, occluders and the camera's path over it, a title and legend above.
#include <algorithm>
#include <bit>
#include <cmath>
#include <array>
#include <cstdio>

#include "palette.h"
#include "pictures.h"

namespace cullkit_demo {

using namespace cullkit_host;
using namespace palette;

namespace {

Color Darker(Color c, float f) {
    return {static_cast<uint8_t>(c.r * f), static_cast<uint8_t>(c.g * f), static_cast<uint8_t>(c.b * f)};
}

// ---- Map geometry -------------------------------------------------------------------------------------

// A square of the world on the map: world x runs right, world z up (north at the top).
struct MapTransform {
    float scale = 1.0f;  // pixels per metre
    float left = 0.0f, top = 0.0f;
    float westX = 0.0f, northZ = 0.0f;  // the world's corner at (left, top)

    float X(float x) const { return left + (x - westX) * scale; }
    float Y(float z) const { return top + (northZ - z) * scale; }
};

struct Point2 {
    float x, y;
};

// Andrew's monotone chain: the convex hull, counter-clockwise.
std::vector<Point2> Hull(std::vector<Point2> points) {
    std::sort(points.begin(), points.end(), [](Point2 a, Point2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    if (points.size() < 3) return points;
    const auto cross = [](Point2 o, Point2 a, Point2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
    std::vector<Point2> hull(2 * points.size());
    size_t k = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    for (size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    return hull;
}

// The corners of the camera's view volume between two distances, in world space.
std::vector<Vec3> VolumeCorners(const Camera& camera, float nearDistance, float farDistance) {
    const std::array<Vec3, 8> corners = ViewVolumeCorners(camera, nearDistance, farDistance);
    return {corners.begin(), corners.end()};
}

// The view volume seen from above: the outline of its corners' hull on the ground plane.
void DrawVolumeOutline(Canvas& canvas, const MapTransform& t, const Camera& camera, float farDistance, Color color,
                       float width) {
    std::vector<Point2> points;
    for (const Vec3& c : VolumeCorners(camera, camera.nearDistance, farDistance)) points.push_back({t.X(c.x), t.Y(c.z)});
    const std::vector<Point2> hull = Hull(points);
    for (size_t k = 0; k < hull.size(); ++k) {
        const Point2 a = hull[k], b = hull[(k + 1) % hull.size()];
        canvas.Line(a.x, a.y, b.x, b.y, color, width, 0.9f);
    }
}

// Does some split's planes keep the box? The plane test of the job, on the host's side.
bool InsideSomeSplit(const PackedSplits& splits, const CullkitAABB& box) {
    size_t packet = 0;
    for (int32_t count : splits.packetCounts) {
        bool inside = true;
        for (int32_t k = 0; k < count; ++k, ++packet) {
            const CullkitPlanePacket& p = splits.packets[packet];
            for (int lane = 0; lane < 4; ++lane) {
                const float v = box.center[0] * p.normalX[lane] + box.center[1] * p.normalY[lane] +
                                box.center[2] * p.normalZ[lane] + p.distance[lane] +
                                (box.extents[0] * p.absNormalX[lane] + box.extents[1] * p.absNormalY[lane] +
                                 box.extents[2] * p.absNormalZ[lane]);
                if (v < 0.0f) inside = false;
            }
        }
        if (inside) return true;
    }
    return false;
}

// ---- Header ------------------------------------------------------------------------------------------

enum class Swatch { Fill, Outline, Ring, Arrow };

struct LegendItem {
    Color color;
    std::string label;
    Swatch swatch = Swatch::Fill;
    float arrowX = 0.0f, arrowY = 0.0f;  // for Swatch::Arrow: a direction on the map
};

int TextScaleFor(int width) { return width >= 600 ? 2 : 1; }

// Lays out (and when `draw`, draws) the title and the legend rows; returns the header's height.
int Header(Canvas* canvas, int width, const std::string& title, const std::vector<LegendItem>& items) {
    const int s = TextScaleFor(width);
    const int pad = 6 * s, rowHeight = Canvas::TextHeight(s) + 5 * s;
    int y = pad;
    if (canvas) canvas->Text(pad, y, title, kText, s);
    y += rowHeight + 2 * s;
    int x = pad;
    for (const LegendItem& item : items) {
        const int box = Canvas::TextHeight(s) + s;
        const int itemWidth = box + 4 * s + Canvas::TextWidth(item.label, s) + 10 * s;
        if (x + itemWidth > width - pad && x > pad) {
            x = pad;
            y += rowHeight;
        }
        if (canvas) {
            const float bx = static_cast<float>(x), by = static_cast<float>(y - s);
            const float size = static_cast<float>(box);
            switch (item.swatch) {
                case Swatch::Fill: canvas->FillRect(bx, by, bx + size, by + size, item.color); break;
                case Swatch::Outline:
                    canvas->FillRect(bx, by, bx + size, by + size, item.color, 0.25f);
                    canvas->StrokeRect(bx, by, bx + size, by + size, item.color, static_cast<float>(s));
                    break;
                case Swatch::Ring:
                    canvas->Circle(bx + size / 2, by + size / 2, size / 2 - s, item.color, static_cast<float>(s));
                    break;
                case Swatch::Arrow: {
                    const float cx = bx + size / 2, cy = by + size / 2, r = size / 2;
                    const float ax = item.arrowX, ay = item.arrowY;
                    canvas->Line(cx - ax * r, cy - ay * r, cx + ax * r, cy + ay * r, item.color, static_cast<float>(s));
                    canvas->Disc(cx + ax * r, cy + ay * r, 1.5f * s, item.color);
                    break;
                }
            }
            canvas->Text(x + box + 4 * s, y, item.label, kDimText, s);
        }
        x += itemWidth;
    }
    return y + rowHeight;
}

// ---- Instances -----------------------------------------------------------------------------------------

struct Mark {
    float x0, y0, x1, y1;
    Color color;
    int rank;  // drawn in ascending rank: hidden under visible under cross-fading
    float area;
    bool translucent;  // a box over a whole block: drawn see-through, so what lies in it shows
};

void DrawMark(Canvas& canvas, const Mark& m) {
    const float w = m.x1 - m.x0, h = m.y1 - m.y0;
    if (m.translucent) {
        canvas.FillRect(m.x0, m.y0, m.x1, m.y1, m.color, 0.3f);
        canvas.StrokeRect(m.x0, m.y0, m.x1, m.y1, m.color, 1.0f, 0.8f);
        return;
    }
    if (w < 1.5f && h < 1.5f) {
        // Smaller than a pixel: one half-covered pixel, so that dense clutter reads as a haze and
        // not as a carpet.
        const float alpha = 0.55f;
        canvas.Blend(static_cast<int>(std::floor(0.5f * (m.x0 + m.x1))), static_cast<int>(std::floor(0.5f * (m.y0 + m.y1))),
                     m.color, alpha);
        return;
    }
    canvas.FillRect(m.x0, m.y0, std::max(m.x1, m.x0 + 1.0f), std::max(m.y1, m.y0 + 1.0f), m.color);
    if (w >= 5.0f && h >= 5.0f) canvas.StrokeRect(m.x0, m.y0, m.x1, m.y1, Darker(m.color, 0.55f), 1.0f);
}

}  // namespace

Canvas DrawMap(const MapInput& input, int size) {
    const GeneratedScene& scene = *input.scene;
    const bool light = input.kind == MapKind::Light;
    const int s = TextScaleFor(size);

    std::vector<LegendItem> legend = {
        {kHidden, "hidden"}, {kOccluded, "hidden behind occluder"}, {kOtherScene, "in a scene not shown"}};
    if (light) {
        for (int c = 0; c < 4; ++c) legend.push_back({kCascades[c], "cascade " + std::to_string(c)});
        legend.push_back({kLightCrossFade, "cross-fading"});
        // The sun's direction on the map (x right, z up).
        const float lx = input.light.direction.x, lz = input.light.direction.z;
        const float l = std::sqrt(lx * lx + lz * lz);
        if (l > 0.0f) legend.push_back({kText, "sun", Swatch::Arrow, lx / l, -lz / l});
    } else {
        legend.push_back({kVisible, "visible"});
        legend.push_back({kCrossFade, "cross-fading"});
    }
    legend.push_back({kOccluder, "occluder", Swatch::Outline});
    legend.push_back({kFrustum, light ? "shadow distance" : "frustum", Swatch::Ring});
    legend.push_back({kPath, "camera path", Swatch::Ring});

    const int header = Header(nullptr, size, input.title, legend);
    Canvas canvas(size, size + header, kStreets);

    // The camera's map shows the whole city; the light's is framed on its cascades, which cover
    // only the first stretch of the camera's view.
    float centerX = 0.0f, centerZ = 0.0f, half = 0.5f * scene.worldSize;
    if (light && !input.view->cascadeSpheres.empty()) {
        float west = INFINITY, east = -INFINITY, south = INFINITY, north = -INFINITY;
        for (const WorldSphere& sphere : input.view->cascadeSpheres) {
            west = std::min(west, sphere.center.x - sphere.radius);
            east = std::max(east, sphere.center.x + sphere.radius);
            south = std::min(south, sphere.center.z - sphere.radius);
            north = std::max(north, sphere.center.z + sphere.radius);
        }
        centerX = 0.5f * (west + east);
        centerZ = 0.5f * (south + north);
        half = 0.6f * std::max(east - west, north - south);  // room for the casters towards the sun
    }
    MapTransform t;
    const float margin = 4.0f * s;
    t.scale = half > 0.0f ? (static_cast<float>(size) - 2 * margin) / (2.0f * half) : 1.0f;
    t.left = margin;
    t.top = static_cast<float>(header) + margin;
    t.westX = centerX - half;
    t.northZ = centerZ + half;

    // Block grounds: the streets stay dark between them.
    const float pitch = scene.parameters.blockSize + scene.parameters.streetWidth;
    const float cityWest = -0.5f * scene.worldSize;
    for (int32_t bz = 0; bz < scene.blocksPerSide; ++bz)
        for (int32_t bx = 0; bx < scene.blocksPerSide; ++bx) {
            const float x0 = cityWest + static_cast<float>(bx) * pitch + 0.5f * scene.parameters.streetWidth;
            const float z0 = cityWest + static_cast<float>(bz) * pitch + 0.5f * scene.parameters.streetWidth;
            canvas.FillRect(t.X(x0), t.Y(z0 + scene.parameters.blockSize), t.X(x0 + scene.parameters.blockSize),
                            t.Y(z0), kBlockGround);
        }

    // Every instance, by its outcome.
    const int shift = input.layout.SplitShift();
    std::vector<Mark> marks;
    marks.reserve(scene.instances.size());
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const CullkitAABB& box = scene.instances[i].bounds;
        const uint8_t mask = input.visibilityMasks[static_cast<size_t>(input.keys[i])];
        Mark m;
        m.x0 = t.X(box.center[0] - box.extents[0]);
        m.x1 = t.X(box.center[0] + box.extents[0]);
        m.y0 = t.Y(box.center[2] + box.extents[2]);
        m.y1 = t.Y(box.center[2] - box.extents[2]);
        if (m.x1 < 0.0f || m.y1 < t.top || m.x0 > static_cast<float>(size) || m.y0 > canvas.height()) continue;
        m.area = (m.x1 - m.x0) * (m.y1 - m.y0);
        m.translucent = scene.kinds[i] == InstanceKind::BlockImpostor;
        if (mask == 0) {
            const bool otherScene = (scene.instances[i].sceneMask & input.view->settings.sceneCullingMask) == 0;
            const bool occluded = !otherScene && input.mayBeVisible && InsideSomeSplit(input.view->splits, box) &&
                                  !input.mayBeVisible(box);
            m.color = otherScene ? kOtherScene : occluded ? kOccluded : kHidden;
            m.rank = occluded ? 1 : 0;
        } else if (input.layout.crossFadeBit && (mask & 1u)) {
            m.color = light ? kLightCrossFade : kCrossFade;
            m.rank = 3;
        } else if (light) {
            const unsigned splits = static_cast<unsigned>(mask) >> shift;
            const int cascade = splits != 0 ? std::countr_zero(splits) : 0;
            m.color = kCascades[std::min(cascade, 3)];
            m.rank = 2;
        } else {
            m.color = kVisible;
            m.rank = 2;
        }
        marks.push_back(m);
    }
    // Within a rank, large before small: a block impostor must not bury the props on it.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark& a, const Mark& b) { return a.rank != b.rank ? a.rank < b.rank : a.area > b.area; });
    for (const Mark& m : marks) DrawMark(canvas, m);

    // Occluders.
    for (const CullkitAABB& o : scene.occluders) {
        const float x0 = t.X(o.center[0] - o.extents[0]), x1 = t.X(o.center[0] + o.extents[0]);
        const float y0 = t.Y(o.center[2] + o.extents[2]), y1 = t.Y(o.center[2] - o.extents[2]);
        canvas.FillRect(x0, y0, x1, y1, kOccluder, 0.35f);
        canvas.StrokeRect(x0, y0, x1, y1, kOccluder, static_cast<float>(s));
    }

    // The view's volume, the cascades.
    if (light) {
        for (size_t c = 0; c < input.view->cascadeSpheres.size(); ++c) {
            const WorldSphere& sphere = input.view->cascadeSpheres[c];
            canvas.Circle(t.X(sphere.center.x), t.Y(sphere.center.z), sphere.radius * t.scale,
                          kCascades[std::min<size_t>(c, 3)], 1.5f * s, 0.95f);
        }
        DrawVolumeOutline(canvas, t, input.camera, input.light.shadowDistance, kFrustum, 1.0f * s);
    } else {
        DrawVolumeOutline(canvas, t, input.camera, input.camera.farDistance, kFrustum, 1.5f * s);
    }

    // The camera's path, this frame's position and heading.
    for (size_t k = 0; k + 1 < input.path.size(); ++k)
        canvas.Line(t.X(input.path[k].x), t.Y(input.path[k].z), t.X(input.path[k + 1].x), t.Y(input.path[k + 1].z),
                    kPath, 1.0f * s, 0.7f);
    for (size_t k = 0; k < input.path.size(); ++k)
        canvas.Disc(t.X(input.path[k].x), t.Y(input.path[k].z), 1.5f * s, kPath, 0.8f);
    const Vec3 eye = input.camera.position;
    const float fx = input.camera.forward.x, fz = input.camera.forward.z;
    const float fl = std::sqrt(fx * fx + fz * fz);
    if (fl > 0.0f) {
        const float arrow = 14.0f * s;
        canvas.Line(t.X(eye.x), t.Y(eye.z), t.X(eye.x) + fx / fl * arrow, t.Y(eye.z) - fz / fl * arrow, kText, 1.5f * s);
    }
    canvas.Disc(t.X(eye.x), t.Y(eye.z), 3.5f * s, kText);
    canvas.Disc(t.X(eye.x), t.Y(eye.z), 2.0f * s, kPath);

    // The header last, over whatever the map drew beyond its top edge.
    canvas.FillRect(0, 0, static_cast<float>(size), static_cast<float>(header), kStreets);
    canvas.FillRect(0, static_cast<float>(header) - 1.0f, static_cast<float>(size), static_cast<float>(header), kGrid);
    Header(&canvas, size, input.title, legend);
    return canvas;
}

}  // namespace cullkit_demo

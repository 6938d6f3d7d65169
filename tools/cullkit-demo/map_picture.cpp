// The map of one view and frame: the city from above, every instance by its outcome, the view's
// volume, cascades, occluders and the camera's path over it, a title, legend and scale bar.
#include <algorithm>
#include <bit>
#include <cmath>
#include <array>

#include "explain.h"
#include "map_drawer.h"
#include "palette.h"
#include "pictures.h"

namespace cullkit_demo {

using namespace cullkit_host;
using namespace palette;

namespace {

// ---- Map geometry -------------------------------------------------------------------------------------

struct Point2 {
    // Map coordinates: x is world x and y is world z, as VolumeOutline fills them.
    float x, y;
};

// Andrew's monotone chain: the convex hull, counter-clockwise.
std::vector<Point2> Hull(std::vector<Point2> points) {
    // The monotone chain needs the points ordered by x, then by y for equal x.
    std::sort(points.begin(), points.end(), [](Point2 a, Point2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // With fewer than three points there is no hull to build; they come back sorted.
    if (points.size() < 3) return points;
    const auto cross = [](Point2 o, Point2 a, Point2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
    // Room for the lower chain plus the upper chain, whose last point repeats the first.
    std::vector<Point2> hull(2 * points.size());
    size_t k = 0;
    // Lower chain: a cross product of zero or less is not a left turn, so the point before is
    // dropped; points that are in line are dropped as well.
    for (size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    // Upper chain, walking back from the next-to-last point; `lower` stops the popping from eating
    // into the finished lower chain.
    for (size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    // The upper chain ends on the first point again, so the last entry is cut.
    hull.resize(k - 1);
    return hull;
}

// The corners of the camera's view volume between two distances, in world space.
std::vector<Vec3> VolumeCorners(const Camera& camera, float nearDistance, float farDistance) {
    const std::array<Vec3, 8> corners = ViewVolumeCorners(camera, nearDistance, farDistance);
    return {corners.begin(), corners.end()};
}

// The view volume seen from above: the hull of its corners on the ground plane.
std::vector<std::pair<double, double>> VolumeOutline(const Camera& camera, float farDistance) {
    std::vector<Point2> points;
    // Each corner is dropped onto the ground plane by keeping x and z.
    for (const Vec3& c : VolumeCorners(camera, camera.nearDistance, farDistance)) points.push_back({c.x, c.z});
    std::vector<std::pair<double, double>> outline;
    for (const Point2& p : Hull(points)) outline.emplace_back(p.x, p.y);
    return outline;
}

// Does some split's planes keep the box? The plane test of the job, on the host's side.
bool InsideSomeSplit(const PackedSplits& splits, const CullkitAABB& box) {
    // The packets of all splits lie one after another; packetCounts gives how many belong to each
    // split, and `packet` walks through them all.
    size_t packet = 0;
    for (int32_t count : splits.packetCounts) {
        bool inside = true;
        for (int32_t k = 0; k < count; ++k, ++packet) {
            const CullkitPlanePacket& p = splits.packets[packet];
            for (int lane = 0; lane < 4; ++lane) {
                // Four planes per packet, one per lane. The centre's signed distance plus the
                // box's reach along the normal (extents times |normal|) is negative only when the
                // whole box is behind the plane. Example: normal (1,0,0), distance -10, centre x
                // 5, extent 2 gives 5-10+2 = -3, outside.
                const float v = box.center[0] * p.normalX[lane] + box.center[1] * p.normalY[lane] +
                                box.center[2] * p.normalZ[lane] + p.distance[lane] +
                                (box.extents[0] * p.absNormalX[lane] + box.extents[1] * p.absNormalY[lane] +
                                 box.extents[2] * p.absNormalZ[lane]);
                // There is no early break: the loop must still step over the split's remaining
                // packets, or `packet` would point into the wrong split for the next one.
                if (v < 0.0f) inside = false;
            }
        }
        if (inside) return true;
    }
    return false;
}

// The outcomes a footprint can have on the map, drawn in this order of layers.
enum Outcome : uint16_t {
    // Outcomes index the category table below; four cascade entries follow kOutCascade0, then
    // cross-fade, then one entry per reason.
    kOutHidden,
    kOutOtherScene,
    kOutOccluded,
    kOutVisible,
    kOutCascade0,
    kOutCrossFade = kOutCascade0 + 4,
    kOutReason0,  // with reasons: hidden instances by reason, cullkit_explain::Reason order
};

}  // namespace

cullkit_drawing::Picture DrawMap(const MapInput& input, int size) {
    using cullkit_drawing::Category;
    using cullkit_drawing::Footprint;
    using cullkit_drawing::LegendEntry;
    using cullkit_drawing::Swatch;
    const GeneratedScene& scene = *input.scene;
    const bool light = input.kind == MapKind::Light;

    using cullkit_explain::Reason;
    // Reasons are used only when there is exactly one per instance; otherwise the map falls back
    // to the fixed outcomes.
    const bool byReason = input.reasons.size() == scene.instances.size();
    std::vector<LegendEntry> legend;
    if (byReason) {
        // The reasons that hid something, most frequent first, with their counts.
        std::vector<size_t> counts(cullkit_explain::kReasonCount, 0);
        // Only hidden instances (mask zero) are counted, and a reason outside the table is skipped
        // rather than indexed.
        for (size_t i = 0; i < scene.instances.size(); ++i)
            if (input.visibilityMasks[static_cast<size_t>(input.keys[i])] == 0 && input.reasons[i] < counts.size())
                ++counts[input.reasons[i]];
        std::vector<int> order;
        for (int r = 0; r < cullkit_explain::kReasonCount; ++r)
            if (counts[r] > 0 && static_cast<Reason>(r) != Reason::Shown) order.push_back(r);
        // The stable sort keeps the reason order among reasons with equal counts.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return counts[a] > counts[b]; });
        for (int r : order)
            legend.push_back({cullkit_explain::ReasonColor(static_cast<Reason>(r)),
                              std::string(cullkit_explain::ReasonTitle(static_cast<Reason>(r))) + " (" +
                                  std::to_string(counts[r]) + ")"});
    } else {
        legend = {{kHidden, "hidden"}, {kOccluded, "hidden behind occluder"}, {kOtherScene, "in a scene not shown"}};
    }
    if (light) {
        for (int c = 0; c < 4; ++c) legend.push_back({kCascades[c], "cascade " + std::to_string(c)});
        legend.push_back({kLightCrossFade, "cross-fading"});
        // The sun's direction on the map (x right, z up).
        const float lx = input.light.direction.x, lz = input.light.direction.z;
        const float l = std::sqrt(lx * lx + lz * lz);
        // The sun's direction is normalised within the ground plane; a sun straight above or below
        // (length zero) gets no arrow.
        if (l > 0.0f) legend.push_back({kText, "sun", Swatch::Arrow, lx / l, -lz / l});
    } else {
        legend.push_back({kVisible, "visible"});
        legend.push_back({kCrossFade, "cross-fading"});
    }
    legend.push_back({kOccluder, "occluder", Swatch::Outline});
    legend.push_back({kFrustum, light ? "shadow distance" : "view volume", Swatch::Ring});
    legend.push_back({kPath, "camera path", Swatch::Ring});

    // The camera's map shows the whole city; the light's is framed on its cascades, which cover
    // only the first stretch of the camera's view.
    cullkit_drawing::MapWindow window{0.0, 0.0, 0.5 * scene.worldSize};
    // Frames the light map on the x-z bounding box of all cascade spheres. Example: spheres at x 0
    // r 10 and x 30 r 20 give west -10 and east 50, so x centre 20 and a width of 60, times 0.6
    // gives 36.
    if (light && !input.view->cascadeSpheres.empty()) {
        float west = INFINITY, east = -INFINITY, south = INFINITY, north = -INFINITY;
        for (const WorldSphere& sphere : input.view->cascadeSpheres) {
            west = std::min(west, sphere.center.x - sphere.radius);
            east = std::max(east, sphere.center.x + sphere.radius);
            south = std::min(south, sphere.center.z - sphere.radius);
            north = std::max(north, sphere.center.z + sphere.radius);
        }
        window = {0.5 * (west + east), 0.5 * (south + north),
                  0.6 * std::max(east - west, north - south)};  // room for the casters towards the sun
    }
    cullkit_drawing::MapDrawer map(size, window, input.title, legend, kStreets);

    // Block grounds: the streets stay dark between them.
    const float pitch = scene.parameters.blockSize + scene.parameters.streetWidth;
    // The city is centred on the origin, so its west edge is at minus half the world size.
    const float cityWest = -0.5f * scene.worldSize;
    for (int32_t bz = 0; bz < scene.blocksPerSide; ++bz)
        for (int32_t bx = 0; bx < scene.blocksPerSide; ++bx) {
            // Each block starts half a street in from its cell. Example: world 1000, block 80,
            // street 20: the pitch is 100 and bx 2 fills x from -290 to -210.
            const float x0 = cityWest + static_cast<float>(bx) * pitch + 0.5f * scene.parameters.streetWidth;
            const float z0 = cityWest + static_cast<float>(bz) * pitch + 0.5f * scene.parameters.streetWidth;
            map.FillRect(x0, z0, x0 + scene.parameters.blockSize, z0 + scene.parameters.blockSize, kBlockGround);
        }

    // Every instance, by its outcome: hidden under visible under cross-fading.
    std::vector<Category> categories(kOutReason0 + cullkit_explain::kReasonCount);
    // The second field is the layer. Reasons draw at layer 1, except SplitPlanes at 0 with plain
    // hidden; visible is 2 and cross-fade 3.
    for (int r = 0; r < cullkit_explain::kReasonCount; ++r)
        categories[kOutReason0 + r] = {cullkit_explain::ReasonColor(static_cast<Reason>(r)),
                                       static_cast<Reason>(r) == Reason::SplitPlanes ? 0 : 1};
    categories[kOutHidden] = {kHidden, 0};
    categories[kOutOtherScene] = {kOtherScene, 0};
    categories[kOutOccluded] = {kOccluded, 1};
    categories[kOutVisible] = {kVisible, 2};
    for (int c = 0; c < 4; ++c) categories[kOutCascade0 + c] = {kCascades[c], 2};
    categories[kOutCrossFade] = {light ? kLightCrossFade : kCrossFade, 3};
    const int shift = input.layout.SplitShift();
    std::vector<Footprint> footprints;
    footprints.reserve(scene.instances.size());
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        const CullkitAABB& box = scene.instances[i].bounds;
        // The mask is found by the instance's key, while bounds, kind and reason are indexed by
        // its position i.
        const uint8_t mask = input.visibilityMasks[static_cast<size_t>(input.keys[i])];
        Footprint f;
        f.west = box.center[0] - box.extents[0];
        f.east = box.center[0] + box.extents[0];
        f.south = box.center[2] - box.extents[2];
        f.north = box.center[2] + box.extents[2];
        f.translucent = scene.kinds[i] == InstanceKind::BlockImpostor;
        if (mask == 0 && byReason) {
            // A reason beyond the table is drawn as the last reason.
            f.category = static_cast<uint16_t>(kOutReason0 + std::min<int>(input.reasons[i], cullkit_explain::kReasonCount - 1));
        } else if (mask == 0) {
            const bool otherScene = (scene.instances[i].sceneMask & input.view->settings.sceneCullingMask) == 0;
            // Occluded only when an occlusion test is given, the box passes some split's planes,
            // and that test rejects it. A box cut by the planes stays plain hidden.
            const bool occluded = !otherScene && input.mayBeVisible && InsideSomeSplit(input.view->splits, box) &&
                                  !input.mayBeVisible(box);
            f.category = otherScene ? kOutOtherScene : occluded ? kOutOccluded : kOutHidden;
        } else if (input.layout.crossFadeBit && (mask & 1u)) {
            f.category = kOutCrossFade;
        } else if (light) {
            // The lowest set split bit is the first cascade the instance is drawn into; any split
            // past 3 shares cascade 3's colour.
            const unsigned splits = static_cast<unsigned>(mask) >> shift;
            const int cascade = splits != 0 ? std::countr_zero(splits) : 0;
            f.category = static_cast<uint16_t>(kOutCascade0 + std::min(cascade, 3));
        } else {
            f.category = kOutVisible;
        }
        footprints.push_back(f);
    }
    map.Footprints(footprints, categories);

    // Occluders.
    for (const CullkitAABB& o : input.occluders) {
        const double w = o.center[0] - o.extents[0], e = o.center[0] + o.extents[0];
        const double s = o.center[2] - o.extents[2], n = o.center[2] + o.extents[2];
        map.FillRect(w, s, e, n, kOccluder, 0.35);
        // With more than 64 occluders the outline is thinner.
        map.StrokeRect(w, s, e, n, kOccluder, input.occluders.size() > 64 ? 1.0 : 2.0);
    }

    // The view's volume, the cascades.
    if (light) {
        for (size_t c = 0; c < input.view->cascadeSpheres.size(); ++c) {
            const WorldSphere& sphere = input.view->cascadeSpheres[c];
            // Cascades past the fourth reuse the fourth colour.
            map.Circle(sphere.center.x, sphere.center.z, sphere.radius, kCascades[std::min<size_t>(c, 3)], 2.5, 0.95);
        }
        // The light's map outlines the camera's volume only out to the shadow distance.
        map.Outline(VolumeOutline(input.camera, input.light.shadowDistance), kFrustum, 1.5, 0.9);
    } else {
        map.Outline(VolumeOutline(input.camera, input.camera.farDistance), kFrustum, 2.5, 0.9);
    }

    // The camera's path, this frame's position and heading.
    std::vector<std::pair<double, double>> path;
    for (const Vec3& p : input.path) path.emplace_back(p.x, p.z);
    map.Polyline(path, kPath, 2.0, 0.7);
    for (const auto& [x, z] : path) map.Dot(x, z, 3.0, kPath, 0.8);
    const Vec3 eye = input.camera.position;
    // The heading arrow is drawn first, then a text-coloured dot under a smaller path-coloured
    // one, marking the eye.
    map.Arrow(eye.x, eye.z, input.camera.forward.x, input.camera.forward.z, 30.0, kText, 2.5);
    map.Dot(eye.x, eye.z, 6.0, kText);
    map.Dot(eye.x, eye.z, 3.5, kPath);
    return map.Finish();
}

bool WriteDepthPicture(const std::string& path, const OcclusionDepthBuffer& buffer, int scale, std::string& error) {
    // Each depth pixel becomes a k-by-k square; a scale below 1 counts as 1.
    const int k = std::max(1, scale);
    const int width = buffer.width() * k, height = buffer.height() * k;
    std::vector<float> values(static_cast<size_t>(width) * static_cast<size_t>(height));
    // First pass: the range of finite depths, used to set the grey scale below.
    float nearest = INFINITY, farthest = 0.0f;
    for (int y = 0; y < buffer.height(); ++y)
        for (int x = 0; x < buffer.width(); ++x) {
            const float d = buffer.DepthAt(x, y);
            if (!std::isfinite(d)) continue;
            nearest = std::min(nearest, d);
            farthest = std::max(farthest, d);
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Integer division repeats each source pixel over its k-by-k square.
            const float d = buffer.DepthAt(x / k, y / k);
            // Uncovered pixels: not finite, drawn black.
            values[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                !std::isfinite(d) ? NAN : buffer.perspective() ? 1.0f / d : d;
        }
    // No finite depth leaves nearest at infinity above farthest 0, so the comparison fails and a
    // plain 0-to-1 range is used.
    if (!(nearest <= farthest)) return cullkit_drawing::WriteGreyscalePng(path, width, height, values, 0.0f, 1.0f, error);
    // The range tops out at 1/nearest, which the nearest covered pixel reaches.
    if (buffer.perspective()) return cullkit_drawing::WriteGreyscalePng(path, width, height, values, 0.0f, 1.0f / nearest, error);
    // The farthest covered pixels dark grey, not black like the uncovered ones.
    const float black = farthest + 0.25f * std::max(farthest - nearest, 1.0f);
    return cullkit_drawing::WriteGreyscalePng(path, width, height, values, black, nearest, error);
}

}  // namespace cullkit_demo

// The depth-buffer occlusion test is conservative: every box it calls hidden lies wholly behind
// the occluders. Checked on random scenes by casting rays to a dense grid of points on every face
// of each hidden box, from the eye or toward the light, and finding each ray blocked first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cullkit_host/depth_occlusion.h"
#include "cullkit_host/scene_generator.h"

using namespace cullkit_host;

namespace {

Vec3 Add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Scale(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float At(Vec3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// Does origin + t * direction, t in [0, tEnd], run through the occluder's inside over a stretch of
// positive length? Computed in double, independently of the buffer's float ray tests.
bool RunsThrough(Vec3 origin, Vec3 direction, double tEnd, const CullkitAABB& o) {
    double t0 = 0.0, t1 = tEnd;
    for (int a = 0; a < 3; ++a) {
        const double p = At(origin, a), d = At(direction, a);
        const double low = double(o.center[a]) - o.extents[a], high = double(o.center[a]) + o.extents[a];
        if (d == 0.0) {
            if (!(p > low && p < high)) return false;
            continue;
        }
        double ta = (low - p) / d, tb = (high - p) / d;
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (!(t0 < t1)) return false;
    }
    return true;
}

// Points on the six faces of `box`, `n` x `n` per face, edges included.
std::vector<Vec3> FacePoints(const CullkitAABB& box, int n) {
    std::vector<Vec3> points;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (float side : {-1.0f, 1.0f}) {
            for (int a = 0; a < n; ++a) {
                for (int b = 0; b < n; ++b) {
                    float p[3];
                    p[axis] = box.center[axis] + side * box.extents[axis];
                    p[u] = box.center[u] + box.extents[u] * (-1.0f + 2.0f * static_cast<float>(a) / static_cast<float>(n - 1));
                    p[v] = box.center[v] + box.extents[v] * (-1.0f + 2.0f * static_cast<float>(b) / static_cast<float>(n - 1));
                    points.push_back({p[0], p[1], p[2]});
                }
            }
        }
    }
    return points;
}

struct RandomScene {
    std::vector<CullkitAABB> occluders;
    std::vector<CullkitAABB> boxes;
};

// Buildings on a 500 m square, and boxes of every size among and behind them.
RandomScene MakeRandomScene(std::mt19937& random) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto range = [&](float low, float high) { return low + (high - low) * unit(random); };
    RandomScene scene;
    const int occluders = 20 + static_cast<int>(random() % 60);
    for (int k = 0; k < occluders; ++k) {
        const float height = range(8.0f, 120.0f);
        scene.occluders.push_back(MakeBox({range(-250.0f, 250.0f), 0.5f * height, range(-250.0f, 250.0f)},
                                          {range(3.0f, 40.0f), 0.5f * height, range(3.0f, 40.0f)}));
    }
    for (int k = 0; k < 3000; ++k) {
        const float size = std::pow(10.0f, range(-1.0f, 1.5f));  // 0.1 m .. 30 m
        const Vec3 extents{size * range(0.2f, 1.0f), size * range(0.2f, 1.0f), size * range(0.2f, 1.0f)};
        const bool grounded = unit(random) < 0.7f;
        scene.boxes.push_back(MakeBox({range(-300.0f, 300.0f), grounded ? extents.y : range(0.0f, 150.0f),
                                       range(-300.0f, 300.0f)},
                                      extents));
    }
    return scene;
}

Camera RandomCamera(std::mt19937& random) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto range = [&](float low, float high) { return low + (high - low) * unit(random); };
    Camera camera;
    camera.position = {range(-200.0f, 200.0f), range(1.5f, 80.0f), range(-200.0f, 200.0f)};
    const float yaw = range(0.0f, 6.2831853f), pitch = range(-0.6f, 0.3f);
    camera.forward = {std::sin(yaw) * std::cos(pitch), std::sin(pitch), std::cos(yaw) * std::cos(pitch)};
    camera.verticalFovDegrees = range(35.0f, 90.0f);
    camera.aspect = range(1.0f, 2.2f);
    camera.nearDistance = 0.3f;
    camera.farDistance = 1000.0f;
    return camera;
}

bool BlockedFromEye(Vec3 eye, Vec3 point, const std::vector<CullkitAABB>& occluders) {
    for (const CullkitAABB& o : occluders)
        if (RunsThrough(eye, Sub(point, eye), 1.0, o)) return true;
    return false;
}

bool BlockedTowardLight(Vec3 point, Vec3 towardLight, const std::vector<CullkitAABB>& occluders) {
    for (const CullkitAABB& o : occluders)
        if (RunsThrough(point, towardLight, std::numeric_limits<double>::infinity(), o)) return true;
    return false;
}

TEST(DepthOcclusion, EveryBoxCalledHiddenIsBehindTheOccludersFromTheEye) {
    std::mt19937 random(20);
    int hidden = 0, checked = 0;
    for (int scene = 0; scene < 24; ++scene) {
        const RandomScene s = MakeRandomScene(random);
        const Camera camera = RandomCamera(random);
        DepthBufferSettings settings;
        settings.cameraWidth = 96 + static_cast<int>(random() % 256);
        settings.cameraHeight = 64 + static_cast<int>(random() % 160);
        const OcclusionDepthBuffer buffer = OcclusionDepthBuffer::Perspective(camera, s.occluders, settings);
        for (const CullkitAABB& box : s.boxes) {
            if (buffer.MayBeVisible(box)) continue;
            ++hidden;
            for (const Vec3& p : FacePoints(box, 9)) {
                ++checked;
                ASSERT_TRUE(BlockedFromEye(camera.position, p, s.occluders))
                    << "scene " << scene << ": a point of a hidden box is in sight: box at " << box.center[0] << ", "
                    << box.center[1] << ", " << box.center[2] << " point " << p.x << ", " << p.y << ", " << p.z;
            }
        }
    }
    // The check is not vacuous: many boxes were hidden, each with every face point checked.
    EXPECT_GT(hidden, 1000);
    EXPECT_EQ(checked, hidden * 6 * 81);
}

TEST(DepthOcclusion, EveryBoxCalledHiddenThrowsNoShadowOfItsOwn) {
    std::mt19937 random(21);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int hidden = 0;
    for (int scene = 0; scene < 24; ++scene) {
        const RandomScene s = MakeRandomScene(random);
        // A sun between 20 and 70 degrees above the horizon, from any side; in a few scenes
        // straight above or along a street (lines parallel to some of the boxes' faces).
        const float yaw = 6.2831853f * unit(random), elevation = 0.35f + 0.87f * unit(random);
        Vec3 shine{std::sin(yaw) * std::cos(elevation), -std::sin(elevation), std::cos(yaw) * std::cos(elevation)};
        if (scene % 8 == 3) shine = {0.0f, -1.0f, 0.0f};
        if (scene % 8 == 5) shine = {0.0f, -0.6f, 0.8f};
        const std::array<float, 9> frame = LightFrameLookingAlong(shine);
        const std::vector<Vec3> centers{{0.0f, 0.0f, 0.0f}, {60.0f * unit(random), 0.0f, 60.0f * unit(random)}};
        const std::vector<float> radii{150.0f + 150.0f * unit(random), 80.0f};
        DepthBufferSettings settings;
        settings.lightSize = 64 + static_cast<int>(random() % 320);
        const OcclusionDepthBuffer buffer = OcclusionDepthBuffer::Directional(frame, centers, radii, s.occluders, settings);
        const Vec3 towardLight = Scale(shine, -1.0f);
        for (const CullkitAABB& box : s.boxes) {
            if (buffer.MayBeVisible(box)) continue;
            ++hidden;
            for (const Vec3& p : FacePoints(box, 9))
                ASSERT_TRUE(BlockedTowardLight(p, towardLight, s.occluders))
                    << "scene " << scene << ": a point of a hidden box sees the light: " << p.x << ", " << p.y << ", "
                    << p.z;
        }
    }
    EXPECT_GT(hidden, 1000);
}

// Small scenes whose answer is known: a wall 20 m ahead of the camera, 20 m wide and 20 m high.
TEST(DepthOcclusion, KnownCases) {
    Camera camera;
    camera.position = {0.0f, 5.0f, 0.0f};
    camera.forward = {0.0f, 0.0f, 1.0f};
    camera.nearDistance = 0.5f;
    const std::vector<CullkitAABB> wall{MakeBox({0.0f, 10.0f, 20.0f}, {10.0f, 10.0f, 1.0f})};
    const OcclusionDepthBuffer buffer = OcclusionDepthBuffer::Perspective(camera, wall);
    struct Case {
        const char* what;
        CullkitAABB box;
        bool mayBeVisible;
    };
    const Case cases[] = {
        {"behind the wall", MakeBox({0.0f, 4.0f, 40.0f}, {3.0f, 3.0f, 3.0f}), false},
        {"far behind the wall, tiny", MakeBox({2.0f, 6.0f, 300.0f}, {0.1f, 0.1f, 0.1f}), false},
        {"peeking over the wall", MakeBox({0.0f, 40.0f, 40.0f}, {3.0f, 3.0f, 3.0f}), true},
        {"beside the wall", MakeBox({25.0f, 4.0f, 40.0f}, {2.0f, 2.0f, 2.0f}), true},
        {"in front of the wall", MakeBox({0.0f, 4.0f, 10.0f}, {1.0f, 1.0f, 1.0f}), true},
        {"touching the wall's front", MakeBox({0.0f, 4.0f, 18.0f}, {1.0f, 1.0f, 1.0f}), true},
        {"reaching behind the eye", MakeBox({0.0f, 4.0f, 30.0f}, {1.0f, 1.0f, 30.0f}), true},
        {"leaving the screen", MakeBox({0.0f, 4.0f, 40.0f}, {200.0f, 1.0f, 1.0f}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(buffer.MayBeVisible(c.box), c.mayBeVisible) << c.what;

    // From inside the wall, the wall hides nothing.
    Camera inside = camera;
    inside.position = {0.0f, 5.0f, 20.0f};
    const OcclusionDepthBuffer fromInside = OcclusionDepthBuffer::Perspective(inside, wall);
    EXPECT_TRUE(fromInside.MayBeVisible(MakeBox({0.0f, 4.0f, 40.0f}, {3.0f, 3.0f, 3.0f})));
    EXPECT_EQ(fromInside.occludersDrawn(), 0);

    // The buffer holds the wall's depth where it covers whole pixels and nothing elsewhere.
    float x, y, depth;
    ASSERT_TRUE(buffer.Project({0.0f, 10.0f, 19.0f}, x, y, depth));
    const float d = buffer.DepthAt(static_cast<int32_t>(x), static_cast<int32_t>(y));
    EXPECT_GE(d, 19.0f);
    EXPECT_LT(d, 19.2f);
    EXPECT_TRUE(std::isinf(buffer.DepthAt(0, 0)));
}

TEST(DepthOcclusion, AGeneratedCityHidesItselfButNoBuildingHidesItsOwnBox) {
    SceneParameters parameters;
    parameters.seed = 7;
    parameters.instanceCount = 20000;
    const GeneratedScene scene = GenerateScene(parameters);
    ASSERT_EQ(scene.cityOccluders.size(), scene.cityOccluderInstances.size());
    int hidden = 0;
    for (int frame = 0; frame < 8; frame += 3) {
        const Camera camera = CameraOnPath(scene, frame, 8);
        const OcclusionDepthBuffer buffer = OcclusionDepthBuffer::Perspective(camera, scene.cityOccluders);
        EXPECT_GT(buffer.occluderCandidates(), 50);
        EXPECT_GT(buffer.occludersDrawn(), 10);
        int sampled = 0;
        for (const InstanceInput& instance : scene.instances) {
            if (buffer.MayBeVisible(instance.bounds)) continue;
            // Every 25th hidden instance is checked ray by ray against the city's occluders.
            if (hidden++ % 25 != 0) continue;
            ++sampled;
            for (const Vec3& p : FacePoints(instance.bounds, 5))
                ASSERT_TRUE(BlockedFromEye(camera.position, p, scene.cityOccluders))
                    << "frame " << frame << ": a point of a hidden instance is in sight: " << p.x << ", " << p.y
                    << ", " << p.z;
        }
        EXPECT_GT(sampled, 10);
        // A building alone in the buffer never hides its own box: its occluder lies inside it.
        for (size_t k = 0; k < scene.cityOccluders.size(); k += 37) {
            const OcclusionDepthBuffer alone = OcclusionDepthBuffer::Perspective(camera, {&scene.cityOccluders[k], 1});
            const auto owner = static_cast<size_t>(scene.cityOccluderInstances[k]);
            EXPECT_TRUE(alone.MayBeVisible(scene.instances[owner].bounds)) << "occluder " << k;
        }
    }
    EXPECT_GT(hidden, 1000);
}

}  // namespace

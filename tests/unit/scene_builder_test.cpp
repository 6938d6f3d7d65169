// The geometry helpers of the scene builder: camera frustum planes, cascaded splits, plane packing
// and light frames. Checked against points whose side of each plane is known.
#include <cmath>

#include "cullkit_host/scene.h"
#include "test_support.h"

using namespace cullkit_host;

namespace {

float Side(const WorldPlane& plane, Vec3 p) {
    return plane.normal.x * p.x + plane.normal.y * p.y + plane.normal.z * p.z + plane.distance;
}

bool Inside(const std::vector<WorldPlane>& planes, Vec3 p) {
    for (const WorldPlane& plane : planes)
        if (Side(plane, p) < 0) return false;
    return true;
}

TEST(SceneBuilder, FrustumPlanesHoldThePointsOfTheViewVolume) {
    Camera camera;
    camera.position = {10, 2, -5};
    camera.forward = {1, 0, 0};  // looking along +x, up +y: right is -z
    camera.verticalFovDegrees = 90;
    camera.aspect = 2;
    camera.nearDistance = 1;
    camera.farDistance = 100;
    const std::vector<WorldPlane> planes = FrustumPlanes(camera);
    ASSERT_EQ(planes.size(), 6u);
    for (const WorldPlane& plane : planes)
        EXPECT_NEAR(std::sqrt(Side({plane.normal, 0}, plane.normal)), 1.0f, 1e-6f);
    // At distance 10 ahead, the volume spans y in [-10, 10] (tan 45 = 1) and z in [-20, 20] around the axis.
    const struct {
        Vec3 offset;
        bool inside;
    } cases[] = {
        {{10, 0, 0}, true},    {{10, 9.9f, 0}, true},   {{10, 10.1f, 0}, false}, {{10, -10.1f, 0}, false},
        {{10, 0, 19.9f}, true}, {{10, 0, -20.1f}, false}, {{0.5f, 0, 0}, false},  {{99, 0, 0}, true},
        {{101, 0, 0}, false},  {{-10, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset.x << ", " << c.offset.y << ", " << c.offset.z);
        const Vec3 p{camera.position.x + c.offset.x, camera.position.y + c.offset.y, camera.position.z + c.offset.z};
        EXPECT_EQ(Inside(planes, p), c.inside);
    }
    // Plane order: left, right, bottom, top, near, far. Right of the camera is -z here.
    EXPECT_LT(Side(planes[1], {camera.position.x + 10, camera.position.y, camera.position.z - 21}), 0);
    EXPECT_GT(Side(planes[0], {camera.position.x + 10, camera.position.y, camera.position.z - 21}), 0);
}

TEST(SceneBuilder, CascadeSplitsTileTheViewVolume) {
    Camera camera;
    camera.nearDistance = 1;
    camera.farDistance = 1000;
    const auto splits = CascadeSplitPlanes(camera, 4);
    ASSERT_EQ(splits.size(), 4u);
    // Each point on the axis lies in exactly one split (up to the shared boundaries).
    for (float z : {1.5f, 10.0f, 50.0f, 200.0f, 900.0f}) {
        int inside = 0;
        for (const auto& split : splits) inside += Inside(split, {0, 0, z}) ? 1 : 0;
        EXPECT_EQ(inside, 1) << z;
    }
    EXPECT_TRUE(Inside(splits.front(), {0, 0, 1.0f}));
    EXPECT_TRUE(Inside(splits.back(), {0, 0, 1000.0f}));
    EXPECT_FALSE(Inside(splits.back(), {0, 0, 1001.0f}));
}

TEST(SceneBuilder, PackingKeepsSplitsApartAndPadsWithZeroLanes) {
    const std::vector<WorldPlane> five = {{{1, 0, 0}, 1}, {{0, -1, 0}, 2}, {{0, 0, 1}, 3}, {{-0.6f, 0.8f, 0}, 4},
                                          {{0, 0.6f, -0.8f}, 5}};
    const PackedSplits packed = PackSplitPlanes({five, {}, {five[2]}});
    EXPECT_EQ(packed.packetCounts, (std::vector<int32_t>{2, 0, 1}));
    ASSERT_EQ(packed.packets.size(), 3u);
    const CullkitPlanePacket& second = packed.packets[1];
    EXPECT_EQ(second.normalY[0], 0.6f);
    EXPECT_EQ(second.normalZ[0], -0.8f);
    EXPECT_EQ(second.absNormalZ[0], 0.8f);
    EXPECT_EQ(second.distance[0], 5.0f);
    const CullkitPlanePacket& first = packed.packets[0];
    EXPECT_EQ(first.normalX[3], -0.6f);
    EXPECT_EQ(first.absNormalX[3], 0.6f);
    EXPECT_EQ(first.absNormalY[1], 1.0f);
    for (int lane = 1; lane < 4; ++lane) {
        const float* rows[] = {second.normalX,    second.normalY,    second.normalZ,   second.distance,
                               second.absNormalX, second.absNormalY, second.absNormalZ};
        for (const float* row : rows) EXPECT_EQ(row[lane], 0.0f);
    }
    EXPECT_EQ(packed.packets[2].distance[0], 3.0f);
}

TEST(SceneBuilder, LightFrameLooksAlongTheLightDirection) {
    const Vec3 direction{1, -2, 0.5f};
    const std::array<float, 9> c = LightFrameLookingAlong(direction);
    // Rows of the rotation are orthonormal; the third row (the depth axis) is the direction.
    const float length = std::sqrt(1 + 4 + 0.25f);
    EXPECT_NEAR(c[2], 1 / length, 1e-6f);
    EXPECT_NEAR(c[5], -2 / length, 1e-6f);
    EXPECT_NEAR(c[8], 0.5f / length, 1e-6f);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const float dot = c[a] * c[b] + c[3 + a] * c[3 + b] + c[6 + a] * c[6 + b];
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-6f) << a << " " << b;
        }
}

}  // namespace

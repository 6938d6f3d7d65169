// The lane forms of the split tests against the scalar rules and the plain reference
// (lane_reference.h), bit for bit: the plane and sphere rules over the baseline's eight lanes (two
// SSE registers) against one lane, and the exact path's split tests against the reference. The
// 256-bit lanes are compared with the exact path through whole jobs (lane_group_test.cpp). Inputs
// come from one source (lane_reference.h).
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cullkit_host/scene_generator.h"
#include "lane_reference.h"
#include "frame/cpu_features.h"
#include "test_support.h"
#include "visibility/plane_test.h"
#include "visibility/sphere_test.h"
#include "visibility/visibility_mask.h"
#include "visibility_whole_views.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;
using namespace lane_reference;

using cullkit::F32x4x2;
using cullkit::M32x4x2;

// Lane k of an eight-lane pair (the baseline's lane group).
float LaneOf(const F32x4x2& v, int k) { return k < 4 ? v.lo[k] : v.hi[k - 4]; }
bool LaneOf(const M32x4x2& m, int k) { return (k < 4 ? m.lo[k] : m.hi[k - 4]) != 0; }

// Eight independent values in the lanes of a pair.
F32x4x2 Lanes(const std::array<float, 8>& x) { return cullkit::Load<F32x4x2>(x.data()); }

// The plane rule over the baseline's eight lanes (two SSE registers): each lane's side and verdict
// are the one-lane rule's, bit for bit, boxes with NaN, infinities and zeros included.
TEST(PlaneLanes, EightLanesOnTheBaselineMatchTheScalarRuleBitForBit) {
    RandomFloats f(91);
    int rejecting = 0, keeping = 0;
    for (int n = 0; n < 20000; ++n) {
        const cullkit::PlanePacket packet = RandomPacket(f);
        const float* rows = cullkit::PacketRows(packet);
        const int plane = f.Int(0, 3);
        std::array<cullkit::AABB, 8> boxes;
        std::array<float, 8> cx, cy, cz, ex, ey, ez;
        for (int k = 0; k < 8; ++k) {
            boxes[k] = RandomBox(f);
            cx[k] = boxes[k].center[0], cy[k] = boxes[k].center[1], cz[k] = boxes[k].center[2];
            ex[k] = boxes[k].extents[0], ey[k] = boxes[k].extents[1], ez[k] = boxes[k].extents[2];
        }
        const cullkit::BoxLanes<F32x4x2> b{Lanes(cx), Lanes(cy), Lanes(cz), Lanes(ex), Lanes(ey), Lanes(ez)};
        const auto at = [&](int row) { return cullkit::Splat<F32x4x2>(rows[4 * row + plane]); };
        const F32x4x2 side = cullkit::PlaneSide(b, at(0), at(1), at(2), at(3), at(4), at(5), at(6));
        const uint32_t rejects = cullkit::LaneBits(cullkit::PlaneRejects(side));
        for (int k = 0; k < 8; ++k) {
            const uint32_t expected = (ReferenceLaneRejects(packet, boxes[k]) >> plane) & 1u;
            ASSERT_EQ((rejects >> k) & 1u, expected) << "iteration " << n << " lane " << k;
            const float one = cullkit::PlaneSide(cullkit::SplatBox<float>(boxes[k]), rows[plane], rows[4 + plane],
                                                 rows[8 + plane], rows[12 + plane], rows[16 + plane],
                                                 rows[20 + plane], rows[24 + plane]);
            uint32_t a, c;
            const float lane = LaneOf(side, k);
            std::memcpy(&a, &one, 4);
            std::memcpy(&c, &lane, 4);
            if (one == one) ASSERT_EQ(a, c) << "iteration " << n << " lane " << k;
            (expected != 0 ? rejecting : keeping)++;
        }
    }
    EXPECT_GT(rejecting, 10000);
    EXPECT_GT(keeping, 10000);
}

// The split sphere rule over the baseline's eight lanes against the one-sphere test: each lane
// keeps, skips and covers as the scalar rule does.
TEST(SphereLanes, EightLanesOnTheBaselineMatchTheScalarRuleBitForBit) {
    RandomFloats f(17);
    int kept = 0, skipped = 0, covering = 0;
    for (int n = 0; n < 20000; ++n) {
        const cullkit::SplitSphere sphere{{f.In(-30, 30), f.In(-30, 30), f.In(-30, 30)}, f.In(0, 40), f.In(0, 1.2f)};
        std::array<float, 8> lx, ly, lz, r, extent;
        for (int k = 0; k < 8; ++k) {
            lx[k] = f.In(-30, 30), ly[k] = f.In(-30, 30), lz[k] = f.In(-30, 30);
            r[k] = f.In(0, 8);
            extent[k] = f.Int(0, 3) == 0 ? std::numeric_limits<float>::infinity() : f.In(0, 60);
        }
        using cullkit::Splat;
        const cullkit::SphereOutcome<F32x4x2> o = cullkit::SplitSphereRule<F32x4x2>(
            Splat<F32x4x2>(sphere.center[0]), Splat<F32x4x2>(sphere.center[1]), Splat<F32x4x2>(sphere.center[2]),
            Splat<F32x4x2>(sphere.radius), Splat<F32x4x2>(sphere.innerRadiusScale),
            cullkit::LightSpacePoint<F32x4x2>{Lanes(lx), Lanes(ly), Lanes(lz)}, Lanes(r), Lanes(extent));
        for (int k = 0; k < 8; ++k) {
            const cullkit::SphereVerdict verdict =
                cullkit::TestSplitSphereScalar(sphere, {lx[k], ly[k], lz[k]}, r[k], extent[k]);
            ASSERT_EQ(!LaneOf(o.skip, k), verdict.keep) << "iteration " << n << " lane " << k;
            if (verdict.keep) ASSERT_EQ(LaneOf(o.covers, k), verdict.covers) << "iteration " << n << " lane " << k;
            (verdict.keep ? kept : skipped)++;
            covering += verdict.covers ? 1 : 0;
        }
    }
    EXPECT_GT(kept, 20000);
    EXPECT_GT(skipped, 20000);
    EXPECT_GT(covering, 2000);
}

class CachedSplitTest : public LinkedLibraryTest {};

TEST(PlaneKernel, OneLaneMatchesTheReferenceBitForBit) {
    RandomFloats random(12345);
    int rejecting = 0, keeping = 0;
    for (int n = 0; n < 200000; ++n) {
        const cullkit::PlanePacket p = RandomPacket(random);
        const cullkit::AABB box = RandomBox(random);
        const uint32_t scalar = cullkit::PacketRejects(p, cullkit::SplatBox<float>(box));
        ASSERT_EQ(scalar, ReferenceLaneRejects(p, box)) << "iteration " << n;
        rejecting += static_cast<int>(__builtin_popcount(scalar));
        keeping += 4 - static_cast<int>(__builtin_popcount(scalar));
    }
    EXPECT_GT(rejecting, 1000);
    EXPECT_GT(keeping, 1000);
}

TEST_F(CachedSplitTest, RandomizedSplitPlanesMatchTheReference) {
    RandomFloats random(777);
    uint32_t* node = NewVersionNode();
    int nonzero = 0, zero = 0;
    for (int n = 0; n < 20000; ++n) {
        std::vector<int32_t> counts(static_cast<size_t>(random.Int(0, 40)));
        std::vector<cullkit::PlanePacket> packets;
        for (int32_t& count : counts) {
            count = random.Int(0, 3);
            for (int32_t k = 0; k < count; ++k) packets.push_back(RandomPacket(random));
        }
        const cullkit::AABB box = RandomBox(random);
        const auto packetView = Unrestricted(packets, node);
        const auto countView = Unrestricted(counts, node);
        int32_t mask = 0;
        ASSERT_FALSE(Guarded([&] { mask = cullkit::TestSplitPlanes(packetView, countView, box); }));
        const int32_t expected = ReferenceSplitPlanes(packets, counts, box);
        ASSERT_EQ(mask, expected) << "iteration " << n;
        (mask != 0 ? nonzero : zero)++;
    }
    EXPECT_GT(nonzero, 1000);
    EXPECT_GT(zero, 1000);
}

TEST_F(CachedSplitTest, RandomizedSplitSpheresMatchTheReference) {
    RandomFloats random(4242);
    uint32_t* node = NewVersionNode();
    SpherePaths paths;
    for (int n = 0; n < 40000; ++n) {
        std::vector<cullkit::ReceiverPlane> receivers(static_cast<size_t>(random.Int(0, 3)));
        for (cullkit::ReceiverPlane& plane : receivers) {
            const float x = random.In(-1, 1), y = random.In(-1, 1), z = random.In(-1, 1);
            const float length = std::sqrt(x * x + y * y + z * z);
            const bool normalised = random.Int(0, 3) != 0 && length > 0.01f;
            plane.normal[0] = normalised ? x / length : x;
            plane.normal[1] = normalised ? y / length : y;
            plane.normal[2] = normalised ? z / length : z;
            plane.distance = random.In(-60, 60);
        }
        std::vector<cullkit::SplitSphere> spheres(static_cast<size_t>(random.Int(0, 6)));
        for (cullkit::SplitSphere& sphere : spheres)
            sphere = {{random.In(-30, 30), random.In(-30, 30), random.In(-30, 30)}, random.In(0, 40),
                      random.In(0, 1.2f)};
        cullkit::LightFrame frame;
        if (random.Int(0, 4) != 0) {
            Vec3 direction{random.In(-1, 1, 0), random.In(-1, 1, 0), random.In(-1, 1, 0)};
            if (std::fabs(direction.x) + std::fabs(direction.y) + std::fabs(direction.z) < 0.01f) direction = {0, 0, 1};
            const std::array<float, 9> columns = LightFrameLookingAlong(direction);
            std::memcpy(&frame, columns.data(), sizeof frame);
        } else {
            for (float& value : frame) value = random.In(-1, 1, 0.2);
        }
        cullkit::AABB box = RandomBox(random);
        for (float& e : box.extents) e = random.In(0, 4);
        const auto receiverView = Unrestricted(receivers, node);
        const auto sphereView = Unrestricted(spheres, node);
        int32_t mask = 0;
        ASSERT_FALSE(Guarded([&] { mask = cullkit::TestReceiverSpheres(receiverView, sphereView, frame, box); }));
        ASSERT_EQ(mask, ReferenceSpheres(receivers, spheres, frame, box, paths)) << "iteration " << n;
    }
    // Every path of the sphere loop was taken many times.
    EXPECT_GT(paths.kept, 1000);
    EXPECT_GT(paths.skippedByK, 1000);
    EXPECT_GT(paths.skippedByDepth, 1000);
    EXPECT_GT(paths.endedEarly, 1000);
}


// "The larger unless NaN", one lane and eight (the baseline's pair): a NaN gives way to the other value, two NaNs give
// the first (its payload), and -0 against +0 is no larger (the second comes out). The sphere test
// and the size fade both take it; the size fade's trace reports the value.
TEST(LargerSkippingNaN, OneLaneAndEightLanesGiveTheDecidedValue) {
    const auto bits = [](float x) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    const auto fromBits = [](uint32_t b) {
        float x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    };
    const float nanA = fromBits(0x7FC00001u), nanB = fromBits(0xFFC00002u);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float a, b, expected;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 2.0f},   {2.0f, 1.0f, 2.0f},    {nanA, 3.0f, 3.0f},  {3.0f, nanB, 3.0f},
        {nanA, nanB, nanA},   {nanB, nanA, nanB},    {-0.0f, 0.0f, 0.0f}, {0.0f, -0.0f, -0.0f},
        {-inf, nanA, -inf},   {nanA, -inf, -inf},    {inf, 5.0f, inf},    {-1.0f, -2.0f, -1.0f},
    };
    for (const Case& c : cases) {
        const float one = cullkit::LargerSkippingNaN(c.a, c.b);
        EXPECT_EQ(bits(one), bits(c.expected)) << c.a << " " << c.b;
        const F32x4x2 eight =
            cullkit::LargerSkippingNaN(cullkit::Splat<F32x4x2>(c.a), cullkit::Splat<F32x4x2>(c.b));
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(bits(LaneOf(eight, k)), bits(c.expected)) << c.a << " " << c.b << " lane " << k;
    }
}

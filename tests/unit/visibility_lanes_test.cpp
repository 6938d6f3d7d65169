// The vector forms of the split tests against the scalar rules and the plain reference
// (lane_reference.h), bit for bit: the plane rule over packet pairs in four lanes and one lane at a
// time, the four-lane sphere test against the per-sphere rule, the split tests over a
// range's copied views against the tests that read every element through its checked view and
// against the reference, and the whole mask on generated views. Inputs come
// from one source (lane_reference.h).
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

TEST(PlaneLanes, PacketPairsMatchTheScalarRuleBitForBit) {
    RandomFloats f(91);
    int rejecting = 0, keeping = 0;
    for (int n = 0; n < 40000; ++n) {
        cullkit::PlanePacket packets[8];
        cullkit::PacketPair pairs[4];
        const int slots = f.Int(1, 8);
        const cullkit::AABB box = RandomBox(f);
        for (int s = 0; s < slots; ++s) {
            packets[s] = RandomPacket(f);
            if (n % 2 == 0) OnTheEdge(packets[s], box, f);
            cullkit::StorePacket(pairs[s / 2], s % 2, packets[s]);
        }
        if (slots % 2 != 0) cullkit::StorePacket(pairs[slots / 2], 1, cullkit::PlanePacket{});
        uint32_t expected = 0;
        for (int s = 0; s < slots; ++s) {
            ASSERT_EQ(cullkit::PacketRejects(packets[s], cullkit::SplatBox<float>(box)),
                      ReferenceLaneRejects(packets[s], box))
                << "iteration " << n;
            expected |= ReferenceLaneRejects(packets[s], box) << (4 * s);
        }
        const int pairCount = (slots + 1) / 2;
        ASSERT_EQ(cullkit::PairsReject(pairs, pairCount, box), expected) << "iteration " << n;
        rejecting += __builtin_popcount(expected);
        keeping += 4 * slots - __builtin_popcount(expected);
    }
    EXPECT_GT(rejecting, 10000);
    EXPECT_GT(keeping, 10000);
}

TEST(SphereLanes, FourLanesMatchTheScalarRuleBitForBit) {
    RandomFloats f(17);
    int kept = 0, skipped = 0, covering = 0;
    for (int n = 0; n < 100000; ++n) {
        cullkit::SplitSphere spheres[4];
        float rows[5][4];
        for (int k = 0; k < 4; ++k) {
            spheres[k] = {{f.In(-30, 30), f.In(-30, 30), f.In(-30, 30)}, f.In(0, 40), f.In(0, 1.2f)};
            rows[0][k] = spheres[k].center[0];
            rows[1][k] = spheres[k].center[1];
            rows[2][k] = spheres[k].center[2];
            rows[3][k] = spheres[k].radius;
            rows[4][k] = spheres[k].innerRadiusScale;
        }
        using cullkit::F32x4;
        using cullkit::Load;
        using cullkit::Splat;
        const cullkit::SphereLanes lanes{Load<F32x4>(rows[0]), Load<F32x4>(rows[1]), Load<F32x4>(rows[2]),
                                         Load<F32x4>(rows[3]), Load<F32x4>(rows[4])};
        const cullkit::LightSpacePoint<float> lc{f.In(-30, 30), f.In(-30, 30), f.In(-30, 30)};
        const float r = f.In(0, 8);
        const float extent = f.Int(0, 3) == 0 ? std::numeric_limits<float>::infinity() : f.In(0, 60);
        const cullkit::LightSpacePoint<F32x4> lcLanes{Splat<F32x4>(lc.x), Splat<F32x4>(lc.y), Splat<F32x4>(lc.z)};
        const uint32_t bits = cullkit::TestSplitSpheresLanes(lanes, lcLanes, Splat<F32x4>(r), Splat<F32x4>(extent));
        for (int k = 0; k < 4; ++k) {
            const cullkit::SphereVerdict verdict = cullkit::TestSplitSphereScalar(spheres[k], lc, r, extent);
            ASSERT_EQ((bits >> k) & 1u, verdict.keep ? 1u : 0u) << "iteration " << n << " lane " << k;
            ASSERT_EQ((bits >> (4 + k)) & 1u, verdict.covers ? 1u : 0u) << "iteration " << n << " lane " << k;
            (verdict.keep ? kept : skipped)++;
            covering += verdict.covers ? 1 : 0;
        }
    }
    EXPECT_GT(kept, 20000);
    EXPECT_GT(skipped, 20000);
    EXPECT_GT(covering, 5000);
}

class CachedSplitTest : public LinkedLibraryTest {};

TEST_F(CachedSplitTest, CopiedPlanesGiveTheMaskOfTheCheckedReads) {
    RandomFloats f(5150);
    uint32_t* node = NewVersionNode();
    int cachedCases = 0, failing = 0;
    for (int n = 0; n < 30000; ++n) {
        // Up to eight splits and packets (what a range copies), counts of zero and below included,
        // so the cursor also moves back and revisits packets.
        std::vector<int32_t> counts(static_cast<size_t>(f.Int(0, 8)));
        int32_t total = 0;
        for (int32_t& count : counts) {
            count = f.Int(0, 9) == 0 ? f.Int(-2, 0) : f.Int(0, 3);
            total += count > 0 ? count : 0;
        }
        std::vector<cullkit::PlanePacket> packets(static_cast<size_t>(std::max(total, 1)));
        for (auto& p : packets) p = RandomPacket(f);
        const auto packetView = Unrestricted(packets, node);
        const auto countView = Unrestricted(counts, node);
        const cullkit::AABB box = RandomBox(f);

        // A cursor moved before the first packet fails the checked read; the copy must not hide it.
        int32_t expected = 0;
        const auto expectedFailure =
            Guarded([&] { expected = cullkit::TestSplitPlanesPerAccess(packetView, countView, box); });
        failing += expectedFailure ? 1 : 0;
        cullkit::SplitCache cache;
        cullkit::ResetSplitCache(cache);
        cullkit::PrepareSplitPlanes(packetView, countView, cache);
        cachedCases += cache.planes == cullkit::CacheState::Cached ? 1 : 0;
        int32_t mask = 0;
        const auto failure = Guarded([&] { mask = cullkit::TestSplitPlanes(packetView, countView, cache, box); });
        ASSERT_EQ(failure.has_value(), expectedFailure.has_value()) << "iteration " << n;
        if (failure) {
            ASSERT_EQ(failure->message, expectedFailure->message) << "iteration " << n;
            continue;
        }
        ASSERT_EQ(mask, expected) << "iteration " << n;
    }
    EXPECT_GT(cachedCases, 10000);  // most of them fit the copy (the rest take the checked reads)
    EXPECT_GT(failing, 100);
}

TEST_F(CachedSplitTest, CopiedSpheresGiveTheMaskOfTheCheckedReads) {
    RandomFloats f(6160);
    uint32_t* node = NewVersionNode();
    int cachedCases = 0, nonzero = 0;
    for (int n = 0; n < 30000; ++n) {
        std::vector<cullkit::ReceiverPlane> receivers(static_cast<size_t>(f.Int(0, 4)));
        for (auto& plane : receivers) plane = {{f.In(-1, 1), f.In(-1, 1), f.In(-1, 1)}, f.In(-60, 60)};
        std::vector<cullkit::SplitSphere> spheres(static_cast<size_t>(f.Int(0, 8)));
        for (auto& sphere : spheres)
            sphere = {{f.In(-30, 30), f.In(-30, 30), f.In(-30, 30)}, f.In(0, 40), f.In(0, 1.2f)};
        cullkit::LightFrame frame;
        const std::array<float, 9> columns =
            LightFrameLookingAlong({f.In(-1, 1, 0), f.In(-1, 1, 0) - 1.5f, f.In(-1, 1, 0)});
        std::memcpy(&frame, columns.data(), sizeof frame);
        if (f.Int(0, 5) == 0) frame[f.Int(0, 8)] = f.In(-1, 1, 0.5);
        cullkit::AABB box = RandomBox(f);
        for (float& e : box.extents) e = f.In(0, 4);
        const auto receiverView = Unrestricted(receivers, node);
        const auto sphereView = Unrestricted(spheres, node);

        int32_t expected = 0;
        ASSERT_FALSE(Guarded(
            [&] { expected = cullkit::TestReceiverSpheresPerAccess(receiverView, sphereView, frame, box); }));
        cullkit::SplitCache cache;
        cullkit::ResetSplitCache(cache);
        cullkit::PrepareSplitSpheres(receiverView, sphereView, frame, cache);
        cachedCases += cache.spheres == cullkit::CacheState::Cached ? 1 : 0;
        int32_t mask = 0;
        ASSERT_FALSE(
            Guarded([&] { mask = cullkit::TestReceiverSpheres(receiverView, sphereView, frame, cache, box); }));
        ASSERT_EQ(mask, expected) << "iteration " << n;
        nonzero += mask != 0 ? 1 : 0;
    }
    EXPECT_EQ(cachedCases, 30000);
    EXPECT_GT(nonzero, 5000);
}

TEST_F(CachedSplitTest, GeneratedViewsGiveTheMaskOfTheCheckedReads) {
    SceneParameters parameters;
    parameters.seed = 9;
    parameters.instanceCount = 20000;
    const GeneratedScene scene = GenerateScene(parameters);
    const Camera camera = CameraOnPath(scene, 4, 8);
    for (bool light : {false, true}) {
        VisibilityJobBuffers buffers(light ? LightViewInput(scene, camera, DirectionalLight{}, 0)
                                           : CameraViewInput(scene, camera, 0));
        cullkit::InstanceVisibilityJob job;
        cullkit::CopyRecord(job, buffers.record());
        cullkit::SplitCache cache;
        cullkit::ResetSplitCache(cache);
        int visible = 0;
        for (int32_t i = 0; i < buffers.instanceCount(); ++i) {
            const auto d = static_cast<uint32_t>(scene.sharedIndices[static_cast<size_t>(i)]);
            const uint8_t flags = scene.FlagsOf(static_cast<size_t>(i));
            int32_t a = 0;
            ASSERT_FALSE(Guarded([&] { a = cullkit::ComputeVisibility(job, i, d, flags, cache); }));
            // The split tests as written, element by element through the checked views.
            const cullkit::AABB& box = cullkit::InstanceBounds(job).Data()[i];
            int32_t planes = 0, spheres = -1;
            ASSERT_FALSE(Guarded([&] {
                planes = cullkit::TestSplitPlanesPerAccess(cullkit::SplitPlanePackets(job), cullkit::SplitPacketCounts(job), box);
                if (light)
                    spheres = cullkit::TestReceiverSpheresPerAccess(cullkit::ReceiverPlanes(job), cullkit::SplitSpheres(job),
                                                                    job.lightFrame, box);
            }));
            if (a != 0) ASSERT_EQ(cache.planes, cullkit::CacheState::Cached);
            if (light && a != 0) ASSERT_EQ(cache.spheres, cullkit::CacheState::Cached);
            if (a != 0) {
                ASSERT_EQ(a, planes & spheres) << (light ? "light" : "camera") << " job index " << i;
                ++visible;
            }
        }
        EXPECT_GT(visible, 500) << (light ? "light" : "camera");
    }
}

TEST(PlaneKernel, SimdLanesMatchTheScalarRuleBitForBit) {
    RandomFloats random(12345);
    int rejecting = 0, keeping = 0;
    for (int n = 0; n < 200000; ++n) {
        const cullkit::PlanePacket p = RandomPacket(random);
        const cullkit::AABB box = RandomBox(random);
        const uint32_t simd = cullkit::PacketRejects(p, cullkit::SplatBox<cullkit::F32x4>(box));
        const uint32_t scalar = cullkit::PacketRejects(p, cullkit::SplatBox<float>(box));
        ASSERT_EQ(simd, scalar) << "iteration " << n;
        ASSERT_EQ(scalar, ReferenceLaneRejects(p, box)) << "iteration " << n;
        rejecting += static_cast<int>(__builtin_popcount(simd));
        keeping += 4 - static_cast<int>(__builtin_popcount(simd));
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


// "The larger unless NaN", one lane and four: a NaN gives way to the other value, two NaNs give
// the first (its payload), and -0 against +0 is no larger (the second comes out). The sphere test
// and the size fade both take it; the size fade's trace reports the value.
TEST(LargerSkippingNaN, OneLaneAndFourLanesGiveTheDecidedValue) {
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
        const cullkit::F32x4 four = cullkit::LargerSkippingNaN(cullkit::Splat<cullkit::F32x4>(c.a),
                                                               cullkit::Splat<cullkit::F32x4>(c.b));
        for (int k = 0; k < 4; ++k) EXPECT_EQ(bits(four[k]), bits(c.expected)) << c.a << " " << c.b << " lane " << k;
    }
}

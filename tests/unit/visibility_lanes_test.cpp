// The vector forms of the split tests against the scalar rules, bit for bit: the four-lane (SSE)
// and eight-lane (AVX) plane kernels against the per-lane rule, the four-lane sphere test against
// the per-sphere rule, the split tests over a range's copied views against the tests that read
// every element through its checked view, and the whole mask on generated views with either
// kernel. Inputs mix ordinary values with NaN, infinities, signed zeros, subnormals and huge
// values, where an operation done in another order or another width would show.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cullkit_host/scene_generator.h"
#include "frame/cpu_features.h"
#include "library_records.h"
#include "test_support.h"
#include "visibility/plane_test.h"
#include "visibility/sphere_test.h"
#include "visibility/visibility_mask.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

class Floats {
public:
    explicit Floats(uint32_t seed) : rng_(seed) {}

    float In(float lo, float hi, double specialShare = 0.08) {
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < specialShare) return Special();
        return std::uniform_real_distribution<float>(lo, hi)(rng_);
    }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    float Special() {
        static const uint32_t kPatterns[] = {0x7FC00000u, 0x7F800000u, 0x00000000u, 0x00000001u,
                                             0x007FFFFFu, 0x7F7FFFFFu, 0x00800000u, 0x3F800000u};
        uint32_t bits = kPatterns[rng_() % 8] | ((rng_() & 1u) << 31);
        if (rng_() % 4 == 0) bits = static_cast<uint32_t>(rng_());  // anything at all
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    std::mt19937 rng_;
};

cullkit::PlanePacket RandomPacket(Floats& f) {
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

cullkit::AABB RandomBox(Floats& f) {
    return {{f.In(-50, 50), f.In(-50, 50), f.In(-50, 50)}, {f.In(0, 12), f.In(0, 12), f.In(0, 12)}};
}

// Puts some lanes of the packet right on the box's edge: the distance cancels the rest of the sum
// (taken in another order) up to a few units in the last place, so the sign of the result depends
// on the order and rounding of every operation.
void OnTheEdge(cullkit::PlanePacket& p, const cullkit::AABB& b, Floats& f) {
    for (int k = 0; k < 4; ++k) {
        if (f.Int(0, 1) == 0) continue;
        const float dot = b.center.x * p.normalX[k] + (b.center.y * p.normalY[k] + b.center.z * p.normalZ[k]);
        const float reach =
            b.extents.x * p.absNormalX[k] + (b.extents.y * p.absNormalY[k] + b.extents.z * p.absNormalZ[k]);
        constexpr float kInf = std::numeric_limits<float>::infinity();
        float d = -(dot + reach);
        for (int step = f.Int(-3, 3); step != 0; step += step > 0 ? -1 : 1)
            d = std::nextafter(d, step > 0 ? kInf : -kInf);
        p.distance[k] = d;
    }
}

template <class T>
cullkit::RangedBufferView<const T> Unrestricted(const std::vector<T>& v, uint32_t* versionNode) {
    cullkit::RangedBufferView<const T> view{};
    view.data = v.data();
    view.length = static_cast<int32_t>(v.size());
    view.minIndex = 0;
    view.maxIndex = view.length - 1;
    const CullkitSafetyHandle handle = IssueHandle(versionNode);
    view.safety = {handle.versionNode, handle.version, handle.hostTag};
    return view;
}

}  // namespace

TEST(PlaneLanes, BothVectorWidthsMatchTheScalarRuleBitForBit) {
    Floats f(91);
    const bool avx = cullkit::CpuHasAvx();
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
        for (int s = 0; s < slots; ++s) expected |= cullkit::PacketRejectsScalar(packets[s], box) << (4 * s);
        const int pairCount = (slots + 1) / 2;
        ASSERT_EQ(cullkit::PairsRejectSse(pairs, pairCount, box), expected) << "iteration " << n;
        if (avx) ASSERT_EQ(cullkit::PairsRejectAvx(pairs, pairCount, box), expected) << "iteration " << n;
        rejecting += __builtin_popcount(expected);
        keeping += 4 * slots - __builtin_popcount(expected);
    }
    EXPECT_GT(rejecting, 10000);
    EXPECT_GT(keeping, 10000);
    if (!avx) GTEST_SKIP() << "no AVX on this processor: the eight-lane kernel was not compared";
}

TEST(SphereLanes, FourLanesMatchTheScalarRuleBitForBit) {
    Floats f(17);
    int kept = 0, skipped = 0, covering = 0;
    for (int n = 0; n < 100000; ++n) {
        cullkit::SplitSphere spheres[4];
        float rows[5][4];
        for (int k = 0; k < 4; ++k) {
            spheres[k] = {{f.In(-30, 30), f.In(-30, 30), f.In(-30, 30)}, f.In(0, 40), f.In(0, 1.2f)};
            rows[0][k] = spheres[k].center.x;
            rows[1][k] = spheres[k].center.y;
            rows[2][k] = spheres[k].center.z;
            rows[3][k] = spheres[k].radius;
            rows[4][k] = spheres[k].innerRadiusScale;
        }
        using cullkit::LoadRow;
        const cullkit::SphereLanes lanes{LoadRow(rows[0]), LoadRow(rows[1]), LoadRow(rows[2]), LoadRow(rows[3]),
                                         LoadRow(rows[4])};
        const cullkit::Float3 lc{f.In(-30, 30), f.In(-30, 30), f.In(-30, 30)};
        const float r = f.In(0, 8);
        const float extent = f.Int(0, 3) == 0 ? std::numeric_limits<float>::infinity() : f.In(0, 60);
        const cullkit::InstanceSphereLanes in{cullkit::Splat(lc.x), cullkit::Splat(lc.y), cullkit::Splat(lc.z),
                                              cullkit::Splat(r), cullkit::Splat(extent)};
        const uint32_t bits = cullkit::TestSplitSpheresLanes(lanes, in);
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
    Floats f(5150);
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
        for (bool avx : {false, true}) {
            if (avx && !cullkit::CpuHasAvx()) continue;
            cullkit::SplitCache cache;
            cullkit::PrepareSplitPlanes(packetView, countView, avx, cache);
            cachedCases += cache.planesCached ? 1 : 0;
            int32_t mask = 0;
            const auto failure = Guarded([&] { mask = cullkit::TestSplitPlanes(packetView, countView, cache, box); });
            ASSERT_EQ(failure.has_value(), expectedFailure.has_value()) << "iteration " << n;
            if (failure) {
                ASSERT_EQ(failure->message, expectedFailure->message) << "iteration " << n;
                continue;
            }
            ASSERT_EQ(mask, expected) << "iteration " << n << (avx ? " avx" : " sse");
        }
    }
    EXPECT_GT(cachedCases, 20000);  // most of them fit the copy (the rest take the checked reads)
    EXPECT_GT(failing, 100);
}

TEST_F(CachedSplitTest, CopiedSpheresGiveTheMaskOfTheCheckedReads) {
    Floats f(6160);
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
        if (f.Int(0, 5) == 0) (&frame.c0.x)[f.Int(0, 8)] = f.In(-1, 1, 0.5);
        cullkit::AABB box = RandomBox(f);
        box.extents = {f.In(0, 4), f.In(0, 4), f.In(0, 4)};
        const auto receiverView = Unrestricted(receivers, node);
        const auto sphereView = Unrestricted(spheres, node);

        int32_t expected = 0;
        ASSERT_FALSE(Guarded(
            [&] { expected = cullkit::TestReceiverSpheresPerAccess(receiverView, sphereView, frame, box); }));
        cullkit::SplitCache cache;
        cullkit::PrepareSplitSpheres(receiverView, sphereView, frame, cache);
        cachedCases += cache.spheresCached ? 1 : 0;
        int32_t mask = 0;
        ASSERT_FALSE(
            Guarded([&] { mask = cullkit::TestReceiverSpheres(receiverView, sphereView, frame, cache, box); }));
        ASSERT_EQ(mask, expected) << "iteration " << n;
        nonzero += mask != 0 ? 1 : 0;
    }
    EXPECT_EQ(cachedCases, 30000);
    EXPECT_GT(nonzero, 5000);
}

TEST_F(CachedSplitTest, GeneratedViewsGiveTheSameMaskWithEitherKernelOrNone) {
    SceneParameters parameters;
    parameters.seed = 9;
    parameters.instanceCount = 20000;
    const GeneratedScene scene = GenerateScene(parameters);
    const Camera camera = CameraOnPath(scene, 4, 8);
    const bool avx = cullkit::CpuHasAvx();
    for (bool light : {false, true}) {
        VisibilityJobBuffers buffers(light ? LightViewInput(scene, camera, DirectionalLight{}, 0)
                                           : CameraViewInput(scene, camera, 0));
        const cullkit::InstanceVisibilityJob job = cullkit_test::LibraryRecord(buffers.record());
        cullkit::SplitCache sse, wide;
        cullkit::PrepareSplitCache(job, false, sse);
        cullkit::PrepareSplitCache(job, avx, wide);
        ASSERT_TRUE(sse.planesCached && sse.spheresCached);
        int visible = 0;
        for (int32_t i = 0; i < buffers.instanceCount(); ++i) {
            const auto d = static_cast<uint32_t>(scene.sharedIndices[static_cast<size_t>(i)]);
            const uint8_t flags = scene.FlagsOf(static_cast<size_t>(i));
            int32_t a = 0, b = 0;
            ASSERT_FALSE(Guarded([&] {
                a = cullkit::ComputeVisibility(job, i, d, flags, sse);
                b = cullkit::ComputeVisibility(job, i, d, flags, wide);
            }));
            // The split tests as written, element by element through the checked views.
            const cullkit::AABB& box = job.instanceBounds.data[i];
            int32_t planes = 0, spheres = -1;
            ASSERT_FALSE(Guarded([&] {
                planes = cullkit::TestSplitPlanesPerAccess(job.splitPlanePackets, job.splitPacketCounts, box);
                if (light)
                    spheres = cullkit::TestReceiverSpheresPerAccess(job.receiverPlanes, job.splitSpheres,
                                                                    job.lightFrame, box);
            }));
            ASSERT_EQ(a, b) << (light ? "light" : "camera") << " job index " << i;
            if (a != 0) {
                ASSERT_EQ(a, planes & spheres) << (light ? "light" : "camera") << " job index " << i;
                ++visible;
            }
        }
        EXPECT_GT(visible, 500) << (light ? "light" : "camera");
    }
}

// LOD cross-fade value: the packing of fade fractions, the size fade of renderers without a LOD
// group, the level walk and both fade encodings of LOD groups, and the checked reads with their
// failure texts.
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "lod_test_job.h"
#include "test_support.h"
#include "visibility/lod_cross_fade.h"

using cullkit::EvaluateLodCrossFade;
using cullkit::PackFadeFraction;
using cullkit_test::LinkedLibraryTest;
using cullkit_test::LodTestJob;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint8_t kSizeFadeFlag = 0x10;

uint32_t GroupWord(uint32_t groupIndex, uint32_t lodMask) { return (groupIndex << 8) | lodMask; }

// ---- PackFadeFraction ------------------------------------------------------------------------------

struct PackCase {
    float v;
    int32_t expected;
};

TEST(PackFadeFraction, PacksFractionsIntoTheFadeRanges) {
    const PackCase cases[] = {
        {-1.0f, 0},
        {-0.5f, 64},                     // 63.5 + 0.5 = 64
        {-1e-7f, 126},                   // p = 127.49.. truncates to 127, capped at 126 when fading in
        {-0x1.3060c2p-1f, 52},           // each step rounded to float; in double this would be 51
        {-0.0f, 128},                    // negative zero is not below 0: raised to 128
        {0.0f, 128},                     // 127 raised to 128
        {1.0f / 127.0f, 128},
        {0.5f, 191},                     // 190.5 + 0.5 = 191
        {0x1.04080ep-1f, 192},           // float steps give 192; double steps would give 191
        {1.0f, 254},                     // 254.5 truncates to 254
        {kNaN, 128},                     // NaN p truncates to 0 and takes the v >= 0 way
        {-kNaN, 128},
    };
    for (const PackCase& c : cases) EXPECT_EQ(PackFadeFraction(c.v), c.expected) << "v = " << c.v;
}

TEST(PackFadeFraction, StaysInsideItsRangesForArgumentsOutsideMinusOneToOne) {
    // No caller produces these; the result still stays in 0..126 / 128..254.
    EXPECT_EQ(PackFadeFraction(-3.0f), 0);
    EXPECT_EQ(PackFadeFraction(-1e30f), 0);
    EXPECT_EQ(PackFadeFraction(-std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(PackFadeFraction(2.0f), 254);
    EXPECT_EQ(PackFadeFraction(1e30f), 254);
    EXPECT_EQ(PackFadeFraction(std::numeric_limits<float>::infinity()), 254);
}

// ---- Size fade (renderer without a LOD group) --------------------------------------------------------

class SizeFadeTest : public LinkedLibraryTest {};

struct SizeCase {
    const char* what;
    int32_t viewType;
    uint8_t flags;
    float sizeCullFactor;
    float centerZ;  // camera at the origin unless orthographic
    cullkit_test::Float3 extents;
    int32_t expected;
};

// With extents whose largest is 1 (size 2) and a factor of 0.01 the size limit is distance 200 and
// the fade band runs from about 181.8 to 200.
TEST_F(SizeFadeTest, DecidesByViewFlagsFactorAndDistance) {
    const cullkit_test::Float3 box{1.0f, 0.25f, 0.5f};
    const SizeCase cases[] = {
        {"near: shown", 0, kSizeFadeFlag, 0.01f, 10.0f, box, 255},
        {"inside the band", 0, kSizeFadeFlag, 0.01f, 194.5454f, box, 165},  // v = 0.3
        {"exactly at the limit", 0, kSizeFadeFlag, 0.01f, 200.0f, box, 128},
        {"past the limit", 0, kSizeFadeFlag, 0.01f, 201.0f, box, 127},
        {"far", 0, kSizeFadeFlag, 0.01f, 300.0f, box, 127},
        {"flag bit 4 clear", 0, 0xEF, 0.01f, 300.0f, box, 255},
        {"view type 3", 3, kSizeFadeFlag, 0.01f, 300.0f, box, 127},
        {"view type 4", 4, kSizeFadeFlag, 0.01f, 300.0f, box, 255},
        {"view type 9", 9, kSizeFadeFlag, 0.01f, 300.0f, box, 255},
        {"negative view type compares signed", -5, kSizeFadeFlag, 0.01f, 300.0f, box, 127},
        {"factor 0", 0, kSizeFadeFlag, 0.0f, 300.0f, box, 255},
        {"factor -0", 0, kSizeFadeFlag, -0.0f, 300.0f, box, 255},
        {"NaN factor", 0, kSizeFadeFlag, kNaN, 300.0f, box, 128},
        {"negative factor: negative limit", 0, kSizeFadeFlag, -0.01f, 10.0f, box, 127},
        {"largest edge in y", 0, kSizeFadeFlag, 0.01f, 194.5454f, {0.25f, 1.0f, 0.5f}, 165},
        {"largest edge in z", 0, kSizeFadeFlag, 0.01f, 194.5454f, {0.5f, 0.25f, 1.0f}, 165},
        {"NaN edges are passed over (x, z)", 0, kSizeFadeFlag, 0.01f, 194.5454f, {kNaN, 1.0f, kNaN}, 165},
        {"NaN edges are passed over (y)", 0, kSizeFadeFlag, 0.01f, 300.0f, {1.0f, kNaN, 0.5f}, 127},
        {"all edges NaN", 0, kSizeFadeFlag, 0.01f, 300.0f, {kNaN, kNaN, kNaN}, 128},
        {"zero-size box", 0, kSizeFadeFlag, 0.01f, 10.0f, {0.0f, 0.0f, 0.0f}, 127},
        {"zero-size box, camera at its centre", 0, kSizeFadeFlag, 0.01f, 0.0f, {0.0f, 0.0f, 0.0f}, 128},
    };
    for (const SizeCase& c : cases) {
        LodTestJob t;
        t.bounds = {{{0.0f, 0.0f, c.centerZ}, {c.extents[0], c.extents[1], c.extents[2]}}};
        t.lodMasks = {cullkit::kNoLodGroup};
        t.job.viewType = c.viewType;
        t.job.sizeCullFactor = c.sizeCullFactor;
        t.job.lodDistanceScale = 1.0f;
        EXPECT_EQ(EvaluateLodCrossFade(t.Bind(), 0, 0, c.flags), c.expected) << c.what;
    }
}

TEST_F(SizeFadeTest, ScalesTheSquaredDistanceAndIgnoresPositionsWhenOrthographic) {
    struct Case {
        bool orthographic;
        float scale;
        float centerZ;
        cullkit_test::Float3 camera;
        int32_t expected;
    };
    const Case cases[] = {
        {false, 4.0f, 97.2727f, {0, 0, 0}, 165},                  // distance 2 * 97.27
        {false, 4.0f, 150.0f, {0, 0, 0}, 127},                    // distance 300
        {true, 194.5454f * 194.5454f, 0.0f, {1000, 0, 0}, 165},   // the scale alone is the squared distance
        {true, 194.5454f * 194.5454f, 5000.0f, {0, 0, 0}, 165},
        {true, 300.0f * 300.0f, 0.0f, {0, 0, 0}, 127},
        {true, 10.0f * 10.0f, 1e6f, {0, 0, 0}, 255},
    };
    for (const Case& c : cases) {
        LodTestJob t;
        t.bounds = {{{0.0f, 0.0f, c.centerZ}, {1.0f, 0.25f, 0.5f}}};
        t.lodMasks = {cullkit::kNoLodGroup};
        t.job.sizeCullFactor = 0.01f;
        t.job.isOrthographic = c.orthographic ? 1 : 0;
        t.job.lodDistanceScale = c.scale;
        cullkit_test::Set(t.job.cameraPosition, c.camera);
        EXPECT_EQ(EvaluateLodCrossFade(t.Bind(), 0, 0, kSizeFadeFlag), c.expected)
            << "orthographic " << c.orthographic << " scale " << c.scale << " centre z " << c.centerZ;
    }
}

// With factor 1 and size 2, the band is limit - 2 / (1 + 0.1): a camera at distance 2 - band sees
// v = 1 exactly, which packs as 254; any closer and v > 1 gives 255.
TEST_F(SizeFadeTest, AFractionOfExactlyOnePacksAs254) {
    const float factor = 1.0f;
    const float edge = 2.0f / (factor + factor * 0.1f);  // limit - band
    ASSERT_EQ(std::sqrt(edge * edge), edge);
    const float closerEdge = std::nextafter(edge, 0.0f);
    const float closer = closerEdge * closerEdge;
    ASSERT_EQ(std::sqrt(closer), closerEdge);
    for (const auto& [squaredDistance, expected] : {std::pair{edge * edge, 254}, std::pair{closer, 255}}) {
        LodTestJob t;
        t.bounds = {{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}}};
        t.lodMasks = {cullkit::kNoLodGroup};
        t.job.sizeCullFactor = factor;
        t.job.isOrthographic = 1;
        t.job.lodDistanceScale = squaredDistance;
        EXPECT_EQ(EvaluateLodCrossFade(t.Bind(), 0, 0, kSizeFadeFlag), expected);
    }
}

// ---- LOD groups --------------------------------------------------------------------------------------

class LodGroupTest : public LinkedLibraryTest {};

// Levels end at distances 10, 20, 40, ..., 1280; every level fades over its last 2 units.
cullkit::LodGroupRecord MakeGroup(float fadeWidth = 2.0f) {
    cullkit::LodGroupRecord g{};
    float end = 10.0f;
    for (int level = 0; level < 8; ++level, end *= 2.0f) {
        g.levelEndsSq[level] = end * end;
        g.levelFadeWidths[level] = fadeWidth;
    }
    return g;
}

struct GroupCase {
    uint32_t lodMask;
    int32_t maxLodLevel;
    float distance;  // from the camera at the origin to the reference point on the z axis
    int32_t expected;
};

int32_t EvaluateGroup(const cullkit::LodGroupRecord& group, const GroupCase& c, float lodDistanceScale = 1.0f) {
    LodTestJob t;
    t.groups = {cullkit::LodGroupRecord{}, group};  // group 1, so the index is really used
    t.groups[0].forcedLodMask = 0x01;               // would answer 255 or 127 without a walk
    t.lodMasks = {0x12345678u, GroupWord(1, c.lodMask)};
    t.job.maxLodLevel = c.maxLodLevel;
    t.job.lodDistanceScale = lodDistanceScale;
    cullkit_test::Set(t.groups[1].referencePoint, {0.0f, 0.0f, c.distance});
    // Instance bounds are not read on this path: the view is empty.
    return EvaluateLodCrossFade(t.Bind(), 7, 1, kSizeFadeFlag);
}

void ExpectCases(const cullkit::LodGroupRecord& group, std::initializer_list<GroupCase> cases,
                 float lodDistanceScale = 1.0f) {
    for (const GroupCase& c : cases) {
        EXPECT_EQ(EvaluateGroup(group, c, lodDistanceScale), c.expected)
            << "lodMask 0x" << std::hex << c.lodMask << std::dec << " maxLodLevel " << c.maxLodLevel
            << " distance " << c.distance << " scale " << lodDistanceScale;
    }
}

TEST_F(LodGroupTest, WalksToTheLevelAndCrossFadesAtItsEnd) {
    ExpectCases(MakeGroup(), {
        {0b1, 0, 5.0f, 255},        // level 0, outside its band
        {0b1, 0, 9.0f, 191},        // fading out: 1 of 2 remaining
        {0b1, 0, 10.0f, 128},       // exactly at the end
        {0b1, 0, 10.5f, 127},       // beyond every level holding it
        {0b10, 0, 5.0f, 127},       // next level's renderer, not yet in the band
        {0b10, 0, 9.0f, 64},        // fading in
        {0b10, 0, 10.0f, 128},      // exactly at the end: -0 is not below 0
        {0b10, 0, 15.0f, 255},
        {0b10, 0, 19.0f, 191},
        {0b10, 0, 25.0f, 127},
        {0b100, 0, 5.0f, 127},      // only in level 2, seen from level 0
        {0b100, 0, 15.0f, 127},
        {0b100, 0, 19.0f, 64},
        {0b100, 0, 30.0f, 255},
        {0b110, 0, 15.0f, 255},     // in levels 1 and 2: 255 throughout level 1
        {0b110, 0, 19.5f, 255},
        {0b110, 0, 20.0f, 255},
        {0b110, 0, 39.0f, 191},
        {0b1001, 0, 15.0f, 127},    // in neither level 1 nor level 2
        {0b1001, 0, 19.5f, 127},
        {0b1001, 0, 39.0f, 64},     // fading into level 3
        {0x80, 0, 1279.0f, 191},    // the last level
        {0x80, 0, 1281.0f, 127},
        {0, 0, 5.0f, 127},          // no level at all
    });
}

TEST_F(LodGroupTest, SkipsLevelsBelowMaxLodLevel) {
    ExpectCases(MakeGroup(), {
        {0b10, 1, 5.0f, 255},       // the first kept level starts at distance 0
        {0b11, 1, 5.0f, 255},
        {0b1, 1, 5.0f, 127},        // nothing left
        {0b100, 1, 5.0f, 127},
        {0b100, 1, 19.0f, 64},
        {0xFF, 7, 5.0f, 255},
        {0xFF, 7, 1279.0f, 191},
        {0xFF, 8, 5.0f, 127},       // 8 or more: no level kept
        {0xFF, 31, 5.0f, 127},
        {0b1, 32, 5.0f, 127},       // a shift by 32 must not wrap to a shift by 0
        {0b10, 33, 5.0f, 127},      // nor 33 to 1
        {0xFF, INT_MAX, 5.0f, 127},
        {0b1, -1, 5.0f, 255},       // negative: like 0
        {0b10, -1, 9.0f, 64},
        {0b1, -31, 9.0f, 191},
        {0b10, INT_MIN, 9.0f, 64},
    });
}

TEST_F(LodGroupTest, ZeroFadeWidthSwitchesAtTheLevelEnd) {
    ExpectCases(MakeGroup(0.0f), {
        {0b1, 0, 9.99f, 255},
        {0b1, 0, 10.0f, 255},
        {0b10, 0, 9.99f, 127},
        {0b10, 0, 10.0f, 127},
        {0b10, 0, 10.01f, 255},
    });
}

TEST_F(LodGroupTest, NaNDistanceStopsInTheFirstLevelAndFadesNothing) {
    const float nan = kNaN;
    ExpectCases(MakeGroup(), {{0b1, 0, 5.0f, 255}, {0b10, 0, 5.0f, 127}, {0b100, 0, 5.0f, 127},
                              {0b11, 0, 5.0f, 255}},
                nan);
}

TEST_F(LodGroupTest, OrthographicDistanceIsTheScaleAlone) {
    for (const auto& [lodMask, expected] : {std::pair{0b1u, 191}, std::pair{0b10u, 64}}) {
        LodTestJob t;
        t.groups = {MakeGroup()};
        cullkit_test::Set(t.groups[0].referencePoint, {0.0f, 0.0f, 3.0f});
        t.lodMasks = {GroupWord(0, lodMask)};
        t.job.isOrthographic = 1;
        cullkit_test::Set(t.job.cameraPosition, {500.0f, -20.0f, 7.0f});
        t.job.lodDistanceScale = 81.0f;  // distance 9
        EXPECT_EQ(EvaluateLodCrossFade(t.Bind(), 0, 0, 0), expected);
    }
}

TEST_F(LodGroupTest, PerspectiveDistanceIsScaledAndMeasuredFromTheCamera) {
    LodTestJob t;
    t.groups = {MakeGroup()};
    cullkit_test::Set(t.groups[0].referencePoint, {3.0f, 4.0f, 1.0f});
    cullkit_test::Set(t.job.cameraPosition, {3.0f, 4.0f, 5.5f});  // 4.5 away
    t.job.lodDistanceScale = 4.0f;              // scaled to 9
    t.lodMasks = {GroupWord(0, 0b1)};
    EXPECT_EQ(EvaluateLodCrossFade(t.Bind(), 0, 0, 0), 191);
}

TEST_F(LodGroupTest, ForcedMaskDecidesAlone) {
    struct Case {
        uint8_t forced;
        uint32_t lodMask;
        int32_t maxLodLevel;
        float distance;
        int32_t expected;
    };
    const Case cases[] = {
        {0b100, 0b110, 0, 5.0f, 255},  {0b100, 0b001, 0, 5.0f, 127}, {0b100, 0b100, 8, 1e6f, 255},
        {0b100, 0b100, -3, 9.0f, 255}, {0x80, 0x80, 0, 0.0f, 255},   {0x81, 0x7E, 0, 9.0f, 127},
        {0b1, 0, 0, 5.0f, 127},
    };
    for (const Case& c : cases) {
        cullkit::LodGroupRecord g = MakeGroup();
        g.forcedLodMask = c.forced;
        EXPECT_EQ(EvaluateGroup(g, {c.lodMask, c.maxLodLevel, c.distance, 0}), c.expected)
            << "forced 0x" << std::hex << int(c.forced) << " lodMask 0x" << c.lodMask;
    }
}

// Levels 0 and 1 report progress through the level instead of a band at its end; level 0 starts
// at distance 2.
TEST_F(LodGroupTest, ProgressEncodingRisesFromLevelStartToLevelEnd) {
    cullkit::LodGroupRecord g = MakeGroup();
    g.levelProgressFlags[0] = 1;
    g.levelProgressFlags[1] = 0x80;
    g.firstLevelStart = 2.0f;
    ExpectCases(g, {
        {0b1, 0, 2.0f, 384},     // at the level's start
        {0b1, 0, 1.0f, 384},     // before it: no negative progress
        {0b1, 0, 6.0f, 447},     // halfway: 191 | 0x100
        {0b1, 0, 10.0f, 510},    // at its end
        {0b10, 0, 6.0f, 128},    // the next level's renderer, without the progress flag
        {0b10, 0, 9.5f, 128},
        {0b10, 0, 15.0f, 447},   // level 1 runs from 10 to 20
        {0b10, 0, 20.0f, 510},
        {0b100, 0, 15.0f, 128},
        {0b110, 0, 15.0f, 255},  // in both levels: no fade
        {0b1001, 0, 15.0f, 127}, // in neither
        {0b100, 0, 25.0f, 255},  // level 2 has the plain cross-fade
    });
    ExpectCases(g, {{0b1, 0, 5.0f, 384}}, kNaN);  // NaN progress counts as none
}

// ---- Checked reads and failures ------------------------------------------------------------------------

class LodCrossFadeFailureTest : public LinkedLibraryTest {};

TEST_F(LodCrossFadeFailureTest, SharedIndexPastTheLodWordsRaisesTheBufferMessage) {
    struct Case {
        int32_t d;
        const char* message;
    };
    const Case cases[] = {
        {3, "Index 3 is out of range (must be between 0 and 2)."},
        {-1, "Index -1 is out of range (must be between 0 and 2)."},
        {INT_MIN, "Index -2147483648 is out of range (must be between 0 and 2)."},
    };
    for (const Case& c : cases) {
        LodTestJob t;
        t.lodMasks = {cullkit::kNoLodGroup, cullkit::kNoLodGroup, cullkit::kNoLodGroup};
        const auto& job = t.Bind();
        const auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, c.d, kSizeFadeFlag); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->typeName, "System.IndexOutOfRangeException");
        EXPECT_EQ(failure->message, c.message);
        EXPECT_FALSE(failure->raisedByHost);
    }
}

TEST_F(LodCrossFadeFailureTest, EmptyLodWordsReportMinusOneAsTheLastIndex) {
    LodTestJob t;
    const auto& job = t.Bind();
    const auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 0, 0); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Index 0 is out of range (must be between 0 and -1).");
}

TEST_F(LodCrossFadeFailureTest, InstanceBoundsAreReadOnlyForTheSizeFade) {
    LodTestJob t;
    t.bounds = {{{0, 0, 10}, {1, 1, 1}}};
    t.lodMasks = {cullkit::kNoLodGroup, GroupWord(0, 1)};
    t.groups = {MakeGroup()};
    t.job.sizeCullFactor = 0.01f;
    t.job.lodDistanceScale = 1.0f;
    const auto& job = t.Bind();

    auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 5, 0, kSizeFadeFlag); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->typeName, "System.IndexOutOfRangeException");
    EXPECT_EQ(failure->message, "Index 5 is out of range (must be between 0 and 0).");

    // Size fade off for this renderer, or a LOD group: the box is not read at all.
    int32_t value = -1;
    EXPECT_FALSE(cullkit_host::Guarded([&] { value = EvaluateLodCrossFade(job, 5, 0, 0); }));
    EXPECT_EQ(value, 255);
    EXPECT_FALSE(cullkit_host::Guarded([&] { value = EvaluateLodCrossFade(job, 5, 1, kSizeFadeFlag); }));
    EXPECT_EQ(value, 255);
}

TEST_F(LodCrossFadeFailureTest, GroupIndexPastTheListRaisesTheContainerMessage) {
    LodTestJob t;
    t.groups = {MakeGroup(), MakeGroup()};
    t.lodMasks = {GroupWord(4, 1), GroupWord(0xFFFFFF, 1)};
    const auto& job = t.Bind();
    auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 0, 0); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->typeName, "System.IndexOutOfRangeException");
    EXPECT_EQ(failure->message, "Index 4 is out of range in container of '2' Length.");
    failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 1, 0); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Index 16777215 is out of range in container of '2' Length.");
}

TEST_F(LodCrossFadeFailureTest, GroupListRunsTheWriteCheckBeforeItsBounds) {
    cullkit_host::SetStalePolicy(cullkit_host::StalePolicy::Return);
    LodTestJob t;
    t.groups = {MakeGroup()};
    t.lodMasks = {GroupWord(1, 1)};
    const auto& job = t.Bind();
    cullkit_host::MakeStale(t.groupsNode);
    cullkit_host::ClearSafetyCheckCalls();

    const auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 0, 0); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Index 1 is out of range in container of '1' Length.");
    const auto calls = cullkit_host::SafetyCheckCalls();
    ASSERT_EQ(calls.size(), 1u);  // the host saw the stale handle before the bounds failure
    EXPECT_TRUE(calls[0].write);  // a write check, although the group is only read
    EXPECT_EQ(calls[0].handle.versionNode, t.groupsNode);
}

TEST_F(LodCrossFadeFailureTest, GroupReadRunsTheWriteCheckAndTheHostMayRaise) {
    LodTestJob t;
    t.groups = {MakeGroup()};
    t.lodMasks = {GroupWord(0, 1)};
    t.job.lodDistanceScale = 1.0f;
    const auto& job = t.Bind();

    // A read-only flag bit (bit 0 is ignored by write checks) keeps the fast path.
    cullkit_host::SetFlagBits(t.groupsNode, 1);
    cullkit_host::ClearSafetyCheckCalls();
    EXPECT_FALSE(cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 0, 0); }));
    EXPECT_TRUE(cullkit_host::SafetyCheckCalls().empty());

    // Bit 1 is a write flag: the host is asked, with the write check.
    cullkit_host::SetFlagBits(t.groupsNode, 2);
    EXPECT_FALSE(cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 0, 0); }));
    auto calls = cullkit_host::SafetyCheckCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].write);

    cullkit_host::MakeStale(t.groupsNode);
    const auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 0, 0); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->raisedByHost);
    EXPECT_EQ(failure->typeName, "System.InvalidOperationException");
}

TEST_F(LodCrossFadeFailureTest, LodWordsCheckBoundsBeforeTheirReadCheck) {
    cullkit_host::SetStalePolicy(cullkit_host::StalePolicy::Return);
    LodTestJob t;
    t.lodMasks = {cullkit::kNoLodGroup};
    const auto& job = t.Bind();
    cullkit_host::MakeStale(t.lodMasksNode);
    cullkit_host::ClearSafetyCheckCalls();

    const auto failure = cullkit_host::Guarded([&] { EvaluateLodCrossFade(job, 0, 1, 0); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "Index 1 is out of range (must be between 0 and 0).");
    EXPECT_TRUE(cullkit_host::SafetyCheckCalls().empty());

    int32_t value = -1;
    EXPECT_FALSE(cullkit_host::Guarded([&] { value = EvaluateLodCrossFade(job, 0, 0, 0); }));
    EXPECT_EQ(value, 255);
    const auto calls = cullkit_host::SafetyCheckCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].write);
    EXPECT_EQ(calls[0].handle.versionNode, t.lodMasksNode);
}

}  // namespace

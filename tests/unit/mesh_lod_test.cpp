// Mesh LOD level selection, and the fade state that carries a level change across runs.
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lod_test_job.h"
#include "test_support.h"
#include "visibility/mesh_lod.h"

using cullkit::HoldMeshLodLevel;
using cullkit::SelectMeshLodLevel;
using cullkit::UpdateMeshLodFade;
using cullkit_test::LinkedLibraryTest;
using cullkit_test::LodTestJob;

namespace {

// Float specials used below as biases, extents, camera coordinates and distance scales, to pin
// down how each step of the selection absorbs them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- SelectMeshLodLevel ------------------------------------------------------------------------------

class MeshLodSelectTest : public LinkedLibraryTest {};

// A forced level (zero or above) skips the computation and is clamped to the range from 0 to
// levelCount - 1, with a floor of 0.
TEST_F(MeshLodSelectTest, ForcedLevelIsClampedToTheMeshLevels) {
    struct Case {
        int32_t forced;
        int32_t levelCount;
        int32_t expected;
    };
    // Example: {5, 3, 2} clamps 5 to 3 - 1 = 2. A count of 0 or below gives 0. With INT_MIN the
    // upper bound wraps to INT_MAX, so 7 passes unchanged.
    const Case cases[] = {
        {5, 3, 2},  {0, 0, 0},  {2, 5, 2},  {1, 1, 0}, {0, 1, 0}, {3, -4, 0}, {INT_MAX, 64, 63},
        {7, INT_MIN, 7},  // levelCount - 1 wraps to INT_MAX
    };
    for (const Case& c : cases) {
        LodTestJob t;
        t.meshLodSettings = {{c.forced, 100.0f}};  // the bias is not used for forced levels
        t.meshLodInfo = {{c.levelCount, 1.0f, 0.0f}};
        // No bounds: the forced level reads nothing else.
        EXPECT_EQ(SelectMeshLodLevel(t.Bind(), 0, 0), c.expected) << c.forced << " of " << c.levelCount;
    }
}

// One computed-path case: the camera-to-centre distance along z, the mesh's slope and bias, the
// setting's level bias, the level count, and the expected level.
struct ComputedCase {
    const char* what;
    float distance;  // camera at the origin, box centre on the z axis
    float lodSlope;
    float lodBias;
    float levelBias;
    int32_t levelCount;
    int32_t expected;
};

// The box has extents (1, 0, 0): its full diagonal is 2, so distance 2 is relative distance 1.
TEST_F(MeshLodSelectTest, LevelFollowsTheLogOfTheRelativeDistance) {
    // From these expectations the level is floor(max(0, slope * log2(distance / 2) + lodBias) +
    // levelBias), clamped to the last level. A NaN curve is taken as 0. Example: distance 4 with
    // slope 2 and bias 1 gives 2 * log2(2) + 1 = 3. At 7.9, log2(3.95) is about 1.98, which floors
    // to 1.
    const ComputedCase cases[] = {
        {"one diagonal", 2.0f, 1.0f, 0.0f, 0.0f, 8, 0},
        {"two diagonals", 4.0f, 1.0f, 0.0f, 0.0f, 8, 1},
        {"just under four diagonals", 7.9f, 1.0f, 0.0f, 0.0f, 8, 1},
        {"four diagonals away is level 2", 8.0f, 1.0f, 0.0f, 0.0f, 3, 2},
        {"eight diagonals", 16.0f, 1.0f, 0.0f, 0.0f, 8, 3},
        {"closer than one diagonal", 1.0f, 1.0f, 0.0f, 0.0f, 8, 0},
        {"far, clamped to the last level", 1e6f, 1.0f, 0.0f, 0.0f, 3, 2},
        {"slope 2, bias 1", 4.0f, 2.0f, 1.0f, 0.0f, 8, 3},
        {"negative curve is raised to 0 before the level bias", 1.0f, 1.0f, 0.0f, 1.5f, 8, 1},
        {"level bias is floored", 4.0f, 1.0f, 0.0f, 0.5f, 8, 1},
        {"level bias adds", 4.0f, 1.0f, 0.0f, 1.0f, 8, 2},
        {"negative level bias clamps to 0", 4.0f, 1.0f, 0.0f, -5.0f, 8, 0},
        {"NaN level bias gives the last level", 4.0f, 1.0f, 0.0f, kNaN, 5, 4},
        {"infinite level bias gives the last level", 4.0f, 1.0f, 0.0f, kInf, 5, 4},
        {"NaN lod bias counts as 0", 8.0f, 1.0f, kNaN, 1.0f, 8, 1},
        {"no levels", 8.0f, 1.0f, 0.0f, 0.0f, 0, 0},
        {"negative level count", 8.0f, 1.0f, 0.0f, 3.0f, -7, 0},
        {"level count wraps: last level INT_MAX", 8.0f, 1.0f, 0.0f, 0.0f, INT_MIN, 2},
        {"huge bias, wrapped count", 8.0f, 1.0f, 0.0f, 1e30f, INT_MIN, INT_MAX},
        {"camera at the centre, positive slope", 0.0f, 1.0f, 0.0f, 1.7f, 4, 1},
        {"camera at the centre, slope 0: -inf * 0 is NaN, taken as 0", 0.0f, 0.0f, 0.0f, 1.7f, 4, 1},
        {"camera at the centre, negative slope", 0.0f, -1.0f, 0.0f, 0.0f, 4, 3},
    };
    // Settings are {forced, levelBias}. A forced value of -1 selects the computed path.
    for (const ComputedCase& c : cases) {
        LodTestJob t;
        t.meshLodSettings = {{-1, c.levelBias}};
        t.meshLodInfo = {{c.levelCount, c.lodSlope, c.lodBias}};
        t.bounds = {{{0.0f, 0.0f, c.distance}, {1.0f, 0.0f, 0.0f}}};
        t.job.meshLodDistanceScale = 1.0f;
        EXPECT_EQ(SelectMeshLodLevel(t.Bind(), 0, 0), c.expected) << c.what;
    }
}

// Every negative forced value takes the computed path. At distance 8 with diagonal 2 the relative
// distance is 4, and log2 gives level 2.
TEST_F(MeshLodSelectTest, AnyNegativeForcedLevelComputes) {
    for (int32_t forced : {-1, -2, INT_MIN}) {
        LodTestJob t;
        t.meshLodSettings = {{forced, 0.0f}};
        t.meshLodInfo = {{8, 1.0f, 0.0f}};
        t.bounds = {{{0.0f, 0.0f, 8.0f}, {1.0f, 0.0f, 0.0f}}};
        t.job.meshLodDistanceScale = 1.0f;
        EXPECT_EQ(SelectMeshLodLevel(t.Bind(), 0, 0), 2) << forced;
    }
}

// Checks the squared distance that feeds the curve. In perspective it is the camera-to-centre
// distance squared times the scale. In orthographic it is the scale itself. It is divided by the
// squared diagonal, which is floored for tiny, zero or NaN extents.
TEST_F(MeshLodSelectTest, DistanceScaleOrthographicAndSmallBoxes) {
    struct Case {
        const char* what;
        bool orthographic;
        float scale;
        cullkit_test::Float3 camera;
        cullkit::AABB box;
        int32_t expected;
    };
    // A box with extents 0 counts as one of squared half-diagonal 0.00001: at a squared distance
    // of 16 squared diagonals it is level 2.
    const float pointDiagonalSq = 0.00001f * 4.0f;
    // From the origin, the squared distance 16 over the squared diagonal 4 gives 4. Scale 4 makes
    // it 16, whose root 4 gives level 2. Orthographic scale 64 gives 64 / 4 = 16, the same level.
    const cullkit::AABB unitBox{{0, 0, 4}, {1, 0, 0}};
    const Case cases[] = {
        {"scale multiplies the squared distance", false, 4.0f, {0, 0, 0}, unitBox, 2},
        {"offset camera", false, 1.0f, {3, 4, -4}, {{3, 4, 4}, {0, 0, 1}}, 2},
        {"orthographic: the scale is the squared distance", true, 64.0f, {0, 0, 0}, unitBox, 2},
        {"orthographic ignores the camera", true, 64.0f, {1e4f, -3, 7}, unitBox, 2},
        {"orthographic ignores the box centre", true, 16.0f, {0, 0, 0}, {{500, 0, 0}, {1, 0, 0}}, 1},
        {"zero extents use the floor", true, pointDiagonalSq * 16.0f, {0, 0, 0}, {{0, 0, 0}, {0, 0, 0}}, 2},
        {"negative zero extents too", true, pointDiagonalSq * 16.0f, {0, 0, 0}, {{0, 0, 0}, {-0.0f, 0, -0.0f}}, 2},
        {"NaN extents fall to the floor", true, pointDiagonalSq * 16.0f, {0, 0, 0}, {{0, 0, 0}, {kNaN, 1, 0}}, 2},
        {"tiny extents below the floor", true, pointDiagonalSq * 16.0f, {0, 0, 0}, {{0, 0, 0}, {1e-4f, 0, 0}}, 2},
        {"NaN camera: the curve gives 0", false, 1.0f, {kNaN, 0, 0}, {{0, 0, 1e6f}, {1, 0, 0}}, 0},
        {"negative orthographic scale: NaN distance", true, -64.0f, {0, 0, 0}, unitBox, 0},
        {"infinite distance", true, kInf, {0, 0, 0}, unitBox, 7},
    };
    // Negative scales give a NaN root and infinite ones an infinite log. These land on 0 and on
    // the last level, 7.
    for (const Case& c : cases) {
        LodTestJob t;
        t.meshLodSettings = {{-1, 0.0f}};
        t.meshLodInfo = {{8, 1.0f, 0.0f}};
        t.bounds = {c.box};
        t.job.isOrthographic = c.orthographic ? 1 : 0;
        t.job.meshLodDistanceScale = c.scale;
        cullkit_test::Set(t.job.cameraPosition, c.camera);
        EXPECT_EQ(SelectMeshLodLevel(t.Bind(), 0, 0), c.expected) << c.what;
    }
}

// A NaN scale makes the whole curve NaN, which is taken as 0. The lod bias of 5 is therefore lost,
// and only the level bias 2.5 counts, flooring to 2.
TEST_F(MeshLodSelectTest, NaNDistanceLeavesTheLevelBias) {
    LodTestJob t;
    t.meshLodSettings = {{-1, 2.5f}};
    t.meshLodInfo = {{8, 1.0f, 5.0f}};
    t.bounds = {{{0, 0, 100}, {1, 0, 0}}};
    t.job.meshLodDistanceScale = kNaN;
    EXPECT_EQ(SelectMeshLodLevel(t.Bind(), 0, 0), 2);
}

// The expected messages show the read order. Settings are read at i, then info at d, then bounds
// at i. The range is 0 to length - 1, so an empty list reports -1.
TEST_F(MeshLodSelectTest, ReadsSettingsThenInfoThenBounds) {
    struct Case {
        const char* what;
        size_t settingsCount, infoCount, boundsCount;
        int32_t forced;
        int32_t i, d;
        const char* message;  // null: no failure
    };
    const Case cases[] = {
        {"settings first", 1, 1, 0, -1, 1, 5, "Index 1 is out of range (must be between 0 and 0)."},
        {"then info", 2, 2, 0, -1, 1, 7, "Index 7 is out of range (must be between 0 and 1)."},
        {"negative shared index", 2, 2, 2, -1, 1, -3, "Index -3 is out of range (must be between 0 and 1)."},
        {"then bounds, on the computed path", 2, 2, 1, -1, 1, 0, "Index 1 is out of range (must be between 0 and 0)."},
        {"empty bounds", 1, 1, 0, -1, 0, 0, "Index 0 is out of range (must be between 0 and -1)."},
        {"forced level reads no bounds", 2, 2, 0, 1, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        LodTestJob t;
        // All settings share one forced value. With 4 levels, both forced 1 and the computed
        // distance 8 (relative 4) would give level 2 or 1, and only the forced case reaches the
        // no-failure branch.
        t.meshLodSettings.assign(c.settingsCount, {c.forced, 0.0f});
        t.meshLodInfo.assign(c.infoCount, {4, 1.0f, 0.0f});
        t.bounds.assign(c.boundsCount, {{0, 0, 8}, {1, 0, 0}});
        t.job.meshLodDistanceScale = 1.0f;
        const auto& job = t.Bind();
        int32_t level = -1;
        // Guarded returns the failure raised inside the lambda, if any. Level keeps -1 when the
        // call does not return.
        const auto failure = cullkit_host::Guarded([&] { level = SelectMeshLodLevel(job, c.i, c.d); });
        if (c.message == nullptr) {
            EXPECT_FALSE(failure.has_value()) << c.what;
            EXPECT_EQ(level, 1) << c.what;
            continue;
        }
        ASSERT_TRUE(failure.has_value()) << c.what;
        EXPECT_EQ(failure->typeName, "System.IndexOutOfRangeException") << c.what;
        EXPECT_EQ(failure->message, c.message) << c.what;
    }
}

// Under StalePolicy::Return the stale buffers do not stop the selection, so it still yields level
// 2. The recorded checks show one read check per buffer, in read order.
TEST_F(MeshLodSelectTest, EveryBufferRunsItsReadCheck) {
    cullkit_host::SetStalePolicy(cullkit_host::StalePolicy::Return);
    LodTestJob t;
    t.meshLodSettings = {{-1, 0.0f}};
    t.meshLodInfo = {{8, 1.0f, 0.0f}};
    t.bounds = {{{0, 0, 8}, {1, 0, 0}}};
    t.job.meshLodDistanceScale = 1.0f;
    const auto& job = t.Bind();
    cullkit_host::MakeStale(t.settingsNode);
    cullkit_host::MakeStale(t.infoNode);
    cullkit_host::MakeStale(t.boundsNode);
    // Cleared after Bind and MakeStale, so the list holds only the checks made during the
    // selection.
    cullkit_host::ClearSafetyCheckCalls();
    EXPECT_EQ(SelectMeshLodLevel(job, 0, 0), 2);
    const auto calls = cullkit_host::SafetyCheckCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].handle.versionNode, t.settingsNode);
    EXPECT_EQ(calls[1].handle.versionNode, t.infoNode);
    EXPECT_EQ(calls[2].handle.versionNode, t.boundsNode);
    for (const auto& call : calls) EXPECT_FALSE(call.write);
}

// ---- UpdateMeshLodFade and HoldMeshLodLevel -----------------------------------------------------------

class MeshLodFadeTest : public LinkedLibraryTest {};

// Neighbours of the instance's bytes hold this, to show that only element i is written.
constexpr uint8_t kNeighbour = 0x5A;
// The instance sits between two filler bytes.
constexpr int32_t kIndex = 1;

// Fade states as the table uses them: 255 is idle, 1 to 127 fade up, and 128 to 254 fade down. 1
// and 128 mean started but not yet advanced. A level of 255 means nothing is stored yet.
struct FadeCase {
    const char* what;
    uint8_t lastLevel;
    int fadeState;  // -1: the fade-state list is empty, so any read of it fails
    int32_t levelIn;
    uint8_t lastLevelAfter;
    int fadeStateAfter;
    int32_t levelOut;
    int32_t result;
};

// While a fade runs, the drawn level carries the stored level with flag bits: 0x40 for up, 0xC0
// for down. The fade state is returned. Example: stored 5 at state 2 draws 0x45 and returns 2.
// Stored 1 at state 130 draws 0xC1. Otherwise the result is 255.
TEST_F(MeshLodFadeTest, FollowsTheFadeStateTable) {
    const FadeCase cases[] = {
        {"first run: store and draw, state not read", 255, -1, 3, 3, -1, 3, 255},
        {"first run, level 0", 255, -1, 0, 0, -1, 0, 255},
        {"idle, same level", 2, 255, 2, 2, 255, 2, 255},
        {"idle, lower level: fade down, old level drawn", 3, 255, 1, 1, 128, 3, 255},
        {"idle, higher level: fade up, old level drawn", 3, 255, 5, 5, 1, 3, 255},
        {"idle, from 0 to 63", 0, 255, 63, 63, 1, 0, 255},
        {"idle, from 63 to 0", 63, 255, 0, 0, 128, 63, 255},
        {"started up, not advanced", 4, 1, 2, 4, 1, 4, 255},
        {"started down, not advanced", 4, 128, 9, 4, 128, 4, 255},
        {"running up", 5, 2, 0, 5, 2, 0x45, 2},
        {"running up, last state", 2, 127, 0, 2, 127, 0x42, 127},
        {"running down", 1, 130, 5, 1, 130, 0xC1, 130},
        {"running down, first state", 0, 129, 3, 0, 129, 0xC0, 129},
        {"running down, last state", 5, 254, 5, 5, 254, 0xC5, 254},
        {"running down from level 63", 63, 200, 1, 63, 200, 0xFF, 200},
    };
    for (const FadeCase& c : cases) {
        LodTestJob t;
        t.lastLevels = {kNeighbour, c.lastLevel, kNeighbour};
        // An empty list makes any read fail the assertion below, which proves the first run never
        // reads the fade state.
        if (c.fadeState >= 0) t.fadeStates = {kNeighbour, static_cast<uint8_t>(c.fadeState), kNeighbour};
        const auto& job = t.Bind();
        int32_t level = c.levelIn;
        int32_t result = -1;
        const auto failure = cullkit_host::Guarded([&] { result = UpdateMeshLodFade(job, kIndex, level); });
        // The streamed message is evaluated only when the assertion fails, which is exactly when
        // failure holds a value.
        ASSERT_FALSE(failure.has_value()) << c.what << ": " << failure->message;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(level, c.levelOut) << c.what;
        // Unchanged filler on both sides shows that only element kIndex is written.
        EXPECT_EQ(t.lastLevels, (std::vector<uint8_t>{kNeighbour, c.lastLevelAfter, kNeighbour})) << c.what;
        if (c.fadeStateAfter >= 0) {
            EXPECT_EQ(t.fadeStates,
                      (std::vector<uint8_t>{kNeighbour, static_cast<uint8_t>(c.fadeStateAfter), kNeighbour}))
                << c.what;
        } else {
            EXPECT_TRUE(t.fadeStates.empty()) << c.what;
        }
    }
}

// A run sees a level change, the host advances the fade and ends it, and the next change starts a
// new fade.
TEST_F(MeshLodFadeTest, LifecycleAcrossRuns) {
    LodTestJob t;
    t.lastLevels = {255};
    t.fadeStates = {255};
    const auto& job = t.Bind();
    auto run = [&](int32_t computed, int32_t expectedLevel, int32_t expectedResult) {
        int32_t level = computed;
        EXPECT_EQ(UpdateMeshLodFade(job, 0, level), expectedResult) << "computed " << computed;
        EXPECT_EQ(level, expectedLevel) << "computed " << computed;
    };
    // The first run stores 2 and leaves the state idle.
    run(2, 2, 255);
    EXPECT_EQ(t.lastLevels[0], 2);
    EXPECT_EQ(t.fadeStates[0], 255);
    run(2, 2, 255);
    run(4, 2, 255);  // change seen: old level drawn once more
    EXPECT_EQ(t.lastLevels[0], 4);
    EXPECT_EQ(t.fadeStates[0], 1);
    run(1, 4, 255);  // started, not advanced: the new level, changes unseen
    t.fadeStates[0] = 60;  // the host advances the fade
    // State 60 lies in the upward range. The stored level 4 is drawn as 0x40 | 4 and 60 is
    // returned. The computed 1 is ignored.
    run(1, 0x44, 60);
    t.fadeStates[0] = 255;  // and ends it
    // After the fade, the stored level is still 4, so computing 4 is idle. Computing 1 next starts
    // a downward fade (128) and draws 4.
    run(4, 4, 255);
    run(1, 4, 255);
    EXPECT_EQ(t.lastLevels[0], 1);
    EXPECT_EQ(t.fadeStates[0], 128);
}

TEST_F(MeshLodFadeTest, UpdateRaisesTheContainerMessageForEitherList) {
    struct Case {
        const char* what;
        size_t lastCount, stateCount;
        int32_t i;
        const char* message;
    };
    // In the third case the stored level 3, not 255, makes the fade state be read. Index 2 on its
    // one-element list fails before any level is stored.
    const Case cases[] = {
        {"last levels", 2, 3, 2, "Index 2 is out of range in container of '2' Length."},
        {"negative index", 2, 2, -1, "Index -1 is out of range in container of '2' Length."},
        {"fade states, read because a level is stored", 3, 1, 2,
         "Index 2 is out of range in container of '1' Length."},
    };
    for (const Case& c : cases) {
        LodTestJob t;
        t.lastLevels.assign(c.lastCount, 3);
        t.fadeStates.assign(c.stateCount, 255);
        const auto& job = t.Bind();
        int32_t level = 1;
        const auto failure = cullkit_host::Guarded([&] { UpdateMeshLodFade(job, c.i, level); });
        ASSERT_TRUE(failure.has_value()) << c.what;
        EXPECT_EQ(failure->typeName, "System.IndexOutOfRangeException") << c.what;
        EXPECT_EQ(failure->message, c.message) << c.what;
        EXPECT_EQ(t.lastLevels, std::vector<uint8_t>(c.lastCount, 3)) << c.what;  // nothing written
    }
}

// Hold replaces the computed level with the stored one, unless the stored one is 255, in which
// case the computed level stands. It never writes the stored level.
TEST_F(MeshLodFadeTest, HoldDrawsTheStoredLevelWithoutFadeBits) {
    struct Case {
        uint8_t lastLevel;
        int32_t levelIn;
        int32_t levelOut;
    };
    // Case{255, 3, 3}: nothing stored, so 3 stays, and the list keeps 255.
    for (const Case& c : {Case{255, 3, 3}, Case{2, 5, 2}, Case{0, 7, 0}, Case{63, 1, 63}}) {
        LodTestJob t;
        t.lastLevels = {kNeighbour, c.lastLevel};
        // No fade-state list: Hold never reads it, even while a fade would be running.
        const auto& job = t.Bind();
        int32_t level = c.levelIn;
        const auto failure = cullkit_host::Guarded([&] { HoldMeshLodLevel(job, kIndex, level); });
        ASSERT_FALSE(failure.has_value()) << failure->message;
        EXPECT_EQ(level, c.levelOut);
        EXPECT_EQ(t.lastLevels, (std::vector<uint8_t>{kNeighbour, c.lastLevel}));
    }

    // With fade state 130 Update would draw 0xC4. Hold gives the plain 4 and leaves both lists
    // untouched.
    LodTestJob t;  // a running fade state changes nothing either
    t.lastLevels = {4};
    t.fadeStates = {130};
    int32_t level = 6;
    HoldMeshLodLevel(t.Bind(), 0, level);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(t.lastLevels[0], 4);
    EXPECT_EQ(t.fadeStates[0], 130);
}

// Hold reports the same container message as Update. Index 3 is one past the three stored levels.
TEST_F(MeshLodFadeTest, HoldRaisesTheContainerMessage) {
    LodTestJob t;
    t.lastLevels = {1, 2, 3};
    const auto& job = t.Bind();
    int32_t level = 0;
    const auto failure = cullkit_host::Guarded([&] { HoldMeshLodLevel(job, 3, level); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->typeName, "System.IndexOutOfRangeException");
    EXPECT_EQ(failure->message, "Index 3 is out of range in container of '3' Length.");
}

}  // namespace

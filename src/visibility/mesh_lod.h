// Mesh LOD level of one instance, and the fade state that carries a level change across runs.
//
// The level grows by lodSlope per doubling of the relative distance (camera distance over the
// box's full diagonal), from lodBias at relative distance 1. The distance part is single
// precision in the written order; the logarithm and the curve are double precision.
//
// Fade state per job index, in two host byte lists that persist between runs: the level stored
// by the last run (255: none) and the fade state (255: idle; 1 / 128: a fade up / down was
// started; 2..127 / 129..254: the host is running it). This code only ever starts fades (writes
// 1 or 128); the host advances them and sets the state back to 255 when they end.
//
// Inline: the job's driver compiles it into its per-instance loop; the logarithm stays a call.
#pragma once

#include "visibility/log2.h"
#include "visibility/rules.h"
#include "visibility/trace.h"
#include "visibility/visibility_record.h"

namespace cullkit {

namespace mesh_lod_detail {

// Smallest squared half-diagonal: keeps a point-sized box from dividing by zero.
constexpr float kMinExtentsSq = 0.00001f;

// Fade states this code writes: a fade was started towards a higher / lower-numbered level.
constexpr uint8 kFadeStartedUp = CULLKIT_MESH_LOD_FADE_UP_FIRST;
constexpr uint8 kFadeStartedDown = CULLKIT_MESH_LOD_FADE_DOWN_FIRST;

// MeshLodLevel bits of a running fade: bit 6 says a fade runs, bit 7 (copied from the state)
// that it goes to a lower-numbered level.
constexpr int32 kLevelFadeRunning = CULLKIT_MESH_LOD_LEVEL_FADING;
constexpr uint32 kFadeDownBit = CULLKIT_MESH_LOD_FADE_DOWN_BIT;
static_assert(CULLKIT_MESH_LOD_FADE_DOWN_BIT == CULLKIT_MESH_LOD_LEVEL_FADING_DOWN,
              "the state's direction bit is copied into the level byte as it stands");

}  // namespace mesh_lod_detail

// Level in 0..levelCount - 1 (0 when levelCount < 1): forced, or from the camera distance
// relative to the box diagonal. Writes nothing. `standing`: the handles of the range that passed
// (StandingHandles).
CK_INLINE int32 SelectMeshLodLevel(const InstanceVisibilityJob& job, int32 i, int32 d, StandingHandles& standing) {
    using namespace mesh_lod_detail;
    // Copies, taken at their accesses: the next access's check may call the host, which may
    // dispose a buffer read before it (and release its memory).
    const MeshLodSettings settings =
        ReadElement<job_view::kInstanceMeshLodSettings>(standing, InstanceMeshLodSettings(job), i);
    const MeshLodInfo info = ReadElement<job_view::kSharedMeshLodInfo>(standing, SharedMeshLodInfo(job), d);
    // levelCount - 1 wraps as 32-bit arithmetic does.
    const int32 lastLevel = static_cast<int32>(static_cast<uint32>(info.levelCount) - 1u);

    if (settings.forcedLevel >= 0) {
        const int32 level = settings.forcedLevel < lastLevel ? settings.forcedLevel : lastLevel;
        CK_TRACE(MeshLodForced(settings.forcedLevel, info.levelCount, level > 0 ? level : 0));
        return level > 0 ? level : 0;
    }

    const AABB& box = ReadElement<job_view::kInstanceBounds>(standing, InstanceBounds(job), i);
    const float ex = box.extents[0], ey = box.extents[1], ez = box.extents[2];
    const float extentsSq = (ex * ex + ey * ey) + ez * ez;
    const float diagonalSq = (extentsSq > kMinExtentsSq ? extentsSq : kMinExtentsSq) * 4.0f;  // NaN: floor

    const float s = ScaledDistanceSq(box.center[0], box.center[1], box.center[2], job.cameraPosition,
                                     job.isOrthographic != 0, job.meshLodDistanceScale);
    const float q = s / diagonalSq;

    const double t = __builtin_sqrt(static_cast<double>(q));  // relative distance
    const double x = Log2(t);
    double y = x * static_cast<double>(info.lodSlope) + static_cast<double>(info.lodBias);
    if (!(y > 0.0)) y = 0.0;  // NaN included
    y = y + static_cast<double>(settings.levelBias);
    const double last = static_cast<double>(lastLevel);
    if (y != y)
        y = last;
    else if (y > last)
        y = last;
    if (y < 0.0) y = 0.0;
    // Here 0 <= y <= max(lastLevel, 0) < 2^31, so the conversion is defined and truncation is floor.
    CK_TRACE(MeshLodComputed(s, diagonalSq, x,
                             x * static_cast<double>(info.lodSlope) + static_cast<double>(info.lodBias),
                             info.levelCount, static_cast<int32>(y)));
    return static_cast<int32>(y);
}

// One instance on its own: every handle checked at its access.
CK_INLINE int32 SelectMeshLodLevel(const InstanceVisibilityJob& job, int32 i, int32 d) {
    StandingHandles standing{0};
    return SelectMeshLodLevel(job, i, d, standing);
}

// Compares `level` with the level stored for job index i, starts a fade on a change, and answers
// the cross-fade value (255, or the running fade state). May rewrite `level` and element i of
// meshLodLastLevels and meshLodFadeStates.
CK_INLINE int32 UpdateMeshLodFade(const InstanceVisibilityJob& job, int32 i, int32& level) {
    using namespace mesh_lod_detail;
    uint8& lastLevel = ListElement(MeshLodLastLevels(job), i);
    const uint32 stored = lastLevel;
    if (stored == kMeshLodNone) {  // first run for this index: remember the level, draw it
        lastLevel = static_cast<uint8>(level);
        CK_TRACE(MeshLodFade(stored, -1, lastLevel, -1, level, level, kCrossFadeNone));
        return kCrossFadeNone;
    }

    uint8& fadeState = ListElement(MeshLodFadeStates(job), i);
    const uint32 state = fadeState;
    if (state == kMeshLodNone) {
        if (level == static_cast<int32>(stored)) {
            CK_TRACE(MeshLodFade(stored, state, stored, state, level, level, kCrossFadeNone));
            return kCrossFadeNone;
        }
        // The level changed: store the new one and start a fade; this run still draws the old one.
        lastLevel = static_cast<uint8>(level);
        fadeState = static_cast<uint32>(level) < stored ? kFadeStartedDown : kFadeStartedUp;
        CK_TRACE(MeshLodFade(stored, state, lastLevel, fadeState, level, static_cast<int32>(stored), kCrossFadeNone));
        level = static_cast<int32>(stored);
        return kCrossFadeNone;
    }
    if (state == kFadeStartedUp || state == kFadeStartedDown) {
        CK_TRACE(MeshLodFade(stored, state, stored, state, level, static_cast<int32>(stored), kCrossFadeNone));
        level = static_cast<int32>(stored);
        return kCrossFadeNone;
    }
    // A fade runs: draw the stored level flagged, and hand the state on as the cross-fade value.
    CK_TRACE(MeshLodFade(stored, state, stored, state, level,
                         static_cast<int32>(stored | kLevelFadeRunning | (state & kFadeDownBit)), state));
    level = static_cast<int32>(stored | kLevelFadeRunning | (state & kFadeDownBit));
    return static_cast<int32>(state);
}

// While a LOD cross-fade runs: draw the stored level, if any. Writes no list.
CK_INLINE void HoldMeshLodLevel(const InstanceVisibilityJob& job, int32 i, int32& level) {
    const uint32 stored = ListElement(MeshLodLastLevels(job), i);
    CK_TRACE(MeshLodHold(stored, level, stored != kMeshLodNone ? static_cast<int32>(stored) : level));
    if (stored != kMeshLodNone) level = static_cast<int32>(stored);
}

}  // namespace cullkit

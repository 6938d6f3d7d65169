// LOD cross-fade value of one instance in one view.
//
// A renderer without a LOD group fades out by size: once its largest box edge divided by
// sizeCullFactor drops below the camera distance it is hidden, and over the last stretch before
// that it fades. A renderer in a LOD group is shown in the levels its lodMask names; the camera
// distance to the group's reference point picks the level, and near a level's end the renderers of
// that level and of the next one cross-fade.
//
// Everything is single precision in the written order (no contraction, see the build flags), and
// every comparison is written so that a NaN operand makes it false: NaN inputs end as 127, 128,
// 255 or a packed value, never as a failure.
//
// Inline: the job's driver compiles it into its per-instance loop.
#pragma once

#include "visibility/rules.h"
#include "visibility/trace.h"
#include "visibility/visibility_record.h"

namespace cullkit {

namespace lod_cross_fade_detail {

// Lowest byte of the shared LOD word: bit n set, the renderer belongs to level n.
constexpr uint32 kLodMaskBits = 0xFFu;
constexpr int32 kLodGroupIndexShift = 8;
static_assert(sizeof(LodGroupRecord::levelEndsSq) / sizeof(float) == 8, "one level per lodMask bit");

// The size fade band starts where the box would reach the limit with a factor 10% larger.
constexpr float kSizeFadeBand = 0.1f;

// Packed fractions: fading in below kFadeInMax, fading out from kFadeOutMin to kFadeOutMax.
constexpr int32 kFadeInMax = CULLKIT_CROSS_FADE_IN_MAX;
constexpr int32 kFadeOutMin = CULLKIT_CROSS_FADE_OUT_MIN;
constexpr int32 kFadeOutMax = CULLKIT_CROSS_FADE_OUT_MAX;

}  // namespace lod_cross_fade_detail

// v in -1..1 (or NaN) to 0..126 (v < 0) or 128..254.
CK_INLINE int32 PackFadeFraction(float v) {
    using namespace lod_cross_fade_detail;
    const float p = (v + 1.0f) * 127.0f + 0.5f;
    // Truncate toward zero. A NaN p gives 0; p outside 0..255 only arises for v outside -1..1,
    // which no caller produces, and is held in that range so the conversion stays defined and the
    // result inside the ranges below.
    int32 packed;
    if (!(p > 0.0f))
        packed = 0;
    else if (p >= 255.0f)
        packed = 255;
    else
        packed = static_cast<int32>(p);
    if (v < 0.0f) return packed < kFadeInMax ? packed : kFadeInMax;
    // v >= 0, -0 or NaN.
    if (packed < kFadeOutMin) return kFadeOutMin;
    return packed > kFadeOutMax ? kFadeOutMax : packed;
}

namespace lod_cross_fade_detail {

// Renderer without a LOD group: fade out by size, or 255 when that is off for this view or renderer.
CK_INLINE int32 EvaluateSizeFade(const InstanceVisibilityJob& job, int32 i, uint8 flags, StandingHandles& standing) {
    if (!ViewFadesBySize(job) || (flags & kSizeFade) == 0) {  // a NaN factor goes on and packs as 128
        CK_TRACE(SizeFadeOff(job.viewType, flags, job.sizeCullFactor));
        return kCrossFadeNone;
    }
    const float f = job.sizeCullFactor;

    const AABB& box = ReadElement<job_view::kInstanceBounds>(standing, InstanceBounds(job), i);
    const SizeFadeLimit<float> fade =
        SizeFadeLimitOf(SplatBox<float>(box), job.cameraPosition, job.isOrthographic != 0, job.lodDistanceScale, f);
    const float dist = fade.distance, size = fade.size, limit = fade.limit;
    if (SizeFadeHides(fade)) {
        CK_TRACE(SizeFade(dist, size, f, limit, trace::kNotReached, trace::kNotReached, kCrossFadeHidden));
        return kCrossFadeHidden;
    }

    float band = limit - size / (f + f * kSizeFadeBand);
    if (band < 0.0f) band = 0.0f;  // a NaN band stays NaN
    const float v = (limit - dist) / band;
    if (v > 1.0f) {
        CK_TRACE(SizeFade(dist, size, f, limit, band, v, kCrossFadeNone));
        return kCrossFadeNone;
    }
    const int32 packed = PackFadeFraction(v);  // v is not negative here: 128..254, 128 for NaN
    CK_TRACE(SizeFade(dist, size, f, limit, band, v, packed));
    return packed;
}

// Renderer in LOD group `w >> 8` with levels `w & 0xFF`.
CK_INLINE int32 EvaluateLodGroup(const InstanceVisibilityJob& job, uint32 w, StandingHandles& standing) {
    // The group index has 24 bits, so it is a non-negative int32.
    const LodGroupRecord& g = CheckedListElement<job_view::kLodGroups>(standing, LodGroups(job),
                                                                       static_cast<int32>(w >> kLodGroupIndexShift));
    const uint32 lodMask = w & kLodMaskBits;
    // What the trace reports of this group; the rule's own steps fill in the rest as they go.
#define CK_LOD_STEP(level, start, endSq, width, outcome, result)                                                       \
    CK_TRACE(LodGroup({static_cast<int32>(w >> kLodGroupIndexShift), lodMask, g.forcedLodMask, job.maxLodLevel, level, \
                       s, start, endSq, width, trace::LodOutcome::outcome, result}))
    if (g.forcedLodMask != 0) {
        const int32 forced = (lodMask & g.forcedLodMask) != 0 ? kCrossFadeNone : kCrossFadeHidden;
        CK_TRACE(LodGroup({static_cast<int32>(w >> kLodGroupIndexShift), lodMask, g.forcedLodMask, job.maxLodLevel, -1,
                           trace::kNotReached, trace::kNotReached, trace::kNotReached, trace::kNotReached,
                           trace::LodOutcome::Forced, forced}));
        return forced;
    }

    const float s = ScaledDistanceSq(g.referencePoint[0], g.referencePoint[1], g.referencePoint[2], job.cameraPosition,
                                     job.isOrthographic != 0, job.lodDistanceScale);

    // Levels below maxLodLevel are never chosen. The shift is only defined for 0..31: a count of
    // 32 or more keeps no level (as 8..31 already do for an 8-bit mask), a negative one keeps all.
    int32 k = job.maxLodLevel;
    if (k < 0) k = 0;
    const uint32 m = k >= 32 ? 0u : (lodMask >> k) << k;
    if (m == 0) {
        CK_LOD_STEP(-1, trace::kNotReached, trace::kNotReached, trace::kNotReached, NoLevelKept, kCrossFadeHidden);
        return kCrossFadeHidden;
    }

    // Start one level below the renderer's first level, so it can fade in at that level's end;
    // never below the first level kept. m < 256, so 0 <= start <= 7.
    const int32 lowestLevel = __builtin_ctz(m);
    const int32 start = lowestLevel - 1 > k ? lowestLevel - 1 : k;
    int32 level = start;
    uint32 bits = m >> start;  // bit 0: the current level, bit 1: the next level, ...

    // Walk outwards to the level whose range holds s. The walk ends before level 8: bits has no
    // bit for it, so it runs out first.
    for (;;) {
        const float lower = level == k ? 0.0f : g.levelEndsSq[level - 1];
        if (lower > s) {  // closer than the first level that concerns us
            CK_LOD_STEP(level, lower, g.levelEndsSq[level], g.levelFadeWidths[level], CloserThanLevels,
                        kCrossFadeHidden);
            return kCrossFadeHidden;
        }
        if (!(s > g.levelEndsSq[level])) break;  // within this level, or NaN
        ++level;
        bits >>= 1;
        if (bits == 0) {  // beyond every level that holds the renderer
            CK_LOD_STEP(level - 1, lower, g.levelEndsSq[level - 1], g.levelFadeWidths[level - 1], BeyondLevels,
                        kCrossFadeHidden);
            return kCrossFadeHidden;
        }
    }

    const uint32 pair = bits & 3u;
    if (pair == 0) {
        CK_LOD_STEP(level, (level == k ? 0.0f : g.levelEndsSq[level - 1]), g.levelEndsSq[level],
                    g.levelFadeWidths[level], NotInLevel, kCrossFadeHidden);
        return kCrossFadeHidden;
    }
    if (pair == 3) {  // in both levels: nothing to fade
        CK_LOD_STEP(level, (level == k ? 0.0f : g.levelEndsSq[level - 1]), g.levelEndsSq[level],
                    g.levelFadeWidths[level], InBothLevels, kCrossFadeNone);
        return kCrossFadeNone;
    }

    const float dist = __builtin_sqrtf(s);
    const float end = __builtin_sqrtf(g.levelEndsSq[level]);

    if (g.levelProgressFlags[level] != 0) {
        // Progress through the level instead of a band at its end; the next level's renderer
        // waits at the bottom of the fading-out range, without the progress flag.
        if (pair == 2) {
            CK_LOD_STEP(level, (level == k ? 0.0f : g.levelEndsSq[level - 1]), g.levelEndsSq[level],
                        g.levelFadeWidths[level], ProgressNext, kFadeOutMin);
            return kFadeOutMin;
        }
        const float base = level == 0 ? g.firstLevelStart : __builtin_sqrtf(g.levelEndsSq[level - 1]);
        float num = dist - base;
        if (!(num > 0.0f)) num = 0.0f;  // NaN included
        const float v = num / (end - base);
        CK_LOD_STEP(level, (level == k ? 0.0f : g.levelEndsSq[level - 1]), g.levelEndsSq[level],
                    g.levelFadeWidths[level], Progress, PackFadeFraction(v) | kCrossFadeProgressFlag);
        return PackFadeFraction(v) | kCrossFadeProgressFlag;
    }

    const float width = g.levelFadeWidths[level];
    const float remaining = end - dist;
    // Outside the band (NaN included) the current level's renderer is fully shown and the next
    // level's is not yet.
    if (!(width > remaining)) {
        const int32 outside = pair == 1 ? kCrossFadeNone : kCrossFadeHidden;
        CK_LOD_STEP(level, (level == k ? 0.0f : g.levelEndsSq[level - 1]), g.levelEndsSq[level], width, OutsideBand,
                    outside);
        return outside;
    }
    float v = remaining / width;
    if (pair == 2) v = -v;  // at the very end this is -0, which packs as 128 like the other side
    const int32 packed = PackFadeFraction(v);
    CK_LOD_STEP(level, (level == k ? 0.0f : g.levelEndsSq[level - 1]), g.levelEndsSq[level], width, InBand, packed);
    return packed;
#undef CK_LOD_STEP
}

}  // namespace lod_cross_fade_detail

// 127 hidden, 255 no transition, 0..126 fading in, 128..254 fading out, 384..510 progress encoding
// (flag 0x100 set). `i` job index, `d` shared index, `flags` the RendererFlags of d (only bit 4 is
// used). `standing`: the handles of the range that passed (StandingHandles).
CK_INLINE int32 EvaluateLodCrossFade(const InstanceVisibilityJob& job, int32 i, int32 d, uint8 flags,
                                     StandingHandles& standing) {
    const uint32 w = ReadElement<job_view::kSharedLodMasks>(standing, SharedLodMasks(job), d);
    CK_TRACE(LodWord(w));
    if (w == kNoLodGroup) return lod_cross_fade_detail::EvaluateSizeFade(job, i, flags, standing);
    return lod_cross_fade_detail::EvaluateLodGroup(job, w, standing);
}

// One instance on its own: every handle checked at its access.
CK_INLINE int32 EvaluateLodCrossFade(const InstanceVisibilityJob& job, int32 i, int32 d, uint8 flags) {
    StandingHandles standing{0};
    return EvaluateLodCrossFade(job, i, d, flags, standing);
}

}  // namespace cullkit

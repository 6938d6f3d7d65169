// How the exact per-instance path loads and writes for the rules' order (VisibilityRuleOrder,
// rule_order.inc): the one-lane policy the order runs over for a range's first instances, for
// every lane phase 2 of the lane pipeline resumes, and in the traced build. Each method is one
// step of the order over one instance; the rules' bodies are their own headers' (the split tests
// in visibility_mask.h, the LOD steps in lod_cross_fade.h and mesh_lod.h).
//
// Inline: the job's driver compiles it into its per-instance loop.
#pragma once

#include "visibility/lod_cross_fade.h"
#include "visibility/mesh_lod.h"
#include "visibility/trace.h"
#include "visibility/visibility_mask.h"
#include "visibility/visibility_record.h"

namespace cullkit {

// How the exact per-instance path loads (VisibilityRuleOrder, rule_order.inc): one instance, each
// element read through its checked view at the rule's access, in the rules' order; a check or the
// occlusion test may call the host. `i` job index, `pos` instance key, `d` shared index, `flags`
// RendererFlags of d; `cache` the range's copies of this record's split views (the first instance
// to reach a split test takes them, for the lane pipeline); `standing` the handles of the range
// that passed (StandingHandles, or KnownStanding for views read before the spheres and the
// occlusion test). `knownBox`: where the order resumes a lane of the pipeline (RuleEntry), its
// box in the bounds, copied at the rules' access like any box (its checked read is known to
// pass); else not used. With kWrites false the order ends with the split mask after the
// occlusion test, writing nothing.
template <class Standing, bool kWritesOutputs = true>
struct CheckedLoads {
    static constexpr bool kTraced = true;  // the trace calls are the traced build's only
    static constexpr bool kWrites = kWritesOutputs;
    using Ints = uint32;
    using Result = int32;  // the visibility byte (0: hidden), or with kWrites false the split mask

    const InstanceVisibilityJob& job;
    Standing& standing;
    SplitCache& cache;
    int32 i;
    int32 pos;
    int32 d;
    uint8 flags;
    uint32 mask = 0;  // the split tests' mask so far, then the visibility byte's bits
    const AABB* knownBox = nullptr;
    int32 fade = kCrossFadeNone;
    int32 level = 0;

    CK_INLINE StandingHandles& Handles() { return static_cast<StandingHandles&>(standing); }

    CK_INLINE uint32 CullingLayerMask() const { return job.cullingLayerMask; }
    CK_INLINE uint32 FlagsHidingBeforeScene() const { return cullkit::FlagsHidingBeforeScene(job); }
    CK_INLINE bool ReadsViewBits() const { return job.viewType == kViewTypeViewBits; }
    CK_INLINE uint32 FlagsHidingInViewType() const { return cullkit::FlagsHidingInViewType(job.viewType); }
    CK_INLINE int32 ViewType() const { return job.viewType; }
    CK_INLINE uint32 Live() const { return 1; }
    CK_INLINE bool GoesPastSplitTests() const { return true; }

    // A hidden instance writes only its visibility byte: its level and cross-fade bytes keep what
    // an earlier view wrote, and its mesh LOD state is not touched.
    CK_INLINE int32 Hidden() {
        if constexpr (kWrites) {
            CK_TRACE(HiddenWritten(pos, mask, fade));
            WriteElement<job_view::kVisibilityMasks>(Handles(), VisibilityMasks(job), pos, uint8{0});
        }
        return 0;
    }
    CK_INLINE int32 Survivors(uint32) const { return static_cast<int32>(mask); }

    CK_INLINE uint32 Layer() { return ReadElement<job_view::kSharedLayers>(standing, SharedLayers(job), d)[kLayerByte]; }
    CK_INLINE uint32 Flags() const { return flags; }
    CK_INLINE uint32 SceneHidden(uint32) {
        const uint64 sceneBits = ReadElement<job_view::kInstanceSceneMasks>(standing, InstanceSceneMasks(job), i);
        CK_TRACE(SceneMask(sceneBits, job.sceneCullingMask));
        return SharedSceneBits(sceneBits, job.sceneCullingMask) == 0 ? 1u : 0u;
    }
    CK_INLINE uint32 ViewBits(uint32) {
        const uint32 viewBit = TestBit<job_view::kInstanceViewBits>(standing, InstanceViewBits(job), i);
        CK_TRACE(ViewBit(viewBit));
        return viewBit;
    }
    // A copy, taken at its access: the split tests' checks and the occlusion test may call the
    // host, which may dispose the bounds (and release their memory) before the box is used again.
    CK_INLINE AABB Box(uint32, RuleEntry from) {
        if (from != RuleEntry::Layer) return *knownBox;
        return ReadElement<job_view::kInstanceBounds>(standing, InstanceBounds(job), i);
    }
    CK_INLINE uint32 SplitPlanes(const AABB& box, uint32) {
        mask = static_cast<uint32>(TestSplitPlanes(SplitPlanePackets(job), SplitPacketCounts(job), cache, box, standing));
        return mask != 0 ? 1u : 0u;
    }
    CK_INLINE uint32 SplitSpheres(const AABB& box, uint32) {
        using namespace visibility_mask_detail;
        if (!HoldsElements(cullkit::SplitSpheres(job))) return 1;
        const int32 sphereMask = TestReceiverSpheres(ReceiverPlanes(job), cullkit::SplitSpheres(job), job.lightFrame,
                                                     cache, box, Handles());
        CK_TRACE(SplitMasks(static_cast<int32>(mask), sphereMask));
        mask &= static_cast<uint32>(sphereMask);
        return mask != 0 ? 1u : 0u;
    }
    // The host's occlusion test of a box whose split tests left a mask.
    CK_INLINE uint32 Occlusion(const AABB& box, uint32) {
        if (job.occlusionTestHandle != 0) {
            // The host gets the address of a copy, never of its buffer, in the header's type.
            CullkitAABB copy;
            __builtin_memcpy(&copy, &box, sizeof copy);
            const uint8 answer = g_hostTable.OcclusionTestAABB_Injected(job.occlusionTestHandle, &copy);
            CK_TRACE(Occlusion(answer));
            standing.bits = 0;  // the host may have disposed any buffer: each handle again at its next access
            if ((answer & 1u) == 0) {
                mask = 0;
                return 0;
            }
        }
        return 1;
    }
    CK_INLINE uint32 LodCrossFade(const AABB&, uint32) {
        if constexpr (!kWrites) return 1;  // the split mask alone
        fade = EvaluateLodCrossFade(job, i, d, flags, Handles());
        return fade == kCrossFadeHidden ? 0u : 1u;
    }
    CK_INLINE void AppendInstanceBit() {
        if (job.appendInstanceBit == 0) return;
        mask = (mask << 1) | TestBit<job_view::kInstanceExtraBits>(Handles(), InstanceExtraBits(job), i);
        CK_TRACE(InstanceBit(mask & 1u));
    }
    // The mesh LOD level, and its fade state where the view fades mesh LOD changes. A mesh LOD
    // change starts fading only while no LOD group fade runs; during one the stored level is held.
    CK_INLINE void MeshLod() {
        if ((flags & kHasMeshLod) == 0) return;
        level = SelectMeshLodLevel(job, i, d, Handles());
        if (job.appendCrossFadeBit == 0 || job.meshLodCrossFade == 0) return;
        if (fade == kCrossFadeNone)
            fade = UpdateMeshLodFade(job, i, level);
        else
            HoldMeshLodLevel(job, i, level);
    }
    // Values with the progress flag (256 and up) count as no active cross-fade.
    CK_INLINE void AppendCrossFadeBit() {
        if (job.appendCrossFadeBit != 0) mask = (mask << 1) | (static_cast<uint32>(fade) < 255u ? 1u : 0u);
    }
    CK_INLINE int32 Written() {
        CK_TRACE(Written(pos, mask, level, fade));
        WriteElement<job_view::kVisibilityMasks>(Handles(), VisibilityMasks(job), pos, static_cast<uint8>(mask));
        WriteElement<job_view::kMeshLodLevels>(Handles(), MeshLodLevels(job), pos, static_cast<uint8>(level));
        WriteElement<job_view::kCrossFadeValues>(Handles(), CrossFadeValues(job), pos, static_cast<uint8>(fade));
        return static_cast<int32>(static_cast<uint8>(mask));
    }
};

}  // namespace cullkit

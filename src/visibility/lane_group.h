// Eight consecutive instances of a range, tested side by side up to the host's occlusion test:
// the front end of the lane pipeline, one kernel source (lane_group_kernel.inc) compiled for the
// x86-64 baseline (two SSE registers a row), AVX2 and AVX-512 (one 256-bit register a row).
//
// The front end does, for job indices i .. i + 7, what the rules do first for each instance: the
// instance's shared record (instance map, then the shared set), its renderer flags and layer, the
// layer, flag, scene mask and view type tests, the split plane test (the box in one lane of eight,
// the planes one after the other), and for the lanes that pass, the split sphere test or, in views
// with neither split spheres nor an occlusion test, the size fade of renderers without a LOD group.
// It reads, calls and writes nothing else: no host call, no output. The driver runs it only where
// every read it makes is known to pass its checks:
// - every handle it reads through passed in this range with no host call since (the driver's
//   passed set), so none of them needs a check of its own;
// - every view indexed by job index holds i .. i + 7 (the range lies inside them);
// - the split planes and spheres are the range's copies (SplitCache, Cached).
// The lookups by instance key and by shared index are checked here, lane by lane in instance
// order; a lane whose index lies outside its view ends the group before anything is read through
// it, and the driver runs the group's instances through the per-instance path, whose checks raise
// the failure at that instance after the instances before it wrote their outputs.
//
// A range's last lanes (fewer than eight) run the same kernel over the driver's copies of their
// rows, the lanes past the range's end padded with lane 0's (GroupRows): nothing is read for a job
// index outside the range, and those lanes are masked off.
//
// The driver then finishes the lanes in instance order (FinishGroup). A host call there may
// dispose any buffer: each later lane first checks again the handles of the views its rules
// reached (LaneGroup's reach masks), and from the first lane whose reads no longer stand the
// per-instance path takes over.
//
// Reading a view for a lane the rules would have hidden before reaching it is no read the rules
// forbid: the view's handle passed for an earlier instance of the range, the index lies inside the
// view, and the contents of a job's inputs do not change while it runs.
//
// The structs below are shared by the driver, which fills the views once per range from its copy
// of the record (and a few fields group by group), and the kernels (lane_group_sse2.cpp,
// lane_group_avx2.cpp, lane_group_avx512.cpp).
#pragma once

#include "frame/kernels.h"
#include "visibility/plane_test.h"
#include "visibility/visibility_mask.h"
#include "visibility/visibility_record.h"

namespace cullkit {

inline constexpr int32 kGroupLanes = 8;

// Most splits and planes the copies hold (SplitCache): the front end takes every one of them.
inline constexpr int32 kGroupSplits = kCachedSplits;
inline constexpr int32 kGroupPlanes = 4 * kCachedPackets;

struct LaneGroupViews {
    const int32* dense;                                // instanceMap.dense
    const int32* instanceSparse;                       // instanceMap.sparse
    const int32* instanceValues;                       // instanceMap.values
    const int32* sharedSparse;                         // sharedSet.sparse
    const CullkitRendererFlagsElement* rendererFlags;  // sharedRendererFlags
    const CullkitLayerElement* layers;                 // sharedLayers
    const uint64* sceneMasks;                          // instanceSceneMasks
    const uint64* viewBitWords;                        // instanceViewBits, view type 4 only; else null
    const AABB* bounds;                                // instanceBounds
    const PacketPair* pairs;                           // SplitCache::pairs
    uint32 instanceSparseLength;
    uint32 instanceValuesLength;
    uint32 sharedSparseLength;
    uint32 sharedLength;      // the smaller of the flags' and the layers' lengths
    uint32 cullingLayerMask;  // not 0: with 0 the layer is not read and the driver goes on alone
    uint32 rejectFlags;       // renderer flags that hide before the scene mask: flag 0, if asked
    uint32 viewTypeFlags;     // renderer flags that hide after it: view type 1's or 2's flag
    uint64 sceneCullingMask;
    int32 splitCount;  // 1 .. kGroupSplits
    // The planes each split tests, split after split: planeCounts[s] of them, each named by the
    // byte offset of its first number in `pairs` (row 0, its lane). Planes whose seven numbers are
    // all zero are left out: they never reject.
    uint8 planeCounts[kGroupSplits];
    uint16 planeOffsets[kGroupPlanes];
    // The range's end. Look-ahead: dense[i + 16 .. i + 23] is read (to ask for the sparse entries
    // and visibility bytes of those instances) only when end - i >= 24 (a difference, which cannot
    // wrap as i + 24 does near INT32_MAX).
    int32 end;
    const uint8* visibilityMasks;  // prefetched only, never read
    // The visibility masks' accessible range: a group whose instance keys all lie inside it writes
    // its hidden lanes' bytes without comparing each (every instance writes its visibility byte).
    int32 visibilityMin;
    int32 visibilityMax;

    // The size fade of the lanes that pass the planes, for views where nothing comes between the
    // planes and the LOD step (no split spheres, no occlusion test): a renderer without a LOD group
    // whose box is too small for its distance is hidden there, and writes its visibility byte
    // alone. `lodWords` (sharedLodMasks) is set, by the driver for each group, only while that
    // view's handle stands passed, only for view types below 4 and a size cull factor other than
    // 0; else null and the lanes go on to the per-instance step. A shared index outside
    // `lodWordsLength` leaves its lane to that step too, whose check raises it.
    const uint32* lodWords;
    uint32 lodWordsLength;
    uint8 isOrthographic;
    Float3 cameraPosition;
    float lodDistanceScale;
    float sizeCullFactor;

    // The split spheres of the lanes that pass the planes, in views with split spheres, from the
    // range's copies (SplitCache): `sphereLanes` is set by the driver for each group only while
    // the copies stand and the handles of the receiver planes and spheres passed; else null, and
    // each lane tests its spheres in the per-instance step.
    const SphereLanes* sphereLanes;  // four spheres a group, sphereCount of them
    const ReceiverPlane* receivers;
    const visibility_mask_detail::ReceiverAngle* receiverAngles;
    int32 sphereCount;
    int32 receiverCount;
    LightFrame lightFrame;
};

// What the front end found for the eight lanes.
struct LaneGroup {
    int32 pos[kGroupLanes];        // instance key, dense[i + k]
    int32 shared[kGroupLanes];     // shared index d
    uint32 flags[kGroupLanes];     // renderer flags of d
    int32 splitMask[kGroupLanes];  // the split tests' mask; 0 for a lane hidden before them
    // Lane bits: the lanes whose rules reach the scene mask, the view bit, the box and the planes;
    // and the lanes the size fade hid (they read the LOD word). After a host call the driver checks
    // again, lane by lane, the handles of exactly the views a lane's rules reached.
    uint32 sceneReached;
    uint32 viewBitReached;
    uint32 planesReached;
    uint32 sizeHidden;
    // Lanes whose split spheres the front end tested (their mask in splitMask is the planes' and
    // the spheres' together): the lanes that passed the planes, when sphereLanes was set.
    uint32 spheresReached;
    // The boxes' rows (centre x y z, extents x y z), lane by lane, for the sphere test.
    float boxRows[6][kGroupLanes];
};

// Returned when a lane's lookup would fail its bounds check (nothing after it was read), or when an
// instance key lies outside the visibility masks' range (the write the rules make for it fails).
inline constexpr uint32 kGroupToPerInstance = 1u << kGroupLanes;

// The rows a group reads by job index, from its first lane on: the host's own for eight lanes
// inside the range, or a range's last lanes copied, padded with lane 0's (the driver's TailRows).
struct GroupRows {
    const int32* dense;  // instance keys, instanceMap.dense[i + k]
    const uint64* sceneMasks;
    const AABB* bounds;
};

// Bit k: lane k (of the first `laneCount`, 1..8) passed the tests up to the split planes, lies in
// at least one split (and split sphere, where the front end tests them) and is not hidden by its
// size fade (where the front end decides that). The kernels need nothing beyond the baseline
// (lane_group_sse2.cpp), AVX2 (lane_group_avx2.cpp) and AVX-512 F/VL/BW/DQ (lane_group_avx512.cpp);
// all are leaves that keep no 256-bit value on the stack.
uint32 FrontEndSse2(const LaneGroupViews& views, const GroupRows& rows, int32 i, int32 laneCount, LaneGroup& out);
uint32 FrontEndAvx2(const LaneGroupViews& views, const GroupRows& rows, int32 i, int32 laneCount, LaneGroup& out);
uint32 FrontEndAvx512(const LaneGroupViews& views, const GroupRows& rows, int32 i, int32 laneCount, LaneGroup& out);

// The front end's family (frame/kernels.h). Processors with AVX but not AVX2 take the baseline's.
struct FrontEndKernels {
    using Function = uint32 (*)(const LaneGroupViews&, const GroupRows&, int32, int32, LaneGroup&);
    static constexpr Function kAvx512 = &FrontEndAvx512;
    static constexpr Function kAvx2 = &FrontEndAvx2;
    static constexpr Function kBaseline = &FrontEndSse2;
};

}  // namespace cullkit

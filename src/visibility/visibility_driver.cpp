// The body of the visibility job: take ranges of job indices from the host, resolve each
// instance's shared renderer record, run the per-instance computations and write three bytes per
// instance at its instance key.
//
// Codegen: the per-instance computations are inline (their headers) and compile into the loop
// below. For each range the loop works on its own copy of the record, taken right after the host
// patched the ranges: the host changes the record only there, and a copy the host never sees,
// handed to the loop as a restrict pointer, lets the compiler keep view fields in registers across
// the output stores (byte stores through host pointers may alias anything the compiler cannot
// prove is private, such as the host's record itself). The copy holds the settings and views
// alone (about 1 KiB, of the record's 1,424 bytes), about one byte per instance for ranges of
// 1,024; it lives in the caller's frame, which keeps the loop's frame well under the 4 KiB a
// Windows frame may take without stack probes.
#include "frame/job_entry.h"
#include "visibility/lane_group.h"
#include "visibility/sparse_index.h"
#include "visibility/trace.h"
#include "visibility/checked_loads.h"

namespace cullkit {

namespace {

// One instance at job index i with instance key pos, every rule in order. `known`: the handles of
// the range that passed (StandingHandles, or KnownStanding for the reads up to the split planes);
// everything after them is checked at run time, since a host call (a returning check of the split
// spheres, the occlusion test) may come between.
template <class Standing>
CK_INLINE void ProcessInstance(const InstanceVisibilityJob& job, SplitCache& cache, Standing& knownStanding, int32 i,
                               int32 pos) {
    using namespace job_view;
    const int32 d = SharedIndexOfInstance(job, pos, knownStanding);
    const uint8 flags =
        ReadElement<kSharedRendererFlags>(knownStanding, SharedRendererFlags(job), d)[kRendererFlagsByte];
    CK_TRACE(Instance(i, pos, d, flags));
    CheckedLoads<Standing> in{job, knownStanding, cache, i, pos, d, flags};
    VisibilityRuleOrder(in);
}

// Instances between asking for an instance's scattered lines and processing it: about the memory
// latency over the time per instance. On the 1M and 4M cities (scripts/bench) 8, 16, 32 and 64
// came out alike, all far ahead of no prefetch.
constexpr int32 kPrefetchDistance = 16;

// `|| index lies outside the view` for each view indexed by job index, for a local `index`.
#define CK_INDEX_OUTSIDE_Buffer(Name) || static_cast<uint32>(index) >= Name(job).length
#define CK_INDEX_OUTSIDE_List CK_INDEX_OUTSIDE_Buffer
#define CK_INDEX_OUTSIDE_BitSet(Name) || index >= Name(job).bitCount
#define CK_INDEX_OUTSIDE_JobIndex(kind, Name) CK_INDEX_OUTSIDE_##kind(Name)
#define CK_INDEX_OUTSIDE_InstanceKey(kind, Name)
#define CK_INDEX_OUTSIDE_InstanceSlot(kind, Name)
#define CK_INDEX_OUTSIDE_SharedKey(kind, Name)
#define CK_INDEX_OUTSIDE_SharedIndex(kind, Name)
#define CK_INDEX_OUTSIDE_Split(kind, Name)
#define CK_INDEX_OUTSIDE_Packet(kind, Name)
#define CK_INDEX_OUTSIDE_Receiver(kind, Name)
#define CK_INDEX_OUTSIDE_LodGroup(kind, Name)
#define CK_JOB_INDEX_OUTSIDE(field, Name, kind, element, space, written) CK_INDEX_OUTSIDE_##space(kind, Name)

// Every job index of [begin, end) lies inside every view indexed by job index (the header's
// JobIndex rows): for begin < end, when begin is not negative and end - 1 lies inside each of
// them. The views' lengths do not change within a range, so then no bounds check by job index can
// fail in it. All of them are asked, also those the view may not read (view bits, extra bits, the mesh LOD lists): a host that
// leaves those shorter gets the loop with every comparison, a few instructions more per instance.
// (Asking only for the views in use made the common loop 2% longer in instructions instead.)
CK_INLINE bool JobIndicesInside(const InstanceVisibilityJob& job, int32 begin, int32 end) {
    const int32 index = end - 1;
    return begin >= 0 && !(false CULLKIT_VISIBILITY_VIEWS(CK_JOB_INDEX_OUTSIDE));
}

// The views an instance reads before the split spheres and the occlusion test, where no host call
// can come between their accesses unless one of their own checks calls: once all of them passed in
// a range (and no host call came since), an instance checks their bounds only. View bits count only
// in view type 4, the only one that reads them.
constexpr uint32 kViewsBeforeHostCalls =
    job_view::kInstanceDense | job_view::kInstanceSparse | job_view::kInstanceValues | job_view::kSharedSparse |
    job_view::kSharedRendererFlags | job_view::kSharedLayers | job_view::kInstanceSceneMasks |
    job_view::kInstanceViewBits | job_view::kInstanceBounds | job_view::kSplitPacketCounts |
    job_view::kSplitPlanePackets;

// One step of the range loop below: dense[i], the read-ahead, the instance.
template <class Standing>
CK_INLINE void StepInstance(const InstanceVisibilityJob& job, SplitCache& cache, Standing& standing, int32 i, int32 end,
                            uintptr sparse, uintptr visibility) {
    const int32* const dense = InstanceDense(job).Data();
    const uint32 u = static_cast<uint32>(i);
    const int32 pos = ReadElement<job_view::kInstanceDense>(standing, InstanceDense(job), i);
    // Instance keys come in no order, so the key's sparse entry and visibility byte are a cache
    // miss each; asking for them kPrefetchDistance instances ahead lets the misses of several
    // instances overlap. dense[i + ahead] lies inside the range, which lies inside `dense`, and is
    // read only while dense's handle stands, as it did for dense[i] just now with no host
    // call since: its own access would pass as well. (A host check that returned clears the passed
    // handles; then nothing is read ahead.) The prefetches themselves read nothing the job uses
    // and cannot fault; the entry ahead is read, and checked, when its turn comes.
    if ((standing.bits & job_view::kInstanceDense) != 0 && end - i > kPrefetchDistance) {
        const auto ahead = static_cast<uint32>(dense[u + kPrefetchDistance]);
        __builtin_prefetch(reinterpret_cast<const void*>(sparse + 4 * static_cast<uintptr>(ahead)));
        __builtin_prefetch(reinterpret_cast<const void*>(visibility + ahead), 1);
    }
    ProcessInstance(job, cache, standing, i, pos);
}

// The views the eight-lane front end reads, from the range's copy of the record and its split
// copies. Reads nothing from host buffers. For a range whose handles of kViewsBeforeHostCalls stand, whose planes
// are cached and whose culling layer mask is not 0.
CK_INLINE LaneGroupViews GroupViewsOf(const InstanceVisibilityJob& job, const SplitCache& cache, int32 end) {
    LaneGroupViews v;
    v.dense = InstanceDense(job).Data();
    v.instanceSparse = InstanceSparse(job).Data();
    v.instanceValues = InstanceValues(job).Data();
    v.sharedSparse = SharedSparse(job).Data();
    v.rendererFlags = SharedRendererFlags(job).Data();
    v.layers = SharedLayers(job).Data();
    v.sceneMasks = InstanceSceneMasks(job).Data();
    v.viewBitWords = job.viewType == kViewTypeViewBits ? InstanceViewBits(job).words : nullptr;
    v.bounds = InstanceBounds(job).Data();
    v.pairs = cache.pairs;
    v.instanceSparseLength = InstanceSparse(job).length;
    v.instanceValuesLength = InstanceValues(job).length;
    v.sharedSparseLength = SharedSparse(job).length;
    v.sharedLength = SharedRendererFlags(job).length < SharedLayers(job).length ? SharedRendererFlags(job).length
                                                                                : SharedLayers(job).length;
    v.cullingLayerMask = job.cullingLayerMask;
    v.rejectFlags = FlagsHidingBeforeScene(job);
    v.viewTypeFlags = FlagsHidingInViewType(job.viewType);
    v.sceneCullingMask = job.sceneCullingMask;
    v.splitCount = cache.splitCount;
    int32 planes = 0;
    for (int32 s = 0; s < cache.splitCount; ++s) {
        const int32 first = planes;
        // Bit 4n + k of a split's plane bits is plane k of copied packet n: lane 4 (n % 2) + k of
        // pair n / 2.
        for (uint32 bits = cache.splitPlaneBits[s]; bits != 0; bits &= bits - 1) {
            const auto bit = static_cast<uint32>(__builtin_ctz(bits));
            v.planeOffsets[planes++] =
                static_cast<uint16>((bit >> 3) * sizeof(PacketPair) + (bit & 7u) * sizeof(float));
        }
        v.planeCounts[s] = static_cast<uint8>(planes - first);
    }
    v.end = end;
    v.visibilityMasks = VisibilityMasks(job).Data();
    v.visibilityMin = VisibilityMasks(job).minIndex;
    v.visibilityMax = VisibilityMasks(job).maxIndex;
    v.lodWords = nullptr;  // set group by group (ProcessRange)
    v.lodWordsLength = SharedLodMasks(job).length;
    v.isOrthographic = job.isOrthographic;
    __builtin_memcpy(v.cameraPosition, job.cameraPosition, sizeof v.cameraPosition);
    v.lodDistanceScale = job.lodDistanceScale;
    v.sizeCullFactor = job.sizeCullFactor;
    v.sphereLanes = nullptr;  // set group by group (SetGroupSpheres)
    v.receivers = cache.receivers;
    v.receiverAngles = cache.receiverAngles;
    v.sphereCount = 0;
    v.receiverCount = 0;
    __builtin_memcpy(v.lightFrame, job.lightFrame, sizeof v.lightFrame);
    return v;
}

// Whether the front end may decide the size fade (LaneGroupViews::lodWords) in this view: nothing
// comes between the planes and the LOD step, and the view fades by size at all. It reads the LOD
// words only while their handle stands, which the driver asks group by group.
CK_INLINE bool FrontEndFadesBySize(const InstanceVisibilityJob& job) {
    using namespace visibility_mask_detail;
    return ViewFadesBySize(job) && !HoldsElements(SplitSpheres(job)) && job.occlusionTestHandle == 0;
}

// The front end tests the split spheres of a group (LaneGroupViews::sphereLanes) while the
// range's copies of them stand and their handles passed: the reads the rules would make at the
// sphere test all pass then. For views with split spheres.
CK_INLINE void SetGroupSpheres(LaneGroupViews& views, const SplitCache& cache, const StandingHandles& standing) {
    views.sphereLanes = nullptr;
    if (cache.spheres != CacheState::Cached) return;
    const uint32 needed = job_view::kSplitSpheres | (cache.receiverCount > 0 ? job_view::kReceiverPlanes : 0u);
    if ((standing.bits & needed) != needed) return;
    views.sphereLanes = cache.sphereLanes;
    views.sphereCount = cache.sphereCount;
    views.receiverCount = cache.receiverCount;
}

// The rest of one lane that passed the front end, from where the front end left it: the split
// spheres (unless it tested them), the occlusion test, the LOD steps and the outputs.
// Out of line: a quarter of the lanes or fewer come here, and the loop over the others keeps its
// values in registers.
__attribute__((noinline)) void FinishSurvivor(const InstanceVisibilityJob& job, SplitCache& cache,
                                              StandingHandles& standing, int32 i, const LaneGroup& group, int32 k) {
    // Its box again, copied where the rules read it after the split planes (CheckedLoads::Box).
    // The group lies inside the range, which lies inside the bounds (JobIndicesInside), and the
    // bounds' handle stands (the group began with every handle of kViewsBeforeHostCalls standing,
    // and after a host call the caller checked it again, LaneHandlesStand): the rules' checked
    // read would pass.
    CheckedLoads<StandingHandles> in{job,
                                     standing,
                                     cache,
                                     i + k,
                                     group.pos[k],
                                     group.shared[k],
                                     static_cast<uint8>(group.flags[k]),
                                     static_cast<uint32>(group.splitMask[k]),
                                     &InstanceBounds(job).Data()[static_cast<uint32>(i + k)]};
    // Where the front end tested the lane's split spheres, its mask holds them already.
    VisibilityRuleOrder(in, ((group.spheresReached >> k) & 1u) != 0 ? RuleEntry::Occlusion : RuleEntry::SplitSpheres);
}

// Whether the handles of `needed` views stand: the version words of those that do not stand yet
// since the last host call are loaded (no check function is called) and pass as the rules' checks
// would. Out of line: only a lane after a host call comes here.
__attribute__((noinline)) bool HandlesStand(const InstanceVisibilityJob& job, StandingHandles& standing,
                                            uint32 needed) {
    using namespace job_view;
    const uint32 missing = needed & ~standing.bits;
#define CK_HANDLE_CURRENT_Buffer(field, Name) \
    if ((missing & k##Name) != 0 && !ReadHandleStands<k##Name>(standing, Name(job).safety)) return false;
#define CK_HANDLE_CURRENT_Ranged CK_HANDLE_CURRENT_Buffer
#define CK_HANDLE_CURRENT_BitSet CK_HANDLE_CURRENT_Buffer
#define CK_HANDLE_CURRENT_CheckedList CK_HANDLE_CURRENT_Buffer
#define CK_HANDLE_CURRENT_List(field, Name)  // a list without a safety handle
#define CK_HANDLE_CURRENT(field, Name, kind, ...) CK_HANDLE_CURRENT_##kind(field, Name)
    CULLKIT_VISIBILITY_VIEWS(CK_HANDLE_CURRENT)
#undef CK_HANDLE_CURRENT
#undef CK_HANDLE_CURRENT_List
#undef CK_HANDLE_CURRENT_CheckedList
#undef CK_HANDLE_CURRENT_BitSet
#undef CK_HANDLE_CURRENT_Ranged
#undef CK_HANDLE_CURRENT_Buffer
    return true;
}

// Whether what the front end read for lane k still stands: the handles of the views the lane's
// rules reached are current. Within a group this can change only through a host call (the
// occlusion test, a check that called out), which may have disposed any buffer; a buffer's
// contents change only with its version.
CK_INLINE bool LaneHandlesStand(const InstanceVisibilityJob& job, const SplitCache& cache, StandingHandles& standing,
                                const LaneGroup& group, int32 k) {
    using namespace job_view;
    const uint32 lane = 1u << k;
    uint32 needed =
        kInstanceDense | kInstanceSparse | kInstanceValues | kSharedSparse | kSharedRendererFlags | kSharedLayers;
    if ((group.sceneReached & lane) != 0) needed |= kInstanceSceneMasks;
    if ((group.viewBitReached & lane) != 0) needed |= kInstanceViewBits;
    if ((group.planesReached & lane) != 0)
        needed |= kInstanceBounds | kSplitPacketCounts | (cache.pairCount > 0 ? kSplitPlanePackets : 0u);
    if ((group.sizeHidden & lane) != 0) needed |= kSharedLodMasks;
    if ((group.spheresReached & lane) != 0) needed |= kSplitSpheres | (cache.receiverCount > 0 ? kReceiverPlanes : 0u);
    return (needed & ~standing.bits) == 0 || HandlesStand(job, standing, needed);
}

// The rest of a group's `laneCount` instances after the front end, in instance order:
// FinishSurvivor for the lanes in `survivors`, the visibility byte alone for the others. Every
// instance key lies inside the visibility masks' range (the front end saw to it), so while their
// handle stands a hidden lane's byte is a plain store. After a host call each later lane first
// checks again the handles of the views its rules reached (LaneHandlesStand); from the first lane
// where one changed, the lanes start over through the per-instance path, whose checks call the
// host where the rules do.
CK_INLINE void FinishGroup(const InstanceVisibilityJob& job, SplitCache& cache, StandingHandles& standing, int32 i,
                           int32 laneCount, const LaneGroup& group, uint32 survivors) {
    uint8* const visibility = VisibilityMasks(job).Data();
    // The group began with every handle the front end read through passed (those in `viewsBeforeHostCalls`, and
    // the LOD words' and the split spheres' where it read them): while no host call clears one of
    // the handles that stood then (nor the visibility masks' is missing, for the plain
    // stores), every lane's reads stand.
    const uint32 standingAtStart = standing.bits | job_view::kVisibilityMasks;
    if (survivors == 0 && laneCount == kGroupLanes &&
        (standing.bits & standingAtStart) == standingAtStart) {  // the common group
#pragma GCC unroll 8
        for (int32 k = 0; k < kGroupLanes; ++k) visibility[static_cast<uint32>(group.pos[k])] = 0;
        return;
    }
    int32 k = 0;
    for (;;) {
        // The hidden lanes up to the next survivor.
        const int32 next = survivors != 0 ? __builtin_ctz(survivors) : laneCount;
        if (CK_LIKELY((standing.bits & standingAtStart) == standingAtStart)) {
            for (; k < next; ++k) visibility[static_cast<uint32>(group.pos[k])] = 0;
        } else {
            for (; k < next; ++k) {
                if (!LaneHandlesStand(job, cache, standing, group, k)) break;
                WriteElement<job_view::kVisibilityMasks>(standing, VisibilityMasks(job), group.pos[k], uint8{0});
            }
        }
        if (k == laneCount) return;
        if (k < next) break;
        if (CK_UNLIKELY((standing.bits & standingAtStart) != standingAtStart) &&
            !LaneHandlesStand(job, cache, standing, group, k))
            break;
        FinishSurvivor(job, cache, standing, i, group, k);
        survivors &= survivors - 1;
        ++k;
    }
    for (; k < laneCount; ++k)
        ProcessInstance(job, cache, standing, i + k,
                        ReadElement<job_view::kInstanceDense>(standing, InstanceDense(job), i + k));
}

// A range's last lanes, fewer than eight, through the front end: their rows copied here, the
// lanes past the range's end padded with lane 0's, so nothing is read for a job index outside the
// range (the baseline has no masked loads). Out of line: once per range, and the copies stay out
// of the range loop's frame.
__attribute__((noinline)) uint32 TailFrontEnd(FrontEndKernels::Function frontEnd, const LaneGroupViews& views,
                                              int32 i, int32 laneCount, LaneGroup& group) {
    int32 dense[kGroupLanes];
    uint64 sceneMasks[kGroupLanes];
    AABB bounds[kGroupLanes];
    for (int32 k = 0; k < kGroupLanes; ++k) {
        const uint32 at = static_cast<uint32>(i) + static_cast<uint32>(k < laneCount ? k : 0);
        dense[k] = views.dense[at];
        sceneMasks[k] = views.sceneMasks[at];
        bounds[k] = views.bounds[at];
    }
    return frontEnd(views, GroupRows{dense, sceneMasks, bounds}, i, laneCount, group);
}

// Job indices begin .. end - 1 of one range, on the range's copy of the record (`copy`, private
// to this thread: its address never reaches the host, so restrict holds).
__attribute__((noinline)) void ProcessRange(const InstanceVisibilityJob* __restrict copy, int32 begin, int32 end,
                                            CpuLevel level) {
    const InstanceVisibilityJob& job = *copy;
    SplitCache cache;
    ResetSplitCache(cache);
    // Each handle is checked at the range's first access through it, and again after a host call.
    KnownStanding<kViewsBeforeHostCalls> knownStanding{};
    StandingHandles& standing = knownStanding;
    // The traced build explains each instance from the exact per-instance path.
    if (kExactRulePath || ExactPathOnly() || !JobIndicesInside(job, begin, end)) {
        for (int32 i = begin; i < end; ++i)
            ProcessInstance(job, cache, standing, i,
                            ReadElement<job_view::kInstanceDense>(standing, InstanceDense(job), i));
        return;
    }
    // The same steps with the compiler told what JobIndicesInside established: it drops the
    // by-job-index bounds comparisons, which cannot fail here. Every other check stays.
    const auto sparse = reinterpret_cast<uintptr>(InstanceSparse(job).Data());
    const auto visibility = reinterpret_cast<uintptr>(VisibilityMasks(job).Data());
    const uint32 viewsBeforeHostCalls =
        job.viewType == 4 ? kViewsBeforeHostCalls : kViewsBeforeHostCalls & ~job_view::kInstanceViewBits;
    // Eight instances at a time through the lane pipeline, once the first instances of the range
    // have passed every handle the front end reads and the planes are copied.
    const FrontEndKernels::Function frontEnd = KernelFor<FrontEndKernels>(level);
    const bool groups = job.cullingLayerMask != 0;
    const bool sizeFade = FrontEndFadesBySize(job);
    const bool spheres = visibility_mask_detail::HoldsElements(SplitSpheres(job));
    bool groupViewsReady = false;
    LaneGroupViews views;
    int32 i = begin;
    while (i < end) {
        // Index i inside each view indexed by job index, spelled out here: written as a call of
        // JobIndicesInside(job, i, i + 1), GCC 12 kept the bounds compares (9% more instructions
        // in the job, measured with callgrind).
        const int32 index = i;
        if (index < 0 CULLKIT_VISIBILITY_VIEWS(CK_JOB_INDEX_OUTSIDE)) __builtin_unreachable();
        if (CK_LIKELY((standing.bits & viewsBeforeHostCalls) == viewsBeforeHostCalls)) {
            if (groups && cache.planes == CacheState::Cached) {
                if (!groupViewsReady) {
                    views = GroupViewsOf(job, cache, end);
                    groupViewsReady = true;
                }
                views.lodWords =
                    sizeFade && (standing.bits & job_view::kSharedLodMasks) != 0 ? SharedLodMasks(job).Data() : nullptr;
                if (spheres) SetGroupSpheres(views, cache, standing);
                LaneGroup group;
                const uint32 u = static_cast<uint32>(i);
                const int32 laneCount = end - i >= kGroupLanes ? kGroupLanes : end - i;
                const uint32 survivors =
                    laneCount == kGroupLanes
                        ? frontEnd(views, GroupRows{views.dense + u, views.sceneMasks + u, views.bounds + u}, i,
                                   kGroupLanes, group)
                        : TailFrontEnd(frontEnd, views, i, laneCount, group);
                if (CK_LIKELY(survivors != kGroupToPerInstance)) {
                    FinishGroup(job, cache, standing, i, laneCount, group, survivors);
                    i += laneCount;
                    continue;
                }
                // A lookup of the group fails its bounds, or an instance key lies outside the
                // visibility range: the per-instance path raises it at its instance, in order.
            }
            StepInstance(job, cache, knownStanding, i, end, sparse, visibility);
        } else {
            StepInstance(job, cache, standing, i, end, sparse, visibility);
        }
        ++i;
    }
}

}  // namespace

void InstanceVisibilityJobBody(void* jobRecord, void*, void* rangePatchData, void* workStealingState,
                               int32 workerIndex) {
    const auto& record = *static_cast<const CullkitInstanceVisibilityJob*>(jobRecord);
    const CpuLevel level = CpuLevelForJob();
    InstanceVisibilityJob copy;
    int32 begin = 0;
    int32 end = 0;
    while (g_hostTable.GetWorkStealingRange(workStealingState, workerIndex, &begin, &end) != 0) {
        const int32 count = static_cast<int32>(static_cast<uint32>(end) - static_cast<uint32>(begin));
        g_hostTable.PatchBufferMinMaxRanges(rangePatchData, jobRecord, begin, count);
        if (begin >= end) continue;
        CopyRecord(copy, record);  // after the patch: the host changes the record only there
        ProcessRange(&copy, begin, end, level);
    }
}

}  // namespace cullkit

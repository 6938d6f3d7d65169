// Forms of the split tests and of the mask for tests that ask about one box or one instance: each
// call checks every handle at its access (no handle of an earlier call counts as passed), and the
// forms without a cache take a fresh one. The job keeps one cache and one set of passed handles per
// range instead.
#pragma once

#include "frame/cpu_features.h"
#include "visibility/checked_loads.h"

namespace cullkit {

inline int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                             const RangedBufferView<const int32>& packetCounts, SplitCache& cache, const AABB& box) {
    StandingHandles standing{0};
    return TestSplitPlanes(packets, packetCounts, cache, box, standing);
}

// Split planes with the processor's widest kernel.
inline int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                             const RangedBufferView<const int32>& packetCounts, const AABB& box) {
    SplitCache cache;
    ResetSplitCache(cache);
    return TestSplitPlanes(packets, packetCounts, cache, box);
}

inline int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                 const RangedBufferView<const SplitSphere>& splitSpheres,
                                 const LightFrame& lightFrame, SplitCache& cache, const AABB& box) {
    StandingHandles standing{0};
    return TestReceiverSpheres(receiverPlanes, splitSpheres, lightFrame, cache, box, standing);
}

inline int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                 const RangedBufferView<const SplitSphere>& splitSpheres,
                                 const LightFrame& lightFrame, const AABB& box) {
    SplitCache cache;
    ResetSplitCache(cache);
    return TestReceiverSpheres(receiverPlanes, splitSpheres, lightFrame, cache, box);
}

// The split mask of one instance: the rules in order up to the occlusion test, each access
// checked, nothing written.
inline int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags, SplitCache& cache) {
    StandingHandles standing{0};
    CheckedLoads<StandingHandles, false> in{job, standing, cache, i, 0, static_cast<int32>(d), flags};
    return VisibilityRuleOrder(in);
}

inline int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags) {
    SplitCache cache;
    ResetSplitCache(cache);
    return ComputeVisibility(job, i, d, flags, cache);
}

}  // namespace cullkit

// Forms of the split tests and of the mask that prepare their own range cache, for tests that ask
// about one box or one instance: the job prepares the cache once per range instead.
#pragma once

#include "frame/cpu_features.h"
#include "visibility/visibility_mask.h"

namespace cullkit {

// Split planes with the processor's widest kernel.
inline int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                             const RangedBufferView<const int32>& packetCounts, const AABB& box) {
    SplitCache cache;
    PrepareSplitPlanes(packets, packetCounts, CpuHasAvx(), cache);
    return TestSplitPlanes(packets, packetCounts, cache, box);
}

inline int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                                 const RangedBufferView<const SplitSphere>& splitSpheres,
                                 const LightFrame& lightFrame, const AABB& box) {
    SplitCache cache;
    PrepareSplitSpheres(receiverPlanes, splitSpheres, lightFrame, cache);
    return TestReceiverSpheres(receiverPlanes, splitSpheres, lightFrame, cache, box);
}

inline int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags) {
    SplitCache cache;
    PrepareSplitCache(job, CpuHasAvx(), cache);
    return ComputeVisibility(job, i, d, flags, cache);
}

}  // namespace cullkit

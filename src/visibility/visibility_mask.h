// The split mask of one instance in one culling view: 0 hidden, else bit (s mod 32) for every
// split s whose volume the instance's box may touch.
#pragma once

#include "visibility/visibility_record.h"

namespace cullkit {

// Layer, renderer flags, scene mask, view type, split planes, split spheres, then the host's
// occlusion test: cheapest first. `i` job index, `d` shared index, `flags` RendererFlags.
int32 ComputeVisibility(const InstanceVisibilityJob& job, int32 i, uint32 d, uint8 flags);

// Mask of the splits none of whose planes rejects the box. No split: 0.
int32 TestSplitPlanes(const RangedBufferView<const PlanePacket>& packets,
                      const RangedBufferView<const int32>& packetCounts, const AABB& box);

// Mask of the split spheres the box's shadow may reach (empty sphere list: 0).
int32 TestReceiverSpheres(const RangedBufferView<const ReceiverPlane>& receiverPlanes,
                          const RangedBufferView<const SplitSphere>& splitSpheres, const LightFrame& lightFrame,
                          const AABB& box);

}  // namespace cullkit

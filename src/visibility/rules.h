// The visibility rules' arithmetic and their order for the baseline target (SSE2): one float lane
// for the exact per-instance path. The lane pipeline's kernels compile the same sources for their
// own targets and lanes (lane_group_kernel.inc).
#pragma once

#include "visibility/lanes.h"
#include "visibility/trace.h"
#include "visibility/visibility_record.h"

namespace cullkit {

namespace rules {
#define CK_RULE CK_INLINE
#include "visibility/rules.inc"
#include "visibility/rule_order.inc"
#undef CK_RULE
}  // namespace rules

using namespace rules;

// What a view's settings make of the rules, the same for every instance (and so for every path).

// The renderer flags that hide an instance before its scene mask: flag 0, where the view rejects
// such renderers.
CK_INLINE uint32 FlagsHidingBeforeScene(const InstanceVisibilityJob& job) {
    return job.rejectFlag0Renderers != 0 ? kRejectFlag0 : 0u;
}

// The renderer flags that hide an instance in view types 1 and 2, after its scene mask; 0 in the
// others (view type 4 tests the instance's view bit instead).
CK_INLINE uint32 FlagsHidingInViewType(int32 viewType) {
    return viewType == kViewType1 ? kHideInViewType1 : viewType == kViewType2 ? kHideInViewType2 : 0u;
}

// Whether renderers without a LOD group fade by size in this view (those with the size fade flag):
// below view type 4 and with a size cull factor other than 0 (either sign; a NaN factor fades).
CK_INLINE bool ViewFadesBySize(const InstanceVisibilityJob& job) {
    return job.viewType < kViewTypeViewBits && job.sizeCullFactor != 0.0f;
}

}  // namespace cullkit

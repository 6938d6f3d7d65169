// The visibility rules' arithmetic for the baseline target (SSE2): one float lane for the exact
// per-instance path, four lanes for the baseline's vector forms. The wide kernels compile the same
// source for their own targets (lane_group_kernel.inc).
#pragma once

#include "visibility/lanes.h"
#include "visibility/visibility_record.h"

namespace cullkit {

namespace rules {
#define CK_RULE CK_INLINE
#include "visibility/rules.inc"
#undef CK_RULE
}  // namespace rules

using namespace rules;

}  // namespace cullkit

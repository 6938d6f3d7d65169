// Lookup of an instance's shared renderer record through the two sparse index sets.
#pragma once

#include "visibility/visibility_record.h"

namespace cullkit {

// sparse[index] of a set or a map (InstanceSparse, SharedSparse) through the checked BufferView
// read (unsigned bounds, then CheckRead). A non-member inside `sparse` is not detected here: its
// entry is returned as it stands.
CK_INLINE int32 DenseIndexOf(const BufferView<int32>& sparse, int32 index) { return ReadElement(sparse, index); }

// Dense position in sharedSet of the shared record that instance `instanceKey` uses. Safety checks
// run in the order instanceMap.sparse, instanceMap.values, sharedSet.sparse.
// `standing`: the handles of the range that passed (StandingHandles or KnownStanding); each lookup is DenseIndexOf's read.
template <class Standing>
CK_INLINE int32 SharedIndexOfInstance(const InstanceVisibilityJob& job, int32 instanceKey, Standing& standing) {
    const int32 s = ReadElement<job_view::kInstanceSparse>(standing, InstanceSparse(job), instanceKey);
    const int32 sharedKey = ReadElement<job_view::kInstanceValues>(standing, InstanceValues(job), s);
    return ReadElement<job_view::kSharedSparse>(standing, SharedSparse(job), sharedKey);
}

// One lookup on its own: every handle checked at its access.
CK_INLINE int32 SharedIndexOfInstance(const InstanceVisibilityJob& job, int32 instanceKey) {
    StandingHandles standing{0};
    return SharedIndexOfInstance(job, instanceKey, standing);
}

}  // namespace cullkit

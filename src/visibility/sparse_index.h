// Lookup of an instance's shared renderer record through the two sparse index sets.
#pragma once

#include "visibility/visibility_record.h"

namespace cullkit {

// sparse[index] through the checked BufferView read (unsigned bounds, then CheckRead), for a set
// or a map (which begins with a set's fields). A non-member inside `sparse` is not detected here:
// its entry is returned as it stands.
template <class SetOrMap>
CK_INLINE int32 DenseIndexOf(const SetOrMap& set, int32 index) {
    return ReadElement(set.sparse, index);
}

// Dense position in sharedSet of the shared record that instance `instanceKey` uses. Safety checks
// run in the order instanceMap.sparse, instanceMap.values, sharedSet.sparse.
// `standing`: the handles of the range that passed (StandingHandles or KnownStanding); each lookup is DenseIndexOf's read.
template <class Standing>
CK_INLINE int32 SharedIndexOfInstance(const SparseIndexSet& sharedSet, const SparseIndexMap& instanceMap,
                                      int32 instanceKey, Standing& standing) {
    const int32 s = ReadElement<job_view::kInstanceSparse>(standing, instanceMap.sparse, instanceKey);
    const int32 sharedKey = ReadElement<job_view::kInstanceValues>(standing, instanceMap.values, s);
    return ReadElement<job_view::kSharedSparse>(standing, sharedSet.sparse, sharedKey);
}

// One lookup on its own: every handle checked at its access.
CK_INLINE int32 SharedIndexOfInstance(const SparseIndexSet& sharedSet, const SparseIndexMap& instanceMap,
                                      int32 instanceKey) {
    StandingHandles standing{0};
    return SharedIndexOfInstance(sharedSet, instanceMap, instanceKey, standing);
}

}  // namespace cullkit

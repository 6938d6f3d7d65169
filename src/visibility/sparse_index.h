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
// `passed`: the handles of the range that passed (PassedHandles or KnownHandles); each lookup is DenseIndexOf's read.
template <class Passed>
CK_INLINE int32 SharedIndexOfInstance(const SparseIndexSet& sharedSet, const SparseIndexMap& instanceMap,
                                      int32 instanceKey, Passed& passed) {
    const int32 s = ReadElement<job_view::kInstanceSparse>(passed, instanceMap.sparse, instanceKey);
    const int32 sharedKey = ReadElement<job_view::kInstanceValues>(passed, instanceMap.values, s);
    return ReadElement<job_view::kSharedSparse>(passed, sharedSet.sparse, sharedKey);
}

// One lookup on its own: every handle checked at its access.
CK_INLINE int32 SharedIndexOfInstance(const SparseIndexSet& sharedSet, const SparseIndexMap& instanceMap,
                                      int32 instanceKey) {
    PassedHandles passed{0};
    return SharedIndexOfInstance(sharedSet, instanceMap, instanceKey, passed);
}

}  // namespace cullkit

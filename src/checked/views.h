// Views of host buffers. Every element access checks the index against the view, then the view's
// safety handle against the host's current version of the buffer (a CheckedListView checks the
// handle first). Success paths are inline: a compare, one load, a mask and a compare. Everything
// that composes a message or calls the host is out of line and cold (failures.cpp).
//
// Addresses: after an unsigned bounds check an index is taken as an unsigned 32-bit offset, so a
// buffer of 2^31 elements or more is addressed by the element the index names, never before `data`.
#pragma once

#include "frame/host_table.h"

namespace cullkit {

// versionNode: the host's word, current version plus flag bits; version: the version the view
// was issued with. The host's check functions take a pointer to a copy of it.
using SafetyHandle = CullkitSafetyHandle;

// Read checks ignore flag bits 1 and 2, write checks flag bits 0 and 2.
inline constexpr uint32 kReadVersionMask = 0xFFFFFFF9u;
inline constexpr uint32 kWriteVersionMask = 0xFFFFFFFAu;

// Out-of-line halves of the checks and the failures; none of the Raise* returns. The handle goes
// by value: it is the copy the host sees, and the view it came from never escapes to a call, so
// the compiler may keep a view copied into a job's locals in registers across host writes.
CK_COLD void CallHostCheckRead(SafetyHandle handle);
CK_COLD void CallHostCheckWrite(SafetyHandle handle);
// "Index i is out of range (must be between 0 and length - 1)." (BufferView)
CK_NORETURN CK_COLD void RaiseIndexOutOfRange(int32 index, uint32 length);
// "Index i is out of range in container of 'length' Length." (ListView, CheckedListView)
CK_NORETURN CK_COLD void RaiseListIndexOutOfRange(int32 index, uint32 length);
// The restriction message when the host narrowed the range, else "... out of range of 'length' Length."
CK_NORETURN CK_COLD void RaiseRangedIndexFailure(int32 length, int32 minIndex, int32 maxIndex, int32 index);
CK_NORETURN CK_COLD void RaiseAssertionFailure();

// The version word is read with one plain 32-bit load; the relaxed atomic load is that same
// instruction, and tells thread sanitizers that the host may bump the word concurrently.
CK_INLINE uint32 LoadVersionWord(const SafetyHandle& handle) {
    return __atomic_load_n(handle.versionNode, __ATOMIC_RELAXED);
}

CK_INLINE void CheckRead(const SafetyHandle& handle) {
    if (CK_UNLIKELY((LoadVersionWord(handle) & kReadVersionMask) != handle.version)) CallHostCheckRead(handle);
}

CK_INLINE void CheckWrite(const SafetyHandle& handle) {
    if (CK_UNLIKELY((LoadVersionWord(handle) & kWriteVersionMask) != handle.version)) CallHostCheckWrite(handle);
}

// The typed views: each is the header's view struct, its element type named. The layout is the
// header's alone; the element pointer is the header's `data` (or `list`) as the element type.
// A typed view adds no member to the header's struct: a view copied from a host record is its
// typed view, byte for byte (visibility_record.h).

// Ordinary read-only array. `length` compares as unsigned: every negative index fails.
template <class T>
struct BufferView : CullkitBufferView {
    CK_INLINE const T* Data() const { return static_cast<const T*>(data); }
};

// Array whose accessible range the host may narrow per run. The host keeps [minIndex, maxIndex]
// inside [0, length - 1]; the access trusts the range and never compares with `length`.
template <class T>
struct RangedBufferView : CullkitRangedBufferView {
    CK_INLINE T* Data() const { return static_cast<T*>(data); }
};

// Bits in 64-bit words: its element type is the header's.
using BitSetView = CullkitBitSetView;

template <class T>
struct ListView : CullkitListView {
    CK_INLINE T* Data() const { return static_cast<T*>(data); }
};

// A safety handle in front of a list header that lives elsewhere.
template <class T>
struct CheckedListView : CullkitCheckedListView {
    CK_INLINE const ListView<T>& List() const { return static_cast<const ListView<T>&>(*list); }
};

// BufferView read: unsigned bounds, then CheckRead.
template <class T>
CK_INLINE const T& ReadElement(const BufferView<T>& view, int32 index) {
    if (CK_UNLIKELY(static_cast<uint32>(index) >= view.length)) RaiseIndexOutOfRange(index, view.length);
    CheckRead(view.safety);
    return view.Data()[static_cast<uint32>(index)];
}

// RangedBufferView read (job inputs): signed range, then CheckRead.
template <class T>
CK_INLINE const T& ReadElement(const RangedBufferView<T>& view, int32 index) {
    if (CK_UNLIKELY(index < view.minIndex || index > view.maxIndex))
        RaiseRangedIndexFailure(view.length, view.minIndex, view.maxIndex, index);
    CheckRead(view.safety);
    return view.Data()[static_cast<uint32>(index)];
}

// RangedBufferView write (job outputs): signed range, then CheckWrite, then the store.
template <class T>
CK_INLINE void WriteElement(const RangedBufferView<T>& view, int32 index, T value) {
    if (CK_UNLIKELY(index < view.minIndex || index > view.maxIndex))
        RaiseRangedIndexFailure(view.length, view.minIndex, view.maxIndex, index);
    CheckWrite(view.safety);
    view.Data()[static_cast<uint32>(index)] = value;
}

// BitSetView bit test: signed bounds (an assertion, not an index failure), then CheckRead.
CK_INLINE uint32 TestBit(const BitSetView& view, int32 index) {
    if (CK_UNLIKELY(index < 0 || index >= view.bitCount)) RaiseAssertionFailure();
    CheckRead(view.safety);
    return static_cast<uint32>(view.words[static_cast<uint32>(index) >> 6] >> (index & 63)) & 1u;
}

// ListView element: unsigned bounds; the list has no handle.
template <class T>
CK_INLINE T& ListElement(const ListView<T>& view, int32 index) {
    if (CK_UNLIKELY(static_cast<uint32>(index) >= view.length)) RaiseListIndexOutOfRange(index, view.length);
    return view.Data()[static_cast<uint32>(index)];
}

// CheckedListView element: CheckWrite first (also for reads), so a stale handle reaches the host
// even when the index is out of range too; then unsigned bounds against the list header.
template <class T>
CK_INLINE const T& CheckedListElement(const CheckedListView<T>& view, int32 index) {
    CheckWrite(view.safety);
    const ListView<T>& list = view.List();
    if (CK_UNLIKELY(static_cast<uint32>(index) >= list.length)) RaiseListIndexOutOfRange(index, list.length);
    return list.Data()[static_cast<uint32>(index)];
}

// ---- Accesses within a range of a job --------------------------------------------------------------

// The handles of a job's views that stand: each passed its fast check since the range began or
// since the last host call, one bit per view (the job numbers its views). Within one thread
// nothing but a host call (a check function that returns, the occlusion test) changes a version
// word, and a change made by another thread may be seen late (the version loads are relaxed,
// unordered with the host's stores). So a handle that stands need not be loaded again until the
// next host call: its next accesses check their bounds only. A handle that does not pass calls the
// host at that access, as the plain check does, and since the host may have changed any version
// word, no handle stands after it: each is checked again at its next access. A view none of the
// range's accesses reaches is never checked. Both paths of the visibility job keep one of these per
// range, and after a host call the same bits decide which later lanes check again what.
struct StandingHandles {
    uint32 bits;
};

template <uint32 kView>
CK_INLINE void CheckRead(StandingHandles& standing, const SafetyHandle& handle) {
    if (CK_LIKELY((standing.bits & kView) != 0)) return;
    if (CK_LIKELY((LoadVersionWord(handle) & kReadVersionMask) == handle.version)) {
        standing.bits |= kView;
        return;
    }
    CallHostCheckRead(handle);
    standing.bits = 0;
}

template <uint32 kView>
CK_INLINE void CheckWrite(StandingHandles& standing, const SafetyHandle& handle) {
    if (CK_LIKELY((standing.bits & kView) != 0)) return;
    if (CK_LIKELY((LoadVersionWord(handle) & kWriteVersionMask) == handle.version)) {
        standing.bits |= kView;
        return;
    }
    CallHostCheckWrite(handle);
    standing.bits = 0;
}

// A StandingHandles whose views in kKnown are known to stand (the caller saw their bits): their
// accesses compile to the bounds check alone. A caller picks it only when those bits are set, and
// only for the accesses of an instance that come before its first possible host call; everything
// else takes the StandingHandles it derives from, checked at run time.
template <uint32 kKnown>
struct KnownStanding : StandingHandles {};

template <uint32 kView, uint32 kKnown>
CK_INLINE void CheckRead(KnownStanding<kKnown>& standing, const SafetyHandle& handle) {
    if constexpr ((kKnown & kView) == 0) CheckRead<kView>(static_cast<StandingHandles&>(standing), handle);
}

template <uint32 kView, uint32 kKnown>
CK_INLINE void CheckWrite(KnownStanding<kKnown>& standing, const SafetyHandle& handle) {
    if constexpr ((kKnown & kView) == 0) CheckWrite<kView>(static_cast<StandingHandles&>(standing), handle);
}

// The read check's fast path alone: true when the handle would pass a read check now.
CK_INLINE bool HandleStandsNow(const SafetyHandle& handle) {
    return (LoadVersionWord(handle) & kReadVersionMask) == handle.version;
}

// The fast check alone, through `standing`: true when the handle stands or passes now. A handle
// that does not pass is left to the caller's checked accesses (and their host calls).
template <uint32 kView>
CK_INLINE bool ReadHandleStands(StandingHandles& standing, const SafetyHandle& handle) {
    if (CK_LIKELY((standing.bits & kView) != 0)) return true;
    if (!HandleStandsNow(handle)) return false;
    standing.bits |= kView;
    return true;
}

template <uint32 kView, uint32 kKnown>
CK_INLINE bool ReadHandleStands(KnownStanding<kKnown>& standing, const SafetyHandle& handle) {
    if constexpr ((kKnown & kView) != 0) return true;
    return ReadHandleStands<kView>(static_cast<StandingHandles&>(standing), handle);
}

// The element accesses above, their safety checks through `standing` (a StandingHandles or a
// KnownStanding); bounds as always.
template <uint32 kView, class Standing, class T>
CK_INLINE const T& ReadElement(Standing& standing, const BufferView<T>& view, int32 index) {
    if (CK_UNLIKELY(static_cast<uint32>(index) >= view.length)) RaiseIndexOutOfRange(index, view.length);
    CheckRead<kView>(standing, view.safety);
    return view.Data()[static_cast<uint32>(index)];
}

template <uint32 kView, class Standing, class T>
CK_INLINE const T& ReadElement(Standing& standing, const RangedBufferView<T>& view, int32 index) {
    if (CK_UNLIKELY(index < view.minIndex || index > view.maxIndex))
        RaiseRangedIndexFailure(view.length, view.minIndex, view.maxIndex, index);
    CheckRead<kView>(standing, view.safety);
    return view.Data()[static_cast<uint32>(index)];
}

template <uint32 kView, class Standing, class T>
CK_INLINE void WriteElement(Standing& standing, const RangedBufferView<T>& view, int32 index, T value) {
    if (CK_UNLIKELY(index < view.minIndex || index > view.maxIndex))
        RaiseRangedIndexFailure(view.length, view.minIndex, view.maxIndex, index);
    CheckWrite<kView>(standing, view.safety);
    view.Data()[static_cast<uint32>(index)] = value;
}

template <uint32 kView, class Standing>
CK_INLINE uint32 TestBit(Standing& standing, const BitSetView& view, int32 index) {
    if (CK_UNLIKELY(index < 0 || index >= view.bitCount)) RaiseAssertionFailure();
    CheckRead<kView>(standing, view.safety);
    return static_cast<uint32>(view.words[static_cast<uint32>(index) >> 6] >> (index & 63)) & 1u;
}

template <uint32 kView, class Standing, class T>
CK_INLINE const T& CheckedListElement(Standing& standing, const CheckedListView<T>& view, int32 index) {
    CheckWrite<kView>(standing, view.safety);
    const ListView<T>& list = view.List();
    if (CK_UNLIKELY(static_cast<uint32>(index) >= list.length)) RaiseListIndexOutOfRange(index, list.length);
    return list.Data()[static_cast<uint32>(index)];
}

}  // namespace cullkit

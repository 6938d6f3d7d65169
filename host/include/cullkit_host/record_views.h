// The views of the visibility job record as the reference host uses them, one row each of the
// header's list (CULLKIT_VISIBILITY_VIEWS): the record builder lays every view from it, the capture
// walks and rebuilds them from it, the fuzz target's input format and its seed generator read and
// write them from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cullkit/cullkit.h"

namespace cullkit_host {

// How a record field reaches its buffer. The numbers are part of the capture file format
// (docs/capture-format.md): never renumber.
enum class ViewKind : uint32_t {
    Buffer = 1,       // CullkitBufferView
    Ranged = 2,       // CullkitRangedBufferView
    BitSet = 3,       // CullkitBitSetView (elements are the 64-bit words)
    List = 4,         // CullkitListView
    CheckedList = 5,  // CullkitCheckedListView (elements behind its list header)
    Values = 6,       // CullkitBlockSortRecord: `values` pointer with `length`
};

// What indexes a view's elements.
enum class IndexSpace : uint8_t {
    JobIndex,      // i: dense position in instanceMap
    InstanceKey,   // pos = instanceMap.dense[i]
    InstanceSlot,  // s = instanceMap.sparse[pos]: the key's dense position, as many as job indices
    SharedKey,    // instanceMap.values[i]: a member of sharedSet
    SharedIndex,  // d: dense position in sharedSet
    Split,        // split s
    Packet,       // plane packets, split after split
    Receiver,     // receiver plane
    LodGroup,     // bits 8..31 of a shared LOD word
    Element,      // the sort's values
};

// Every view of the record, in the header's order: the buffer behind it in the record builder. A
// view's field path is also its name in captures, and a capture keeps the final bytes of the views
// the job writes.
enum class JobBuffer : int {
#define CULLKIT_HOST_VIEW_ENUMERATOR(field, buffer, kind, type, index, written) buffer,
    CULLKIT_VISIBILITY_VIEWS(CULLKIT_HOST_VIEW_ENUMERATOR)
#undef CULLKIT_HOST_VIEW_ENUMERATOR
    Count
};

// One view of a record.
struct RecordView {
    const char* name;
    ViewKind kind;
    uint32_t offset;            // of the view inside the record
    uint32_t elementSize;       // of the element type
    uint32_t alignment;         // of the element type: a rebuilt view starts on it
    IndexSpace indexedBy;
    bool written;
};

inline constexpr RecordView kVisibilityViews[] = {
#define CULLKIT_HOST_VIEW_ROW(field, buffer, kind, type, index, written)                                        \
    RecordView{#field, ViewKind::kind, static_cast<uint32_t>(offsetof(CullkitInstanceVisibilityJob, field)), \
               static_cast<uint32_t>(sizeof(type)), static_cast<uint32_t>(alignof(type)), IndexSpace::index, \
               (written) != 0},
    CULLKIT_VISIBILITY_VIEWS(CULLKIT_HOST_VIEW_ROW)
#undef CULLKIT_HOST_VIEW_ROW
};
static_assert(std::size(kVisibilityViews) == static_cast<size_t>(JobBuffer::Count), "one row per view");

// The one view of a block sort or merge record.
inline constexpr RecordView kBlockSortViews[] = {
    {"values", ViewKind::Values, static_cast<uint32_t>(offsetof(CullkitBlockSortRecord, values)), sizeof(int32_t),
     alignof(int32_t), IndexSpace::Element, true},
};

inline constexpr const RecordView& ViewOf(JobBuffer buffer) { return kVisibilityViews[static_cast<size_t>(buffer)]; }

// The view named `name` (a field path such as "instanceMap.sparse"); JobBuffer::Count for none.
constexpr JobBuffer BufferNamed(std::string_view name) {
    for (size_t v = 0; v < std::size(kVisibilityViews); ++v)
        if (name == kVisibilityViews[v].name) return static_cast<JobBuffer>(v);
    return JobBuffer::Count;
}

// Where each kind keeps its data pointer (a checked list: the pointer to its list header).
constexpr uint32_t PointerOffset(ViewKind kind) {
    return kind == ViewKind::CheckedList ? offsetof(CullkitCheckedListView, list) : 0;
}
// Whether a kind carries a safety handle, and where.
constexpr bool HasHandle(ViewKind kind) { return kind != ViewKind::List && kind != ViewKind::Values; }
constexpr uint32_t HandleOffset(ViewKind kind) {
    switch (kind) {
        case ViewKind::Buffer: return offsetof(CullkitBufferView, safety);
        case ViewKind::Ranged: return offsetof(CullkitRangedBufferView, safety);
        case ViewKind::BitSet: return offsetof(CullkitBitSetView, safety);
        default: return offsetof(CullkitCheckedListView, safety);
    }
}

}  // namespace cullkit_host

// The views of the visibility job record, one row each: the one list the reference host keeps of
// them. The record builder lays every view from it, the capture walks and rebuilds them from it,
// the fuzz target's input format and its seed generator read and write them from it. A new view is
// a field in include/cullkit/cullkit.h and a row here.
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
    JobIndex,     // i: dense position in instanceMap
    InstanceKey,  // pos = instanceMap.dense[i]
    SharedKey,    // instanceMap.values[i]: a member of sharedSet
    SharedIndex,  // d: dense position in sharedSet
    Split,        // split s
    Packet,       // plane packets, split after split
    Receiver,     // receiver plane
    LodGroup,     // bits 8..31 of a shared LOD word
    Element,      // the sort's values
};

// Elements of which the job reads one byte.
using RendererFlagsElement = uint8_t[2];  // byte 1: RendererFlags
using LayerElement = uint8_t[4];          // byte 0: the layer

// X(field, Buffer, kind, element type, index space, written)
//   field   path of the view in CullkitInstanceVisibilityJob; also its name in captures
//   Buffer  its JobBuffer enumerator
//   written the job may write through it: a capture keeps its final bytes
#define CULLKIT_HOST_VISIBILITY_VIEWS(X)                                                         \
    X(splitPlanePackets, SplitPlanePackets, Ranged, CullkitPlanePacket, Packet, false)            \
    X(splitPacketCounts, SplitPacketCounts, Ranged, int32_t, Split, false)                        \
    X(receiverPlanes, ReceiverPlanes, Ranged, CullkitReceiverPlane, Receiver, false)              \
    X(splitSpheres, SplitSpheres, Ranged, CullkitSplitSphere, Split, false)                       \
    X(instanceMap.sparse, InstanceSparse, Buffer, int32_t, InstanceKey, false)                    \
    X(instanceMap.dense, InstanceDense, Buffer, int32_t, JobIndex, false)                         \
    X(instanceMap.values, InstanceValues, Buffer, int32_t, JobIndex, false)                       \
    X(instanceBounds, InstanceBounds, Buffer, CullkitAABB, JobIndex, false)                       \
    X(instanceExtraBits, InstanceExtraBits, BitSet, uint64_t, JobIndex, false)                    \
    X(instanceSceneMasks, InstanceSceneMasks, Buffer, uint64_t, JobIndex, false)                  \
    X(instanceViewBits, InstanceViewBits, BitSet, uint64_t, JobIndex, false)                      \
    X(instanceMeshLodSettings, InstanceMeshLodSettings, Buffer, CullkitMeshLodSettings, JobIndex, false) \
    X(sharedSet.sparse, SharedSparse, Buffer, int32_t, SharedKey, false)                          \
    X(sharedSet.dense, SharedDense, Buffer, int32_t, SharedIndex, false)                          \
    X(sharedRendererFlags, SharedRendererFlags, Buffer, RendererFlagsElement, SharedIndex, false) \
    X(sharedLodMasks, SharedLodMasks, Buffer, uint32_t, SharedIndex, false)                       \
    X(sharedMeshLodInfo, SharedMeshLodInfo, Buffer, CullkitMeshLodInfo, SharedIndex, false)       \
    X(sharedLayers, SharedLayers, Buffer, LayerElement, SharedIndex, false)                       \
    X(lodGroups, LodGroups, CheckedList, CullkitLodGroupRecord, LodGroup, false)                  \
    X(meshLodLastLevels, MeshLodLastLevels, List, uint8_t, JobIndex, true)                        \
    X(meshLodFadeStates, MeshLodFadeStates, List, uint8_t, JobIndex, true)                        \
    X(visibilityMasks, VisibilityMasks, Ranged, uint8_t, InstanceKey, true)                       \
    X(meshLodLevels, MeshLodLevels, Ranged, uint8_t, InstanceKey, true)                           \
    X(crossFadeValues, CrossFadeValues, Ranged, uint8_t, InstanceKey, true)

// Every view of the record, in the table's order: the buffer behind it in the record builder.
enum class JobBuffer : int {
#define CULLKIT_HOST_VIEW_ENUMERATOR(field, buffer, kind, type, index, written) buffer,
    CULLKIT_HOST_VISIBILITY_VIEWS(CULLKIT_HOST_VIEW_ENUMERATOR)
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
               static_cast<uint32_t>(sizeof(type)), static_cast<uint32_t>(alignof(type)), IndexSpace::index, written},
    CULLKIT_HOST_VISIBILITY_VIEWS(CULLKIT_HOST_VIEW_ROW)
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

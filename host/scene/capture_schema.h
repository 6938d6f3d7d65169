// The views of each captured record layout, shared by the capture, the file reader and the replay.
// A replay trusts no pointer of a captured record: every pointer field named here is overwritten,
// and a file must describe exactly these views and handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/capture.h"

namespace cullkit_host::capture_detail {

struct SchemaView {
    const char* name;
    CaptureViewKind kind;
    uint32_t offset;       // of the view inside the record
    uint32_t elementSize;  // fixed by the record field
    uint32_t alignment;    // of the element type: a rebuilt view starts on it
    bool written;          // the job may write through it: its final bytes are captured
};

#define CK_VIS_VIEW(field, kind, size, align, written) \
    SchemaView { #field, CaptureViewKind::kind, static_cast<uint32_t>(offsetof(CullkitInstanceVisibilityJob, field)), size, align, written }

inline constexpr SchemaView kVisibilityViews[] = {
    CK_VIS_VIEW(splitPlanePackets, Ranged, sizeof(CullkitPlanePacket), 4, false),
    CK_VIS_VIEW(splitPacketCounts, Ranged, 4, 4, false),
    CK_VIS_VIEW(receiverPlanes, Ranged, sizeof(CullkitReceiverPlane), 4, false),
    CK_VIS_VIEW(splitSpheres, Ranged, sizeof(CullkitSplitSphere), 4, false),
    CK_VIS_VIEW(instanceMap.sparse, Buffer, 4, 4, false),
    CK_VIS_VIEW(instanceMap.dense, Buffer, 4, 4, false),
    CK_VIS_VIEW(instanceMap.values, Buffer, 4, 4, false),
    CK_VIS_VIEW(instanceBounds, Buffer, sizeof(CullkitAABB), 4, false),
    CK_VIS_VIEW(instanceExtraBits, BitSet, 8, 8, false),
    CK_VIS_VIEW(instanceSceneMasks, Buffer, 8, 8, false),
    CK_VIS_VIEW(instanceViewBits, BitSet, 8, 8, false),
    CK_VIS_VIEW(instanceMeshLodSettings, Buffer, sizeof(CullkitMeshLodSettings), 4, false),
    CK_VIS_VIEW(sharedSet.sparse, Buffer, 4, 4, false),
    CK_VIS_VIEW(sharedSet.dense, Buffer, 4, 4, false),
    CK_VIS_VIEW(sharedRendererFlags, Buffer, 2, 1, false),
    CK_VIS_VIEW(sharedLodMasks, Buffer, 4, 4, false),
    CK_VIS_VIEW(sharedMeshLodInfo, Buffer, sizeof(CullkitMeshLodInfo), 4, false),
    CK_VIS_VIEW(sharedLayers, Buffer, 4, 1, false),
    CK_VIS_VIEW(lodGroups, CheckedList, sizeof(CullkitLodGroupRecord), 4, false),
    CK_VIS_VIEW(meshLodLastLevels, List, 1, 1, true),
    CK_VIS_VIEW(meshLodFadeStates, List, 1, 1, true),
    CK_VIS_VIEW(visibilityMasks, Ranged, 1, 1, true),
    CK_VIS_VIEW(meshLodLevels, Ranged, 1, 1, true),
    CK_VIS_VIEW(crossFadeValues, Ranged, 1, 1, true),
};
#undef CK_VIS_VIEW

inline constexpr SchemaView kSortViews[] = {
    {"values", CaptureViewKind::Values, static_cast<uint32_t>(offsetof(CullkitBlockSortRecord, values)), 4, 4, true},
};

inline bool IsSortJob(JobId job) { return job == JobId::BlockSortA || job == JobId::BlockSortB; }
inline bool IsMergeJob(JobId job) { return job == JobId::BlockMergeA || job == JobId::BlockMergeB; }

inline std::span<const SchemaView> SchemaOf(JobId job) {
    if (job == JobId::InstanceVisibility) return kVisibilityViews;
    return kSortViews;
}

inline size_t RecordSizeOf(JobId job) {
    return job == JobId::InstanceVisibility ? sizeof(CullkitInstanceVisibilityJob) : sizeof(CullkitBlockSortRecord);
}

// Little-endian fields of record bytes; the caller has checked the range.
inline uint32_t LoadU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline int32_t LoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }
inline uint64_t LoadU64(const uint8_t* p) { return uint64_t{LoadU32(p)} | uint64_t{LoadU32(p + 4)} << 32; }
inline void StorePointer(uint8_t* p, const void* pointer) { std::memcpy(p, &pointer, sizeof pointer); }

// Where each kind keeps its pointer, its length and its safety handle.
inline uint32_t PointerOffset(CaptureViewKind kind) {
    return kind == CaptureViewKind::CheckedList ? offsetof(CullkitCheckedListView, list) : 0;
}
inline bool HasHandle(CaptureViewKind kind) {
    return kind != CaptureViewKind::List && kind != CaptureViewKind::Values;
}
inline uint32_t HandleOffset(CaptureViewKind kind) {
    switch (kind) {
        case CaptureViewKind::Buffer: return offsetof(CullkitBufferView, safety);
        case CaptureViewKind::Ranged: return offsetof(CullkitRangedBufferView, safety);
        case CaptureViewKind::BitSet: return offsetof(CullkitBitSetView, safety);
        default: return offsetof(CullkitCheckedListView, safety);
    }
}

// Elements a view spans by its own length fields: the extent a capture copies and a replay must
// rebuild. A ranged view spans its whole length (its range must lie inside it); a bit set spans
// the words that hold its bits; a checked list spans the length in its list header.
inline uint64_t ExtentOf(const SchemaView& view, const uint8_t* record, std::span<const uint8_t> listHeader) {
    const uint8_t* v = record + view.offset;
    switch (view.kind) {
        case CaptureViewKind::Buffer: return LoadU32(v + offsetof(CullkitBufferView, length));
        case CaptureViewKind::Ranged: {
            const int32_t length = LoadI32(v + offsetof(CullkitRangedBufferView, length));
            return length > 0 ? static_cast<uint64_t>(length) : 0;
        }
        case CaptureViewKind::BitSet: {
            const int32_t bits = LoadI32(v + offsetof(CullkitBitSetView, bitCount));
            return bits > 0 ? (static_cast<uint64_t>(bits) + 63) / 64 : 0;
        }
        case CaptureViewKind::List: return LoadU32(v + offsetof(CullkitListView, length));
        case CaptureViewKind::CheckedList:
            return listHeader.size() == sizeof(CullkitListView) ? LoadU32(listHeader.data() + offsetof(CullkitListView, length))
                                                                 : 0;
        case CaptureViewKind::Values: {
            const int32_t length = LoadI32(v + offsetof(CullkitBlockSortRecord, length));
            return length > 0 ? static_cast<uint64_t>(length) : 0;
        }
    }
    return 0;
}

}  // namespace cullkit_host::capture_detail

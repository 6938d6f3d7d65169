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
#include "cullkit_host/record_views.h"

namespace cullkit_host::capture_detail {

// The record views a capture walks, from the host's one table of them (record_views.h).
using SchemaView = RecordView;

inline bool IsSortJob(JobId job) { return job == JobId::BlockSortA || job == JobId::BlockSortB; }
inline bool IsMergeJob(JobId job) { return job == JobId::BlockMergeA || job == JobId::BlockMergeB; }

inline std::span<const SchemaView> SchemaOf(JobId job) {
    if (job == JobId::InstanceVisibility) return kVisibilityViews;
    return kBlockSortViews;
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

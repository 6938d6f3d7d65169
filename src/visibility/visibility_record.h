// The record of one visibility job run is the protocol header's CullkitInstanceVisibilityJob: one
// culling view over every live renderer instance. The library only reads it; writes go through its
// output views. A range works on its own copy of what the rules read of it (InstanceVisibilityJob
// below): the record's settings and views, as the header lists them (CULLKIT_VISIBILITY_SETTINGS,
// CULLKIT_VISIBILITY_VIEWS), in the header's own types. From the view list come each view's bit
// (job_view) and its typed accessor: `InstanceBounds(job)` is the copy of the record's
// instanceBounds as a BufferView of the header's CullkitAABB.
//
// Index spaces: the job index i (dense position in instanceMap) indexes the per-instance inputs
// and the mesh LOD byte lists; the instance key pos = instanceMap.dense[i] indexes the three
// outputs; the shared index d (dense position in sharedSet) indexes the shared renderer arrays.
#pragma once

#include "checked/views.h"

namespace cullkit {

// Element types.
using AABB = CullkitAABB;                    // centre and extents (half the edge lengths), x y z
using PlanePacket = CullkitPlanePacket;      // four planes in rows; lane k of every row is plane k
using ReceiverPlane = CullkitReceiverPlane;  // world space: dot(normal, p) + distance = 0
using SplitSphere = CullkitSplitSphere;      // culling sphere of one shadow split, in light space
using LodGroupRecord = CullkitLodGroupRecord;
using MeshLodSettings = CullkitMeshLodSettings;
using MeshLodInfo = CullkitMeshLodInfo;

// A point or direction as the record holds one: x, y, z.
using Float3 = float[3];
// The world-to-light rotation (lightFrame): three columns of x y z, column c at 3c. A world point p
// maps to column 0 * p.x + column 1 * p.y + column 2 * p.z.
using LightFrame = float[9];

// The byte of a shared renderer element that holds its value: sharedRendererFlags elements hold
// the RendererFlags in byte 1, sharedLayers elements the layer in byte 0.
inline constexpr int32 kRendererFlagsByte = 1;
inline constexpr int32 kLayerByte = 0;

// RendererFlags bits.
inline constexpr uint8 kRejectFlag0 = CULLKIT_RENDERER_REJECT_FLAG0;  // hidden when rejectFlag0Renderers is set
inline constexpr uint8 kHideInViewType2 = CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_2;
inline constexpr uint8 kHideInViewType1 = CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1;
inline constexpr uint8 kHasMeshLod = CULLKIT_RENDERER_HAS_MESH_LOD;  // the mesh LOD level is computed
inline constexpr uint8 kSizeFade = CULLKIT_RENDERER_SIZE_FADE;       // no LOD group: size fade below view type 4

// View types with rules of their own.
inline constexpr int32 kViewType1 = CULLKIT_VIEW_TYPE_1;
inline constexpr int32 kViewType2 = CULLKIT_VIEW_TYPE_2;
inline constexpr int32 kViewTypeViewBits = CULLKIT_VIEW_TYPE_VIEW_BITS;

// Shared LOD word of a renderer without a LOD group.
inline constexpr uint32 kNoLodGroup = CULLKIT_NO_LOD_GROUP;

// Cross-fade values (the CrossFadeValue output, and what the LOD step returns inside the job).
inline constexpr int32 kCrossFadeHidden = CULLKIT_CROSS_FADE_HIDDEN;
inline constexpr int32 kCrossFadeNone = CULLKIT_CROSS_FADE_NONE;
inline constexpr int32 kCrossFadeProgressFlag = CULLKIT_CROSS_FADE_PROGRESS_FLAG;

// meshLodLastLevels / meshLodFadeStates: nothing stored / idle.
inline constexpr uint8 kMeshLodNone = CULLKIT_MESH_LOD_NONE;

// The job's views, one bit each in the header's order (CULLKIT_VISIBILITY_VIEWS), named as there:
// the checks a range makes once (StandingHandles) keep one bit per view with a safety handle. The
// mesh LOD byte lists have no handle and their bits stay unused.
namespace job_view {
enum ViewIndex : uint32 {
#define CK_VIEW_INDEX(field, Name, ...) k##Name##Index,
    CULLKIT_VISIBILITY_VIEWS(CK_VIEW_INDEX)
#undef CK_VIEW_INDEX
        kViewCount
};
static_assert(kViewCount <= 32, "one bit per view in a uint32");
#define CK_VIEW_BIT(field, Name, ...) inline constexpr uint32 k##Name = 1u << k##Name##Index;
CULLKIT_VISIBILITY_VIEWS(CK_VIEW_BIT)
#undef CK_VIEW_BIT
}  // namespace job_view

// The typed view of each of the record's views, generated from its row: the view `field` as the
// typed view of its kind with its element type; a view the job does not write has const elements.
#define CK_VIEW_ELEMENT_0(element) const element
#define CK_VIEW_ELEMENT_1(element) element
#define CK_TYPED_VIEW_Buffer(element, written) BufferView<element>
#define CK_TYPED_VIEW_Ranged(element, written) RangedBufferView<CK_VIEW_ELEMENT_##written(element)>
#define CK_TYPED_VIEW_BitSet(element, written) BitSetView
#define CK_TYPED_VIEW_List(element, written) ListView<CK_VIEW_ELEMENT_##written(element)>
#define CK_TYPED_VIEW_CheckedList(element, written) CheckedListView<element>
#define CK_TYPED_VIEW(field, Name, kind, element, space, written) CK_TYPED_VIEW_##kind(element, written)

// What a range reads of the record, copied after the host patched the ranges (the host changes its
// record only there): every setting and every view, each as the header types it, and no reserved
// byte. The copy is private to the range's thread, so the compiler may keep its fields in
// registers across the output stores, and a host that writes its record during a range cannot
// change a view between its check and its use.
struct InstanceVisibilityJob {
#define CK_SETTING_FIELD(field) decltype(CullkitInstanceVisibilityJob::field) field;
    CULLKIT_VISIBILITY_SETTINGS(CK_SETTING_FIELD)
#undef CK_SETTING_FIELD
    struct Views {
#define CK_VIEW_FIELD(field, Name, ...) CK_TYPED_VIEW(field, Name, __VA_ARGS__) Name;
        CULLKIT_VISIBILITY_VIEWS(CK_VIEW_FIELD)
#undef CK_VIEW_FIELD
    } views;
};

// The range's copy of the host's record.
CK_INLINE void CopyRecord(InstanceVisibilityJob& copy, const CullkitInstanceVisibilityJob& record) {
#define CK_COPY_SETTING(field) __builtin_memcpy(&copy.field, &record.field, sizeof copy.field);
    CULLKIT_VISIBILITY_SETTINGS(CK_COPY_SETTING)
#undef CK_COPY_SETTING
#define CK_COPY_VIEW(field, Name, ...)                                                            \
    static_assert(sizeof copy.views.Name == sizeof record.field, "a typed view is the header's"); \
    __builtin_memcpy(&copy.views.Name, &record.field, sizeof copy.views.Name);
    CULLKIT_VISIBILITY_VIEWS(CK_COPY_VIEW)
#undef CK_COPY_VIEW
}

// `Name(job)`: the view of that row in the range's copy.
#define CK_VIEW_ACCESSOR(field, Name, ...) \
    CK_INLINE const auto& Name(const InstanceVisibilityJob& job) { return job.views.Name; }
CULLKIT_VISIBILITY_VIEWS(CK_VIEW_ACCESSOR)
#undef CK_VIEW_ACCESSOR

}  // namespace cullkit

// The record of one visibility job run, as the protocol header lays it (CullkitInstanceVisibilityJob):
// one culling view over every live renderer instance. The library only reads it; writes go
// through its output views. The types here are the header's with the element types of the views
// and the vectors spelled out; each field is asserted to lie where the header puts it, with its
// size, so the layout is the header's alone.
//
// Index spaces: the job index i (dense position in instanceMap) indexes the per-instance inputs
// and the mesh LOD byte lists; the instance key pos = instanceMap.dense[i] indexes the three
// outputs; the shared index d (dense position in sharedSet) indexes the shared renderer arrays.
#pragma once

#include "checked/views.h"

namespace cullkit {

struct Float3 {
    float x, y, z;
};

// Centre and extents (half the edge lengths).
struct AABB {
    Float3 center;
    Float3 extents;
};

// Four planes in structure-of-arrays form; lane k of every row is plane k. The abs rows hold the
// absolute normal components, so the box test needs no absolute value. An all-zero lane never
// rejects: it pads a split's last packet.
struct PlanePacket {
    float normalX[4];
    float normalY[4];
    float normalZ[4];
    float distance[4];
    float absNormalX[4];
    float absNormalY[4];
    float absNormalZ[4];
};

// World-space plane: the points p with dot(normal, p) + distance = 0.
struct ReceiverPlane {
    Float3 normal;
    float distance;
};

// Culling sphere of one shadow split, in light space.
struct SplitSphere {
    Float3 center;
    float radius;
    float innerRadiusScale;
};

// World-to-light rotation as three columns: a world point p maps to c0*p.x + c1*p.y + c2*p.z.
struct LightFrame {
    Float3 c0, c1, c2;
};

struct LodGroupRecord {
    Float3 referencePoint;
    uint32 reserved;
    float levelEndsSq[8];      // squared distance at which each level ends; ascending
    float levelFadeWidths[8];  // plain distance of the cross-fade band before each level's end
    float firstLevelStart;     // plain distance at which level 0 starts (progress encoding only)
    uint8 levelProgressFlags[8];
    uint8 forcedLodMask;
    uint8 padding[3];
};

struct MeshLodSettings {
    int32 forcedLevel;  // 0 or more: use this level (clamped); negative: compute it
    float levelBias;
};

struct MeshLodInfo {
    int32 levelCount;
    float lodSlope;  // levels per doubling of the relative distance
    float lodBias;   // level at relative distance 1
};

// Element of sharedRendererFlags: byte 1 holds the RendererFlags.
struct SharedRendererFlags {
    uint8 unused;
    uint8 flags;
};

// Element of sharedLayers: byte 0 holds the layer.
struct SharedLayer {
    uint8 layer;
    uint8 unused[3];
};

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

// i is a member when 0 <= i < sparse.length, 0 <= sparse[i] < dense.length, dense[sparse[i]] == i.
struct SparseIndexSet {
    BufferView<int32> sparse;
    BufferView<int32> dense;
};

// A set with one value per dense position; it begins with the set's fields.
struct SparseIndexMap {
    BufferView<int32> sparse;
    BufferView<int32> dense;
    BufferView<int32> values;
};

struct InstanceVisibilityJob {
    uint8 reserved0[4];
    uint8 appendCrossFadeBit;
    uint8 appendInstanceBit;
    uint8 reserved1[2];
    int32 viewType;
    Float3 cameraPosition;
    float meshLodDistanceScale;
    float lodDistanceScale;
    float sizeCullFactor;
    uint8 isOrthographic;
    uint8 rejectFlag0Renderers;
    uint8 reserved2[2];
    int32 maxLodLevel;
    uint32 cullingLayerMask;
    uint64 sceneCullingMask;
    uint8 meshLodCrossFade;
    uint8 reserved3[7];
    RangedBufferView<const PlanePacket> splitPlanePackets;
    RangedBufferView<const int32> splitPacketCounts;
    RangedBufferView<const ReceiverPlane> receiverPlanes;
    RangedBufferView<const SplitSphere> splitSpheres;
    LightFrame lightFrame;
    uint8 reserved4[4];
    SparseIndexMap instanceMap;
    uint8 reserved5[64];
    BufferView<AABB> instanceBounds;
    uint8 reserved6[104];
    BitSetView instanceExtraBits;
    uint8 reserved7[64];
    BufferView<uint64> instanceSceneMasks;
    uint8 reserved8[8];
    BitSetView instanceViewBits;
    BufferView<MeshLodSettings> instanceMeshLodSettings;
    SparseIndexSet sharedSet;
    uint8 reserved9[128];
    BufferView<SharedRendererFlags> sharedRendererFlags;
    BufferView<uint32> sharedLodMasks;
    BufferView<MeshLodInfo> sharedMeshLodInfo;
    BufferView<SharedLayer> sharedLayers;
    uint8 reserved10[32];
    CheckedListView<LodGroupRecord> lodGroups;
    uint64 occlusionTestHandle;
    ListView<uint8> meshLodLastLevels;
    ListView<uint8> meshLodFadeStates;
    RangedBufferView<uint8> visibilityMasks;
    RangedBufferView<uint8> meshLodLevels;
    RangedBufferView<uint8> crossFadeValues;
};

// Element types and the record against the header, field by field (views.h has the views).
CK_SAME_SIZE(Float3, float[3]);
CK_SAME_SIZE(AABB, CullkitAABB);
CK_SAME_FIELD(AABB, CullkitAABB, center);
CK_SAME_FIELD(AABB, CullkitAABB, extents);
CK_SAME_SIZE(PlanePacket, CullkitPlanePacket);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, normalX);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, normalY);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, normalZ);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, distance);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, absNormalX);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, absNormalY);
CK_SAME_FIELD(PlanePacket, CullkitPlanePacket, absNormalZ);
CK_SAME_SIZE(ReceiverPlane, CullkitReceiverPlane);
CK_SAME_FIELD(ReceiverPlane, CullkitReceiverPlane, normal);
CK_SAME_FIELD(ReceiverPlane, CullkitReceiverPlane, distance);
CK_SAME_SIZE(SplitSphere, CullkitSplitSphere);
CK_SAME_FIELD(SplitSphere, CullkitSplitSphere, center);
CK_SAME_FIELD(SplitSphere, CullkitSplitSphere, radius);
CK_SAME_FIELD(SplitSphere, CullkitSplitSphere, innerRadiusScale);
CK_SAME_SIZE(LodGroupRecord, CullkitLodGroupRecord);
CK_SAME_FIELD(LodGroupRecord, CullkitLodGroupRecord, referencePoint);
CK_SAME_FIELD(LodGroupRecord, CullkitLodGroupRecord, levelEndsSq);
CK_SAME_FIELD(LodGroupRecord, CullkitLodGroupRecord, levelFadeWidths);
CK_SAME_FIELD(LodGroupRecord, CullkitLodGroupRecord, firstLevelStart);
CK_SAME_FIELD(LodGroupRecord, CullkitLodGroupRecord, levelProgressFlags);
CK_SAME_FIELD(LodGroupRecord, CullkitLodGroupRecord, forcedLodMask);
CK_SAME_SIZE(MeshLodSettings, CullkitMeshLodSettings);
CK_SAME_FIELD(MeshLodSettings, CullkitMeshLodSettings, forcedLevel);
CK_SAME_FIELD(MeshLodSettings, CullkitMeshLodSettings, levelBias);
CK_SAME_SIZE(MeshLodInfo, CullkitMeshLodInfo);
CK_SAME_FIELD(MeshLodInfo, CullkitMeshLodInfo, levelCount);
CK_SAME_FIELD(MeshLodInfo, CullkitMeshLodInfo, lodSlope);
CK_SAME_FIELD(MeshLodInfo, CullkitMeshLodInfo, lodBias);
static_assert(sizeof(SharedRendererFlags) == 2 && sizeof(SharedLayer) == 4, "elements of the shared byte arrays");
CK_SAME_SIZE(SparseIndexSet, CullkitSparseIndexSet);
CK_SAME_FIELD(SparseIndexSet, CullkitSparseIndexSet, sparse);
CK_SAME_FIELD(SparseIndexSet, CullkitSparseIndexSet, dense);
CK_SAME_SIZE(SparseIndexMap, CullkitSparseIndexMap);
CK_SAME_FIELD(SparseIndexMap, CullkitSparseIndexMap, sparse);
CK_SAME_FIELD(SparseIndexMap, CullkitSparseIndexMap, dense);
CK_SAME_FIELD(SparseIndexMap, CullkitSparseIndexMap, values);
CK_SAME_SIZE(LightFrame, float[9]);

CK_SAME_SIZE(InstanceVisibilityJob, CullkitInstanceVisibilityJob);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, appendCrossFadeBit);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, appendInstanceBit);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, viewType);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, cameraPosition);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, meshLodDistanceScale);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, lodDistanceScale);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sizeCullFactor);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, isOrthographic);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, rejectFlag0Renderers);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, maxLodLevel);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, cullingLayerMask);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sceneCullingMask);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, meshLodCrossFade);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, splitPlanePackets);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, splitPacketCounts);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, receiverPlanes);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, splitSpheres);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, lightFrame);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, instanceMap);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, instanceBounds);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, instanceExtraBits);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, instanceSceneMasks);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, instanceViewBits);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, instanceMeshLodSettings);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sharedSet);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sharedRendererFlags);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sharedLodMasks);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sharedMeshLodInfo);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, sharedLayers);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, lodGroups);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, occlusionTestHandle);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, meshLodLastLevels);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, meshLodFadeStates);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, visibilityMasks);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, meshLodLevels);
CK_SAME_FIELD(InstanceVisibilityJob, CullkitInstanceVisibilityJob, crossFadeValues);

}  // namespace cullkit

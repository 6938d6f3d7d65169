// The record of one visibility job run, as the host lays it: one culling view over every live
// renderer instance. The library only reads it; writes go through its output views.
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
inline constexpr uint8 kRejectFlag0 = 0x01;     // hidden when rejectFlag0Renderers is set
inline constexpr uint8 kHideInViewType2 = 0x02;
inline constexpr uint8 kHideInViewType1 = 0x04;
inline constexpr uint8 kHasMeshLod = 0x08;      // the mesh LOD level is computed
inline constexpr uint8 kSizeFade = 0x10;        // no LOD group: size-to-distance fade below view type 4

// Shared LOD word of a renderer without a LOD group.
inline constexpr uint32 kNoLodGroup = 0xFFFFFFFFu;

// Cross-fade values (the CrossFadeValue output and what Part of the job returns internally).
inline constexpr int32 kCrossFadeHidden = 127;
inline constexpr int32 kCrossFadeNone = 255;
inline constexpr int32 kCrossFadeProgressFlag = 0x100;

// meshLodLastLevels / meshLodFadeStates: nothing stored / idle.
inline constexpr uint8 kMeshLodNone = 255;

// The job's views with a safety handle, one bit each, for the checks a range makes once
// (PassedHandles). The mesh LOD byte lists have no handle.
namespace job_view {
inline constexpr uint32 kInstanceSparse = 1u << 0;
inline constexpr uint32 kInstanceDense = 1u << 1;
inline constexpr uint32 kInstanceValues = 1u << 2;
inline constexpr uint32 kSharedSparse = 1u << 3;
inline constexpr uint32 kRendererFlags = 1u << 4;
inline constexpr uint32 kLayers = 1u << 5;
inline constexpr uint32 kSceneMasks = 1u << 6;
inline constexpr uint32 kViewBits = 1u << 7;
inline constexpr uint32 kBounds = 1u << 8;
inline constexpr uint32 kPacketCounts = 1u << 9;
inline constexpr uint32 kPackets = 1u << 10;
inline constexpr uint32 kReceiverPlanes = 1u << 11;
inline constexpr uint32 kSplitSpheres = 1u << 12;
inline constexpr uint32 kLodMasks = 1u << 13;
inline constexpr uint32 kLodGroups = 1u << 14;
inline constexpr uint32 kExtraBits = 1u << 15;
inline constexpr uint32 kMeshLodSettings = 1u << 16;
inline constexpr uint32 kMeshLodInfo = 1u << 17;
inline constexpr uint32 kVisibilityMasks = 1u << 18;
inline constexpr uint32 kMeshLodLevels = 1u << 19;
inline constexpr uint32 kCrossFadeValues = 1u << 20;
}  // namespace job_view

// i is a member when 0 <= i < sparse.length, 0 <= sparse[i] < dense.length, dense[sparse[i]] == i.
struct SparseIndexSet {
    BufferView<int32> sparse;
    BufferView<int32> dense;
};

// A set with one value per dense position; it begins with the set's fields.
struct SparseIndexMap {
    SparseIndexSet set;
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

#define CK_ASSERT_OFFSET(type, field, offset) \
    static_assert(__builtin_offsetof(type, field) == (offset), #type "." #field " is laid by the host")

static_assert(sizeof(AABB) == 24 && sizeof(PlanePacket) == 112 && sizeof(ReceiverPlane) == 16, "host layout");
static_assert(sizeof(SplitSphere) == 20 && sizeof(LightFrame) == 36, "host layout");
static_assert(sizeof(LodGroupRecord) == 96, "host layout");
CK_ASSERT_OFFSET(LodGroupRecord, levelEndsSq, 16);
CK_ASSERT_OFFSET(LodGroupRecord, levelFadeWidths, 48);
CK_ASSERT_OFFSET(LodGroupRecord, firstLevelStart, 80);
CK_ASSERT_OFFSET(LodGroupRecord, levelProgressFlags, 84);
CK_ASSERT_OFFSET(LodGroupRecord, forcedLodMask, 92);
static_assert(sizeof(MeshLodSettings) == 8 && sizeof(MeshLodInfo) == 12, "host layout");
static_assert(sizeof(SharedRendererFlags) == 2 && sizeof(SharedLayer) == 4, "host layout");
static_assert(sizeof(SparseIndexSet) == 64 && sizeof(SparseIndexMap) == 96, "host layout");

static_assert(sizeof(InstanceVisibilityJob) == 1424, "host layout");
CK_ASSERT_OFFSET(InstanceVisibilityJob, appendCrossFadeBit, 4);
CK_ASSERT_OFFSET(InstanceVisibilityJob, appendInstanceBit, 5);
CK_ASSERT_OFFSET(InstanceVisibilityJob, viewType, 8);
CK_ASSERT_OFFSET(InstanceVisibilityJob, cameraPosition, 12);
CK_ASSERT_OFFSET(InstanceVisibilityJob, meshLodDistanceScale, 24);
CK_ASSERT_OFFSET(InstanceVisibilityJob, lodDistanceScale, 28);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sizeCullFactor, 32);
CK_ASSERT_OFFSET(InstanceVisibilityJob, isOrthographic, 36);
CK_ASSERT_OFFSET(InstanceVisibilityJob, rejectFlag0Renderers, 37);
CK_ASSERT_OFFSET(InstanceVisibilityJob, maxLodLevel, 40);
CK_ASSERT_OFFSET(InstanceVisibilityJob, cullingLayerMask, 44);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sceneCullingMask, 48);
CK_ASSERT_OFFSET(InstanceVisibilityJob, meshLodCrossFade, 56);
CK_ASSERT_OFFSET(InstanceVisibilityJob, splitPlanePackets, 64);
CK_ASSERT_OFFSET(InstanceVisibilityJob, splitPacketCounts, 112);
CK_ASSERT_OFFSET(InstanceVisibilityJob, receiverPlanes, 160);
CK_ASSERT_OFFSET(InstanceVisibilityJob, splitSpheres, 208);
CK_ASSERT_OFFSET(InstanceVisibilityJob, lightFrame, 256);
CK_ASSERT_OFFSET(InstanceVisibilityJob, instanceMap, 296);
CK_ASSERT_OFFSET(InstanceVisibilityJob, instanceBounds, 456);
CK_ASSERT_OFFSET(InstanceVisibilityJob, instanceExtraBits, 592);
CK_ASSERT_OFFSET(InstanceVisibilityJob, instanceSceneMasks, 712);
CK_ASSERT_OFFSET(InstanceVisibilityJob, instanceViewBits, 752);
CK_ASSERT_OFFSET(InstanceVisibilityJob, instanceMeshLodSettings, 808);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sharedSet, 840);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sharedRendererFlags, 1032);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sharedLodMasks, 1064);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sharedMeshLodInfo, 1096);
CK_ASSERT_OFFSET(InstanceVisibilityJob, sharedLayers, 1128);
CK_ASSERT_OFFSET(InstanceVisibilityJob, lodGroups, 1192);
CK_ASSERT_OFFSET(InstanceVisibilityJob, occlusionTestHandle, 1224);
CK_ASSERT_OFFSET(InstanceVisibilityJob, meshLodLastLevels, 1232);
CK_ASSERT_OFFSET(InstanceVisibilityJob, meshLodFadeStates, 1256);
CK_ASSERT_OFFSET(InstanceVisibilityJob, visibilityMasks, 1280);
CK_ASSERT_OFFSET(InstanceVisibilityJob, meshLodLevels, 1328);
CK_ASSERT_OFFSET(InstanceVisibilityJob, crossFadeValues, 1376);

#undef CK_ASSERT_OFFSET

}  // namespace cullkit

// Laying a visibility job from ordinary C++ data, as an engine's culling system does before it
// schedules the job: the live instances and shared renderer records, the view's settings, its
// culling splits, shadow receivers and split spheres. VisibilityJobBuffers owns every buffer the
// record points to, issues a safety handle per buffer and lays the CullkitInstanceVisibilityJob
// with unrestricted ranges; afterwards it answers the outputs by instance key.
//
// Also geometry helpers: frustum planes of a camera, cascaded split planes, the packing of plane
// lists into CullkitPlanePackets, and a light frame looking along a direction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/record_views.h"

namespace cullkit_host {

// ---- Geometry -------------------------------------------------------------------------------------

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// A world plane: the points p with dot(normal, p) + distance = 0. A box lies inside where the
// expression is >= 0 for some corner (culling planes point their normals inward).
struct WorldPlane {
    Vec3 normal;
    float distance = 0.0f;
};

CullkitAABB MakeBox(Vec3 center, Vec3 extents);
// A world plane as the record's receiver plane element.
CullkitReceiverPlane ToReceiverPlane(const WorldPlane& plane);

// A perspective camera. `forward` and `up` need not be normalised; `up` must not be parallel to
// `forward`. Field of view is vertical, in degrees; aspect is width / height.
struct Camera {
    Vec3 position;
    Vec3 forward{0.0f, 0.0f, 1.0f};
    Vec3 up{0.0f, 1.0f, 0.0f};
    float verticalFovDegrees = 60.0f;
    float aspect = 16.0f / 9.0f;
    float nearDistance = 0.1f;
    float farDistance = 1000.0f;
};

// The camera's orthonormal basis (forward, right = up x forward, up = forward x right) and the
// tangents of half its field of view across and up. Throws std::invalid_argument when `forward` is
// zero or `up` parallel to it.
struct CameraBasis {
    Vec3 forward, right, up;
    float tanX = 0.0f, tanY = 0.0f;
};
CameraBasis BasisOf(const Camera& camera);
// The eight corners of the view volume between two distances: the near ones, then the far ones,
// each as (-right, -up), (-right, +up), (+right, -up), (+right, +up).
std::array<Vec3, 8> ViewVolumeCorners(const Camera& camera, float nearDistance, float farDistance);

// Six inward-facing planes: left, right, bottom, top, near, far.
std::vector<WorldPlane> FrustumPlanes(const Camera& camera);
// The same with other near and far distances (one slice of the view volume).
std::vector<WorldPlane> FrustumPlanes(const Camera& camera, float nearDistance, float farDistance);
// `splitCount` consecutive slices of the camera's view volume, one plane list per split. The slice
// ends blend a uniform and a logarithmic partition (logWeight 0: uniform, 1: logarithmic).
std::vector<std::vector<WorldPlane>> CascadeSplitPlanes(const Camera& camera, int splitCount,
                                                         float logWeight = 0.5f);

// The culling planes of every split, packed four to a CullkitPlanePacket: the packets of split s
// follow those of split s - 1; the absolute-normal rows hold |normal|; a split's last packet is
// padded with all-zero lanes, which never reject. A split without planes has no packet (count 0).
struct PackedSplits {
    std::vector<CullkitPlanePacket> packets;
    std::vector<int32_t> packetCounts;  // one element per split
};
PackedSplits PackSplitPlanes(const std::vector<std::vector<WorldPlane>>& splits);
// One packet of up to four planes; the remaining lanes are all zero.
CullkitPlanePacket PackPlanes(std::span<const WorldPlane> planes);

// World-to-light rotation (three columns of three floats) whose light-space z axis runs along
// `direction` (the way the light shines): a smaller light-space z lies toward the light.
std::array<float, 9> LightFrameLookingAlong(Vec3 direction);
std::array<float, 9> IdentityLightFrame();

// ---- Scene input ----------------------------------------------------------------------------------

// One live renderer instance. Instances are given in job order (job index = position in the list).
struct InstanceInput {
    int32_t key = 0;        // instance key: indexes the outputs; any value >= 0, need not be dense
    int32_t sharedKey = 0;  // key of the shared renderer record the instance uses (stored as given)
    CullkitAABB bounds{};
    uint64_t sceneMask = ~0ull;
    bool extraBit = false;  // appended to the visibility mask when appendInstanceBit is set
    bool viewBit = true;    // consulted in view type 4
    CullkitMeshLodSettings meshLod{-1, 0.0f};
};

// One shared renderer record, given in dense order (shared index = position in the list).
struct SharedRendererInput {
    int32_t key = 0;     // shared renderer key, >= 0
    uint8_t flags = 0;   // RendererFlags (CULLKIT_RENDERER_*)
    uint8_t layer = 0;
    uint32_t lodWord = CULLKIT_NO_LOD_GROUP;
    CullkitMeshLodInfo meshLod{0, 0.0f, 0.0f};
};

// Every scalar field of the record.
struct ViewSettings {
    bool appendCrossFadeBit = false;
    bool appendInstanceBit = false;
    int32_t viewType = 0;
    Vec3 cameraPosition;
    float meshLodDistanceScale = 1.0f;
    float lodDistanceScale = 1.0f;
    float sizeCullFactor = 0.0f;
    bool isOrthographic = false;
    bool rejectFlag0Renderers = false;
    int32_t maxLodLevel = 0;
    uint32_t cullingLayerMask = 0xFFFFFFFFu;
    uint64_t sceneCullingMask = ~0ull;
    bool meshLodCrossFade = false;
};

// Writes every scalar field of `view` into the record (booleans as 0 or 1 bytes).
void WriteViewSettings(CullkitInstanceVisibilityJob& record, const ViewSettings& view);

struct VisibilityJobInput {
    ViewSettings view;
    std::vector<InstanceInput> instances;
    std::vector<SharedRendererInput> sharedRenderers;
    std::vector<CullkitLodGroupRecord> lodGroups;
    PackedSplits splits;  // e.g. PackSplitPlanes(...); counts and packets may also be laid raw
    std::vector<CullkitReceiverPlane> receiverPlanes;
    std::vector<CullkitSplitSphere> splitSpheres;  // empty for views without split spheres
    std::array<float, 9> lightFrame = IdentityLightFrame();
    uint64_t occlusionTestHandle = 0;  // e.g. OcclusionContext::ToHandle(); 0: no occlusion test
    // Mesh LOD state by job index; empty: one 255 (none / idle) per instance.
    std::vector<uint8_t> meshLodLastLevels;
    std::vector<uint8_t> meshLodFadeStates;
    // Initial byte of every output element (a sentinel shows which elements a run wrote).
    uint8_t initialOutputByte = 0;
};

// ---- The laid job ---------------------------------------------------------------------------------

// Every buffer the record points to is named by its view (JobBuffer, record_views.h); each has its
// own version word, and a safety handle when its view carries one.
// The view's name in the table ("instanceMap.sparse"), or "unknown".
const char* JobBufferName(JobBuffer buffer);
// The hostTag carried by a buffer's handle, and back (JobBuffer::Count for a tag of no buffer).
uint32_t HostTagOf(JobBuffer buffer);
JobBuffer BufferOfHostTag(uint32_t hostTag);

// Owns the buffers of one visibility job and the record that points into them. Not copyable or
// movable: the record holds addresses of its members. Spans give access to the buffers without
// letting them be resized.
class VisibilityJobBuffers {
public:
    // Lays the record. Throws std::invalid_argument for a negative instance or shared key.
    explicit VisibilityJobBuffers(const VisibilityJobInput& input);
    VisibilityJobBuffers(const VisibilityJobBuffers&) = delete;
    VisibilityJobBuffers& operator=(const VisibilityJobBuffers&) = delete;

    // The record, for the job entry (RunJob's `record`) and for tests that break one of its fields.
    CullkitInstanceVisibilityJob& record() { return record_; }
    const CullkitInstanceVisibilityJob& record() const { return record_; }
    int32_t instanceCount() const { return static_cast<int32_t>(dense_.size()); }  // the job's index count

    // Outputs by instance key (throw std::out_of_range outside the output buffers).
    uint8_t visibilityMask(int32_t key) const;
    uint8_t meshLodLevel(int32_t key) const;
    uint8_t crossFadeValue(int32_t key) const;
    std::span<uint8_t> visibilityMasks() { return visibilityMasks_; }
    std::span<uint8_t> meshLodLevels() { return meshLodLevels_; }
    std::span<uint8_t> crossFadeValues() { return crossFadeValues_; }
    void FillOutputs(uint8_t value);

    // Mesh LOD state lists, by job index.
    std::span<uint8_t> meshLodLastLevels() { return meshLodLastLevels_; }
    std::span<uint8_t> meshLodFadeStates() { return meshLodFadeStates_; }

    // The arrays behind the views, for tests that lay a broken state.
    std::span<int32_t> instanceSparse() { return instanceSparse_; }
    std::span<int32_t> instanceDense() { return dense_; }
    std::span<int32_t> instanceValues() { return values_; }
    std::span<int32_t> sharedSparse() { return sharedSparse_; }
    std::span<int32_t> sharedDense() { return sharedDense_; }
    std::span<CullkitAABB> instanceBounds() { return bounds_; }
    std::span<CullkitPlanePacket> splitPlanePackets() { return packets_; }
    std::span<int32_t> splitPacketCounts() { return packetCounts_; }
    std::span<CullkitReceiverPlane> receiverPlanes() { return receiverPlanes_; }
    std::span<CullkitSplitSphere> splitSpheres() { return splitSpheres_; }

    // The version word of a buffer (MakeStale on it makes the record's view of it stale).
    uint32_t* versionNode(JobBuffer buffer) const { return versionNodes_[static_cast<int>(buffer)]; }
    void MakeStale(JobBuffer buffer);

private:
    // The bytes behind a view.
    struct Backing {
        void* data;
        size_t bytes;
    };
    Backing BackingOf(JobBuffer buffer);
    CullkitSafetyHandle Handle(JobBuffer buffer) const;
    void LayRecord(const VisibilityJobInput& input);

    std::array<uint32_t*, static_cast<int>(JobBuffer::Count)> versionNodes_{};

    std::vector<int32_t> instanceSparse_, dense_, values_;
    std::vector<CullkitAABB> bounds_;
    std::vector<uint64_t> extraBits_, viewBits_;
    std::vector<uint64_t> sceneMasks_;
    std::vector<CullkitMeshLodSettings> meshLodSettings_;
    std::vector<int32_t> sharedSparse_, sharedDense_;
    std::vector<uint8_t> rendererFlags_;  // two bytes per record: byte 1 the flags
    std::vector<uint32_t> lodMasks_;
    std::vector<CullkitMeshLodInfo> meshLodInfo_;
    std::vector<uint8_t> layers_;  // four bytes per record: byte 0 the layer
    std::vector<CullkitLodGroupRecord> lodGroups_;
    CullkitListView lodGroupList_{};
    std::vector<CullkitPlanePacket> packets_;
    std::vector<int32_t> packetCounts_;
    std::vector<CullkitReceiverPlane> receiverPlanes_;
    std::vector<CullkitSplitSphere> splitSpheres_;
    std::vector<uint8_t> meshLodLastLevels_, meshLodFadeStates_;
    std::vector<uint8_t> visibilityMasks_, meshLodLevels_, crossFadeValues_;

    CullkitInstanceVisibilityJob record_{};
};

}  // namespace cullkit_host

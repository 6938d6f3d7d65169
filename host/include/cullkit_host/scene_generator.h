// A generated city to cull: the scene the demo and the benchmarks run the visibility job over.
//
// The city is a square grid of blocks separated by streets, on the ground plane y = 0 with y up.
// Blocks hold buildings (plain ones with mesh LODs, or whole blocks drawn through a LOD group of
// three or four levels, as a hierarchical LOD would), trees, props, parked vehicles, small clutter
// and decals, and a few helper markers; parks hold trees and props only; a few towers stand along
// the camera's path and serve as occluders. Everything comes from one seed: the same parameters
// give the same scene, bit for bit, on every run.
//
// Also the views a frame culls: a perspective camera on a path through the city, and a
// directional light (the sun) with four shadow cascades around that camera.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/depth_occlusion.h"
#include "cullkit_host/scene.h"

namespace cullkit_host {

// ---- The city ---------------------------------------------------------------------------------------

// What the generator made an instance as: for pictures and statistics, never read by the job.
enum class InstanceKind : uint8_t {
    Building,       // a plain building: one renderer with mesh LODs
    BuildingPart,   // a part of a building drawn through its block's LOD group (facade, shell, roof)
    BlockImpostor,  // the far levels of a LOD block: one box over the whole block
    Tower,          // a tall tower whose box (shrunk a little) is an occluder
    Tree,
    Prop,           // street furniture: lamps, benches, bins, signs
    Vehicle,
    Clutter,        // small things that fade out by size
    Decal,          // flat ground details that cast no shadow
    Helper,         // markers that views rejecting flag-0 renderers never draw
    Count
};
const char* InstanceKindName(InstanceKind kind);

struct SceneParameters {
    uint32_t seed = 1;
    int32_t instanceCount = 200000;   // live instances, 0 .. kMaxGeneratedInstances
    int32_t instancesPerBlock = 160;  // mean instances per city block; sets the city's size
    float blockSize = 90.0f;          // side of a block in metres, streets excluded
    float streetWidth = 22.0f;        // width of a street between two blocks
    int32_t occluderCount = 8;        // towers along the camera path, each one occluder
    float lodBlockShare = 0.45f;      // share of built-up blocks drawn through a LOD group
    float parkShare = 0.12f;          // share of blocks that are parks (no buildings)
    float streamedBlockShare = 0.04f; // share of blocks in a second scene (scene bit 1) that is not shown
};

// Keys are drawn from a gapped key space of 1.25 x the instance count, which must fit an int32.
inline constexpr int32_t kMaxGeneratedInstances = 64 * 1024 * 1024;

// Scene mask bits of the generated instances: most live in the main scene, the blocks of a
// district that is still streaming in live in the second one, towers in both.
inline constexpr uint64_t kMainSceneBit = 1;
inline constexpr uint64_t kStreamingSceneBit = 2;

// Layers of the shared renderer records.
inline constexpr uint8_t kLayerDefault = 0;     // buildings, towers, building parts
inline constexpr uint8_t kLayerProps = 1;       // street furniture and vehicles
inline constexpr uint8_t kLayerVegetation = 2;  // trees
inline constexpr uint8_t kLayerDetail = 3;      // clutter and decals: not drawn into shadow maps
inline constexpr uint8_t kLayerEditor = 7;      // helper markers: drawn by no generated view

struct GeneratedScene {
    SceneParameters parameters;
    float worldSize = 0.0f;      // the city covers [-worldSize / 2, worldSize / 2] in x and z
    int32_t blocksPerSide = 0;
    std::vector<InstanceInput> instances;  // job order: block by block, as an engine streams them in
    std::vector<InstanceKind> kinds;       // by job index
    std::vector<int32_t> sharedIndices;    // by job index: dense position of the instance's shared record
    std::vector<SharedRendererInput> sharedRenderers;
    std::vector<CullkitLodGroupRecord> lodGroups;
    // Conservative occluding boxes: each lies inside its tower's box, so a tower never hides itself.
    std::vector<CullkitAABB> occluders;
    // Every building's and tower's box shrunk a little about its foot: what the city hides behind.
    // Each lies inside the box of the instance at the same position of cityOccluderInstances (for a
    // building drawn through a LOD group, its shell, which lies inside its facade).
    std::vector<CullkitAABB> cityOccluders;
    std::vector<int32_t> cityOccluderInstances;  // job indices
    int32_t maxInstanceKey = -1;

    // The renderer flags of the instance at job index i (through its shared record).
    uint8_t FlagsOf(size_t jobIndex) const;
};

// Builds the city. Throws std::invalid_argument for parameters outside their ranges.
GeneratedScene GenerateScene(const SceneParameters& parameters);

// ---- Occlusion ----------------------------------------------------------------------------------

// True when every point of `box` lies behind `occluder` as seen from `eye`: every segment from the
// eye to a point of the box passes through the occluder before it reaches the point. The set of
// such points is convex, so testing the eight corners decides it for the whole box. False when the
// eye is inside the occluder (it then hides nothing).
bool OccludedFromPoint(const CullkitAABB& box, const CullkitAABB& occluder, Vec3 eye);
// The same for a directional light: every ray from a point of the box towards the light (against
// `lightDirection`, the way the light shines) passes through the occluder. Such a box casts no
// shadow the occluder does not already cast.
bool OccludedAlongDirection(const CullkitAABB& box, const CullkitAABB& occluder, Vec3 lightDirection);

// The towers-only tests for OcclusionContext::mayBeVisible: true when no occluder of the list hides the box.
std::function<bool(const CullkitAABB&)> PerspectiveOcclusionTest(const std::vector<CullkitAABB>& occluders, Vec3 eye);
std::function<bool(const CullkitAABB&)> DirectionalOcclusionTest(const std::vector<CullkitAABB>& occluders,
                                                                 Vec3 lightDirection);

// ---- Views ----------------------------------------------------------------------------------------

// How finely a view draws; the defaults suit a 60 degree camera on a 1080-line screen.
struct ViewQuality {
    // Renderers with the size-fade flag and no LOD group vanish when their largest edge covers less
    // than this share of the screen height (about two lines at 1080).
    float minimumScreenFraction = 0.002f;
    // LOD group distances are divided by this (2: every level is kept twice as far).
    float lodBias = 1.0f;
    // Mesh LOD distances are divided by this.
    float meshLodBias = 1.0f;
};

// The sun: a directional light whose shadows are cut into cascades around the camera.
struct DirectionalLight {
    Vec3 direction{-0.35f, -0.80f, 0.48f};  // the way the light shines (need not be normalised)
    float shadowDistance = 600.0f;          // shadows are drawn up to this distance from the camera
    // Far end of each cascade as a share of shadowDistance; the last is 1. Four cascades.
    std::array<float, 4> cascadeEnds{0.067f, 0.2f, 0.467f, 1.0f};
    // Instances wholly inside this share of a cascade's sphere are not drawn into later cascades.
    float innerRadiusScale = 0.85f;
    // LOD levels below this are skipped in the shadow maps (shadows use coarser levels).
    int32_t maxLodLevel = 1;
};

// A sphere in world space, for drawing the cascades.
struct WorldSphere {
    Vec3 center;
    float radius = 0.0f;
};

// Everything of a job record that changes from view to view and frame to frame.
struct ViewSetup {
    ViewSettings settings;
    PackedSplits splits;
    std::vector<CullkitReceiverPlane> receiverPlanes;
    std::vector<CullkitSplitSphere> splitSpheres;
    std::array<float, 9> lightFrame = IdentityLightFrame();
    std::vector<WorldSphere> cascadeSpheres;  // world-space twins of splitSpheres
};

// A perspective camera at frame `frame` of `frameCount` on a path that crosses the city from its
// south-west towards its centre, at roof height, turning slowly; the far plane scales with the city.
Camera CameraOnPath(const GeneratedScene& scene, int frame, int frameCount);

// The camera view: the frustum as one split (six planes, two packets, the second padded with zero
// lanes), view type 0, LOD and mesh LOD cross-fades on (the fade state lists then carry mesh LOD
// fades across frames), size culling from `quality`. Helper markers are rejected (flag 0), the
// editor layer is not drawn and only the main scene is.
ViewSetup CameraView(const Camera& camera, const ViewQuality& quality = {});
// The shadow view of `light` for `camera`: one split per cascade, whose planes bound the light's
// orthographic box around the cascade's sphere on every side but the light's (casters between the
// light and the cascade throw shadows into it); the cascade spheres in light space; the ground
// as the receiver plane; view type 1
// (shadow casters: renderers flagged as casting no shadow are hidden); the detail layer is not
// drawn; LOD cross-fades on, mesh LOD fades off. LOD and size culling follow the camera.
ViewSetup LightView(const Camera& camera, const DirectionalLight& light, const ViewQuality& quality = {});

// The whole job input for a view of the scene.
VisibilityJobInput MakeJobInput(const GeneratedScene& scene, const ViewSetup& view, uint64_t occlusionTestHandle);
// The same over chosen instances of the scene (a local light's share of it).
VisibilityJobInput MakeJobInput(const GeneratedScene& scene, std::vector<InstanceInput> instances, const ViewSetup& view,
                                uint64_t occlusionTestHandle);
VisibilityJobInput CameraViewInput(const GeneratedScene& scene, const Camera& camera, uint64_t occlusionTestHandle,
                                   const ViewQuality& quality = {});
VisibilityJobInput LightViewInput(const GeneratedScene& scene, const Camera& camera, const DirectionalLight& light,
                                  uint64_t occlusionTestHandle, const ViewQuality& quality = {});

// Points a laid job at another view or frame of the same scene: rewrites the record's scalar
// fields, light frame and occlusion handle, and the split, receiver and sphere buffers in place.
// Throws std::invalid_argument when the view's buffer sizes differ from the laid ones.
void ApplyView(VisibilityJobBuffers& job, const ViewSetup& view, uint64_t occlusionTestHandle);

// ---- The city's own occlusion ------------------------------------------------------------------

// The city's depth-buffer occlusion test for one view and frame (depth_occlusion.h): every city
// occluder as seen from the camera, or along the light over its shadow cascades' spheres.
OcclusionDepthBuffer CameraDepthBuffer(const GeneratedScene& scene, const Camera& camera,
                                       const DepthBufferSettings& settings = {});
OcclusionDepthBuffer LightDepthBuffer(const GeneratedScene& scene, const ViewSetup& lightView,
                                      const DepthBufferSettings& settings = {});

}  // namespace cullkit_host

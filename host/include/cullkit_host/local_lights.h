// Local lights of a generated city and their shadow views: the many small views of a frame.
//
// Beside the camera and the sun, an engine's frame renders the shadow maps of the local lights near
// the camera (street lamps, shop signs, headlights): each a spot light looking down, whose view
// holds only the instances its coarse spatial query found within the light's reach, a few
// thousand to a few tens of thousands. Each is a visibility job of its own over that subset.
#pragma once

#include <cstdint>
#include <vector>

#include "cullkit_host/scene_generator.h"

namespace cullkit_host {

// A spot light looking down on the street, and the instances its shadow view culls: those whose
// centres stand nearest to the light's foot, the light high enough that its cone covers them.
struct LocalLight {
    Vec3 position;
    float coneDegrees = 120.0f;  // full opening angle of the cone (square frustum)
    float range = 0.0f;          // far end of its shadow frustum: reaches its farthest instance
    std::vector<int32_t> instances;  // job indices into the scene, in job order
};

// The fewest and most instances a local light's view holds.
inline constexpr int32_t kLocalLightMinInstances = 2000;
inline constexpr int32_t kLocalLightMaxInstances = 20000;

// `count` lights around `camera` (ahead of it, at lamp height or above), the same for the same arguments.
// Light k holds the instances nearest to it, kLocalLightMinInstances to kLocalLightMaxInstances of
// them spread evenly over the lights (the smallest first), at most half the scene's instances.
std::vector<LocalLight> LocalLightsAround(const GeneratedScene& scene, const Camera& camera, int count);

// The light's shadow view: its cone as one split (six planes), view type 1 (shadow casters), the
// detail and editor layers left out, LOD and size culling following `camera`, LOD cross-fades on,
// mesh LOD fades off; no receiver planes and no split spheres.
ViewSetup LocalLightView(const LocalLight& light, const Camera& camera, const ViewQuality& quality = {});

// The job input over the light's instances only (their keys, bounds and shared records as in the scene).
VisibilityJobInput LocalLightJobInput(const GeneratedScene& scene, const LocalLight& light, const ViewSetup& view,
                                      uint64_t occlusionTestHandle);

}  // namespace cullkit_host

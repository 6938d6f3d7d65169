/*
 * Places count lamp-like local lights on a band ahead of the camera and turns each into a
 * shadow-caster visibility view over a few nearby instances. LocalLightsAround chooses each
 * light's ground spot, its instances and the height and range that cover them. LocalLightView
 * builds a downward cone view from that light. LocalLightJobInput copies the light's instances
 * into a job input for that view.
 */
#include "cullkit_host/local_lights.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cullkit_host/vector_math.h"

namespace cullkit_host {

using namespace vector_math;

namespace {

// Street lamps stand this high; the lights are spread over a band ahead of the camera this deep.
constexpr float kLampHeight = 9.0f;
// Lights start 20 units ahead of the camera and reach up to this depth past that.
constexpr float kBandDepth = 400.0f;
// Lights are spread across this width, centred on the camera's line of sight.
constexpr float kBandWidth = 300.0f;

}  // namespace

// Each light's position and instance count come only from its index k and count, so the same scene
// and camera always give the same lights; the instance choice is repeated for every light over the
// whole scene.
std::vector<LocalLight> LocalLightsAround(const GeneratedScene& scene, const Camera& camera, int count) {
    std::vector<LocalLight> lights;
    if (count <= 0 || scene.instances.empty()) return lights;
    const Vec3 ahead = Normalize(Vec3{camera.forward.x, 0.0f, camera.forward.z});
    // Horizontal and perpendicular to ahead, so the band lies flat on the ground whatever the
    // camera's pitch.
    const Vec3 side{ahead.z, 0.0f, -ahead.x};
    // No light takes more than half the scene, and always at least one instance, even in a
    // one-instance scene.
    const int32_t most = std::max<int32_t>(1, static_cast<int32_t>(scene.instances.size() / 2));
    std::vector<std::pair<float, int32_t>> byDistance(scene.instances.size());
    for (int k = 0; k < count; ++k) {
        // A golden-ratio walk over the band: even cover without a random generator.
        const float along = std::fmod(0.5f + 0.618034f * static_cast<float>(k), 1.0f);
        // Even spacing from -0.5 to 0.5 of the band width; with count 4 the lights sit at -0.375,
        // -0.125, 0.125 and 0.375.
        const float across = (static_cast<float>(k) + 0.5f) / static_cast<float>(count) - 0.5f;
        LocalLight light;
        light.position = Add(camera.position, Add(Scale(ahead, 20.0f + along * kBandDepth), Scale(side, across * kBandWidth)));
        // Instance counts rise linearly with k; with count 3, light 0 wants the minimum, light 1
        // the midpoint and light 2 the maximum.
        const int32_t wanted =
            count > 1 ? kLocalLightMinInstances +
                            (kLocalLightMaxInstances - kLocalLightMinInstances) * k / (count - 1)
                      : kLocalLightMinInstances;
        const int32_t take = std::min(wanted, most);
        // The instances nearest to the light's foot on the ground, as a spatial query over its
        // reach would find them.
        for (size_t i = 0; i < scene.instances.size(); ++i) {
            const Vec3 d = Sub(CenterOf(scene.instances[i].bounds), light.position);
            // Squared horizontal distance, ignoring height, so it matches distance on the ground.
            byDistance[i] = {d.x * d.x + d.z * d.z, static_cast<int32_t>(i)};
        }
        // Only a partition: the first take entries are the nearest, but in no particular order.
        std::nth_element(byDistance.begin(), byDistance.begin() + (take - 1), byDistance.end());
        light.instances.reserve(static_cast<size_t>(take));
        float reach = 0.0f, top = 0.0f;
        for (int32_t j = 0; j < take; ++j) {
            const int32_t i = byDistance[static_cast<size_t>(j)].second;
            light.instances.push_back(i);
            const CullkitAABB& box = scene.instances[static_cast<size_t>(i)].bounds;
            // The farthest chosen centre plus that box's larger horizontal half-size bounds the
            // ground the light must reach.
            reach = std::max(reach, std::sqrt(byDistance[static_cast<size_t>(j)].first) +
                                        std::max(box.extents[0], box.extents[2]));
            top = std::max(top, box.center[1] + box.extents[1]);
        }
        // Ascending indices, so job inputs follow the scene's instance order.
        std::sort(light.instances.begin(), light.instances.end());
        // High enough that its cone covers the ground it reaches; the frustum ends past the
        // farthest point of that ground.
        light.position.y = std::max(kLampHeight, reach / std::tan(0.5f * light.coneDegrees * 3.14159265f / 180.0f));
        // The slant distance to the farthest ground point, plus the tallest box top, so the
        // frustum's far plane clears everything chosen.
        light.range = std::sqrt(reach * reach + light.position.y * light.position.y) + top;
        lights.push_back(std::move(light));
    }
    return lights;
}

// Inherits the camera's detail settings, switches to shadow-caster flags, then replaces the camera
// frustum with the light's single cone and drops the cascade and receiver data.
ViewSetup LocalLightView(const LocalLight& light, const Camera& camera, const ViewQuality& quality) {
    // The camera's detail settings, then a shadow caster view.
    ViewSetup view = CameraView(camera, quality);
    ViewSettings& s = view.settings;
    s.viewType = 1;
    s.appendCrossFadeBit = true;
    s.appendInstanceBit = false;
    s.meshLodCrossFade = false;
    s.rejectFlag0Renderers = true;
    s.maxLodLevel = 1;
    // Every culling layer except the editor and detail layers.
    s.cullingLayerMask = ~((1u << kLayerEditor) | (1u << kLayerDetail));
    s.sceneCullingMask = kMainSceneBit;
    Camera cone;
    cone.position = light.position;
    cone.forward = {0.0f, -1.0f, 0.0f};
    // The up vector is +z because the default up would be parallel to a straight-down forward.
    cone.up = {0.0f, 0.0f, 1.0f};
    cone.verticalFovDegrees = light.coneDegrees;
    cone.aspect = 1.0f;
    cone.nearDistance = 0.1f;
    cone.farDistance = std::max(light.range, 1.0f);
    view.splits = PackSplitPlanes({FrustumPlanes(cone)});
    view.receiverPlanes.clear();
    view.splitSpheres.clear();
    view.cascadeSpheres.clear();
    return view;
}

VisibilityJobInput LocalLightJobInput(const GeneratedScene& scene, const LocalLight& light, const ViewSetup& view,
                                      uint64_t occlusionTestHandle) {
    std::vector<InstanceInput> instances;
    instances.reserve(light.instances.size());
    // Instances are copied in the light's sorted index order.
    for (int32_t i : light.instances) instances.push_back(scene.instances[static_cast<size_t>(i)]);
    return MakeJobInput(scene, std::move(instances), view, occlusionTestHandle);
}

}  // namespace cullkit_host

// The views of a generated scene: the camera, and the sun's shadow cascades around it.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "cullkit_host/scene_generator.h"
#include "cullkit_host/vector_math.h"

namespace cullkit_host {

using namespace vector_math;

namespace {

constexpr float kPi = 3.14159265358979f;
// LOD distances, size culling and mesh LOD curves are tuned for this vertical field of view.
constexpr float kReferenceFovDegrees = 60.0f;

float TanHalf(float fovDegrees) { return std::tan(0.5f * fovDegrees * kPi / 180.0f); }

// The distance scales and size factor shared by the camera and its shadow views. A narrower field
// of view magnifies: objects look as near as their distance times the ratio of the tangents.
void SetDetail(ViewSettings& settings, const Camera& camera, const ViewQuality& quality) {
    const float zoom = TanHalf(camera.verticalFovDegrees) / TanHalf(kReferenceFovDegrees);
    settings.cameraPosition = camera.position;
    settings.lodDistanceScale = (zoom * zoom) / (quality.lodBias * quality.lodBias);
    settings.meshLodDistanceScale = (zoom * zoom) / (quality.meshLodBias * quality.meshLodBias);
    // A renderer is hidden when size / distance < factor; at the reference field of view an edge of
    // that size covers minimumScreenFraction of the screen height.
    settings.sizeCullFactor = 2.0f * TanHalf(kReferenceFovDegrees) * quality.minimumScreenFraction;
    settings.isOrthographic = false;
}

// A sphere around the slice: centred on its corners' mean, reaching the farthest corner.
WorldSphere SliceSphere(const Camera& camera, float nearDistance, float farDistance) {
    const std::array<Vec3, 8> corners = ViewVolumeCorners(camera, nearDistance, farDistance);
    Vec3 center;
    for (const Vec3& c : corners) center = Add(center, c);
    center = Scale(center, 1.0f / 8.0f);
    float radius = 0.0f;
    for (const Vec3& c : corners) radius = std::max(radius, Length(Sub(c, center)));
    return {center, radius};
}

// A plane through the points with dot(normal, p) = offset, keeping the side where dot(normal, p) >= offset.
WorldPlane KeepAtLeast(Vec3 normal, float offset) { return {normal, -offset}; }

}  // namespace

ViewSetup CameraView(const Camera& camera, const ViewQuality& quality) {
    ViewSetup view;
    ViewSettings& s = view.settings;
    SetDetail(s, camera, quality);
    s.viewType = 0;
    s.appendCrossFadeBit = true;
    s.appendInstanceBit = false;
    s.meshLodCrossFade = true;
    s.rejectFlag0Renderers = true;
    s.maxLodLevel = 0;
    s.cullingLayerMask = ~(1u << kLayerEditor);
    s.sceneCullingMask = kMainSceneBit;
    view.splits = PackSplitPlanes({FrustumPlanes(camera)});
    return view;
}

ViewSetup LightView(const Camera& camera, const DirectionalLight& light, const ViewQuality& quality) {
    if (!(light.shadowDistance > camera.nearDistance))
        throw std::invalid_argument("the shadow distance must lie beyond the camera's near plane");
    ViewSetup view;
    ViewSettings& s = view.settings;
    SetDetail(s, camera, quality);  // LOD follows the camera: shadows match what it draws
    s.viewType = 1;
    s.appendCrossFadeBit = true;
    s.appendInstanceBit = false;
    s.meshLodCrossFade = false;
    s.rejectFlag0Renderers = true;
    s.maxLodLevel = light.maxLodLevel;
    s.cullingLayerMask = ~((1u << kLayerEditor) | (1u << kLayerDetail));
    s.sceneCullingMask = kMainSceneBit;

    view.lightFrame = LightFrameLookingAlong(light.direction);
    const std::array<float, 9>& m = view.lightFrame;
    // The rows of the world-to-light rotation: the light's axes in world space.
    const Vec3 axisX{m[0], m[3], m[6]}, axisY{m[1], m[4], m[7]}, axisZ{m[2], m[5], m[8]};

    std::vector<std::vector<WorldPlane>> splits;
    float start = camera.nearDistance;
    for (float share : light.cascadeEnds) {
        const float end = std::max(start, share * light.shadowDistance);
        const WorldSphere sphere = SliceSphere(camera, start, end);
        const Vec3 c{Dot(axisX, sphere.center), Dot(axisY, sphere.center), Dot(axisZ, sphere.center)};
        const float r = sphere.radius;
        // The light's orthographic box around the sphere, open towards the light.
        splits.push_back({KeepAtLeast(axisX, c.x - r), KeepAtLeast(Scale(axisX, -1.0f), -(c.x + r)),
                          KeepAtLeast(axisY, c.y - r), KeepAtLeast(Scale(axisY, -1.0f), -(c.y + r)),
                          KeepAtLeast(Scale(axisZ, -1.0f), -(c.z + r))});
        view.splitSpheres.push_back({{c.x, c.y, c.z}, r, light.innerRadiusScale});
        view.cascadeSpheres.push_back(sphere);
        start = end;
    }
    view.splits = PackSplitPlanes(splits);

    // The receiver is the ground: a shadow travels down the light until it lands there. (A sun
    // below the horizon lights no ground and leaves the receivers unbounded.)
    const WorldPlane ground{{0.0f, 1.0f, 0.0f}, 0.0f};
    if (Dot(ground.normal, light.direction) < 0.0f) view.receiverPlanes.push_back(ToReceiverPlane(ground));
    return view;
}

VisibilityJobInput MakeJobInput(const GeneratedScene& scene, const ViewSetup& view, uint64_t occlusionTestHandle) {
    return MakeJobInput(scene, scene.instances, view, occlusionTestHandle);
}

VisibilityJobInput MakeJobInput(const GeneratedScene& scene, std::vector<InstanceInput> instances, const ViewSetup& view,
                                uint64_t occlusionTestHandle) {
    VisibilityJobInput input;
    input.view = view.settings;
    input.instances = std::move(instances);
    input.sharedRenderers = scene.sharedRenderers;
    input.lodGroups = scene.lodGroups;
    input.splits = view.splits;
    input.receiverPlanes = view.receiverPlanes;
    input.splitSpheres = view.splitSpheres;
    input.lightFrame = view.lightFrame;
    input.occlusionTestHandle = occlusionTestHandle;
    return input;
}

VisibilityJobInput CameraViewInput(const GeneratedScene& scene, const Camera& camera, uint64_t occlusionTestHandle,
                                   const ViewQuality& quality) {
    return MakeJobInput(scene, CameraView(camera, quality), occlusionTestHandle);
}

VisibilityJobInput LightViewInput(const GeneratedScene& scene, const Camera& camera, const DirectionalLight& light,
                                  uint64_t occlusionTestHandle, const ViewQuality& quality) {
    return MakeJobInput(scene, LightView(camera, light, quality), occlusionTestHandle);
}

namespace {

template <class T>
void CopyInto(std::span<T> target, const std::vector<T>& source, const char* what) {
    if (target.size() != source.size())
        throw std::invalid_argument(std::string("ApplyView: the view has ") + std::to_string(source.size()) + " " +
                                    what + ", the laid job " + std::to_string(target.size()));
    std::copy(source.begin(), source.end(), target.begin());
}

}  // namespace

void ApplyView(VisibilityJobBuffers& job, const ViewSetup& view, uint64_t occlusionTestHandle) {
    CopyInto(job.splitPlanePackets(), view.splits.packets, "plane packets");
    CopyInto(job.splitPacketCounts(), view.splits.packetCounts, "splits");
    CopyInto(job.receiverPlanes(), view.receiverPlanes, "receiver planes");
    CopyInto(job.splitSpheres(), view.splitSpheres, "split spheres");

    CullkitInstanceVisibilityJob& r = job.record();
    WriteViewSettings(r, view.settings);
    std::copy(view.lightFrame.begin(), view.lightFrame.end(), r.lightFrame);
    r.occlusionTestHandle = occlusionTestHandle;
}

}  // namespace cullkit_host

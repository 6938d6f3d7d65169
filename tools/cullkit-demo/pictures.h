// The pictures of a run: a top-down map of the city per view and frame, every instance coloured
// by what the view made of it, and a chart of the visible counts per frame.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cullkit_host/scene_generator.h"
#include "picture.h"
#include "culling.h"
#include "report.h"

namespace cullkit_demo {

enum class MapKind { Camera, Light };

struct MapInput {
    MapKind kind = MapKind::Camera;
    const cullkit_host::GeneratedScene* scene = nullptr;
    std::span<const int32_t> keys;             // by job index
    std::span<const uint8_t> visibilityMasks;  // by instance key
    OutputLayout layout;
    cullkit_host::Camera camera;
    const cullkit_host::ViewSetup* view = nullptr;
    cullkit_host::DirectionalLight light;
    std::vector<cullkit_host::Vec3> path;  // the camera's position in every frame
    int frame = 0;
    // The view's occlusion test: hidden instances inside a split's planes that it hides are shown
    // as occluded.
    std::function<bool(const CullkitAABB&)> mayBeVisible;
    // The occluders to outline (the towers, or the buildings drawn into the view's depth buffer).
    std::vector<CullkitAABB> occluders;
    // By job index, the first test that hid each instance (cullkit_explain::Reason, as the
    // library's traced build explained the view); empty: hidden instances in the plain colours.
    std::span<const uint8_t> reasons;
    std::string title;
};

// Square map of `size` pixels under a header with the title and the legend.
cullkit_drawing::Picture DrawMap(const MapInput& input, int size);
// A depth buffer as a greyscale picture, enlarged `scale` times: nearer is brighter, pixels no
// occluder covers are black. Camera depths are drawn by their inverse, so that far buildings
// still show; light depths linearly. False and the reason in `error` when it cannot be written.
bool WriteDepthPicture(const std::string& path, const cullkit_host::OcclusionDepthBuffer& buffer, int scale,
                       std::string& error);

// Visible instances per frame, one bar per view.
cullkit_drawing::Picture DrawChart(const std::vector<FrameReport>& frames);

}  // namespace cullkit_demo

// A small InstanceVisibilityJob for the per-instance LOD computations: owns the arrays that the
// LOD cross-fade and mesh LOD steps read, and lays views of them with fresh safety handles.
// Fill the vectors, then call Bind() (views point into the vectors, so bind after the last resize).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "cullkit_host/safety.h"
#include "visibility/visibility_record.h"

namespace cullkit_test {

inline cullkit::SafetyHandle ToLibraryHandle(const CullkitSafetyHandle& h) {
    return {h.versionNode, h.version, h.hostTag};
}

// A point or direction as the record holds one (x, y, z), and its setter.
using Float3 = std::array<float, 3>;
inline void Set(float (&to)[3], const Float3& from) { std::copy(from.begin(), from.end(), to); }

template <class T>
cullkit::BufferView<T> MakeBufferView(const std::vector<T>& values, uint32_t* versionNode) {
    cullkit::BufferView<T> view{};
    view.data = const_cast<T*>(values.data());
    view.length = static_cast<uint32_t>(values.size());
    view.safety = ToLibraryHandle(cullkit_host::IssueHandle(versionNode));
    return view;
}

template <class T>
cullkit::ListView<T> MakeListView(std::vector<T>& values) {
    cullkit::ListView<T> view{};
    view.data = values.data();
    view.length = static_cast<uint32_t>(values.size());
    return view;
}

struct LodTestJob {
    cullkit::InstanceVisibilityJob job{};

    std::vector<cullkit::AABB> bounds;
    std::vector<uint32_t> lodMasks;
    std::vector<cullkit::LodGroupRecord> groups;
    std::vector<cullkit::MeshLodSettings> meshLodSettings;
    std::vector<cullkit::MeshLodInfo> meshLodInfo;
    std::vector<uint8_t> lastLevels;
    std::vector<uint8_t> fadeStates;

    // One version word per buffer, so a test can make one view stale.
    uint32_t* boundsNode = cullkit_host::NewVersionNode();
    uint32_t* lodMasksNode = cullkit_host::NewVersionNode();
    uint32_t* groupsNode = cullkit_host::NewVersionNode();
    uint32_t* settingsNode = cullkit_host::NewVersionNode();
    uint32_t* infoNode = cullkit_host::NewVersionNode();

    cullkit::ListView<cullkit::LodGroupRecord> groupList{};

    const cullkit::InstanceVisibilityJob& Bind() {
        cullkit::InstanceVisibilityJob::Views& views = job.views;
        views.InstanceBounds = MakeBufferView(bounds, boundsNode);
        views.SharedLodMasks = MakeBufferView(lodMasks, lodMasksNode);
        groupList = MakeListView(groups);
        views.LodGroups = {};
        views.LodGroups.safety = ToLibraryHandle(cullkit_host::IssueHandle(groupsNode));
        views.LodGroups.list = &groupList;
        views.InstanceMeshLodSettings = MakeBufferView(meshLodSettings, settingsNode);
        views.SharedMeshLodInfo = MakeBufferView(meshLodInfo, infoNode);
        views.MeshLodLastLevels = MakeListView(lastLevels);
        views.MeshLodFadeStates = MakeListView(fadeStates);
        return job;
    }
};

}  // namespace cullkit_test

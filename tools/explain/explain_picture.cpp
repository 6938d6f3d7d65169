// A captured view from above: every instance as its box's footprint, the drawn ones green (amber
// while cross-fading), the hidden ones in the colour of the first test that hid them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "explain.h"
#include "map_drawer.h"

namespace cullkit_explain {

using cullkit_drawing::Hex;
using cullkit_drawing::Rgb;

namespace {

constexpr Rgb kBackground = Hex(0x0c0e13);
constexpr Rgb kText = Hex(0xe8ebf1);
constexpr Rgb kCamera = Hex(0x7aa2ff);
constexpr Rgb kCrossFading = Hex(0xffb21e);

}  // namespace

// One colour per reason, told apart on the dark ground; the reasons a view hides most by (planes,
// LOD, size) get the quieter ones so that the rarer reasons stand out.
Rgb ReasonColor(Reason reason) {
    switch (reason) {
        case Reason::Shown: return Hex(0x35c98a);
        case Reason::NotReached: return Hex(0xffffff);
        case Reason::LayerMaskEmpty: return Hex(0x9b6bff);
        case Reason::Layer: return Hex(0xb48cff);
        case Reason::RejectFlag0: return Hex(0xff8cf0);
        case Reason::SceneMask: return Hex(0x3d63d6);
        case Reason::ViewBit: return Hex(0x00b3c7);
        case Reason::ViewTypeFlags: return Hex(0xc77d2e);
        case Reason::NoSplits: return Hex(0xff3030);
        case Reason::SplitPlanes: return Hex(0x3b4252);
        case Reason::SplitSpheres: return Hex(0x6b5a3a);
        case Reason::Occlusion: return Hex(0x9c3d66);  // the demo maps' wedges behind occluders
        case Reason::SizeCull: return Hex(0x8fa3b8);
        case Reason::LodGroup: return Hex(0x52707a);
    }
    return kText;
}

// Drawing order: the common reasons at the bottom, the rare ones above, drawn instances on top.
int ReasonLayer(Reason reason) {
    switch (reason) {
        case Reason::SplitPlanes: return 0;
        case Reason::SplitSpheres:
        case Reason::LodGroup:
        case Reason::SizeCull: return 1;
        case Reason::Shown: return 3;
        default: return 2;
    }
}

void DrawReasonsPicture(const cullkit_host::CaptureFile& file, const ExplainRun& run, const std::string& path,
                        int size, const std::string& title) {
    using cullkit_drawing::Category;
    using cullkit_drawing::Footprint;
    using cullkit_drawing::LegendEntry;

    // The instances' boxes, by job index, from the capture's initial bytes.
    const cullkit_host::CaptureView* boundsView = nullptr;
    for (const cullkit_host::CaptureView& v : file.views)
        if (v.name == "instanceBounds") boundsView = &v;
    const uint8_t* bounds = boundsView != nullptr && boundsView->buffer != cullkit_host::kNoCaptureBuffer
                                ? file.buffers[boundsView->buffer].bytes.data() + boundsView->byteOffset
                                : nullptr;
    const auto boxOf = [&](int32_t jobIndex, CullkitAABB& box) {
        if (bounds == nullptr || jobIndex < 0 || static_cast<uint64_t>(jobIndex) >= boundsView->elementCount) return false;
        std::memcpy(&box, bounds + sizeof(CullkitAABB) * static_cast<size_t>(jobIndex), sizeof box);
        return std::isfinite(box.center[0]) && std::isfinite(box.center[2]) && std::isfinite(box.extents[0]) &&
               std::isfinite(box.extents[2]);
    };

    // The LOD word of each instance's shared record, to find the coarsest level of each LOD group:
    // its renderers (block impostors and the like) cover what the finer levels draw one by one,
    // so they are drawn see-through.
    const cullkit_host::CaptureView* lodView = nullptr;
    for (const cullkit_host::CaptureView& v : file.views)
        if (v.name == "sharedLodMasks") lodView = &v;
    const auto lodWordOf = [&](const Explanation& e) -> uint32_t {
        if (lodView == nullptr || lodView->buffer == cullkit_host::kNoCaptureBuffer || e.shared < 0 ||
            static_cast<uint64_t>(e.shared) >= lodView->elementCount)
            return CULLKIT_NO_LOD_GROUP;
        uint32_t word;
        std::memcpy(&word, file.buffers[lodView->buffer].bytes.data() + lodView->byteOffset + 4 * static_cast<size_t>(e.shared),
                    sizeof word);
        return word;
    };
    const auto topLevel = [](uint32_t word) { return (word & 0xFFu) == 0 ? -1 : 31 - __builtin_clz(word & 0xFFu); };
    std::map<uint32_t, int> coarsestLevel;  // by group index
    for (const Explanation& e : run.instances) {
        const uint32_t word = lodWordOf(e);
        if (word == CULLKIT_NO_LOD_GROUP) continue;
        int& level = coarsestLevel.try_emplace(word >> 8, -1).first->second;
        level = std::max(level, topLevel(word));
    }

    // Categories: one per reason, then the cross-fading drawn ones.
    const uint16_t crossFadeCategory = kReasonCount;
    std::vector<Category> categories(kReasonCount + 1);
    for (int r = 0; r < kReasonCount; ++r)
        categories[r] = {ReasonColor(static_cast<Reason>(r)), ReasonLayer(static_cast<Reason>(r))};
    categories[crossFadeCategory] = {kCrossFading, 4};

    std::vector<Footprint> footprints;
    std::vector<size_t> counts(kReasonCount + 1, 0);
    double west = INFINITY, east = -INFINITY, south = INFINITY, north = -INFINITY;
    for (const Explanation& e : run.instances) {
        CullkitAABB box;
        if (!boxOf(e.jobIndex, box)) continue;
        Footprint f;
        f.west = box.center[0] - std::fabs(box.extents[0]);
        f.east = box.center[0] + std::fabs(box.extents[0]);
        f.south = box.center[2] - std::fabs(box.extents[2]);
        f.north = box.center[2] + std::fabs(box.extents[2]);
        const bool crossFading = e.reason == Reason::Shown && run.view.appendCrossFadeBit && (e.bytes[0] & 1) != 0;
        f.category = crossFading ? crossFadeCategory : static_cast<uint16_t>(e.reason);
        const uint32_t word = lodWordOf(e);
        f.translucent = word != CULLKIT_NO_LOD_GROUP && coarsestLevel[word >> 8] > 0 &&
                        topLevel(word) == coarsestLevel[word >> 8];
        ++counts[f.category];
        footprints.push_back(f);
        west = std::min<double>(west, f.west);
        east = std::max<double>(east, f.east);
        south = std::min<double>(south, f.south);
        north = std::max<double>(north, f.north);
    }
    if (footprints.empty()) west = south = -1.0, east = north = 1.0;

    // The legend names only what occurs, most frequent first, with counts.
    std::vector<int> order;
    for (int c = 0; c <= kReasonCount; ++c)
        if (counts[c] > 0) order.push_back(c);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return counts[a] > counts[b]; });
    std::vector<LegendEntry> legend;
    for (int c : order) {
        const std::string label = c == crossFadeCategory ? "drawn, cross-fading" : ReasonTitle(static_cast<Reason>(c));
        legend.push_back({categories[c].color, label + " (" + std::to_string(counts[c]) + ")"});
    }
    if (!run.view.isOrthographic) legend.push_back({kCamera, "camera", cullkit_drawing::Swatch::Ring});

    cullkit_drawing::MapWindow window{0.5 * (west + east), 0.5 * (south + north),
                                      0.52 * std::max({east - west, north - south, 1.0})};
    cullkit_drawing::MapDrawer map(size, window, title, legend, kBackground);
    map.Footprints(footprints, categories);
    if (!run.view.isOrthographic) {
        map.Dot(run.view.camera[0], run.view.camera[2], 6.0, kText);
        map.Dot(run.view.camera[0], run.view.camera[2], 3.5, kCamera);
    }
    cullkit_drawing::Picture picture = map.Finish();
    std::string error;
    if (!picture.WritePng(path, error)) throw std::runtime_error(error);
}

}  // namespace cullkit_explain

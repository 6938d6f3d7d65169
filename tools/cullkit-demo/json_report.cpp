// The report as JSON, in the fixed key order documented in docs/demo-report.md.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

#include "report.h"

namespace cullkit_demo {

namespace {

using Json = nlohmann::ordered_json;

// A float of the scene as the double of its shortest decimal form, so that 0.1f is written 0.1 and
// not 0.10000000149011612; it still reads back as the same float.
double Shortest(float value) {
    // 32 bytes are ample for the shortest decimal form of any float.
    char text[32];
    // to_chars with no format and no precision writes the shortest text that reads back as the
    // same float.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    // strtod turns that text into the nearest double, e.g. "0.1" becomes the double 0.1. If
    // to_chars fails, the float is just widened, which keeps the long form.
    return error == std::errc() ? std::strtod(std::string(text, end).c_str(), nullptr) : value;
}

// Writes a vector as the three-element array [x, y, z], each component shortened the same way as
// scene floats.
Json Vector(cullkit_host::Vec3 v) { return Json::array({Shortest(v.x), Shortest(v.y), Shortest(v.z)}); }

}  // namespace

// Builds the report bottom up: one object per view inside one object per frame, then the picture
// list, then the top level. ordered_json writes keys in the order they are inserted here, so the
// order of these initialisers is the order in the output.
std::string ReportJson(const DemoReport& report) {
    const SceneInfo& s = report.scene;
    Json frames = Json::array();
    for (const FrameReport& frame : report.frames) {
        Json views = Json::array();
        for (const ViewFrame& v : frame.views) {
            const OutputSummary& o = v.outputs;
            // The draw order is built as its own object first so that a failure key can be added
            // to it only when needed.
            Json drawOrder = {{"values", v.sort.values},
                              {"blocks", v.sort.blocks},
                              {"blockWidth", v.sort.blockWidth},
                              {"seconds", v.sort.seconds},
                              {"matchesStdSort", v.sort.ok}};
            // Only a failed sort carries "failure". It lands after "matchesStdSort" because later
            // insertions go last.
            if (!v.sort.ok) drawOrder["failure"] = v.sort.failure;
            // Counts come from the view's output summary and timings from its run. The
            // per-instance and per-second figures come from ViewFrame's own methods, not from sums
            // made here.
            views.push_back({{"name", v.view},
                             {"splitLabel", v.splitLabel},
                             {"instances", o.instances},
                             {"visible", o.visible},
                             {"visiblePerSplit", o.visiblePerSplit},
                             {"crossFadesActive", o.crossFadesActive},
                             {"meshLodFadesRunning", o.meshLodFadesRunning},
                             {"meshLodLevels", o.meshLodLevels},
                             {"occlusionCalls", v.run.occlusionCalls},
                             {"occluded", v.run.occluded},
                             {"seconds", v.run.seconds},
                             {"nanosecondsPerInstance", v.NanosecondsPerInstance()},
                             {"librarySeconds", v.run.librarySeconds},
                             {"libraryNanosecondsPerInstance", v.LibraryNanosecondsPerInstance()},
                             {"occlusion", v.occlusion},
                             {"occludersDrawn", v.occludersDrawn},
                             {"occlusionBuildSeconds", v.occlusionBuildSeconds},
                             {"occlusionQuerySeconds", v.run.occlusionQuerySeconds},
                             {"occlusionSeconds", v.OcclusionSeconds()},
                             {"instancesPerSecond", v.InstancesPerSecond()},
                             {"workers", v.run.workers},
                             {"workersUsed", v.run.workersUsed},
                             {"rangeSize", v.run.rangeSize},
                             {"jobOk", v.run.ok},
                             {"drawOrder", std::move(drawOrder)}});
        }
        // Camera vectors and far distance go through Shortest; the heading comes from
        // HeadingDegrees rather than being stored in the frame.
        frames.push_back({{"frame", frame.frame},
                          {"camera",
                           {{"position", Vector(frame.camera.position)},
                            {"forward", Vector(frame.camera.forward)},
                            {"headingDegrees", HeadingDegrees(frame.camera)},
                            {"farDistance", Shortest(frame.camera.farDistance)}}},
                          {"views", std::move(views)},
                          {"sideBySide", frame.sideBySide},
                          {"viewsSeconds", frame.viewsSeconds},
                          {"threadsBusySeconds", frame.threadsBusySeconds},
                          {"localLights",
                           {{"views", frame.localLights.views},
                            {"instances", frame.localLights.instances},
                            {"fewestInstances", frame.localLights.fewest},
                            {"mostInstances", frame.localLights.most},
                            {"visible", frame.localLights.visible},
                            {"busySeconds", frame.localLights.busySeconds}}}});
    }
    // One entry per picture written, with its path and pixel size, in the report's own order.
    Json pictures = Json::array();
    for (const PictureFile& p : report.pictures)
        pictures.push_back({{"path", p.path}, {"width", p.width}, {"height", p.height}});
    // "ok" is inserted last, so it closes the object. The dump below uses indent -1, which puts
    // the whole report on one line before the newline.
    const Json json = {{"library", report.library},
                       {"scene",
                        {{"seed", s.seed},
                         {"instances", s.instances},
                         {"blocksPerSide", s.blocksPerSide},
                         {"worldSize", Shortest(s.worldSize)},
                         {"sharedRenderers", s.sharedRenderers},
                         {"lodGroups", s.lodGroups},
                         {"occluders", s.occluders},
                         {"cityOccluders", s.cityOccluders},
                         {"maxInstanceKey", s.maxInstanceKey},
                         {"generationSeconds", s.generationSeconds}}},
                       {"frameCount", report.frameCount},
                       {"localLights", report.localLights},
                       {"workers", report.workers},
                       {"occlusion", report.occlusion},
                       {"frames", std::move(frames)},
                       {"pictures", std::move(pictures)},
                       {"ok", report.ok}};
    // Text the report does not control (a library path, a failure message) may hold bytes that
    // are not UTF-8: they are replaced rather than refused, so the report is still written.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace cullkit_demo

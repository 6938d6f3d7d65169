#include "demo.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "culling.h"
#include "cullkit_host/capture.h"
#include "explain.h"
#include "draw_order.h"
#include "pictures.h"
#include "cullkit_host/vector_math.h"

namespace cullkit_demo {

using namespace cullkit_host;

namespace {

// A one-line bar on the error stream, redrawn in place; cleared before anything else is printed.
class ProgressBar {
public:
    ProgressBar(std::ostream& err, bool enabled, int total) : err_(err), enabled_(enabled), total_(total) {}
    ~ProgressBar() { Clear(); }

    void Show(int done, const std::string& what) {
        if (!enabled_) return;
        constexpr int kWidth = 30;
        const int filled = total_ > 0 ? done * kWidth / total_ : kWidth;
        err_ << "\r\033[K[" << std::string(static_cast<size_t>(filled), '#')
             << std::string(static_cast<size_t>(kWidth - filled), '.') << "] " << done << "/" << total_ << " " << what
             << std::flush;
        shown_ = true;
    }
    void Clear() {
        if (!shown_) return;
        err_ << "\r\033[K" << std::flush;
        shown_ = false;
    }

private:
    std::ostream& err_;
    bool enabled_;
    int total_;
    bool shown_ = false;
};

// Creates the folder and proves a file can be written in it.
bool PrepareFolder(const std::string& folder, std::string& error) {
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code || !std::filesystem::is_directory(folder)) {
        error = "cannot create the output folder " + folder + (code ? ": " + code.message() : "");
        return false;
    }
    const std::filesystem::path probe = std::filesystem::path(folder) / ".cullkit-demo-write-test";
    {
        std::ofstream file(probe);
        if (!file) {
            error = "cannot write into the output folder " + folder;
            return false;
        }
    }
    std::filesystem::remove(probe, code);
    return true;
}

// Depths of the city's volume along a direction: the range a light view's draw order spans.
std::pair<float, float> DepthRange(const GeneratedScene& scene, Vec3 direction) {
    const float h = 0.5f * scene.worldSize;
    float lowest = INFINITY, highest = -INFINITY;
    for (float x : {-h, h})
        for (float y : {0.0f, 300.0f})
            for (float z : {-h, h}) {
                const float d = x * direction.x + y * direction.y + z * direction.z;
                lowest = std::min(lowest, d);
                highest = std::max(highest, d);
            }
    return {lowest, highest};
}

int DefaultWorkers() {
    const unsigned threads = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(threads == 0 ? 1 : threads), 1, kMaxWorkers);
}

}  // namespace

std::string DefaultLibraryPath() {
    std::error_code code;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", code);
    if (!code) {
        const std::filesystem::path beside = self.parent_path() / "libcullkit.so";
        if (std::filesystem::exists(beside, code)) return beside.string();
    }
    return CULLKIT_DEFAULT_PRODUCT_PATH;
}

std::string MapFileName(const std::string& view, int frame, int frameCount) {
    const int digits = std::max(2, static_cast<int>(std::to_string(frameCount).size()));
    std::string number = std::to_string(frame + 1);
    number.insert(0, static_cast<size_t>(std::max(0, digits - static_cast<int>(number.size()))), '0');
    return view + "_frame" + number + ".png";
}

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, DemoReport* reportOut) {
    DemoReport report;
    const auto finish = [&](int code) {
        if (reportOut) *reportOut = report;
        return code;
    };
    const auto fail = [&](int code, const std::string& message) {
        err << "cullkit-demo: " << message << "\n";
        return finish(code);
    };
    const int workers = options.workers > 0 ? options.workers : DefaultWorkers();
    report.workers = workers;
    report.occlusion = options.occlusion;
    report.frameCount = options.frames;

    // The places results go are checked first: a run that cannot keep its results fails at once.
    std::string error;
    const bool pictures = !options.outDir.empty();
    if (pictures && !PrepareFolder(options.outDir, error)) return fail(kExitIo, error);
    if (!options.captureDir.empty() && !PrepareFolder(options.captureDir, error)) return fail(kExitIo, error);
    std::ofstream json;
    if (!options.jsonPath.empty()) {
        json.open(options.jsonPath, std::ios::out | std::ios::trunc);
        if (!json) return fail(kExitIo, "cannot write the report file " + options.jsonPath);
    }
    const auto writeJson = [&]() -> bool {
        if (!json.is_open()) return true;
        json << ReportJson(report);
        json.flush();
        return static_cast<bool>(json);
    };

    report.library = options.libraryPath.empty() ? DefaultLibraryPath() : options.libraryPath;
    const std::unique_ptr<Library> library = Library::Load(report.library, error);
    if (!library) return fail(kExitLibrary, error);
    const Exports traced = cullkit_explain::TracedExports();
    if (options.reasons) {
        if (auto failure = InitializeLibrary(traced, &cullkit_explain::TracedResolver))
            return fail(kExitLibrary, "the traced build did not initialise: " + failure->typeName + ": " + failure->message);
    }

    ProgressBar progress(err, options.progress, 2 * options.frames);
    progress.Show(0, "generating the city");
    SceneParameters parameters;
    parameters.seed = options.seed;
    parameters.instanceCount = options.instances;
    const auto generationStart = std::chrono::steady_clock::now();
    const GeneratedScene scene = GenerateScene(parameters);
    report.scene = DescribeScene(
        scene, std::chrono::duration<double>(std::chrono::steady_clock::now() - generationStart).count());
    progress.Clear();
    PrintHeader(out, report);
    progress.Show(0, "laying the jobs");

    const DirectionalLight light;
    const Vec3 shine = vector_math::Normalize(light.direction);
    std::vector<Vec3> path;
    for (int f = 0; f < options.frames; ++f) path.push_back(CameraOnPath(scene, f, options.frames).position);
    const Camera first = CameraOnPath(scene, 0, options.frames);
    ViewRunner cameraView("camera", scene, CameraView(first));
    ViewRunner lightView("light", scene, LightView(first, light));

    std::vector<int32_t> keys(scene.instances.size());
    std::vector<uint8_t> hasMeshLod(scene.instances.size());
    std::vector<CullkitAABB> bounds(scene.instances.size());
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        keys[i] = scene.instances[i].key;
        hasMeshLod[i] = (scene.FlagsOf(i) & CULLKIT_RENDERER_HAS_MESH_LOD) ? 1 : 0;
        bounds[i] = scene.instances[i].bounds;
    }
    const auto [lightNear, lightFar] = DepthRange(scene, shine);

    int runs = 0;
    for (int f = 0; f < options.frames; ++f) {
        const Camera camera = CameraOnPath(scene, f, options.frames);
        FrameReport frame;
        frame.frame = f;
        frame.camera = camera;
        for (ViewRunner* runner : {&cameraView, &lightView}) {
            const bool isLight = runner == &lightView;
            progress.Show(runs, "frame " + std::to_string(f + 1) + ", " + runner->name() + " view");
            const ViewSetup setup = isLight ? LightView(camera, light) : CameraView(camera);
            ViewFrame view;
            view.occlusion = options.occlusion;
            // The host's occlusion test for this view and frame; the map outlines its occluders.
            std::function<bool(const CullkitAABB&)> mayBeVisible;
            std::unique_ptr<OcclusionDepthBuffer> depth;
            std::vector<CullkitAABB> outlined;
            if (options.occlusion == "depth") {
                const auto buildStart = std::chrono::steady_clock::now();
                depth = std::make_unique<OcclusionDepthBuffer>(isLight ? LightDepthBuffer(scene, setup)
                                                                       : CameraDepthBuffer(scene, camera));
                view.occlusionBuildSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - buildStart).count();
                view.occludersDrawn = depth->occludersDrawn();
                const OcclusionDepthBuffer* buffer = depth.get();
                mayBeVisible = [buffer](const CullkitAABB& box) { return buffer->MayBeVisible(box); };
                // The light's buffer holds most of the buildings in its cascades: outlines would
                // cover its map. The camera's holds the few nearest, which hide the rest.
                if (!isLight)
                    for (int32_t k : depth->drawnOccluders()) outlined.push_back(scene.cityOccluders[static_cast<size_t>(k)]);
            } else if (options.occlusion == "towers") {
                mayBeVisible = isLight ? DirectionalOcclusionTest(scene.occluders, shine)
                                       : PerspectiveOcclusionTest(scene.occluders, camera.position);
                view.occludersDrawn = static_cast<int32_t>(scene.occluders.size());
                outlined = scene.occluders;
            }

            view.view = runner->name();
            view.splitLabel = isLight ? "cascade" : "frustum";
            std::string capturePath;
            if (!options.captureDir.empty()) {
                std::string name = MapFileName(runner->name(), f, options.frames);
                name.replace(name.size() - 4, 4, ".cap");
                capturePath = (std::filesystem::path(options.captureDir) / name).string();
            }
            CaptureFile captured;
            const bool explain = pictures && options.reasons;
            view.run = runner->Run(library->exports(), setup, mayBeVisible, workers, capturePath,
                                   explain ? &captured : nullptr);
            if (!view.run.ok) {
                progress.Clear();
                report.ok = false;
                frame.views.push_back(view);
                report.frames.push_back(frame);
                writeJson();
                return fail(kExitLibrary, "the " + view.view + " view of frame " + std::to_string(f + 1) +
                                              " failed: " + view.run.failure);
            }
            VisibilityJobBuffers& job = runner->job();
            const OutputLayout layout = LayoutOf(setup);
            view.outputs = SummariseOutputs(keys, hasMeshLod, job.visibilityMasks(), job.meshLodLevels(), layout);

            DrawOrder order;
            order.fromPoint = !isLight;
            order.origin = camera.position;
            order.direction = shine;
            order.nearDepth = isLight ? lightNear : 0.0f;
            order.farDepth = isLight ? lightFar : camera.farDistance;
            order.bySplit = isLight;
            std::vector<int32_t> values = DrawOrderValues(keys, bounds, job.visibilityMasks(), layout, order,
                                                          PackingFor(scene.maxInstanceKey, layout, order.bySplit));
            view.sort = SortThroughLibrary(library->exports(), values, workers);
            if (!view.sort.ok) report.ok = false;

            if (pictures) {
                MapInput map;
                map.kind = isLight ? MapKind::Light : MapKind::Camera;
                map.scene = &scene;
                map.keys = keys;
                map.visibilityMasks = job.visibilityMasks();
                map.layout = layout;
                map.camera = camera;
                map.view = &setup;
                map.light = light;
                map.path = path;
                map.frame = f;
                map.mayBeVisible = mayBeVisible;
                map.occluders = outlined;
                std::vector<uint8_t> reasons;
                if (explain) {
                    // Why each instance is hidden, from the library's traced build on the same
                    // bytes the product just culled.
                    const cullkit_explain::ExplainRun why = cullkit_explain::Explain(captured, {}, traced, nullptr);
                    reasons.resize(why.instances.size());
                    for (size_t i = 0; i < why.instances.size(); ++i)
                        reasons[i] = static_cast<uint8_t>(why.instances[i].reason);
                    map.reasons = reasons;
                }
                map.title = std::string(isLight ? "sun, 4 cascades" : "camera") + "   frame " + std::to_string(f + 1) +
                            "/" + std::to_string(options.frames) + "   " + std::to_string(view.outputs.visible) +
                            " of " + std::to_string(view.outputs.instances) + " visible";
                const cullkit_drawing::Picture picture = DrawMap(map, options.mapSize);
                const std::string file =
                    (std::filesystem::path(options.outDir) / MapFileName(view.view, f, options.frames)).string();
                if (!picture.WritePng(file, error)) {
                    progress.Clear();
                    return fail(kExitIo, error);
                }
                report.pictures.push_back({file, picture.width(), picture.height()});
                // The depth buffer itself, for the middle frame.
                if (depth && f == options.frames / 2) {
                    std::string name = MapFileName(view.view, f, options.frames);
                    name.insert(name.find("_frame"), "_depth");
                    const std::string depthFile = (std::filesystem::path(options.outDir) / name).string();
                    constexpr int kDepthPictureScale = 3;
                    if (!WriteDepthPicture(depthFile, *depth, kDepthPictureScale, error)) {
                        progress.Clear();
                        return fail(kExitIo, error);
                    }
                    report.pictures.push_back(
                        {depthFile, depth->width() * kDepthPictureScale, depth->height() * kDepthPictureScale});
                }
            }
            frame.views.push_back(std::move(view));
            ++runs;
        }
        // Between frames the engine moves every started mesh LOD fade on.
        AdvanceMeshLodFades(cameraView.job().meshLodFadeStates(), kMeshLodFadeStep);
        progress.Clear();
        PrintFrame(out, frame, options.frames);
        report.frames.push_back(std::move(frame));
    }
    progress.Clear();

    if (pictures) {
        const cullkit_drawing::Picture chart = DrawChart(report.frames);
        const std::string file = (std::filesystem::path(options.outDir) / kChartFileName).string();
        if (!chart.WritePng(file, error)) return fail(kExitIo, error);
        report.pictures.push_back({file, chart.width(), chart.height()});
    }
    PrintSummary(out, report);
    if (!writeJson()) return fail(kExitIo, "writing the report file " + options.jsonPath + " failed");
    if (!report.ok) return fail(kExitLibrary, "a draw order sorted by the library differs from std::sort");
    return finish(kExitOk);
}

}  // namespace cullkit_demo

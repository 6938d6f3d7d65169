/*
 * Runs the whole demo and returns its exit code: it checks every place results go, loads the
 * library (and, for reasons, the traced build), generates the city, and lays the camera, sun and
 * local-light views once. Each frame then re-aims those views, builds each view's occlusion test,
 * and runs the views either all side by side on the pool or, when runs are captured or explained,
 * one after another. For the camera and sun views it then summarises the outputs, sorts a draw
 * order through the library and draws the maps, and it advances the mesh LOD fades before printing
 * the frame. One `report` gathers everything and is handed out on every exit path; the chart,
 * summary and JSON come last.
 */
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
#include "cullkit_host/local_lights.h"
#include "pictures.h"
#include "cullkit_host/vector_math.h"

namespace cullkit_demo {

using namespace cullkit_host;

namespace {

// A one-line bar on the error stream, redrawn in place; cleared before anything else is printed.
class ProgressBar {
public:
    ProgressBar(std::ostream& err, bool enabled, int total) : err_(err), enabled_(enabled), total_(total) {}
    // Clearing in the destructor erases a bar still on screen when RunDemo returns early on any
    // path.
    ~ProgressBar() { Clear(); }

    void Show(int done, const std::string& what) {
        if (!enabled_) return;
        constexpr int kWidth = 30;
        // With 3 done of 8 the bar holds 3*30/8 = 11 hashes and 19 dots; a total of zero shows a
        // full bar instead of dividing by zero.
        const int filled = total_ > 0 ? done * kWidth / total_ : kWidth;
        // Carriage return plus the ANSI erase-to-end-of-line sequence puts the cursor at the line
        // start and blanks the line, so each call overwrites the previous bar.
        err_ << "\r\033[K[" << std::string(static_cast<size_t>(filled), '#')
             << std::string(static_cast<size_t>(kWidth - filled), '.') << "] " << done << "/" << total_ << " " << what
             << std::flush;
        // Remembered so Clear writes nothing when no bar is on screen.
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
    // The error-code overload reports failure in `code` instead of throwing.
    std::filesystem::create_directories(folder, code);
    // Checking is_directory as well catches a path that already exists as something other than a
    // folder, which gives no error code.
    if (code || !std::filesystem::is_directory(folder)) {
        error = "cannot create the output folder " + folder + (code ? ": " + code.message() : "");
        return false;
    }
    // A folder that exists is not proof that it is writable, so a file is actually created in it.
    const std::filesystem::path probe = std::filesystem::path(folder) / ".cullkit-demo-write-test";
    {
        // The inner scope closes the stream before the probe is removed.
        std::ofstream file(probe);
        if (!file) {
            error = "cannot write into the output folder " + folder;
            return false;
        }
    }
    // A failed removal is ignored; `code` is not read afterwards.
    std::filesystem::remove(probe, code);
    return true;
}

// Depths of the city's volume along a direction: the range a light view's draw order spans.
std::pair<float, float> DepthRange(const GeneratedScene& scene, Vec3 direction) {
    // The eight corners of the box spanning [-h,h] by [0,300] by [-h,h] are projected onto the
    // direction. With worldSize 1000 and direction (0,-1,0) the y=0 corners give 0 and the y=300
    // corners give -300, so the answer is (-300, 0).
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
    // hardware_concurrency answers 0 when it cannot tell, which is read as one thread; the result
    // is kept within 1..kMaxWorkers.
    const unsigned threads = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(threads == 0 ? 1 : threads), 1, kMaxWorkers);
}

}  // namespace

std::string DefaultLibraryPath() {
    std::error_code code;
    // Reading /proc/self/exe gives the executable's own path on Linux, so a libcullkit.so placed
    // beside it is preferred.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", code);
    if (!code) {
        const std::filesystem::path beside = self.parent_path() / "libcullkit.so";
        if (std::filesystem::exists(beside, code)) return beside.string();
    }
    // This is used when the link cannot be read or no library lies beside the executable (exists
    // answers false on error).
    return CULLKIT_DEFAULT_PRODUCT_PATH;
}

std::string MapFileName(const std::string& view, int frame, int frameCount) {
    // The frame number is padded to at least two digits, or to the width of frameCount. With 120
    // frames, frame 4 becomes "005" ("camera_frame005.png"); with 8 frames, frame 0 becomes "01".
    const int digits = std::max(2, static_cast<int>(std::to_string(frameCount).size()));
    std::string number = std::to_string(frame + 1);
    number.insert(0, static_cast<size_t>(std::max(0, digits - static_cast<int>(number.size()))), '0');
    return view + "_frame" + number + ".png";
}

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, DemoReport* reportOut) {
    DemoReport report;
    // Every exit, failures included, copies the report so far to the caller.
    const auto finish = [&](int code) {
        if (reportOut) *reportOut = report;
        return code;
    };
    const auto fail = [&](int code, const std::string& message) {
        err << "cullkit-demo: " << message << "\n";
        return finish(code);
    };
    // A worker count of zero or less selects the default.
    const int workers = options.workers > 0 ? options.workers : DefaultWorkers();
    report.workers = workers;
    report.occlusion = options.occlusion;
    report.frameCount = options.frames;

    // The places results go are checked first: a run that cannot keep its results fails at once.
    std::string error;
    const bool pictures = !options.outDir.empty();
    if (pictures && !PrepareFolder(options.outDir, error)) return fail(kExitIo, error);
    if (!options.captureDir.empty() && !PrepareFolder(options.captureDir, error)) return fail(kExitIo, error);
    // The report file is opened and truncated before any work, so an unwritable path fails at
    // once. It is filled in one write at the end or at a failure.
    std::ofstream json;
    if (!options.jsonPath.empty()) {
        json.open(options.jsonPath, std::ios::out | std::ios::trunc);
        if (!json) return fail(kExitIo, "cannot write the report file " + options.jsonPath);
    }
    const auto writeJson = [&]() -> bool {
        if (!json.is_open()) return true;
        json << ReportJson(report);
        json.flush();
        // This answers the stream's state after the flush, so a failed write shows up.
        return static_cast<bool>(json);
    };

    report.library = options.libraryPath.empty() ? DefaultLibraryPath() : options.libraryPath;
    const std::unique_ptr<Library> library = Library::Load(report.library, error);
    if (!library) return fail(kExitLibrary, error);
    // The traced exports are always fetched but only initialised with `reasons`; they are only
    // used when pictures are drawn as well.
    const Exports traced = cullkit_explain::TracedExports();
    if (options.reasons) {
        if (auto failure = InitializeLibrary(traced, &cullkit_explain::TracedResolver))
            return fail(kExitLibrary, "the traced build did not initialise: " + failure->typeName + ": " + failure->message);
    }

    // The total counts two runs per frame, the camera's and the sun's, matching `runs`; the local
    // lights are not counted.
    ProgressBar progress(err, options.progress, 2 * options.frames);
    progress.Show(0, "generating the city");
    SceneParameters parameters;
    parameters.seed = options.seed;
    parameters.instanceCount = options.instances;
    const auto generationStart = std::chrono::steady_clock::now();
    const GeneratedScene scene = GenerateScene(parameters);
    report.scene = DescribeScene(
        scene, std::chrono::duration<double>(std::chrono::steady_clock::now() - generationStart).count());
    // The bar is cleared first so the header is not printed over it.
    progress.Clear();
    PrintHeader(out, report);
    progress.Show(0, "laying the jobs");

    const DirectionalLight light;
    const Vec3 shine = vector_math::Normalize(light.direction);
    std::vector<Vec3> path;
    // The camera positions of every frame are drawn as the path on each map.
    for (int f = 0; f < options.frames; ++f) path.push_back(CameraOnPath(scene, f, options.frames).position);
    const Camera first = CameraOnPath(scene, 0, options.frames);
    // Both jobs are laid from frame 0's camera and re-aimed every frame after.
    ViewRunner cameraView("camera", scene, CameraView(first));
    ViewRunner lightView("light", scene, LightView(first, light));

    // These are indexed like scene.instances, which is the job index of the camera and sun views,
    // as SummariseOutputs and DrawOrderValues take them.
    std::vector<int32_t> keys(scene.instances.size());
    std::vector<uint8_t> hasMeshLod(scene.instances.size());
    std::vector<CullkitAABB> bounds(scene.instances.size());
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        keys[i] = scene.instances[i].key;
        hasMeshLod[i] = (scene.FlagsOf(i) & CULLKIT_RENDERER_HAS_MESH_LOD) ? 1 : 0;
        bounds[i] = scene.instances[i].bounds;
    }
    // The sun view's draw order spans this depth range along the light direction.
    const auto [lightNear, lightFar] = DepthRange(scene, shine);

    // The local lights stand around the camera's start, each view over the instances near it.
    std::vector<std::unique_ptr<ViewRunner>> lampViews;
    std::vector<ViewSetup> lampSetups;
    std::vector<std::vector<int32_t>> lampKeys;
    std::vector<std::vector<uint8_t>> lampMeshLod;
    // Each lamp's keys and mesh LOD marks are gathered in the order of lamp.instances, the
    // per-view order SummariseLocalLights takes.
    for (const LocalLight& lamp : LocalLightsAround(scene, first, options.localLights)) {
        lampSetups.push_back(LocalLightView(lamp, first));
        lampViews.push_back(std::make_unique<ViewRunner>("lamp", LocalLightJobInput(scene, lamp, lampSetups.back(), 0)));
        std::vector<int32_t> k;
        std::vector<uint8_t> m;
        for (int32_t i : lamp.instances) {
            k.push_back(keys[static_cast<size_t>(i)]);
            m.push_back(hasMeshLod[static_cast<size_t>(i)]);
        }
        lampKeys.push_back(std::move(k));
        lampMeshLod.push_back(std::move(m));
    }
    report.localLights = static_cast<int>(lampViews.size());

    // The camera and sun views finished so far; this drives the progress bar.
    int runs = 0;
    for (int f = 0; f < options.frames; ++f) {
        const Camera camera = CameraOnPath(scene, f, options.frames);
        FrameReport frame;
        frame.frame = f;
        frame.camera = camera;

        // Each view's setup and occlusion test for this frame.
        struct Prepared {
            ViewRunner* runner;
            bool isLight;
            ViewSetup setup;
            ViewFrame view;
            OcclusionTest test;
            std::unique_ptr<OcclusionDepthBuffer> depth;
            std::vector<CullkitAABB> outlined;
            std::string capturePath;
        };
        std::vector<Prepared> prepared;
        // The fixed order, camera then sun, matters: in a side-by-side run the first
        // prepared.size() results are mapped back to these entries by position.
        for (ViewRunner* runner : {&cameraView, &lightView}) {
            Prepared p;
            p.runner = runner;
            p.isLight = runner == &lightView;
            p.setup = p.isLight ? LightView(camera, light) : CameraView(camera);
            p.view.occlusion = options.occlusion;
            // The host's occlusion test for this view and frame; the map outlines its occluders.
            if (options.occlusion == "depth") {
                const auto buildStart = std::chrono::steady_clock::now();
                p.depth = std::make_unique<OcclusionDepthBuffer>(p.isLight ? LightDepthBuffer(scene, p.setup)
                                                                           : CameraDepthBuffer(scene, camera));
                p.view.occlusionBuildSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - buildStart).count();
                p.view.occludersDrawn = p.depth->occludersDrawn();
                p.test.depth = p.depth.get();
                // The light's buffer holds most of the buildings in its cascades: outlines would
                // cover its map. The camera's holds the few nearest, which hide the rest.
                if (!p.isLight)
                    for (int32_t k : p.depth->drawnOccluders()) p.outlined.push_back(scene.cityOccluders[static_cast<size_t>(k)]);
            } else if (options.occlusion == "towers") {
                // This is an analytic test against the scene's occluders: along the light
                // direction for the sun, from the camera position for the camera. With any other
                // option the test stays empty and any() is false.
                p.test.mayBeVisible = p.isLight ? DirectionalOcclusionTest(scene.occluders, shine)
                                                : PerspectiveOcclusionTest(scene.occluders, camera.position);
                p.view.occludersDrawn = static_cast<int32_t>(scene.occluders.size());
                p.outlined = scene.occluders;
            }
            p.view.view = runner->name();
            p.view.splitLabel = p.isLight ? "cascade" : "frustum";
            if (!options.captureDir.empty()) {
                std::string name = MapFileName(runner->name(), f, options.frames);
                // The last four characters ".png" become ".cap", so "light_frame03.png" turns into
                // "light_frame03.cap".
                name.replace(name.size() - 4, 4, ".cap");
                p.capturePath = (std::filesystem::path(options.captureDir) / name).string();
            }
            prepared.push_back(std::move(p));
        }

        // The frame's views side by side on the pool, as an engine schedules them; one after
        // another when a run is captured (a capture holds one job's run alone).
        const bool explain = pictures && options.reasons;
        // Explaining needs a capture of the camera or sun run, and a capture holds one job's run
        // alone, so either setting forces separate runs.
        const bool oneByOne = explain || !options.captureDir.empty();
        // Only filled when explaining, through Run's `keep` argument.
        std::vector<CaptureFile> captured(prepared.size());
        // Here the camera and sun views each run alone on all workers, then the lamps run side by
        // side without an occlusion test. viewsSeconds covers both parts, lampSeconds is not kept,
        // and threadsBusySeconds is left unset.
        if (oneByOne) {
            const auto framesStart = std::chrono::steady_clock::now();
            for (size_t k = 0; k < prepared.size(); ++k) {
                Prepared& p = prepared[k];
                progress.Show(runs + static_cast<int>(k), "frame " + std::to_string(f + 1) + ", " + p.runner->name() + " view");
                p.view.run = p.runner->Run(library->exports(), p.setup, p.test, workers, p.capturePath,
                                           explain ? &captured[k] : nullptr);
            }
            for (size_t l = 0; l < lampViews.size(); ++l) lampViews[l]->Prepare(lampSetups[l], {});
            double lampSeconds = 0.0;
            std::vector<ViewRunner*> lamps;
            for (auto& lamp : lampViews) lamps.push_back(lamp.get());
            frame.localLightRuns = RunViewsSideBySide(library->exports(), lamps, workers, lampSeconds);
            frame.viewsSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - framesStart).count();
        } else {
            // Camera, sun and lamps all go to one RunViewsSideBySide call, and the results come
            // back in the same order.
            progress.Show(runs, "frame " + std::to_string(f + 1) + ", views side by side");
            std::vector<ViewRunner*> all;
            for (Prepared& p : prepared) {
                p.runner->Prepare(p.setup, p.test);
                all.push_back(p.runner);
            }
            for (size_t l = 0; l < lampViews.size(); ++l) {
                lampViews[l]->Prepare(lampSetups[l], {});
                all.push_back(lampViews[l].get());
            }
            std::vector<RunResult> ran =
                RunViewsSideBySide(library->exports(), all, workers, frame.viewsSeconds, &frame.threadsBusySeconds);
            frame.sideBySide = true;
            for (size_t k = 0; k < prepared.size(); ++k) prepared[k].view.run = ran[k];
            frame.localLightRuns.assign(ran.begin() + static_cast<std::ptrdiff_t>(prepared.size()), ran.end());
        }
        frame.localLights = SummariseLocalLights(frame.localLightRuns, lampViews, lampKeys, lampMeshLod, lampSetups);
        // The frame is stored and the JSON written before failing, so the report shows the failing
        // frame.
        if (!frame.localLights.ok) {
            progress.Clear();
            report.ok = false;
            report.frames.push_back(frame);
            writeJson();
            return fail(kExitLibrary, "a local light's view of frame " + std::to_string(f + 1) +
                                          " failed: " + frame.localLights.failure);
        }

        for (size_t k = 0; k < prepared.size(); ++k) {
            Prepared& p = prepared[k];
            ViewRunner* runner = p.runner;
            const bool isLight = p.isLight;
            const ViewSetup& setup = p.setup;
            ViewFrame& view = p.view;
            const std::vector<CullkitAABB>& outlined = p.outlined;
            const std::unique_ptr<OcclusionDepthBuffer>& depth = p.depth;
            std::function<bool(const CullkitAABB&)> mayBeVisible = p.test.mayBeVisible;
            // A depth test is wrapped as a callable so the map is always given one form of test.
            // The pointer stays valid because `p.depth` lives until this frame ends.
            if (depth) {
                const OcclusionDepthBuffer* buffer = depth.get();
                mayBeVisible = [buffer](const CullkitAABB& box) { return buffer->MayBeVisible(box); };
            }
            CaptureFile& capturedRun = captured[k];
            // The failing view is stored and the JSON written before the exit.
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

            // The camera orders from its position over 0..farDistance; the sun orders along the
            // light direction over the city's depth range, grouped by split.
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
            // A mismatch does not stop the run: it only marks the report, and the exit code
            // reflects it at the end.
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
                // explain implies a one-by-one run with `keep` set, so capturedRun holds this
                // view's capture. The reasons come out one per instance of the traced run.
                if (explain) {
                    // Why each instance is hidden, from the library's traced build on the same
                    // bytes the product just culled.
                    const cullkit_explain::ExplainRun why = cullkit_explain::Explain(capturedRun, {}, traced, nullptr);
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
                // A write failure ends the demo with the I/O code, without writing the JSON.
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
    // The JSON is written after the summary; a failed write is reported as an I/O error.
    if (!writeJson()) return fail(kExitIo, "writing the report file " + options.jsonPath + " failed");
    // By this point report.ok can only have been cleared by a draw order sort, since every other
    // failure has already returned.
    if (!report.ok) return fail(kExitLibrary, "a draw order sorted by the library differs from std::sort");
    return finish(kExitOk);
}

}  // namespace cullkit_demo

// Small views on few workers, and many views side by side (cullkit-bench --small-views):
//
// - SmallViews: the camera and the sun's cascades over cities of 10,000 and 100,000 instances, with
//   the host's depth-buffer occlusion test on and off, run on one worker and on up to two (the run
//   planned from the view's size, PlanVisibilityRun), alternately in each iteration: the 2-worker
//   speed-up. The depth buffer is built once, before the runs; the occlusion context counts and
//   samples its time as the demo's does.
// - ManyViews: a frame of the default city's camera and sun (depth occlusion on) and 16 local-light
//   shadow views of 2,000 to 20,000 instances (no occlusion test), all side by side on the pool
//   (RunVisibilityJobs), on one thread and on two, alternately: the frame time.
// - OcclusionCallback: the boxes one run of a view asks about, answered by the depth buffer
//   directly and through the host's occlusion callback as the library calls it (the per-thread
//   counts and the demo's time sampling included): what the callback adds to each test.
// - RangeCost: one worker over a view of 20,000 instances in ranges of 16 to 1024 instances and in
//   one range, timed alternately: the fixed cost of a range, for the camera (split planes, no
//   spheres), the sun (planes and spheres) and a view without planes.
//
// Scenes as the other visibility benchmarks': seed 2024, the camera at frame 5 of 8 on its path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/depth_occlusion.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/local_lights.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene_generator.h"

namespace cullkit_bench {

namespace {

using namespace cullkit_host;

constexpr int kFrame = 5;
constexpr int kFrames = 8;
// The demo's sampling of the occlusion callback's time.
constexpr uint32_t kTimeOneCallIn = 16;
constexpr int kLocalLights = 16;
constexpr int32_t kDefaultCity = 200000;
constexpr int32_t kRangeCostInstances = 20000;

enum class View { Camera, Light, NoPlanes };
const char* ViewName(View view) {
    return view == View::Camera ? "camera" : view == View::Light ? "light" : "noplanes";
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double Seconds(F&& f) {
    const double start = Now();
    f();
    return Now() - start;
}

void Require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

// A laid view with its own occlusion context and depth buffer.
struct LaidView {
    ViewSetup setup;
    std::unique_ptr<OcclusionDepthBuffer> depth;
    std::unique_ptr<OcclusionContext> occlusion = std::make_unique<OcclusionContext>();
    std::unique_ptr<VisibilityJobBuffers> job;

    // Depth occlusion on (the buffer, called directly) or off (handle 0: no call).
    void SetOcclusion(bool on) {
        occlusion->depth = depth.get();
        occlusion->timeOneCallIn = kTimeOneCallIn;
        job->record().occlusionTestHandle = on ? occlusion->ToHandle() : 0;
    }
};

struct City {
    GeneratedScene scene;
    Camera camera;
    LaidView views[3];  // by View
};

// One city at a time stays laid.
City& CityOf(int32_t instances) {
    static std::unique_ptr<City> cached;
    if (!cached || static_cast<int32_t>(cached->scene.instances.size()) != instances) {
        cached.reset();
        auto c = std::make_unique<City>();
        SceneParameters parameters;
        parameters.seed = 2024;
        parameters.instanceCount = instances;
        c->scene = GenerateScene(parameters);
        c->camera = CameraOnPath(c->scene, kFrame, kFrames);
        c->views[0].setup = CameraView(c->camera);
        c->views[1].setup = LightView(c->camera, DirectionalLight{});
        c->views[2].setup = CameraView(c->camera);
        c->views[2].setup.splits = PackSplitPlanes({{}});  // one split without planes
        c->views[0].depth = std::make_unique<OcclusionDepthBuffer>(CameraDepthBuffer(c->scene, c->camera));
        c->views[1].depth = std::make_unique<OcclusionDepthBuffer>(LightDepthBuffer(c->scene, c->views[1].setup));
        for (LaidView& v : c->views) {
            v.job = std::make_unique<VisibilityJobBuffers>(MakeJobInput(c->scene, v.setup, 0));
            v.SetOcclusion(false);
            // Two runs bring the mesh LOD lists to their steady state.
            for (int k = 0; k < 2; ++k) Require(RunVisibilityJob(Product(), *v.job).ok(), "warm-up run");
        }
        cached = std::move(c);
    }
    return *cached;
}

double RunPlanned(LaidView& view, int workers) {
    bool ok = false;
    const double seconds = Seconds([&] {
        ok = RunVisibilityJob(Product(), *view.job, {.workers = workers, .rangeSize = kPlannedRangeSize}).ok();
    });
    Require(ok, "visibility job");
    return seconds;
}

// ---- SmallViews ---------------------------------------------------------------------------------------

void SmallViews(benchmark::State& state, int32_t n, View which, bool depth) {
    LaidView& view = CityOf(n).views[static_cast<int>(which)];
    view.SetOcclusion(depth);
    std::vector<double> one, two;
    for (auto _ : state) {
        one.push_back(RunPlanned(view, 1));
        two.push_back(RunPlanned(view, 2));
        state.SetIterationTime(two.back());
    }
    view.SetOcclusion(false);
    // Medians of the iterations: a run the machine's other work interrupts does not move them.
    std::sort(one.begin(), one.end());
    std::sort(two.begin(), two.end());
    const double o = one[one.size() / 2], t = two[two.size() / 2];
    const VisibilityRunPlan plan = PlanVisibilityRun(n, 2);
    state.counters["one_ns"] = o * 1e9 / n;
    state.counters["two_ns"] = t * 1e9 / n;
    state.counters["speedup"] = o / t;
    state.counters["planned_workers"] = plan.workers;
    state.counters["range"] = plan.rangeSize;
}

// ---- ManyViews -------------------------------------------------------------------------------------------

struct Frame {
    std::vector<LocalLight> lights;
    std::vector<std::unique_ptr<VisibilityJobBuffers>> lightJobs;
    int64_t instances = 0;
};

Frame& FrameOf(City& city) {
    static std::unique_ptr<Frame> cached;
    if (!cached) {
        auto f = std::make_unique<Frame>();
        f->lights = LocalLightsAround(city.scene, city.camera, Smoke() ? 2 : kLocalLights);
        for (const LocalLight& light : f->lights) {
            f->lightJobs.push_back(std::make_unique<VisibilityJobBuffers>(
                LocalLightJobInput(city.scene, light, LocalLightView(light, city.camera), 0)));
            f->instances += f->lightJobs.back()->instanceCount();
        }
        cached = std::move(f);
    }
    return *cached;
}

double RunFrame(City& city, Frame& frame, int threads) {
    std::vector<ViewJob> views;
    for (int v = 0; v < 2; ++v)
        views.push_back({city.views[v].job.get(), {.workers = threads, .rangeSize = kPlannedRangeSize}});
    for (auto& job : frame.lightJobs) views.push_back({job.get(), {.workers = threads, .rangeSize = kPlannedRangeSize}});
    std::vector<ViewJobResult> results;
    const double seconds = Seconds([&] { results = RunVisibilityJobs(Product(), views, threads); });
    for (const ViewJobResult& r : results) Require(r.report.ok(), "a view of the frame");
    return seconds;
}

void ManyViews(benchmark::State& state, int32_t n) {
    City& city = CityOf(n);
    Frame& frame = FrameOf(city);
    city.views[0].SetOcclusion(true);
    city.views[1].SetOcclusion(true);
    std::vector<double> one, two;
    for (auto _ : state) {
        one.push_back(RunFrame(city, frame, 1));
        two.push_back(RunFrame(city, frame, 2));
        state.SetIterationTime(two.back());
    }
    city.views[0].SetOcclusion(false);
    city.views[1].SetOcclusion(false);
    std::sort(one.begin(), one.end());
    std::sort(two.begin(), two.end());
    const double o = one[one.size() / 2], t = two[two.size() / 2];
    state.counters["one_ms"] = o * 1e3;
    state.counters["two_ms"] = t * 1e3;
    state.counters["speedup"] = o / t;
    state.counters["views"] = 2 + static_cast<double>(frame.lights.size());
    state.counters["light_instances"] = static_cast<double>(frame.instances);
}

// ---- OcclusionCallback -----------------------------------------------------------------------------------

void OcclusionCallback(benchmark::State& state, int32_t n, View which) {
    LaidView& view = CityOf(n).views[static_cast<int>(which)];
    // The boxes one run asks about, recorded through a test that answers as the buffer does.
    std::vector<CullkitAABB> asked;
    OcclusionContext recorder;
    const OcclusionDepthBuffer* buffer = view.depth.get();
    recorder.mayBeVisible = [&](const CullkitAABB& box) {
        asked.push_back(box);
        return buffer->MayBeVisible(box);
    };
    view.job->record().occlusionTestHandle = recorder.ToHandle();
    Require(RunVisibilityJob(Product(), *view.job).ok(), "recording run");
    view.SetOcclusion(false);

    OcclusionContext context;
    context.depth = buffer;
    context.timeOneCallIn = kTimeOneCallIn;
    const uint64_t handle = context.ToHandle();
    // As the library calls it: through a pointer to the host's function.
    volatile CullkitOcclusionTestFn callback = &OcclusionTestAABB;
    double direct = 0.0, called = 0.0;
    int64_t hiddenDirect = 0, hiddenCalled = 0;
    for (auto _ : state) {
        direct += Seconds([&] {
            hiddenDirect = 0;
            for (const CullkitAABB& box : asked) hiddenDirect += buffer->MayBeVisible(box) ? 0 : 1;
        });
        context.ResetCounts();
        called += Seconds([&] {
            hiddenCalled = 0;
            for (const CullkitAABB& box : asked) hiddenCalled += callback(handle, &box) ? 0 : 1;
        });
        benchmark::DoNotOptimize(hiddenDirect);
        benchmark::DoNotOptimize(hiddenCalled);
    }
    Require(hiddenDirect == hiddenCalled && context.Counts().hidden == hiddenCalled, "the callback's answers");
    const double boxes = static_cast<double>(asked.size()) * static_cast<double>(state.iterations());
    state.counters["boxes"] = static_cast<double>(asked.size());
    state.counters["query_ns"] = direct * 1e9 / boxes;
    state.counters["callback_ns"] = called * 1e9 / boxes;
    state.counters["overhead_ns"] = (called - direct) * 1e9 / boxes;
}

// ---- RangeCost ---------------------------------------------------------------------------------------------

void RangeCost(benchmark::State& state, View which, int32_t rangeSize) {
    LaidView& view = CityOf(kRangeCostInstances).views[static_cast<int>(which)];
    const int32_t n = view.job->instanceCount();
    const auto run = [&](int32_t size) {
        bool ok = false;
        const double seconds =
            Seconds([&] { ok = RunVisibilityJob(Product(), *view.job, {.workers = 1, .rangeSize = size}).ok(); });
        Require(ok, "visibility job");
        return seconds;
    };
    std::vector<double> ranged, whole;
    for (auto _ : state) {
        ranged.push_back(run(rangeSize));
        whole.push_back(run(n));
        state.SetIterationTime(ranged.back());
    }
    std::sort(ranged.begin(), ranged.end());
    std::sort(whole.begin(), whole.end());
    const double r = ranged[ranged.size() / 2], w = whole[whole.size() / 2];
    const double ranges = static_cast<double>((n + rangeSize - 1) / rangeSize);
    state.counters["ns_per_range"] = ranges > 1 ? (r - w) * 1e9 / (ranges - 1) : 0.0;
    state.counters["ns_per_instance"] = w * 1e9 / n;
}

// ---- WorkerJoin -------------------------------------------------------------------------------------------

// A view of 64 instances on one worker and on two (ranges of 32, so that both can take one),
// alternately: what a second worker costs a run before it saves anything. `idle`: the pool's thread
// has slept before each 2-worker run (a millisecond without runs, past its spin), as between the
// views of a frame that builds a depth buffer in between; else it is still spinning.
void WorkerJoin(benchmark::State& state, bool idle) {
    LaidView& view = CityOf(kRangeCostInstances).views[0];
    WorkStealingState stealing;
    const auto run = [&](int workers) {
        stealing.next = 0;
        stealing.count = 64;
        stealing.rangeSize = 32;
        bool ok = false;
        const double seconds = Seconds([&] {
            ok = RunVisibilityJob(Product(), *view.job, {.workers = workers, .rangeSize = 32, .stealing = &stealing}).ok();
        });
        Require(ok, "visibility job");
        return seconds;
    };
    std::vector<double> one, two;
    for (auto _ : state) {
        if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        two.push_back(run(2));
        one.push_back(run(1));
        state.SetIterationTime(two.back());
    }
    std::sort(one.begin(), one.end());
    std::sort(two.begin(), two.end());
    state.counters["join_ns"] = (two[two.size() / 2] - one[one.size() / 2]) * 1e9;
}

}  // namespace

void RegisterSmallViewBenchmarks() {
    const std::vector<int32_t> sizes = Smoke() ? std::vector<int32_t>{3000} : std::vector<int32_t>{10000, 100000};
    // Iterations per repetition: each alternates the two runs, and the counters are their medians.
    const int iterations = Smoke() ? 1 : 21;
    for (int32_t n : sizes)
        for (View view : {View::Camera, View::Light})
            for (bool depth : {false, true}) {
                const std::string name = std::string("SmallViews/") + ViewName(view) + "/n:" + std::to_string(n) +
                                         "/occlusion:" + (depth ? "depth" : "off");
                benchmark::RegisterBenchmark(name.c_str(), SmallViews, n, view, depth)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseManualTime()
                    ->Iterations(iterations);
            }
    const int32_t city = Smoke() ? 3000 : kDefaultCity;
    benchmark::RegisterBenchmark(("ManyViews/n:" + std::to_string(city)).c_str(), ManyViews, city)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(Smoke() ? 1 : 9);
    for (View view : {View::Camera, View::Light})
        benchmark::RegisterBenchmark((std::string("OcclusionCallback/") + ViewName(view) + "/n:" + std::to_string(city)).c_str(),
                                     OcclusionCallback, city, view)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(Smoke() ? 1 : 20);
    if (Smoke()) return;
    for (bool idle : {false, true})
        benchmark::RegisterBenchmark((std::string("WorkerJoin/") + (idle ? "asleep" : "spinning")).c_str(), WorkerJoin, idle)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->Iterations(101);
    for (View view : {View::Camera, View::Light, View::NoPlanes})
        for (int32_t size : {16, 64, 256, 1024})
            benchmark::RegisterBenchmark(
                (std::string("RangeCost/") + ViewName(view) + "/range:" + std::to_string(size)).c_str(), RangeCost,
                view, size)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime()
                ->Iterations(31);
}

// ---- Instructions per range ------------------------------------------------------------------------------

int32_t RunRangeCostScene(void (*mark)(const char* what, bool start)) {
    City& city = CityOf(kRangeCostInstances);
    for (View view : {View::Camera, View::Light, View::NoPlanes}) {
        LaidView& laid = city.views[static_cast<int>(view)];
        for (int32_t size : {16, kRangeCostInstances}) {
            const std::string what = std::string(ViewName(view)) + (size == kRangeCostInstances ? "/whole" : "/range:16");
            mark(what.c_str(), true);
            Require(RunVisibilityJob(Product(), *laid.job, {.workers = 1, .rangeSize = size}).ok(), "instruction run");
            mark(what.c_str(), false);
        }
    }
    return kRangeCostInstances;
}

}  // namespace cullkit_bench

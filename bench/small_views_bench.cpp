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
#include <span>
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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- SmallViews ---------------------------------------------------------------------------------------

// The planned run's worker calls' thread CPU time, summed (side by side with nothing beside it:
// the same plan as RunPlanned's).
double PlannedCpuSeconds(LaidView& view, int workers) {
    const ViewJob job{view.job.get(), {.workers = workers, .rangeSize = kPlannedRangeSize, .threadCpuTimes = true}};
    const std::vector<ViewJobResult> ran = RunVisibilityJobs(Product(), std::span(&job, 1), workers);
    Require(ran[0].report.ok(), "visibility job");
    double cpu = 0.0;
    for (const JobWorkers::CallTime& call : ran[0].calls) cpu += call.cpuSeconds;
    return cpu;
}

void SmallViews(benchmark::State& state, int32_t n, View which, bool depth) {
    LaidView& view = CityOf(n).views[static_cast<int>(which)];
    view.SetOcclusion(depth);
    std::vector<double> one, two, cpuOne, cpuTwo;
    for (auto _ : state) {
        one.push_back(RunPlanned(view, 1));
        two.push_back(RunPlanned(view, 2));
        state.SetIterationTime(two.back());
        // Untimed by the wall clock: the CPU the second worker adds, which other processes on the
        // machine do not change the way they change the wall time.
        cpuOne.push_back(PlannedCpuSeconds(view, 1));
        cpuTwo.push_back(PlannedCpuSeconds(view, 2));
    }
    view.SetOcclusion(false);
    state.counters["cpu_two_over_one"] = Median(cpuTwo) / Median(cpuOne);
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

struct FrameRun {
    double seconds = 0.0;
    std::vector<ThreadTimeline> threads;
    std::vector<ViewJobResult> views;
};

FrameRun RunFrame(City& city, Frame& frame, int threads, bool cpuTimes = false) {
    std::vector<ViewJob> views;
    const VisibilityRunOptions options{.workers = threads, .rangeSize = kPlannedRangeSize, .threadCpuTimes = cpuTimes};
    for (int v = 0; v < 2; ++v) views.push_back({city.views[v].job.get(), options});
    for (auto& job : frame.lightJobs) views.push_back({job.get(), options});
    FrameRun run;
    const double start = Now();
    run.views = RunVisibilityJobs(Product(), views, threads);
    const double end = Now();
    run.seconds = end - start;
    for (const ViewJobResult& r : run.views) Require(r.report.ok(), "a view of the frame");
    run.threads = FrameTimeline(run.views, start, end);
    return run;
}

void ManyViews(benchmark::State& state, int32_t n) {
    City& city = CityOf(n);
    Frame& frame = FrameOf(city);
    city.views[0].SetOcclusion(true);
    city.views[1].SetOcclusion(true);
    std::vector<double> one, two, idle;
    for (auto _ : state) {
        one.push_back(RunFrame(city, frame, 1).seconds);
        const FrameRun b = RunFrame(city, frame, 2);
        two.push_back(b.seconds);
        // Both threads' time outside the views' calls (a thread that ran none: the whole frame).
        double busy = 0.0;
        for (const ThreadTimeline& t : b.threads) busy += t.busySeconds;
        idle.push_back(2.0 * b.seconds - busy);
        state.SetIterationTime(two.back());
    }
    city.views[0].SetOcclusion(false);
    city.views[1].SetOcclusion(false);
    const double o = Median(one), t = Median(two);
    state.counters["one_ms"] = o * 1e3;
    state.counters["two_ms"] = t * 1e3;
    state.counters["speedup"] = o / t;
    state.counters["idle_ms"] = Median(idle) * 1e3;
    state.counters["views"] = 2 + static_cast<double>(frame.lights.size());
    state.counters["light_instances"] = static_cast<double>(frame.instances);
}

// ---- ManyViewsTimeline ----------------------------------------------------------------------------------

std::string g_timeline;

// The many-views frame's time, taken apart: each worker call's wall and thread CPU time on one
// thread and on two, the frames alternately. Per view: its CPU time on one thread and summed over
// its calls on two (more on two: the view's work itself got dearer, or a call found nothing left
// to do), its calls and its span on two. Per thread of the 2-thread frames: CPU time in calls,
// time in calls without the core (another process ran), idle before the first call, between
// calls and after the last. Medians over the iterations.
void ManyViewsTimeline(benchmark::State& state, int32_t n) {
    City& city = CityOf(n);
    Frame& frame = FrameOf(city);
    city.views[0].SetOcclusion(true);
    city.views[1].SetOcclusion(true);
    const int caller = WorkerSlot();
    const size_t viewCount = 2 + frame.lightJobs.size();
    std::vector<std::vector<double>> oneCpu(viewCount), twoCpu(viewCount), twoSpan(viewCount), twoCalls(viewCount);
    // [0] the calling thread, [1] the pool's
    std::vector<double> frameOne, frameTwo, cpu[2], stolen[2], before[2], between[2], after[2];
    for (auto _ : state) {
        const FrameRun a = RunFrame(city, frame, 1, true);
        const FrameRun b = RunFrame(city, frame, 2, true);
        frameOne.push_back(a.seconds);
        frameTwo.push_back(b.seconds);
        state.SetIterationTime(b.seconds);
        for (size_t v = 0; v < viewCount; ++v) {
            double one = 0.0, two = 0.0, first = 1e300, last = -1e300;
            for (const auto& c : a.views[v].calls) one += c.cpuSeconds;
            for (const auto& c : b.views[v].calls) {
                two += c.cpuSeconds;
                first = std::min(first, c.start);
                last = std::max(last, c.end);
            }
            oneCpu[v].push_back(one);
            twoCpu[v].push_back(two);
            twoSpan[v].push_back(last - first);
            twoCalls[v].push_back(static_cast<double>(b.views[v].calls.size()));
        }
        double seen[2][5] = {};
        for (const ThreadTimeline& t : b.threads) {
            double* f = seen[t.thread == caller ? 0 : 1];
            f[0] += t.busyCpuSeconds;
            f[1] += t.busySeconds - t.busyCpuSeconds;
            f[2] += t.idleBeforeSeconds;
            f[3] += t.idleBetweenSeconds;
            f[4] += t.idleAfterSeconds;
        }
        for (int k = 0; k < 2; ++k) {
            // A thread that ran no call was idle for the whole frame.
            if (seen[k][0] == 0.0 && seen[k][1] == 0.0) seen[k][4] = b.seconds;
            cpu[k].push_back(seen[k][0]);
            stolen[k].push_back(seen[k][1]);
            before[k].push_back(seen[k][2]);
            between[k].push_back(seen[k][3]);
            after[k].push_back(seen[k][4]);
        }
    }
    city.views[0].SetOcclusion(false);
    city.views[1].SetOcclusion(false);
    const double ms = 1e3;
    std::string text;
    char line[200];
    std::snprintf(line, sizeof line,
                  "\nMany-views frame taken apart (medians of %lld frames each, thread CPU time timed): 1 thread %.2f ms, "
                  "2 threads %.2f ms\n",
                  static_cast<long long>(state.iterations()), Median(frameOne) * ms, Median(frameTwo) * ms);
    text += line;
    std::snprintf(line, sizeof line, "%-7s %9s | %10s | %10s %10s %6s %7s\n", "view", "instances", "1 thr cpu",
                  "2 thr cpu", "2 thr span", "calls", "cpu 2/1");
    text += line;
    double sumOne = 0.0, sumTwo = 0.0;
    for (size_t v = 0; v < viewCount; ++v) {
        const int32_t instances = v < 2 ? city.views[v].job->instanceCount() : frame.lightJobs[v - 2]->instanceCount();
        const double o = Median(oneCpu[v]), t = Median(twoCpu[v]);
        sumOne += o;
        sumTwo += t;
        std::snprintf(line, sizeof line, "%-7s %9d | %7.3f ms | %7.3f ms %7.3f ms %6.0f %6.2fx\n",
                      v == 0 ? "camera" : v == 1 ? "sun" : ("lamp " + std::to_string(v - 2)).c_str(), instances, o * ms,
                      t * ms, Median(twoSpan[v]) * ms, Median(twoCalls[v]), t / o);
        text += line;
    }
    std::snprintf(line, sizeof line, "%-7s %9s | %7.3f ms | %7.3f ms %18s %6.2fx\n", "all", "", sumOne * ms, sumTwo * ms,
                  "", sumTwo / sumOne);
    text += line;
    for (int k = 0; k < 2; ++k) {
        std::snprintf(line, sizeof line,
                      "%s thread: cpu in calls %.3f ms, in calls without the core %.3f ms; idle before %.3f, between "
                      "%.3f, after %.3f ms\n",
                      k == 0 ? "calling" : "pool   ", Median(cpu[k]) * ms, Median(stolen[k]) * ms, Median(before[k]) * ms,
                      Median(between[k]) * ms, Median(after[k]) * ms);
        text += line;
    }
    g_timeline = text;
    state.counters["one_ms"] = Median(frameOne) * ms;
    state.counters["two_ms"] = Median(frameTwo) * ms;
    state.counters["cpu_two_over_one"] = sumTwo / sumOne;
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

const std::string& ManyViewsTimelineText() { return g_timeline; }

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
    benchmark::RegisterBenchmark(("ManyViewsTimeline/n:" + std::to_string(city)).c_str(), ManyViewsTimeline, city)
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

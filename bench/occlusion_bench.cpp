// The host's depth-buffer occlusion test on the demo's default city (cullkit-bench --occlusion):
// what building the buffer costs per view and frame on one thread, what answering one box costs,
// what the visibility job costs with the test on against off, and how many instances the test
// hides against the towers-only test it replaces.
//
// Scene and views as the visibility benchmarks': seed 2024, camera at frame 5 of 8 of its path, the
// camera view and the sun's four-cascade view.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene_generator.h"

namespace cullkit_bench {

namespace {

using namespace cullkit_host;

constexpr int kFrame = 5;
constexpr int kFrames = 8;
constexpr int32_t kRangeSize = 1024;
// The demo's default city.
constexpr int32_t kDefaultCity = 200000;

enum class View { Camera, Light };
const char* ViewName(View view) { return view == View::Camera ? "camera" : "light"; }

struct OcclusionScene {
    GeneratedScene scene;
    Camera camera;
    ViewSetup views[2];
    std::unique_ptr<VisibilityJobBuffers> jobs[2];
    OcclusionContext occlusion;  // the jobs' occlusion handle
};

OcclusionScene& SceneOf(int32_t instances) {
    static std::unique_ptr<OcclusionScene> cached;
    if (!cached || static_cast<int32_t>(cached->scene.instances.size()) != instances) {
        cached.reset();
        auto s = std::make_unique<OcclusionScene>();
        SceneParameters parameters;
        parameters.seed = 2024;
        parameters.instanceCount = instances;
        s->scene = GenerateScene(parameters);
        s->camera = CameraOnPath(s->scene, kFrame, kFrames);
        s->views[0] = CameraView(s->camera);
        s->views[1] = LightView(s->camera, DirectionalLight{});
        for (int v = 0; v < 2; ++v)
            s->jobs[v] = std::make_unique<VisibilityJobBuffers>(MakeJobInput(s->scene, s->views[v], s->occlusion.ToHandle()));
        cached = std::move(s);
    }
    return *cached;
}

OcclusionDepthBuffer BuildBuffer(const OcclusionScene& s, View view) {
    return view == View::Camera ? CameraDepthBuffer(s.scene, s.camera) : LightDepthBuffer(s.scene, s.views[1]);
}

std::function<bool(const CullkitAABB&)> TowersOnly(const OcclusionScene& s, View view) {
    if (view == View::Camera) return PerspectiveOcclusionTest(s.scene.occluders, s.camera.position);
    const DirectionalLight light;
    return DirectionalOcclusionTest(s.scene.occluders, light.direction);
}

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The calling thread's processor time for f: every run here is on one worker, the calling thread,
// and on a machine shared with other work the time it is scheduled out would swamp the figures.
template <class F>
double Seconds(F&& f) {
    const double start = ThreadSeconds();
    f();
    return ThreadSeconds() - start;
}

// Runs the view's job on one worker with `test` as the occlusion callback (null: handle 0, no
// test); answers the seconds and counts the calls and "hidden" answers.
double RunJobWith(OcclusionScene& s, View view, const std::function<bool(const CullkitAABB&)>* test,
                  int64_t& calls, int64_t& hidden) {
    VisibilityJobBuffers& job = *s.jobs[static_cast<int>(view)];
    std::atomic<int64_t> hiddenCount{0};
    s.occlusion.calls = 0;
    if (test) {
        s.occlusion.mayBeVisible = [test, &hiddenCount](const CullkitAABB& box) {
            const bool visible = (*test)(box);
            if (!visible) hiddenCount.fetch_add(1, std::memory_order_relaxed);
            return visible;
        };
    }
    job.record().occlusionTestHandle = test ? s.occlusion.ToHandle() : 0;
    JobRun run;
    run.job = JobId::InstanceVisibility;
    run.record = &job.record();
    run.count = job.instanceCount();
    run.workers = 1;
    run.rangeSize = kRangeSize;
    bool ok = true;
    const double seconds = Seconds([&] { ok = RunJob(Product(), run).ok(); });
    if (!ok) {
        std::fprintf(stderr, "visibility job failed\n");
        std::exit(1);
    }
    calls = s.occlusion.calls.load();
    hidden = hiddenCount.load();
    s.occlusion.mayBeVisible = nullptr;
    return seconds;
}

// Building the buffer for the view and frame, on one thread.
void Build(benchmark::State& state, int32_t n, View view) {
    OcclusionScene& s = SceneOf(n);
    int32_t drawn = 0, candidates = 0;
    for (auto _ : state) {
        const OcclusionDepthBuffer buffer = BuildBuffer(s, view);
        drawn = buffer.occludersDrawn();
        candidates = buffer.occluderCandidates();
        benchmark::DoNotOptimize(&buffer);
    }
    state.counters["occluders_drawn"] = drawn;
    state.counters["candidates"] = candidates;
}

// Answering the boxes the job asks about (recorded from one run), back to back, one thread.
void Query(benchmark::State& state, int32_t n, View view) {
    OcclusionScene& s = SceneOf(n);
    const OcclusionDepthBuffer buffer = BuildBuffer(s, view);
    std::vector<CullkitAABB> asked;
    const std::function<bool(const CullkitAABB&)> record = [&asked](const CullkitAABB& box) {
        asked.push_back(box);
        return true;
    };
    int64_t calls = 0, hidden = 0;
    RunJobWith(s, view, &record, calls, hidden);
    int64_t hiddenBoxes = 0;
    for (auto _ : state) {
        hiddenBoxes = 0;
        for (const CullkitAABB& box : asked) hiddenBoxes += buffer.MayBeVisible(box) ? 0 : 1;
        benchmark::DoNotOptimize(hiddenBoxes);
    }
    const double boxes = static_cast<double>(asked.size());
    state.counters["boxes"] = boxes;
    state.counters["hidden"] = static_cast<double>(hiddenBoxes);
    state.counters["ns_per_box"] = benchmark::Counter(boxes, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

// The job on one worker with no occlusion test, with the towers-only test and with the depth
// buffer (built every iteration, as a frame does), timed alternately in each iteration, in the
// thread's processor time.
void Job(benchmark::State& state, int32_t n, View view) {
    OcclusionScene& s = SceneOf(n);
    const std::function<bool(const CullkitAABB&)> towers = TowersOnly(s, view);
    double off = 0.0, withTowers = 0.0, withDepth = 0.0, build = 0.0;
    int64_t calls = 0, hiddenTowers = 0, hiddenDepth = 0, depthCalls = 0;
    for (auto _ : state) {
        int64_t c = 0, h = 0;
        off += RunJobWith(s, view, nullptr, c, h);
        withTowers += RunJobWith(s, view, &towers, calls, hiddenTowers);
        std::unique_ptr<OcclusionDepthBuffer> buffer;
        const double buildSeconds = Seconds([&] { buffer = std::make_unique<OcclusionDepthBuffer>(BuildBuffer(s, view)); });
        const OcclusionDepthBuffer* b = buffer.get();
        const std::function<bool(const CullkitAABB&)> depth = [b](const CullkitAABB& box) { return b->MayBeVisible(box); };
        const double jobSeconds = RunJobWith(s, view, &depth, depthCalls, hiddenDepth);
        build += buildSeconds;
        withDepth += jobSeconds;
        state.SetIterationTime(buildSeconds + jobSeconds);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["off_ns_per_inst"] = off * 1e9 / (runs * n);
    state.counters["depth_ns_per_inst"] = withDepth * 1e9 / (runs * n);
    state.counters["build_ms"] = build * 1e3 / runs;
    // What each occlusion call adds to the job: the host call, the callback and the query.
    state.counters["ns_per_tested_box"] =
        depthCalls > 0 ? (withDepth - off) * 1e9 / (runs * static_cast<double>(depthCalls)) : 0.0;
    state.counters["towers_ns_per_box"] =
        calls > 0 ? (withTowers - off) * 1e9 / (runs * static_cast<double>(calls)) : 0.0;
    state.counters["tested"] = static_cast<double>(depthCalls);
    state.counters["hidden_depth"] = static_cast<double>(hiddenDepth);
    state.counters["hidden_towers"] = static_cast<double>(hiddenTowers);
    state.counters["hidden_ratio"] =
        hiddenTowers > 0 ? static_cast<double>(hiddenDepth) / static_cast<double>(hiddenTowers) : 0.0;
}

}  // namespace

void RegisterOcclusionBenchmarks() {
    const int32_t n = Smoke() ? 3000 : kDefaultCity;
    for (View view : {View::Camera, View::Light}) {
        const std::string prefix = std::string("Occlusion/") + ViewName(view) + "/n:" + std::to_string(n);
        benchmark::RegisterBenchmark((prefix + "/build").c_str(), Build, n, view)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((prefix + "/query").c_str(), Query, n, view)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((prefix + "/job").c_str(), Job, n, view)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
}

}  // namespace cullkit_bench

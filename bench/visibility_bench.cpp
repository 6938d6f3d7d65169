// The visibility job on generated cities, against the memory limit of its access pattern.
//
// Job: the product library's entry driven by the reference host (RunJob) over a city from the
// demo's generator, on the camera view (one split, LOD group and mesh LOD cross-fades on, the mesh
// LOD fade lists in use) and on the sun's four-cascade shadow view; and on the wide view of
// bench/wide_view.cpp, a field of its own where the planes keep half. The host's occlusion test is
// off: it is the host's own cost, not the library's. Runs repeat on the same laid job, so from the
// second run on the mesh LOD lists are in their steady state.
//
// Limit: a host kernel that touches, for every instance, exactly the per-instance bytes the job
// touched for it in the same run (instance map, shared lookups, flags, layer, scene mask, view and
// extra bits, bounds, LOD word and group record, mesh LOD settings and info, the two state lists)
// in the job's order, and writes the output bytes the job wrote, with no decisions: which bytes an
// instance touches is read from a plan made by tracing the job once. Like the job it asks for each
// instance's scattered lines (sparse entry, visibility byte) a few instances ahead. Per-view
// constants (planes, spheres, safety version words) stay in L1 and are left out. The ratio
// job / limit is what the job's logic and checks cost over moving its data.
//
// The limit kernel is frozen: LimitRange stays as it was when the job first read nothing before
// its checks (December 2026), whatever the job does since. It must not follow the job's changes
// (its own prefetch distance, its order of touches), or the ratio would measure nothing. Only the
// plan follows the job: which bytes an instance touches is what the rules say, traced from the
// job's checks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene_generator.h"

namespace cullkit_bench {

namespace {

using namespace cullkit_host;

// Job indices per work-stealing range: large enough that the host's per-range calls (the range
// counter and the patch record under its lock) stay far below a nanosecond per instance.
constexpr int32_t kRangeSize = 1024;

// The camera's place on its path: inside the city, looking across it.
constexpr int kCameraFrame = 5;
constexpr int kCameraFrames = 8;

// Instances traced per host run while the plan is made (bounds the memory of the check records).
constexpr int32_t kTraceChunk = 1 << 15;

// Wide: the wide view of bench/wide_view.cpp, a scene of its own, laid beside the city's.
enum class View { Camera, Shadow, Wide };
constexpr View kViews[] = {View::Camera, View::Shadow, View::Wide};
const char* ViewName(View view) { return view == View::Camera ? "camera" : view == View::Shadow ? "shadow" : "wide"; }

// What the job touched for one instance, besides the instance map and shared lookups, the flags
// and the visibility byte, which it touches for every instance.
enum Touch : uint16_t {
    kTouchLayer = 1 << 0,
    kTouchSceneMask = 1 << 1,
    kTouchViewBit = 1 << 2,
    kTouchBounds = 1 << 3,
    kTouchLodWord = 1 << 4,
    kTouchLodGroup = 1 << 5,
    kTouchExtraBit = 1 << 6,
    kTouchMeshLodSettings = 1 << 7,
    kTouchMeshLodInfo = 1 << 8,
    kTouchLastLevel = 1 << 9,
    kTouchFadeState = 1 << 10,
    kWriteLevelAndFade = 1 << 11,
};

struct LaidView {
    std::unique_ptr<VisibilityJobBuffers> job;
    std::vector<uint16_t> plan;  // by job index
};

struct BenchScene {
    int32_t instanceCount = 0;
    LaidView views[3];
};

RunReport RunVisibility(VisibilityJobBuffers& job, int workers, WorkStealingState* stealing = nullptr) {
    return RunVisibilityJob(Product(), job, {.workers = workers, .rangeSize = kRangeSize, .stealing = stealing});
}

void Require(const RunReport& report, const char* what) {
    if (report.ok()) return;
    std::fprintf(stderr, "%s failed: %s: %s\n", what, report.failures[0].typeName.c_str(),
                 report.failures[0].message.c_str());
    std::exit(1);
}

// Traces which per-instance buffers the job reads for each instance: with every view stale and the
// host's checks recording instead of raising, each checked access reports its buffer, and every
// instance's first access is its instance map entry. The two state lists carry no handle; they
// are read exactly when the mesh LOD fade path runs (last level) and, past a stored level, when
// the LOD cross-fade was 255 (fade state), which the written cross-fade byte tells in a run where
// no fade advances.
std::vector<uint16_t> TracePlan(VisibilityJobBuffers& job) {
    const int32_t n = job.instanceCount();
    std::vector<uint16_t> plan(static_cast<size_t>(n), 0);
    const std::vector<uint8_t> lastLevels(job.meshLodLastLevels().begin(), job.meshLodLastLevels().end());

    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b) job.MakeStale(static_cast<JobBuffer>(b));
    SetStalePolicy(StalePolicy::Return);
    for (int32_t begin = 0; begin < n; begin += kTraceChunk) {
        const int32_t end = std::min(n, begin + kTraceChunk);
        ClearSafetyCheckCalls();
        WorkStealingState stealing;
        stealing.script = std::vector<std::pair<int32_t, int32_t>>{{begin, end}};
        Require(RunVisibility(job, 1, &stealing), "tracing run");
        int32_t i = begin - 1;
        for (const SafetyCheckCall& call : SafetyCheckCalls()) {
            uint16_t touch = 0;
            switch (BufferOfHostTag(call.handle.hostTag)) {
                case JobBuffer::InstanceDense: ++i; break;
                case JobBuffer::SharedLayers: touch = kTouchLayer; break;
                case JobBuffer::InstanceSceneMasks: touch = kTouchSceneMask; break;
                case JobBuffer::InstanceViewBits: touch = kTouchViewBit; break;
                case JobBuffer::InstanceBounds: touch = kTouchBounds; break;
                case JobBuffer::SharedLodMasks: touch = kTouchLodWord; break;
                case JobBuffer::LodGroups: touch = kTouchLodGroup; break;
                case JobBuffer::InstanceExtraBits: touch = kTouchExtraBit; break;
                case JobBuffer::InstanceMeshLodSettings: touch = kTouchMeshLodSettings; break;
                case JobBuffer::SharedMeshLodInfo: touch = kTouchMeshLodInfo; break;
                case JobBuffer::MeshLodLevels: touch = kWriteLevelAndFade; break;
                default: break;  // the lookups, flags and visibility byte of every instance; view constants
            }
            if (i >= begin && i < end) plan[static_cast<size_t>(i)] |= touch;
        }
    }
    ClearSafetyCheckCalls();
    SetStalePolicy(StalePolicy::Raise);
    // The views were issued at the version before the bump: step back to it.
    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b)
        __atomic_fetch_sub(job.versionNode(static_cast<JobBuffer>(b)), kVersionStep, __ATOMIC_RELAXED);

    const CullkitInstanceVisibilityJob& record = job.record();
    const bool fadePath = record.appendCrossFadeBit != 0 && record.meshLodCrossFade != 0;
    const auto* dense = static_cast<const int32_t*>(record.instanceMap.dense.data);
    for (int32_t i = 0; i < n; ++i) {
        uint16_t& touch = plan[static_cast<size_t>(i)];
        if (!fadePath || (touch & kTouchMeshLodSettings) == 0) continue;
        touch |= kTouchLastLevel;
        if (lastLevels[static_cast<size_t>(i)] != 255 && job.crossFadeValue(dense[i]) == 255) touch |= kTouchFadeState;
    }
    return plan;
}

LaidView LayView(const VisibilityJobInput& input) {
    LaidView laid;
    laid.job = std::make_unique<VisibilityJobBuffers>(input);
    // Two runs bring the mesh LOD lists to their steady state (the first stores every level).
    Require(RunVisibility(*laid.job, 1), "warm-up run");
    Require(RunVisibility(*laid.job, 1), "warm-up run");
    laid.plan = TracePlan(*laid.job);
    return laid;
}

// The wide view, with its shares printed once: inside the view volume (a box inside every
// plane's half-space, as the planes test it) and drawn (a nonzero visibility byte).
LaidView LayWideView(int32_t instanceCount) {
    const VisibilityJobInput input = WideViewInput(instanceCount);
    LaidView laid = LayView(input);
    const std::vector<WorldPlane> planes = FrustumPlanes(WideViewCamera());
    int64_t inside = 0, drawn = 0;
    for (const InstanceInput& instance : input.instances) {
        bool in = true;
        for (const WorldPlane& p : planes) {
            const float* c = instance.bounds.center;
            const float* e = instance.bounds.extents;
            const float reach = std::fabs(p.normal.x) * e[0] + std::fabs(p.normal.y) * e[1] + std::fabs(p.normal.z) * e[2];
            in = in && p.normal.x * c[0] + p.normal.y * c[1] + p.normal.z * c[2] + p.distance + reach >= 0.0f;
        }
        inside += in;
        drawn += laid.job->visibilityMask(instance.key) != 0;
    }
    std::fprintf(stderr, "wide view, %d instances: %.1f%% inside the view volume, %.1f%% drawn\n", instanceCount,
                 100.0 * static_cast<double>(inside) / instanceCount, 100.0 * static_cast<double>(drawn) / instanceCount);
    return laid;
}

// One scene at a time stays laid: the 4M city with both views takes about a gigabyte.
BenchScene& SceneOf(int32_t instanceCount) {
    static std::unique_ptr<BenchScene> cached;
    if (!cached || cached->instanceCount != instanceCount) {
        cached.reset();
        SceneParameters parameters;
        parameters.seed = 2024;
        parameters.instanceCount = instanceCount;
        const GeneratedScene scene = GenerateScene(parameters);
        auto laid = std::make_unique<BenchScene>();
        laid->instanceCount = instanceCount;
        const Camera camera = CameraOnPath(scene, kCameraFrame, kCameraFrames);
        laid->views[0] = LayView(CameraViewInput(scene, camera, 0));
        laid->views[1] = LayView(LightViewInput(scene, camera, DirectionalLight{}, 0));
        laid->views[2] = LayWideView(instanceCount);
        cached = std::move(laid);
    }
    return *cached;
}

// ---- The limit kernel -----------------------------------------------------------------------------

template <class T>
inline T Load(const void* address) {
    T value;
    __builtin_memcpy(&value, address, sizeof(T));
    return value;
}

struct LimitInputs {
    const int32_t *dense, *instanceSparse, *values, *sharedSparse;
    const uint8_t *flags, *layers;
    const uint64_t *sceneMasks, *viewBits, *extraBits;
    const CullkitAABB* bounds;
    const uint32_t* lodWords;
    const CullkitLodGroupRecord* groups;
    const CullkitMeshLodSettings* meshSettings;
    const CullkitMeshLodInfo* meshInfo;
    const uint8_t *lastLevels, *fadeStates;
    uint8_t *visibility, *levels, *fades;
    const uint16_t* plan;
};

LimitInputs InputsOf(LaidView& laid) {
    const CullkitInstanceVisibilityJob& r = laid.job->record();
    LimitInputs in{};
    in.dense = static_cast<const int32_t*>(r.instanceMap.dense.data);
    in.instanceSparse = static_cast<const int32_t*>(r.instanceMap.sparse.data);
    in.values = static_cast<const int32_t*>(r.instanceMap.values.data);
    in.sharedSparse = static_cast<const int32_t*>(r.sharedSet.sparse.data);
    in.flags = static_cast<const uint8_t*>(r.sharedRendererFlags.data);
    in.layers = static_cast<const uint8_t*>(r.sharedLayers.data);
    in.sceneMasks = static_cast<const uint64_t*>(r.instanceSceneMasks.data);
    in.viewBits = r.instanceViewBits.words;
    in.extraBits = r.instanceExtraBits.words;
    in.bounds = static_cast<const CullkitAABB*>(r.instanceBounds.data);
    in.lodWords = static_cast<const uint32_t*>(r.sharedLodMasks.data);
    in.groups = static_cast<const CullkitLodGroupRecord*>(r.lodGroups.list->data);
    in.meshSettings = static_cast<const CullkitMeshLodSettings*>(r.instanceMeshLodSettings.data);
    in.meshInfo = static_cast<const CullkitMeshLodInfo*>(r.sharedMeshLodInfo.data);
    in.lastLevels = static_cast<const uint8_t*>(r.meshLodLastLevels.data);
    in.fadeStates = static_cast<const uint8_t*>(r.meshLodFadeStates.data);
    in.visibility = static_cast<uint8_t*>(r.visibilityMasks.data);
    in.levels = static_cast<uint8_t*>(r.meshLodLevels.data);
    in.fades = static_cast<uint8_t*>(r.crossFadeValues.data);
    in.plan = laid.plan.data();
    return in;
}

// The job's prefetch distance when the kernel was frozen; not to follow later changes of the job's.
constexpr int32_t kLimitPrefetchDistance = 16;

// Job indices begin .. end - 1. Frozen (see the top of this file). The plan is a sequential stream, so its branches resolve early
// and cost what the job's own predictable branches cost; the loads they guard are the job's. The
// loaded bytes are folded into the written ones, so no load is dead, with as few instructions as
// that takes: in a loop bound by the latency of its scattered loads, fewer instructions per
// instance keep more instances in flight.
void LimitRange(const LimitInputs& in, int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
        // The scattered lines asked for ahead, as the job asks for them (a kernel without it is
        // slower, and would flatter the job).
        if (i + kLimitPrefetchDistance < end) {
            const int32_t ahead = in.dense[i + kLimitPrefetchDistance];
            __builtin_prefetch(in.instanceSparse + ahead);
            __builtin_prefetch(in.visibility + ahead, 1);
        }
        const uint32_t plan = in.plan[i];
        const int32_t pos = in.dense[i];
        const int32_t s = in.instanceSparse[pos];
        const int32_t v = in.values[s];
        const int32_t d = in.sharedSparse[v];
        uint64_t fold = in.flags[2 * d + 1];
        if (plan & kTouchLayer) fold += in.layers[4 * d];
        if (plan & kTouchSceneMask) fold += in.sceneMasks[i];
        if (plan & kTouchViewBit) fold += in.viewBits[i >> 6];
        if (plan & kTouchBounds) {
            const auto* box = reinterpret_cast<const uint8_t*>(in.bounds + i);
            fold += Load<uint64_t>(box) + Load<uint64_t>(box + 8) + Load<uint64_t>(box + 16);
        }
        if (plan & kTouchLodWord) {
            const uint32_t w = in.lodWords[d];
            fold += w;
            if (plan & kTouchLodGroup) {
                // The fields the LOD walk reads, on both lines of the record: reference point,
                // level ends and fade widths, progress flags and forced mask.
                const auto* g = reinterpret_cast<const uint8_t*>(in.groups + (w >> 8));
                fold += Load<uint64_t>(g) + Load<uint64_t>(g + 16) + Load<uint64_t>(g + 48) + Load<uint64_t>(g + 84);
            }
        }
        if (plan & kTouchExtraBit) fold += in.extraBits[i >> 6];
        if (plan & kTouchMeshLodSettings) fold += Load<uint64_t>(in.meshSettings + i);
        if (plan & kTouchMeshLodInfo) fold += Load<uint64_t>(in.meshInfo + d);
        if (plan & kTouchLastLevel) fold += in.lastLevels[i];
        if (plan & kTouchFadeState) fold += in.fadeStates[i];
        const auto byte = static_cast<uint8_t>(fold ^ (fold >> 32));
        in.visibility[pos] = byte;
        if (plan & kWriteLevelAndFade) {
            in.levels[pos] = byte;
            in.fades[pos] = byte;
        }
    }
}

// Same work distribution as the host's runs: ranges of kRangeSize from one shared counter, the
// calling thread as worker 0.
void RunLimit(const LimitInputs& in, int32_t count, int workers) {
    std::atomic<int32_t> next{0};
    auto work = [&] {
        for (;;) {
            const int32_t begin = next.fetch_add(kRangeSize, std::memory_order_relaxed);
            if (begin >= count) break;
            LimitRange(in, begin, std::min(count, begin + kRangeSize));
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

// ---- Benchmarks -------------------------------------------------------------------------------------

template <class F>
double Seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs the job and then the limit kernel on the same worker count: on a machine
// shared with other work the two see the same conditions, and their ratio holds still when the
// absolute times do not. The benchmark's time is the job's; the counters give both per instance
// and the ratio. The kernel writes over the outputs, which the job never reads.
void VisibilityJob(benchmark::State& state, int32_t n, View view, int workers) {
    LaidView& laid = SceneOf(n).views[static_cast<int>(view)];
    const LimitInputs inputs = InputsOf(laid);
    double job = 0.0, limit = 0.0;
    for (auto _ : state) {
        bool ok = true;
        const double jobSeconds = Seconds([&] { ok = RunVisibility(*laid.job, workers).ok(); });
        if (!ok) state.SkipWithError("visibility job failed");
        limit += Seconds([&] { RunLimit(inputs, n, workers); });
        job += jobSeconds;
        state.SetIterationTime(jobSeconds);
    }
    state.SetItemsProcessed(state.iterations() * n);
    const double instances = static_cast<double>(state.iterations()) * n;
    state.counters["job_ns"] = job * 1e9 / instances;
    state.counters["limit_ns"] = limit * 1e9 / instances;
    state.counters["job/limit"] = job / limit;
}

}  // namespace

void RegisterVisibilityBenchmarks() {
    const std::vector<int32_t> sizes =
        Smoke() ? std::vector<int32_t>{3000} : std::vector<int32_t>{10000, 100000, 1000000, 4000000};
    for (int32_t n : sizes) {
        for (View view : kViews) {
            for (int workers : {1, 2}) {
                const std::string name = std::string("Visibility/") + ViewName(view) + "/n:" + std::to_string(n) +
                                         "/workers:" + std::to_string(workers);
                benchmark::RegisterBenchmark(name.c_str(), VisibilityJob, n, view, workers)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime();
            }
        }
    }
}

// ---- Instructions per instance --------------------------------------------------------------------

// Lays the fixed scene and runs each view's job `repeat` times on one worker between the markers
// `mark` calls (callgrind's instrumentation switches); answers the instance count.
int32_t RunInstructionScene(void (*mark)(const char* what, bool start), int32_t instances, int repeat) {
    const int32_t n = instances;
    BenchScene& scene = SceneOf(n);
    for (View view : kViews) {
        LaidView& laid = scene.views[static_cast<int>(view)];
        mark(ViewName(view), true);
        for (int r = 0; r < repeat; ++r) Require(RunVisibility(*laid.job, 1), "instruction run");
        mark(ViewName(view), false);
    }
    return n;
}

}  // namespace cullkit_bench

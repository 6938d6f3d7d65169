// cullkit-soak: the demo's city culled frame after frame on the worker pool while the host injects
// faults at random, as an engine's frames go on while buffers are released, checks refuse and
// allocations fail. Every frame is checked against a fault-free run of the same views:
//
//   - a view the frame's fault did not touch writes exactly the fault-free bytes (outputs and mesh
//     LOD state lists), makes as many occlusion tests and raises nothing;
//   - the touched view ends either as the fault-free run did or in the injected exception only,
//     and every byte it wrote is the fault-free byte (no torn or wrong output, whatever the
//     workers were doing when the fault came);
//   - the draw order sorted through the block sort and merge equals std::sort, or, when its
//     scratch allocation was refused, the merge raised and nothing else did.
//
// The process's resident memory is sampled at a tenth of the run and at its end, and a watchdog
// ends the process when one frame runs longer than the hang limit.
//
//   cullkit-soak [--instances N] [--frames N] [--workers N] [--poses N] [--seed N] [--lib PATH]
//                [--rss-growth-mib N] [--hang-seconds N]
//
// Exit codes: 0 every frame held and memory stayed within the limit, 1 a frame broke a property or
// memory grew past the limit, 3 a hang, 4 bad arguments or a library that cannot be loaded.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cullkit_host/duties.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/record_views.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene_generator.h"

using namespace cullkit_host;

namespace {

struct Arguments {
    std::string library;
    int32_t instances = 200000;
    int frames = 10000;
    int workers = 4;
    int poses = 16;
    uint32_t seed = 1;
    int rssGrowthMib = 16;
    int hangSeconds = 10;
};

// The faults a frame may carry; one per frame at most.
enum class Fault {
    None,
    OcclusionRaise,  // the occlusion test of one view raises through the host at its k-th call
    CheckRaise,      // a buffer's every access goes to the host's check, whose k-th call raises
    Disposal,        // at the k-th check call the host disposes a buffer of the view
    NullAllocation,  // the host refuses every tracked allocation of the frame's sort and merge
    Count
};
constexpr const char* kFaultNames[] = {"none", "occlusion raise", "check raise", "disposal", "null allocation"};

constexpr uint8_t kSentinel = 0xCD;  // output bytes before a run: shows which a faulted run wrote
constexpr char kOcclusionFault[] = "Injected fault: the occlusion data was released while the job ran.";

// Resident set size in bytes, from /proc/self/statm.
uint64_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The occlusion context of one view: the city's towers-only test, counted, raising at one call
// when armed. Workers call it at once: the counter is atomic.
struct SoakOcclusion {
    OcclusionContext context;
    std::function<bool(const CullkitAABB&)> test;
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> raiseAt{0};  // 0: never

    SoakOcclusion() {
        context.mayBeVisible = [this](const CullkitAABB& box) {
            const int64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
            if (call == raiseAt.load(std::memory_order_relaxed))
                RaiseFromHost(CULLKIT_EXCEPTION_INVALID_OPERATION, kOcclusionFault);
            return test(box);
        };
    }
};

// What a fault-free run of one view at one pose wrote.
struct ViewReference {
    std::vector<uint8_t> masks, levels, fades, lastLevels, fadeStates;
    int64_t occlusionCalls = 0;
};

struct SoakView {
    const char* name;
    std::unique_ptr<VisibilityJobBuffers> job;
    std::vector<ViewSetup> setups;                        // by pose
    std::vector<std::function<bool(const CullkitAABB&)>> tests;  // by pose
    std::vector<ViewReference> references;                // by pose
    std::vector<uint8_t> initialLastLevels, initialFadeStates;
    SoakOcclusion occlusion;
};

void Prepare(SoakView& view, int pose) {
    ApplyView(*view.job, view.setups[pose], view.occlusion.context.ToHandle());
    view.occlusion.test = view.tests[pose];
    view.occlusion.calls = 0;
    view.occlusion.raiseAt = 0;
    view.job->FillOutputs(kSentinel);
    std::copy(view.initialLastLevels.begin(), view.initialLastLevels.end(), view.job->meshLodLastLevels().begin());
    std::copy(view.initialFadeStates.begin(), view.initialFadeStates.end(), view.job->meshLodFadeStates().begin());
}

ViewReference Snapshot(SoakView& view) {
    VisibilityJobBuffers& j = *view.job;
    return {{j.visibilityMasks().begin(), j.visibilityMasks().end()},
            {j.meshLodLevels().begin(), j.meshLodLevels().end()},
            {j.crossFadeValues().begin(), j.crossFadeValues().end()},
            {j.meshLodLastLevels().begin(), j.meshLodLastLevels().end()},
            {j.meshLodFadeStates().begin(), j.meshLodFadeStates().end()},
            view.occlusion.calls.load()};
}

// Counts of what the run saw, for the report.
struct Tally {
    uint64_t faults[static_cast<int>(Fault::Count)] = {};
    uint64_t faultsThatRaised[static_cast<int>(Fault::Count)] = {};
    uint64_t viewRuns = 0, sortRuns = 0, broken = 0;
    double slowestFrameSeconds = 0;
    int slowestFrame = -1;
};

// One frame's problems, printed with the frame number; the first few only.
struct Problems {
    int frame = 0;
    uint64_t* broken = nullptr;
    void operator()(const std::string& what) {
        if (++*broken <= 20) std::fprintf(stderr, "cullkit-soak: frame %d: %s\n", frame, what.c_str());
    }
};

std::string Describe(const RunReport& report) {
    std::string out;
    for (const Failure& f : report.failures) out += " [" + f.typeName + ": " + f.message + "]";
    return out.empty() ? " [no failure]" : out;
}

// Bytes a run wrote over the sentinel (or the initial state) must be the fault-free bytes; with
// `exact`, every byte must be.
void CompareBytes(std::span<const uint8_t> got, const std::vector<uint8_t>& want, std::span<const uint8_t> before,
                  bool exact, const std::string& what, Problems& problem) {
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k] == want[k]) continue;
        if (!exact && got[k] == before[k]) continue;
        problem(what + " byte " + std::to_string(k) + " is " + std::to_string(got[k]) + ", the fault-free run wrote " +
                std::to_string(want[k]) + (exact ? "" : " (and it was " + std::to_string(before[k]) + " before)"));
        return;
    }
}

void CheckView(SoakView& view, int pose, const RunReport& report, bool touched, const char* expectedType,
               const char* expectedMessage, Problems& problem, Tally& tally, Fault fault) {
    const ViewReference& ref = view.references[pose];
    VisibilityJobBuffers& j = *view.job;
    const std::string name = view.name;
    const bool clean = report.ok();
    if (!clean) {
        if (!touched) {
            problem(name + " view untouched by the fault raised" + Describe(report));
        } else {
            ++tally.faultsThatRaised[static_cast<int>(fault)];
            for (const Failure& f : report.failures)
                if (f.typeName != expectedType || (expectedMessage && f.message != expectedMessage))
                    problem(name + " view raised something else than the injected fault:" + Describe(report));
        }
    }
    const bool exact = clean;  // a run that ended cleanly wrote everything, faulted or not
    const std::vector<uint8_t> sentinel(ref.masks.size(), kSentinel);
    CompareBytes(j.visibilityMasks(), ref.masks, sentinel, exact, name + " visibility mask", problem);
    CompareBytes(j.meshLodLevels(), ref.levels, sentinel, exact, name + " mesh LOD level", problem);
    CompareBytes(j.crossFadeValues(), ref.fades, sentinel, exact, name + " cross-fade value", problem);
    CompareBytes(j.meshLodLastLevels(), ref.lastLevels, view.initialLastLevels, exact, name + " mesh LOD last level",
                 problem);
    CompareBytes(j.meshLodFadeStates(), ref.fadeStates, view.initialFadeStates, exact, name + " mesh LOD fade state",
                 problem);
    if (!touched && view.occlusion.calls.load() != ref.occlusionCalls)
        problem(name + " view made " + std::to_string(view.occlusion.calls.load()) + " occlusion tests, the fault-free run " +
                std::to_string(ref.occlusionCalls));
}

// Points the record's view of `buffer` at its word's current version again (after a disposal).
void ReissueHandle(VisibilityJobBuffers& job, JobBuffer buffer) {
    const RecordView& view = ViewOf(buffer);
    const CullkitSafetyHandle handle = IssueHandle(job.versionNode(buffer), HostTagOf(buffer));
    std::memcpy(reinterpret_cast<uint8_t*>(&job.record()) + view.offset + HandleOffset(view.kind), &handle, sizeof handle);
}

// Buffers with a safety handle: what a check fault or a disposal can name.
std::vector<JobBuffer> CheckedBuffers() {
    std::vector<JobBuffer> out;
    for (size_t v = 0; v < std::size(kVisibilityViews); ++v)
        if (HasHandle(kVisibilityViews[v].kind)) out.push_back(static_cast<JobBuffer>(v));
    return out;
}

int Soak(const Arguments& args) {
    std::string error;
    auto library = LoadedLibrary::Load(args.library, error);
    if (!library) {
        std::fprintf(stderr, "cullkit-soak: %s\n", error.c_str());
        return 4;
    }
    const Exports& exports = library->exports();
    if (auto failure = InitializeLibrary(exports)) {
        std::fprintf(stderr, "cullkit-soak: initialising %s failed: %s: %s\n", args.library.c_str(),
                     failure->typeName.c_str(), failure->message.c_str());
        return 4;
    }

    SceneParameters parameters;
    parameters.instanceCount = args.instances;
    const GeneratedScene scene = GenerateScene(parameters);
    const DirectionalLight light;

    SoakView views[2];
    views[0].name = "camera";
    views[1].name = "light";
    for (int pose = 0; pose < args.poses; ++pose) {
        const Camera camera = CameraOnPath(scene, pose, args.poses);
        views[0].setups.push_back(CameraView(camera));
        views[0].tests.push_back(PerspectiveOcclusionTest(scene.occluders, camera.position));
        views[1].setups.push_back(LightView(camera, light));
        views[1].tests.push_back(DirectionalOcclusionTest(scene.occluders, light.direction));
    }
    for (SoakView& view : views) {
        VisibilityJobInput input = MakeJobInput(scene, view.setups[0], view.occlusion.context.ToHandle());
        input.initialOutputByte = kSentinel;
        view.job = std::make_unique<VisibilityJobBuffers>(input);
        view.initialLastLevels.assign(view.job->meshLodLastLevels().begin(), view.job->meshLodLastLevels().end());
        view.initialFadeStates.assign(view.job->meshLodFadeStates().begin(), view.job->meshLodFadeStates().end());
    }

    // Draw orders to sort, one per pose, and what std::sort makes of them.
    const int32_t sortLength = std::max<int32_t>(args.instances / 4, 1);
    std::vector<std::vector<int32_t>> orders(args.poses), sortedOrders(args.poses);
    for (int pose = 0; pose < args.poses; ++pose) {
        std::mt19937 rng(args.seed * 7919u + static_cast<uint32_t>(pose));
        orders[pose].resize(sortLength);
        for (int32_t& v : orders[pose]) v = static_cast<int32_t>(rng());
        sortedOrders[pose] = orders[pose];
        std::sort(sortedOrders[pose].begin(), sortedOrders[pose].end());
    }

    // The fault-free runs every frame is checked against.
    VisibilityRunOptions runOptions;
    runOptions.workers = args.workers;
    for (int pose = 0; pose < args.poses; ++pose) {
        for (SoakView& view : views) {
            Prepare(view, pose);
            const RunReport report = RunVisibilityJob(exports, *view.job, runOptions);
            if (!report.ok()) {
                std::fprintf(stderr, "cullkit-soak: the fault-free %s view of pose %d raised:%s\n", view.name, pose,
                             Describe(report).c_str());
                return 1;
            }
            view.references.push_back(Snapshot(view));
        }
    }

    // The watchdog: a frame running longer than the hang limit ends the process.
    std::atomic<int64_t> frameStartNs{-1};
    std::atomic<int> currentFrame{0};
    std::atomic<bool> done{false};
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::thread watchdog([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const int64_t start = frameStartNs.load();
            if (start >= 0 && now() - start > int64_t{args.hangSeconds} * 1000000000) {
                std::fprintf(stderr, "cullkit-soak: HANG: frame %d has run for more than %d s\n", currentFrame.load(),
                             args.hangSeconds);
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    });

    const std::vector<JobBuffer> checked = CheckedBuffers();
    std::mt19937_64 rng(args.seed);
    Tally tally;
    const int rssFrame = std::max(args.frames / 10, 1);
    uint64_t rssEarly = 0, rssLate = 0;
    const auto soakStart = std::chrono::steady_clock::now();

    for (int frame = 0; frame < args.frames; ++frame) {
        currentFrame = frame;
        frameStartNs = now();
        const int pose = frame % args.poses;
        Problems problem{frame, &tally.broken};

        // One fault in four frames is none; the rest are spread over the kinds.
        const Fault fault = rng() % 4 == 0 ? Fault::None : static_cast<Fault>(1 + rng() % 4);
        const int target = static_cast<int>(rng() % 2);  // the view a visibility fault touches
        const JobBuffer flagged = checked[rng() % checked.size()];
        const JobBuffer disposed = checked[rng() % checked.size()];
        const uint64_t k = 1 + rng() % static_cast<uint64_t>(std::max<int32_t>(args.instances, 1));
        ++tally.faults[static_cast<int>(fault)];

        for (int v = 0; v < 2; ++v) {
            SoakView& view = views[v];
            Prepare(view, pose);
            const bool touched = v == target && fault != Fault::None && fault != Fault::NullAllocation;
            const char* expectedType = CULLKIT_EXCEPTION_INVALID_OPERATION;
            const char* expectedMessage = nullptr;
            uint32_t* const flaggedWord = view.job->versionNode(flagged);
            std::atomic<uint64_t> observed{0};
            if (touched) {
                switch (fault) {
                    case Fault::OcclusionRaise:
                        // The k-th test of those the fault-free run made (the view may make none).
                        view.occlusion.raiseAt =
                            1 + static_cast<int64_t>(k % static_cast<uint64_t>(
                                                             std::max<int64_t>(view.references[pose].occlusionCalls, 1)));
                        expectedMessage = kOcclusionFault;
                        break;
                    case Fault::CheckRaise:
                        SetFlagBits(flaggedWord, 3);
                        SetSafetyFaults({.raiseAtCall = k});
                        expectedMessage = kInjectedSafetyFailure;
                        break;
                    case Fault::Disposal: {
                        SetFlagBits(flaggedWord, 3);
                        uint32_t* const word = view.job->versionNode(disposed);
                        SetSafetyCheckObserver([&observed, k, word](const SafetyCheckCall&) {
                            if (observed.fetch_add(1) + 1 == k) {
                                MarkDisposed(word);
                                MakeStale(word);
                            }
                        });
                        expectedType = kObjectDisposedException;
                        break;
                    }
                    default: break;
                }
            }
            const RunReport report = RunVisibilityJob(exports, *view.job, runOptions);
            ++tally.viewRuns;
            CheckView(view, pose, report, touched, expectedType, expectedMessage, problem, tally, fault);
            if (touched) {
                *flaggedWord &= ~7u;  // the flags off again; the version stays
                if (fault == Fault::Disposal) ReissueHandle(*view.job, disposed);
                ResetSafety();
            }
        }

        // The frame's draw order through the block sort and the merge.
        {
            std::vector<int32_t> values = orders[pose];
            if (fault == Fault::NullAllocation) State().refuseAllocation = [](int64_t) { return true; };
            const SortThroughJobsReport sorted =
                SortThroughJobs(exports, values, 4096, {.workers = args.workers, .rangeSize = 1});
            State().refuseAllocation = nullptr;
            FreeTrackedAllocations();
            ++tally.sortRuns;
            if (!sorted.sort.ok()) problem("the block sort raised" + Describe(sorted.sort));
            if (fault == Fault::NullAllocation) {
                if (sorted.merge.ok()) {
                    problem("the merge ran with its scratch allocation refused");
                } else {
                    ++tally.faultsThatRaised[static_cast<int>(fault)];
                    for (const Failure& f : sorted.merge.failures)
                        if (f.typeName != CULLKIT_EXCEPTION_ARGUMENT_NULL)
                            problem("the merge without scratch raised" + Describe(sorted.merge));
                }
            } else if (!sorted.ok()) {
                problem("the draw order's sort or merge raised" + Describe(sorted.merge));
            } else if (values != sortedOrders[pose]) {
                problem("the merged draw order differs from std::sort");
            }
        }

        const double seconds = (now() - frameStartNs.load()) * 1e-9;
        if (seconds > tally.slowestFrameSeconds) {
            tally.slowestFrameSeconds = seconds;
            tally.slowestFrame = frame;
        }
        frameStartNs = -1;
        if (frame + 1 == rssFrame) rssEarly = ResidentBytes();
        if (frame + 1 == args.frames) rssLate = ResidentBytes();
        if ((frame + 1) % 1000 == 0)
            std::fprintf(stderr, "cullkit-soak: %d frames, %" PRIu64 " broken, resident %.1f MiB\n", frame + 1,
                         tally.broken, ResidentBytes() / 1048576.0);
    }
    done = true;
    watchdog.join();
    const double totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - soakStart).count();

    const double growthMib = (static_cast<double>(rssLate) - static_cast<double>(rssEarly)) / 1048576.0;
    const bool memoryHeld = growthMib <= args.rssGrowthMib;
    std::printf("soak       %d frames of %d instances (camera and light views, %d poses) on %d workers, %.1f s\n",
                args.frames, args.instances, args.poses, args.workers, totalSeconds);
    std::printf("runs       %" PRIu64 " visibility jobs, %" PRIu64 " sorts and merges of %d values\n", tally.viewRuns,
                tally.sortRuns, sortLength);
    for (int f = 0; f < static_cast<int>(Fault::Count); ++f)
        std::printf("fault      %-16s %6" PRIu64 " frames, %6" PRIu64 " of them raised\n", kFaultNames[f],
                    tally.faults[f], tally.faultsThatRaised[f]);
    std::printf("slowest    frame %d, %.3f s (hang limit %d s)\n", tally.slowestFrame, tally.slowestFrameSeconds,
                args.hangSeconds);
    std::printf("resident   %.1f MiB after frame %d, %.1f MiB after frame %d: %+.1f MiB (limit %d)\n",
                rssEarly / 1048576.0, rssFrame, rssLate / 1048576.0, args.frames, growthMib, args.rssGrowthMib);
    std::printf("broken     %" PRIu64 " properties\n", tally.broken);
    const bool held = tally.broken == 0 && memoryHeld;
    std::printf("result     %s\n", held ? "held" : "BROKEN");
    return held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    CLI::App app("Culls the demo city frame after frame with host faults injected at random and checks every frame "
                 "against a fault-free run.",
                 "cullkit-soak");
    app.add_option("--lib", args.library, "the cullkit library (default: the one built beside this tool)")->type_name("PATH");
    app.add_option("--instances", args.instances, "instances in the city")->check(CLI::Range(1, 4000000))->capture_default_str();
    app.add_option("--frames", args.frames, "frames to run")->check(CLI::Range(1, 100000000))->capture_default_str();
    app.add_option("--workers", args.workers, "workers of every job")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_option("--poses", args.poses, "camera positions the frames cycle through")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    app.add_option("--seed", args.seed, "seed of the faults and the draw orders")->capture_default_str();
    app.add_option("--rss-growth-mib", args.rssGrowthMib,
                   "resident memory may grow this much from a tenth of the run to its end")
        ->check(CLI::Range(0, 1 << 20))
        ->capture_default_str();
    app.add_option("--hang-seconds", args.hangSeconds, "a frame running longer is a hang")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 4;
    }
#ifdef CULLKIT_DEFAULT_LIBRARY
    if (args.library.empty()) args.library = CULLKIT_DEFAULT_LIBRARY;
#endif
    if (args.library.empty()) {
        std::fprintf(stderr, "cullkit-soak: no library: give --lib PATH\n");
        return 4;
    }
    try {
        return Soak(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cullkit-soak: %s\n", e.what());
        return 4;
    }
}

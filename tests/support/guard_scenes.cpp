#include "guard_scenes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "cullkit_host/guard_pages.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"

namespace cullkit_test {

namespace {

using namespace cullkit_host;

// Ranges longer than the job's read-ahead distance, so that the library reads ahead in them.
constexpr int32_t kInstances = 96;
constexpr int32_t kRangeSize = 32;
// The occlusion call that disposes a buffer: the eighth instance of the second range, after the
// range's copies were taken.
constexpr int64_t kDisposingCall = 40;

constexpr int kBufferCount = static_cast<int>(JobBuffer::Count);

// The buffers a host can dispose: those with a safety handle (the mesh LOD state lists have none).
bool Handled(JobBuffer b) { return cullkit_host::HasHandle(cullkit_host::ViewOf(b).kind); }

// Read (or written) after the host's occlusion test of the same instance.
bool AfterOcclusion(JobBuffer b) {
    switch (b) {
        case JobBuffer::SharedLodMasks:
        case JobBuffer::LodGroups:
        case JobBuffer::InstanceExtraBits:
        case JobBuffer::InstanceMeshLodSettings:
        case JobBuffer::SharedMeshLodInfo:
        case JobBuffer::VisibilityMasks:
        case JobBuffer::MeshLodLevels:
        case JobBuffer::CrossFadeValues: return true;
        default: return false;
    }
}

std::string Describe(const RunReport& report, int64_t occlusionCalls) {
    std::string text = report.ok() ? "ok" : report.failures[0].typeName + ": " + report.failures[0].message;
    return text + " @occlusion-calls=" + std::to_string(occlusionCalls);
}

std::string Disposed(JobBuffer b, int64_t calls) {
    return std::string(kObjectDisposedException) + ": The buffer with safety tag " + std::to_string(HostTagOf(b)) +
           " has been disposed. @occlusion-calls=" + std::to_string(calls);
}

std::string Ok(int64_t calls) { return "ok @occlusion-calls=" + std::to_string(calls); }

struct Outputs {
    std::vector<uint8_t> bytes;  // outputs and state lists, end to end
};

Outputs OutputsOf(VisibilityJobBuffers& job) {
    Outputs o;
    for (std::span<uint8_t> s : {job.visibilityMasks(), job.meshLodLevels(), job.crossFadeValues(),
                                 job.meshLodLastLevels(), job.meshLodFadeStates()})
        o.bytes.insert(o.bytes.end(), s.begin(), s.end());
    return o;
}

// One guarded run. `prepare` disposes or releases what the scenario wants before the run;
// `duringOcclusion` runs inside the occlusion test at every call with its number (from 1).
struct GuardRun {
    const Exports& exports;
    VisibilityJobInput input;
    GuardEdge edge = GuardEdge::End;
    std::function<void(GuardedVisibilityJob&)> prepare;
    std::function<bool(GuardedVisibilityJob&, int64_t call)> duringOcclusion;  // answers "may be visible"
    bool guarded = true;  // false: the job's own buffers, for the outputs to compare with
    bool occlusion = true;  // false: no occlusion test (no host call per instance)
    // Called inside the host's check functions at every call, after `prepare`.
    std::function<void(GuardedVisibilityJob&, const SafetyCheckCall&)> duringCheck;

    std::string Run(Outputs* outputs = nullptr) {
        ResetSafety();
        OcclusionContext occlusion;
        int64_t calls = 0;
        GuardedVisibilityJob* guardedPtr = nullptr;
        occlusion.mayBeVisible = [&](const CullkitAABB&) {
            ++calls;
            return duringOcclusion ? duringOcclusion(*guardedPtr, calls) : true;
        };
        input.occlusionTestHandle = this->occlusion ? occlusion.ToHandle() : 0;
        VisibilityJobBuffers job(input);
        RunReport report;
        JobRun run;
        run.job = JobId::InstanceVisibility;
        run.record = &job.record();
        run.count = job.instanceCount();
        run.rangeSize = kRangeSize;
        if (guarded) {
            GuardedVisibilityJob guardedJob(job, edge);
            guardedPtr = &guardedJob;
            if (prepare) prepare(guardedJob);
            if (duringCheck)
                SetSafetyCheckObserver([&](const SafetyCheckCall& call) { duringCheck(guardedJob, call); });
            report = RunJob(exports, run);
            SetSafetyCheckObserver(nullptr);
            guardedJob.CopyBack();
        } else {
            report = RunJob(exports, run);
        }
        if (outputs) *outputs = OutputsOf(job);
        if (!this->occlusion) {
            // Without the occlusion test: how many instances, in job order, wrote their visibility.
            int32_t written = 0;
            while (written < job.instanceCount() &&
                   job.visibilityMask(job.instanceDense()[static_cast<size_t>(written)]) != input.initialOutputByte)
                ++written;
            return (report.ok() ? std::string("ok")
                                : report.failures[0].typeName + ": " + report.failures[0].message) +
                   " @written=" + std::to_string(written);
        }
        return Describe(report, calls);
    }
};

struct Scenario {
    std::string name;
    std::function<std::string()> run;
    std::string expected;
};

}  // namespace

VisibilityJobInput ReachEverythingInput(int32_t instances) {
    VisibilityJobInput in;
    ViewSettings& v = in.view;
    v.appendCrossFadeBit = true;
    v.appendInstanceBit = true;
    v.meshLodCrossFade = true;
    v.viewType = 4;
    v.cameraPosition = {0.0f, 2.0f, -80.0f};
    v.cullingLayerMask = 0xFFFFFFFFu;
    v.sceneCullingMask = ~0ull;

    for (int32_t s = 0; s < 3; ++s) {
        SharedRendererInput r;
        r.key = s * 2 + s / 2;  // 0, 2, 5: gapped
        r.flags = CULLKIT_RENDERER_HAS_MESH_LOD;
        r.layer = static_cast<uint8_t>(s);
        r.lodWord = (0u << 8) | 1u;  // group 0, level 0
        r.meshLod = {4, 1.0f, 0.0f};
        in.sharedRenderers.push_back(r);
    }
    CullkitLodGroupRecord group{};
    group.forcedLodMask = 1;  // always level 0: every instance reads the group and stays shown
    in.lodGroups.push_back(group);

    for (int32_t i = 0; i < instances; ++i) {
        InstanceInput instance;
        instance.key = 3 * (instances - i) + 1;  // gapped, in falling order
        instance.sharedKey = in.sharedRenderers[static_cast<size_t>(i % 3)].key;
        const float x = static_cast<float>(i % 8) * 10.0f - 35.0f;
        const float z = static_cast<float>(i / 8) * 10.0f - 25.0f;
        instance.bounds = MakeBox({x, 1.0f, z}, {1.0f, 1.0f, 1.0f});
        instance.extraBit = i % 2 == 0;
        instance.viewBit = true;
        instance.meshLod = {-1, 0.0f};
        in.instances.push_back(instance);
    }

    // One split that keeps everything within 500 of the origin.
    const std::vector<WorldPlane> box = {{{1, 0, 0}, 500}, {{-1, 0, 0}, 500}, {{0, 1, 0}, 500},
                                         {{0, -1, 0}, 500}, {{0, 0, 1}, 500}, {{0, 0, -1}, 500}};
    in.splits = PackSplitPlanes({box});
    in.splitSpheres = {CullkitSplitSphere{{0.0f, 0.0f, 0.0f}, 10000.0f, 0.0f}};
    in.receiverPlanes = {CullkitReceiverPlane{{0.0f, 1.0f, 0.0f}, 100.0f}};
    in.initialOutputByte = 0xEE;
    return in;
}

std::vector<GuardOutcome> RunGuardScenarios(const Exports& exports) {
    const VisibilityJobInput base = ReachEverythingInput(kInstances);
    std::vector<Scenario> scenarios;

    // Nothing disposed, the buffers laid against either guard: the same bytes as without guards.
    Outputs plain;
    {
        GuardRun run{exports, base};
        run.guarded = false;
        run.Run(&plain);
    }
    for (GuardEdge edge : {GuardEdge::End, GuardEdge::Start}) {
        scenarios.push_back({std::string("clean/") + (edge == GuardEdge::End ? "end" : "start"),
                             [&exports, &base, &plain, edge] {
                                 GuardRun run{exports, base, edge};
                                 Outputs out;
                                 std::string text = run.Run(&out);
                                 if (out.bytes != plain.bytes) text += " (outputs differ)";
                                 return text;
                             },
                             Ok(kInstances)});
    }

    // A buffer disposed before the run: its first access ends in the host's exception. The shared
    // set's dense array is never read by the rules, so its disposal goes unnoticed.
    for (int b = 0; b < kBufferCount; ++b) {
        const auto buffer = static_cast<JobBuffer>(b);
        if (!Handled(buffer)) continue;
        const bool read = buffer != JobBuffer::SharedDense;
        scenarios.push_back({std::string("disposed-before-run/") + JobBufferName(buffer),
                             [&exports, &base, buffer] {
                                 GuardRun run{exports, base};
                                 run.prepare = [buffer](GuardedVisibilityJob& g) { g.Dispose(buffer); };
                                 return run.Run();
                             },
                             read ? Disposed(buffer, AfterOcclusion(buffer) ? 1 : 0) : Ok(kInstances)});
    }

    // Views the rules do not reach for any instance: disposed and released, never touched.
    struct Unreached {
        const char* name;
        std::function<void(VisibilityJobInput&)> change;
        std::vector<JobBuffer> buffers;
        bool listsUnreached;
        int64_t occlusionCalls;
        bool occlusionHides = false;
    };
    using B = JobBuffer;
    const std::vector<B> afterOcclusion = {B::SharedLodMasks,      B::LodGroups,         B::InstanceExtraBits,
                                           B::InstanceMeshLodSettings, B::SharedMeshLodInfo, B::MeshLodLevels,
                                           B::CrossFadeValues};
    std::vector<B> splitViews = {B::InstanceBounds, B::InstanceViewBits, B::SplitPlanePackets, B::SplitPacketCounts,
                                 B::ReceiverPlanes, B::SplitSpheres};
    std::vector<B> pastSceneMask = splitViews;
    pastSceneMask.insert(pastSceneMask.end(), afterOcclusion.begin(), afterOcclusion.end());
    std::vector<B> pastLayer = pastSceneMask;
    pastLayer.insert(pastLayer.end(), {B::SharedLayers, B::InstanceSceneMasks});
    const std::vector<Unreached> unreached = {
        {"layer-mask-zero", [](VisibilityJobInput& in) { in.view.cullingLayerMask = 0; }, pastLayer, true, 0},
        {"scene-mask-zero", [](VisibilityJobInput& in) { in.view.sceneCullingMask = 0; }, pastSceneMask, true, 0},
        {"view-type-one", [](VisibilityJobInput& in) { in.view.viewType = 1; }, {B::InstanceViewBits}, false,
         kInstances},
        {"no-split-spheres", [](VisibilityJobInput& in) { in.splitSpheres.clear(); },
         {B::ReceiverPlanes, B::SplitSpheres}, false, kInstances},
        {"no-appended-bits",
         [](VisibilityJobInput& in) {
             in.view.appendInstanceBit = false;
             in.view.appendCrossFadeBit = false;
         },
         {B::InstanceExtraBits}, true, kInstances},
        {"occlusion-hides-all", [](VisibilityJobInput&) {}, afterOcclusion, true, kInstances, true},
    };
    for (const Unreached& u : unreached) {
        VisibilityJobInput input = base;
        u.change(input);
        std::vector<B> buffers = u.buffers;
        buffers.push_back(B::SharedDense);
        scenarios.push_back({std::string("unreached/") + u.name,
                             [&exports, input, buffers, u] {
                                 GuardRun run{exports, input};
                                 run.prepare = [&](GuardedVisibilityJob& g) {
                                     for (B b : buffers) g.Dispose(b);
                                     if (u.listsUnreached) {
                                         g.ReleasePages(StateList::MeshLodLastLevels);
                                         g.ReleasePages(StateList::MeshLodFadeStates);
                                     }
                                 };
                                 if (u.occlusionHides)
                                     run.duringOcclusion = [](GuardedVisibilityJob&, int64_t) { return false; };
                                 return run.Run();
                             },
                             Ok(u.occlusionCalls)});
    }

    // The occlusion test disposes a buffer in the middle of a range, after the range's copies
    // were taken: the very next access through it ends in the host's exception, whether or not
    // the buffer's pages were released. Once in the base view (call 40, the eighth instance of the
    // second range); once amid instances the library may test side by side: three of every four
    // lie outside the split, so most reach the planes and no host call, and the disposing call is
    // the tenth (job index 36, the fifth instance of the second range), after which the instances
    // outside read every view up to the planes and must see the disposal before reading.
    VisibilityJobInput amidHidden = base;
    for (size_t i = 0; i < amidHidden.instances.size(); ++i)
        if (i % 4 != 0) amidHidden.instances[i].bounds.center[0] = 2000.0f;  // beyond the split's 500
    struct Disposing {
        const char* name;
        const VisibilityJobInput* input;
        int64_t call;
        int64_t callsWhenUnread;
    };
    for (const Disposing& d : {Disposing{"occlusion-disposes", &base, kDisposingCall, kInstances},
                               Disposing{"occlusion-amid-hidden-disposes", &amidHidden, 10, kInstances / 4}}) {
        for (bool release : {true, false}) {
            for (int b = 0; b < kBufferCount; ++b) {
                const auto buffer = static_cast<JobBuffer>(b);
                if (!Handled(buffer)) continue;
                const bool read = buffer != JobBuffer::SharedDense;
                scenarios.push_back(
                    {std::string(d.name) + (release ? "-and-releases/" : "/") + JobBufferName(buffer),
                     [&exports, input = *d.input, call = d.call, buffer, release] {
                         GuardRun run{exports, input};
                         run.duringOcclusion = [buffer, release, call](GuardedVisibilityJob& g, int64_t at) {
                             if (at == call) g.Dispose(buffer, release);
                             return true;
                         };
                         return run.Run();
                     },
                     read ? Disposed(buffer, d.call) : Ok(d.callsWhenUnread)});
            }
        }
    }

    // Without the occlusion test, a range checks the handles of the views its instances read
    // before the split spheres once and then their bounds only. A check function that returns (here
    // for the one instance with mesh LODs, whose mesh LOD info is flagged for the host) disposes a
    // buffer: the very next access through it ends in the host's exception. The placements:
    // - job index 40, the last of a run of eight the library may test side by side;
    // - job index 36, amid such a run, whose later instances the library must not finish from what
    //   it read before the host call;
    // - job index 36 with job index 37 outside the split: 37 reads every view up to the planes
    //   (and checks them again), and 38 must still see a disposed view of the split spheres or the
    //   LOD step;
    // - the same in view type 0 without split spheres, where 38 is a renderer without a LOD group
    //   too small for its distance: it reads the LOD words and nothing after them.
    const std::vector<B> upToPlanes = {B::SplitPlanePackets, B::SplitPacketCounts, B::InstanceSparse,
                                       B::InstanceDense,     B::InstanceValues,    B::InstanceSceneMasks,
                                       B::InstanceViewBits,  B::SharedSparse,      B::SharedRendererFlags,
                                       B::SharedLayers};
    const auto isIn = [](const std::vector<B>& list, B b) { return std::find(list.begin(), list.end(), b) != list.end(); };
    struct Returning {
        const char* name;
        int32_t meshed;      // job index of the instance whose check returns
        bool nextOutside;    // meshed + 1 lies outside the split
        bool thenSizeFades;  // meshed + 2 is hidden by its size fade (view type 0, no split spheres)
    };
    for (const Returning& r : {Returning{"check-returns-and-disposes", 40, false, false},
                               Returning{"check-returns-amid-run-and-disposes", 36, false, false},
                               Returning{"check-returns-before-hidden-and-disposes", 36, true, false},
                               Returning{"check-returns-before-size-fade-and-disposes", 36, true, true}}) {
        VisibilityJobInput input = base;
        for (SharedRendererInput& renderer : input.sharedRenderers) renderer.flags = 0;
        SharedRendererInput meshed = input.sharedRenderers[0];
        meshed.key = 9;
        meshed.flags = CULLKIT_RENDERER_HAS_MESH_LOD;
        input.sharedRenderers.push_back(meshed);
        input.instances[static_cast<size_t>(r.meshed)].sharedKey = meshed.key;
        if (r.nextOutside) input.instances[static_cast<size_t>(r.meshed) + 1].bounds.center[0] = 2000.0f;
        if (r.thenSizeFades) {
            input.view.viewType = 0;
            input.view.sizeCullFactor = 1.0f;
            input.splitSpheres.clear();
            SharedRendererInput small = input.sharedRenderers[0];
            small.key = 11;
            small.flags = CULLKIT_RENDERER_SIZE_FADE;
            small.lodWord = CULLKIT_NO_LOD_GROUP;
            input.sharedRenderers.push_back(small);
            InstanceInput& fading = input.instances[static_cast<size_t>(r.meshed) + 2];
            fading.sharedKey = small.key;
            fading.bounds = MakeBox({0.0f, 1.0f, 0.0f}, {0.01f, 0.01f, 0.01f});  // 0.02 across, 80 away
        }
        for (int b = 0; b < kBufferCount; ++b) {
            const auto buffer = static_cast<JobBuffer>(b);
            if (!Handled(buffer) || buffer == B::SharedMeshLodInfo) continue;  // the buffer whose check is running
            // The job index of the first instance that reaches the disposed buffer after the
            // meshed one's check, and how many visibility bytes were written by then.
            int32_t written = r.meshed + 1;  // the next instance reads it
            if (buffer == B::InstanceBounds || buffer == B::VisibilityMasks)
                written = r.meshed;  // the meshed instance itself, before its visibility byte
            else if (buffer == B::MeshLodLevels || buffer == B::CrossFadeValues)
                written = r.meshed + 1;  // the meshed instance itself, after its visibility byte
            else if (r.nextOutside && !isIn(upToPlanes, buffer))
                written = r.thenSizeFades && buffer != B::SharedLodMasks ? r.meshed + 3 : r.meshed + 2;
            const bool unread = buffer == B::SharedDense || buffer == B::InstanceMeshLodSettings ||
                                (r.thenSizeFades && (buffer == B::InstanceViewBits || buffer == B::ReceiverPlanes ||
                                                     buffer == B::SplitSpheres));
            const std::string disposed = Disposed(buffer, 0).substr(0, Disposed(buffer, 0).find(" @"));
            const std::string expected = unread ? "ok @written=" + std::to_string(kInstances)
                                                : disposed + " @written=" + std::to_string(written);
            scenarios.push_back({std::string(r.name) + "/" + JobBufferName(buffer),
                                 [&exports, input, buffer] {
                                     GuardRun run{exports, input};
                                     run.occlusion = false;
                                     // Reads of the mesh LOD info go to the host, which lets them pass.
                                     run.prepare = [](GuardedVisibilityJob& g) {
                                         SetFlagBits(g.versionNode(B::SharedMeshLodInfo), 1);
                                     };
                                     // The visibility bytes stay readable: they tell where the run ended.
                                     run.duringCheck = [buffer](GuardedVisibilityJob& g, const SafetyCheckCall& call) {
                                         if (BufferOfHostTag(call.handle.hostTag) == B::SharedMeshLodInfo)
                                             g.Dispose(buffer, buffer != B::VisibilityMasks);
                                     };
                                     return run.Run();
                                 },
                                 expected});
        }
    }

    std::vector<GuardOutcome> outcomes;
    for (const Scenario& s : scenarios) {
        GuardOutcome o;
        o.name = s.name;
        o.outcome = s.run();
        o.expected = s.expected;
        o.passed = o.outcome == o.expected;
        outcomes.push_back(o);
    }
    ResetSafety();
    return outcomes;
}

}  // namespace cullkit_test

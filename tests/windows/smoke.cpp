// Smoke runner: loads a product library as an engine would, binds and initialises it, runs each
// job entry through the reference host, then prints one "digest" line per comparison scene and
// generates two cities. Built for Windows (run under wine on cullkit.dll) and for Linux (on
// libcullkit.so); the digest lines of both must be equal (the cities need not: the generator's
// float functions come from each platform's C runtime). Exit code 0 when every check passes.
//
// This file is compiled with other options than the host library (tests/CMakeLists.txt), as an
// engine's own code is, and keeps a standard engine of its own: the program then links this
// file's copy of the engine's template functions, which the library's city generator calls.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene_generator.h"
#include "comparison_scenes.h"
#include "guard_scenes.h"

using namespace cullkit_host;

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    template <class T>
    void Add(const T& value) {
        uint8_t bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    }
};

// What the generator laid, field by field (no padding bytes).
std::string CityDigest(const GeneratedScene& scene) {
    Fnv fnv;
    for (const InstanceInput& i : scene.instances) {
        fnv.Add(i.key);
        fnv.Add(i.sharedKey);
        fnv.Add(i.bounds);
        fnv.Add(i.sceneMask);
        fnv.Add(i.extraBit);
        fnv.Add(i.meshLod.forcedLevel);
        fnv.Add(i.meshLod.levelBias);
    }
    for (const SharedRendererInput& s : scene.sharedRenderers) {
        fnv.Add(s.key);
        fnv.Add(s.flags);
        fnv.Add(s.lodWord);
    }
    for (const CullkitAABB& box : scene.occluders) fnv.Add(box);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv.h));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cullkit-smoke PATH-TO-LIBRARY\n");
        return 2;
    }
    std::string error;
    auto library = LoadedLibrary::Load(argv[1], error);
    if (!library) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Check(true, "loaded and bound 17 exports");
    const auto init = InitializeLibrary(library->exports());
    Check(!init, "burst.initialize and burst.setup_extra");
    Check(State().resolvedNames.size() == 20, "20 host function names resolved");
    Check(State().sharedRequests.size() == 4, "4 shared memory requests");

    // A sort over an empty array: the entry pushes and pops its frame around a full work loop.
    CullkitBlockSortRecord sort{};
    JobRun run;
    run.job = JobId::BlockSortA;
    run.record = &sort;
    run.count = 4;
    run.rangeSize = 1;
    run.workers = 2;
    const RunReport report = RunJob(library->exports(), run);
    Check(report.ok(), "block sort entry on 2 workers");
    Check(*FrameHeadCell() == nullptr, "frame chain empty after the run");

    for (const auto& digest : cullkit_test::RunComparisonScenes(library->exports(), 4))
        std::printf("digest %s %s\n", digest.name.c_str(), digest.value.c_str());

    // The guard-page scenarios: the outcome lines must be the same on every platform.
    for (const auto& guard : cullkit_test::RunGuardScenarios(library->exports())) {
        std::printf("guard %s %s\n", guard.name.c_str(), guard.outcome.c_str());
        Check(guard.passed, "guard " + guard.name + " (expected " + guard.expected + ")");
    }

    // Cities from the generator while this program holds a standard engine of its own.
    std::mt19937 own(11);
    for (uint32_t seed : {1001u, 1002u}) {
        SceneParameters parameters;
        parameters.seed = seed;
        parameters.instanceCount = 30000;
        const GeneratedScene scene = GenerateScene(parameters);
        Check(scene.instances.size() == 30000, "city " + std::to_string(seed) + " holds 30000 instances");
        std::printf("city %u %s lodGroups=%zu occluders=%zu\n", seed, CityDigest(scene).c_str(), scene.lodGroups.size(),
                    scene.occluders.size());
    }
    Check(own() == 774252441u, "the program's own engine draws as specified");

    std::printf("%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

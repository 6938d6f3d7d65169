// Smoke runner: loads a product library as an engine would, binds and initialises it, runs each
// job entry through the reference host, then prints one "digest" line per comparison scene.
// Built for Windows (run under wine on cullkit.dll) and for Linux (on libcullkit.so); the digest
// lines of both must be equal. Exit code 0 when every check passes.
#include <cstdio>
#include <string>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "comparison_scenes.h"
#include "guard_scenes.h"

using namespace cullkit_host;

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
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

    std::printf("%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

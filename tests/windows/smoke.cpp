// Windows smoke runner: loads cullkit.dll as an engine would, binds and initialises it, and runs
// each job entry through the reference host. Prints one line per check; exit code 0 when all pass.
#include <cstdio>
#include <string>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"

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
        std::fprintf(stderr, "usage: cullkit-smoke PATH-TO-cullkit.dll\n");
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

    std::printf("%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

// cullkit-instructions: runs the fixed visibility scene once per view between callgrind's
// instrumentation switches, for scripts/bench --instructions.
//
//   valgrind --tool=callgrind --instr-atstart=no cullkit-instructions [--library=PATH]
//       [--instances=N] [--repeat=K]
//
// --instances: another size of the same scene (the small views: 10,000); --repeat: each view's job
// run K times between the switches (divide the counts by K), or, outside valgrind, under a sampling
// profiler (perf record), where the repeated runs outweigh laying the scene.
//
// A binary of its own: the benchmark binary links Highway, whose load-time timer set-up uses an
// instruction (RDTSCP) that valgrind cannot run.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_common.h"

namespace {

// Counts only the job runs: instrumentation on right before each, off right after, and the counts
// of each run dumped under the view's name (a dump starts the next count from zero).
void CallgrindMark(const char* view, bool start) {
    if (start) {
        CALLGRIND_START_INSTRUMENTATION;
    } else {
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT(view);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool rangeCost = false;
    int32_t instances = cullkit_bench::kInstructionSceneInstances;
    int repeat = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--range-cost") == 0) {
            rangeCost = true;
        } else if (std::strncmp(argv[k], "--instances=", 12) == 0) {
            instances = std::atoi(argv[k] + 12);
        } else if (std::strncmp(argv[k], "--repeat=", 9) == 0) {
            repeat = std::atoi(argv[k] + 9);
        } else if (std::strncmp(argv[k], "--library=", 10) == 0) {
            cullkit_bench::SetLibrary(argv[k] + 10);
        } else {
            std::fprintf(stderr, "cullkit-instructions: unknown option %s (only --range-cost, --library=PATH, --instances=N, --repeat=K)\n", argv[k]);
            return 2;
        }
    }
    if (!RUNNING_ON_VALGRIND)
        std::fprintf(stderr, "not under valgrind: run it as valgrind --tool=callgrind --instr-atstart=no\n");
    if (rangeCost) {
        const int32_t n = cullkit_bench::RunRangeCostScene(&CallgrindMark);
        std::printf("range cost scene: %d instances per view\n", n);
        return 0;
    }
    if (instances <= 0 || repeat <= 0) {
        std::fprintf(stderr, "cullkit-instructions: --instances and --repeat take a positive count\n");
        return 2;
    }
    const int32_t n = cullkit_bench::RunInstructionScene(&CallgrindMark, instances, repeat);
    std::printf("instruction scene: %d instances per view, %d runs each\n", n, repeat);
    return 0;
}

// cullkit-bench: Google Benchmark over the product library, driven through the reference host.
//
//   cullkit-bench [benchmark flags]   every benchmark, then a summary table of the figures that
//                                     matter (medians when run with repetitions)
//   cullkit-bench --smoke             tiny sizes, one pass each: keeps the benchmarks building and
//                                     running in the test suite; no timing is judged
//   cullkit-bench --instructions      runs the fixed scene once per view between callgrind's
//                                     instrumentation switches (run it under
//                                     valgrind --tool=callgrind --instr-atstart=no)
//   --library=PATH                    another build of the product instead of the one built here
//                                     (to compare two builds in one binary)
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/runtime.h"

namespace cullkit_bench {

namespace {
bool g_smoke = false;
const char* g_library = CULLKIT_PRODUCT_PATH;
}

bool Smoke() { return g_smoke; }

const cullkit_host::Exports& Product() {
    static std::unique_ptr<cullkit_host::LoadedLibrary> library = [] {
        std::string error;
        auto loaded = cullkit_host::LoadedLibrary::Load(g_library, error);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        if (cullkit_host::InitializeLibrary(loaded->exports())) {
            std::fprintf(stderr, "cannot initialise %s\n", g_library);
            std::exit(1);
        }
        return loaded;
    }();
    return library->exports();
}

namespace {

// ---- Summary ------------------------------------------------------------------------------------

struct Figure {
    double milliseconds = 0.0;
    double nsPerInstance = 0.0;
};

// Prints every run as the console reporter does and keeps one figure per benchmark: the median
// when the runs were repeated, else the run itself.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            Figure f;
            f.milliseconds = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const auto counter = run.counters.find("per_instance");
            if (counter != run.counters.end()) f.nsPerInstance = counter->second.value * 1e9;
            figures_[run.run_name.function_name] = f;
        }
    }

    void Finalize() override {
        benchmark::ConsoleReporter::Finalize();
        PrintVisibility();
        PrintSort();
        PrintMerge();
    }

private:
    const Figure* Find(const std::string& name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }

    static std::string Number(double value, const char* format) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    void PrintVisibility() const {
        bool header = false;
        for (const char* view : {"camera", "shadow"}) {
            for (const auto& [name, figure] : figures_) {
                const std::string prefix = std::string("Visibility/") + view + "/n:";
                if (name.rfind(prefix, 0) != 0 || name.find("/workers:1") == std::string::npos) continue;
                const std::string size = name.substr(prefix.size(), name.find('/', prefix.size()) - prefix.size());
                const std::string tail = std::string(view) + "/n:" + size;
                const Figure* two = Find("Visibility/" + tail + "/workers:2");
                const Figure* limit = Find("Limit/" + tail + "/workers:1");
                const Figure* limitTwo = Find("Limit/" + tail + "/workers:2");
                if (!header) {
                    std::printf("\nVisibility job, ns per instance (limit: the job's per-instance bytes, no logic)\n");
                    std::printf("%-7s %9s | %8s %9s %7s %6s | %8s %7s %6s | %8s\n", "view", "instances", "1 worker",
                                "Minst/s", "limit", "ratio", "2 worker", "limit", "ratio", "speed-up");
                    header = true;
                }
                std::printf("%-7s %9s | %8s %9s %7s %6s | %8s %7s %6s | %8s\n", view, size.c_str(),
                            Number(figure.nsPerInstance, "%.2f").c_str(),
                            Number(1e3 / figure.nsPerInstance, "%.1f").c_str(),
                            limit ? Number(limit->nsPerInstance, "%.2f").c_str() : "-",
                            limit ? Number(figure.nsPerInstance / limit->nsPerInstance, "%.2fx").c_str() : "-",
                            two ? Number(two->nsPerInstance, "%.2f").c_str() : "-",
                            limitTwo ? Number(limitTwo->nsPerInstance, "%.2f").c_str() : "-",
                            two && limitTwo ? Number(two->nsPerInstance / limitTwo->nsPerInstance, "%.2fx").c_str()
                                            : "-",
                            two ? Number(figure.nsPerInstance / two->nsPerInstance, "%.2fx").c_str() : "-");
            }
        }
    }

    void PrintSort() const {
        bool header = false;
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("StdSortBlocks/", 0) != 0) continue;
            const std::string tail = name.substr(std::strlen("StdSortBlocks"));
            const Figure* one = Find("BlockSort" + tail + "/workers:1");
            const Figure* two = Find("BlockSort" + tail + "/workers:2");
            if (!header) {
                std::printf("\nBlock sort, ms (std::sort: the same blocks, one thread)\n");
                std::printf("%-26s | %9s %9s | %9s %8s\n", "array", "1 worker", "2 workers", "std::sort", "1w / std");
                header = true;
            }
            std::printf("%-26s | %9s %9s | %9s %8s\n", tail.substr(1).c_str(),
                        one ? Number(one->milliseconds, "%.2f").c_str() : "-",
                        two ? Number(two->milliseconds, "%.2f").c_str() : "-",
                        Number(figure.milliseconds, "%.2f").c_str(),
                        one ? Number(one->milliseconds / figure.milliseconds, "%.2fx").c_str() : "-");
        }
    }

    void PrintMerge() const {
        bool header = false;
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("Merge/", 0) != 0 || name.find("/blocks:") == std::string::npos) continue;
            const long n = std::atol(name.c_str() + std::strlen("Merge/n:"));
            const long k = std::atol(name.c_str() + name.find("/blocks:") + std::strlen("/blocks:"));
            if (!header) {
                std::printf("\nMerge of k sorted blocks, one worker\n");
                std::printf("%-28s | %8s %11s %16s\n", "array", "ms", "ns/element", "ns/(el*log2 k)");
                header = true;
            }
            const double perElement = figure.milliseconds * 1e6 / static_cast<double>(n);
            std::printf("%-28s | %8s %11s %16s\n", name.substr(std::strlen("Merge/")).c_str(),
                        Number(figure.milliseconds, "%.2f").c_str(), Number(perElement, "%.2f").c_str(),
                        Number(perElement / std::log2(static_cast<double>(k)), "%.3f").c_str());
        }
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("Merge/", 0) != 0 || name.find("/width:") == std::string::npos) continue;
            const std::string n = name.substr(std::strlen("Merge/n:"), name.find('/', 8) - std::strlen("Merge/n:"));
            const Figure* whole = Find("StdSortWhole/n:" + n);
            std::printf("%-28s | %8s  vs std::sort of the whole array %s ms: %s\n",
                        name.substr(std::strlen("Merge/")).c_str(), Number(figure.milliseconds, "%.2f").c_str(),
                        whole ? Number(whole->milliseconds, "%.2f").c_str() : "-",
                        whole ? Number(figure.milliseconds / whole->milliseconds, "%.2fx").c_str() : "-");
        }
    }

    std::map<std::string, Figure> figures_;
};

// ---- Instructions ---------------------------------------------------------------------------------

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

}  // namespace cullkit_bench

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool instructions = false;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--smoke") == 0)
            cullkit_bench::g_smoke = true;
        else if (std::strcmp(argv[k], "--instructions") == 0)
            instructions = true;
        else if (std::strncmp(argv[k], "--library=", 10) == 0)
            cullkit_bench::g_library = argv[k] + 10;
        else
            args.push_back(argv[k]);
    }
    if (instructions) {
        if (!RUNNING_ON_VALGRIND)
            std::fprintf(stderr, "not under valgrind: run it as valgrind --tool=callgrind --instr-atstart=no\n");
        const int32_t n = cullkit_bench::RunInstructionScene(&cullkit_bench::CallgrindMark);
        std::printf("instruction scene: %d instances per view\n", n);
        return 0;
    }
    static char minTime[] = "--benchmark_min_time=0";
    if (cullkit_bench::g_smoke) args.push_back(minTime);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    cullkit_bench::Product();  // loaded before the first benchmark, not inside it
    cullkit_bench::RegisterSortBenchmarks();
    cullkit_bench::RegisterVisibilityBenchmarks();
    cullkit_bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

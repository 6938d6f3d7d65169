// cullkit-bench: Google Benchmark over the product library, driven through the reference host.
//
//   cullkit-bench [benchmark flags]   every benchmark, then a summary table of the figures that
//                                     matter (medians when run with repetitions)
//   cullkit-bench --smoke             tiny sizes, one pass each: keeps the benchmarks building and
//                                     running in the test suite; no timing is judged
//   cullkit-bench --occlusion         also the host's depth-buffer occlusion test on the default city:
//                                     buffer build per view, cost per tested box, job with it on and
//                                     off, instances hidden against the towers-only test
//   cullkit-bench --small-views       also small views on one and two workers (10k and 100k, depth
//                                     occlusion on and off), the many-views frame side by side, the
//                                     occlusion callback's own cost and the fixed cost of a range
//   --library=PATH                    another build of the product instead of the one built here
//                                     (to compare two builds in one binary)
//   --avx2-library=PATH               a build capped at the AVX2 level: the sort and merge benchmarks
//                                     time its jobs too, beside the product's, in the same iterations
#include <benchmark/benchmark.h>

#include <algorithm>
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

// ---- Summary ------------------------------------------------------------------------------------

struct Figure {
    double milliseconds = 0.0;
    std::map<std::string, double> counters;

    double Counter(const std::string& name) const {
        const auto it = counters.find(name);
        return it == counters.end() ? 0.0 : it->second;
    }
};

std::string Number(double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Prints every run as the console reporter does, keeps one figure per benchmark (the median when
// the runs were repeated, else the run itself) and ends with the tables of the figures that matter.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                ++failures_;
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            Figure f;
            f.milliseconds = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
            if (!figures_.count(run.run_name.function_name)) order_.push_back(run.run_name.function_name);
            figures_[run.run_name.function_name] = f;
        }
    }

    void Finalize() override {
        benchmark::ConsoleReporter::Finalize();
        PrintVisibility();
        PrintSmallViews();
        PrintSort();
        PrintMerge();
    }

    // Runs that reported an error (a job that failed): the smoke run fails on them.
    int failures() const { return failures_; }

private:
    const Figure* Find(const std::string& name) const {
        const auto it = figures_.find(name);
        return it == figures_.end() ? nullptr : &it->second;
    }

    void PrintVisibility() const {
        bool header = false;
        for (const char* view : {"camera", "shadow", "wide"}) {
            std::vector<std::pair<long, std::string>> sizes;
            const std::string prefix = std::string("Visibility/") + view + "/n:";
            for (const auto& [name, figure] : figures_)
                if (name.rfind(prefix, 0) == 0 && name.find("/workers:1") != std::string::npos)
                    sizes.emplace_back(std::atol(name.c_str() + prefix.size()), name);
            std::sort(sizes.begin(), sizes.end());
            for (const auto& [size, name] : sizes) {
                const Figure& one = figures_.at(name);
                const Figure* two = Find(prefix + std::to_string(size) + "/workers:2");
                if (!header) {
                    std::printf("\nVisibility job, ns per instance; limit: a kernel moving the job's per-instance "
                                "bytes, no logic, timed alternately with the job\n");
                    std::printf("%-6s %9s | %8s %8s %7s %6s | %8s %7s %6s | %8s\n", "view", "instances", "1 worker",
                                "Minst/s", "limit", "ratio", "2 worker", "limit", "ratio", "speed-up");
                    header = true;
                }
                const double jobOne = one.Counter("job_ns");
                std::printf("%-6s %9ld | %8s %8s %7s %6s | %8s %7s %6s | %8s\n", view, size,
                            Number(jobOne, "%.2f").c_str(), Number(1e3 / jobOne, "%.1f").c_str(),
                            Number(one.Counter("limit_ns"), "%.2f").c_str(),
                            Number(one.Counter("job/limit"), "%.2fx").c_str(),
                            two ? Number(two->Counter("job_ns"), "%.2f").c_str() : "-",
                            two ? Number(two->Counter("limit_ns"), "%.2f").c_str() : "-",
                            two ? Number(two->Counter("job/limit"), "%.2fx").c_str() : "-",
                            two ? Number(jobOne / two->Counter("job_ns"), "%.2fx").c_str() : "-");
            }
        }
    }

    // The small views' 2-worker speed-ups, the many-views frame and the occlusion callback's cost
    // (--small-views), with the load average the run saw.
    void PrintSmallViews() const {
        bool header = false;
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("SmallViews/", 0) != 0) continue;
            if (!header) {
                std::printf("\nSmall views, ns per instance on 1 and 2 workers (planned runs, medians of the iterations)\n");
                std::printf("%-40s | %8s %8s %8s | %7s %6s | %9s\n", "case", "1 worker", "2 worker", "speed-up",
                            "workers", "range", "cpu 2/1");
                header = true;
            }
            std::printf("%-40s | %8s %8s %8s | %7s %6s | %9s\n", name.substr(11).c_str(),
                        Number(figure.Counter("one_ns"), "%.2f").c_str(), Number(figure.Counter("two_ns"), "%.2f").c_str(),
                        Number(figure.Counter("speedup"), "%.2fx").c_str(),
                        Number(figure.Counter("planned_workers"), "%.0f").c_str(),
                        Number(figure.Counter("range"), "%.0f").c_str(),
                        Number(figure.Counter("cpu_two_over_one"), "%.3fx").c_str());
        }
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("ManyViews/", 0) != 0) continue;
            std::printf("\nMany views side by side (%s): %.0f views, frame %.2f ms on 1 thread, %.2f ms on 2: %.2fx\n",
                        name.c_str(), figure.Counter("views"), figure.Counter("one_ms"), figure.Counter("two_ms"),
                        figure.Counter("speedup"));
        }
        std::fputs(ManyViewsTimelineText().c_str(), stdout);
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("OcclusionCallback/", 0) != 0) continue;
            std::printf("%s: query %.1f ns, through the callback %.1f ns: %.1f ns of its own per test\n", name.c_str(),
                        figure.Counter("query_ns"), figure.Counter("callback_ns"), figure.Counter("overhead_ns"));
        }
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("RangeCost/", 0) != 0) continue;
            std::printf("%s: %.0f ns per range (%.2f ns per instance in one range)\n", name.c_str(),
                        figure.Counter("ns_per_range"), figure.Counter("ns_per_instance"));
        }
        for (const auto& [name, figure] : figures_) {
            if (name.rfind("WorkerJoin/", 0) != 0) continue;
            std::printf("%s: a second worker costs a tiny view %.0f ns\n", name.c_str(), figure.Counter("join_ns"));
        }
        if (header) {
            double load[3] = {0, 0, 0};
            if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
        }
    }

    // One row per sort or merge case, in the order they ran: ns per key of the job (and of the
    // AVX2-capped build's job when one ran) and of each peer, all timed alternately on the same
    // data, then the job over std::sort and over VQSort's best target, and the capped job over
    // VQSort's AVX2 target.
    void PrintPeers(const char* prefix, const char* title) const {
        bool header = false;
        for (const std::string& name : order_) {
            if (name.rfind(prefix, 0) != 0) continue;
            const Figure& figure = figures_.at(name);
            if (!header) {
                std::printf("\n%s\n", title);
                std::printf("%-40s | %7s %8s %9s %8s %8s | %8s %8s %9s\n", "case", "job", "job avx2", "std::sort",
                            "vqs avx2", "vqs best", "/std", "/vqsbest", "avx2/vqs2");
                header = true;
            }
            auto ns = [&](const char* counter) {
                return figure.counters.count(counter) ? Number(figure.Counter(counter), "%.2f") : std::string("-");
            };
            auto ratio = [&](const char* counter) {
                return figure.counters.count(counter) ? Number(figure.Counter(counter), "%.3fx") : std::string("-");
            };
            std::printf("%-40s | %7s %8s %9s %8s %8s | %8s %8s %9s\n", name.substr(std::strlen(prefix)).c_str(),
                        ns("job_ns").c_str(), ns("job_avx2_ns").c_str(), ns("std_sort_ns").c_str(),
                        ns("vqsort_avx2_ns").c_str(), ns("vqsort_default_ns").c_str(), ratio("job/std_sort").c_str(),
                        ratio("job/vqsort_default").c_str(), ratio("job_avx2/vqsort_avx2").c_str());
        }
    }

    void PrintSort() const {
        PrintPeers("BlockSort/",
                   "Block sort, ns per key, one worker; peers sort the same blocks, timed alternately (thread CPU time)");
    }

    void PrintMerge() const {
        PrintPeers("Merge/",
                   "Block merge, ns per key, one worker; peers sort the whole array, timed alternately (thread CPU time)");
    }

    std::map<std::string, Figure> figures_;
    std::vector<std::string> order_;  // names in the order their first figure came
    int failures_ = 0;
};

}  // namespace

}  // namespace cullkit_bench

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool occlusion = false;
    bool smallViews = false;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--smoke") == 0)
            cullkit_bench::SetSmoke();
        else if (std::strcmp(argv[k], "--occlusion") == 0)
            occlusion = true;
        else if (std::strcmp(argv[k], "--small-views") == 0)
            smallViews = true;
        else if (std::strncmp(argv[k], "--library=", 10) == 0)
            cullkit_bench::SetLibrary(argv[k] + 10);
        else if (std::strncmp(argv[k], "--avx2-library=", 15) == 0)
            cullkit_bench::SetAvx2Library(argv[k] + 15);
        else
            args.push_back(argv[k]);
    }
    static char minTime[] = "--benchmark_min_time=0";
    if (cullkit_bench::Smoke()) args.push_back(minTime);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    cullkit_bench::Product();  // loaded before the first benchmark, not inside it
    cullkit_bench::Avx2Product();
    cullkit_bench::RegisterSortBenchmarks();
    cullkit_bench::RegisterVisibilityBenchmarks();
    if (occlusion || cullkit_bench::Smoke()) cullkit_bench::RegisterOcclusionBenchmarks();
    if (smallViews || cullkit_bench::Smoke()) cullkit_bench::RegisterSmallViewBenchmarks();
    cullkit_bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failures() == 0 ? 0 : 1;
}

// Block sort against std::sort on the same blocks, and the merge of k sorted blocks against
// std::sort of the whole array.
//
// Each iteration times the library's job and then its std::sort counterpart on a fresh copy of the
// same input: on a machine shared with other work the two see the same conditions, and their
// ratio holds still when the absolute times do not. The benchmark's time is the job's; counters
// give the counterpart's and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/runtime.h"

namespace cullkit_bench {

namespace {

std::vector<int32_t> RandomValues(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> values(n);
    for (auto& v : values) v = static_cast<int32_t>(random());
    return values;
}

template <class F>
double Seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool RunSortJob(cullkit_host::JobId job, std::vector<int32_t>& values, int32_t width, int workers) {
    CullkitBlockSortRecord record{};
    record.values = values.data();
    record.length = static_cast<int32_t>(values.size());
    record.blockWidth = width;
    cullkit_host::JobRun run;
    run.job = job;
    run.record = &record;
    run.count = job == cullkit_host::JobId::BlockSortA ? cullkit_host::BlockCount(record.length, width) : 1;
    run.rangeSize = 1;
    run.workers = workers;
    return cullkit_host::RunJob(Product(), run).ok();
}

void StdSortBlocks(std::vector<int32_t>& values, int32_t width) {
    const auto length = static_cast<int64_t>(values.size());
    for (int64_t start = 0; start < length; start += width)
        std::sort(values.begin() + start, values.begin() + std::min(length, start + width));
}

void Report(benchmark::State& state, int64_t length, double job, double reference, const char* referenceName) {
    state.SetItemsProcessed(state.iterations() * length);
    state.counters[std::string(referenceName) + "_ms"] = reference * 1e3 / static_cast<double>(state.iterations());
    state.counters["job/" + std::string(referenceName)] = job / reference;
}

// The block sort job on `workers` workers, then std::sort of the same blocks on one thread.
void BlockSort(benchmark::State& state, int32_t length, int32_t width, int workers) {
    const auto input = RandomValues(static_cast<size_t>(length), 1);
    std::vector<int32_t> values;
    double job = 0.0, reference = 0.0;
    for (auto _ : state) {
        values = input;
        bool ok = true;
        const double jobSeconds =
            Seconds([&] { ok = RunSortJob(cullkit_host::JobId::BlockSortA, values, width, workers); });
        if (!ok) state.SkipWithError("block sort failed");
        values = input;
        reference += Seconds([&] { StdSortBlocks(values, width); });
        benchmark::DoNotOptimize(values.data());
        job += jobSeconds;
        state.SetIterationTime(jobSeconds);
    }
    Report(state, length, job, reference, "std_sort");
}

// The merge job over k sorted blocks, then std::sort of the whole array.
void Merge(benchmark::State& state, int32_t length, int32_t width) {
    auto input = RandomValues(static_cast<size_t>(length), 2);
    StdSortBlocks(input, width);
    const auto unsortedInput = RandomValues(static_cast<size_t>(length), 2);
    std::vector<int32_t> values;
    double job = 0.0, reference = 0.0;
    for (auto _ : state) {
        values = input;
        cullkit_host::FreeTrackedAllocations();
        bool ok = true;
        const double jobSeconds = Seconds([&] { ok = RunSortJob(cullkit_host::JobId::BlockMergeA, values, width, 1); });
        if (!ok) state.SkipWithError("merge failed");
        values = unsortedInput;
        reference += Seconds([&] { std::sort(values.begin(), values.end()); });
        benchmark::DoNotOptimize(values.data());
        job += jobSeconds;
        state.SetIterationTime(jobSeconds);
    }
    cullkit_host::FreeTrackedAllocations();
    Report(state, length, job, reference, "std_sort_whole");
}

}  // namespace

void RegisterSortBenchmarks() {
    const std::vector<int32_t> lengths = Smoke() ? std::vector<int32_t>{4096} : std::vector<int32_t>{1 << 20, 1 << 24};
    const std::vector<int32_t> widths = Smoke() ? std::vector<int32_t>{1024} : std::vector<int32_t>{1024, 65536};
    for (int32_t length : lengths) {
        for (int32_t width : widths) {
            for (int workers : {1, 2}) {
                const std::string name = "BlockSort/n:" + std::to_string(length) + "/width:" + std::to_string(width) +
                                         "/workers:" + std::to_string(workers);
                benchmark::RegisterBenchmark(name.c_str(), BlockSort, length, width, workers)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime();
            }
        }
    }
    // Merge of k blocks: the array holds k sorted blocks; and 16,384 blocks of 64.
    const int32_t mergeLength = Smoke() ? 4096 : 1 << 20;
    const std::vector<int32_t> blockCounts =
        Smoke() ? std::vector<int32_t>{2, 64} : std::vector<int32_t>{2, 4, 8, 16, 64, 1024, 16384};
    for (int32_t k : blockCounts) {
        const std::string name = "Merge/n:" + std::to_string(mergeLength) + "/blocks:" + std::to_string(k);
        benchmark::RegisterBenchmark(name.c_str(), Merge, mergeLength, (mergeLength + k - 1) / k)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
}

}  // namespace cullkit_bench

// Block sort against std::sort on the same blocks, and the merge of k sorted blocks against
// std::sort of the whole array.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/runtime.h"

namespace cullkit_bench {

namespace {

std::vector<int32_t> RandomValues(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> values(n);
    for (auto& v : values) v = static_cast<int32_t>(random());
    return values;
}

void BlockSort(benchmark::State& state, int32_t length, int32_t width, int workers) {
    const auto input = RandomValues(static_cast<size_t>(length), 1);
    std::vector<int32_t> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        state.ResumeTiming();
        CullkitBlockSortRecord record{};
        record.values = values.data();
        record.length = length;
        record.blockWidth = width;
        cullkit_host::JobRun run;
        run.job = cullkit_host::JobId::BlockSortA;
        run.record = &record;
        run.count = (length + width - 1) / width;
        run.rangeSize = 1;
        run.workers = workers;
        if (!cullkit_host::RunJob(Product(), run).ok()) state.SkipWithError("block sort failed");
    }
    state.SetItemsProcessed(state.iterations() * length);
}

void StdSortBlocks(benchmark::State& state, int32_t length, int32_t width) {
    const auto input = RandomValues(static_cast<size_t>(length), 1);
    std::vector<int32_t> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        state.ResumeTiming();
        for (int32_t start = 0; start < length; start += width)
            std::sort(values.begin() + start, values.begin() + std::min(length, start + width));
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * length);
}

void Merge(benchmark::State& state, int32_t length, int32_t width) {
    auto input = RandomValues(static_cast<size_t>(length), 2);
    for (int32_t start = 0; start < length; start += width)
        std::sort(input.begin() + start, input.begin() + std::min(length, start + width));
    std::vector<int32_t> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        cullkit_host::FreeTrackedAllocations();
        state.ResumeTiming();
        CullkitBlockSortRecord record{};
        record.values = values.data();
        record.length = length;
        record.blockWidth = width;
        cullkit_host::JobRun run;
        run.job = cullkit_host::JobId::BlockMergeA;
        run.record = &record;
        if (!cullkit_host::RunJob(Product(), run).ok()) state.SkipWithError("merge failed");
    }
    cullkit_host::FreeTrackedAllocations();
    state.SetItemsProcessed(state.iterations() * length);
}

void StdSortWhole(benchmark::State& state, int32_t length) {
    const auto input = RandomValues(static_cast<size_t>(length), 2);
    std::vector<int32_t> values;
    for (auto _ : state) {
        state.PauseTiming();
        values = input;
        state.ResumeTiming();
        std::sort(values.begin(), values.end());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * length);
}

}  // namespace

void RegisterSortBenchmarks() {
    const std::vector<int32_t> lengths = Smoke() ? std::vector<int32_t>{4096} : std::vector<int32_t>{1 << 20, 1 << 24};
    const std::vector<int32_t> widths = Smoke() ? std::vector<int32_t>{1024} : std::vector<int32_t>{1024, 65536};
    for (int32_t length : lengths) {
        for (int32_t width : widths) {
            const std::string suffix = "/n:" + std::to_string(length) + "/width:" + std::to_string(width);
            for (int workers : {1, 2})
                benchmark::RegisterBenchmark(("BlockSort" + suffix + "/workers:" + std::to_string(workers)).c_str(),
                                             BlockSort, length, width, workers)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            benchmark::RegisterBenchmark(("StdSortBlocks" + suffix).c_str(), StdSortBlocks, length, width)
                ->Unit(benchmark::kMillisecond);
        }
    }
    // Merge of k blocks: the array holds k sorted blocks.
    const int32_t mergeLength = Smoke() ? 4096 : 1 << 20;
    const std::vector<int32_t> blockCounts =
        Smoke() ? std::vector<int32_t>{2, 64} : std::vector<int32_t>{2, 8, 64, 1024, 16384};
    for (int32_t k : blockCounts)
        benchmark::RegisterBenchmark(("Merge/n:" + std::to_string(mergeLength) + "/blocks:" + std::to_string(k)).c_str(),
                                     Merge, mergeLength, (mergeLength + k - 1) / k)
            ->Unit(benchmark::kMillisecond);
    // 16,384 blocks of 64 against std::sort of the whole array.
    const int32_t small = Smoke() ? 64 * 64 : 16384 * 64;
    benchmark::RegisterBenchmark(("Merge/n:" + std::to_string(small) + "/width:64").c_str(), Merge, small, 64)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("StdSortWhole/n:" + std::to_string(small)).c_str(), StdSortWhole, small)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace cullkit_bench

// Block sort and block merge against their peers on the same data: std::sort, and Highway's
// VQSort (a vectorised quicksort; pinned to its AVX2 path, and at its default target, the best
// this processor has). VQSort is linked here only: the library stays freestanding.
//
// Each iteration runs the job and then every peer on a fresh copy of the same input, so all see
// the same conditions. Times are the calling thread's CPU time: the job runs on one worker, which
// the reference host runs on the calling thread, and on a machine shared with other builds the
// thread's CPU time moved far less than wall time (which swung 3-4x with the load). The
// benchmark's time is the job's; counters give each peer's time per key and the ratios.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/runtime.h"

#if defined(CULLKIT_BENCH_VQSORT)
#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>
#endif

namespace cullkit_bench {

namespace {

double ThreadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double Seconds(F&& f) {
    const double start = ThreadSeconds();
    f();
    return ThreadSeconds() - start;
}

// Random keys, or keys from `distinct` values when it is not 0.
std::vector<int32_t> Keys(size_t n, uint32_t seed, uint32_t distinct) {
    std::mt19937 random(seed);
    std::vector<int32_t> values(n);
    for (auto& v : values) v = static_cast<int32_t>(distinct ? random() % distinct : random());
    return values;
}

bool RunSortJob(cullkit_host::JobId job, std::vector<int32_t>& values, int32_t width) {
    CullkitBlockSortRecord record{};
    record.values = values.data();
    record.length = static_cast<int32_t>(values.size());
    record.blockWidth = width;
    cullkit_host::JobRun run;
    run.job = job;
    run.record = &record;
    run.count = job == cullkit_host::JobId::BlockSortA ? cullkit_host::BlockCount(record.length, width) : 1;
    run.rangeSize = 1;
    run.workers = 1;
    return cullkit_host::RunJob(Product(), run).ok();
}

// A way to sort one range, its name in the counters, and what it needs set up (untimed) before
// a run.
struct Peer {
    const char* name;
    void (*sort)(int32_t* keys, size_t n);
    void (*prepare)();
};

void StdSort(int32_t* keys, size_t n) { std::sort(keys, keys + n); }
void NothingToPrepare() {}

#if defined(CULLKIT_BENCH_VQSORT)
void Vqsort(int32_t* keys, size_t n) {
    static const hwy::Sorter sorter;
    sorter(keys, n, hwy::SortAscending());
}
// The targets VQSort dispatches to: AVX2 only (and the scalar fallback), or everything the
// processor supports (0 lifts the restriction). Setting them re-chooses the dispatch.
void PinAvx2() { hwy::SetSupportedTargetsForTest(HWY_AVX2 | HWY_SCALAR); }
void Unpin() { hwy::SetSupportedTargetsForTest(0); }
const Peer kPeers[] = {{"std_sort", &StdSort, &NothingToPrepare},
                       {"vqsort_avx2", &Vqsort, &PinAvx2},
                       {"vqsort_default", &Vqsort, &Unpin}};
#else
const Peer kPeers[] = {{"std_sort", &StdSort, &NothingToPrepare}};
#endif

void SortEachBlock(const Peer& peer, std::vector<int32_t>& values, int32_t width) {
    const size_t length = values.size();
    for (size_t start = 0; start < length; start += static_cast<size_t>(width))
        peer.sort(values.data() + start, std::min(length - start, static_cast<size_t>(width)));
}

// Counters: ns per key of the job and of each peer, and job / peer.
void Report(benchmark::State& state, int64_t length, double job, const double* peers) {
    const double perKey = 1e9 / static_cast<double>(state.iterations() * length);
    state.counters["job_ns"] = job * perKey;
    for (size_t p = 0; p < std::size(kPeers); ++p) {
        state.counters[std::string(kPeers[p].name) + "_ns"] = peers[p] * perKey;
        state.counters[std::string("job/") + kPeers[p].name] = job / peers[p];
    }
}

// The block sort job on one worker, then each peer on the same blocks.
void BlockSort(benchmark::State& state, int32_t length, int32_t width, uint32_t distinct) {
    const auto input = Keys(static_cast<size_t>(length), 1, distinct);
    std::vector<int32_t> values;
    double job = 0.0, peers[std::size(kPeers)] = {};
    for (auto _ : state) {
        values = input;
        bool ok = true;
        const double jobSeconds = Seconds([&] { ok = RunSortJob(cullkit_host::JobId::BlockSortA, values, width); });
        if (!ok) state.SkipWithError("block sort failed");
        for (size_t p = 0; p < std::size(kPeers); ++p) {
            values = input;
            kPeers[p].prepare();
            peers[p] += Seconds([&] { SortEachBlock(kPeers[p], values, width); });
            benchmark::DoNotOptimize(values.data());
        }
        job += jobSeconds;
        state.SetIterationTime(jobSeconds);
    }
    Report(state, length, job, peers);
}

// The merge job over k blocks (sorted, or not), then each peer sorting the whole array.
void Merge(benchmark::State& state, int32_t length, int32_t width, bool sorted) {
    auto input = Keys(static_cast<size_t>(length), 2, 0);
    if (sorted) SortEachBlock(kPeers[0], input, width);
    const auto unsortedInput = Keys(static_cast<size_t>(length), 2, 0);
    std::vector<int32_t> values = input;
    // One untimed run first: the scratch block of the first run in a process lands on fresh pages,
    // whose first touch (page faults) cost more than the merge itself here; after it the host's
    // allocator hands the freed block out again, as an engine's tracked allocator would.
    RunSortJob(cullkit_host::JobId::BlockMergeA, values, width);
    double job = 0.0, peers[std::size(kPeers)] = {};
    for (auto _ : state) {
        values = input;
        cullkit_host::FreeTrackedAllocations();
        bool ok = true;
        const double jobSeconds = Seconds([&] { ok = RunSortJob(cullkit_host::JobId::BlockMergeA, values, width); });
        if (!ok) state.SkipWithError("merge failed");
        for (size_t p = 0; p < std::size(kPeers); ++p) {
            values = unsortedInput;
            kPeers[p].prepare();
            peers[p] += Seconds([&] { kPeers[p].sort(values.data(), values.size()); });
            benchmark::DoNotOptimize(values.data());
        }
        job += jobSeconds;
        state.SetIterationTime(jobSeconds);
    }
    cullkit_host::FreeTrackedAllocations();
    Report(state, length, job, peers);
}

}  // namespace

void RegisterSortBenchmarks() {
    const std::vector<int32_t> lengths = Smoke() ? std::vector<int32_t>{4096} : std::vector<int32_t>{1 << 20, 1 << 24};
    const std::vector<int32_t> widths = Smoke() ? std::vector<int32_t>{1024} : std::vector<int32_t>{1024, 65536};
    for (int32_t length : lengths) {
        for (int32_t width : widths) {
            for (uint32_t distinct : {0u, 16u}) {
                const std::string name = "BlockSort/n:" + std::to_string(length) + "/width:" + std::to_string(width) +
                                         (distinct ? "/distinct:16" : "/random");
                benchmark::RegisterBenchmark(name.c_str(), BlockSort, length, width, distinct)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(Smoke() ? 1 : length > (1 << 20) ? 2 : 10);
            }
        }
    }
    const int32_t mergeLength = Smoke() ? 4096 : 1 << 20;
    const std::vector<int32_t> blockCounts =
        Smoke() ? std::vector<int32_t>{2, 64} : std::vector<int32_t>{2, 8, 64, 1024, 16384};
    for (int32_t k : blockCounts) {
        for (bool sorted : {true, false}) {
            const std::string name = "Merge/n:" + std::to_string(mergeLength) + "/blocks:" + std::to_string(k) +
                                     (sorted ? "/sorted" : "/unsorted");
            benchmark::RegisterBenchmark(name.c_str(), Merge, mergeLength, (mergeLength + k - 1) / k, sorted)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(Smoke() ? 1 : 10);
        }
    }
}

}  // namespace cullkit_bench

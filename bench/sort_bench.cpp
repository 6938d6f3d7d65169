// Block sort and block merge against their peers on the same data: std::sort, and Highway's
// VQSort (a vectorised quicksort; pinned to its AVX2 path, and at its default target, the best
// this processor has). VQSort is linked here only: the library stays freestanding.
//
// Each iteration runs the job (the product, then the AVX2-capped build when one is given) and then
// every peer on a fresh copy of the same input, so all see the same conditions. The job runs
// through the reference host, one range per block; the peers are bare loops over the blocks. Times are the calling thread's CPU time: the job runs on one worker, which
// the reference host runs on the calling thread, and on a machine shared with other builds the
// thread's CPU time moved far less than wall time (which swung 3-4x with the load). The
// benchmark's time is the job's; counters give each peer's time per key and the ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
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

// The input shapes of the block sort, each laid block by block (every block of the array has the
// shape on its own, so blocks of 1,024 and 65,536 both meet it): the shapes vectorised sorts are
// judged on, and those that break quicksorts or their pivot sampling.
enum class Shape {
    Random,        // uniform 32-bit keys
    Sorted,        // ascending
    Reversed,      // descending
    AllEqual,      // one key
    Distinct2,     // two keys, drawn at random from 32 bits, in random order
    Distinct16,    // likewise sixteen
    Distinct256,   // likewise 256
    Skewed,        // Zipf-like: key k with probability about 1/k (floor(2^(20u)) for uniform u)
    NearlySorted,  // ascending, then 1% of the keys swapped with random partners
    OrganPipe,     // rising to the block's middle, then falling
    Low8,          // a fixed key whose low 8 bits alone vary
    High8,         // a fixed key whose high 8 bits alone vary
};

struct ShapeName {
    Shape shape;
    const char* name;
};
constexpr ShapeName kShapes[] = {
    {Shape::Random, "random"},        {Shape::Sorted, "sorted"},         {Shape::Reversed, "reversed"},
    {Shape::AllEqual, "all_equal"},   {Shape::Distinct2, "distinct:2"},  {Shape::Distinct16, "distinct:16"},
    {Shape::Distinct256, "distinct:256"}, {Shape::Skewed, "skewed"},     {Shape::NearlySorted, "nearly_sorted"},
    {Shape::OrganPipe, "organ_pipe"}, {Shape::Low8, "low_8_bits"},       {Shape::High8, "high_8_bits"},
};

void FillBlock(Shape shape, int32_t* block, size_t n, std::mt19937& random, const std::vector<int32_t>& table) {
    auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
    switch (shape) {
        case Shape::Random:
            for (size_t k = 0; k < n; ++k) block[k] = static_cast<int32_t>(random());
            return;
        case Shape::Sorted:
        case Shape::Reversed:
        case Shape::NearlySorted:
            for (size_t k = 0; k < n; ++k) block[k] = static_cast<int32_t>(random());
            std::sort(block, block + n);
            if (shape == Shape::Reversed) std::reverse(block, block + n);
            if (shape == Shape::NearlySorted)
                for (size_t swaps = n / 100; swaps > 0; --swaps) std::swap(block[below(n)], block[below(n)]);
            return;
        case Shape::AllEqual:
            std::fill(block, block + n, table[0]);
            return;
        case Shape::Distinct2:
            for (size_t k = 0; k < n; ++k) block[k] = table[below(2)];
            return;
        case Shape::Distinct16:
            for (size_t k = 0; k < n; ++k) block[k] = table[below(16)];
            return;
        case Shape::Distinct256:
            for (size_t k = 0; k < n; ++k) block[k] = table[below(256)];
            return;
        case Shape::Skewed: {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            for (size_t k = 0; k < n; ++k) block[k] = static_cast<int32_t>(std::exp2(20.0 * unit(random)));
            return;
        }
        case Shape::OrganPipe:
            for (size_t k = 0; k < n; ++k) block[k] = static_cast<int32_t>(k < n / 2 ? k : n - k);
            return;
        case Shape::Low8:
            for (size_t k = 0; k < n; ++k) block[k] = static_cast<int32_t>(0x5A3C7E00u | (random() & 0xFFu));
            return;
        case Shape::High8:
            for (size_t k = 0; k < n; ++k) block[k] = static_cast<int32_t>((random() & 0xFF000000u) | 0x003C7E5Au);
            return;
    }
}

// `length` keys of the shape, block by block. The same seed gives the same array.
std::vector<int32_t> ShapedKeys(Shape shape, size_t length, size_t width, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> table(256);
    for (auto& key : table) key = static_cast<int32_t>(random());
    std::vector<int32_t> values(length);
    for (size_t start = 0; start < length; start += width)
        FillBlock(shape, values.data() + start, std::min(width, length - start), random, table);
    return values;
}

// Random keys, for the merge.
std::vector<int32_t> Keys(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> values(n);
    for (auto& v : values) v = static_cast<int32_t>(random());
    return values;
}

bool RunSortJob(const cullkit_host::Exports& product, cullkit_host::JobId job, std::vector<int32_t>& values,
                int32_t width) {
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
    return cullkit_host::RunJob(product, run).ok();
}

// The builds of the product whose job is timed: the product as built here (it runs the best level
// this processor has), and when given, the level-capped build that runs the AVX2 kernels.
struct Build {
    const char* name;
    const cullkit_host::Exports* product;
};

std::vector<Build> Builds() {
    std::vector<Build> builds = {{"job", &Product()}};
    if (const cullkit_host::Exports* capped = Avx2Product()) builds.push_back({"job_avx2", capped});
    return builds;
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

// Seconds summed over the iterations, per build and per peer.
struct Totals {
    std::vector<double> builds;
    double peers[std::size(kPeers)] = {};
};

// Counters: ns per key of each build's job and of each peer, and each build's time over each
// peer's (job/std_sort, job_avx2/vqsort_avx2, ...).
void Report(benchmark::State& state, int64_t length, const std::vector<Build>& builds, const Totals& totals) {
    const double perKey = 1e9 / static_cast<double>(state.iterations() * length);
    for (size_t p = 0; p < std::size(kPeers); ++p)
        state.counters[std::string(kPeers[p].name) + "_ns"] = totals.peers[p] * perKey;
    for (size_t b = 0; b < builds.size(); ++b) {
        state.counters[std::string(builds[b].name) + "_ns"] = totals.builds[b] * perKey;
        for (size_t p = 0; p < std::size(kPeers); ++p)
            state.counters[std::string(builds[b].name) + "/" + kPeers[p].name] = totals.builds[b] / totals.peers[p];
    }
}

// Each build's block sort job on one worker, then each peer on the same blocks, in turn.
void BlockSort(benchmark::State& state, int32_t length, int32_t width, Shape shape) {
    const auto input = ShapedKeys(shape, static_cast<size_t>(length), static_cast<size_t>(width), 1);
    const std::vector<Build> builds = Builds();
    std::vector<int32_t> values;
    Totals totals;
    totals.builds.assign(builds.size(), 0.0);
    for (auto _ : state) {
        double jobSeconds = 0.0;
        for (size_t b = 0; b < builds.size(); ++b) {
            values = input;
            bool ok = true;
            const double seconds =
                Seconds([&] { ok = RunSortJob(*builds[b].product, cullkit_host::JobId::BlockSortA, values, width); });
            if (!ok) state.SkipWithError("block sort failed");
            totals.builds[b] += seconds;
            if (b == 0) jobSeconds = seconds;
        }
        for (size_t p = 0; p < std::size(kPeers); ++p) {
            values = input;
            kPeers[p].prepare();
            totals.peers[p] += Seconds([&] { SortEachBlock(kPeers[p], values, width); });
            benchmark::DoNotOptimize(values.data());
        }
        state.SetIterationTime(jobSeconds);
    }
    Report(state, length, builds, totals);
}

// What the merge's blocks hold: sorted keys (the case the job exists for), random keys (the
// selection rule moves the keys behind a block's largest one together, so few selections remain),
// sorted keys with 1% of each block's keys (at least one) swapped with random partners, where
// most keys are selected one by one, or sorted keys but for each block's last two swapped, which
// leaves no stretch at all: a selection for every key, the rule's slowest case.
enum class MergeInput { Sorted, Random, NearlySorted, RisingButLast };

std::vector<int32_t> MergeKeys(MergeInput kind, size_t length, size_t width) {
    auto values = Keys(length, 2);
    if (kind == MergeInput::Random) return values;
    std::mt19937 random(3);
    for (size_t start = 0; start < length; start += width) {
        const size_t n = std::min(width, length - start);
        int32_t* block = values.data() + start;
        std::sort(block, block + n);
        if (kind == MergeInput::NearlySorted && n > 1)
            for (size_t swaps = std::max<size_t>(1, n / 100); swaps > 0; --swaps)
                std::swap(block[random() % n], block[random() % n]);
        if (kind == MergeInput::RisingButLast && n > 1) std::swap(block[n - 2], block[n - 1]);
    }
    return values;
}

// Each build's merge job over k blocks, then each peer sorting the whole array (random keys).
void Merge(benchmark::State& state, int32_t length, int32_t width, MergeInput kind) {
    // An engine's tracked allocator hands a freed block out again. The C library's does so only
    // below its mapping threshold (32 MiB at most): a larger block is mapped afresh on every
    // allocation, and a 64 MiB scratch block (16M keys) then costs its page faults on every run,
    // several times the merge itself. With no mapped blocks and no trimming, freed blocks stay in
    // the heap and are reused.
    static const bool heapKept = [] {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    benchmark::DoNotOptimize(heapKept);
    const auto input = MergeKeys(kind, static_cast<size_t>(length), static_cast<size_t>(width));
    const auto unsortedInput = Keys(static_cast<size_t>(length), 2);
    const std::vector<Build> builds = Builds();
    std::vector<int32_t> values = input;
    // One untimed run first: the scratch block of the first run in a process lands on fresh pages,
    // whose first touch (page faults) cost more than the merge itself here; after it the host's
    // allocator hands the freed block out again, as an engine's tracked allocator would.
    RunSortJob(Product(), cullkit_host::JobId::BlockMergeA, values, width);
    cullkit_host::FreeTrackedAllocations();
    Totals totals;
    totals.builds.assign(builds.size(), 0.0);
    for (auto _ : state) {
        double jobSeconds = 0.0;
        for (size_t b = 0; b < builds.size(); ++b) {
            values = input;
            bool ok = true;
            const double seconds =
                Seconds([&] { ok = RunSortJob(*builds[b].product, cullkit_host::JobId::BlockMergeA, values, width); });
            if (!ok) state.SkipWithError("merge failed");
            cullkit_host::FreeTrackedAllocations();
            totals.builds[b] += seconds;
            if (b == 0) jobSeconds = seconds;
        }
        for (size_t p = 0; p < std::size(kPeers); ++p) {
            values = unsortedInput;
            kPeers[p].prepare();
            totals.peers[p] += Seconds([&] { kPeers[p].sort(values.data(), values.size()); });
            benchmark::DoNotOptimize(values.data());
        }
        state.SetIterationTime(jobSeconds);
    }
    Report(state, length, builds, totals);
}

}  // namespace

void RegisterSortBenchmarks() {
    const std::vector<int32_t> lengths = Smoke() ? std::vector<int32_t>{4096} : std::vector<int32_t>{1 << 20, 1 << 24};
    const std::vector<int32_t> widths = Smoke() ? std::vector<int32_t>{1024} : std::vector<int32_t>{1024, 65536};
    for (int32_t length : lengths) {
        for (int32_t width : widths) {
            for (const ShapeName& shape : kShapes) {
                const std::string name = "BlockSort/n:" + std::to_string(length) + "/width:" + std::to_string(width) +
                                         "/" + shape.name;
                // std::sort of 16M keys takes about a second: one iteration there, repetitions
                // give the medians.
                benchmark::RegisterBenchmark(name.c_str(), BlockSort, length, width, shape.shape)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(Smoke() ? 1 : length > (1 << 20) ? 1 : 4);
            }
        }
    }
    const std::vector<int32_t> mergeLengths = Smoke() ? std::vector<int32_t>{4096} : std::vector<int32_t>{1 << 20, 1 << 24};
    for (int32_t length : mergeLengths) {
        const std::vector<int32_t> blockCounts = Smoke()              ? std::vector<int32_t>{2, 64}
                                                 : length > (1 << 20) ? std::vector<int32_t>{64, 1024, 16384}
                                                                      : std::vector<int32_t>{2, 8, 64, 1024, 16384};
        for (int32_t k : blockCounts) {
            for (const auto& [kind, label] : {std::pair{MergeInput::Sorted, "/sorted"},
                                              std::pair{MergeInput::Random, "/unsorted"},
                                              std::pair{MergeInput::NearlySorted, "/nearly_sorted"},
                                              std::pair{MergeInput::RisingButLast, "/rising_but_last"}}) {
                const std::string name =
                    "Merge/n:" + std::to_string(length) + "/blocks:" + std::to_string(k) + label;
                benchmark::RegisterBenchmark(name.c_str(), Merge, length, (length + k - 1) / k, kind)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(Smoke() ? 1 : length > (1 << 20) ? 1 : 5);
            }
        }
    }
}

}  // namespace cullkit_bench

// The vectorised block sort against the intro sort, its baseline: on the inputs that break
// quicksorts and sorting networks, at every small width and some large ones, with the depth limit
// run out on purpose, and on ranges flush against pages that may not be touched. Each kernel runs
// where this processor has it; the job's dispatch is forced to each level through the test cap.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/cpu_features.h"
#include "sort/intro_sort.h"
#include "sort/vector_sort.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit::CpuLevel;

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Besides the classic shapes, ones that sit just off what the first read finishes at once (ascending,
// descending, all equal) and on the bounds each range carries: the one key out of place at either
// end or in the middle, descending and ascending runs of equal keys, the extreme keys as bounds,
// and two keys with a third among them.
enum class Shape { Random, Sorted, Reverse, AllEqual, TwoValues, SixteenValues, OrganPipe, Sawtooth, Extremes,
                   NearlySorted, StepsUp, StepsDown, SortedButLast, SortedButFirst, AllEqualButOne, LargestTwice,
                   TwoValuesButOne };
const Shape kShapes[] = {Shape::Random,        Shape::Sorted,         Shape::Reverse,        Shape::AllEqual,
                         Shape::TwoValues,     Shape::SixteenValues,  Shape::OrganPipe,      Shape::Sawtooth,
                         Shape::Extremes,      Shape::NearlySorted,   Shape::StepsUp,        Shape::StepsDown,
                         Shape::SortedButLast, Shape::SortedButFirst, Shape::AllEqualButOne, Shape::LargestTwice,
                         Shape::TwoValuesButOne};

const char* Name(Shape s) {
    static const char* names[] = {"random",       "sorted",     "reverse",          "all equal",
                                  "two values",   "16 values",  "organ pipe",       "sawtooth",
                                  "extremes",     "nearly sorted", "steps up",      "steps down",
                                  "sorted but last", "sorted but first", "all equal but one", "largest twice", "two values but one"};
    return names[static_cast<int>(s)];
}

std::vector<int32_t> Make(Shape shape, int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        int32_t& x = v[static_cast<size_t>(k)];
        switch (shape) {
            case Shape::Random: x = static_cast<int32_t>(rng()); break;
            case Shape::Sorted: x = k - n / 2; break;
            case Shape::Reverse: x = n - k; break;
            case Shape::AllEqual: x = -5; break;
            case Shape::TwoValues: x = rng() % 2 ? kMax : kMin; break;
            case Shape::SixteenValues: x = static_cast<int32_t>(rng() % 16) * 1000 - 8000; break;
            case Shape::OrganPipe: x = k < n / 2 ? k : n - k; break;
            case Shape::Sawtooth: x = k % 17; break;
            case Shape::Extremes: {
                const int32_t choices[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
                x = choices[rng() % 7];
                break;
            }
            case Shape::NearlySorted: x = k + (rng() % 8 == 0 ? static_cast<int32_t>(rng() % 64) : 0); break;
            case Shape::StepsUp: x = k / 5; break;
            case Shape::StepsDown: x = (n - k) / 3; break;
            case Shape::SortedButLast: x = k == n - 1 ? kMin : k; break;
            case Shape::SortedButFirst: x = k == 0 ? kMax : k; break;
            case Shape::AllEqualButOne: x = 7; break;
            case Shape::LargestTwice: x = static_cast<int32_t>(rng() % 1000); break;
            case Shape::TwoValuesButOne: x = rng() % 2 ? 300 : -300; break;
        }
    }
    // One key off the common one, somewhere inside; the largest key at two random places.
    if (shape == Shape::AllEqualButOne && n > 0) v[rng() % static_cast<uint32_t>(n)] = rng() % 2 ? 6 : 8;
    // Two keys but for one between them, anywhere or last (a range that looks like two keys until
    // its last key): ranges of two keys are counted and rewritten, and this one must not be.
    if (shape == Shape::TwoValuesButOne && n > 0) v[seed % 2 ? rng() % static_cast<uint32_t>(n) : n - 1] = 0;
    if (shape == Shape::LargestTwice && n > 1) {
        v[rng() % static_cast<uint32_t>(n)] = kMax;
        v[rng() % static_cast<uint32_t>(n)] = kMax;
    }
    return v;
}

// The sort kernels this processor can run, by name.
struct Kernel {
    const char* name;
    void (*sort)(int32_t*, int32_t, int32_t);
    CpuLevel needs;
};
const Kernel kKernels[] = {{"avx2", &cullkit::VectorSortAvx2, CpuLevel::Avx2},
                           {"avx512", &cullkit::VectorSortAvx512, CpuLevel::Avx512}};

bool Runs(const Kernel& k) { return cullkit::DetectCpuLevel() >= k.needs; }

std::vector<int32_t> Baseline(std::vector<int32_t> v) {
    if (v.size() > 1) {
        const int32_t n = static_cast<int32_t>(v.size());
        cullkit::IntroSort(v.data(), 0, n - 1, cullkit::IntroSortDepthLimit(n));
    }
    return v;
}

// Widths: every width up to 400 (each network size, and the first partitions of both kernels with
// every count of keys left over after their whole vectors, with and without a step read ahead),
// then large blocks.
std::vector<int32_t> Widths() {
    std::vector<int32_t> widths;
    for (int32_t n = 0; n <= 400; ++n) widths.push_back(n);
    for (int32_t n : {1000, 1024, 1031, 4096, 65536 + 5})
        widths.push_back(n);
    return widths;
}

// Memory with an inaccessible page on each side of a data area that fills whole pages: a range
// laid flush against either end faults on any access outside it.
class FencedPages {
public:
    explicit FencedPages(size_t dataBytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        dataBytes_ = (dataBytes + page_ - 1) / page_ * page_;
        base_ = static_cast<char*>(mmap(nullptr, dataBytes_ + 2 * page_, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_, page_, PROT_NONE), 0);
        EXPECT_EQ(mprotect(base_ + page_ + dataBytes_, page_, PROT_NONE), 0);
    }
    ~FencedPages() { munmap(base_, dataBytes_ + 2 * page_); }
    int32_t* AtStart() { return reinterpret_cast<int32_t*>(base_ + page_); }
    int32_t* EndingAtEnd(size_t count) { return reinterpret_cast<int32_t*>(base_ + page_ + dataBytes_) - count; }

private:
    size_t page_ = 0, dataBytes_ = 0;
    char* base_ = nullptr;
};

}  // namespace

// ---- The kernels on their own ---------------------------------------------------------------------

TEST(VectorSortTest, EveryShapeAndWidthSortsLikeTheBaseline) {
    uint32_t seed = 1;
    for (const Kernel& kernel : kKernels) {
        if (!Runs(kernel)) continue;
        for (int32_t n : Widths()) {
            for (Shape shape : kShapes) {
                const auto input = Make(shape, n, seed++);
                // Neighbours on both sides that would show a stray write.
                std::vector<int32_t> storage(static_cast<size_t>(n) + 16, 0x5EEDF00D);
                std::copy(input.begin(), input.end(), storage.begin() + 8);
                kernel.sort(storage.data() + 8, n, cullkit::IntroSortDepthLimit(std::max(n, 1)));
                const std::vector<int32_t> sorted(storage.begin() + 8, storage.end() - 8);
                ASSERT_EQ(sorted, Baseline(input)) << kernel.name << " n " << n << " " << Name(shape);
                for (int k = 0; k < 8; ++k) {
                    ASSERT_EQ(storage[static_cast<size_t>(k)], 0x5EEDF00D) << kernel.name << " n " << n;
                    ASSERT_EQ(storage[storage.size() - 1 - static_cast<size_t>(k)], 0x5EEDF00D) << kernel.name << " n " << n;
                }
            }
        }
    }
}

TEST(VectorSortTest, ExhaustedDepthLimitsFallBackToHeapSortAndStillSort) {
    // Depth 0 heap-sorts any range above the network at once; small limits run out part way, after
    // some partitions (and after steps that gather keys equal to a floor).
    uint32_t seed = 500;
    for (const Kernel& kernel : kKernels) {
        if (!Runs(kernel)) continue;
        for (int32_t n : {65, 66, 100, 513, 4000}) {
            for (int32_t depth : {0, 1, 2, 3, 5}) {
                for (Shape shape : kShapes) {
                    auto v = Make(shape, n, seed++);
                    const auto expected = Baseline(v);
                    kernel.sort(v.data(), n, depth);
                    ASSERT_EQ(v, expected) << kernel.name << " n " << n << " depth " << depth << " " << Name(shape);
                }
            }
        }
    }
}

TEST(VectorSortTest, SmallestKeysAtThePivotSamplesSortLikeTheBaseline) {
    // The smallest keys at the positions the first pivot is sampled from (the ninther's nine, or
    // the 27 of three ninthers on large ranges): the first partition peels off a few keys only, and
    // the parts after it are lopsided too. A sort that survives it (and the depth limits above,
    // which run out on purpose) stays within O(n log n).
    uint32_t seed = 900;
    for (const Kernel& kernel : kKernels) {
        if (!Runs(kernel)) continue;
        for (int32_t n : {129, 200, 1024, 4095, 4096, 5000, 70000}) {
            std::mt19937 rng(seed++);
            std::vector<int32_t> v(static_cast<size_t>(n));
            for (auto& x : v) x = 1000 + static_cast<int32_t>(rng() % 100000);
            std::vector<int32_t> samples;
            auto ninther = [&](int32_t base, int32_t m) {
                const int32_t step = m / 8, mid = m / 2;
                for (int32_t at : {0, step, 2 * step, mid - step, mid, mid + step, m - 1 - 2 * step, m - 1 - step, m - 1})
                    samples.push_back(base + at);
            };
            if (n < 4096) {
                ninther(0, n);
            } else {
                ninther(0, n / 3);
                ninther(n / 3, n / 3);
                ninther(2 * (n / 3), n - 2 * (n / 3));
            }
            int32_t small = 0;
            for (int32_t at : samples) v[static_cast<size_t>(at)] = small++;
            const auto expected = Baseline(v);
            kernel.sort(v.data(), n, cullkit::IntroSortDepthLimit(n));
            ASSERT_EQ(v, expected) << kernel.name << " n " << n;
        }
    }
}

TEST(VectorSortTest, RangesFlushAgainstInaccessiblePagesTouchNothingOutside) {
    // The masked loads and stores of the networks and the partition's reads stay inside the range:
    // a range that starts right after, or ends right before, a PROT_NONE page does not fault.
    FencedPages pages(70000 * sizeof(int32_t));
    uint32_t seed = 77;
    for (const Kernel& kernel : kKernels) {
        if (!Runs(kernel)) continue;
        for (int32_t n : Widths()) {
            for (Shape shape : {Shape::Random, Shape::SixteenValues, Shape::Reverse}) {
                const auto input = Make(shape, n, seed++);
                const auto expected = Baseline(input);
                for (int32_t* at : {pages.AtStart(), pages.EndingAtEnd(static_cast<size_t>(n))}) {
                    std::copy(input.begin(), input.end(), at);
                    kernel.sort(at, n, cullkit::IntroSortDepthLimit(std::max(n, 1)));
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), at)) << kernel.name << " n " << n;
                }
            }
        }
    }
}

// ---- The job at each dispatch level -----------------------------------------------------------------

namespace {

class BlockSortLevelsTest : public cullkit_test::LinkedLibraryTest {
protected:
    void TearDown() override { cullkit::testCpuLevelCap = CpuLevel::Avx512; }

    bool SortThroughJob(int32_t* values, int32_t length, int32_t width, int workers) {
        CullkitBlockSortRecord record{};
        record.values = values;
        record.length = length;
        record.blockWidth = width;
        JobRun run;
        run.job = JobId::BlockSortA;
        run.record = &record;
        run.count = (length + width - 1) / width;
        run.workers = workers;
        run.rangeSize = 3;
        return RunJob(exports(), run).ok();
    }
};

std::vector<int32_t> BaselineBlocks(std::vector<int32_t> v, int32_t width) {
    for (size_t start = 0; start < v.size(); start += static_cast<size_t>(width)) {
        const size_t stop = std::min(v.size(), start + static_cast<size_t>(width));
        const int32_t n = static_cast<int32_t>(stop - start);
        if (n > 1) cullkit::IntroSort(v.data() + start, 0, n - 1, cullkit::IntroSortDepthLimit(n));
    }
    return v;
}

const CpuLevel kLevels[] = {CpuLevel::Sse2, CpuLevel::Avx, CpuLevel::Avx2, CpuLevel::Avx512};

}  // namespace

TEST_F(BlockSortLevelsTest, EveryLevelSortsEveryBlockLikeTheBaseline) {
    const struct {
        int32_t length, width;
    } geometries[] = {{64, 16}, {1000, 1}, {1000, 7}, {1001, 64}, {1003, 65}, {5000, 257}, {70000, 1024},
                      {70001, 65536}};
    uint32_t seed = 3;
    for (CpuLevel level : kLevels) {
        cullkit::testCpuLevelCap = level;
        for (const auto& g : geometries) {
            for (Shape shape : kShapes) {
                const auto input = Make(shape, g.length, seed++);
                std::vector<int32_t> values = input;
                ASSERT_TRUE(SortThroughJob(values.data(), g.length, g.width, 2));
                ASSERT_EQ(values, BaselineBlocks(input, g.width))
                    << "level " << static_cast<int>(level) << " length " << g.length << " width " << g.width << " "
                    << Name(shape);
            }
        }
    }
}

TEST_F(BlockSortLevelsTest, AnArrayEndingAtAPageEndSortsAtEveryLevel) {
    // Blocks flush against an inaccessible page on both sides, with a short last block.
    for (const int32_t width : {5, 64, 100, 1024}) {
        const int32_t length = 3 * width + width / 2 + 1;
        FencedPages pages(static_cast<size_t>(length) * sizeof(int32_t));
        const auto input = Make(Shape::Random, length, static_cast<uint32_t>(width));
        for (CpuLevel level : kLevels) {
            cullkit::testCpuLevelCap = level;
            for (int32_t* at : {pages.AtStart(), pages.EndingAtEnd(static_cast<size_t>(length))}) {
                std::copy(input.begin(), input.end(), at);
                ASSERT_TRUE(SortThroughJob(at, length, width, 1));
                ASSERT_TRUE(std::equal(at, at + length, BaselineBlocks(input, width).begin()))
                    << "level " << static_cast<int>(level) << " width " << width;
            }
        }
    }
}

// The visibility job and the block sort with their indices at the edges of the int32 range.
//
// A host with billions of instances hands out job indices and instance keys near INT32_MAX, and a
// buffer or list view of 2^31 elements or more admits negative indices through its unsigned
// bounds, where index i names element 2^32 + i. Arithmetic that wraps there (a look-ahead limit
// written as i + 24 <= end), or that takes such an index as a signed offset (a gather with signed
// 32-bit lanes), reads far from the element named. Without allocating gigabytes: every view of the
// moved index space points far below pages that hold only its real elements and end on a guard
// page, so that the elements the indices name lie on those pages and a wrong address faults.
// Each placement must give, at every processor level, what the same job gives from index 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "comparison_scenes.h"
#include "cullkit_host/guard_pages.h"
#include "cullkit_host/record_views.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene.h"
#include "frame/cpu_features.h"
#include "guard_scenes.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit::CpuLevel;

namespace {

constexpr uint32_t kInt32Max = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Where the indices of an index space lie.
enum class Placement {
    Plain,      // from 0, as hosts lay them
    Top,        // the last element at INT32_MAX - 1, the last index an exclusive range end reaches
    BelowZero,  // the last element at -2 (2^32 - 2): -1 lies past every buffer of the space
};

// The index (unsigned 32-bit) that element 0 of a moved view answers to, for a space of `span`.
uint32_t PlacementBase(Placement placement, uint32_t span) {
    switch (placement) {
        case Placement::Top: return kInt32Max - span;
        case Placement::BelowZero: return std::numeric_limits<uint32_t>::max() - span;
        case Placement::Plain: break;
    }
    return 0;
}

const CpuLevel kLevels[] = {CpuLevel::Sse2, CpuLevel::Avx, CpuLevel::Avx2, CpuLevel::Avx512};

// Caps the library's processor level for one scope.
struct LevelCap {
    explicit LevelCap(CpuLevel level) : saved(cullkit::testCpuLevelCap) { cullkit::testCpuLevelCap = level; }
    ~LevelCap() { cullkit::testCpuLevelCap = saved; }
    CpuLevel saved;
};

uint8_t* Below(void* data, uint64_t bytes) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(data) - bytes);
}

// A laid, guarded visibility job whose index spaces are moved: job indices (every view read by
// job index, and the map's values, which its sparse entries index by dense position) and instance
// keys (the map's sparse array and, at the top, the three outputs with their ranges).
class PlacedJob {
public:
    PlacedJob(VisibilityJobBuffers& job, Placement jobs, Placement keys)
        : job_(job), guarded_(job), count_(static_cast<uint32_t>(job.instanceCount())) {
        jobBase_ = PlacementBase(jobs, count_);
        if (jobs != Placement::Plain) {
            for (const RecordView& view : kVisibilityViews) {
                const bool bits = view.kind == ViewKind::BitSet;
                // Bit sets compare signed: below zero they cannot be reached, and stay.
                if (view.indexedBy == IndexSpace::JobIndex && !(bits && jobs == Placement::BelowZero)) Move(view, jobBase_);
                if (view.indexedBy == IndexSpace::InstanceSlot) Move(view, jobBase_);
            }
            // The map's sparse entries are dense positions, that is job indices.
            for (int32_t& position : Int32s(JobBuffer::InstanceSparse))
                if (position >= 0 && static_cast<uint32_t>(position) < count_)
                    position = static_cast<int32_t>(jobBase_ + static_cast<uint32_t>(position));
        }
        if (keys != Placement::Plain) {
            uint32_t span = Elements(JobBuffer::InstanceSparse);
            if (keys == Placement::Top)
                for (JobBuffer out : {JobBuffer::VisibilityMasks, JobBuffer::MeshLodLevels, JobBuffer::CrossFadeValues})
                    span = std::max(span, Elements(out));
            keyBase_ = PlacementBase(keys, span);
            for (const RecordView& view : kVisibilityViews)
                if (view.indexedBy == IndexSpace::InstanceKey && (keys == Placement::Top || view.kind == ViewKind::Buffer))
                    Move(view, keyBase_);
            for (int32_t& key : Int32s(JobBuffer::InstanceDense))
                key = static_cast<int32_t>(keyBase_ + static_cast<uint32_t>(key));
        }
    }

    // The job's ranges: every job index of the dense order, `rangeSize` at a time.
    RunReport Run(const Exports& exports, int32_t rangeSize) {
        std::vector<std::pair<int32_t, int32_t>> ranges;
        for (uint32_t j = 0; j < count_; j += static_cast<uint32_t>(rangeSize)) {
            const uint32_t end = std::min(count_, j + static_cast<uint32_t>(rangeSize));
            ranges.emplace_back(static_cast<int32_t>(jobBase_ + j), static_cast<int32_t>(jobBase_ + end));
        }
        WorkStealingState stealing;
        stealing.script = std::move(ranges);
        JobRun run;
        run.record = &job_.record();
        run.count = static_cast<int32_t>(count_);
        run.stealing = &stealing;
        const RunReport report = RunJob(exports, run);
        guarded_.CopyBack();
        return report;
    }

    // The key job index j's instance carries as laid.
    int32_t PlacedKey(uint32_t j) { return Int32s(JobBuffer::InstanceDense)[j]; }

private:
    uint32_t Elements(JobBuffer buffer) {
        return static_cast<uint32_t>(guarded_.bytes(buffer).size() / kVisibilityViews[static_cast<size_t>(buffer)].elementSize);
    }
    std::span<int32_t> Int32s(JobBuffer buffer) {
        const std::span<uint8_t> bytes = guarded_.bytes(buffer);
        return {reinterpret_cast<int32_t*>(bytes.data()), bytes.size() / 4};
    }

    // Points the view `base` elements below its guarded buffer: index base + j reads element j.
    void Move(const RecordView& view, uint32_t base) {
        uint8_t* const at = reinterpret_cast<uint8_t*>(&job_.record()) + view.offset;
        const auto buffer = static_cast<JobBuffer>(&view - kVisibilityViews);
        const uint32_t elements = Elements(buffer);
        switch (view.kind) {
            case ViewKind::Buffer:
            case ViewKind::List: {
                // Both keep the data pointer first and the length after it.
                static_assert(offsetof(CullkitBufferView, length) == offsetof(CullkitListView, length));
                uint8_t* data;
                std::memcpy(&data, at, sizeof data);
                data = Below(data, uint64_t{base} * view.elementSize);
                std::memcpy(at, &data, sizeof data);
                const auto length =
                    static_cast<uint32_t>(std::min<uint64_t>(std::numeric_limits<uint32_t>::max(), uint64_t{base} + elements));
                std::memcpy(at + offsetof(CullkitBufferView, length), &length, sizeof length);
                break;
            }
            case ViewKind::Ranged: {
                auto* r = reinterpret_cast<CullkitRangedBufferView*>(at);
                r->data = Below(r->data, uint64_t{base} * view.elementSize);
                r->length = static_cast<int32_t>(base + elements);
                r->minIndex = static_cast<int32_t>(base + static_cast<uint32_t>(r->minIndex));
                r->maxIndex = static_cast<int32_t>(base + static_cast<uint32_t>(r->maxIndex));
                break;
            }
            case ViewKind::BitSet: {
                // Bit j becomes bit base + j: the words again, shifted by base mod 64, on pages of
                // their own that end on a guard page.
                auto* set = reinterpret_cast<CullkitBitSetView*>(at);
                const std::span<uint8_t> bytes = guarded_.bytes(buffer);
                const uint32_t shift = base % 64;
                const size_t words = (shift + 8 * bytes.size() + 63) / 64;
                GuardedBlock& moved = movedBits_.emplace_back(words * 8, GuardEdge::End);
                std::memset(moved.data(), 0, words * 8);
                auto* w = reinterpret_cast<uint64_t*>(moved.data());
                for (size_t bit = 0; bit < 8 * bytes.size(); ++bit)
                    if ((bytes[bit / 8] >> (bit % 8)) & 1u) w[(shift + bit) / 64] |= uint64_t{1} << ((shift + bit) % 64);
                set->words = reinterpret_cast<uint64_t*>(Below(moved.data(), uint64_t{base / 64} * 8));
                set->bitCount = static_cast<int32_t>(std::min<int64_t>(kInt32Max, int64_t{base} + set->bitCount));
                break;
            }
            default: ADD_FAILURE() << "no index space to move for " << view.name;
        }
    }

    VisibilityJobBuffers& job_;
    GuardedVisibilityJob guarded_;
    std::vector<GuardedBlock> movedBits_;
    uint32_t count_;
    uint32_t jobBase_ = 0;
    uint32_t keyBase_ = 0;
};

struct Scene {
    std::string name;
    VisibilityJobInput input;
};

std::vector<Scene> Scenes() {
    // Instance counts past three lane groups of 16 and their look-ahead, and not a multiple of 8.
    return {{"every view reached", cullkit_test::ReachEverythingInput(75)},
            {"city camera", cullkit_test::ComparisonSceneInput(3, 133, false)},
            {"city light with four splits", cullkit_test::ComparisonSceneInput(4, 133, true)}};
}

// The outputs and the state lists, in one row of bytes.
std::vector<uint8_t> Written(VisibilityJobBuffers& job) {
    std::vector<uint8_t> bytes;
    for (std::span<uint8_t> s : {job.visibilityMasks(), job.meshLodLevels(), job.crossFadeValues(),
                                 job.meshLodLastLevels(), job.meshLodFadeStates()})
        bytes.insert(bytes.end(), s.begin(), s.end());
    return bytes;
}

class IndexEdges : public cullkit_test::LinkedLibraryTest {};

TEST_F(IndexEdges, VisibilityJobGivesTheSameBytesWhereverItsIndicesLie) {
    const struct {
        const char* name;
        Placement jobs, keys;
    } cases[] = {
        {"job indices at the top", Placement::Top, Placement::Plain},
        {"instance keys at the top", Placement::Plain, Placement::Top},
        {"job indices and instance keys at the top", Placement::Top, Placement::Top},
        {"job indices below zero", Placement::BelowZero, Placement::Plain},
        {"job indices below zero, instance keys at the top", Placement::BelowZero, Placement::Top},
    };
    const CpuLevel detected = cullkit::DetectCpuLevel();
    for (Scene& scene : Scenes()) {
        for (const auto& c : cases) {
            VisibilityJobInput input = scene.input;
            if (c.jobs == Placement::BelowZero) {
                // Bit sets compare indices signed: a negative job index fails their bounds. The
                // view without them, both ways.
                input.view.appendInstanceBit = false;
                if (input.view.viewType == 4) input.view.viewType = 0;
            }
            for (CpuLevel level : kLevels) {
                if (level > detected) continue;
                SCOPED_TRACE(scene.name + ", " + c.name + ", level " + std::to_string(static_cast<int>(level)));
                LevelCap cap(level);
                VisibilityJobBuffers plain(input);
                {
                    PlacedJob laid(plain, Placement::Plain, Placement::Plain);
                    const RunReport report = laid.Run(exports(), 37);
                    ASSERT_TRUE(report.ok()) << report.failures[0].message;
                }
                VisibilityJobBuffers placed(input);
                {
                    PlacedJob laid(placed, c.jobs, c.keys);
                    const RunReport report = laid.Run(exports(), 37);
                    ASSERT_TRUE(report.ok()) << report.failures[0].message;
                }
                const std::vector<uint8_t> expected = Written(plain);
                // The scene draws something, so the lanes reach the planes and beyond.
                ASSERT_TRUE(std::any_of(plain.visibilityMasks().begin(), plain.visibilityMasks().end(),
                                        [](uint8_t b) { return b != 0 && b != 0xEE; }));
                EXPECT_TRUE(Written(placed) == expected);
            }
        }
    }
}

// Instance keys just below zero: the map's sparse array, of nearly 2^32 elements, admits them and
// must read the entry each names; the outputs compare signed and refuse the first one.
TEST_F(IndexEdges, InstanceKeysBelowZeroReachTheSparseArrayAndStopAtTheOutputs) {
    const CpuLevel detected = cullkit::DetectCpuLevel();
    for (Scene& scene : Scenes()) {
        for (CpuLevel level : kLevels) {
            if (level > detected) continue;
            SCOPED_TRACE(scene.name + ", level " + std::to_string(static_cast<int>(level)));
            LevelCap cap(level);
            VisibilityJobBuffers job(scene.input);
            const int32_t outputLength = static_cast<int32_t>(job.visibilityMasks().size());
            const std::vector<uint8_t> before = Written(job);
            int32_t firstKey = 0;
            RunReport report;
            {
                PlacedJob laid(job, Placement::Plain, Placement::BelowZero);
                firstKey = laid.PlacedKey(0);
                report = laid.Run(exports(), 37);
            }
            ASSERT_LT(firstKey, -1);
            ASSERT_EQ(report.failures.size(), 1u);
            EXPECT_EQ(report.failures[0].typeName, "System.IndexOutOfRangeException");
            EXPECT_EQ(report.failures[0].message, "Index " + std::to_string(firstKey) + " is out of range of '" +
                                                      std::to_string(outputLength) + "' Length.");
            // No output can be written at a negative key.
            const std::vector<uint8_t> after = Written(job);
            const size_t outputs = 3 * static_cast<size_t>(outputLength);
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + outputs, after.begin()));
        }
    }
}

// Sort blocks whose positions end at INT32_MAX: the array's last elements on pages that end on a
// guard page, the record's array pointing far below them and its length INT32_MAX; the ranges name
// only blocks that start on those pages. Each comes out sorted on its own and nothing else moves.
TEST_F(IndexEdges, SortBlocksAtTheTopOfTheInt32Range) {
    constexpr uint32_t kElements = 1000;
    const uint32_t base = kInt32Max - kElements;  // the array position of the first laid element
    const CpuLevel detected = cullkit::DetectCpuLevel();
    std::mt19937 rng(30);
    std::vector<int32_t> input(kElements);
    for (int32_t& x : input) x = static_cast<int32_t>(rng());
    // 1 and 16 (insertion sort), 17 (partitioned), wide blocks, one past the laid elements (the
    // first block up there starts above the first laid element and ends at INT32_MAX).
    for (int32_t width : {1, 7, 16, 17, 100, 333, 1000, 1001}) {
        for (CpuLevel level : kLevels) {
            if (level > detected) continue;
            SCOPED_TRACE("width " + std::to_string(width) + ", level " + std::to_string(static_cast<int>(level)));
            LevelCap cap(level);
            GuardedBlock block(kElements * 4, GuardEdge::End);
            std::memcpy(block.data(), input.data(), kElements * 4);
            CullkitBlockSortRecord record{};
            record.values = reinterpret_cast<int32_t*>(Below(block.data(), uint64_t{base} * 4));
            record.length = static_cast<int32_t>(kInt32Max);
            record.blockWidth = width;
            const int64_t first = (int64_t{base} + width - 1) / width;
            const int64_t count = (int64_t{kInt32Max} + width - 1) / width;
            // Ranges of three blocks, the last one reaching to INT32_MAX (past the block count).
            WorkStealingState stealing;
            std::vector<std::pair<int32_t, int32_t>> ranges;
            for (int64_t b = first; b < count; b += 3)
                ranges.emplace_back(static_cast<int32_t>(b), static_cast<int32_t>(b + 3 < count ? b + 3 : kInt32Max));
            stealing.script = ranges;
            JobRun run;
            run.job = JobId::BlockSortA;
            run.record = &record;
            run.stealing = &stealing;
            ASSERT_TRUE(RunJob(exports(), run).ok());

            std::vector<int32_t> expected = input;
            for (int64_t b = first; b < count; ++b) {
                const int64_t start = b * width - base;
                std::sort(expected.begin() + start, expected.begin() + std::min<int64_t>(start + width, kElements));
            }
            if (width > 1) ASSERT_TRUE(expected != input);  // blocks of one element stay as they are
            std::vector<int32_t> actual(kElements);
            std::memcpy(actual.data(), block.data(), kElements * 4);
            EXPECT_TRUE(actual == expected);
        }
    }
}

}  // namespace

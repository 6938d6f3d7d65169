// Input formats of the block sort and block merge fuzz targets.
//
// The host's invariant kept by the readers: `values` points at a real array of at least `length`
// elements whenever the job may read it. Free: the record's length and block width (any int32),
// the contents, the ranges handed out (the sort), a null array, a refused allocation (the merge).
// Merge records outside the defined range (negative length, length past 536870911) are laid over
// a short array, and a null array may come with any length: the job must refuse them before
// touching the array.
#pragma once

#include <utility>

#include "fuzz_support.h"

namespace cullkit_fuzz {

inline constexpr uint32_t kMaxSortElements = 4096;
inline constexpr uint32_t kMaxMergeElements = 4096;
inline constexpr uint32_t kMaxSortScriptedRanges = 8;
inline constexpr int32_t kLargestMergeLength = 536870911;

enum class SortRanges : uint8_t {
    Counter,       // a shared counter over the block count in steps of rangeSize
    CounterCount,  // the same over `count` (bounded to a few thousand ranges)
    Script,        // the scripted [begin, end) pairs, in order, then no work
};

// Bits 1-2 of a plan's `entry`: the highest processor level the library may use, as the value of
// cullkit::CpuLevel (3 AVX-512, 2 AVX2, 1 AVX, 0 SSE2), counted down from the top so that each
// sort and merge path is fuzzed on this machine and older seeds run at the highest level, as
// before. (The seed generator, which builds without the library, includes this file too.)
inline uint32_t CpuLevelCapOf(uint8_t entry) { return 3 - ((entry >> 1) & 3u); }

// Bit 1 of a sort plan's layout: the laid elements are the last ones of an array that ends at
// INT32_MAX (SortTopBase), so block positions lie near the top of the int32 range.
inline constexpr uint8_t kSortBlocksAtTheTop = 2;
// Bit 3 of a merge plan's layout: a block width near INT32_MAX, where length + blockWidth - 1 wraps.
inline constexpr uint8_t kMergeWidthAtTheTop = 8;

struct BlockSortPlan {
    uint8_t entry = 0;   // bit 0: the second block sort entry; bits 1-2: CpuLevelCapOf
    // Bit 0: a null array when there is no element. Bit 1 (kSortBlocksAtTheTop, with elements):
    // the record's array points SortTopBase elements below the laid ones, its length is
    // SortTopBase + the plan's length (folded into 0 .. elements), a positive block width is
    // folded into 1 .. elements + 1, and the ranges name only blocks that start at or past
    // SortTopBase (the script's ends folded into FirstBlockAtTheTop .. INT32_MAX; without a
    // script, every such block, rangeSize at a time): the job reads nothing below the laid
    // elements unless its position arithmetic wraps.
    uint8_t layout = 0;
    uint32_t elements = 0;
    int32_t length = 0;  // a length above `elements` is laid as `elements`
    int32_t blockWidth = 0;
    uint8_t ranges = 0;
    uint8_t rangeSize = 1;
    int32_t count = 0;
    std::vector<std::pair<int32_t, int32_t>> script;
    std::vector<uint8_t> values;  // elements x 4 bytes
};

template <class Archive, class Plan>
void VisitSort(Archive& a, Plan& p) {
    a.Value(p.entry);
    a.Value(p.layout);
    a.Count(p.elements, kMaxSortElements);
    a.Value(p.length);
    a.Value(p.blockWidth);
    a.Value(p.ranges);
    a.Value(p.rangeSize);
    a.Value(p.count);
    uint32_t scripted = static_cast<uint32_t>(p.script.size());
    a.Count(scripted, kMaxSortScriptedRanges);
    if constexpr (Archive::kReading) p.script.resize(scripted);
    for (auto& range : p.script) {
        a.Value(range.first);
        a.Value(range.second);
    }
    a.Vector(p.values, static_cast<size_t>(p.elements) * 4);
}

inline bool SortBlocksAtTheTop(const BlockSortPlan& p) { return (p.layout & kSortBlocksAtTheTop) && p.elements > 0; }

// The array position of the first laid element of a plan with blocks at the top.
inline int32_t SortTopBase(const BlockSortPlan& p) { return INT32_MAX - static_cast<int32_t>(p.elements); }

// The first block that starts at or past SortTopBase (block width > 0).
inline int32_t FirstBlockAtTheTop(const BlockSortPlan& p) {
    return static_cast<int32_t>((int64_t{SortTopBase(p)} + p.blockWidth - 1) / p.blockWidth);
}

inline void KeepHostInvariants(BlockSortPlan& p) {
    if (SortBlocksAtTheTop(p)) {
        p.length = static_cast<int32_t>(static_cast<uint32_t>(p.length) % (p.elements + 1));
        if (p.blockWidth > 0) p.blockWidth = 1 + static_cast<int32_t>(static_cast<uint32_t>(p.blockWidth) % (p.elements + 1));
    }
    if (p.length > static_cast<int64_t>(p.elements)) p.length = static_cast<int32_t>(p.elements);
}

struct BlockMergePlan {
    uint8_t entry = 0;   // bit 0: the second block merge entry; bits 1-2: CpuLevelCapOf
    uint8_t layout = 0;  // bit 0: a null array; bit 1: the host refuses the scratch allocation;
                         // bit 2: every block of the input sorted first (the merge's sorted path);
                         // bit 3 (kMergeWidthAtTheTop): the block width folded into
                         // INT32_MAX - 4095 .. INT32_MAX
    uint32_t elements = 0;
    int32_t length = 0;  // inside the defined range, a length above `elements` is laid as `elements`
    int32_t blockWidth = 0;
    std::vector<uint8_t> values;  // elements x 4 bytes
};

template <class Archive, class Plan>
void VisitMerge(Archive& a, Plan& p) {
    a.Value(p.entry);
    a.Value(p.layout);
    a.Count(p.elements, kMaxMergeElements);
    a.Value(p.length);
    a.Value(p.blockWidth);
    a.Vector(p.values, static_cast<size_t>(p.elements) * 4);
}

inline void KeepHostInvariants(BlockMergePlan& p) {
    if (p.layout & kMergeWidthAtTheTop) p.blockWidth = INT32_MAX - static_cast<int32_t>(static_cast<uint32_t>(p.blockWidth) % 4096);
    const bool valuesNull = p.layout & 1;  // then no array is laid: the job must refuse it unread
    if (!valuesNull && p.length >= 0 && p.length <= kLargestMergeLength && p.length > static_cast<int64_t>(p.elements))
        p.length = static_cast<int32_t>(p.elements);
}

}  // namespace cullkit_fuzz

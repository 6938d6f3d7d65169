/*
 * Builds the draw order of one view's visible instances. PackingFor picks the bit widths, and
 * DrawOrderValues packs each visible instance's split, depth bucket and key into one non-negative
 * int32. SortThroughLibrary sorts those values in place through the block sort and block merge,
 * using a width from BlockWidthFor. It then checks the result against a std::sort of a copy made
 * before the run.
 */
#include "draw_order.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "cullkit_host/duties.h"
#include "cullkit_host/runtime.h"

namespace cullkit_demo {

using namespace cullkit_host;

// Example: maxKey 1000, four reported splits and bySplit give keyBits 10, splitBits 2 (bit_width
// of 3) and depthBits 31-10-2 = 19; if key and split bits reach 31, depth gets 0 bits and every
// instance shares one bucket.
ValuePacking PackingFor(int32_t maxKey, const OutputLayout& layout, bool bySplit) {
    ValuePacking packing;
    // A negative maxKey counts as 0, whose bit_width is 0, so the max keeps a key field of at
    // least one bit.
    packing.keyBits = std::max(1, static_cast<int>(std::bit_width(static_cast<uint32_t>(std::max(maxKey, 0)))));
    const int splits = layout.ReportedSplits();
    packing.splitBits = bySplit && splits > 1 ? static_cast<int>(std::bit_width(static_cast<uint32_t>(splits - 1))) : 0;
    // 31, not 32: the sign bit stays clear, so sorting the values as signed int32 gives the same
    // order as the packed unsigned fields.
    packing.depthBits = std::max(0, 31 - packing.keyBits - packing.splitBits);
    return packing;
}

std::vector<int32_t> DrawOrderValues(std::span<const int32_t> keys, std::span<const CullkitAABB> bounds,
                                     std::span<const uint8_t> visibilityMasks, const OutputLayout& layout,
                                     const DrawOrder& order, const ValuePacking& packing) {
    std::vector<int32_t> values;
    const int shift = layout.SplitShift();
    // With no depth bits there is one bucket, so every bucket below works out to 0.
    const uint32_t buckets = packing.depthBits > 0 ? (1u << packing.depthBits) : 1u;
    const float span = order.farDepth - order.nearDepth;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint8_t mask = visibilityMasks[static_cast<size_t>(keys[i])];
        if (mask == 0) continue;
        const CullkitAABB& box = bounds[i];
        const Vec3 c{box.center[0], box.center[1], box.center[2]};
        float depth;
        if (order.fromPoint) {
            const float dx = c.x - order.origin.x, dy = c.y - order.origin.y, dz = c.z - order.origin.z;
            depth = std::sqrt(dx * dx + dy * dy + dz * dz);
        } else {
            depth = c.x * order.direction.x + c.y * order.direction.y + c.z * order.direction.z;
        }
        // Example: near 0, far 100, 16 buckets: depth 50 gives t 0.5 and bucket 8; depth 120
        // clamps t to 1, giving 16, capped at 15; a negative t or a non-positive span gives bucket
        // 0.
        const float t = span > 0.0f ? (depth - order.nearDepth) / span : 0.0f;
        const uint32_t bucket =
            t > 0.0f ? std::min(buckets - 1, static_cast<uint32_t>(std::min(t, 1.0f) * static_cast<float>(buckets))) : 0u;
        uint32_t split = 0;
        if (packing.splitBits > 0) {
            // The bits above `shift` are the splits that keep the instance; the lowest set one
            // wins, e.g. mask 0b1100 with shift 1 gives 0b110 and split 1.
            const uint32_t splitBits = static_cast<uint32_t>(mask) >> shift;
            split = splitBits != 0 ? static_cast<uint32_t>(std::countr_zero(splitBits)) : 0u;
        }
        // Split sits above the bucket, which sits above the key, so the values compare by split,
        // then front-to-back depth, then key.
        const uint32_t value = (split << (packing.depthBits + packing.keyBits)) | (bucket << packing.keyBits) |
                               static_cast<uint32_t>(keys[i]);
        values.push_back(static_cast<int32_t>(value));
    }
    return values;
}

int32_t BlockWidthFor(int32_t length, int workers) {
    constexpr int32_t kBlocksPerWorker = 4;
    constexpr int32_t kMostBlocks = 32;  // the merge scans every block for every value
    constexpr int32_t kNarrowest = 256;
    const int32_t blocks = std::clamp(workers * kBlocksPerWorker, 1, kMostBlocks);
    // The rounding-up division is done in 64 bits so that a length near the int32 limit cannot
    // overflow. Example: 8 workers give 32 blocks; 100000 values give width 3125; 1000 values give
    // 32, raised to 256.
    const int32_t width = static_cast<int32_t>((static_cast<int64_t>(length) + blocks - 1) / blocks);
    return std::max(width, kNarrowest);
}

SortResult SortThroughLibrary(const Exports& exports, std::vector<int32_t>& values, int workers) {
    SortResult result;
    // The reference copy is taken before `values` is overwritten by the in-place sort.
    std::vector<int32_t> expected = values;
    std::sort(expected.begin(), expected.end());

    result.values = static_cast<int32_t>(values.size());
    result.blockWidth = BlockWidthFor(result.values, workers);
    result.blocks = BlockCount(result.values, result.blockWidth);

    const auto start = std::chrono::steady_clock::now();
    SortThroughJobsOptions run;
    run.workers = workers;
    const SortThroughJobsReport report = SortThroughJobs(exports, values, result.blockWidth, run);
    // Only the library's block sort and merge are timed; the reference std::sort is outside the
    // interval.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The merge never frees its scratch block: reclaim it as an engine reclaims its frame allocations.
    FreeTrackedAllocations();

    // A failed block sort is reported in preference to the merge; only its first failure goes into
    // the message.
    const RunReport& failed = !report.sort.ok() ? report.sort : report.merge;
    if (!failed.ok()) {
        const Failure& f = failed.failures.front();
        result.failure = std::string(!report.sort.ok() ? "block sort" : "block merge") + " failed on worker " +
                         std::to_string(f.worker) + ": " + f.typeName + ": " + f.message;
        return result;
    }
    // Both vectors have the same length, so the three-argument mismatch never reads past
    // `expected`.
    const auto mismatch = std::mismatch(values.begin(), values.end(), expected.begin());
    if (mismatch.first != values.end()) {
        const size_t at = static_cast<size_t>(mismatch.first - values.begin());
        result.failure = "position " + std::to_string(at) + " holds " + std::to_string(*mismatch.first) +
                         ", std::sort has " + std::to_string(*mismatch.second);
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace cullkit_demo

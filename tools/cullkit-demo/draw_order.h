// The draw order of a view's visible instances, sorted by the library's block sort and block merge.
//
// Each visible instance becomes one int32 sort value: its split (for a light view, the cascade it
// is drawn into first), then its depth bucket (front to back), then its instance key in the low
// bits. Keys are distinct, so the values are, and the sorted values read back as the draw order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cullkit_host/exports.h"
#include "cullkit_host/scene.h"
#include "culling.h"

namespace cullkit_demo {

struct DrawOrder {
    // Depth: distance from `origin` when fromPoint, else the position along `direction` (normalised).
    bool fromPoint = true;
    cullkit_host::Vec3 origin;
    cullkit_host::Vec3 direction{0.0f, 0.0f, 1.0f};
    float nearDepth = 0.0f;  // depths at or below this take the first bucket
    float farDepth = 1.0f;   // at or above this the last
    bool bySplit = false;    // order by the lowest split first (shadow cascades)
};

// Bit widths of the packed value: key bits hold the largest key, the split bits the reported
// splits, the depth takes what is left of the 31 bits of a non-negative int32.
struct ValuePacking {
    int keyBits = 1;
    int splitBits = 0;
    int depthBits = 0;
};
ValuePacking PackingFor(int32_t maxKey, const OutputLayout& layout, bool bySplit);

// One value per visible instance (visibility byte nonzero), in job order.
std::vector<int32_t> DrawOrderValues(std::span<const int32_t> keys, std::span<const CullkitAABB> bounds,
                                     std::span<const uint8_t> visibilityMasks, const OutputLayout& layout,
                                     const DrawOrder& order, const ValuePacking& packing);

struct SortResult {
    bool ok = false;
    std::string failure;  // a failing job, or where the result differs from std::sort
    int32_t values = 0;
    int32_t blocks = 0;
    int32_t blockWidth = 0;
    double seconds = 0.0;  // block sort and merge together
};

// Sorts `values` in place through the block sort export on `workers` threads, then the block
// merge export, and compares the result with std::sort of the same values.
SortResult SortThroughLibrary(const cullkit_host::Exports& exports, std::vector<int32_t>& values, int workers);

// Block width for `length` values: a few blocks per worker for the parallel sort, and not so many
// that the merge, which scans every block for each value, dominates.
int32_t BlockWidthFor(int32_t length, int workers);

}  // namespace cullkit_demo

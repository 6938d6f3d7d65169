// The merge of consecutive blocks into one order, as the block merge job runs it once its record
// has passed every check.
//
// Selection rule: each output element is the smallest next element over the blocks not yet used
// up; among equal next elements the block with the highest index gives first. The rule does not
// assume the blocks are sorted, and unsorted blocks come out exactly as the rule selects them.
//
// Memory: a merge reads k blocks at once, and a cursor per block would put the stack at the mercy
// of the block count. Instead groups of at most `fanIn` consecutive blocks are merged into runs,
// alternating between the array and the scratch block, and the runs merged again the same way
// until one run is left. Grouping selects exactly what the flat rule selects: within a group the
// next element is the group's own choice, groups cover consecutive block indices, so the lowest
// value with the highest block index lies in the highest group that holds the lowest value, and
// that group's choice is it. A tournament tree makes each selection O(log fanIn), so the whole
// merge costs O(n log k) with a fixed stack; groups of a few runs are scanned instead, which is
// O(runs) per element but cheaper there. Tree and scan compare the same keys, so they select alike.
#pragma once

#include "frame/platform.h"

namespace cullkit {

// Widest group one merge step reads at once; its tournament tree lives on the stack (about 2.5 KiB
// at 128, inside the 4 KiB frame that needs no stack probe). 128 finishes merges of up to 128
// blocks in one step and any block count the job accepts (up to 2^29) in at most five.
inline constexpr int32 kMergeFanIn = 128;

// Groups of at most this many runs are merged by scanning their next elements rather than through
// the tournament tree. Since the tree holds its keys in the nodes (a compare and a conditional
// move per level), it beats the scan from three runs on: 2^20 keys in 8 blocks that rise but for
// their last key (a selection per key) took 8.7 ns per key through the tree against 20.7 by
// scanning, 1,024 such blocks (a step of 128, then one of 8) 25.9 against 38.3.
inline constexpr int32 kMergeScanRuns = 2;

// Merges the blocks of `blockWidth` elements of values[0 .. length - 1]; the result ends in
// `values`. `scratch` has room for `length` elements and its contents afterwards are unspecified.
// Assumes length >= 0, blockWidth > 0, 2 <= fanIn <= kMergeFanIn, and both pointers valid when
// length > 0.
void MergeBlocks(int32* values, int32* scratch, int32 length, int32 blockWidth, int32 fanIn);

}  // namespace cullkit

// Block merge job: one call on one worker merges the sorted blocks of the array into one ascending
// order through a scratch block from the host's tracked allocator (never released), and the result
// ends in the array. Every check runs before the array is read or written, so a failing record
// leaves the array as it was.
#include "checked/byte_copy.h"
#include "checked/text_buffer.h"
#include "frame/cpu_features.h"
#include "frame/job_entry.h"
#include "sort/block_sort_record.h"
#include "sort/intro_sort.h"
#include "sort/merge_blocks.h"
#include "sort/merge_sorted_blocks.h"
#include "sort/vector_sort.h"

namespace cullkit {

namespace {

// The largest length whose byte count fits a signed 32-bit integer: from 2^29 on, length * 4 wraps
// and the scratch block would come out smaller than the array.
constexpr int32 kLargestMergeLength = 536870911;

// The scratch block: 64-byte aligned, tracked under allocator label 2, one host frame skipped in
// the host's call-stack record.
constexpr int32 kScratchAlignment = 64;
constexpr int32 kScratchAllocatorLabel = 2;
constexpr int32 kScratchCallstacksToSkip = 1;

// Sorted blocks merge in pairwise passes, one per doubling of the run, each a read and a write of
// the whole array: measured here 2.0 ns per key at 8 blocks, 3.6-3.9 at 64, 6.3-9.1 at 1,024 and
// 9.4-13.6 at 16,384 (2^20 and 2^24 keys). The vectorised block sort of the whole array costs
// about the same whatever the block count and gives the same bytes: with AVX-512 3.6-3.7 ns per
// key at 2^20 and 4.5-4.9 at 2^24, cheaper from seven passes (128 blocks) on; with AVX2 alone 6.4
// and 7.4-8.5, cheaper from about ten (1,024 blocks).
constexpr int64 kSortedMergeSortsFromBlocksAvx512 = 128;
constexpr int64 kSortedMergeSortsFromBlocksAvx2 = 1024;

// Texts of the checks. Each capacity leaves room for the longest number it can hold (11 characters
// for a 32-bit number, 20 for a 64-bit one) plus the NUL, so no message is cut.
constexpr char kNegativeSizeHead[] = "Attempted to operate on ";
constexpr char kNegativeSizeTail[] = " bytes of memory: negative size";
constexpr int32 kNegativeSizeCapacity = 76;
static_assert(kNegativeSizeCapacity == sizeof(kNegativeSizeHead) - 1 + 20 + sizeof(kNegativeSizeTail) - 1 + 1);

constexpr char kBlockWidthHead[] = "Block merge needs a blockWidth above 0, got ";
constexpr char kBlockWidthTail[] = ".";
constexpr int32 kBlockWidthCapacity = sizeof(kBlockWidthHead) - 1 + 11 + sizeof(kBlockWidthTail) - 1 + 1;

constexpr char kTooLongHead[] = "Block merge of ";
constexpr char kTooLongTail[] = " elements exceeds the largest array it can allocate (536870911).";
constexpr int32 kTooLongCapacity = sizeof(kTooLongHead) - 1 + 11 + sizeof(kTooLongTail) - 1 + 1;

// Parameter names of the copy-back, as constant texts.
constexpr char kDestination[] = "destination";
constexpr char kSource[] = "source";

// head + number + tail as a built text of capacity N, raised as an invalid operation.
template <int32 N, int32 HeadSize, int32 TailSize, class Number>
CK_NORETURN CK_COLD void RaiseInvalidOperation(const char (&head)[HeadSize], Number number,
                                               const char (&tail)[TailSize]) {
    TextBuffer<N> text;
    text.Append(head);
    text.Append(number);
    text.Append(tail);
    Raise(kInvalidOperationException, text.Finish());
}

CK_NORETURN CK_COLD void RaiseNegativeSize(int64 byteCount) {
    RaiseInvalidOperation<kNegativeSizeCapacity>(kNegativeSizeHead, byteCount, kNegativeSizeTail);
}

CK_NORETURN CK_COLD void RaiseBadBlockWidth(int32 blockWidth) {
    RaiseInvalidOperation<kBlockWidthCapacity>(kBlockWidthHead, blockWidth, kBlockWidthTail);
}

CK_NORETURN CK_COLD void RaiseTooLong(int32 length) {
    RaiseInvalidOperation<kTooLongCapacity>(kTooLongHead, length, kTooLongTail);
}

// Selection key of a block's next element: smaller key, earlier output. The value, biased to
// unsigned order, fills the high half; the low half falls as the block index rises, so equal
// values go to the higher block. Keys of two blocks never tie. A used-up block holds kUsedUp,
// above every real key.
constexpr uint64 kUsedUp = ~0ull;

CK_INLINE uint64 SelectionKey(int32 value, int32 slot) {
    return (static_cast<uint64>(static_cast<uint32>(value) ^ 0x80000000u) << 32) |
           static_cast<uint32>(kMergeFanIn - 1 - slot);
}

CK_INLINE int32 KeyValue(uint64 key) { return static_cast<int32>(static_cast<uint32>(key >> 32) ^ 0x80000000u); }

// Once a run's next element v is selected, every element after it that is at most v goes out
// right behind it, in its order: each has a selection key at most v's (same run, value not above),
// and every other run's next key lies above v's and stays there until that run is selected. So the
// rule's output is the same when such elements are copied without asking the others again. On
// unsorted blocks these stretches are long (after a block's largest key, the rest of the block),
// and the selections that remain are one per stretch instead of one per element. Copies
// source[cursor .. ) to target[out .. ) while the elements are at most v and before `limit`;
// answers the new out and leaves `cursor` at the first element not copied.
typedef int32 Keys4 __attribute__((vector_size(16)));
typedef int32 Keys4Unaligned __attribute__((vector_size(16), aligned(4)));
typedef float Floats4 __attribute__((vector_size(16)));
constexpr int32 kStretchLanes = 4;

CK_INLINE int32 CopyStretch(const int32* source, int32* target, int32 out, int32& cursor, int32 limit, int32 v) {
    int32 at = cursor;
    // Where keys mostly rise, most stretches are empty: one key decides that, before any vector.
    if (at >= limit || source[at] > v) return out;
    const Keys4 ceiling = {v, v, v, v};
    // Four elements at a time (SSE2, every x86-64 has it) while none of them is above v: all four
    // go out, so the output has room for them.
    while (limit - at >= kStretchLanes) {
        const Keys4 keys = *reinterpret_cast<const Keys4Unaligned*>(source + at);
        if (__builtin_ia32_movmskps(reinterpret_cast<Floats4>(keys > ceiling)) != 0) break;
        *reinterpret_cast<Keys4Unaligned*>(target + out) = keys;
        at += kStretchLanes;
        out += kStretchLanes;
    }
    while (at < limit && source[at] <= v) target[out++] = source[at++];
    cursor = at;
    return out;
}

// Merges `runs` runs by scanning every run's next key for each output element: O(runs) per
// element, but a short loop of compares and conditional moves with nothing to mispredict, which
// serves two runs (see kMergeScanRuns). Assumes 2 <= runs <= kMergeScanRuns and that every run
// holds an element.
void ScanRuns(const int32* source, int32* target, int32 begin, int32 end, int64 runWidth, int32 runs) {
    uint64 key[kMergeScanRuns];
    int32 cursor[kMergeScanRuns];
    int32 limit[kMergeScanRuns];
    for (int32 s = 0; s < runs; ++s) {
        const int64 start = begin + s * runWidth;
        const int64 stop = start + runWidth;
        cursor[s] = static_cast<int32>(start);
        limit[s] = stop < end ? static_cast<int32>(stop) : end;
        key[s] = SelectionKey(source[start], s);
    }
    for (int32 out = begin; out < end;) {
        // Masks rather than selects, for the same reason as the tree's replay (see MergeRuns).
        uint64 w = 0;
        uint64 best = key[0];
        for (int32 s = 1; s < runs; ++s) {
            const uint64 smaller = 0 - static_cast<uint64>(key[s] < best);
            best = (key[s] & smaller) | (best & ~smaller);
            w = (static_cast<uint64>(s) & smaller) | (w & ~smaller);
        }
        const int32 value = KeyValue(best);
        target[out++] = value;
        ++cursor[w];
        out = CopyStretch(source, target, out, cursor[w], limit[w], value);
        const int32 next = cursor[w];
        key[w] = next < limit[w] ? SelectionKey(source[next], static_cast<int32>(w)) : kUsedUp;
    }
}

// Merges the runs of `runWidth` elements of source[begin .. end - 1] (the last one possibly
// shorter) into target[begin .. end - 1] by the selection rule. Assumes at most kMergeFanIn runs.
//
// Up to kMergeScanRuns runs: ScanRuns. More: a loser tree over `leaves` slots (a power of two,
// unused slots used up): node 1 is the root, node n has children 2n and 2n + 1, slot s sits at
// leaf leaves + s. Each inner node keeps the selection key that lost its match and node 0 the
// overall winner's, so replacing the winner's key replays only its path. The nodes hold the keys
// themselves, not slots: a replay step is then one load whose address the winner's slot alone
// decides, and a compare, instead of a slot load followed by the load of its key. The winner's
// slot comes back out of its key. Both select by the same keys, so both give the flat rule's
// order, sorted runs or not.
CK_INLINE int32 SlotOfKey(uint64 key) { return kMergeFanIn - 1 - static_cast<int32>(static_cast<uint32>(key)); }

// The smaller of two selection keys by a compare and a conditional move, which GCC would not
// promise for a select whose outcome it cannot predict.
CK_INLINE uint64 SmallerKey(uint64 x, uint64 y) {
    __asm__("cmpq %1, %0\n\tcmovaq %1, %0" : "+r"(y) : "r"(x) : "cc");
    return y;
}

// How far ahead of a run's cursor the tree loop asks for the run's data: one 64-byte line.
constexpr int32 kPrefetchKeys = 16;

// Marks a node no key has reached yet while the tree is built: no selection key has these low bits.
constexpr uint64 kEmptyNode = 0xFFFFFFFEull;

void MergeRuns(const int32* source, int32* target, int32 begin, int32 end, int64 runWidth) {
    const int32 runs = static_cast<int32>((end - begin + runWidth - 1) / runWidth);
    if (runs == 1) {
        CopyBytes(target + begin, source + begin, static_cast<uint64>(end - begin) * 4);
        return;
    }
    if (runs <= kMergeScanRuns) {
        ScanRuns(source, target, begin, end, runWidth, runs);
        return;
    }

    uint64 tree[kMergeFanIn];
    int32 cursor[kMergeFanIn];
    int32 limit[kMergeFanIn];
    // The element after each run's next one, read when the run last moved on (where the run holds
    // one): a run that wins has its following key at hand with one load whose address the winner's
    // slot alone decides, instead of a load of its cursor and then of the element there, which
    // would put two dependent loads on the chain from one selection to the next.
    int32 ahead[kMergeFanIn];
    int32 leaves = 1;
    while (leaves < runs) leaves *= 2;

    // Built by playing each slot's first key up from its leaf: a key that reaches an empty node
    // waits there; one that meets a waiting key leaves the larger there and goes on with the
    // smaller. Every inner node meets the winners of its two subtrees, and the winner of all
    // reaches node 0.
    for (int32 node = 0; node < leaves; ++node) tree[node] = kEmptyNode;
    for (int32 s = 0; s < leaves; ++s) {
        uint64 candidate = kUsedUp;
        if (s < runs) {
            const int64 start = begin + s * runWidth;  // below end: every run holds an element
            const int64 stop = start + runWidth;
            cursor[s] = static_cast<int32>(start);
            limit[s] = stop < end ? static_cast<int32>(stop) : end;
            candidate = SelectionKey(source[start], s);
            if (start + 1 < limit[s]) ahead[s] = source[start + 1];
        }
        int32 node = (leaves + s) >> 1;
        for (; node >= 1; node >>= 1) {
            const uint64 stored = tree[node];
            if (stored == kEmptyNode) break;
            tree[node] = stored < candidate ? candidate : stored;
            candidate = stored < candidate ? stored : candidate;
        }
        tree[node] = candidate;  // node 0 once the key went past the root
    }

    // The winner's key stays in a register from one selection to the next, as does its run's
    // cursor while its stretch is copied: the chain from one selection to the next goes through
    // no store and reload.
    uint64 winner = tree[0];
    for (int32 out = begin; out < end;) {
        const int32 w = SlotOfKey(winner);
        const int32 value = KeyValue(winner);
        target[out++] = value;
        int32 next = cursor[w] + 1;
        const int32 stop = limit[w];
        uint64 candidate;
        if (next < stop && ahead[w] > value) {
            // No stretch: the following element is the run's next selection key. (After a
            // stretch `ahead` is read again; were it stale, it would hold a key of the stretch,
            // not above `value`, and send the run down the path below, which reads the run itself.)
            candidate = SelectionKey(ahead[w], w);
            if (next + 1 < stop) ahead[w] = source[next + 1];
            // The run's next cache line, asked for now: with many runs each is back at the winner's
            // place only every so many selections, and the loads of a line just entered were the
            // slowest of the loop. Never past the run's own last element.
            const int32 line = next + kPrefetchKeys < stop ? next + kPrefetchKeys : stop - 1;
            __builtin_prefetch(source + line);
        } else {
            out = CopyStretch(source, target, out, next, stop, value);
            candidate = kUsedUp;
            if (next < stop) {
                candidate = SelectionKey(source[next], w);
                if (next + 1 < stop) ahead[w] = source[next + 1];
            }
        }
        cursor[w] = next;

        // Replay w's path: at each node the stored key meets the candidate coming up; the smaller
        // goes on, the larger stays. On merged data the outcome is a coin toss, so it must not be
        // a branch (GCC made one of plain selects, which mispredicted about half the time), and
        // the candidate's chain through the path is the merge's critical path: a compare and a
        // conditional move per node (SmallerKey), the stored key's load off the chain.
        for (int32 node = (leaves + w) >> 1; node >= 1; node >>= 1) {
            const uint64 stored = tree[node];
            const uint64 smaller = SmallerKey(stored, candidate);
            tree[node] = stored ^ candidate ^ smaller;
            candidate = smaller;
        }
        winner = candidate;
    }
}

}  // namespace

void MergeBlocks(int32* values, int32* scratch, int32 length, int32 blockWidth, int32 fanIn) {
    // Each step merges groups of fanIn runs into runs fanIn times wider, from one buffer into the
    // other; the first step reads the array, so the array is read only after all checks passed.
    const int32* source = values;
    int32* target = scratch;
    for (int64 runWidth = blockWidth; runWidth < length; runWidth *= fanIn) {
        const int64 groupWidth = runWidth * fanIn;
        for (int64 begin = 0; begin < length; begin += groupWidth) {
            const int64 end = begin + groupWidth < length ? begin + groupWidth : length;
            MergeRuns(source, target, static_cast<int32>(begin), static_cast<int32>(end), runWidth);
        }
        int32* const filled = target;
        target = const_cast<int32*>(source);
        source = filled;
    }
    // One block is already its own merge. Otherwise the last step may have filled the scratch block:
    // the result goes back over the array with one block copy.
    if (source != values) CopyBytes(values, source, static_cast<uint64>(length) * 4);
}

void BlockMergeJobBody(void* jobRecord, void*, void*, void*, int32) {
    const auto* record = static_cast<const BlockSortRecord*>(jobRecord);
    int32* const values = record->values;
    const int32 length = record->length;
    const int32 blockWidth = record->blockWidth;

    // Allocation size check. The byte count is 32-bit, as the host computes it, so a length from
    // 2^29 on may wrap below zero and is reported with the wrapped number. A negative length is
    // always reported here, with its true byte count (the same number wherever it does not wrap).
    const int32 byteCount = static_cast<int32>(static_cast<uint32>(length) * 4u);
    if (length < 0) RaiseNegativeSize(static_cast<int64>(length) * 4);
    if (byteCount < 0) RaiseNegativeSize(byteCount);

    // Records the merge cannot carry out are refused before anything is allocated: no blocks to
    // merge, or a byte count that wrapped to a small positive number and would under-allocate.
    if (blockWidth <= 0) RaiseBadBlockWidth(blockWidth);
    if (length > kLargestMergeLength) RaiseTooLong(length);

    auto* scratch = static_cast<int32*>(g_hostTable.MallocTracked(static_cast<int64>(byteCount), kScratchAlignment,
                                                                  kScratchAllocatorLabel, kScratchCallstacksToSkip, 0));
    if (length == 0) return;

    // The copy-back's checks, in its order, ahead of the first read of the array and the first
    // write to the scratch block.
    if (values == nullptr) Raise(kArgumentNullException, kDestination);
    if (scratch == nullptr) Raise(kArgumentNullException, kSource);

    // Sorted blocks, the case the job exists for, merge with vector lanes where the processor has
    // them (many small ones are sorted as one array instead); the check costs one read of the
    // array. Anything else takes the selection rule's merge.
    const CpuLevel level = CpuLevelForJob();
    if (level >= CpuLevel::Avx2 && BlocksSortedAvx2(values, length, blockWidth)) {
        const int64 blockCount = (static_cast<int64>(length) + blockWidth - 1) / blockWidth;
        if (blockCount >=
            (level >= CpuLevel::Avx512 ? kSortedMergeSortsFromBlocksAvx512 : kSortedMergeSortsFromBlocksAvx2)) {
            const int32 depthLimit = IntroSortDepthLimit(length);
            if (level >= CpuLevel::Avx512) {
                VectorSortAvx512(values, length, depthLimit);
            } else {
                VectorSortAvx2(values, length, depthLimit);
            }
            return;
        }
        MergeSortedBlocksAvx2(values, scratch, length, blockWidth);
        return;
    }
    MergeBlocks(values, scratch, length, blockWidth, kMergeFanIn);
}

}  // namespace cullkit

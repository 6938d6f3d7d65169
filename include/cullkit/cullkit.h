/*
 * cullkit — culling and sorting jobs for a game engine's job runtime.
 *
 * This is the one header a host (the engine that loads the library) needs, and the one place the
 * protocol is written down: the library and the build take it from here. It lists
 *   - the 17 exports, by the exact names to bind them with (dlsym / GetProcAddress), also as
 *     X-macro lists (CULLKIT_JOB_LIST, CULLKIT_EXPORT_LIST) to bind them by iterating;
 *   - the host functions the library resolves by name at initialisation, with their types and the
 *     jobs that resolve each (CULLKIT_HOST_FUNCTION_LIST);
 *   - every record the host lays out for the library, with static asserts on size and offsets;
 *   - the encodings of the record's flags and outputs (view types, renderer flags, cross-fade
 *     values, mesh LOD levels and fade states).
 *
 * Calling convention: every export and every host function uses the Windows x64 calling
 * convention, also on Linux builds (CULLKIT_CALL). Records are little-endian with 64-bit
 * pointers; fields marked reserved are never read or written by the library.
 *
 * The library keeps no state but its table of host functions. It never allocates except the
 * merge job's one scratch block, takes no lock, and reports every failure by calling the
 * host's abort function, which must not return.
 */
#ifndef CULLKIT_CULLKIT_H
#define CULLKIT_CULLKIT_H

/* The version of the protocol and the library this header describes (CHANGELOG.md says what each
 * holds). The build takes the project's version from these three lines. CULLKIT_VERSION compares
 * as a number: major * 10000 + minor * 100 + patch. */
#define CULLKIT_VERSION_MAJOR 0
#define CULLKIT_VERSION_MINOR 1
#define CULLKIT_VERSION_PATCH 0
#define CULLKIT_VERSION_STRING "0.1.0"
#define CULLKIT_VERSION (CULLKIT_VERSION_MAJOR * 10000 + CULLKIT_VERSION_MINOR * 100 + CULLKIT_VERSION_PATCH)

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CULLKIT_CALL
#else
#define CULLKIT_CALL __attribute__((ms_abi))
#endif

#ifdef __cplusplus
#define CULLKIT_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define CULLKIT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------------------------------
 * Export names
 * ------------------------------------------------------------------------------------------ */

#define CULLKIT_EXPORT_INITIALIZE "burst.initialize"
#define CULLKIT_EXPORT_SETUP_EXTRA "burst.setup_extra"
#define CULLKIT_EXTERNALS_PREFIX "burst.initialize.externals."
#define CULLKIT_STATICS_PREFIX "burst.initialize.statics."

/* Job entry exports. The two block sort entries behave identically, as do the two merge entries. */
#define CULLKIT_JOB_BLOCK_SORT_A "82ff8baa2abd920945d7abccccedb808"
#define CULLKIT_JOB_BLOCK_SORT_B "fe7b13baea2948417d67d43916a97fe5"
#define CULLKIT_JOB_INSTANCE_VISIBILITY "43818c1b0c11124717e9257b630efd6f"
#define CULLKIT_JOB_BLOCK_MERGE_A "2de7610275c816c1669b083b75290d16"
#define CULLKIT_JOB_BLOCK_MERGE_B "8a1170a4221d0dd3c77994601624224d"

/* The jobs, in the order burst.initialize binds them: X(job, kind, entryName, ...).
 * `kind` (BlockSort, InstanceVisibility, BlockMerge) names what the job does; jobs of one kind
 * behave identically. Arguments after X are handed on to X after the three columns. */
#define CULLKIT_JOB_LIST(X, ...)                                                            \
    X(BlockSortA, BlockSort, CULLKIT_JOB_BLOCK_SORT_A, __VA_ARGS__)                         \
    X(BlockSortB, BlockSort, CULLKIT_JOB_BLOCK_SORT_B, __VA_ARGS__)                         \
    X(InstanceVisibility, InstanceVisibility, CULLKIT_JOB_INSTANCE_VISIBILITY, __VA_ARGS__) \
    X(BlockMergeA, BlockMerge, CULLKIT_JOB_BLOCK_MERGE_A, __VA_ARGS__)                      \
    X(BlockMergeB, BlockMerge, CULLKIT_JOB_BLOCK_MERGE_B, __VA_ARGS__)

#define CULLKIT_JOB_COUNT 5

/* Every export, in the order a host binds them: X(kind, job, exportName). `kind` names the
 * export's function type (Cullkit<kind>Fn); `job` is the job an externals, statics or entry
 * export belongs to (CULLKIT_JOB_LIST), empty for the two library-wide exports. exportName may be
 * two adjacent string literals (a prefix and the job's entry name). */
#define CULLKIT_EXPORT_LIST(X)                                                                  \
    X(Initialize, , CULLKIT_EXPORT_INITIALIZE)                                                  \
    X(SetupExtra, , CULLKIT_EXPORT_SETUP_EXTRA)                                                 \
    CULLKIT_JOB_LIST(CULLKIT_EXPORT_OF_JOB_, X, InitializeExternals, CULLKIT_EXTERNALS_PREFIX) \
    CULLKIT_JOB_LIST(CULLKIT_EXPORT_OF_JOB_, X, InitializeStatics, CULLKIT_STATICS_PREFIX)     \
    CULLKIT_JOB_LIST(CULLKIT_EXPORT_OF_JOB_, X, JobEntry, "")
#define CULLKIT_EXPORT_OF_JOB_(job, jobKind, entryName, X, kind, prefix) X(kind, job, prefix entryName)

#define CULLKIT_EXPORT_COUNT 17

/* ------------------------------------------------------------------------------------------
 * Host functions, resolved by name through the HostResolver during burst.initialize
 * ------------------------------------------------------------------------------------------ */

#define CULLKIT_HOST_ABORT "burst_abort"
#define CULLKIT_HOST_GET_WORK_STEALING_RANGE "Unity.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange"
#define CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES "Unity.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges"
#define CULLKIT_HOST_OCCLUSION_TEST_AABB "UnityEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected"
#define CULLKIT_HOST_CHECK_READ "Unity.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected"
#define CULLKIT_HOST_CHECK_WRITE "Unity.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckWriteAndThrowNoEarlyOut_Injected"
#define CULLKIT_HOST_FREE_TRACKED "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked"
#define CULLKIT_HOST_MALLOC_TRACKED "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked"
#define CULLKIT_HOST_GET_OR_CREATE_SHARED_MEMORY "Unity.Burst.LowLevel.BurstCompilerService::GetOrCreateSharedMemory"

/* Every host function: X(function, name, type, sort, visibility, merge). The last three columns say
 * whether the externals export of a BlockSort, InstanceVisibility or BlockMerge job resolves it. A
 * job resolves its functions in this order, so a full burst.initialize asks for 20 names. */
#define CULLKIT_HOST_FUNCTION_LIST(X)                                                                              \
    X(abort, CULLKIT_HOST_ABORT, CullkitAbortFn, 1, 1, 1)                                                          \
    X(GetWorkStealingRange, CULLKIT_HOST_GET_WORK_STEALING_RANGE, CullkitGetWorkStealingRangeFn, 1, 1, 0)          \
    X(PatchBufferMinMaxRanges, CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES, CullkitPatchBufferMinMaxRangesFn, 1, 1, 0) \
    X(OcclusionTestAABB_Injected, CULLKIT_HOST_OCCLUSION_TEST_AABB, CullkitOcclusionTestFn, 0, 1, 0)               \
    X(CheckReadAndThrowNoEarlyOut_Injected, CULLKIT_HOST_CHECK_READ, CullkitSafetyCheckFn, 0, 1, 0)                \
    X(CheckWriteAndThrowNoEarlyOut_Injected, CULLKIT_HOST_CHECK_WRITE, CullkitSafetyCheckFn, 0, 1, 0)              \
    X(FreeTracked, CULLKIT_HOST_FREE_TRACKED, CullkitFreeTrackedFn, 0, 0, 1)                                       \
    X(MallocTracked, CULLKIT_HOST_MALLOC_TRACKED, CullkitMallocTrackedFn, 0, 0, 1)                                 \
    X(GetOrCreateSharedMemory, CULLKIT_HOST_GET_OR_CREATE_SHARED_MEMORY, CullkitGetOrCreateSharedMemoryFn, 0, 0, 1)

#define CULLKIT_HOST_FUNCTION_COUNT 9

/* Exception type names the library passes to the abort function. */
#define CULLKIT_EXCEPTION_INVALID_OPERATION "System.InvalidOperationException"
#define CULLKIT_EXCEPTION_ARGUMENT_NULL "System.ArgumentNullException"
#define CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE "System.IndexOutOfRangeException"
#define CULLKIT_EXCEPTION_ASSERTION "UnityEngine.Assertions.AssertionException"

/* Keys (bytes 0..7, little-endian; bytes 8..15 zero) and sizes of the two shared blocks that the
 * merge jobs' statics exports request through GetOrCreateSharedMemory. */
#define CULLKIT_SHARED_BLOCK_A_KEY 0xFEADBA3D954D5E50ull
#define CULLKIT_SHARED_BLOCK_A_SIZE 524288u
#define CULLKIT_SHARED_BLOCK_B_KEY 0xBA79173C467CD9CEull
#define CULLKIT_SHARED_BLOCK_B_SIZE 65536u
#define CULLKIT_SHARED_BLOCK_ALIGNMENT 16u

struct CullkitSafetyHandle;
struct CullkitAABB;

/* Answers the address of the host function with that name. The answer is stored unchecked. */
typedef void*(CULLKIT_CALL* CullkitHostResolver)(const char* name);

/* "burst_abort": raises the named exception in the host and never returns.
 * `typeName` and `message` are NUL-terminated. A message the library composed at the failure
 * carries its length as a u16 in the two bytes before its first character; constant texts do not. */
typedef void(CULLKIT_CALL* CullkitAbortFn)(const char* typeName, const char* message);

/* Stores this worker's next range [*begin, *end) of job indices and answers nonzero, or answers
 * zero (only the low 8 bits are tested) when no work is left. The library zeroes both before the
 * first call. */
typedef uint8_t(CULLKIT_CALL* CullkitGetWorkStealingRangeFn)(void* workStealingState, int32_t workerIndex,
                                                             int32_t* begin, int32_t* end);

/* Called once for every range obtained, before any index of it is processed; the job reads its
 * record after this call. A host need narrow nothing: for these jobs leave every ranged view whole.
 * Narrowing the visibility outputs to [begin, begin + count - 1] fails unless instance keys equal
 * job indices (they are indexed by instance key), and the split views are read whole by every
 * instance (docs/semantics.md, "Ranges"). */
typedef void(CULLKIT_CALL* CullkitPatchBufferMinMaxRangesFn)(void* rangePatchData, void* jobRecord,
                                                             int32_t begin, int32_t count);

/* Bit 0 of the answer set: the box may be visible. Called concurrently from every worker, only
 * with a nonzero context; `box` points at a 24-byte copy on the worker's stack. */
typedef uint8_t(CULLKIT_CALL* CullkitOcclusionTestFn)(uint64_t occlusionContext, const struct CullkitAABB* box);

/* Called only when a handle's version does not match; `handleCopy` points at a 16-byte copy.
 * Workers may call it at the same time. It may:
 *   - return: the access proceeds and reads or writes the buffer at once, so return only while
 *     the buffer's memory is still valid (never after releasing the very buffer being checked);
 *   - raise, by the host's own means (longjmp, its exception). The library's abort path is not on
 *     that road, even when the check calls the host's own abort function: the job entry's frame
 *     stays on the thread's frame chain and xmm6..xmm15 are not reloaded. Save the frame head cell
 *     before calling the entry and restore it where the raise lands (docs/host-guide.md, 6);
 *   - dispose other buffers (bump their version words, release them): the very next access
 *     through any of their views on this thread sees it.
 * It must not change the contents of a buffer the job reads, nor return for a buffer it has
 * released. */
typedef void(CULLKIT_CALL* CullkitSafetyCheckFn)(struct CullkitSafetyHandle* handleCopy);

/* The merge job calls MallocTracked(byteCount, 64, 2, 1, 0) once per run and never frees. */
typedef void*(CULLKIT_CALL* CullkitMallocTrackedFn)(int64_t size, int32_t alignment, int32_t allocatorLabel,
                                                    int32_t callstacksToSkip, uint64_t reserved);
/* Resolved, never called. */
typedef void(CULLKIT_CALL* CullkitFreeTrackedFn)(void* block, int32_t allocatorLabel);

/* Answers the block for the 16-byte key, or null when the host cannot provide one. */
typedef void*(CULLKIT_CALL* CullkitGetOrCreateSharedMemoryFn)(const void* key16, uint32_t size, uint32_t alignment);

/* Answers the address of the calling thread's frame chain head cell (a pointer-sized cell holding
 * the innermost CullkitEntryFrame, or null). Must be private to the calling thread. */
typedef void**(CULLKIT_CALL* CullkitFrameHeadGetterFn)(void);

/* ------------------------------------------------------------------------------------------
 * Exports
 * ------------------------------------------------------------------------------------------ */

/* "burst.initialize": binds every job (all externals, then all statics). Call once, on one thread,
 * before any job; then call "burst.setup_extra". */
typedef void(CULLKIT_CALL* CullkitInitializeFn)(CullkitHostResolver resolver);
/* "burst.initialize.externals.<job>": resolves that job's host functions. */
typedef void(CULLKIT_CALL* CullkitInitializeExternalsFn)(CullkitHostResolver resolver);
/* "burst.initialize.statics.<job>": creates what that job needs besides host functions. */
typedef void(CULLKIT_CALL* CullkitInitializeStaticsFn)(void);
/* "burst.setup_extra": stores the frame head getter and puts the library's abort path in front of
 * the host's abort. Call once after each burst.initialize; a repeated call is ignored. */
typedef void(CULLKIT_CALL* CullkitSetupExtraFn)(CullkitFrameHeadGetterFn frameHeadGetter);

/* A job entry, called on each worker thread of a job run.
 * `jobRecord` points at the job's record (CullkitBlockSortRecord or CullkitInstanceVisibilityJob);
 * `unused` is never read; `rangePatchData` is passed to PatchBufferMinMaxRanges;
 * `workStealingState` and `workerIndex` are passed to GetWorkStealingRange.
 * The block merge entries use only `jobRecord` and must run on one worker. */
typedef void(CULLKIT_CALL* CullkitJobEntryFn)(void* jobRecord, void* unused, void* rangePatchData,
                                               void* workStealingState, int32_t workerIndex);

/* ------------------------------------------------------------------------------------------
 * Frame chain
 * ------------------------------------------------------------------------------------------ */

/* One per active job entry, on the entry's stack. `link` is the next-outer frame of the thread.
 * The saved registers are xmm6..xmm15 as they were when the entry was entered; the library's abort
 * path reloads them before it calls the host's abort. */
typedef struct CullkitEntryFrame {
    struct CullkitEntryFrame* link;
    uint8_t reserved[8];
    uint8_t savedXmm[10][16]; /* xmm6 .. xmm15, 16-byte aligned */
} CullkitEntryFrame;

CULLKIT_STATIC_ASSERT(sizeof(CullkitEntryFrame) == 176, "EntryFrame size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitEntryFrame, savedXmm) == 16, "EntryFrame registers");

/* ------------------------------------------------------------------------------------------
 * Views: how a job reaches the host's buffers. Every access checks the index, then the handle
 * (a CheckedListView checks the handle first).
 * ------------------------------------------------------------------------------------------ */

/* The library loads the u32 at `versionNode`, clears bits 1 and 2 (read) or 0 and 2 (write) and
 * compares with `version`; only on a mismatch does it call the host's check with a copy. */
typedef struct CullkitSafetyHandle {
    uint32_t* versionNode;
    uint32_t version;
    uint32_t hostTag; /* carried, never interpreted */
} CullkitSafetyHandle;

/* Read-only array; indices compare as unsigned against `length`. */
typedef struct CullkitBufferView {
    void* data;
    uint32_t length;
    uint32_t reserved;
    CullkitSafetyHandle safety;
} CullkitBufferView;

/* Array accessed only at indices in [minIndex, maxIndex], normally the whole buffer [0, length - 1]
 * ([0, -1] when empty). Every index in the range must lie in [0, length - 1]: the range, not
 * `length`, protects the buffer. */
typedef struct CullkitRangedBufferView {
    void* data;
    int32_t length;
    int32_t minIndex;
    int32_t maxIndex;
    uint32_t reserved;
    CullkitSafetyHandle safety;
    uint8_t hostData[8];
} CullkitRangedBufferView;

/* Bit i is bit (i mod 64) of 64-bit word i / 64; valid for 0 <= i < bitCount. */
typedef struct CullkitBitSetView {
    uint64_t* words;
    uint8_t hostData0[16];
    CullkitSafetyHandle safety;
    uint8_t hostData1[8];
    int32_t bitCount;
    uint32_t reserved;
} CullkitBitSetView;

/* List header without a safety handle; indices compare as unsigned against `length`. */
typedef struct CullkitListView {
    void* data;
    uint32_t length;
    uint8_t hostData[12];
} CullkitListView;

/* A safety handle in front of a list header that lives elsewhere. */
typedef struct CullkitCheckedListView {
    CullkitSafetyHandle safety;
    uint8_t hostData[8];
    CullkitListView* list;
} CullkitCheckedListView;

CULLKIT_STATIC_ASSERT(sizeof(CullkitSafetyHandle) == 16, "SafetyHandle size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitSafetyHandle, version) == 8, "SafetyHandle.version");
CULLKIT_STATIC_ASSERT(offsetof(CullkitSafetyHandle, hostTag) == 12, "SafetyHandle.hostTag");
CULLKIT_STATIC_ASSERT(sizeof(CullkitBufferView) == 32, "BufferView size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBufferView, length) == 8, "BufferView.length");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBufferView, safety) == 16, "BufferView.safety");
CULLKIT_STATIC_ASSERT(sizeof(CullkitRangedBufferView) == 48, "RangedBufferView size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitRangedBufferView, length) == 8, "RangedBufferView.length");
CULLKIT_STATIC_ASSERT(offsetof(CullkitRangedBufferView, minIndex) == 12, "RangedBufferView.minIndex");
CULLKIT_STATIC_ASSERT(offsetof(CullkitRangedBufferView, maxIndex) == 16, "RangedBufferView.maxIndex");
CULLKIT_STATIC_ASSERT(offsetof(CullkitRangedBufferView, safety) == 24, "RangedBufferView.safety");
CULLKIT_STATIC_ASSERT(sizeof(CullkitBitSetView) == 56, "BitSetView size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBitSetView, safety) == 24, "BitSetView.safety");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBitSetView, bitCount) == 48, "BitSetView.bitCount");
CULLKIT_STATIC_ASSERT(sizeof(CullkitListView) == 24, "ListView size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitListView, length) == 8, "ListView.length");
CULLKIT_STATIC_ASSERT(sizeof(CullkitCheckedListView) == 32, "CheckedListView size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitCheckedListView, list) == 24, "CheckedListView.list");

/* ------------------------------------------------------------------------------------------
 * Block sort and block merge
 * ------------------------------------------------------------------------------------------ */

/* Sorts (or merges) `length` signed 32-bit integers at `values`, in blocks of `blockWidth`.
 * Block sort job indices are block indices. The merge needs blockWidth > 0 and
 * 0 <= length <= 536870911, and `values` non-null when length > 0. */
typedef struct CullkitBlockSortRecord {
    int32_t* values;
    uint8_t comparer; /* never read */
    uint8_t reserved[3];
    int32_t length;
    int32_t blockWidth;
} CullkitBlockSortRecord;

CULLKIT_STATIC_ASSERT(sizeof(CullkitBlockSortRecord) == 24, "BlockSortRecord size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBlockSortRecord, comparer) == 8, "BlockSortRecord.comparer");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBlockSortRecord, length) == 12, "BlockSortRecord.length");
CULLKIT_STATIC_ASSERT(offsetof(CullkitBlockSortRecord, blockWidth) == 16, "BlockSortRecord.blockWidth");


/* ------------------------------------------------------------------------------------------
 * Instance visibility job
 * ------------------------------------------------------------------------------------------ */

/* Centre and extents (half edge lengths). */
typedef struct CullkitAABB {
    float center[3];
    float extents[3];
} CullkitAABB;

/* Four planes in structure-of-arrays form; lane k of every row belongs to plane k. The abs rows
 * hold |normal|. An all-zero lane never rejects, so it pads a split's last packet. */
typedef struct CullkitPlanePacket {
    float normalX[4];
    float normalY[4];
    float normalZ[4];
    float distance[4];
    float absNormalX[4];
    float absNormalY[4];
    float absNormalZ[4];
} CullkitPlanePacket;

/* A world-space plane: points p with dot(normal, p) + distance = 0. */
typedef struct CullkitReceiverPlane {
    float normal[3];
    float distance;
} CullkitReceiverPlane;

/* Culling sphere of one shadow split, in light space. */
typedef struct CullkitSplitSphere {
    float center[3];
    float radius;
    float innerRadiusScale;
} CullkitSplitSphere;

/* One LOD group, 96 bytes. `levelEndsSq` ascending. */
typedef struct CullkitLodGroupRecord {
    float referencePoint[3];
    uint32_t reserved;
    float levelEndsSq[8];
    float levelFadeWidths[8];
    float firstLevelStart;
    uint8_t levelProgressFlags[8];
    uint8_t forcedLodMask;
    uint8_t padding[3];
} CullkitLodGroupRecord;

/* Element of instanceMeshLodSettings. forcedLevel >= 0 forces that level (clamped). */
typedef struct CullkitMeshLodSettings {
    int32_t forcedLevel;
    float levelBias;
} CullkitMeshLodSettings;

/* Element of sharedMeshLodInfo. Levels run 0 .. levelCount - 1 and must stay below 64. */
typedef struct CullkitMeshLodInfo {
    int32_t levelCount;
    float lodSlope;
    float lodBias;
} CullkitMeshLodInfo;

/* Sparse/dense index set of int32 views. i is a member when 0 <= i < sparse.length,
 * 0 <= sparse[i] < dense.length and dense[sparse[i]] == i. */
typedef struct CullkitSparseIndexSet {
    CullkitBufferView sparse;
    CullkitBufferView dense;
} CullkitSparseIndexSet;

/* A sparse index set with one int32 value per dense position. */
typedef struct CullkitSparseIndexMap {
    CullkitBufferView sparse;
    CullkitBufferView dense;
    CullkitBufferView values;
} CullkitSparseIndexMap;

/* RendererFlags: byte 1 of a sharedRendererFlags element. */
#define CULLKIT_RENDERER_REJECT_FLAG0 0x01u      /* hidden when rejectFlag0Renderers is set */
#define CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_2 0x02u
#define CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1 0x04u
#define CULLKIT_RENDERER_HAS_MESH_LOD 0x08u
#define CULLKIT_RENDERER_SIZE_FADE 0x10u         /* no LOD group: size-to-distance fade when viewType < 4 */

/* Shared LOD word of a renderer without LOD group; otherwise bits 8..31 index lodGroups and bits
 * 0..7 name the renderer's LOD levels. */
#define CULLKIT_NO_LOD_GROUP 0xFFFFFFFFu

/* viewType values with rules of their own. View type 1 hides renderers flagged
 * CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1, view type 2 those flagged CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_2;
 * view type 4 draws only the instances whose instanceViewBits bit is set. Renderers without a LOD
 * group take the size fade in view types below 4 (signed). Any other value passes the view test. */
#define CULLKIT_VIEW_TYPE_1 1
#define CULLKIT_VIEW_TYPE_2 2
#define CULLKIT_VIEW_TYPE_VIEW_BITS 4

/* Cross-fade values (crossFadeValues output, and the LOD step's result inside the job). */
#define CULLKIT_CROSS_FADE_NONE 255u          /* no cross-fade */
#define CULLKIT_CROSS_FADE_HIDDEN 127u        /* the LOD step hides the instance; never written */
#define CULLKIT_CROSS_FADE_IN_MAX 126u        /* 0..126: fading in, 0 just inside the band */
#define CULLKIT_CROSS_FADE_OUT_MIN 128u       /* 128..254: fading out, 254 just inside the band */
#define CULLKIT_CROSS_FADE_OUT_MAX 254u
#define CULLKIT_CROSS_FADE_PROGRESS_FLAG 0x100u /* progress encoding: counts as no active cross-fade */

/* Byte lists meshLodLastLevels / meshLodFadeStates: 255 means none stored / idle. */
#define CULLKIT_MESH_LOD_NONE 255u

/* Mesh LOD fade states (meshLodFadeStates). The job starts a fade towards a higher-numbered level
 * at CULLKIT_MESH_LOD_FADE_UP_FIRST and towards a lower-numbered one at
 * CULLKIT_MESH_LOD_FADE_DOWN_FIRST; the host advances a running fade between runs up to the last
 * state of its range and then sets it back to CULLKIT_MESH_LOD_NONE. */
#define CULLKIT_MESH_LOD_FADE_UP_FIRST 1u
#define CULLKIT_MESH_LOD_FADE_UP_LAST 127u
#define CULLKIT_MESH_LOD_FADE_DOWN_FIRST 128u
#define CULLKIT_MESH_LOD_FADE_DOWN_LAST 254u
#define CULLKIT_MESH_LOD_FADE_DOWN_BIT 0x80u /* set in every state of a fade to a lower level */

/* meshLodLevels output byte: the level, and two bits while a fade runs. */
#define CULLKIT_MESH_LOD_LEVEL_MASK 0x3Fu
#define CULLKIT_MESH_LOD_LEVEL_FADING 0x40u      /* a fade runs */
#define CULLKIT_MESH_LOD_LEVEL_FADING_DOWN 0x80u /* ... towards a lower-numbered level */

/* The record of one visibility job run: one culling view over every live instance.
 * Index spaces: job index i (dense position in instanceMap) indexes the per-instance inputs and
 * the two mesh LOD byte lists; instance key pos = instanceMap.dense[i] indexes the three outputs;
 * shared index d (dense position in sharedSet) indexes the shared arrays.
 * Outputs, one byte per instance key:
 *   visibilityMasks: 0 when hidden, else the low 8 bits of the split mask shifted left once per
 *                    appended bit: with both appended, bit 0 is the cross-fade-active bit, bit 1
 *                    the instance bit, bits 2..7 splits 0..5; with one, bit 0 is that bit and
 *                    bits 1..7 splits 0..6; with none, bits 0..7 are splits 0..7;
 *   meshLodLevels:   level (bits 0..5), fade running (bit 6), fading to a lower level (bit 7);
 *   crossFadeValues: 255 no cross-fade; 0..126 fading in; 128..254 fading out.
 * A hidden instance writes only its visibilityMasks byte. */
typedef struct CullkitInstanceVisibilityJob {
    uint8_t reserved0[4];
    uint8_t appendCrossFadeBit;
    uint8_t appendInstanceBit;
    uint8_t reserved1[2];
    int32_t viewType;
    float cameraPosition[3];
    float meshLodDistanceScale;
    float lodDistanceScale;
    float sizeCullFactor;
    uint8_t isOrthographic;
    uint8_t rejectFlag0Renderers;
    uint8_t reserved2[2];
    int32_t maxLodLevel;
    uint32_t cullingLayerMask;
    uint64_t sceneCullingMask;
    uint8_t meshLodCrossFade;
    uint8_t reserved3[7];
    CullkitRangedBufferView splitPlanePackets; /* of CullkitPlanePacket */
    CullkitRangedBufferView splitPacketCounts; /* of int32: packets per split */
    CullkitRangedBufferView receiverPlanes;    /* of CullkitReceiverPlane */
    CullkitRangedBufferView splitSpheres;      /* of CullkitSplitSphere */
    float lightFrame[9];                       /* world-to-light rotation, three columns */
    uint8_t reserved4[4];
    CullkitSparseIndexMap instanceMap;
    uint8_t reserved5[64];
    CullkitBufferView instanceBounds; /* of CullkitAABB, by job index */
    uint8_t reserved6[104];
    CullkitBitSetView instanceExtraBits; /* by job index */
    uint8_t reserved7[64];
    CullkitBufferView instanceSceneMasks; /* of uint64, by job index */
    uint8_t reserved8[8];
    CullkitBitSetView instanceViewBits;         /* by job index, consulted in view type 4 */
    CullkitBufferView instanceMeshLodSettings;  /* of CullkitMeshLodSettings, by job index */
    CullkitSparseIndexSet sharedSet;
    uint8_t reserved9[128];
    CullkitBufferView sharedRendererFlags; /* of 2 bytes, byte 1 = RendererFlags, by shared index */
    CullkitBufferView sharedLodMasks;      /* of uint32, by shared index */
    CullkitBufferView sharedMeshLodInfo;   /* of CullkitMeshLodInfo, by shared index */
    CullkitBufferView sharedLayers;        /* of 4 bytes, byte 0 = layer, by shared index */
    uint8_t reserved10[32];
    CullkitCheckedListView lodGroups; /* of CullkitLodGroupRecord */
    uint64_t occlusionTestHandle;     /* 0: no occlusion test */
    CullkitListView meshLodLastLevels; /* of bytes, by job index */
    CullkitListView meshLodFadeStates; /* of bytes, by job index */
    CullkitRangedBufferView visibilityMasks; /* output bytes, by instance key */
    CullkitRangedBufferView meshLodLevels;   /* output bytes, by instance key */
    CullkitRangedBufferView crossFadeValues; /* output bytes, by instance key */
} CullkitInstanceVisibilityJob;

CULLKIT_STATIC_ASSERT(sizeof(CullkitAABB) == 24, "AABB size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitPlanePacket) == 112, "PlanePacket size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitReceiverPlane) == 16, "ReceiverPlane size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitSplitSphere) == 20, "SplitSphere size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitLodGroupRecord) == 96, "LodGroupRecord size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitLodGroupRecord, levelEndsSq) == 16, "LodGroupRecord.levelEndsSq");
CULLKIT_STATIC_ASSERT(offsetof(CullkitLodGroupRecord, levelFadeWidths) == 48, "LodGroupRecord.levelFadeWidths");
CULLKIT_STATIC_ASSERT(offsetof(CullkitLodGroupRecord, firstLevelStart) == 80, "LodGroupRecord.firstLevelStart");
CULLKIT_STATIC_ASSERT(offsetof(CullkitLodGroupRecord, levelProgressFlags) == 84, "LodGroupRecord.levelProgressFlags");
CULLKIT_STATIC_ASSERT(offsetof(CullkitLodGroupRecord, forcedLodMask) == 92, "LodGroupRecord.forcedLodMask");
CULLKIT_STATIC_ASSERT(sizeof(CullkitMeshLodSettings) == 8, "MeshLodSettings size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitMeshLodInfo) == 12, "MeshLodInfo size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitSparseIndexSet) == 64, "SparseIndexSet size");
CULLKIT_STATIC_ASSERT(sizeof(CullkitSparseIndexMap) == 96, "SparseIndexMap size");

/* The record's views, one row each: the one list of them. The library generates its view bits,
 * its handle checks and its job-index bounds from it, the reference host its view table; a new view
 * is a field in the record and a row here.
 *   X(field, Name, kind, element, space, written)
 *   field    path of the view in CullkitInstanceVisibilityJob
 *   Name     the view's name in code
 *   kind     its view struct: Buffer, Ranged, BitSet, List or CheckedList (CullkitBufferView, ...)
 *   element  its element type (a bit set: its 64-bit words)
 *   space    what indexes it: JobIndex (the job index i), InstanceKey (pos = instanceMap.dense[i]),
 *            InstanceSlot (s = instanceMap.sparse[pos], the key's dense position), SharedKey
 *            (instanceMap.values[s]), SharedIndex (a dense position of sharedSet), Split, Packet,
 *            Receiver, LodGroup
 *   written  1: the job writes through it */
typedef uint8_t CullkitRendererFlagsElement[2]; /* byte 1: RendererFlags */
typedef uint8_t CullkitLayerElement[4];         /* byte 0: the layer */
#define CULLKIT_VISIBILITY_VIEWS(X)                                                                      \
    X(splitPlanePackets, SplitPlanePackets, Ranged, CullkitPlanePacket, Packet, 0)                       \
    X(splitPacketCounts, SplitPacketCounts, Ranged, int32_t, Split, 0)                                   \
    X(receiverPlanes, ReceiverPlanes, Ranged, CullkitReceiverPlane, Receiver, 0)                         \
    X(splitSpheres, SplitSpheres, Ranged, CullkitSplitSphere, Split, 0)                                  \
    X(instanceMap.sparse, InstanceSparse, Buffer, int32_t, InstanceKey, 0)                               \
    X(instanceMap.dense, InstanceDense, Buffer, int32_t, JobIndex, 0)                                    \
    X(instanceMap.values, InstanceValues, Buffer, int32_t, InstanceSlot, 0)                              \
    X(instanceBounds, InstanceBounds, Buffer, CullkitAABB, JobIndex, 0)                                  \
    X(instanceExtraBits, InstanceExtraBits, BitSet, uint64_t, JobIndex, 0)                               \
    X(instanceSceneMasks, InstanceSceneMasks, Buffer, uint64_t, JobIndex, 0)                             \
    X(instanceViewBits, InstanceViewBits, BitSet, uint64_t, JobIndex, 0)                                 \
    X(instanceMeshLodSettings, InstanceMeshLodSettings, Buffer, CullkitMeshLodSettings, JobIndex, 0)     \
    X(sharedSet.sparse, SharedSparse, Buffer, int32_t, SharedKey, 0)                                     \
    X(sharedSet.dense, SharedDense, Buffer, int32_t, SharedIndex, 0)                                     \
    X(sharedRendererFlags, SharedRendererFlags, Buffer, CullkitRendererFlagsElement, SharedIndex, 0)     \
    X(sharedLodMasks, SharedLodMasks, Buffer, uint32_t, SharedIndex, 0)                                  \
    X(sharedMeshLodInfo, SharedMeshLodInfo, Buffer, CullkitMeshLodInfo, SharedIndex, 0)                  \
    X(sharedLayers, SharedLayers, Buffer, CullkitLayerElement, SharedIndex, 0)                           \
    X(lodGroups, LodGroups, CheckedList, CullkitLodGroupRecord, LodGroup, 0)                             \
    X(meshLodLastLevels, MeshLodLastLevels, List, uint8_t, JobIndex, 1)                                  \
    X(meshLodFadeStates, MeshLodFadeStates, List, uint8_t, JobIndex, 1)                                  \
    X(visibilityMasks, VisibilityMasks, Ranged, uint8_t, InstanceKey, 1)                                 \
    X(meshLodLevels, MeshLodLevels, Ranged, uint8_t, InstanceKey, 1)                                     \
    X(crossFadeValues, CrossFadeValues, Ranged, uint8_t, InstanceKey, 1)

/* The record's settings: every field that is neither a view nor reserved, one row each, in the
 * record's order. With the view list, they are all the library reads of the record.
 *   X(field) */
#define CULLKIT_VISIBILITY_SETTINGS(X) \
    X(appendCrossFadeBit)              \
    X(appendInstanceBit)               \
    X(viewType)                        \
    X(cameraPosition)                  \
    X(meshLodDistanceScale)            \
    X(lodDistanceScale)                \
    X(sizeCullFactor)                  \
    X(isOrthographic)                  \
    X(rejectFlag0Renderers)            \
    X(maxLodLevel)                     \
    X(cullingLayerMask)                \
    X(sceneCullingMask)                \
    X(meshLodCrossFade)                \
    X(lightFrame)                      \
    X(occlusionTestHandle)

CULLKIT_STATIC_ASSERT(sizeof(CullkitInstanceVisibilityJob) == 1424, "InstanceVisibilityJob size");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, appendCrossFadeBit) == 4, "appendCrossFadeBit");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, appendInstanceBit) == 5, "appendInstanceBit");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, viewType) == 8, "viewType");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, cameraPosition) == 12, "cameraPosition");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, meshLodDistanceScale) == 24, "meshLodDistanceScale");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, lodDistanceScale) == 28, "lodDistanceScale");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sizeCullFactor) == 32, "sizeCullFactor");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, isOrthographic) == 36, "isOrthographic");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, rejectFlag0Renderers) == 37, "rejectFlag0Renderers");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, maxLodLevel) == 40, "maxLodLevel");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, cullingLayerMask) == 44, "cullingLayerMask");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sceneCullingMask) == 48, "sceneCullingMask");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, meshLodCrossFade) == 56, "meshLodCrossFade");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, splitPlanePackets) == 64, "splitPlanePackets");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, splitPacketCounts) == 112, "splitPacketCounts");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, receiverPlanes) == 160, "receiverPlanes");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, splitSpheres) == 208, "splitSpheres");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, lightFrame) == 256, "lightFrame");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, instanceMap) == 296, "instanceMap");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, instanceBounds) == 456, "instanceBounds");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, instanceExtraBits) == 592, "instanceExtraBits");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, instanceSceneMasks) == 712, "instanceSceneMasks");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, instanceViewBits) == 752, "instanceViewBits");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, instanceMeshLodSettings) == 808, "instanceMeshLodSettings");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sharedSet) == 840, "sharedSet");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sharedRendererFlags) == 1032, "sharedRendererFlags");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sharedLodMasks) == 1064, "sharedLodMasks");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sharedMeshLodInfo) == 1096, "sharedMeshLodInfo");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, sharedLayers) == 1128, "sharedLayers");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, lodGroups) == 1192, "lodGroups");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, occlusionTestHandle) == 1224, "occlusionTestHandle");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, meshLodLastLevels) == 1232, "meshLodLastLevels");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, meshLodFadeStates) == 1256, "meshLodFadeStates");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, visibilityMasks) == 1280, "visibilityMasks");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, meshLodLevels) == 1328, "meshLodLevels");
CULLKIT_STATIC_ASSERT(offsetof(CullkitInstanceVisibilityJob, crossFadeValues) == 1376, "crossFadeValues");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CULLKIT_CULLKIT_H */

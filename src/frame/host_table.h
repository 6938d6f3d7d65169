// The table of host functions: the library's only state. Filled by the initialisation exports on
// one thread before any job runs; read without synchronisation by every worker afterwards.
#pragma once

#include "frame/platform.h"

namespace cullkit {

struct SafetyHandle;
struct AABB;

using HostResolver = void*(CK_CALL*)(const char* name);
using AbortFunction = void(CK_CALL*)(const char* typeName, const char* message);
using GetWorkStealingRangeFunction = uint8(CK_CALL*)(void* workStealingState, int32 workerIndex, int32* begin,
                                                     int32* end);
using PatchBufferMinMaxRangesFunction = void(CK_CALL*)(void* rangePatchData, void* jobRecord, int32 begin,
                                                       int32 count);
using OcclusionTestFunction = uint8(CK_CALL*)(uint64 occlusionContext, const AABB* box);
using SafetyCheckFunction = void(CK_CALL*)(SafetyHandle* handleCopy);
using MallocTrackedFunction = void*(CK_CALL*)(int64 size, int32 alignment, int32 allocatorLabel, int32 skip,
                                              uint64 reserved);
using FreeTrackedFunction = void(CK_CALL*)(void* block, int32 allocatorLabel);
using GetOrCreateSharedMemoryFunction = void*(CK_CALL*)(const void* key16, uint32 size, uint32 alignment);
using FrameHeadGetter = void**(CK_CALL*)();

// One cell per host function, in no particular order; all zero at load.
struct HostFunctionTable {
    AbortFunction abort;
    GetWorkStealingRangeFunction GetWorkStealingRange;
    PatchBufferMinMaxRangesFunction PatchBufferMinMaxRanges;
    OcclusionTestFunction OcclusionTestAABB_Injected;
    SafetyCheckFunction CheckReadAndThrowNoEarlyOut_Injected;
    SafetyCheckFunction CheckWriteAndThrowNoEarlyOut_Injected;
    FreeTrackedFunction FreeTracked;
    MallocTrackedFunction MallocTracked;
    GetOrCreateSharedMemoryFunction GetOrCreateSharedMemory;
    FrameHeadGetter frameHeadGetter;
    AbortFunction hostAbort;
    void* sharedBlockA;
    void* sharedBlockB;
};

extern HostFunctionTable g_hostTable;

// Raises a failure through the abort cell. Never returns: a trap stands behind the call.
CK_NORETURN CK_COLD void Raise(const char* typeName, const char* message);

}  // namespace cullkit

namespace cullkit {

// Exception type names handed to the abort cell (plain NUL-terminated texts).
inline constexpr char kInvalidOperationException[] = "System.InvalidOperationException";
inline constexpr char kArgumentNullException[] = "System.ArgumentNullException";
inline constexpr char kIndexOutOfRangeException[] = "System.IndexOutOfRangeException";
inline constexpr char kAssertionException[] = "UnityEngine.Assertions.AssertionException";

}  // namespace cullkit

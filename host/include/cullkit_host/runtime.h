// The reference host: the engine stand-in that binds a cullkit library and runs its jobs.
//
// It provides every host function the library resolves by name (abort, work stealing, range
// patching, safety checks, tracked and shared memory, the occlusion test) and a per-thread frame
// chain head cell. Library calls run inside a guard: when a job fails, the library's abort path
// reaches HostAbort, which records the exception and jumps back into the guard without unwinding,
// as an engine's job runtime resumes its worker. A failure is a result, never a crash.
//
// Process-wide state (like an engine's): configure it before a run, read its records after.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/exports.h"

namespace cullkit_host {

// An exception that reached the host.
struct Failure {
    std::string typeName;
    std::string message;
    const char* typePointer = nullptr;     // the pointers exactly as the host abort received them
    const char* messagePointer = nullptr;
    uint16_t lengthPrefix = 0;  // the u16 in the two bytes before the message (meaningful for built texts)
    void* headAtAbort = nullptr;  // the thread's frame chain head when the abort ran
    void* headBefore = nullptr;   // the head when the guarded call began
    bool raisedByHost = false;    // raised by a host check function, not through the library's abort
    int worker = -1;
};

// ---- Frame chain -----------------------------------------------------------------------------

// The frame head getter handed to burst.setup_extra: a cell private to the calling thread.
CULLKIT_CALL void** ReferenceFrameHeadGetter();
// The calling thread's head cell.
void** FrameHeadCell();

// ---- Guarded calls and the host abort ----------------------------------------------------------

// The host's "burst_abort": records the exception for the innermost guard of this thread and
// resumes it. Never returns.
[[noreturn]] CULLKIT_CALL void HostAbort(const char* typeName, const char* message);
// Raises an exception through the host's own mechanism (what a host check function does). The
// library's frame stays on the chain; the guard restores the head it saved.
[[noreturn]] void RaiseFromHost(const char* typeName, const char* message);

// Runs fn(arg) inside a guard; answers the failure, if one was raised.
std::optional<Failure> RunGuarded(void (*fn)(void*), void* arg);

template <class F>
std::optional<Failure> Guarded(F&& f) {
    using Callable = std::remove_reference_t<F>;
    return RunGuarded([](void* p) { (*static_cast<Callable*>(p))(); }, &f);
}

// ---- Binding -----------------------------------------------------------------------------------

// Answers the reference host's function for a host function name (null for unknown names) and
// records the name.
CULLKIT_CALL void* ReferenceResolver(const char* name);

// burst.initialize with `resolver`, then burst.setup_extra with `getter`, inside a guard.
std::optional<Failure> InitializeLibrary(const Exports& exports, CullkitHostResolver resolver = &ReferenceResolver,
                                         CullkitFrameHeadGetterFn getter = &ReferenceFrameHeadGetter);

// ---- Work stealing and range patching -----------------------------------------------------------

// Hands out [next, next + rangeSize) from a shared counter until `count`; or, when `script` is
// set, the scripted ranges in order (to whichever worker asks) and then no work.
struct WorkStealingState {
    std::atomic<int32_t> next{0};
    int32_t count = 0;
    int32_t rangeSize = 64;
    std::optional<std::vector<std::pair<int32_t, int32_t>>> script;
    std::atomic<size_t> scriptAt{0};
    std::atomic<int32_t> calls{0};
};

CULLKIT_CALL uint8_t GetWorkStealingRange(void* state, int32_t workerIndex, int32_t* begin, int32_t* end);

// rangePatchData of a run: a test that hands its own to RunJob (JobRun::patch) gets the log of
// every call; narrows nothing unless told to. Narrowing rewrites the record, so it is a test switch
// for a record that one worker uses. A run without one logs nothing: a job may take billions of
// ranges, and a log nobody reads would grow by 8 bytes for each.
struct RangePatch {
    std::mutex mutex;
    bool keepLog = true;
    std::vector<std::pair<int32_t, int32_t>> calls;  // (begin, count), when keepLog
    std::vector<size_t> narrowRangedViewOffsets;      // record offsets of CullkitRangedBufferViews
};

CULLKIT_CALL void PatchBufferMinMaxRanges(void* rangePatchData, void* jobRecord, int32_t begin, int32_t count);

// ---- Occlusion ----------------------------------------------------------------------------------

// The occlusion context is the address of one of these: occlusionTestHandle = ToHandle(&context).
struct OcclusionContext {
    std::function<bool(const CullkitAABB&)> mayBeVisible;
    std::atomic<int64_t> calls{0};
    uint64_t ToHandle() { return reinterpret_cast<uint64_t>(this); }
};

CULLKIT_CALL uint8_t OcclusionTestAABB(uint64_t context, const CullkitAABB* box);

// ---- Tracked and shared memory -----------------------------------------------------------------

struct TrackedAllocation {
    int64_t size;
    int32_t alignment;
    int32_t label;
    int32_t skip;
    uint64_t reserved;
    void* block;
};

struct SharedMemoryRequest {
    uint8_t key[16];
    uint32_t size;
    uint32_t alignment;
    void* block;
};

// ---- Process-wide configuration and records -----------------------------------------------------

inline constexpr int64_t kNoTrackedAllocationCap = INT64_MAX;

struct HostState {
    std::mutex mutex;
    std::vector<std::string> resolvedNames;
    std::vector<TrackedAllocation> allocations;
    int freeTrackedCalls = 0;
    std::vector<SharedMemoryRequest> sharedRequests;

    // Answer null to MallocTracked for these sizes (fault injection).
    std::function<bool(int64_t size)> refuseAllocation;
    // Answer null to MallocTracked above this many bytes, as an engine's allocator refuses what it
    // cannot back. A fuzzer sets it below its own malloc limit, so that a job's legitimate
    // request for a large block takes the job's refused-block path instead of ending the run.
    int64_t trackedAllocationCap = kNoTrackedAllocationCap;
    // Answer null to GetOrCreateSharedMemory for this key's first 8 bytes.
    std::function<bool(uint64_t key)> refuseSharedMemory;

    // Frees the tracked blocks it still holds (the merge job never frees its scratch block). Only a
    // HostState a host makes for itself is destroyed: the process-wide one is not (see State()).
    ~HostState();
};

// The process-wide state. Never destroyed: worker threads and leak checkers may look at it after
// main returns, and the blocks it holds stay reachable until the process ends.
HostState& State();
// Frees every block MallocTracked handed out and forgets them (an engine reclaims its per-frame
// allocator labels the same way; the merge job never frees its scratch block).
void FreeTrackedAllocations();
// Frees the tracked blocks and clears every record and switch (ResetSafety included). Shared
// blocks are not freed: the library keeps their addresses from initialisation, so a key answers
// the same block for the life of the process. Version words stay allocated as well.
void ResetHostState();

// ---- Running jobs --------------------------------------------------------------------------------

struct JobRun {
    JobId job = JobId::InstanceVisibility;
    void* record = nullptr;
    int32_t count = 0;      // job indices 0 .. count - 1
    int workers = 1;
    int32_t rangeSize = 64;
    RangePatch* patch = nullptr;            // default: one per run that keeps no log
    WorkStealingState* stealing = nullptr;  // default: a fresh counter over `count`
    void* secondArgument = nullptr;         // never read by the library
};

struct RunReport {
    std::vector<Failure> failures;  // one per worker that failed
    bool ok() const { return failures.empty(); }
};

// Calls the job entry on `workers` threads (worker 0 on the calling thread), each inside a guard.
RunReport RunJob(const Exports& exports, const JobRun& run);

}  // namespace cullkit_host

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

// Per-thread slots of the host's hot callbacks: every worker thread counts into a cache line of
// its own, and the counts are summed when read, after the run. A shared counter would have every
// test of every worker fight for one line: with small views and several workers that fight cost
// more than the tests. A thread keeps its slot for its life; the pool's threads, started first,
// hold the low ones. Threads beyond the exclusive slots share the last one (counted atomically).
inline constexpr int kWorkerSlots = 32;
// The calling thread's slot, 0 .. kWorkerSlots - 1.
int WorkerSlot();
// True when the slot belongs to one thread alone (its counts need no atomic add).
inline bool ExclusiveWorkerSlot(int slot) { return slot < kWorkerSlots - 1; }


// Hands out [next, next + rangeSize) from a shared counter until `count`; or, when `script` is
// set, the scripted ranges in order (to whichever worker asks) and then no work.
// Ranges handed to each worker index, a cache line each (indices past the last share it).
struct RangeCounts {
    struct alignas(64) Count {
        std::atomic<int32_t> ranges{0};
    };
    Count byWorker[kWorkerSlots];
    void Reset();
    // Worker indices 0 .. workers - 1 that took at least one range.
    int WorkersThatTookRanges(int workers) const;
};

struct WorkStealingState {
    std::atomic<int32_t> next{0};
    int32_t count = 0;
    int32_t rangeSize = 64;
    std::optional<std::vector<std::pair<int32_t, int32_t>>> script;
    std::atomic<size_t> scriptAt{0};
    std::atomic<int32_t> calls{0};
    RangeCounts* rangeCounts = nullptr;  // when set, counts the ranges handed to each worker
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

class OcclusionDepthBuffer;  // depth_occlusion.h

// What one thread's occlusion calls did since the last reset. A cache line each.
struct alignas(64) OcclusionSlot {
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> hidden{0};      // calls answered "hidden"
    std::atomic<int64_t> timedCalls{0};  // calls whose query was timed
    std::atomic<int64_t> ticks{0};       // time stamp counter ticks spent in the timed queries
};

// The slots summed.
struct OcclusionCounts {
    int64_t calls = 0;
    int64_t hidden = 0;
    int64_t timedCalls = 0;
    int64_t ticks = 0;
    // Ticks in the query over all calls, scaled up from the timed ones.
    double EstimatedTicks() const {
        return timedCalls > 0 ? static_cast<double>(ticks) * static_cast<double>(calls) / static_cast<double>(timedCalls)
                              : 0.0;
    }
};

// The occlusion context is the address of one of these: occlusionTestHandle = ToHandle(&context).
// The test is the depth buffer when `depth` is set (called directly: the view's hot path makes no
// type-erased call), else `mayBeVisible` (any test; none: every box may be visible).
// Not to be reset or re-aimed while a job that holds its handle runs.
struct OcclusionContext {
    const OcclusionDepthBuffer* depth = nullptr;
    std::function<bool(const CullkitAABB&)> mayBeVisible;
    // Time one query in this many per thread with the time stamp counter (0: none). Reading the
    // counter costs about what a query costs, so it is sampled.
    uint32_t timeOneCallIn = 0;

    // Calls so far, summed over the threads; store(0) (or = 0) resets every count.
    struct CallCount {
        OcclusionContext* owner;
        int64_t load() const { return owner->Counts().calls; }
        void store(int64_t value) { owner->ResetCounts(value); }
        CallCount& operator=(int64_t value) {
            store(value);
            return *this;
        }
    } calls{this};

    OcclusionContext() = default;
    OcclusionContext(const OcclusionContext&) = delete;
    OcclusionContext& operator=(const OcclusionContext&) = delete;

    uint64_t ToHandle() { return reinterpret_cast<uint64_t>(this); }
    // The test with its counting, as the library's call reaches it.
    bool Test(const CullkitAABB& box);
    OcclusionCounts Counts() const;
    // Zeroes every slot (the calls of the first slot start at `calls`).
    void ResetCounts(int64_t calls = 0);

    OcclusionSlot slots[kWorkerSlots];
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
    // Also time each worker call's thread CPU time (JobWorkers::CallTimes): a system call at each
    // end of the call, about two microseconds each on this kind of machine, so only when asked.
    bool threadCpuTimes = false;
};

struct RunReport {
    std::vector<Failure> failures;  // one per worker that failed
    bool ok() const { return failures.empty(); }
};

// CPU time the calling thread has spent so far, in seconds (a system call: about two microseconds).
double ThreadCpuSeconds();

// Calls the job entry once per worker index 0 .. workers - 1, each inside a guard: index 0 on the
// calling thread, the others on the persistent worker pool (worker_pool.h), which wakes its
// threads for the run instead of starting new ones.
RunReport RunJob(const Exports& exports, const JobRun& run);

// One job run handed out worker call by worker call, for a host that schedules the calls itself
// (several jobs side by side: RunTasksOnWorkers). Call RunWorker once for every worker index, on
// any threads, then Report. The JobRun's record, counter and patch must outlive it.
class JobWorkers {
public:
    JobWorkers(const Exports& exports, const JobRun& run);
    JobWorkers(const JobWorkers&) = delete;
    JobWorkers& operator=(const JobWorkers&) = delete;

    int workers() const { return workers_; }
    // The entry for one worker index, inside a guard.
    void RunWorker(int worker);
    // Seconds worker calls have spent so far, summed over them (each call timed on its thread).
    double busySeconds() const;
    // The failures, once every worker call has returned.
    RunReport Report();

    // When and where a worker call ran, once every call has returned: seconds on the steady clock
    // (std::chrono::steady_clock's epoch), the thread's worker slot (WorkerSlot()) and, when the
    // run asked for it (JobRun::threadCpuTimes), the CPU time the thread spent in the call: the
    // rest of end - start the thread was not running (another process had the core).
    struct CallTime {
        int worker = 0;
        int thread = 0;
        double start = 0.0;
        double end = 0.0;
        double cpuSeconds = 0.0;
    };
    std::vector<CallTime> CallTimes() const;

private:
    struct alignas(64) WorkerResult {
        std::optional<Failure> failure;
        double start = 0.0;
        double end = 0.0;
        double cpuSeconds = 0.0;
        int thread = 0;
    };
    JobRun run_;
    CullkitJobEntryFn entry_;
    int workers_;
    WorkStealingState ownStealing_;
    RangePatch ownPatch_;
    std::vector<WorkerResult> results_;
};

}  // namespace cullkit_host

#include "cullkit_host/runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>

#include <x86intrin.h>

#include "cullkit_host/depth_occlusion.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/worker_pool.h"

#if defined(_WIN32)
#include <malloc.h>
#else
#include <csetjmp>
#endif

namespace cullkit_host {

// ---- Frame chain and guards ----------------------------------------------------------------------

namespace {

// The jump back into a guard. On Linux the C library's setjmp/longjmp (sanitizers intercept them
// and fix up their shadow stacks); on Windows the compiler's builtin pair, which jumps without the
// system unwinder walking the library's frames.
struct GuardContext {
#if defined(_WIN32)
    void* jump[5];
#else
    std::jmp_buf jump;
#endif
    Failure failure;
};

thread_local void* t_headCell = nullptr;
thread_local GuardContext* t_guard = nullptr;

// Thread-locals are read through plain, non-inlined helpers: ms_abi functions must not touch them
// directly (a GCC fault clobbers rdi/rsi around the TLS access in position-independent code).
__attribute__((noinline)) void** HeadCellAddress() { return &t_headCell; }
__attribute__((noinline)) GuardContext* CurrentGuard() { return t_guard; }
__attribute__((noinline)) void SetCurrentGuard(GuardContext* guard) { t_guard = guard; }

// Reads the u16 that a built text carries before its first character. Constant texts carry
// nothing there, so the read may touch the end of a neighbouring object: not a sanitizer matter.
__attribute__((no_sanitize("address"))) __attribute__((noinline)) uint16_t PeekLengthPrefix(const char* text) {
    uint16_t value;
    std::memcpy(&value, text - 2, 2);
    return value;
}

[[noreturn]] void JumpToGuard(const char* typeName, const char* message, bool raisedByHost) {
    GuardContext* guard = CurrentGuard();
    if (guard == nullptr) {
        std::fprintf(stderr, "cullkit host: exception outside any guarded call: %s: %s\n",
                     typeName ? typeName : "(null)", message ? message : "(null)");
        std::abort();
    }
    Failure& f = guard->failure;
    f.typePointer = typeName;
    f.messagePointer = message;
    f.typeName = typeName ? typeName : "";
    f.message = message ? message : "";
    f.lengthPrefix = message ? PeekLengthPrefix(message) : 0;
    f.headAtAbort = *HeadCellAddress();
    f.raisedByHost = raisedByHost;
#if defined(_WIN32)
    __builtin_longjmp(guard->jump, 1);
#else
    std::longjmp(guard->jump, 1);
#endif
}

}  // namespace

void** FrameHeadCell() { return HeadCellAddress(); }

CULLKIT_CALL void** ReferenceFrameHeadGetter() { return HeadCellAddress(); }

CULLKIT_CALL void HostAbort(const char* typeName, const char* message) { JumpToGuard(typeName, message, false); }

void RaiseFromHost(const char* typeName, const char* message) { JumpToGuard(typeName, message, true); }

std::optional<Failure> RunGuarded(void (*fn)(void*), void* arg) {
    GuardContext guard;
    GuardContext* volatile outer = CurrentGuard();
    void* volatile headBefore = *HeadCellAddress();
    SetCurrentGuard(&guard);
#if defined(_WIN32)
    const int jumped = __builtin_setjmp(guard.jump);
#else
    const int jumped = setjmp(guard.jump);
#endif
    if (jumped == 0) {
        fn(arg);
        SetCurrentGuard(outer);
        return std::nullopt;
    }
    SetCurrentGuard(outer);
    // A host check function raises past the library's abort path and leaves the entry's frame on
    // the chain: put back the head this call started with, so the chain is intact for the next job.
    *HeadCellAddress() = headBefore;
    guard.failure.headBefore = headBefore;
    return std::move(guard.failure);
}

// ---- Process state -------------------------------------------------------------------------------

// Process-wide like an engine's, and never destroyed: worker threads and leak checkers may look at
// it after main returns, and the blocks it holds stay reachable.
HostState& State() {
    static HostState& state = *new HostState();
    return state;
}

namespace {

void* AlignedAllocate(size_t size, size_t alignment) {
    if (size == 0) size = alignment;  // a real block even for zero bytes
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}

void AlignedFree(void* block) {
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

}  // namespace

// State() is never destroyed; a HostState a host makes for itself frees what it still holds.
HostState::~HostState() {
    for (auto& a : allocations) AlignedFree(a.block);
}

void FreeTrackedAllocations() {
    HostState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& a : s.allocations) AlignedFree(a.block);
    s.allocations.clear();
}

void ResetHostState() {
    HostState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& a : s.allocations) AlignedFree(a.block);
    s.allocations.clear();
    s.sharedRequests.clear();
    s.resolvedNames.clear();
    s.freeTrackedCalls = 0;
    s.refuseAllocation = nullptr;
    s.trackedAllocationCap = kNoTrackedAllocationCap;
    s.refuseSharedMemory = nullptr;
    ResetSafety();
}

// ---- Host functions --------------------------------------------------------------------------------

namespace {

CULLKIT_CALL void* MallocTracked(int64_t size, int32_t alignment, int32_t label, int32_t skip, uint64_t reserved) {
    HostState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    void* block = nullptr;
    const bool refuse =
        size < 0 || size > s.trackedAllocationCap || (s.refuseAllocation && s.refuseAllocation(size));
    if (!refuse) block = AlignedAllocate(static_cast<size_t>(size), alignment > 0 ? static_cast<size_t>(alignment) : 16);
    s.allocations.push_back({size, alignment, label, skip, reserved, block});
    return block;
}

CULLKIT_CALL void FreeTracked(void*, int32_t) {
    HostState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.freeTrackedCalls;
}

// Shared blocks by key: the same key answers the same block for the life of the process.
std::map<std::string, std::unique_ptr<uint8_t[]>>& SharedBlocks() {
    static std::map<std::string, std::unique_ptr<uint8_t[]>> blocks;
    return blocks;
}

CULLKIT_CALL void* GetOrCreateSharedMemory(const void* key16, uint32_t size, uint32_t alignment) {
    HostState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    SharedMemoryRequest request{};
    std::memcpy(request.key, key16, 16);
    request.size = size;
    request.alignment = alignment;
    uint64_t key64;
    std::memcpy(&key64, key16, 8);
    if (!(s.refuseSharedMemory && s.refuseSharedMemory(key64))) {
        auto& block = SharedBlocks()[std::string(static_cast<const char*>(key16), 16)];
        if (!block) block.reset(new uint8_t[size + 64]());
        request.block = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block.get()) + 63) & ~uintptr_t(63));
    }
    s.sharedRequests.push_back(request);
    return request.block;
}

}  // namespace

CULLKIT_CALL void* ReferenceResolver(const char* name) {
    {
        HostState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.resolvedNames.emplace_back(name);
    }
    const std::string n(name);
    if (n == CULLKIT_HOST_ABORT) return reinterpret_cast<void*>(&HostAbort);
    if (n == CULLKIT_HOST_GET_WORK_STEALING_RANGE) return reinterpret_cast<void*>(&GetWorkStealingRange);
    if (n == CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES) return reinterpret_cast<void*>(&PatchBufferMinMaxRanges);
    if (n == CULLKIT_HOST_OCCLUSION_TEST_AABB) return reinterpret_cast<void*>(&OcclusionTestAABB);
    if (n == CULLKIT_HOST_CHECK_READ) return reinterpret_cast<void*>(&CheckReadAndThrow);
    if (n == CULLKIT_HOST_CHECK_WRITE) return reinterpret_cast<void*>(&CheckWriteAndThrow);
    if (n == CULLKIT_HOST_FREE_TRACKED) return reinterpret_cast<void*>(&FreeTracked);
    if (n == CULLKIT_HOST_MALLOC_TRACKED) return reinterpret_cast<void*>(&MallocTracked);
    if (n == CULLKIT_HOST_GET_OR_CREATE_SHARED_MEMORY) return reinterpret_cast<void*>(&GetOrCreateSharedMemory);
    return nullptr;
}

std::optional<Failure> InitializeLibrary(const Exports& exports, CullkitHostResolver resolver,
                                         CullkitFrameHeadGetterFn getter) {
    auto failure = Guarded([&] { exports.initialize(resolver); });
    if (failure) return failure;
    return Guarded([&] { exports.setupExtra(getter); });
}

CULLKIT_CALL uint8_t GetWorkStealingRange(void* statePointer, int32_t workerIndex, int32_t* begin, int32_t* end) {
    auto* state = static_cast<WorkStealingState*>(statePointer);
    state->calls.fetch_add(1, std::memory_order_relaxed);
    if (state->script) {
        const size_t at = state->scriptAt.fetch_add(1);
        if (at >= state->script->size()) return 0;
        *begin = (*state->script)[at].first;
        *end = (*state->script)[at].second;
        return 1;
    }
    const int32_t size = state->rangeSize > 0 ? state->rangeSize : 1;
    const int32_t start = state->next.fetch_add(size, std::memory_order_relaxed);
    if (start >= state->count || start < 0) return 0;
    *begin = start;
    *end = state->count - start < size ? state->count : start + size;
    if (state->rangeCounts != nullptr) {
        const int slot = workerIndex >= 0 && workerIndex < kWorkerSlots ? workerIndex : kWorkerSlots - 1;
        state->rangeCounts->byWorker[slot].ranges.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void RangeCounts::Reset() {
    for (Count& count : byWorker) count.ranges.store(0, std::memory_order_relaxed);
}

int RangeCounts::WorkersThatTookRanges(int workers) const {
    int used = 0;
    for (int w = 0; w < workers && w < kWorkerSlots; ++w)
        if (byWorker[w].ranges.load(std::memory_order_relaxed) > 0) ++used;
    return used;
}

CULLKIT_CALL void PatchBufferMinMaxRanges(void* rangePatchData, void* jobRecord, int32_t begin, int32_t count) {
    auto* patch = static_cast<RangePatch*>(rangePatchData);
    if (patch == nullptr || (!patch->keepLog && patch->narrowRangedViewOffsets.empty())) return;
    std::lock_guard<std::mutex> lock(patch->mutex);
    if (patch->keepLog) patch->calls.emplace_back(begin, count);
    for (size_t offset : patch->narrowRangedViewOffsets) {
        auto* view = reinterpret_cast<CullkitRangedBufferView*>(static_cast<uint8_t*>(jobRecord) + offset);
        view->minIndex = begin;
        view->maxIndex = begin + count - 1;
    }
}

// ---- Occlusion ----------------------------------------------------------------------------------------

namespace {

thread_local int t_workerSlot = -1;
std::atomic<int> g_nextWorkerSlot{0};

// Adds to a slot's count: a plain load and store when the thread owns the slot (no locked
// instruction on the hot path), an atomic add in the shared last slot.
inline void Add(std::atomic<int64_t>& count, int64_t value, bool exclusive) {
    if (exclusive)
        count.store(count.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    else
        count.fetch_add(value, std::memory_order_relaxed);
}

}  // namespace

// Not inlined: see HeadCellAddress (no thread-local access inside an ms_abi function).
__attribute__((noinline)) int WorkerSlot() {
    int slot = t_workerSlot;
    if (slot < 0) {
        const int drawn = g_nextWorkerSlot.fetch_add(1, std::memory_order_relaxed);
        slot = drawn < kWorkerSlots - 1 ? drawn : kWorkerSlots - 1;
        t_workerSlot = slot;
    }
    return slot;
}

bool OcclusionContext::Test(const CullkitAABB& box) {
    const int s = WorkerSlot();
    const bool exclusive = ExclusiveWorkerSlot(s);
    OcclusionSlot& slot = slots[s];
    const int64_t call = slot.calls.load(std::memory_order_relaxed);
    Add(slot.calls, 1, exclusive);
    bool visible;
    if (timeOneCallIn != 0 && static_cast<uint64_t>(call) % timeOneCallIn == 0) {
        const uint64_t start = __rdtsc();
        visible = depth ? depth->MayBeVisible(box) : (!mayBeVisible || mayBeVisible(box));
        Add(slot.ticks, static_cast<int64_t>(__rdtsc() - start), exclusive);
        Add(slot.timedCalls, 1, exclusive);
    } else {
        visible = depth ? depth->MayBeVisible(box) : (!mayBeVisible || mayBeVisible(box));
    }
    if (!visible) Add(slot.hidden, 1, exclusive);
    return visible;
}

OcclusionCounts OcclusionContext::Counts() const {
    OcclusionCounts sum;
    for (const OcclusionSlot& slot : slots) {
        sum.calls += slot.calls.load(std::memory_order_relaxed);
        sum.hidden += slot.hidden.load(std::memory_order_relaxed);
        sum.timedCalls += slot.timedCalls.load(std::memory_order_relaxed);
        sum.ticks += slot.ticks.load(std::memory_order_relaxed);
    }
    return sum;
}

void OcclusionContext::ResetCounts(int64_t calls) {
    for (OcclusionSlot& slot : slots) {
        slot.calls.store(0, std::memory_order_relaxed);
        slot.hidden.store(0, std::memory_order_relaxed);
        slot.timedCalls.store(0, std::memory_order_relaxed);
        slot.ticks.store(0, std::memory_order_relaxed);
    }
    slots[0].calls.store(calls, std::memory_order_relaxed);
}

namespace {

__attribute__((noinline)) bool TestOcclusion(uint64_t context, const CullkitAABB* box) {
    return reinterpret_cast<OcclusionContext*>(context)->Test(*box);
}

}  // namespace

// The library's call: one call into the host's own convention, which does the work.
CULLKIT_CALL uint8_t OcclusionTestAABB(uint64_t context, const CullkitAABB* box) {
    return TestOcclusion(context, box) ? 1 : 0;
}

// ---- Running jobs -------------------------------------------------------------------------------------

double ThreadCpuSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

JobWorkers::JobWorkers(const Exports& exports, const JobRun& run)
    : run_(run), entry_(exports.job(run.job)), workers_(run.workers > 0 ? run.workers : 1) {
    if (run_.stealing == nullptr) {
        ownStealing_.count = run.count;
        ownStealing_.rangeSize = run.rangeSize;
        run_.stealing = &ownStealing_;
    }
    if (run_.patch == nullptr) {
        ownPatch_.keepLog = false;
        run_.patch = &ownPatch_;
    }
    results_.resize(static_cast<size_t>(workers_));
}

void JobWorkers::RunWorker(int worker) {
    WorkerResult& result = results_[static_cast<size_t>(worker)];
    const auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    result.thread = WorkerSlot();
    const double cpuStart = run_.threadCpuTimes ? ThreadCpuSeconds() : 0.0;
    result.start = seconds();
    // Each worker index runs inside its own guard, so a failing worker returns to its thread with
    // the thread's frame chain put back, ready for the next run.
    result.failure = Guarded([&] { entry_(run_.record, run_.secondArgument, run_.patch, run_.stealing, worker); });
    result.end = seconds();
    if (run_.threadCpuTimes) result.cpuSeconds = ThreadCpuSeconds() - cpuStart;
}

double JobWorkers::busySeconds() const {
    double sum = 0.0;
    for (const WorkerResult& result : results_) sum += result.end - result.start;
    return sum;
}

std::vector<JobWorkers::CallTime> JobWorkers::CallTimes() const {
    std::vector<CallTime> times;
    for (int w = 0; w < workers_; ++w) {
        const WorkerResult& r = results_[static_cast<size_t>(w)];
        times.push_back({w, r.thread, r.start, r.end, r.cpuSeconds});
    }
    return times;
}

RunReport JobWorkers::Report() {
    RunReport report;
    for (int w = 0; w < workers_; ++w) {
        if (results_[static_cast<size_t>(w)].failure) {
            report.failures.push_back(std::move(*results_[static_cast<size_t>(w)].failure));
            report.failures.back().worker = w;
        }
    }
    return report;
}

RunReport RunJob(const Exports& exports, const JobRun& run) {
    JobWorkers job(exports, run);
    RunOnWorkers(job.workers(), [&](int worker) { job.RunWorker(worker); });
    return job.Report();
}

}  // namespace cullkit_host

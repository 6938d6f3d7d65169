/*
 * Tracks version words for buffers and checks the library's read and write requests against them.
 * NewVersionNode makes a word, IssueHandle copies its version part into a handle, and MakeStale,
 * SetFlagBits and MarkDisposed change what later checks see. Both check hooks go through Check,
 * which logs the call, passes it to an optional observer, may raise an injected fault chosen by
 * call number, and raises when the handle's version is behind. All of this shares one
 * function-local SafetyState behind a mutex, and each raise jumps through RaiseFromHost to the
 * caller's guard.
 */
#include "cullkit_host/safety.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "cullkit_host/runtime.h"

namespace cullkit_host {

namespace {

struct SafetyState {
    std::mutex mutex;
    std::deque<uint32_t> words;  // deque: stable addresses as it grows
    std::vector<SafetyCheckCall> calls;
    std::vector<const uint32_t*> disposed;
    std::function<void(const SafetyCheckCall&)> observer;
    // Raise is the default, and ResetSafety puts it back.
    StalePolicy policy = StalePolicy::Raise;
    SafetyFaults faults;
    // Counts checks since the last SetSafetyFaults or ResetSafety. The first check is call 1,
    // because Check adds one to the fetched value.
    std::atomic<uint64_t> callNumber{0};
    std::atomic<uint64_t> faultsRaised{0};
};

// A 64-bit mix of the call number and the seed (splitmix64's finaliser): calls that raise are
// spread evenly and are the same for the same numbering.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// raiseAtCall picks one exact call, and 0 switches it off, which is safe because numbering starts
// at 1. oneIn of 0 switches off the spread faults, and oneIn 4 raises on about a quarter of calls.
// With both at zero, nothing is raised.
bool FaultAt(const SafetyFaults& faults, uint64_t call) {
    if (faults.raiseAtCall != 0 && call == faults.raiseAtCall) return true;
    return faults.oneIn != 0 && Mix(call ^ Mix(faults.seed)) % faults.oneIn == 0;
}

SafetyState& Safety() {
    static SafetyState state;
    return state;
}

uint32_t LoadWord(const uint32_t* node) { return __atomic_load_n(node, __ATOMIC_RELAXED); }

// The word is read before any lock is taken. The lock is dropped while the observer runs, so the
// observer can call this file's functions that take the same std::mutex without deadlocking.
void Check(CullkitSafetyHandle* copy, bool write) {
    SafetyState& s = Safety();
    const uint32_t word = LoadWord(copy->versionNode);
    StalePolicy policy;
    SafetyFaults faults;
    std::function<void(const SafetyCheckCall&)> observer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back({write, *copy, word});
        observer = s.observer;
    }
    if (observer) observer({write, *copy, word});
    bool disposed;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        policy = s.policy;
        faults = s.faults;
        disposed = std::find(s.disposed.begin(), s.disposed.end(), copy->versionNode) != s.disposed.end();
    }
    // The injected fault comes before the staleness test, so it can raise even for a current
    // handle. Every check advances the count, including checks that then raise.
    if (FaultAt(faults, s.callNumber.fetch_add(1, std::memory_order_relaxed) + 1)) {
        s.faultsRaised.fetch_add(1, std::memory_order_relaxed);
        RaiseFromHost(CULLKIT_EXCEPTION_INVALID_OPERATION, kInjectedSafetyFailure);
    }
    // Flag bits alone never make a handle stale here; only a newer version does.
    const bool stale = (word & ~(kVersionStep - 1)) != (copy->version & ~(kVersionStep - 1));
    // Disposal wins over the policy: a stale handle on a disposed node raises the disposed
    // exception even when the policy is not Raise. A disposed node whose version has not moved
    // does not raise.
    if (stale && disposed) {
        // The message is static and per thread, so it outlives this frame after the jump, and the
        // failure's message pointer still reads it.
        static thread_local char message[128];
        std::snprintf(message, sizeof message, "The buffer with safety tag %u has been disposed.", copy->hostTag);
        RaiseFromHost(kObjectDisposedException, message);
    }
    if (stale && policy == StalePolicy::Raise) {
        // The message is built before the jump; nothing with a destructor is alive past it.
        static thread_local char message[160];
        std::snprintf(message, sizeof message,
                      "The buffer with safety tag %u has been changed since the job was scheduled; its views may "
                      "not be %s.",
                      copy->hostTag, write ? "written" : "read");
        RaiseFromHost(CULLKIT_EXCEPTION_INVALID_OPERATION, message);
    }
}

}  // namespace

// A new word starts at one step with no flag bits. Its address stays valid because a deque's
// push_back moves no existing element, and words are never erased.
uint32_t* NewVersionNode() {
    SafetyState& s = Safety();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.words.push_back(kVersionStep);
    return &s.words.back();
}

// Only the version part is kept, so flags set before issuing do not make the handle stale later.
CullkitSafetyHandle IssueHandle(uint32_t* versionNode, uint32_t hostTag) {
    CullkitSafetyHandle handle{};
    handle.versionNode = versionNode;
    handle.version = LoadWord(versionNode) & ~(kVersionStep - 1);
    handle.hostTag = hostTag;
    return handle;
}

// A one-step bump changes the version part, so every handle issued before it is stale at its next
// check.
void MakeStale(uint32_t* versionNode) { __atomic_fetch_add(versionNode, kVersionStep, __ATOMIC_RELAXED); }

// Replaces the bits below kVersionStep and keeps the version. Handles stay current, and flag bits
// at or above the step are dropped.
void SetFlagBits(uint32_t* versionNode, uint32_t flags) {
    const uint32_t word = LoadWord(versionNode);
    __atomic_store_n(versionNode, (word & ~(kVersionStep - 1)) | (flags & (kVersionStep - 1)), __ATOMIC_RELAXED);
}

void SetSafetyCheckObserver(std::function<void(const SafetyCheckCall&)> observer) {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().observer = std::move(observer);
}

// Entries may repeat, and Check searches the whole list on each call.
void MarkDisposed(const uint32_t* versionNode) {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().disposed.push_back(versionNode);
}

void SetStalePolicy(StalePolicy policy) {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().policy = policy;
}

std::vector<SafetyCheckCall> SafetyCheckCalls() {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    return Safety().calls;
}

void ClearSafetyCheckCalls() {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().calls.clear();
}

// Numbering restarts, so raiseAtCall counts from the first check after this call.
void SetSafetyFaults(const SafetyFaults& faults) {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().faults = faults;
    Safety().callNumber = 0;
    Safety().faultsRaised = 0;
}

uint64_t SafetyFaultsRaised() { return Safety().faultsRaised.load(); }

void ResetSafety() {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().calls.clear();
    Safety().disposed.clear();
    Safety().observer = nullptr;
    Safety().policy = StalePolicy::Raise;
    Safety().faults = SafetyFaults{};
    Safety().callNumber = 0;
    Safety().faultsRaised = 0;
    // Words stay allocated: views of earlier runs may still point at them.
}

// Both hooks receive the library's copy of a handle; only the write flag differs.
CULLKIT_CALL void CheckReadAndThrow(CullkitSafetyHandle* handleCopy) { Check(handleCopy, false); }
CULLKIT_CALL void CheckWriteAndThrow(CullkitSafetyHandle* handleCopy) { Check(handleCopy, true); }

}  // namespace cullkit_host

#include "cullkit_host/safety.h"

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
    StalePolicy policy = StalePolicy::Raise;
};

SafetyState& Safety() {
    static SafetyState state;
    return state;
}

uint32_t LoadWord(const uint32_t* node) { return __atomic_load_n(node, __ATOMIC_RELAXED); }

void Check(CullkitSafetyHandle* copy, bool write) {
    SafetyState& s = Safety();
    const uint32_t word = LoadWord(copy->versionNode);
    StalePolicy policy;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back({write, *copy, word});
        policy = s.policy;
    }
    // Flag bits alone never make a handle stale here; only a newer version does.
    const bool stale = (word & ~(kVersionStep - 1)) != (copy->version & ~(kVersionStep - 1));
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

uint32_t* NewVersionNode() {
    SafetyState& s = Safety();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.words.push_back(kVersionStep);
    return &s.words.back();
}

CullkitSafetyHandle IssueHandle(uint32_t* versionNode, uint32_t hostTag) {
    CullkitSafetyHandle handle{};
    handle.versionNode = versionNode;
    handle.version = LoadWord(versionNode) & ~(kVersionStep - 1);
    handle.hostTag = hostTag;
    return handle;
}

void MakeStale(uint32_t* versionNode) { __atomic_fetch_add(versionNode, kVersionStep, __ATOMIC_RELAXED); }

void SetFlagBits(uint32_t* versionNode, uint32_t flags) {
    const uint32_t word = LoadWord(versionNode);
    __atomic_store_n(versionNode, (word & ~(kVersionStep - 1)) | (flags & (kVersionStep - 1)), __ATOMIC_RELAXED);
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

void ResetSafety() {
    std::lock_guard<std::mutex> lock(Safety().mutex);
    Safety().calls.clear();
    Safety().policy = StalePolicy::Raise;
    // Words stay allocated: views of earlier runs may still point at them.
}

CULLKIT_CALL void CheckReadAndThrow(CullkitSafetyHandle* handleCopy) { Check(handleCopy, false); }
CULLKIT_CALL void CheckWriteAndThrow(CullkitSafetyHandle* handleCopy) { Check(handleCopy, true); }

}  // namespace cullkit_host

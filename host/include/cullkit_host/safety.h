// Safety handles of the reference host: every buffer it hands to a job has a version word; bumping
// the word makes every view issued before stale. The host's check functions, called by the library
// only when a view's version does not match, record the call and raise for stale views.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cullkit/cullkit.h"

namespace cullkit_host {

// Version words hold versions in steps of 8 (bits 3 and up); bits 0 to 2 are flags. Before it
// compares, the library clears bits 1 and 2 of the word for a read and bits 0 and 2 for a write:
// bit 0 set sends every read of the buffer to the host's check, bit 1 every write. The host's
// checks compare versions only, without the flags.
inline constexpr uint32_t kVersionStep = 8;

// What an engine raises for a view of a buffer it has disposed.
inline constexpr char kObjectDisposedException[] = "System.ObjectDisposedException";

// A new version word. Its address stays valid for the life of the process: words are never freed,
// not even by ResetSafety, because views of earlier runs may still point at them.
uint32_t* NewVersionNode();
// A handle of the word's current version (flags cleared).
CullkitSafetyHandle IssueHandle(uint32_t* versionNode, uint32_t hostTag = 0);
// Views issued before this call become stale.
void MakeStale(uint32_t* versionNode);
// Sets flag bits (0..2) of the word without changing its version.
void SetFlagBits(uint32_t* versionNode, uint32_t flags);
// The buffer behind the word is disposed: from its next version on, the check functions raise
// "System.ObjectDisposedException" for views issued before it, whatever the stale policy (the
// guard-page mode also releases its memory). ResetSafety forgets it.
void MarkDisposed(const uint32_t* versionNode);

struct SafetyCheckCall {
    bool write;
    CullkitSafetyHandle handle;  // the copy the library passed
    uint32_t wordAtCall;
};

enum class StalePolicy {
    Raise,   // a stale handle raises "System.InvalidOperationException" through the host
    Return,  // record and let the access go on (for tests that watch the calls)
};

void SetStalePolicy(StalePolicy policy);

// Fault injection: the check functions raise "System.InvalidOperationException" through the host
// at chosen calls, whatever the handle's version, as a host does when a buffer is released while
// a job runs. Calls are numbered from 1 across all threads in the order they reach the host; a
// call raises when its number is `raiseAtCall`, or, with `oneIn` > 0, when a hash of its number
// and `seed` falls on 0 mod `oneIn`. The library calls the host only when a version does not match:
// SetFlagBits(word, 3) on a buffer's version word sends its every read and write there.
struct SafetyFaults {
    uint64_t raiseAtCall = 0;  // 0: none
    uint32_t oneIn = 0;        // 0: none
    uint64_t seed = 0;
};
inline constexpr char kInjectedSafetyFailure[] = "Injected fault: the buffer was released while the job ran.";
// Sets the plan and restarts the call numbering (ResetSafety clears it). Thread-safe.
void SetSafetyFaults(const SafetyFaults& faults);
// Faults raised since the plan was set.
uint64_t SafetyFaultsRaised();
std::vector<SafetyCheckCall> SafetyCheckCalls();
// Called on the library's thread at every call of a check function, before it decides, as an
// engine's check may run code of its own (and, say, dispose another buffer). ResetSafety clears it.
void SetSafetyCheckObserver(std::function<void(const SafetyCheckCall&)> observer);
void ClearSafetyCheckCalls();
// Clears the recorded check calls and the fault plan and sets the stale policy back to Raise
// (ResetHostState calls it). Version words stay allocated and keep their values.
void ResetSafety();

CULLKIT_CALL void CheckReadAndThrow(CullkitSafetyHandle* handleCopy);
CULLKIT_CALL void CheckWriteAndThrow(CullkitSafetyHandle* handleCopy);

}  // namespace cullkit_host

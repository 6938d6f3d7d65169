// The five job entry exports and the abort callback.
#include "frame/job_entry.h"
#include "frame/exports.h"

namespace cullkit {

// What the platform tail needs; laid out for platform_x64.cpp.
struct AbortTail {
    EntryFrame* frame;
    void** head;
    AbortFunction hostAbort;
    const char* typeName;
    const char* message;
};

}  // namespace cullkit

// Reloads xmm6..xmm15 from tail->frame, pops the frame (head cell := frame->link) and calls
// tail->hostAbort(typeName, message). Never returns. In platform_x64.cpp: no compiled code may run
// between the reload and the call, or it could spill over the restored registers.
extern "C" CK_NORETURN CK_CALL void cullkit_ReloadPopAndAbort(const cullkit::AbortTail* tail);

namespace cullkit {

CK_NORETURN CK_CALL void AbortCallback(const char* typeName, const char* message) {
    void** head = g_hostTable.frameHeadGetter();
    EntryFrame* frame = static_cast<EntryFrame*>(*head);
    if (frame == nullptr) {
        // A failure outside any job entry (a statics export called on its own after setup): there
        // is no frame to restore, so hand the failure on as it is.
        g_hostTable.hostAbort(typeName, message);
        __builtin_trap();
    }
    const AbortTail tail{frame, head, g_hostTable.hostAbort, typeName, message};
    cullkit_ReloadPopAndAbort(&tail);
}

}  // namespace cullkit

using namespace cullkit;

// One entry per row of the job list; the body is that of the job's kind.
#define CK_DEFINE_JOB_ENTRY(job, kind, entryName, ...)                                                 \
    CK_CALL void CK_EXPORT_SYMBOL(JobEntry, job)(void* jobRecord, void* unused, void* rangePatchData,  \
                                                 void* workStealingState, int32 workerIndex) {         \
        RunJobEntry<kind##JobBody>(jobRecord, unused, rangePatchData, workStealingState, workerIndex); \
    }
CULLKIT_JOB_LIST(CK_DEFINE_JOB_ENTRY, )
#undef CK_DEFINE_JOB_ENTRY

// The five job entry exports and the abort callback.
#include "frame/job_entry.h"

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

// Job export names begin with a digit: on ELF the assembler takes them in quotes.
#define CK_DEFINE_JOB_ENTRY(function, exportName, body)                                                    \
    CK_EXPORT CK_CALL void function(void* jobRecord, void* unused, void* rangePatchData,                  \
                                    void* workStealingState, int32 workerIndex) CK_EXPORT_NAME(exportName); \
    CK_CALL void function(void* jobRecord, void* unused, void* rangePatchData, void* workStealingState,    \
                          int32 workerIndex) {                                                             \
        RunJobEntry<body>(jobRecord, unused, rangePatchData, workStealingState, workerIndex);              \
    }

CK_DEFINE_JOB_ENTRY(JobBlockSortA, "\"82ff8baa2abd920945d7abccccedb808\"", BlockSortJobBody)
CK_DEFINE_JOB_ENTRY(JobBlockSortB, "\"fe7b13baea2948417d67d43916a97fe5\"", BlockSortJobBody)
CK_DEFINE_JOB_ENTRY(JobInstanceVisibility, "\"43818c1b0c11124717e9257b630efd6f\"", InstanceVisibilityJobBody)
CK_DEFINE_JOB_ENTRY(JobBlockMergeA, "\"2de7610275c816c1669b083b75290d16\"", BlockMergeJobBody)
CK_DEFINE_JOB_ENTRY(JobBlockMergeB, "\"8a1170a4221d0dd3c77994601624224d\"", BlockMergeJobBody)

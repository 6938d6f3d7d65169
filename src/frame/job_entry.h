// Job entries and the abort path.
//
// Every job entry pushes an EntryFrame onto the calling thread's frame chain (whose head cell the
// host owns and hands out through the frame head getter), stores xmm6..xmm15 in it, runs the job
// body and pops the frame. A failing job calls the abort cell, which after burst.setup_extra holds
// AbortCallback: it reloads the registers saved by the innermost entry, pops that entry's frame and
// calls the host's abort, which does not return. The host can then resume its own code (setjmp /
// longjmp style) with the Windows x64 callee-saved vector registers as they were at entry.
#pragma once

#include "frame/host_table.h"

namespace cullkit {

// The frame as the host's header lays it. An entry places it at a 16-byte aligned address: the
// register save below and the reload in platform_x64.cpp use aligned moves at frame + 16.
using EntryFrame = CullkitEntryFrame;
static_assert(__builtin_offsetof(EntryFrame, savedXmm) == 16, "the register save and reload address frame + 16");

// The five entry arguments, passed through to the body unchanged.
using JobBody = void (*)(void* jobRecord, void* unused, void* rangePatchData, void* workStealingState,
                         int32 workerIndex);

void BlockSortJobBody(void* jobRecord, void* unused, void* rangePatchData, void* workStealingState, int32 workerIndex);
void BlockMergeJobBody(void* jobRecord, void* unused, void* rangePatchData, void* workStealingState, int32 workerIndex);
void InstanceVisibilityJobBody(void* jobRecord, void* unused, void* rangePatchData, void* workStealingState,
                               int32 workerIndex);

// Stores xmm6..xmm15 into the frame (platform_x64.cpp has the matching reload).
CK_INLINE void SaveVectorRegisters(EntryFrame* frame) {
    __asm__ volatile(
        "movaps %%xmm6, 16(%0)\n\t"
        "movaps %%xmm7, 32(%0)\n\t"
        "movaps %%xmm8, 48(%0)\n\t"
        "movaps %%xmm9, 64(%0)\n\t"
        "movaps %%xmm10, 80(%0)\n\t"
        "movaps %%xmm11, 96(%0)\n\t"
        "movaps %%xmm12, 112(%0)\n\t"
        "movaps %%xmm13, 128(%0)\n\t"
        "movaps %%xmm14, 144(%0)\n\t"
        "movaps %%xmm15, 160(%0)\n\t"
        :
        : "r"(frame)
        : "memory");
}

// The frame of one job entry around `body`. The head cell's address is asked for again after the
// body: the entry does not keep it across a call that may run arbitrary host code.
template <JobBody body>
CK_INLINE void RunJobEntry(void* jobRecord, void* unused, void* rangePatchData, void* workStealingState,
                           int32 workerIndex) {
    alignas(16) EntryFrame frame;
    void** head = g_hostTable.frameHeadGetter();
    frame.link = static_cast<EntryFrame*>(*head);
    *head = &frame;
    SaveVectorRegisters(&frame);
    body(jobRecord, unused, rangePatchData, workStealingState, workerIndex);
    head = g_hostTable.frameHeadGetter();
    *head = static_cast<EntryFrame*>(*head)->link;
}

// Placed in the abort cell by burst.setup_extra.
CK_NORETURN CK_CALL void AbortCallback(const char* typeName, const char* message);

}  // namespace cullkit

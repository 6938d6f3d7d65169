// The one piece of hand-written assembly: the tail of the abort path.
//
// AbortCallback must hand the host's abort the callee-saved vector registers (Windows x64: xmm6 to
// xmm15) as they were when the innermost job entry was entered, so that a host resuming its own
// code without unwinding finds them intact. Compiled code could reuse those registers between a
// reload and the call, so the reload, the pop of the frame and the call are one assembly routine.
//
// cullkit_ReloadPopAndAbort(const AbortTail* tail), Windows x64 convention (tail in rcx):
//   tail+0  EntryFrame* frame   (registers at frame+16, 16 bytes each)
//   tail+8  void**      head    (the thread's frame chain head cell)
//   tail+16 hostAbort
//   tail+24 typeName
//   tail+32 message
// Unwind data is given for both object formats so that a host that unwinds (C++ exceptions,
// longjmp through the system unwinder) can walk through this frame.

// One instruction a line, as an assembly listing reads.
// clang-format off
#define CK_ABORT_TAIL_BODY                                                       \
    "    movq (%rcx), %rax\n"                                                    \
    "    movaps 16(%rax), %xmm6\n"                                               \
    "    movaps 32(%rax), %xmm7\n"                                               \
    "    movaps 48(%rax), %xmm8\n"                                               \
    "    movaps 64(%rax), %xmm9\n"                                               \
    "    movaps 80(%rax), %xmm10\n"                                              \
    "    movaps 96(%rax), %xmm11\n"                                              \
    "    movaps 112(%rax), %xmm12\n"                                             \
    "    movaps 128(%rax), %xmm13\n"                                             \
    "    movaps 144(%rax), %xmm14\n"                                             \
    "    movaps 160(%rax), %xmm15\n"                                             \
    "    movq 8(%rcx), %r10\n"                                                   \
    "    movq (%rax), %r11\n"                                                    \
    "    movq %r11, (%r10)\n"                                                    \
    "    movq 16(%rcx), %rax\n"                                                  \
    "    movq 32(%rcx), %rdx\n"                                                  \
    "    movq 24(%rcx), %rcx\n"                                                  \
    "    call *%rax\n"                                                           \
    "    ud2\n"

#if defined(_WIN32)
__asm__(
    "    .text\n"
    "    .globl cullkit_ReloadPopAndAbort\n"
    "    .def cullkit_ReloadPopAndAbort; .scl 2; .type 32; .endef\n"
    "    .seh_proc cullkit_ReloadPopAndAbort\n"
    "cullkit_ReloadPopAndAbort:\n"
    "    subq $40, %rsp\n"  // shadow space for the callee, and 16-byte alignment at the call
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    CK_ABORT_TAIL_BODY
    "    .seh_endproc\n");
#else
__asm__(
    "    .text\n"
    "    .globl cullkit_ReloadPopAndAbort\n"
    "    .hidden cullkit_ReloadPopAndAbort\n"
    "    .type cullkit_ReloadPopAndAbort, @function\n"
    "cullkit_ReloadPopAndAbort:\n"
    "    .cfi_startproc\n"
    "    subq $40, %rsp\n"  // shadow space for the callee, and 16-byte alignment at the call
    "    .cfi_adjust_cfa_offset 40\n"
    CK_ABORT_TAIL_BODY
    "    .cfi_endproc\n"
    "    .size cullkit_ReloadPopAndAbort, .-cullkit_ReloadPopAndAbort\n");
#endif
// clang-format on

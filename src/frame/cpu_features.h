// Processor features the library may use beyond the x86-64 baseline (SSE2), asked of the processor
// itself: the library keeps no state, so a job asks once per call of its body. CPUID may trap to a
// hypervisor (about a microsecond), which a job pays once, not per range or instance.
#pragma once

#include "frame/platform.h"

namespace cullkit {

struct CpuidRegisters {
    uint32 eax, ebx, ecx, edx;
};

CK_INLINE CpuidRegisters Cpuid(uint32 leaf, uint32 subleaf) {
    CpuidRegisters r;
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// AVX needs the processor's support and the operating system's: it must save the upper halves of
// the vector registers on a context switch (OSXSAVE, and XCR0 with the SSE and AVX state bits).
CK_INLINE bool CpuHasAvx() {
    constexpr uint32 kOsxsave = 1u << 27;
    constexpr uint32 kAvx = 1u << 28;
    constexpr uint32 kXcr0SseAndAvxState = 0x6u;
    const CpuidRegisters features = Cpuid(1, 0);
    if ((features.ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
    uint32 xcr0Low, xcr0High;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0u));
    return (xcr0Low & kXcr0SseAndAvxState) == kXcr0SseAndAvxState;
}

}  // namespace cullkit

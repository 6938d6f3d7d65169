// Processor features the library may use beyond the x86-64 baseline (SSE2), asked of the processor
// itself: the library keeps no state, so a job asks once per call of its body. CPUID may trap to a
// hypervisor (about a microsecond), which a job pays once, not per range or instance.
//
// Kernels are chosen by level: each level includes the ones below it. A level counts only when the
// operating system saves the registers it uses on a context switch (OSXSAVE and the XCR0 state
// bits), not merely when the processor has the instructions.
#pragma once

#include "frame/platform.h"

namespace cullkit {

enum class CpuLevel : uint32 {
    Sse2 = 0,    // x86-64 baseline: every processor the host runs on
    Avx = 1,     // 256-bit float lanes; the visibility job takes its baseline kernels here
    Avx2 = 2,    // 256-bit integer lanes, BMI1/BMI2, POPCNT
    Avx512 = 3,  // AVX-512 F, DQ, BW and VL: masks and compress in 512-bit and 256-bit lanes
};

struct CpuidRegisters {
    uint32 eax, ebx, ecx, edx;
};

CK_INLINE CpuidRegisters Cpuid(uint32 leaf, uint32 subleaf) {
    CpuidRegisters r;
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// The highest level both the processor and the operating system support.
CK_INLINE CpuLevel DetectCpuLevel() {
    constexpr uint32 kPopcnt = 1u << 23, kOsxsave = 1u << 27, kAvx = 1u << 28;  // leaf 1, ecx
    constexpr uint32 kBmi1 = 1u << 3, kAvx2 = 1u << 5, kBmi2 = 1u << 8;         // leaf 7, ebx
    constexpr uint32 kAvx512F = 1u << 16, kAvx512Dq = 1u << 17, kAvx512Bw = 1u << 30,
                     kAvx512Vl = 1u << 31;  // leaf 7, ebx
    constexpr uint32 kXcr0SseAvx = 0x6u;    // XMM and YMM upper halves
    constexpr uint32 kXcr0Avx512 = 0xE0u;   // opmask, ZMM upper halves, ZMM16-31

    const CpuidRegisters features = Cpuid(1, 0);
    if ((features.ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return CpuLevel::Sse2;
    uint32 xcr0Low, xcr0High;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0u));
    if ((xcr0Low & kXcr0SseAvx) != kXcr0SseAvx) return CpuLevel::Sse2;

    if (Cpuid(0, 0).eax < 7) return CpuLevel::Avx;
    const uint32 extended = Cpuid(7, 0).ebx;
    constexpr uint32 avx2Set = kBmi1 | kAvx2 | kBmi2;
    if ((extended & avx2Set) != avx2Set || (features.ecx & kPopcnt) == 0) return CpuLevel::Avx;
    constexpr uint32 avx512Set = kAvx512F | kAvx512Dq | kAvx512Bw | kAvx512Vl;
    if ((extended & avx512Set) != avx512Set || (xcr0Low & kXcr0Avx512) != kXcr0Avx512) return CpuLevel::Avx2;
    return CpuLevel::Avx512;
}

#if defined(CULLKIT_TEST_HOOKS)
// The static library form built for the tests lets a test cap the level, so every kernel runs on
// this machine whatever it supports. The products are built without it and choose by CPUID alone.
extern CpuLevel testCpuLevelCap;
// And it may keep every job on its exact per-instance path (no lane pipeline at any level): the
// reference the pipeline's bytes, host calls and failures are compared with.
extern bool testExactPathOnly;
#endif

#if defined(CULLKIT_BENCH_LEVEL_CAP)
// A benchmark-only build of the shared library (bench/CMakeLists.txt, scripts/bench --level) caps
// the level at the CpuLevel the definition names, so the lower levels' kernels are timed on a
// machine that has the higher ones. Such a file carries a mark (cpu_features.cpp) that the product
// checks reject.
inline constexpr CpuLevel kBenchLevelCap = CpuLevel::CULLKIT_BENCH_LEVEL_CAP;
#endif

// Whether a job keeps to its exact per-instance path: in the test form only, when a test asks.
CK_INLINE bool ExactPathOnly() {
#if defined(CULLKIT_TEST_HOOKS)
    return testExactPathOnly;
#else
    return false;
#endif
}

// The level a job's kernels use.
CK_INLINE CpuLevel CpuLevelForJob() {
    const CpuLevel detected = DetectCpuLevel();
#if defined(CULLKIT_TEST_HOOKS)
    if (static_cast<uint32>(testCpuLevelCap) < static_cast<uint32>(detected)) return testCpuLevelCap;
#endif
#if defined(CULLKIT_BENCH_LEVEL_CAP)
    if (static_cast<uint32>(kBenchLevelCap) < static_cast<uint32>(detected)) return kBenchLevelCap;
#endif
    return detected;
}

}  // namespace cullkit

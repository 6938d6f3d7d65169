// Kernels compiled per target, and the one choice among them.
//
// Convention: a kernel source is compiled once per level it serves, by a file of its own that
// defines the kernel's target attribute as CK_TARGET_<LEVEL> and its exported name, then includes
// the source; everything else in the source is file-local, so no inline function compiled for a
// wider set can stand in for another file's copy. A family of such kernels is a struct naming one
// function per level (null where the family has none at that level), and KernelFor picks the one
// the job's level (CpuLevelForJob, asked once per job call) reaches: the highest at or below it.
#pragma once

#include "frame/cpu_features.h"

// Every function of a kernel carries its target (GCC and clang alike), so none of them can run,
// or be inlined, where the processor lacks it.
#define CK_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define CK_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,bmi,bmi2,popcnt")))

namespace cullkit {

// Family: `using Function = ...;` and `static constexpr Function kAvx512, kAvx2, kBaseline`.
template <class Family>
CK_INLINE typename Family::Function KernelFor(CpuLevel level) {
    if (Family::kAvx512 != nullptr && level >= CpuLevel::Avx512) return Family::kAvx512;
    if (Family::kAvx2 != nullptr && level >= CpuLevel::Avx2) return Family::kAvx2;
    return Family::kBaseline;
}

}  // namespace cullkit

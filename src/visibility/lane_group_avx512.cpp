// The eight-lane front end for processors with AVX-512 F, VL, BW and DQ (CpuLevel::Avx512): the
// same lanes as the AVX2 kernel in 256-bit registers, where the plane test's broadcasts fold into
// its multiplies and the compares set mask registers. Called only where the job's CPU level says so.
#include "visibility/lane_group.h"

// Every function of the kernel carries the target (GCC and clang alike), so none of them can run,
// or be inlined, where the processor lacks it.
#define CK_LANE_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,bmi,bmi2,popcnt")))
#define CK_LANE_GROUP_KERNEL FrontEndAvx512
#include "visibility/lane_group_kernel.inc"

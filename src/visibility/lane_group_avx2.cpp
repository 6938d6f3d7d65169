// The eight-lane front end for processors with AVX2 (CpuLevel::Avx2): 256-bit float and integer
// lanes, variable shifts for the layer test. Called only where the job's CPU level says so.
#include "visibility/lane_group.h"

// Every function of the kernel carries the target (GCC and clang alike), so none of them can run,
// or be inlined, where the processor lacks it.
#define CK_LANE_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define CK_LANE_GROUP_KERNEL FrontEndAvx2
#include "visibility/lane_group_kernel.inc"

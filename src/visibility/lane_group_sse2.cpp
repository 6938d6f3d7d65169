// The lane pipeline's front end on the x86-64 baseline (CpuLevel::Sse2, and processors with AVX
// but not AVX2): each group's eight lanes in two SSE registers, the same lanes and the same
// rounding as the 256-bit kernels. Chosen by KernelFor (frame/kernels.h).
#include "frame/kernels.h"
#include "visibility/lane_group.h"

#define CK_LANE_TARGET
#define CK_LANE_FLOATS F32x4x2
#define CK_LANE_GROUP_KERNEL FrontEndSse2
#include "visibility/lane_group_kernel.inc"

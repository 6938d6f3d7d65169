// The eight-lane front end for processors with AVX2 (CpuLevel::Avx2): 256-bit float and integer
// lanes, variable shifts for the layer test. Chosen by KernelFor (frame/kernels.h).
#include "frame/kernels.h"
#include "visibility/lane_group.h"

#define CK_LANE_TARGET CK_TARGET_AVX2
#define CK_LANE_FLOATS F32x8
#define CK_LANE_GROUP_KERNEL FrontEndAvx2
#include "visibility/lane_group_kernel.inc"

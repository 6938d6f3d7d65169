// The eight-lane front end for processors with AVX-512 F, VL, BW and DQ (CpuLevel::Avx512): the
// same lanes as the AVX2 kernel in 256-bit registers, where the plane test's broadcasts fold into
// its multiplies and the compares set mask registers. Chosen by KernelFor (frame/kernels.h).
#include "frame/kernels.h"
#include "visibility/lane_group.h"

#define CK_LANE_TARGET CK_TARGET_AVX512
#define CK_LANE_FLOATS F32x8
#define CK_LANE_GROUP_KERNEL FrontEndAvx512
#include "visibility/lane_group_kernel.inc"

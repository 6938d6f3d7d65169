#include "frame/cpu_features.h"

namespace cullkit {

#if defined(CULLKIT_TEST_HOOKS)
CpuLevel testCpuLevelCap = CpuLevel::Avx512;
#endif

}  // namespace cullkit

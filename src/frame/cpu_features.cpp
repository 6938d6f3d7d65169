#include "frame/cpu_features.h"

namespace cullkit {

#if defined(CULLKIT_TEST_HOOKS)
CpuLevel testCpuLevelCap = CpuLevel::Avx512;
bool testExactPathOnly = false;
#endif

#if defined(CULLKIT_BENCH_LEVEL_CAP)
// Kept in the file even when it is stripped: tests/check_products.sh refuses a product that has it.
extern const char benchLevelCapMark[];
__attribute__((used)) const char benchLevelCapMark[] = "cullkit bench build: processor level capped";
#endif

}  // namespace cullkit

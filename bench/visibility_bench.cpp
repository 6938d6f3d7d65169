// Visibility job benchmarks arrive with the scene generator.
#include "bench_common.h"

namespace cullkit_bench {

void RegisterVisibilityBenchmarks() {}

}  // namespace cullkit_bench

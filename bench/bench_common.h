// Shared pieces of the benchmarks: the loaded product and the size lists.
#pragma once

#include <cstdint>
#include <vector>

#include "cullkit_host/exports.h"

namespace cullkit_bench {

// The product library, loaded and initialised once per process.
const cullkit_host::Exports& Product();

// True under --smoke: tiny sizes, one iteration each.
bool Smoke();

// Each benchmark file registers its cases from here, after Smoke() is known.
void RegisterSortBenchmarks();
void RegisterVisibilityBenchmarks();

}  // namespace cullkit_bench

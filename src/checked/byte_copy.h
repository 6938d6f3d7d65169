// The library's byte copy and fill. They also serve as its memcpy and memset (memory_symbols.cpp),
// so they never call either.
#pragma once

#include "frame/platform.h"

namespace cullkit {

// Copies `count` bytes; the ranges must not overlap.
void CopyBytes(void* destination, const void* source, uint64 count);
// Sets `count` bytes to the low byte of `value`.
void FillBytes(void* destination, int32 value, uint64 count);

}  // namespace cullkit

// The compiler may emit calls to memcpy and memset (struct copies, zeroing loops) even in a
// freestanding build. The product has no C runtime, so it defines them over the library's own
// byte routines. Only the shared products compile this file: test builds link the C runtime's.
#include "checked/byte_copy.h"

extern "C" void* memcpy(void* destination, const void* source, decltype(sizeof(0)) count) {
    cullkit::CopyBytes(destination, source, count);
    return destination;
}

extern "C" void* memset(void* destination, int value, decltype(sizeof(0)) count) {
    cullkit::FillBytes(destination, value, count);
    return destination;
}

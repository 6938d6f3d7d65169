// Byte copy and fill. Compiled without loop-pattern distribution (the build's flags) so the byte
// loops are never turned back into calls of memcpy/memset, which they implement.
#include "checked/byte_copy.h"

namespace cullkit {

void CopyBytes(void* destination, const void* source, uint64 count) {
    auto* d = static_cast<uint8*>(destination);
    const auto* s = static_cast<const uint8*>(source);
    // Eight bytes at a time where possible: the merge copies its whole result back with this.
    while (count >= 8) {
        uint64 word;
        __builtin_memcpy(&word, s, 8);  // expands to one load; no call
        __builtin_memcpy(d, &word, 8);
        d += 8;
        s += 8;
        count -= 8;
    }
    while (count-- > 0) *d++ = *s++;
}

void FillBytes(void* destination, int32 value, uint64 count) {
    auto* d = static_cast<uint8*>(destination);
    const uint8 byte = static_cast<uint8>(value);
    const uint64 word = 0x0101010101010101ull * byte;
    while (count >= 8) {
        __builtin_memcpy(d, &word, 8);
        d += 8;
        count -= 8;
    }
    while (count-- > 0) *d++ = byte;
}

}  // namespace cullkit

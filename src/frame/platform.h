// Platform glue of the library: calling convention, export naming, fixed-width integers.
// The library is freestanding: nothing here may pull in a C or C++ runtime header. The protocol
// header includes only <stddef.h> and <stdint.h>, which the compiler itself provides.
#pragma once

#include "cullkit/cullkit.h"

namespace cullkit {

// The compiler's own fixed-width types: the same types <stdint.h> names on each target, so host
// code and tests exchange pointers to them without casts.
using int8 = __INT8_TYPE__;
using uint8 = __UINT8_TYPE__;
using int16 = __INT16_TYPE__;
using uint16 = __UINT16_TYPE__;
using int32 = __INT32_TYPE__;
using uint32 = __UINT32_TYPE__;
using int64 = __INT64_TYPE__;
using uint64 = __UINT64_TYPE__;
using uintptr = __UINTPTR_TYPE__;
using usize = __SIZE_TYPE__;

static_assert(sizeof(int32) == 4 && sizeof(int64) == 8 && sizeof(void*) == 8, "x86-64 only");

}  // namespace cullkit

// Every export and every host function uses the Windows x64 convention, on Linux too, so the
// frame and abort code is exercised the same way on both products.
#define CK_CALL CULLKIT_CALL

// Exports carry the host's protocol names, which are not C identifiers ("burst.initialize",
// "82ff8b..."). On ELF the symbol takes the name through an asm label; on PE the module-definition
// file, generated from the same export list, maps the name onto the plain C identifier
// (frame/export_symbols.h). A name that begins with a digit must reach the assembler in quotes
// (CK_EXPORT_QUOTED_NAME); the others must not, because GCC appends ".cold" to the label of a
// function part it moves out of line, which a quoted label does not survive.
#if defined(_WIN32)
#define CK_EXPORT extern "C"
#define CK_EXPORT_NAME(name)
#define CK_EXPORT_QUOTED_NAME(name)
#else
#define CK_EXPORT extern "C" __attribute__((visibility("default")))
#define CK_EXPORT_NAME(name) __asm__(name)
#define CK_EXPORT_QUOTED_NAME(name) __asm__("\"" name "\"")
#endif

#define CK_NORETURN [[noreturn]]
#define CK_COLD __attribute__((cold, noinline))
#define CK_INLINE inline __attribute__((always_inline))
#define CK_LIKELY(x) __builtin_expect(!!(x), 1)
#define CK_UNLIKELY(x) __builtin_expect(!!(x), 0)

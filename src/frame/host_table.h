// The table of host functions: the library's only state. Filled by the initialisation exports on
// one thread before any job runs; read without synchronisation by every worker afterwards.
#pragma once

#include "frame/platform.h"

namespace cullkit {

namespace trace {
struct Receivers;
}  // namespace trace

using HostResolver = CullkitHostResolver;
using AbortFunction = CullkitAbortFn;
using FrameHeadGetter = CullkitFrameHeadGetterFn;

// One cell per host function of the protocol's list, typed as the header types it, and the two
// cells burst.setup_extra fills. All zero at load.
//
// FreeTracked is resolved and stored but never called: its cell is kept so that the table holds
// every function the protocol lists, each as the host answered it, and a debugger sees what the
// host bound (eight bytes; nothing reads it).
struct HostFunctionTable {
#define CK_HOST_FUNCTION_CELL(function, name, Type, sort, visibility, merge) Type function;
    CULLKIT_HOST_FUNCTION_LIST(CK_HOST_FUNCTION_CELL)
#undef CK_HOST_FUNCTION_CELL
    FrameHeadGetter frameHeadGetter;
    AbortFunction hostAbort;  // the host's own abort, behind the library's abort path
#ifdef CULLKIT_TRACE
    // The traced build's event receivers (visibility/trace.h), bound with the visibility job's
    // host functions. The products have no such cell and ask for no such name.
    const trace::Receivers* traceReceivers;
#endif
};

extern HostFunctionTable g_hostTable;

// Raises a failure through the abort cell. Never returns: a trap stands behind the call.
CK_NORETURN CK_COLD void Raise(const char* typeName, const char* message);

// Exception type names handed to the abort cell (plain NUL-terminated texts).
inline constexpr char kInvalidOperationException[] = CULLKIT_EXCEPTION_INVALID_OPERATION;
inline constexpr char kArgumentNullException[] = CULLKIT_EXCEPTION_ARGUMENT_NULL;
inline constexpr char kIndexOutOfRangeException[] = CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE;
inline constexpr char kAssertionException[] = CULLKIT_EXCEPTION_ASSERTION;

}  // namespace cullkit

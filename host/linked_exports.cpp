// Binds the exports of the library linked into this program: test builds link the library's
// static form, compiled with the program's sanitizers, and drive it exactly like the product.
// Each export of the header's list is declared under its protocol name and bound by its row.
#include "cullkit_host/exports.h"

// The labels are written as the library writes them: a job entry's name begins with a digit and
// goes to the assembler in quotes, the others bare (GCC strips the quotes, clang keeps them in the
// symbol, so both sides must agree).
#if defined(_WIN32)
#define CK_LINKED_NAME(name)
#define CK_LINKED_QUOTED_NAME(name)
#else
#define CK_LINKED_NAME(name) __asm__(name)
#define CK_LINKED_QUOTED_NAME(name) __asm__("\"" name "\"")
#endif
#define CK_LINKED_LABEL_Initialize CK_LINKED_NAME
#define CK_LINKED_LABEL_SetupExtra CK_LINKED_NAME
#define CK_LINKED_LABEL_InitializeExternals CK_LINKED_NAME
#define CK_LINKED_LABEL_InitializeStatics CK_LINKED_NAME
#define CK_LINKED_LABEL_JobEntry CK_LINKED_QUOTED_NAME

// The C names below are this file's own: the symbols are found by their protocol names.
#define CK_LINKED_PARAMETERS_Initialize CullkitHostResolver
#define CK_LINKED_PARAMETERS_SetupExtra CullkitFrameHeadGetterFn
#define CK_LINKED_PARAMETERS_InitializeExternals CullkitHostResolver
#define CK_LINKED_PARAMETERS_InitializeStatics
#define CK_LINKED_PARAMETERS_JobEntry void*, void*, void*, void*, int32_t
#define CK_DECLARE_LINKED(kind, job, name) \
    extern "C" CULLKIT_CALL void cullkit_linked_##kind##job(CK_LINKED_PARAMETERS_##kind) CK_LINKED_LABEL_##kind(name);
CULLKIT_EXPORT_LIST(CK_DECLARE_LINKED)
#undef CK_DECLARE_LINKED

namespace cullkit_host {

Exports LinkedExports() {
    Exports e;
#define CK_STORE_LINKED(kind, job, name)                                                         \
    {                                                                                            \
        Cullkit##kind##Fn address = &cullkit_linked_##kind##job;                                 \
        e.Store(#kind, #job, reinterpret_cast<void*>(address));                                  \
    }
    CULLKIT_EXPORT_LIST(CK_STORE_LINKED)
#undef CK_STORE_LINKED
    return e;
}

}  // namespace cullkit_host

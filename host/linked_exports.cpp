// Binds the exports of the library linked into this program: test builds link the library's
// static form, compiled with the program's sanitizers, and drive it exactly like the product.
#include "cullkit_host/exports.h"

#if defined(_WIN32)
#define CK_LINKED(name, decl) extern "C" decl
#else
#define CK_LINKED(name, decl) extern "C" decl __asm__(name)
#endif

CK_LINKED("burst.initialize", CULLKIT_CALL void InitializeAll(CullkitHostResolver));
CK_LINKED("burst.setup_extra", CULLKIT_CALL void SetupExtra(CullkitFrameHeadGetterFn));
CK_LINKED("burst.initialize.externals.82ff8baa2abd920945d7abccccedb808",
          CULLKIT_CALL void InitializeExternalsSortA(CullkitHostResolver));
CK_LINKED("burst.initialize.externals.fe7b13baea2948417d67d43916a97fe5",
          CULLKIT_CALL void InitializeExternalsSortB(CullkitHostResolver));
CK_LINKED("burst.initialize.externals.43818c1b0c11124717e9257b630efd6f",
          CULLKIT_CALL void InitializeExternalsVisibility(CullkitHostResolver));
CK_LINKED("burst.initialize.externals.2de7610275c816c1669b083b75290d16",
          CULLKIT_CALL void InitializeExternalsMergeA(CullkitHostResolver));
CK_LINKED("burst.initialize.externals.8a1170a4221d0dd3c77994601624224d",
          CULLKIT_CALL void InitializeExternalsMergeB(CullkitHostResolver));
CK_LINKED("burst.initialize.statics.82ff8baa2abd920945d7abccccedb808", CULLKIT_CALL void InitializeStaticsSortA());
CK_LINKED("burst.initialize.statics.fe7b13baea2948417d67d43916a97fe5", CULLKIT_CALL void InitializeStaticsSortB());
CK_LINKED("burst.initialize.statics.43818c1b0c11124717e9257b630efd6f",
          CULLKIT_CALL void InitializeStaticsVisibility());
CK_LINKED("burst.initialize.statics.2de7610275c816c1669b083b75290d16", CULLKIT_CALL void InitializeStaticsMergeA());
CK_LINKED("burst.initialize.statics.8a1170a4221d0dd3c77994601624224d", CULLKIT_CALL void InitializeStaticsMergeB());
#define CK_LINKED_JOB(name, fn) \
    CK_LINKED(name, CULLKIT_CALL void fn(void*, void*, void*, void*, int32_t))
CK_LINKED_JOB("\"82ff8baa2abd920945d7abccccedb808\"", JobBlockSortA);
CK_LINKED_JOB("\"fe7b13baea2948417d67d43916a97fe5\"", JobBlockSortB);
CK_LINKED_JOB("\"43818c1b0c11124717e9257b630efd6f\"", JobInstanceVisibility);
CK_LINKED_JOB("\"2de7610275c816c1669b083b75290d16\"", JobBlockMergeA);
CK_LINKED_JOB("\"8a1170a4221d0dd3c77994601624224d\"", JobBlockMergeB);

namespace cullkit_host {

Exports LinkedExports() {
    Exports e;
    e.initialize = &InitializeAll;
    e.setupExtra = &SetupExtra;
    e.externals = {&InitializeExternalsSortA, &InitializeExternalsSortB, &InitializeExternalsVisibility,
                   &InitializeExternalsMergeA, &InitializeExternalsMergeB};
    e.statics = {&InitializeStaticsSortA, &InitializeStaticsSortB, &InitializeStaticsVisibility,
                 &InitializeStaticsMergeA, &InitializeStaticsMergeB};
    e.jobs = {&JobBlockSortA, &JobBlockSortB, &JobInstanceVisibility, &JobBlockMergeA, &JobBlockMergeB};
    return e;
}

}  // namespace cullkit_host

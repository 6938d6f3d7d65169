// Declarations of the 17 exports, one per row of the protocol header's export list, each under
// its protocol name (CK_EXPORT_NAME) and checked against the function type the header gives it.
// initialize.cpp defines the initialisation exports, job_entry.cpp the job entries.
#pragma once

#include "frame/export_symbols.h"
#include "frame/platform.h"

// Parameters of each kind of export; the type checks below hold them to the header's types.
#define CK_EXPORT_PARAMETERS_Initialize CullkitHostResolver resolver
#define CK_EXPORT_PARAMETERS_SetupExtra CullkitFrameHeadGetterFn getter
#define CK_EXPORT_PARAMETERS_InitializeExternals CullkitHostResolver resolver
#define CK_EXPORT_PARAMETERS_InitializeStatics
#define CK_EXPORT_PARAMETERS_JobEntry \
    void *jobRecord, void *unused, void *rangePatchData, void *workStealingState, cullkit::int32 workerIndex

// Job entry names are bare job names, which begin with a digit; the others begin with "burst.".
#define CK_EXPORT_LABEL_Initialize CK_EXPORT_NAME
#define CK_EXPORT_LABEL_SetupExtra CK_EXPORT_NAME
#define CK_EXPORT_LABEL_InitializeExternals CK_EXPORT_NAME
#define CK_EXPORT_LABEL_InitializeStatics CK_EXPORT_NAME
#define CK_EXPORT_LABEL_JobEntry CK_EXPORT_QUOTED_NAME

#define CK_DECLARE_EXPORT(kind, job, name)                                                                        \
    CK_EXPORT CK_CALL void CK_EXPORT_SYMBOL(kind, job)(CK_EXPORT_PARAMETERS_##kind) CK_EXPORT_LABEL_##kind(name); \
    static_assert(__is_same(decltype(&CK_EXPORT_SYMBOL(kind, job)), Cullkit##kind##Fn),                           \
                  "the export has the function type the protocol header gives it");
CULLKIT_EXPORT_LIST(CK_DECLARE_EXPORT)
#undef CK_DECLARE_EXPORT

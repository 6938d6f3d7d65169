// Initialisation exports: bind the host functions of every job by name, request the merge jobs'
// shared blocks, and put the library's abort path in front of the host's abort.
#include "frame/exports.h"
#include "frame/host_table.h"
#include "frame/job_entry.h"
#include "visibility/trace.h"

namespace cullkit {

HostFunctionTable g_hostTable;

CK_NORETURN void Raise(const char* typeName, const char* message) {
    g_hostTable.abort(typeName, message);
    __builtin_trap();
}

namespace {

constexpr char kSharedStaticFailure[] =
    "Unable to create a SharedStatic for this key. This is most likely due to the size of the struct inside of the "
    "SharedStatic having changed or the same key being reused for differently sized values. To fix this the editor "
    "needs to be restarted.";

// What each kind of job does at initialisation.
enum class JobKind { BlockSort, InstanceVisibility, BlockMerge };

constexpr bool Resolves(JobKind kind, bool sort, bool visibility, bool merge) {
    return kind == JobKind::BlockSort ? sort : kind == JobKind::InstanceVisibility ? visibility : merge;
}

// Asks the resolver for each host function the job's kind uses, in the order of the protocol's
// list. The answers are stored as given: a host that does not know a name answers null and owns
// the consequence, as with every other host function.
template <JobKind kind>
void BindExternals(HostResolver resolver) {
#define CK_BIND_HOST_FUNCTION(function, name, Type, sort, visibility, merge) \
    if constexpr (Resolves(kind, sort, visibility, merge))                   \
        g_hostTable.function = reinterpret_cast<Type>(resolver(name));
    CULLKIT_HOST_FUNCTION_LIST(CK_BIND_HOST_FUNCTION)
#undef CK_BIND_HOST_FUNCTION
#ifdef CULLKIT_TRACE
    if constexpr (kind == JobKind::InstanceVisibility)
        g_hostTable.traceReceivers = static_cast<const trace::Receivers*>(resolver(trace::kReceiversName));
#endif
}

// Asks the host for one shared block and fails when it has none. The library never uses the
// block: the merge jobs' statics request both blocks so that the host sees the protocol's requests
// (A then B, for each merge job), and nothing keeps the answers.
void RequestSharedBlock(uint64 key, uint32 size) {
    // The key is 16 bytes: the 64-bit value little-endian, then eight zero bytes.
    alignas(8) uint8 keyBytes[16];
    for (int k = 0; k < 8; ++k) {
        keyBytes[k] = static_cast<uint8>(key >> (8 * k));
        keyBytes[8 + k] = 0;
    }
    void* block = g_hostTable.GetOrCreateSharedMemory(keyBytes, size, CULLKIT_SHARED_BLOCK_ALIGNMENT);
    if (block == nullptr) Raise(kInvalidOperationException, kSharedStaticFailure);
}

// The sort and visibility jobs have no static data.
template <JobKind kind>
void CreateStatics() {
    if constexpr (kind == JobKind::BlockMerge) {
        RequestSharedBlock(CULLKIT_SHARED_BLOCK_A_KEY, CULLKIT_SHARED_BLOCK_A_SIZE);
        RequestSharedBlock(CULLKIT_SHARED_BLOCK_B_KEY, CULLKIT_SHARED_BLOCK_B_SIZE);
    }
}

}  // namespace
}  // namespace cullkit

using namespace cullkit;

// Per-job externals and statics exports, one pair per row of the job list.
#define CK_DEFINE_JOB_INITIALIZATION(job, kind, entryName, ...)                      \
    CK_CALL void CK_EXPORT_SYMBOL(InitializeExternals, job)(HostResolver resolver) { \
        BindExternals<JobKind::kind>(resolver);                                      \
    }                                                                                \
    CK_CALL void CK_EXPORT_SYMBOL(InitializeStatics, job)() { CreateStatics<JobKind::kind>(); }
CULLKIT_JOB_LIST(CK_DEFINE_JOB_INITIALIZATION, )
#undef CK_DEFINE_JOB_INITIALIZATION

CK_CALL void CK_EXPORT_SYMBOL(Initialize, )(HostResolver resolver) {
    // Every externals export runs before any statics export: a statics export calls host
    // functions that the externals exports bind.
#define CK_CALL_EXTERNALS(job, ...) CK_EXPORT_SYMBOL(InitializeExternals, job)(resolver);
#define CK_CALL_STATICS(job, ...) CK_EXPORT_SYMBOL(InitializeStatics, job)();
    CULLKIT_JOB_LIST(CK_CALL_EXTERNALS, )
    CULLKIT_JOB_LIST(CK_CALL_STATICS, )
#undef CK_CALL_EXTERNALS
#undef CK_CALL_STATICS
}

CK_CALL void CK_EXPORT_SYMBOL(SetupExtra, )(FrameHeadGetter getter) {
    // A repeated call without a new burst.initialize would make the abort callback its own host
    // abort and recurse forever on the first failure: keep the binding that is in place.
    if (g_hostTable.abort == &AbortCallback) return;
    g_hostTable.frameHeadGetter = getter;
    g_hostTable.hostAbort = g_hostTable.abort;
    g_hostTable.abort = &AbortCallback;
}

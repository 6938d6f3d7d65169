// Initialisation exports: bind the host functions of every job by name, create the merge jobs'
// shared blocks, and put the library's abort path in front of the host's abort.
#include "frame/host_table.h"
#include "frame/job_entry.h"

namespace cullkit {

HostFunctionTable g_hostTable;

CK_NORETURN void Raise(const char* typeName, const char* message) {
    g_hostTable.abort(typeName, message);
    __builtin_trap();
}

namespace {

constexpr char kAbortName[] = "burst_abort";
constexpr char kGetWorkStealingRangeName[] = "Unity.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange";
constexpr char kPatchBufferMinMaxRangesName[] = "Unity.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges";
constexpr char kOcclusionTestName[] = "UnityEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected";
constexpr char kCheckReadName[] =
    "Unity.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected";
constexpr char kCheckWriteName[] =
    "Unity.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckWriteAndThrowNoEarlyOut_Injected";
constexpr char kFreeTrackedName[] = "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked";
constexpr char kMallocTrackedName[] = "Unity.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked";
constexpr char kGetOrCreateSharedMemoryName[] = "Unity.Burst.LowLevel.BurstCompilerService::GetOrCreateSharedMemory";

constexpr char kSharedStaticFailure[] =
    "Unable to create a SharedStatic for this key. This is most likely due to the size of the struct inside of the "
    "SharedStatic having changed or the same key being reused for differently sized values. To fix this the editor "
    "needs to be restarted.";

constexpr uint64 kSharedBlockAKey = 0xFEADBA3D954D5E50ull;
constexpr uint32 kSharedBlockASize = 0x80000;
constexpr uint64 kSharedBlockBKey = 0xBA79173C467CD9CEull;
constexpr uint32 kSharedBlockBSize = 0x10000;
constexpr uint32 kSharedBlockAlignment = 16;

// The resolver's answers are stored as given: a host that does not know a name answers null and
// owns the consequence, as with every other host function.
template <class Cell>
void Bind(HostResolver resolver, Cell& cell, const char* name) {
    cell = reinterpret_cast<Cell>(resolver(name));
}

void BindSortExternals(HostResolver resolver) {
    Bind(resolver, g_hostTable.abort, kAbortName);
    Bind(resolver, g_hostTable.GetWorkStealingRange, kGetWorkStealingRangeName);
    Bind(resolver, g_hostTable.PatchBufferMinMaxRanges, kPatchBufferMinMaxRangesName);
}

void BindVisibilityExternals(HostResolver resolver) {
    Bind(resolver, g_hostTable.abort, kAbortName);
    Bind(resolver, g_hostTable.GetWorkStealingRange, kGetWorkStealingRangeName);
    Bind(resolver, g_hostTable.PatchBufferMinMaxRanges, kPatchBufferMinMaxRangesName);
    Bind(resolver, g_hostTable.OcclusionTestAABB_Injected, kOcclusionTestName);
    Bind(resolver, g_hostTable.CheckReadAndThrowNoEarlyOut_Injected, kCheckReadName);
    Bind(resolver, g_hostTable.CheckWriteAndThrowNoEarlyOut_Injected, kCheckWriteName);
}

void BindMergeExternals(HostResolver resolver) {
    Bind(resolver, g_hostTable.abort, kAbortName);
    Bind(resolver, g_hostTable.FreeTracked, kFreeTrackedName);
    Bind(resolver, g_hostTable.MallocTracked, kMallocTrackedName);
    Bind(resolver, g_hostTable.GetOrCreateSharedMemory, kGetOrCreateSharedMemoryName);
}

void* CreateSharedBlock(uint64 key, uint32 size) {
    // The key is 16 bytes: the 64-bit value little-endian, then eight zero bytes.
    alignas(8) uint8 keyBytes[16];
    for (int k = 0; k < 8; ++k) {
        keyBytes[k] = static_cast<uint8>(key >> (8 * k));
        keyBytes[8 + k] = 0;
    }
    void* block = g_hostTable.GetOrCreateSharedMemory(keyBytes, size, kSharedBlockAlignment);
    if (block == nullptr) Raise(kInvalidOperationException, kSharedStaticFailure);
    return block;
}

void CreateMergeStatics() {
    g_hostTable.sharedBlockA = CreateSharedBlock(kSharedBlockAKey, kSharedBlockASize);
    g_hostTable.sharedBlockB = CreateSharedBlock(kSharedBlockBKey, kSharedBlockBSize);
}

}  // namespace
}  // namespace cullkit

using namespace cullkit;

// Per-job externals and statics exports. The suffix of each name is the job entry's export name.
CK_EXPORT CK_CALL void InitializeExternalsSortA(HostResolver resolver)
    CK_EXPORT_NAME("burst.initialize.externals.82ff8baa2abd920945d7abccccedb808");
CK_EXPORT CK_CALL void InitializeExternalsSortB(HostResolver resolver)
    CK_EXPORT_NAME("burst.initialize.externals.fe7b13baea2948417d67d43916a97fe5");
CK_EXPORT CK_CALL void InitializeExternalsVisibility(HostResolver resolver)
    CK_EXPORT_NAME("burst.initialize.externals.43818c1b0c11124717e9257b630efd6f");
CK_EXPORT CK_CALL void InitializeExternalsMergeA(HostResolver resolver)
    CK_EXPORT_NAME("burst.initialize.externals.2de7610275c816c1669b083b75290d16");
CK_EXPORT CK_CALL void InitializeExternalsMergeB(HostResolver resolver)
    CK_EXPORT_NAME("burst.initialize.externals.8a1170a4221d0dd3c77994601624224d");
CK_EXPORT CK_CALL void InitializeStaticsSortA() CK_EXPORT_NAME("burst.initialize.statics.82ff8baa2abd920945d7abccccedb808");
CK_EXPORT CK_CALL void InitializeStaticsSortB() CK_EXPORT_NAME("burst.initialize.statics.fe7b13baea2948417d67d43916a97fe5");
CK_EXPORT CK_CALL void InitializeStaticsVisibility()
    CK_EXPORT_NAME("burst.initialize.statics.43818c1b0c11124717e9257b630efd6f");
CK_EXPORT CK_CALL void InitializeStaticsMergeA() CK_EXPORT_NAME("burst.initialize.statics.2de7610275c816c1669b083b75290d16");
CK_EXPORT CK_CALL void InitializeStaticsMergeB() CK_EXPORT_NAME("burst.initialize.statics.8a1170a4221d0dd3c77994601624224d");
CK_EXPORT CK_CALL void InitializeAll(HostResolver resolver) CK_EXPORT_NAME("burst.initialize");
CK_EXPORT CK_CALL void SetupExtra(FrameHeadGetter getter) CK_EXPORT_NAME("burst.setup_extra");

CK_CALL void InitializeExternalsSortA(HostResolver resolver) { BindSortExternals(resolver); }
CK_CALL void InitializeExternalsSortB(HostResolver resolver) { BindSortExternals(resolver); }
CK_CALL void InitializeExternalsVisibility(HostResolver resolver) { BindVisibilityExternals(resolver); }
CK_CALL void InitializeExternalsMergeA(HostResolver resolver) { BindMergeExternals(resolver); }
CK_CALL void InitializeExternalsMergeB(HostResolver resolver) { BindMergeExternals(resolver); }

// The sort and visibility jobs have no static data.
CK_CALL void InitializeStaticsSortA() {}
CK_CALL void InitializeStaticsSortB() {}
CK_CALL void InitializeStaticsVisibility() {}
CK_CALL void InitializeStaticsMergeA() { CreateMergeStatics(); }
CK_CALL void InitializeStaticsMergeB() { CreateMergeStatics(); }

CK_CALL void InitializeAll(HostResolver resolver) {
    // Every externals export runs before any statics export: a statics export calls host
    // functions that the externals exports bind.
    InitializeExternalsSortA(resolver);
    InitializeExternalsSortB(resolver);
    InitializeExternalsVisibility(resolver);
    InitializeExternalsMergeA(resolver);
    InitializeExternalsMergeB(resolver);
    InitializeStaticsSortA();
    InitializeStaticsSortB();
    InitializeStaticsVisibility();
    InitializeStaticsMergeA();
    InitializeStaticsMergeB();
}

CK_CALL void SetupExtra(FrameHeadGetter getter) {
    // A repeated call without a new burst.initialize would make the abort callback its own host
    // abort and recurse forever on the first failure: keep the binding that is in place.
    if (g_hostTable.abort == &AbortCallback) return;
    g_hostTable.frameHeadGetter = getter;
    g_hostTable.hostAbort = g_hostTable.abort;
    g_hostTable.abort = &AbortCallback;
}

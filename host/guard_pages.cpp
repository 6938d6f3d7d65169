// Guard-page mode: guarded blocks, the relaid visibility job, and disposal.
#include "cullkit_host/guard_pages.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "cullkit_host/safety.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace cullkit_host {

namespace {

// Gives the page size that both sizes every guard and rounds every block up to whole pages.
size_t PageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Any mapping failure surfaces as std::bad_alloc, so a failed map reaches callers the same way a
// failed heap allocation would.
uint8_t* MapReadWrite(size_t bytes) {
#if defined(_WIN32)
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
#else
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
#endif
}

// The zero-byte return covers a released empty block, whose inner part spans no pages at all.
void MakeInaccessible(uint8_t* at, size_t bytes) {
    if (bytes == 0) return;
#if defined(_WIN32)
    DWORD old;
    if (!VirtualProtect(at, bytes, PAGE_NOACCESS, &old)) throw std::runtime_error("VirtualProtect failed");
#else
    if (mprotect(at, bytes, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
#endif
}

// On Windows a MEM_RELEASE free must pass size 0 and frees the whole reservation, so `bytes` is
// only needed for munmap.
void Unmap(uint8_t* base, size_t bytes) {
#if defined(_WIN32)
    (void)bytes;
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, bytes);
#endif
}

// Where a buffer of the record lives and how many bytes it has.
struct Slot {
    // The address of the record's own pointer field, so that Relay can repoint the record at the
    // copy.
    void** data;
    size_t bytes;
};

size_t Bytes(const CullkitBufferView& v, size_t element) { return static_cast<size_t>(v.length) * element; }
// A ranged view with a length of zero or below owns no bytes.
size_t Bytes(const CullkitRangedBufferView& v, size_t element) {
    return v.length > 0 ? static_cast<size_t>(v.length) * element : 0;
}
// Bits are stored in 64-bit words: a bitCount of 65 takes 2 words, or 16 bytes, and a count of
// zero or below takes none.
size_t Bytes(const CullkitBitSetView& v) { return v.bitCount > 0 ? (static_cast<size_t>(v.bitCount) + 63) / 64 * 8 : 0; }

Slot SlotOf(CullkitInstanceVisibilityJob& r, JobBuffer buffer) {
    switch (buffer) {
        case JobBuffer::InstanceSparse: return {&r.instanceMap.sparse.data, Bytes(r.instanceMap.sparse, 4)};
        case JobBuffer::InstanceDense: return {&r.instanceMap.dense.data, Bytes(r.instanceMap.dense, 4)};
        case JobBuffer::InstanceValues: return {&r.instanceMap.values.data, Bytes(r.instanceMap.values, 4)};
        case JobBuffer::InstanceBounds: return {&r.instanceBounds.data, Bytes(r.instanceBounds, sizeof(CullkitAABB))};
        case JobBuffer::InstanceExtraBits:
            return {reinterpret_cast<void**>(&r.instanceExtraBits.words), Bytes(r.instanceExtraBits)};
        case JobBuffer::InstanceSceneMasks: return {&r.instanceSceneMasks.data, Bytes(r.instanceSceneMasks, 8)};
        case JobBuffer::InstanceViewBits:
            return {reinterpret_cast<void**>(&r.instanceViewBits.words), Bytes(r.instanceViewBits)};
        case JobBuffer::InstanceMeshLodSettings:
            return {&r.instanceMeshLodSettings.data, Bytes(r.instanceMeshLodSettings, sizeof(CullkitMeshLodSettings))};
        case JobBuffer::SharedSparse: return {&r.sharedSet.sparse.data, Bytes(r.sharedSet.sparse, 4)};
        case JobBuffer::SharedDense: return {&r.sharedSet.dense.data, Bytes(r.sharedSet.dense, 4)};
        case JobBuffer::SharedRendererFlags: return {&r.sharedRendererFlags.data, Bytes(r.sharedRendererFlags, 2)};
        case JobBuffer::SharedLodMasks: return {&r.sharedLodMasks.data, Bytes(r.sharedLodMasks, 4)};
        case JobBuffer::SharedMeshLodInfo:
            return {&r.sharedMeshLodInfo.data, Bytes(r.sharedMeshLodInfo, sizeof(CullkitMeshLodInfo))};
        case JobBuffer::SharedLayers: return {&r.sharedLayers.data, Bytes(r.sharedLayers, 4)};
        case JobBuffer::LodGroups:
            // The data pointer is reached through the list header, which inside
            // GuardedVisibilityJob is the copy in groupList_ rather than the host's.
            return {&r.lodGroups.list->data, static_cast<size_t>(r.lodGroups.list->length) * sizeof(CullkitLodGroupRecord)};
        case JobBuffer::SplitPlanePackets:
            return {&r.splitPlanePackets.data, Bytes(r.splitPlanePackets, sizeof(CullkitPlanePacket))};
        case JobBuffer::SplitPacketCounts: return {&r.splitPacketCounts.data, Bytes(r.splitPacketCounts, 4)};
        case JobBuffer::ReceiverPlanes:
            return {&r.receiverPlanes.data, Bytes(r.receiverPlanes, sizeof(CullkitReceiverPlane))};
        case JobBuffer::SplitSpheres: return {&r.splitSpheres.data, Bytes(r.splitSpheres, sizeof(CullkitSplitSphere))};
        case JobBuffer::VisibilityMasks: return {&r.visibilityMasks.data, Bytes(r.visibilityMasks, 1)};
        case JobBuffer::MeshLodLevels: return {&r.meshLodLevels.data, Bytes(r.meshLodLevels, 1)};
        case JobBuffer::CrossFadeValues: return {&r.crossFadeValues.data, Bytes(r.crossFadeValues, 1)};
        case JobBuffer::Count: break;
    }
    throw std::invalid_argument("no such buffer");
}

Slot SlotOf(CullkitInstanceVisibilityJob& r, StateList list) {
    // The list's length is used as its size in bytes, with no element size applied.
    CullkitListView& view = list == StateList::MeshLodLastLevels ? r.meshLodLastLevels : r.meshLodFadeStates;
    return {&view.data, view.length};
}

// Moves the slot's bytes into a fresh guarded block and points the slot at it.
GuardedBlock Relay(Slot slot, GuardEdge edge) {
    // An empty slot still gets a block, and the record points at it, so any read through that
    // pointer lands next to a guard page.
    GuardedBlock block(slot.bytes, edge);
    if (slot.bytes > 0) std::memcpy(block.data(), *slot.data, slot.bytes);
    *slot.data = block.data();
    return block;
}

}  // namespace

// ---- GuardedBlock -----------------------------------------------------------------------------------

GuardedBlock::GuardedBlock(size_t bytes, GuardEdge edge) : bytes_(bytes) {
    const size_t page = PageSize();
    // Worked example with 4096-byte pages and 5000 bytes: inner is 8192 and mapped_ is 16384, with
    // guards at offsets 0 and 12288.
    const size_t inner = (bytes + page - 1) / page * page;
    mapped_ = inner + 2 * page;
    base_ = MapReadWrite(mapped_);
    MakeInaccessible(base_, page);
    MakeInaccessible(base_ + page + inner, page);
    // Start puts data right after the leading guard, so underruns fault at once. End puts its last
    // byte against the trailing guard: in the example, data sits at base + 4096 + 3192, so reading
    // byte 5000 faults.
    data_ = edge == GuardEdge::Start ? base_ + page : base_ + page + inner - bytes;
}

// The move constructor takes other's state by swapping. Other gets this object's member values,
// and the destructor unmaps only when base_ is non-null.
GuardedBlock::GuardedBlock(GuardedBlock&& other) noexcept { *this = std::move(other); }

// Because it swaps, the mapping this object held before goes with other and is unmapped when other
// is destroyed.
GuardedBlock& GuardedBlock::operator=(GuardedBlock&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(mapped_, other.mapped_);
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    std::swap(released_, other.released_);
    return *this;
}

GuardedBlock::~GuardedBlock() {
    if (base_ != nullptr) Unmap(base_, mapped_);
}

// The data pages stay mapped but become unreadable, so any later use of the buffer faults.
// released_ makes CopyBack skip the block, and the destructor still unmaps everything.
void GuardedBlock::Release() {
    const size_t page = PageSize();
    MakeInaccessible(base_ + page, mapped_ - 2 * page);
    released_ = true;
}

// ---- GuardedVisibilityJob ---------------------------------------------------------------------------

GuardedVisibilityJob::GuardedVisibilityJob(VisibilityJobBuffers& job, GuardEdge edge)
    : job_(job), original_(job.record()), originalGroupList_(*job.record().lodGroups.list) {
    CullkitInstanceVisibilityJob& record = job_.record();
    // The group list header is the host's, not the job's: the copy points at the guarded records.
    groupList_ = originalGroupList_;
    record.lodGroups.list = &groupList_;
    // The list pointer is swapped first so that the LodGroups relay rewrites groupList_.data and
    // not the host's header. blocks_ is filled in JobBuffer order, so block b belongs to buffer b,
    // which is how ReleasePages looks it up.
    for (size_t b = 0; b < blocks_.size(); ++b) blocks_[b] = Relay(SlotOf(record, static_cast<JobBuffer>(b)), edge);
    // lists_ slots 0 and 1 follow the StateList values that ReleasePages(StateList) uses to index
    // them.
    lists_[0] = Relay(SlotOf(record, StateList::MeshLodLastLevels), edge);
    lists_[1] = Relay(SlotOf(record, StateList::MeshLodFadeStates), edge);
}

// Only pointers are restored, from the snapshot taken at construction. Anything written into the
// guarded blocks is lost unless CopyBack ran first.
GuardedVisibilityJob::~GuardedVisibilityJob() {
    CullkitInstanceVisibilityJob& record = job_.record();
    // Every pointer back to the job's own buffers; the handles keep whatever versions they have.
    for (size_t b = 0; b < blocks_.size(); ++b) *SlotOf(record, static_cast<JobBuffer>(b)).data =
        *SlotOf(original_, static_cast<JobBuffer>(b)).data;
    record.meshLodLastLevels.data = original_.meshLodLastLevels.data;
    record.meshLodFadeStates.data = original_.meshLodFadeStates.data;
    // The host's own header was never changed, so putting its pointer back restores its original
    // data.
    record.lodGroups.list = original_.lodGroups.list;
}

// The buffer's version node is marked disposed and made stale. With releasePages, its guarded
// pages also become inaccessible, so touching the buffer afterwards faults instead of reading old
// bytes.
void GuardedVisibilityJob::Dispose(JobBuffer buffer, bool releasePages) {
    uint32_t* node = job_.versionNode(buffer);
    MarkDisposed(node);
    MakeStale(node);
    if (releasePages) ReleasePages(buffer);
}

void GuardedVisibilityJob::ReleasePages(JobBuffer buffer) { blocks_[static_cast<size_t>(buffer)].Release(); }

void GuardedVisibilityJob::ReleasePages(StateList list) { lists_[static_cast<size_t>(list)].Release(); }

// Only the output buffers and the two state lists are copied back to the job.
void GuardedVisibilityJob::CopyBack() {
    const auto copy = [](const GuardedBlock& from, std::span<uint8_t> to) {
        // A copy is skipped for a released block, for a size that no longer matches the job's
        // buffer, and for an empty buffer.
        if (!from.released() && from.size() == to.size() && !to.empty()) std::memcpy(to.data(), from.data(), to.size());
    };
    copy(blocks_[static_cast<size_t>(JobBuffer::VisibilityMasks)], job_.visibilityMasks());
    copy(blocks_[static_cast<size_t>(JobBuffer::MeshLodLevels)], job_.meshLodLevels());
    copy(blocks_[static_cast<size_t>(JobBuffer::CrossFadeValues)], job_.crossFadeValues());
    copy(lists_[0], job_.meshLodLastLevels());
    copy(lists_[1], job_.meshLodFadeStates());
}

}  // namespace cullkit_host

// Guard-page mode of the reference host: the buffers of a laid visibility job moved into memory of
// their own, each laid flush against an inaccessible page, so that a read one byte past a buffer
// (or, laid the other way, one byte before it) faults at once instead of reading a neighbour. A
// buffer can also be disposed as an engine disposes one while a job may still hold its views: its
// version word is bumped, the host's checks raise "System.ObjectDisposedException" for it, and its
// pages are released (PROT_NONE on Linux, PAGE_NOACCESS on Windows), so any byte read from it
// afterwards ends the process. A job that reads a buffer before its access's checks, or reads a
// view the rules do not reach, crashes in this mode; one that checks first ends in the host's
// exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cullkit/cullkit.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene.h"

namespace cullkit_host {

// Which edge of a buffer lies against the guard page.
enum class GuardEdge {
    End,    // the last byte is followed by the guard page
    Start,  // the first byte follows the guard page
};

// The two state lists, which carry no safety handle: they can be released, not disposed.
enum class StateList { MeshLodLastLevels, MeshLodFadeStates };

// Pages of their own for one buffer, with an inaccessible page on either side.
class GuardedBlock {
public:
    GuardedBlock() = default;
    GuardedBlock(size_t bytes, GuardEdge edge);
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    GuardedBlock(GuardedBlock&& other) noexcept;
    GuardedBlock& operator=(GuardedBlock&& other) noexcept;
    ~GuardedBlock();

    uint8_t* data() const { return data_; }  // never null, also for 0 bytes (then at the guard)
    size_t size() const { return bytes_; }
    // Makes the buffer's pages inaccessible; its contents are gone for the job.
    void Release();
    bool released() const { return released_; }

private:
    uint8_t* base_ = nullptr;  // first guard page
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
    bool released_ = false;
};

// Moves every buffer of `job`'s record (all 22 with a handle, the LOD group list and the two state
// lists) into guarded blocks and points the record at them. The copies start with the buffers'
// contents; CopyBack() brings outputs and state lists home. The destructor points the record back
// at the job's own buffers. `job` must outlive this.
class GuardedVisibilityJob {
public:
    explicit GuardedVisibilityJob(VisibilityJobBuffers& job, GuardEdge edge = GuardEdge::End);
    GuardedVisibilityJob(const GuardedVisibilityJob&) = delete;
    GuardedVisibilityJob& operator=(const GuardedVisibilityJob&) = delete;
    ~GuardedVisibilityJob();

    // Disposes the buffer: version word bumped, the host's checks raise
    // "System.ObjectDisposedException" for it, and (with releasePages) its pages released.
    void Dispose(JobBuffer buffer, bool releasePages = true);
    // Releases the pages only; the handle stays current (a buffer the job must not touch at all).
    void ReleasePages(JobBuffer buffer);
    void ReleasePages(StateList list);

    // Copies the three outputs and the two state lists back into `job`'s buffers (those not released).
    void CopyBack();

    uint32_t* versionNode(JobBuffer buffer) const { return job_.versionNode(buffer); }
    std::span<uint8_t> bytes(JobBuffer buffer) { return Span(blocks_[static_cast<size_t>(buffer)]); }

private:
    static std::span<uint8_t> Span(GuardedBlock& block) { return {block.data(), block.size()}; }

    VisibilityJobBuffers& job_;
    CullkitInstanceVisibilityJob original_;
    CullkitListView originalGroupList_;
    CullkitListView groupList_;
    std::array<GuardedBlock, static_cast<size_t>(JobBuffer::Count)> blocks_;
    std::array<GuardedBlock, 2> lists_;
};

}  // namespace cullkit_host

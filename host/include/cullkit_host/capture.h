// Capture and replay of one job run, for offline debugging and regression checks.
//
// A capture holds everything one job call can reach: the record as the host laid it (pointers
// zeroed), every buffer its views point to, the version words of their safety handles, the
// occlusion answers the host would give, and — after the run — the bytes the job may write and the
// exceptions it raised. Replay rebuilds the buffers, relays the record with fresh pointers, runs the
// job through a library's export and compares. The file format is docs/capture-format.md.
//
// Capturing around a run, in any host:
//
//     JobCapture capture = BeginCapture(JobId::InstanceVisibility, &record, options);  // before
//     ... run the job on the workers ...
//     FinishCapture(capture, failures);                                                 // after
//     WriteCaptureFile(path, capture.file);
//
// In the reference host RunJobWithCapture does all four around RunJob.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/record_views.h"
#include "cullkit_host/runtime.h"

namespace cullkit_host {

inline constexpr uint16_t kCaptureFormatMajor = 1;
inline constexpr uint16_t kCaptureFormatMinor = 0;
// A view whose pointer was null, or that spans no element.
inline constexpr uint32_t kNoCaptureBuffer = 0xFFFFFFFFu;
// A safety handle whose version word pointer was null.
inline constexpr uint32_t kNoCaptureWord = 0xFFFFFFFFu;

// How a record field reaches its buffer; the numbers are part of the file format.
using CaptureViewKind = ViewKind;

// One view of the record. `fileOffset` says where its entry starts in the file it was read from
// (0 for captures made in memory); errors name it.
struct CaptureView {
    std::string name;
    CaptureViewKind kind = CaptureViewKind::Buffer;
    uint32_t recordOffset = 0;
    uint32_t elementSize = 0;
    uint32_t buffer = kNoCaptureBuffer;
    uint64_t byteOffset = 0;    // first element inside the buffer
    uint64_t elementCount = 0;  // elements the view's own length fields span
    // CheckedList only: the 24-byte list header it points to (data pointer zeroed); empty when the
    // view's list pointer was null.
    std::vector<uint8_t> listHeader;
    uint64_t fileOffset = 0;
};

struct CaptureHandle {
    uint32_t recordOffset = 0;  // of the CullkitSafetyHandle inside the record
    uint32_t word = kNoCaptureWord;
    uint64_t fileOffset = 0;
};

struct CaptureBuffer {
    std::vector<uint8_t> bytes;
    uint64_t fileOffset = 0;
};

// The host's answer for one box (only bit 0 counts), as the occlusion test would have given it.
struct CaptureOcclusionAnswer {
    uint8_t box[sizeof(CullkitAABB)] = {};
    uint8_t answer = 1;
};

struct CaptureFailure {
    int32_t worker = -1;
    std::string typeName;
    std::string message;
};

struct CaptureAfterBuffer {
    uint32_t buffer = 0;
    std::vector<uint8_t> bytes;
    uint64_t fileOffset = 0;
};

// What the run left: the exceptions and the final bytes of every buffer the job may write.
struct CaptureResult {
    std::vector<CaptureFailure> failures;
    std::vector<CaptureAfterBuffer> buffers;
    uint64_t fileOffset = 0;
};

// A capture file, decoded (or about to be encoded).
struct CaptureFile {
    uint16_t formatMajor = kCaptureFormatMajor;
    uint16_t formatMinor = kCaptureFormatMinor;
    JobId job = JobId::InstanceVisibility;
    std::string exportName;
    int32_t indexCount = 0;  // job indices 0 .. indexCount - 1
    int32_t workers = 1;     // of the captured run
    int32_t rangeSize = 64;  // work-stealing range size of the captured run
    std::string producer;
    std::vector<uint8_t> record;
    std::vector<CaptureBuffer> buffers;
    std::vector<CaptureView> views;
    std::vector<CaptureHandle> handles;
    std::vector<uint32_t> words;
    std::optional<std::vector<CaptureOcclusionAnswer>> occlusion;
    std::optional<CaptureResult> result;
    uint64_t recordFileOffset = 0;
    uint64_t jobFileOffset = 0;
};

// ---- Capturing ------------------------------------------------------------------------------------

struct CaptureOptions {
    int32_t indexCount = 0;  // job indices the run covers (RunJob's count)
    int32_t workers = 1;
    int32_t rangeSize = 64;
    // The occlusion test the library would call. When the record holds a nonzero context, it is
    // asked once per instance box before the run and the answers are stored; without it a replay
    // counts every box as visible.
    CullkitOcclusionTestFn occlusionTest = nullptr;
    std::string producer = "cullkit reference host";
};

// A capture in progress: the file so far and where each buffer came from, so that FinishCapture
// can read the final bytes from the same memory.
struct JobCapture {
    CaptureFile file;
    std::vector<const uint8_t*> bufferSources;
};

// Reading the buffers to the extent that the record's views claim, as the job trusts them.
// Throws std::invalid_argument for a record of a job that is not captured this way.
JobCapture BeginCapture(JobId job, const void* record, const CaptureOptions& options);
JobCapture BeginVisibilityCapture(const CullkitInstanceVisibilityJob& record, const CaptureOptions& options);
JobCapture BeginBlockSortCapture(JobId job, const CullkitBlockSortRecord& record, const CaptureOptions& options);
// After the run: the exceptions it raised and the final bytes of the buffers it may write.
void FinishCapture(JobCapture& capture, const std::vector<Failure>& failures);

// The whole sequence around RunJob: capture, run, finish, write `path`. The occlusion answers
// come from the reference host's occlusion test. Throws CaptureWriteError when the file cannot be
// written (after the run).
RunReport RunJobWithCapture(const Exports& exports, const JobRun& run, const std::string& path);

// ---- The file -------------------------------------------------------------------------------------

// A file that cannot be read or replayed: what is wrong and the file offset where it was found.
class CaptureFormatError : public std::runtime_error {
public:
    CaptureFormatError(const std::string& what, uint64_t offset);
    uint64_t offset() const { return offset_; }
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
    uint64_t offset_;
};

// A file that cannot be read at all: not a regular file, unreadable, or changing while read.
class CaptureReadError : public CaptureFormatError {
public:
    using CaptureFormatError::CaptureFormatError;
};

// What a replay may take: a capture that would need more is refused before anything is allocated
// or run for it, never replayed in part.
struct ReplayLimits {
    // Bytes of memory: the file as read and decoded, its rebuilt buffers (twice with extra timing
    // runs), the merge's scratch block, the comparison's tables.
    uint64_t maxMemoryBytes = uint64_t{4} << 30;
    // Work-stealing ranges handed out over all runs. The block sort takes every range up to the
    // index count whether or not a block lies there; each costs two host calls.
    uint64_t maxRanges = uint64_t{1} << 26;
};

// A capture refused because its replay would need more than a limit allows.
class CaptureLimitError : public CaptureFormatError {
public:
    enum class Limit { Memory, Ranges };
    CaptureLimitError(const std::string& what, Limit limit, uint64_t needed, uint64_t cap);
    Limit limit() const { return limit_; }
    uint64_t needed() const { return needed_; }
    uint64_t cap() const { return cap_; }

private:
    Limit limit_;
    uint64_t needed_;
    uint64_t cap_;
};

struct CaptureDecodeOptions {
    bool verifyChecksums = true;  // off only to reach past corrupted payloads (fuzzing)
};

std::vector<uint8_t> EncodeCapture(const CaptureFile& file);
// Decodes and validates (ValidateCapture): a file that decodes can be replayed without any view
// reaching outside its rebuilt buffer. Throws CaptureFormatError.
CaptureFile DecodeCapture(std::span<const uint8_t> bytes, const CaptureDecodeOptions& options = {});
// The checks that make a decoded file safe to replay (also run by PrepareReplay).
void ValidateCapture(const CaptureFile& file);
// CRC-32 (the zlib polynomial) of a section payload.
uint32_t CaptureChecksum(std::span<const uint8_t> bytes);

// A capture file that could not be written: the path and why.
class CaptureWriteError : public std::runtime_error {
public:
    CaptureWriteError(const std::string& path, const std::string& why)
        : std::runtime_error("cannot write capture file " + path + ": " + why), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Whole-file helpers. Write throws CaptureWriteError. Read takes regular files only (a directory, a FIFO or a device is refused
// unread), reads the size the file had when opened and refuses a file that grew or shrank
// meanwhile: CaptureFormatError (offset 0, or where the bytes ended). Reading and decoding hold
// the file twice: a file of more than half of `maxMemoryBytes` is refused unread
// (CaptureLimitError).
void WriteCaptureFile(const std::string& path, const CaptureFile& file);
std::vector<uint8_t> ReadCaptureFileBytes(const std::string& path,
                                          uint64_t maxMemoryBytes = ReplayLimits{}.maxMemoryBytes);

// ---- Replay -----------------------------------------------------------------------------------------

// The rebuilt buffers and the record relaid over them. Owns everything the record points to; not
// copyable or movable (the record holds addresses of its members).
struct PreparedReplay {
    struct Bytes {
        std::unique_ptr<uint8_t[]> storage;
        uint8_t* data = nullptr;  // 64-byte aligned inside storage
        size_t size = 0;
    };

    PreparedReplay() = default;
    PreparedReplay(const PreparedReplay&) = delete;
    PreparedReplay& operator=(const PreparedReplay&) = delete;

    JobId job = JobId::InstanceVisibility;
    int32_t indexCount = 0;
    int32_t rangeSize = 64;
    int32_t capturedWorkers = 1;
    Bytes record;
    std::vector<Bytes> buffers;
    std::unique_ptr<uint32_t[]> words;                 // captured words, then one per handle without
    std::vector<std::unique_ptr<CullkitListView>> listHeaders;
    std::unique_ptr<OcclusionContext> occlusion;
    std::shared_ptr<std::atomic<int64_t>> occlusionMisses;
    std::vector<std::string> notes;
};

// Validates the file, rebuilds its buffers from the captured initial bytes and relays the record.
// Throws CaptureFormatError.
std::unique_ptr<PreparedReplay> PrepareReplay(const CaptureFile& file);

// What the explanation paths (--explain, --picture, the inspector's page) take beyond a plain
// replay: the traced run and the product's run, each on one worker over a rebuilt copy of the
// buffers, both copies held at once; an index of the instances asked for; and what the caller
// keeps per explained instance (a record of its tests) and for the whole picture. Text and JSON
// are streamed out one instance at a time, so no per-instance text is held.
struct ExplainDemand {
    uint64_t instances = 0;         // explained instances (every job index for "all" and pictures)
    uint64_t bytesPerInstance = 0;  // the caller's record of one explained instance, at most
    uint64_t fixedBytes = 0;        // a picture's pixels and the like
};

struct ReplayOptions {
    int workers = 0;  // 0: as many as the captured run
    bool compare = false;
    size_t maxDifferences = 10;
    // Runs after the first, each from freshly rebuilt buffers, for a steadier time per index. The
    // host's tracked blocks are freed after each (the merge never frees its scratch block).
    int extraTimingRuns = 0;
    ReplayLimits limits;
    // Set for the explanation paths: the estimate counts their two runs and their records instead.
    std::optional<ExplainDemand> explain;
};

// What a replay of `file` with `options` would take, from the file's counts and sizes.
struct ReplayNeeds {
    uint64_t memoryBytes = 0;
    uint64_t ranges = 0;
    std::string memoryText;  // what the bytes are for
    std::string rangesText;  // where the ranges come from
};
ReplayNeeds EstimateReplay(const CaptureFile& file, const ReplayOptions& options);
// Throws CaptureLimitError when `needs` exceeds a limit (ranges first), naming what the bytes or
// ranges are for; the replay and the explanation paths refuse a capture whole this way, before
// they allocate or run anything for it.
void CheckReplayLimits(const ReplayNeeds& needs, const ReplayLimits& limits);

// One difference from the captured final bytes. For the visibility outputs `what` is "outputs",
// `index` the instance key and the values the three bytes (visibilityMasks, meshLodLevels,
// crossFadeValues; -1 where an output is shorter); for the mesh LOD lists `what` is the list and
// `index` the job index; for a sort array `index` is the element and the values the integers.
struct ReplayDifference {
    std::string what;
    int64_t index = 0;
    int32_t instanceKey = -1;
    int32_t jobIndex = -1;
    std::vector<int64_t> captured;
    std::vector<int64_t> replayed;
};

enum class ReplayStatus {
    Ran,        // no comparison asked; the job raised nothing
    Same,       // compared: same exceptions (or none) and the same bytes
    Different,  // compared: the run differs from the captured one, but raised nothing new
    Failed,     // the job raised, and not as the captured run did
};

struct ReplayResult {
    ReplayStatus status = ReplayStatus::Ran;
    int workers = 1;
    int32_t indexCount = 0;
    double seconds = 0.0;      // the first run, workers' start included
    double bestSeconds = 0.0;  // the fastest of the first and the extra timing runs
    int runs = 1;
    std::vector<Failure> failures;
    bool compared = false;
    bool failuresMatch = true;
    std::vector<CaptureFailure> capturedFailures;
    std::vector<ReplayDifference> differences;  // the first maxDifferences
    uint64_t differenceCount = 0;
    std::vector<std::string> notes;
};

// Prepares and runs the capture through `exports` (initialised by the caller), compares when
// asked. Sets the host's stale policy to Raise. Throws CaptureFormatError for a file that cannot be
// replayed, and for a comparison asked of a capture without a result; CaptureLimitError, before
// preparing anything, for a capture whose replay would exceed `options.limits`.
ReplayResult ReplayCapture(const CaptureFile& file, const Exports& exports, const ReplayOptions& options);

const char* ReplayStatusName(ReplayStatus status);

}  // namespace cullkit_host

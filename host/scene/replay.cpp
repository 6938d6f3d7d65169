// Replaying a capture: rebuild its buffers from the captured initial bytes, relay the record with
// pointers into them and fresh version words, run the job through a library's export and compare
// what it leaves with what the captured run left.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "capture_schema.h"
#include "cullkit_host/capture.h"
#include "cullkit_host/safety.h"

namespace cullkit_host {

using namespace capture_detail;

namespace {

// Workers a replay starts when the file asks for more: enough to shake out scheduling, few enough
// that a hostile file cannot exhaust the machine's threads.
constexpr int kMaxDefaultWorkers = 64;

PreparedReplay::Bytes AllocateBytes(size_t size) {
    PreparedReplay::Bytes bytes;
    bytes.storage = std::make_unique<uint8_t[]>(size + 64);
    const auto address = reinterpret_cast<uintptr_t>(bytes.storage.get());
    bytes.data = bytes.storage.get() + ((64 - address % 64) % 64);
    bytes.size = size;
    return bytes;
}

// The file's views in the order of the record layout (ValidateCapture has matched them).
std::vector<const CaptureView*> ViewsBySchema(const CaptureFile& file) {
    const auto schema = SchemaOf(file.job);
    std::vector<const CaptureView*> views(schema.size(), nullptr);
    for (const CaptureView& view : file.views)
        for (size_t s = 0; s < schema.size(); ++s)
            if (schema[s].offset == view.recordOffset) views[s] = &view;
    return views;
}

bool BoxBefore(const CaptureOcclusionAnswer& a, const CaptureOcclusionAnswer& b) {
    return std::memcmp(a.box, b.box, sizeof a.box) < 0;
}

void LayOcclusion(PreparedReplay& replay, const CaptureFile& file) {
    uint8_t* field = replay.record.data + offsetof(CullkitInstanceVisibilityJob, occlusionTestHandle);
    if (LoadU64(field) == 0) return;
    // Sorted by box, the first answer of a box first: as large as the file's answers, where a tree
    // of them would take three times that.
    auto answers = std::make_shared<std::vector<CaptureOcclusionAnswer>>();
    if (file.occlusion) {
        *answers = *file.occlusion;
        std::stable_sort(answers->begin(), answers->end(), BoxBefore);
    } else {
        replay.notes.push_back("the capture holds no occlusion answers: every box counts as visible");
    }
    auto misses = std::make_shared<std::atomic<int64_t>>(0);
    replay.occlusionMisses = misses;
    replay.occlusion = std::make_unique<OcclusionContext>();
    // Called from every worker at once: the table is only read.
    replay.occlusion->mayBeVisible = [answers, misses](const CullkitAABB& box) {
        CaptureOcclusionAnswer key;
        std::memcpy(key.box, &box, sizeof key.box);
        const auto it = std::lower_bound(answers->begin(), answers->end(), key, BoxBefore);
        if (it == answers->end() || BoxBefore(key, *it)) {
            misses->fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        return (it->answer & 1u) != 0;
    };
    const uint64_t handle = replay.occlusion->ToHandle();
    std::memcpy(field, &handle, sizeof handle);
}

}  // namespace

std::unique_ptr<PreparedReplay> PrepareReplay(const CaptureFile& file) {
    ValidateCapture(file);
    auto replay = std::make_unique<PreparedReplay>();
    replay->job = file.job;
    replay->indexCount = file.indexCount;
    replay->rangeSize = file.rangeSize;
    replay->capturedWorkers = file.workers;
    replay->record = AllocateBytes(file.record.size());
    std::copy(file.record.begin(), file.record.end(), replay->record.data);
    for (const CaptureBuffer& buffer : file.buffers) {
        replay->buffers.push_back(AllocateBytes(buffer.bytes.size()));
        std::copy(buffer.bytes.begin(), buffer.bytes.end(), replay->buffers.back().data);
    }

    // Captured words first, then a matching word for every handle that had none.
    size_t missingWords = 0;
    for (const CaptureHandle& h : file.handles) missingWords += h.word == kNoCaptureWord ? 1 : 0;
    replay->words = std::make_unique<uint32_t[]>(file.words.size() + missingWords);
    std::copy(file.words.begin(), file.words.end(), replay->words.get());
    size_t nextWord = file.words.size();
    uint8_t* record = replay->record.data;
    for (const CaptureHandle& h : file.handles) {
        uint8_t* handle = record + h.recordOffset;
        uint32_t* word;
        if (h.word != kNoCaptureWord) {
            word = &replay->words[h.word];
        } else {
            // The host's handle had no word: the library would have crashed on its first access
            // through it. A word equal to the handle's version lets the access pass instead.
            word = &replay->words[nextWord++];
            *word = LoadU32(handle + offsetof(CullkitSafetyHandle, version));
            replay->notes.push_back("the safety handle at record offset " + std::to_string(h.recordOffset) +
                                    " had no version word; replayed with one matching its version");
        }
        StorePointer(handle + offsetof(CullkitSafetyHandle, versionNode), word);
    }

    const auto schema = SchemaOf(file.job);
    const auto views = ViewsBySchema(file);
    for (size_t s = 0; s < schema.size(); ++s) {
        const CaptureView& view = *views[s];
        uint8_t* data = view.buffer == kNoCaptureBuffer ? nullptr : replay->buffers[view.buffer].data + view.byteOffset;
        uint8_t* field = record + view.recordOffset;
        if (view.kind == CaptureViewKind::CheckedList) {
            auto header = std::make_unique<CullkitListView>();
            if (view.listHeader.empty()) {
                // A null list pointer would crash the library on its first access; an empty list
                // reports the access instead.
                replay->notes.push_back("view '" + view.name + "' had no list header; replayed as an empty list");
            } else {
                std::memcpy(header.get(), view.listHeader.data(), sizeof(CullkitListView));
            }
            header->data = data;
            StorePointer(field + PointerOffset(view.kind), header.get());
            replay->listHeaders.push_back(std::move(header));
        } else {
            StorePointer(field + PointerOffset(view.kind), data);
        }
    }
    if (file.job == JobId::InstanceVisibility) LayOcclusion(*replay, file);
    return replay;
}

namespace {

struct OutputView {
    const CaptureView* view = nullptr;
    const std::vector<uint8_t>* after = nullptr;  // the captured final bytes of its buffer
    const uint8_t* replayed = nullptr;            // the rebuilt buffer after the replay
};

class Comparison {
public:
    Comparison(const CaptureFile& file, const PreparedReplay& replay, size_t maxDifferences)
        : file_(file), replay_(replay), max_(maxDifferences) {
        for (const CaptureAfterBuffer& after : file.result->buffers) {
            after_[after.buffer] = &after.bytes;
            covered_[after.buffer].assign(after.bytes.size(), false);
        }
    }

    void Run(ReplayResult& result) {
        const auto schema = SchemaOf(file_.job);
        const auto views = ViewsBySchema(file_);
        if (file_.job == JobId::InstanceVisibility) {
            CompareOutputs(views, schema);
            for (const char* list : {"meshLodLastLevels", "meshLodFadeStates"}) CompareByteList(Find(views, schema, list));
        } else {
            CompareValues(Output(*views[0]));
        }
        CompareUncovered();
        result.differences = std::move(differences_);
        result.differenceCount = count_;
    }

private:
    OutputView Output(const CaptureView& view) {
        OutputView out;
        out.view = &view;
        if (view.buffer == kNoCaptureBuffer) return out;
        out.after = after_.at(view.buffer);
        out.replayed = replay_.buffers[view.buffer].data;
        std::vector<bool>& covered = covered_[view.buffer];
        const uint64_t end = view.byteOffset + view.elementCount * view.elementSize;
        std::fill(covered.begin() + static_cast<ptrdiff_t>(view.byteOffset), covered.begin() + static_cast<ptrdiff_t>(end), true);
        return out;
    }

    static const CaptureView& Find(const std::vector<const CaptureView*>& views, std::span<const SchemaView> schema,
                                   const char* name) {
        for (size_t s = 0; s < schema.size(); ++s)
            if (std::strcmp(schema[s].name, name) == 0) return *views[s];
        throw std::logic_error("no view named " + std::string(name));
    }

    // Byte k of a written view, captured and replayed; -1 past its end.
    static int64_t CapturedByte(const OutputView& out, uint64_t k) {
        if (out.after == nullptr || k >= out.view->elementCount) return -1;
        return (*out.after)[out.view->byteOffset + k];
    }
    static int64_t ReplayedByte(const OutputView& out, uint64_t k) {
        if (out.replayed == nullptr || k >= out.view->elementCount) return -1;
        return out.replayed[out.view->byteOffset + k];
    }

    void Add(ReplayDifference d) {
        ++count_;
        if (differences_.size() < max_) differences_.push_back(std::move(d));
    }

    // Job index of every instance key, from the captured dense order: (key, job index) pairs
    // sorted by key, the first job index of a key first (8 bytes per index; a tree took 48).
    void IndexKeys(const std::vector<const CaptureView*>& views, std::span<const SchemaView> schema) {
        const CaptureView& dense = Find(views, schema, "instanceMap.dense");
        if (dense.buffer == kNoCaptureBuffer) return;
        const uint8_t* bytes = file_.buffers[dense.buffer].bytes.data() + dense.byteOffset;
        dense_.resize(dense.elementCount);
        jobOfKey_.resize(dense.elementCount);
        for (uint64_t i = 0; i < dense.elementCount; ++i) {
            dense_[i] = LoadI32(bytes + 4 * i);
            jobOfKey_[i] = {dense_[i], static_cast<int32_t>(i)};
        }
        std::sort(jobOfKey_.begin(), jobOfKey_.end());
    }

    int32_t JobOfKey(int32_t key) const {
        const auto it = std::lower_bound(jobOfKey_.begin(), jobOfKey_.end(), std::pair<int32_t, int32_t>{key, INT32_MIN});
        return it != jobOfKey_.end() && it->first == key ? it->second : -1;
    }

    void CompareOutputs(const std::vector<const CaptureView*>& views, std::span<const SchemaView> schema) {
        IndexKeys(views, schema);
        const OutputView outputs[3] = {Output(Find(views, schema, "visibilityMasks")),
                                       Output(Find(views, schema, "meshLodLevels")),
                                       Output(Find(views, schema, "crossFadeValues"))};
        uint64_t keys = 0;
        for (const OutputView& o : outputs) keys = std::max(keys, o.view->elementCount);
        for (uint64_t key = 0; key < keys; ++key) {
            ReplayDifference d;
            bool differs = false;
            for (const OutputView& o : outputs) {
                d.captured.push_back(CapturedByte(o, key));
                d.replayed.push_back(ReplayedByte(o, key));
                differs = differs || d.captured.back() != d.replayed.back();
            }
            if (!differs) continue;
            d.what = "outputs";
            d.index = static_cast<int64_t>(key);
            d.instanceKey = static_cast<int32_t>(key);
            d.jobIndex = JobOfKey(static_cast<int32_t>(key));
            Add(std::move(d));
        }
    }

    void CompareByteList(const CaptureView& view) {
        const OutputView list = Output(view);
        for (uint64_t i = 0; i < view.elementCount && list.after != nullptr; ++i) {
            const int64_t captured = CapturedByte(list, i), replayed = ReplayedByte(list, i);
            if (captured == replayed) continue;
            ReplayDifference d;
            d.what = view.name;
            d.index = static_cast<int64_t>(i);
            d.jobIndex = static_cast<int32_t>(i);
            d.instanceKey = i < dense_.size() ? dense_[i] : -1;
            d.captured = {captured};
            d.replayed = {replayed};
            Add(std::move(d));
        }
    }

    void CompareValues(const OutputView values) {
        if (values.after == nullptr) return;
        for (uint64_t k = 0; k < values.view->elementCount; ++k) {
            const uint64_t at = values.view->byteOffset + 4 * k;
            const int32_t captured = LoadI32(values.after->data() + at), replayed = LoadI32(values.replayed + at);
            if (captured == replayed) continue;
            ReplayDifference d;
            d.what = "values";
            d.index = static_cast<int64_t>(k);
            d.captured = {captured};
            d.replayed = {replayed};
            Add(std::move(d));
        }
    }

    // Bytes of a written buffer that no written view covers (an input aliasing an output).
    void CompareUncovered() {
        for (const auto& [buffer, after] : after_) {
            const std::vector<bool>& covered = covered_[buffer];
            const uint8_t* replayed = replay_.buffers[buffer].data;
            for (size_t k = 0; k < after->size(); ++k) {
                if (covered[k] || (*after)[k] == replayed[k]) continue;
                ReplayDifference d;
                d.what = "buffer " + std::to_string(buffer);
                d.index = static_cast<int64_t>(k);
                d.captured = {(*after)[k]};
                d.replayed = {replayed[k]};
                Add(std::move(d));
            }
        }
    }

    const CaptureFile& file_;
    const PreparedReplay& replay_;
    size_t max_;
    std::map<uint32_t, const std::vector<uint8_t>*> after_;
    std::map<uint32_t, std::vector<bool>> covered_;
    std::vector<int32_t> dense_;
    std::vector<std::pair<int32_t, int32_t>> jobOfKey_;
    std::vector<ReplayDifference> differences_;
    uint64_t count_ = 0;
};

// Refuses tracked blocks above a size while it lives; the host's own switch comes back after.
class AllocationLimit {
public:
    explicit AllocationLimit(uint64_t limit) {
        HostState& host = State();
        std::lock_guard<std::mutex> lock(host.mutex);
        previous_ = host.refuseAllocation;
        host.refuseAllocation = [limit](int64_t size) { return size < 0 || static_cast<uint64_t>(size) > limit; };
    }
    ~AllocationLimit() {
        HostState& host = State();
        std::lock_guard<std::mutex> lock(host.mutex);
        host.refuseAllocation = previous_;
    }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;

private:
    std::function<bool(int64_t)> previous_;
};

int WorkersOf(const CaptureFile& file, const ReplayOptions& options) {
    if (IsMergeJob(file.job)) return 1;
    return options.workers > 0 ? options.workers : std::min(file.workers, kMaxDefaultWorkers);
}

uint64_t CeilDivide(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::set<std::pair<std::string, std::string>> DistinctFailures(const std::vector<CaptureFailure>& failures) {
    std::set<std::pair<std::string, std::string>> set;
    for (const CaptureFailure& f : failures) set.emplace(f.typeName, f.message);
    return set;
}

}  // namespace

ReplayNeeds EstimateReplay(const CaptureFile& file, const ReplayOptions& options) {
    ReplayNeeds needs;
    const ExplainDemand* explain = options.explain ? &*options.explain : nullptr;
    // The explanation paths run twice (traced, then the product) and take no timing runs.
    const uint64_t runs = explain ? 2 : 1 + static_cast<uint64_t>(std::max(0, options.extraTimingRuns));
    const uint64_t rangeSize = static_cast<uint64_t>(std::max(1, file.rangeSize));
    const uint64_t indices = static_cast<uint64_t>(std::max(0, file.indexCount));
    const uint64_t workers = explain ? 1 : static_cast<uint64_t>(WorkersOf(file, options));

    // Counts from the file are each below 2^32 and sizes below the file's, so no sum wraps.
    uint64_t decoded = file.record.size(), rebuilt = file.record.size() + 64, finals = 0;
    for (const CaptureBuffer& b : file.buffers) {
        decoded += b.bytes.size() + sizeof b;
        rebuilt += b.bytes.size() + 64 + sizeof(PreparedReplay::Bytes);
    }
    for (const CaptureView& v : file.views) decoded += sizeof v + v.name.size() + v.listHeader.size();
    decoded += file.handles.size() * sizeof(CaptureHandle) + file.words.size() * 4;
    rebuilt += (file.words.size() + file.handles.size()) * 4 + file.views.size() * sizeof(CullkitListView);
    const uint64_t answers = file.occlusion ? file.occlusion->size() * sizeof(CaptureOcclusionAnswer) : 0;
    decoded += answers;
    if (file.result) {
        for (const CaptureFailure& f : file.result->failures) decoded += sizeof f + f.typeName.size() + f.message.size();
        for (const CaptureAfterBuffer& b : file.result->buffers) {
            decoded += sizeof b + b.bytes.size();
            finals += b.bytes.size();
        }
    }
    uint64_t dense = 0, scratch = 0;
    for (const CaptureView& v : file.views) {
        if (v.name == "instanceMap.dense") dense = v.elementCount;
        if (v.kind == CaptureViewKind::Values && IsMergeJob(file.job) && v.buffer != kNoCaptureBuffer)
            scratch = v.elementCount * v.elementSize;
    }
    // The comparison marks the final bytes a view covers (a bit each) and indexes the dense order
    // (its keys, and key and job index pairs).
    const uint64_t comparison = options.compare && file.result ? finals / 8 + 12 * dense : 0;
    needs.memoryBytes = decoded + rebuilt * (runs > 1 ? 2 : 1) + answers + scratch + comparison;
    needs.memoryText = "the decoded file " + std::to_string(decoded) + ", its rebuilt buffers " + std::to_string(rebuilt) +
                       (runs > 1 ? (explain ? " twice (the traced run and the product's)" : " twice (timing runs)") : "") +
                       (scratch ? ", the merge's scratch block " + std::to_string(scratch) : "") +
                       (answers ? ", occlusion answers " + std::to_string(answers) : "") +
                       (comparison ? ", the comparison " + std::to_string(comparison) : "");
    if (explain) {
        // The dense keys, a slot per job index and a sorted (key, job index) pair per instance to
        // find the keys asked for; then the caller's records. Each factor is below 2^32 and the
        // records' size below 2^24, so the products fit; the sum saturates rather than wraps.
        const uint64_t index = dense * (4 + 4 + 8);
        const uint64_t records = explain->instances * explain->bytesPerInstance;
        const uint64_t extra = index + records + explain->fixedBytes;
        needs.memoryBytes = needs.memoryBytes + extra < needs.memoryBytes ? UINT64_MAX : needs.memoryBytes + extra;
        needs.memoryText += ", the index of the instances " + std::to_string(index) + ", the records of " +
                            std::to_string(explain->instances) + " explained instances " + std::to_string(records) +
                            (explain->fixedBytes ? ", the picture " + std::to_string(explain->fixedBytes) : "");
    }

    if (file.job == JobId::InstanceVisibility) {
        // An index past the dense order fails its worker at once: past it, each worker takes at
        // most one range.
        const uint64_t reached = std::min(indices, dense);
        needs.ranges = (CeilDivide(reached, rangeSize) + (indices > dense ? workers : 0)) * runs;
        needs.rangesText = std::to_string(reached) + " of the " + std::to_string(indices) +
                           " job indices in ranges of " + std::to_string(rangeSize);
    } else if (IsSortJob(file.job)) {
        needs.ranges = CeilDivide(indices, rangeSize) * runs;
        needs.rangesText = std::to_string(indices) + " job indices in ranges of " + std::to_string(rangeSize);
    } else {
        needs.rangesText = "the merge takes no ranges";
    }
    if (runs > 1) needs.rangesText += ", " + std::to_string(runs) + " runs";
    return needs;
}

void CheckReplayLimits(const ReplayNeeds& needs, const ReplayLimits& limits) {
    if (needs.ranges > limits.maxRanges)
        throw CaptureLimitError("the replay would hand out " + std::to_string(needs.ranges) + " work-stealing ranges (" +
                                    needs.rangesText + "), above its cap of " + std::to_string(limits.maxRanges) +
                                    " ranges",
                                CaptureLimitError::Limit::Ranges, needs.ranges, limits.maxRanges);
    if (needs.memoryBytes > limits.maxMemoryBytes)
        throw CaptureLimitError("the replay would need about " + std::to_string(needs.memoryBytes) + " bytes (" +
                                    needs.memoryText + "), above its memory cap of " +
                                    std::to_string(limits.maxMemoryBytes) + " bytes",
                                CaptureLimitError::Limit::Memory, needs.memoryBytes, limits.maxMemoryBytes);
}

ReplayResult ReplayCapture(const CaptureFile& file, const Exports& exports, const ReplayOptions& options) {
    if (options.compare && !file.result)
        throw CaptureFormatError("the capture holds no run result to compare with (it was not finished)", 0);
    ValidateCapture(file);
    CheckReplayLimits(EstimateReplay(file, options), options.limits);

    std::unique_ptr<PreparedReplay> replay = PrepareReplay(file);
    ReplayResult result;
    result.notes = replay->notes;
    result.indexCount = file.indexCount;

    const int workers = WorkersOf(file, options);
    if (options.workers <= 0 && !IsMergeJob(file.job) && workers != file.workers)
        result.notes.push_back("the capture ran on " + std::to_string(file.workers) + " workers; replaying on " +
                               std::to_string(workers));
    if (IsMergeJob(file.job) && (options.workers > 1 || (options.workers <= 0 && file.workers != 1)))
        result.notes.push_back("the merge job runs on one worker");
    result.workers = workers;

    // The merge's scratch block is as large as its array. Refuse any block the file does not
    // back with the array's own bytes: a null array is reported before the block is used, so
    // the outcome is the same, and a tiny file cannot make the host allocate gigabytes.
    uint64_t scratchLimit = 0;
    if (file.job != JobId::InstanceVisibility) {
        const CaptureView& values = file.views.front();
        if (values.buffer != kNoCaptureBuffer) scratchLimit = values.elementCount * values.elementSize;
    }
    const AllocationLimit limit(scratchLimit);
    SetStalePolicy(StalePolicy::Raise);

    JobRun run;
    run.job = file.job;
    run.record = replay->record.data;
    run.count = file.indexCount;
    run.workers = workers;
    run.rangeSize = file.rangeSize;
    const auto start = std::chrono::steady_clock::now();
    RunReport report = RunJob(exports, run);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.bestSeconds = result.seconds;
    for (int k = 0; k < options.extraTimingRuns; ++k) {
        // Every run starts from the captured initial bytes: the job changes its outputs and state.
        std::unique_ptr<PreparedReplay> fresh = PrepareReplay(file);
        run.record = fresh->record.data;
        const auto t0 = std::chrono::steady_clock::now();
        RunJob(exports, run);
        result.bestSeconds =
            std::min(result.bestSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ++result.runs;
        FreeTrackedAllocations();
    }
    result.failures = report.failures;
    if (replay->occlusionMisses && *replay->occlusionMisses > 0)
        result.notes.push_back(std::to_string(replay->occlusionMisses->load()) +
                               " occlusion questions asked about boxes the capture has no answer for: counted visible");

    const bool failed = !report.ok();
    if (!options.compare) {
        result.status = failed ? ReplayStatus::Failed : ReplayStatus::Ran;
        return result;
    }
    result.compared = true;
    result.capturedFailures = file.result->failures;
    std::vector<CaptureFailure> replayed;
    for (const Failure& f : report.failures) replayed.push_back({f.worker, f.typeName, f.message});
    result.failuresMatch = DistinctFailures(replayed) == DistinctFailures(file.result->failures);

    // What a failed run leaves depends on how the ranges fell to its workers; only a one-worker
    // replay of a one-worker capture is certain to stop at the same place.
    const bool bytesComparable = !failed || (workers == 1 && file.workers == 1);
    if (bytesComparable) {
        Comparison(file, *replay, options.maxDifferences).Run(result);
    } else {
        result.notes.push_back("the bytes a failed run leaves depend on its workers' ranges: not compared");
    }

    if (failed && !result.failuresMatch)
        result.status = ReplayStatus::Failed;
    else if (!result.failuresMatch || result.differenceCount > 0)
        result.status = ReplayStatus::Different;
    else
        result.status = ReplayStatus::Same;
    return result;
}

const char* ReplayStatusName(ReplayStatus status) {
    switch (status) {
        case ReplayStatus::Ran: return "ran";
        case ReplayStatus::Same: return "same";
        case ReplayStatus::Different: return "different";
        case ReplayStatus::Failed: return "failed";
    }
    return "unknown";
}

}  // namespace cullkit_host

// Capturing one job run: walk the record's views, copy every buffer they reach (overlapping views
// share one buffer, so aliasing survives the trip), note the version words of their handles, ask
// the host's occlusion test for every instance box, and after the run copy back what the job may
// have written.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

#include "capture_schema.h"
#include "cullkit_host/capture.h"

namespace cullkit_host {

using namespace capture_detail;

namespace {

// Reads a pointer from record bytes at any offset without needing an aligned typed load.
const void* LoadPointer(const uint8_t* p) {
    const void* pointer;
    std::memcpy(&pointer, p, sizeof pointer);
    return pointer;
}

// The memory one view reaches, before overlapping regions are merged into buffers.
struct Region {
    // Byte addresses in the live memory, half open: [begin, end).
    uintptr_t begin;
    uintptr_t end;
    size_t view;  // index into the file's views
};

// Merges overlapping regions into buffers and points every view into its buffer. Buffers are
// numbered in the order of their first view, so files of the same layout read alike.
void LayBuffers(JobCapture& capture, std::vector<Region> regions) {
    // Sorting by start lets one pass merge: a region that starts before the current buffer's end
    // joins it. Take [100,140) view 2, [120,200) view 0 and [200,260) view 1. The first two merge
    // into [100,200) with firstView 0. The third starts exactly at 200, which is not below 200, so
    // touching regions stay separate buffers.
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.begin < b.begin; });
    struct Merged {
        uintptr_t begin, end;
        size_t firstView;
        std::vector<size_t> views;
    };
    std::vector<Merged> merged;
    for (const Region& r : regions) {
        if (!merged.empty() && r.begin < merged.back().end) {
            Merged& m = merged.back();
            m.end = std::max(m.end, r.end);
            // The minimum is needed because regions arrive in address order, not view order.
            m.firstView = std::min(m.firstView, r.view);
            m.views.push_back(r.view);
        } else {
            merged.push_back({r.begin, r.end, r.view, {r.view}});
        }
    }
    // In the example, buffer 0 is [100,200) and buffer 1 is [200,260).
    std::sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) { return a.firstView < b.firstView; });

    CaptureFile& file = capture.file;
    for (const Merged& m : merged) {
        const uint32_t number = static_cast<uint32_t>(file.buffers.size());
        const auto* source = reinterpret_cast<const uint8_t*>(m.begin);
        CaptureBuffer buffer;
        // The bytes are copied now, before the run, so the buffer holds the job's inputs.
        buffer.bytes.assign(source, source + (m.end - m.begin));
        file.buffers.push_back(std::move(buffer));
        // The live address is kept so FinishCapture can read the same memory back after the job.
        capture.bufferSources.push_back(source);
        for (size_t v : m.views) {
            file.views[v].buffer = number;
            file.views[v].byteOffset = 0;  // set below from the view's own pointer
        }
    }
    for (const Region& r : regions) {
        CaptureView& view = file.views[r.view];
        // The offset is the view's start minus its buffer's start; in the example, view 0 at 120
        // gets 20.
        view.byteOffset = r.begin - reinterpret_cast<uintptr_t>(capture.bufferSources[view.buffer]);
    }
}

void CaptureOcclusion(JobCapture& capture, const CullkitInstanceVisibilityJob& record, const CaptureOptions& options) {
    // With no handle or no test, file.occlusion is left untouched.
    if (record.occlusionTestHandle == 0 || options.occlusionTest == nullptr) return;
    // The library asks with a copy of the instance's box, so the answer is a function of the box
    // bytes: one answer per distinct box.
    std::map<std::array<uint8_t, sizeof(CullkitAABB)>, size_t> seen;
    std::vector<CaptureOcclusionAnswer> answers;
    const auto* boxes = static_cast<const CullkitAABB*>(record.instanceBounds.data);
    for (uint32_t i = 0; boxes != nullptr && i < record.instanceBounds.length; ++i) {
        std::array<uint8_t, sizeof(CullkitAABB)> key;
        std::memcpy(key.data(), &boxes[i], key.size());
        // Repeated boxes are skipped, so the answers hold the distinct boxes in first-seen order.
        if (seen.count(key) != 0) continue;
        seen.emplace(key, answers.size());
        // The test gets a copy, as the library's call does, so the live array is not handed out.
        CullkitAABB copy = boxes[i];
        CaptureOcclusionAnswer answer;
        std::memcpy(answer.box, key.data(), key.size());
        // Only the low bit of the answer is kept.
        answer.answer = options.occlusionTest(record.occlusionTestHandle, &copy) & 1u;
        answers.push_back(answer);
    }
    capture.file.occlusion = std::move(answers);
}

}  // namespace

// Throws invalid_argument for a null record or an out-of-range job. The record copy has its buffer
// and version-node pointers zeroed, so the file carries no addresses. A workers or rangeSize of
// zero or less is stored as 1, the same fallback the job runner uses.
JobCapture BeginCapture(JobId job, const void* record, const CaptureOptions& options) {
    if (record == nullptr) throw std::invalid_argument("no record to capture");
    const int jobIndex = static_cast<int>(job);
    if (jobIndex < 0 || jobIndex >= CULLKIT_JOB_COUNT) throw std::invalid_argument("unknown job");

    JobCapture capture;
    CaptureFile& file = capture.file;
    file.job = job;
    file.exportName = kJobNames[static_cast<size_t>(jobIndex)];
    file.indexCount = options.indexCount;
    file.workers = options.workers > 0 ? options.workers : 1;
    file.rangeSize = options.rangeSize > 0 ? options.rangeSize : 1;
    file.producer = options.producer;
    const auto* bytes = static_cast<const uint8_t*>(record);
    // Everything after this reads and scrubs this copy; the caller's record is never changed.
    file.record.assign(bytes, bytes + RecordSizeOf(job));

    std::vector<Region> regions;
    // Handles that share one version node get one word index.
    std::map<const void*, uint32_t> wordNumbers;
    for (const SchemaView& schema : SchemaOf(job)) {
        CaptureView view;
        view.name = schema.name;
        view.kind = schema.kind;
        view.recordOffset = schema.offset;
        view.elementSize = schema.elementSize;

        uint8_t* field = file.record.data() + schema.offset;
        const void* data = LoadPointer(field + PointerOffset(schema.kind));
        if (schema.kind == CaptureViewKind::CheckedList && data != nullptr) {
            // The view points at a list header that lives elsewhere; the header points at the elements.
            view.listHeader.assign(static_cast<const uint8_t*>(data),
                                   static_cast<const uint8_t*>(data) + sizeof(CullkitListView));
            data = LoadPointer(view.listHeader.data());
            std::memset(view.listHeader.data() + offsetof(CullkitListView, data), 0, sizeof(void*));
        }
        // The extent is counted before the pointer in the copy is zeroed.
        view.elementCount = ExtentOf(schema, file.record.data(), view.listHeader);
        std::memset(field + PointerOffset(schema.kind), 0, sizeof(void*));

        // Null or empty views get no region and so no buffer.
        if (data != nullptr && view.elementCount > 0) {
            const auto begin = reinterpret_cast<uintptr_t>(data);
            // The reach is count times element size; for example, 10 elements of 16 bytes give
            // [begin, begin+160).
            regions.push_back({begin, begin + view.elementCount * schema.elementSize, file.views.size()});
        }
        if (HasHandle(schema.kind)) {
            uint8_t* handle = field + HandleOffset(schema.kind);
            const void* node = LoadPointer(handle + offsetof(CullkitSafetyHandle, versionNode));
            CaptureHandle h;
            h.recordOffset = schema.offset + HandleOffset(schema.kind);
            // A handle with a null node gets no word number.
            if (node != nullptr) {
                auto [it, added] = wordNumbers.emplace(node, static_cast<uint32_t>(file.words.size()));
                // An atomic load, because other threads may bump the word while this runs.
                if (added) file.words.push_back(__atomic_load_n(static_cast<const uint32_t*>(node), __ATOMIC_RELAXED));
                h.word = it->second;
            }
            // Only the node pointer is zeroed; the handle's other fields stay in the copy.
            std::memset(handle + offsetof(CullkitSafetyHandle, versionNode), 0, sizeof(void*));
            file.handles.push_back(h);
        }
        file.views.push_back(std::move(view));
    }
    LayBuffers(capture, std::move(regions));

    if (job == JobId::InstanceVisibility)
        CaptureOcclusion(capture, *static_cast<const CullkitInstanceVisibilityJob*>(record), options);
    return capture;
}

JobCapture BeginVisibilityCapture(const CullkitInstanceVisibilityJob& record, const CaptureOptions& options) {
    return BeginCapture(JobId::InstanceVisibility, &record, options);
}

// A block sort record is only valid for the sort and merge jobs.
JobCapture BeginBlockSortCapture(JobId job, const CullkitBlockSortRecord& record, const CaptureOptions& options) {
    if (job == JobId::InstanceVisibility) throw std::invalid_argument("a block sort record needs a sort or merge job");
    return BeginCapture(job, &record, options);
}

// Call this after the run, while the captured memory is still alive. It copies back each buffer
// reached by a view the schema marks written, once per buffer and at its captured length. Failures
// keep only worker, type and message.
void FinishCapture(JobCapture& capture, const std::vector<Failure>& failures) {
    CaptureFile& file = capture.file;
    CaptureResult result;
    for (const Failure& f : failures) result.failures.push_back({f.worker, f.typeName, f.message});
    std::vector<uint32_t> written;
    const auto schema = SchemaOf(file.job);
    for (size_t v = 0; v < file.views.size(); ++v)
        if (schema[v].written && file.views[v].buffer != kNoCaptureBuffer) written.push_back(file.views[v].buffer);
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());
    for (uint32_t b : written) {
        const uint8_t* source = capture.bufferSources[b];
        result.buffers.push_back({b, std::vector<uint8_t>(source, source + file.buffers[b].bytes.size()), 0});
    }
    file.result = std::move(result);
}

// The capture is taken before the run, so its buffers hold inputs. Its occlusion questions go to
// the same context the run uses, so they add to that context's call counts. A throw from
// BeginCapture stops the job from running.
RunReport RunJobWithCapture(const Exports& exports, const JobRun& run, const std::string& path) {
    CaptureOptions options;
    options.indexCount = run.count;
    options.workers = run.workers;
    options.rangeSize = run.rangeSize;
    options.occlusionTest = &OcclusionTestAABB;
    JobCapture capture = BeginCapture(run.job, run.record, options);
    RunReport report = RunJob(exports, run);
    FinishCapture(capture, report.failures);
    WriteCaptureFile(path, capture.file);
    return report;
}

}  // namespace cullkit_host

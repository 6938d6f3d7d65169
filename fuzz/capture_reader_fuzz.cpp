// libFuzzer target: the capture file reader and the replay's preparation. Any input must either be
// refused with a CaptureFormatError or decode into a file whose relaid record points only inside
// the buffers the replay rebuilt; anything else (a crash, a sanitizer report, another exception,
// a view reaching outside its buffer) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "cullkit_host/capture.h"
#include "cullkit_host/record_views.h"

using namespace cullkit_host;

namespace {

struct Extent {
    const uint8_t* begin;
    uint64_t bytes;
};

// True when [begin, begin + bytes) lies inside one of the replay's rebuilt buffers (or is empty).
bool InsideRebuilt(const PreparedReplay& replay, Extent e) {
    if (e.bytes == 0) return true;
    for (const PreparedReplay::Bytes& b : replay.buffers)
        if (e.begin >= b.data && e.begin <= b.data + b.size && e.bytes <= static_cast<uint64_t>(b.data + b.size - e.begin))
            return true;
    return false;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// What the library can reach through each view of the relaid record, worked out from the record
// and the host's table of its views alone, independently of the checks that let the file through.
void CheckVisibility(const PreparedReplay& replay) {
    const uint8_t* record = replay.record.data;
    for (const RecordView& view : kVisibilityViews) {
        const uint8_t* at = record + view.offset;
        const uint64_t size = view.elementSize;
        switch (view.kind) {
            case ViewKind::Buffer: {
                CullkitBufferView v;
                std::memcpy(&v, at, sizeof v);
                Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.data), uint64_t{v.length} * size}));
                Check(v.safety.versionNode != nullptr);
                break;
            }
            case ViewKind::Ranged: {
                CullkitRangedBufferView v;
                std::memcpy(&v, at, sizeof v);
                if (v.minIndex > v.maxIndex) break;
                Check(v.minIndex >= 0 && v.maxIndex < v.length);
                Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.data), (static_cast<uint64_t>(v.maxIndex) + 1) * size}));
                Check(v.safety.versionNode != nullptr);
                break;
            }
            case ViewKind::BitSet: {
                CullkitBitSetView v;
                std::memcpy(&v, at, sizeof v);
                if (v.bitCount <= 0) break;
                Check(InsideRebuilt(replay, {reinterpret_cast<const uint8_t*>(v.words), (static_cast<uint64_t>(v.bitCount) + 63) / 64 * 8}));
                Check(v.safety.versionNode != nullptr);
                break;
            }
            case ViewKind::List: {
                CullkitListView v;
                std::memcpy(&v, at, sizeof v);
                Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.data), uint64_t{v.length} * size}));
                break;
            }
            case ViewKind::CheckedList: {
                CullkitCheckedListView v;
                std::memcpy(&v, at, sizeof v);
                Check(v.list != nullptr && v.safety.versionNode != nullptr);
                Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.list->data), uint64_t{v.list->length} * size}));
                break;
            }
            case ViewKind::Values: Check(false); break;  // not a view of this record
        }
    }
}

void CheckSort(const PreparedReplay& replay) {
    CullkitBlockSortRecord record;
    std::memcpy(&record, replay.record.data, sizeof record);
    if (record.values == nullptr || record.length <= 0) return;
    Check(InsideRebuilt(replay, {reinterpret_cast<const uint8_t*>(record.values), static_cast<uint64_t>(record.length) * 4}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // Checksums first as a reader meets files, then without them to reach the checks behind.
    for (const bool verify : {true, false}) {
        CaptureFile file;
        try {
            file = DecodeCapture(bytes, CaptureDecodeOptions{verify});
        } catch (const CaptureFormatError&) {
            continue;
        }
        // A file that decodes prepares, points only inside its rebuilt buffers, and writes back
        // into a file that decodes.
        try {
            const auto replay = PrepareReplay(file);
            if (replay->job == JobId::InstanceVisibility)
                CheckVisibility(*replay);
            else
                CheckSort(*replay);
            DecodeCapture(EncodeCapture(file));
        } catch (const CaptureFormatError&) {
            __builtin_trap();
        }
    }
    return 0;
}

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
// alone, independently of the checks that let the file through.
void CheckVisibility(const PreparedReplay& replay) {
    CullkitInstanceVisibilityJob job;
    std::memcpy(&job, replay.record.data, sizeof job);
    const auto buffer = [&](const CullkitBufferView& v, uint64_t size) {
        Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.data), uint64_t{v.length} * size}));
        Check(v.safety.versionNode != nullptr);
    };
    const auto ranged = [&](const CullkitRangedBufferView& v, uint64_t size) {
        if (v.minIndex > v.maxIndex) return;
        Check(v.minIndex >= 0 && v.maxIndex < v.length);
        Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.data), (static_cast<uint64_t>(v.maxIndex) + 1) * size}));
        Check(v.safety.versionNode != nullptr);
    };
    const auto bits = [&](const CullkitBitSetView& v) {
        if (v.bitCount <= 0) return;
        Check(InsideRebuilt(replay, {reinterpret_cast<const uint8_t*>(v.words), (static_cast<uint64_t>(v.bitCount) + 63) / 64 * 8}));
        Check(v.safety.versionNode != nullptr);
    };
    const auto list = [&](const CullkitListView& v, uint64_t size) {
        Check(InsideRebuilt(replay, {static_cast<const uint8_t*>(v.data), uint64_t{v.length} * size}));
    };
    ranged(job.splitPlanePackets, sizeof(CullkitPlanePacket));
    ranged(job.splitPacketCounts, 4);
    ranged(job.receiverPlanes, sizeof(CullkitReceiverPlane));
    ranged(job.splitSpheres, sizeof(CullkitSplitSphere));
    buffer(job.instanceMap.sparse, 4);
    buffer(job.instanceMap.dense, 4);
    buffer(job.instanceMap.values, 4);
    buffer(job.instanceBounds, sizeof(CullkitAABB));
    bits(job.instanceExtraBits);
    buffer(job.instanceSceneMasks, 8);
    bits(job.instanceViewBits);
    buffer(job.instanceMeshLodSettings, sizeof(CullkitMeshLodSettings));
    buffer(job.sharedSet.sparse, 4);
    buffer(job.sharedSet.dense, 4);
    buffer(job.sharedRendererFlags, 2);
    buffer(job.sharedLodMasks, 4);
    buffer(job.sharedMeshLodInfo, sizeof(CullkitMeshLodInfo));
    buffer(job.sharedLayers, 4);
    Check(job.lodGroups.list != nullptr && job.lodGroups.safety.versionNode != nullptr);
    list(*job.lodGroups.list, sizeof(CullkitLodGroupRecord));
    list(job.meshLodLastLevels, 1);
    list(job.meshLodFadeStates, 1);
    ranged(job.visibilityMasks, 1);
    ranged(job.meshLodLevels, 1);
    ranged(job.crossFadeValues, 1);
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

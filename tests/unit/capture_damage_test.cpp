// Damaged capture files against the library linked into the test (built with the preset's
// sanitizers): every cut of a file is refused, and every damaged file that the reader accepts
// replays without any access outside the buffers it rebuilt.
#include <random>

#include "cullkit_host/capture.h"
#include "cullkit_host/scene.h"
#include "test_support.h"

using namespace cullkit_host;

namespace {

class CaptureDamageTest : public cullkit_test::LinkedLibraryTest {};

// A small camera view that reaches every kind of view: LOD groups, mesh LODs, instance bits.
VisibilityJobInput SmallScene() {
    VisibilityJobInput in;
    Camera camera;
    camera.farDistance = 120;
    in.splits = PackSplitPlanes({FrustumPlanes(camera)});
    in.view.appendCrossFadeBit = true;
    in.view.appendInstanceBit = true;
    in.view.meshLodCrossFade = true;
    for (int d = 0; d < 4; ++d) {
        SharedRendererInput shared;
        shared.key = d * 2;
        shared.flags = static_cast<uint8_t>(d % 2 ? CULLKIT_RENDERER_HAS_MESH_LOD : CULLKIT_RENDERER_SIZE_FADE);
        shared.lodWord = d == 0 ? 0x107u : CULLKIT_NO_LOD_GROUP;
        shared.meshLod = {4, 1.0f, 0.0f};
        in.sharedRenderers.push_back(shared);
    }
    in.lodGroups.resize(2);
    for (CullkitLodGroupRecord& g : in.lodGroups)
        for (int level = 0; level < 8; ++level) g.levelEndsSq[level] = static_cast<float>((level + 1) * (level + 1) * 400);
    for (int i = 0; i < 24; ++i) {
        InstanceInput instance;
        instance.key = 23 - i;
        instance.sharedKey = 2 * (i % 4);
        instance.bounds = MakeBox({static_cast<float>(i % 6) * 8 - 20, 0, static_cast<float>(i) * 4 + 5}, {1, 1, 1});
        instance.extraBit = i % 3 == 0;
        in.instances.push_back(instance);
    }
    return in;
}

std::vector<uint8_t> CapturedBytes(const Exports& exports) {
    VisibilityJobBuffers scene(SmallScene());
    CaptureOptions options;
    options.indexCount = scene.instanceCount();
    JobCapture capture = BeginVisibilityCapture(scene.record(), options);
    JobRun run;
    run.record = &scene.record();
    run.count = scene.instanceCount();
    const RunReport report = RunJob(exports, run);
    EXPECT_TRUE(report.ok());
    FinishCapture(capture, report.failures);
    return EncodeCapture(capture.file);
}

TEST_F(CaptureDamageTest, EveryCutIsRefused) {
    const std::vector<uint8_t> bytes = CapturedBytes(exports());
    ASSERT_NO_THROW(DecodeCapture(bytes));
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_THROW(DecodeCapture(cut), CaptureFormatError) << n;
    }
}

TEST_F(CaptureDamageTest, DamagedFilesAreRefusedOrReplayInsideTheirBuffers) {
    const std::vector<uint8_t> bytes = CapturedBytes(exports());
    std::mt19937 rng(21);
    const CaptureDecodeOptions unchecked{false};  // let damage through to the checks behind the checksums
    int decoded = 0, refused = 0;
    for (int round = 0; round < 600; ++round) {
        std::vector<uint8_t> damaged = bytes;
        for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
            damaged[24 + rng() % (damaged.size() - 24)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        CaptureFile file;
        try {
            file = DecodeCapture(damaged, unchecked);
        } catch (const CaptureFormatError&) {
            ++refused;
            continue;
        }
        ++decoded;
        ReplayOptions options;
        options.workers = 1 + round % 2;
        options.compare = true;
        try {
            ReplayCapture(file, exports(), options);
        } catch (const CaptureFormatError&) {
            ++refused;  // a result could be compared only if it was captured
        }
        FreeTrackedAllocations();
    }
    // Both paths taken: damage in buffer contents replays, damage in structure is refused.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(refused, 100);
}

}  // namespace

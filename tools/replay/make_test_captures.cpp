// Writes the capture files that the exit-code tests of cullkit-replay run on, captured through the
// built library: a camera view, a failing view, a sort and a merge, and files made to differ or
// to be broken.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene.h"

using namespace cullkit_host;

namespace {

// A camera looking down +z over a grid of instances: LOD groups, mesh LODs with their fade path,
// sparse instance keys and a host occlusion test that hides one corner.
VisibilityJobInput CameraScene() {
    VisibilityJobInput in;
    Camera camera;
    camera.position = {0, 2, -10};
    camera.farDistance = 300;
    in.splits = PackSplitPlanes({FrustumPlanes(camera)});
    in.view.cameraPosition = camera.position;
    in.view.appendCrossFadeBit = true;
    in.view.meshLodCrossFade = true;
    for (int d = 0; d < 6; ++d) {
        SharedRendererInput shared;
        shared.key = 10 + 3 * d;
        shared.flags = static_cast<uint8_t>(d % 2 ? CULLKIT_RENDERER_HAS_MESH_LOD : CULLKIT_RENDERER_SIZE_FADE);
        shared.lodWord = d < 2 ? (static_cast<uint32_t>(d) << 8 | 0x3u) : CULLKIT_NO_LOD_GROUP;
        shared.meshLod = {4, 1.0f, 0.0f};
        in.sharedRenderers.push_back(shared);
    }
    for (int g = 0; g < 2; ++g) {
        CullkitLodGroupRecord group{};
        float end = 20.0f + 10.0f * static_cast<float>(g);
        for (int level = 0; level < 8; ++level, end *= 2.0f) {
            group.levelEndsSq[level] = end * end;
            group.levelFadeWidths[level] = 3.0f;
        }
        group.referencePoint[2] = 30.0f * static_cast<float>(g + 1);
        in.lodGroups.push_back(group);
    }
    for (int i = 0; i < 150; ++i) {
        InstanceInput instance;
        instance.key = 2 * i + 1;
        instance.sharedKey = 10 + 3 * (i % 6);
        const float x = static_cast<float>(i % 15) * 6.0f - 40.0f, z = static_cast<float>(i / 15) * 12.0f;
        instance.bounds = MakeBox({x, 0, z}, {1, 1, 1});
        instance.meshLod = {i % 7 == 0 ? 1 : -1, 0.0f};
        in.instances.push_back(instance);
    }
    in.initialOutputByte = 0xEE;
    return in;
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cullkit-capture-fixtures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    std::string error;
    auto library = LoadedLibrary::Load(CULLKIT_PRODUCT_PATH, error);
    if (!library) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ResetHostState();
    if (InitializeLibrary(library->exports())) {
        std::fprintf(stderr, "initialisation failed\n");
        return 1;
    }
    const Exports& exports = library->exports();
    try {
        // A camera view on two workers, and the same capture with one final byte changed, as if
        // the library had written another value there.
        OcclusionContext occlusion;
        occlusion.mayBeVisible = [](const CullkitAABB& box) { return !(box.center[0] > 20 && box.center[2] > 60); };
        VisibilityJobInput input = CameraScene();
        input.occlusionTestHandle = occlusion.ToHandle();
        VisibilityJobBuffers scene(input);
        VisibilityRunOptions run{.workers = 2, .rangeSize = 16, .capturePath = dir + "/visibility.cap"};
        if (!RunVisibilityJob(exports, scene, run).ok()) throw std::runtime_error("camera view failed");
        CaptureFile file = DecodeCapture(ReadCaptureFileBytes(dir + "/visibility.cap"));
        const uint32_t masks = file.views[21].buffer;  // visibilityMasks
        for (CaptureAfterBuffer& after : file.result->buffers)
            if (after.buffer == masks) after.bytes[21] ^= 0x40;  // instance key 21
        Write(dir + "/visibility_different.cap", EncodeCapture(file));

        // A capture taken before the run only: it replays, but has nothing to compare with.
        CaptureOptions options;
        options.indexCount = scene.instanceCount();
        Write(dir + "/no_result.cap", EncodeCapture(BeginCapture(JobId::InstanceVisibility, &scene.record(), options).file));

        // A view whose output range leaves out the last instance key: the run fails on it. And the
        // same capture with the exception removed, as if the captured library had not raised it.
        VisibilityJobBuffers failing(CameraScene());
        failing.record().visibilityMasks.maxIndex -= 1;
        run.workers = 1;
        run.capturePath = dir + "/visibility_failing.cap";
        if (RunVisibilityJob(exports, failing, run).ok()) throw std::runtime_error("no failure");
        file = DecodeCapture(ReadCaptureFileBytes(dir + "/visibility_failing.cap"));
        file.result->failures.clear();
        Write(dir + "/visibility_new_failure.cap", EncodeCapture(file));

        // Sort on two workers, then the merge of the same array.
        std::vector<int32_t> values(1000);
        for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int32_t>((k * 7919) % 1009) - 500;
        CullkitBlockSortRecord sort{};
        sort.values = values.data();
        sort.length = static_cast<int32_t>(values.size());
        sort.blockWidth = 64;
        JobRun sortRun;
        sortRun.job = JobId::BlockSortA;
        sortRun.record = &sort;
        sortRun.count = BlockCount(sort.length, sort.blockWidth);
        sortRun.workers = 2;
        sortRun.rangeSize = 3;
        if (!RunJobWithCapture(exports, sortRun, dir + "/sort.cap").ok()) throw std::runtime_error("sort failed");
        JobRun mergeRun;
        mergeRun.job = JobId::BlockMergeB;
        mergeRun.record = &sort;
        mergeRun.count = 1;
        if (!RunJobWithCapture(exports, mergeRun, dir + "/merge.cap").ok()) throw std::runtime_error("merge failed");

        // Valid sort captures of a four-element array whose index counts reach far past its one
        // block, in ranges of one: every range up to the count is handed out, each a host call.
        for (const auto& [name, count] : {std::pair{"sort_huge_index_count", INT32_MAX}, std::pair{"sort_many_ranges", 1 << 24}}) {
            std::vector<int32_t> few = {4, 3, 2, 1};
            CullkitBlockSortRecord small{};
            small.values = few.data();
            small.length = 4;
            small.blockWidth = 4;
            CaptureOptions wide;
            wide.indexCount = count;
            wide.rangeSize = 1;
            JobCapture capture = BeginCapture(JobId::BlockSortA, &small, wide);
            JobRun one;
            one.job = JobId::BlockSortA;
            one.record = &small;
            one.count = 1;
            const RunReport report = RunJob(exports, one);
            if (!report.ok()) throw std::runtime_error("small sort failed");
            FinishCapture(capture, report.failures);
            Write(dir + "/" + name + ".cap", EncodeCapture(capture.file));
        }

        // Broken files: another magic, and a file cut short.
        std::vector<uint8_t> bytes = ReadCaptureFileBytes(dir + "/visibility.cap");
        std::vector<uint8_t> bad = bytes;
        bad[0] = 'X';
        Write(dir + "/bad_magic.cap", bad);
        bytes.resize(bytes.size() / 2);
        Write(dir + "/truncated.cap", bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cullkit-capture-fixtures: %s\n", e.what());
        return 1;
    }
    ResetHostState();
    return 0;
}

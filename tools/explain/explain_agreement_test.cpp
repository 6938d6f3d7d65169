// Every instance of the demo's captured views explained, and each explanation held against the
// bytes the product library wrote in the demo: the verdict, the three output bytes, the mesh LOD
// fade lists before and after, and the numbers that name the reason.
//
//   cullkit-explain-agreement-test DIR PRODUCT   (DIR holds the demo's .cap files)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "cullkit_host/capture.h"
#include "cullkit_host/runtime.h"
#include "explain.h"
#include "explain_test_support.h"

using namespace cullkit_host;
using namespace cullkit_explain;

namespace {

std::string g_folder;
std::string g_product;

// Bytes of a view, before the run (the file's buffers) or after it (the captured result).
struct ViewBytes {
    const CaptureView* view = nullptr;
    const uint8_t* before = nullptr;
    const uint8_t* after = nullptr;

    int At(const uint8_t* bytes, int64_t k) const {
        if (bytes == nullptr || k < 0 || static_cast<uint64_t>(k) >= view->elementCount) return -1;
        return bytes[view->byteOffset + static_cast<uint64_t>(k)];
    }
    int Before(int64_t k) const { return At(before, k); }
    int After(int64_t k) const { return At(after, k); }
};

ViewBytes BytesOf(const CaptureFile& file, const char* name) {
    ViewBytes out;
    for (const CaptureView& v : file.views)
        if (v.name == name) out.view = &v;
    if (out.view == nullptr || out.view->buffer == kNoCaptureBuffer) return out;
    out.before = file.buffers[out.view->buffer].bytes.data();
    for (const CaptureAfterBuffer& a : file.result->buffers)
        if (a.buffer == out.view->buffer) out.after = a.bytes.data();
    return out;
}

// The numbers an explanation gives must bear out the reason it names.
void ExpectReasonBorneOut(const Explanation& e) {
    SCOPED_TRACE("instance key " + std::to_string(e.key) + ", reason " + ReasonName(e.reason));
    switch (e.reason) {
        case Reason::Layer:
            ASSERT_TRUE(e.layerTested);
            EXPECT_EQ((e.cullingLayerMask >> (e.layer & 31u)) & 1u, 0u);
            break;
        case Reason::SceneMask:
            ASSERT_TRUE(e.sceneTested);
            EXPECT_EQ(e.sceneBits & e.viewSceneBits, 0u);
            break;
        case Reason::RejectFlag0: EXPECT_NE(e.flags & 1u, 0u); break;
        case Reason::SplitPlanes:
            ASSERT_FALSE(e.splits.empty());
            for (const SplitStep& s : e.splits) {
                EXPECT_FALSE(s.passed);
                ASSERT_FALSE(s.rejecting.empty());
                EXPECT_LT(s.rejecting.front().distance, 0.0f);
            }
            break;
        case Reason::SplitSpheres:
            ASSERT_TRUE(e.spheresCombined);
            EXPECT_NE(e.planeMask, 0);
            EXPECT_EQ(e.planeMask & e.sphereMask, 0);
            break;
        case Reason::Occlusion:
            ASSERT_TRUE(e.occlusionAsked);
            EXPECT_EQ(e.occlusionAnswer & 1u, 0u);
            break;
        case Reason::SizeCull:
            ASSERT_TRUE(e.sizeFade);
            EXPECT_EQ(e.sizeResult, 127);
            EXPECT_GT(e.sizeDistance, e.sizeLimit);
            break;
        case Reason::LodGroup:
            ASSERT_TRUE(e.lodGroup);
            EXPECT_EQ(e.lodResult, 127);
            break;
        case Reason::Shown: EXPECT_FALSE(e.hidden); break;
        default: ADD_FAILURE() << "a reason the demo's views do not produce"; break;
    }
    if (e.reason != Reason::Shown) EXPECT_TRUE(e.hidden);
    // A test passed before the one that hid it: nothing before the occlusion test failed, say.
    if (e.occlusionAsked && e.reason != Reason::Occlusion) EXPECT_NE(e.occlusionAnswer & 1u, 0u);
}

TEST(ExplainAgreement, EveryInstanceOfTheDemoCapturesAgreesWithTheProductsBytes) {
    ASSERT_FALSE(g_folder.empty()) << "usage: cullkit-explain-agreement-test DIR PRODUCT";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(g_folder))
        if (entry.path().extension() == ".cap") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 6u) << "camera and light captures of several frames";

    const ExplainTestLibraries& libraries = Libraries();
    ASSERT_TRUE(libraries.ok) << libraries.error;
    const Exports& traced = libraries.traced;
    const LoadedLibrary* product = libraries.product.get();

    std::map<Reason, size_t> reasons;
    size_t running = 0, started = 0, crossFading = 0, cameraFiles = 0, lightFiles = 0, instances = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        (path.filename().string().rfind("camera", 0) == 0 ? cameraFiles : lightFiles) += 1;
        const CaptureFile file = DecodeCapture(ReadCaptureFileBytes(path.string()));
        ASSERT_TRUE(file.result) << "the demo finishes its captures";
        ASSERT_TRUE(file.result->failures.empty());
        const ExplainRun run = Explain(file, {}, traced, &product->exports());
        ASSERT_TRUE(run.failures.empty());
        EXPECT_TRUE(run.productCompared);
        EXPECT_TRUE(run.productAgrees) << run.productFirstDifference;
        ASSERT_EQ(run.instances.size(), static_cast<size_t>(file.indexCount));

        const ViewBytes outputs[3] = {BytesOf(file, "visibilityMasks"), BytesOf(file, "meshLodLevels"),
                                      BytesOf(file, "crossFadeValues")};
        const ViewBytes lastLevels = BytesOf(file, "meshLodLastLevels");
        const ViewBytes fadeStates = BytesOf(file, "meshLodFadeStates");
        for (const Explanation& e : run.instances) {
            SCOPED_TRACE("instance key " + std::to_string(e.key) + ", job index " + std::to_string(e.jobIndex));
            ++instances;
            ASSERT_NE(e.reason, Reason::NotReached);
            ++reasons[e.reason];
            const int written[3] = {outputs[0].After(e.key), outputs[1].After(e.key), outputs[2].After(e.key)};
            // The traced build left what the product left.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(e.bytes[k], written[k]) << "output " << k;
            if (e.hidden) {
                EXPECT_EQ(written[0], 0);
                // A hidden instance writes nothing else: the bytes from before the run stay.
                EXPECT_EQ(written[1], outputs[1].Before(e.key));
                EXPECT_EQ(written[2], outputs[2].Before(e.key));
                EXPECT_TRUE(e.mask == 0 || e.fade == 127) << "hidden by the split mask or the cross-fade value 127";
            } else {
                EXPECT_EQ(written[0], static_cast<int>(e.mask & 0xFFu));
                EXPECT_EQ(written[1], e.level & 0xFF);
                EXPECT_EQ(written[2], e.fade & 0xFF);
                EXPECT_NE(e.fade, 127);
                crossFading += (e.fade & 0xFF) != 255 ? 1 : 0;
            }
            // The fade state the explanation reports before and after is the lists' content.
            if (e.fadeUpdated) {
                EXPECT_EQ(static_cast<int>(e.storedBefore), lastLevels.Before(e.jobIndex));
                EXPECT_EQ(static_cast<int>(e.storedAfter), lastLevels.After(e.jobIndex));
                if (e.stateBefore >= 0) {
                    EXPECT_EQ(e.stateBefore, fadeStates.Before(e.jobIndex));
                    EXPECT_EQ(e.stateAfter, fadeStates.After(e.jobIndex));
                    running += (e.stateBefore != 255 && e.stateBefore != 1 && e.stateBefore != 128) ? 1 : 0;
                    started += (e.stateBefore == 255 && (e.stateAfter == 1 || e.stateAfter == 128)) ? 1 : 0;
                }
            } else {
                EXPECT_EQ(lastLevels.After(e.jobIndex), lastLevels.Before(e.jobIndex));
                EXPECT_EQ(fadeStates.After(e.jobIndex), fadeStates.Before(e.jobIndex));
            }
            ExpectReasonBorneOut(e);
        }
    }
    // The captures cover what the agreement is about: both kinds of view, fades started and
    // running, and hidden instances of several reasons.
    EXPECT_GE(cameraFiles, 3u);
    EXPECT_GE(lightFiles, 3u);
    EXPECT_GT(running, 0u);
    EXPECT_GT(started, 0u);
    EXPECT_GT(crossFading, 0u);
    EXPECT_GT(reasons[Reason::Shown], 0u);
    for (Reason r : {Reason::SplitPlanes, Reason::Occlusion, Reason::SceneMask, Reason::SizeCull, Reason::LodGroup,
                     Reason::Layer})
        EXPECT_GT(reasons[r], 0u) << ReasonName(r);
    std::printf("explained %zu instances of %zu captures: %zu fades running, %zu started\n", instances, files.size(),
                running, started);
}

// A stand-in for another library: the traced build's job, then one byte of the first output
// turned over, as a library with another rule would leave it.
cullkit_host::Exports g_wrapped;

CULLKIT_CALL void JobThatWritesOtherBytes(void* record, void* unused, void* patch, void* stealing, int32_t worker) {
    g_wrapped.job(JobId::InstanceVisibility)(record, unused, patch, stealing, worker);
    auto* job = static_cast<CullkitInstanceVisibilityJob*>(record);
    if (worker == 0 && job->visibilityMasks.data != nullptr && job->visibilityMasks.maxIndex >= 0)
        static_cast<uint8_t*>(job->visibilityMasks.data)[job->visibilityMasks.maxIndex] ^= 0x80u;
}

TEST(ExplainAgreement, ALibraryThatWritesOtherBytesIsReportedAsDiffering) {
    ASSERT_FALSE(g_folder.empty());
    const std::string path = g_folder + "/camera_frame02.cap";
    const CaptureFile file = DecodeCapture(ReadCaptureFileBytes(path));
    const ExplainTestLibraries& libraries = Libraries();
    ASSERT_TRUE(libraries.ok) << libraries.error;
    const Exports& traced = libraries.traced;
    g_wrapped = traced;
    Exports other = traced;
    other.jobs[static_cast<int>(JobId::InstanceVisibility)] = &JobThatWritesOtherBytes;

    const ExplainRun same = Explain(file, {}, traced, &traced);
    EXPECT_TRUE(same.productAgrees);
    const ExplainRun run = Explain(file, {}, traced, &other);
    EXPECT_TRUE(run.productCompared);
    EXPECT_FALSE(run.productAgrees);
    EXPECT_EQ(run.productDifferences, 1u);
    EXPECT_NE(run.productFirstDifference.find("visibilityMasks at instance key"), std::string::npos)
        << run.productFirstDifference;
}

// A key asked for more than once is explained once, where it was first asked: tens of thousands
// of copies of one key cost one explanation, not a comparison of every copy with every other.
TEST(ExplainKeys, AKeyAskedForAgainIsExplainedOnceWhereFirstAsked) {
    ASSERT_FALSE(g_folder.empty());
    const CaptureFile file = DecodeCapture(ReadCaptureFileBytes(g_folder + "/camera_frame02.cap"));
    const ExplainTestLibraries& libraries = Libraries();
    ASSERT_TRUE(libraries.ok) << libraries.error;
    const ExplainRun all = Explain(file, {}, libraries.traced, nullptr);
    ASSERT_GE(all.instances.size(), 3u);
    const int32_t a = all.instances[2].key, b = all.instances[0].key;

    std::vector<int32_t> keys = {a, b, a, a, b};
    keys.insert(keys.end(), 20000, a);
    const ExplainRun run = Explain(file, keys, libraries.traced, nullptr);
    ASSERT_EQ(run.instances.size(), 2u);
    EXPECT_EQ(run.instances[0].key, a);
    EXPECT_EQ(run.instances[0].jobIndex, 2);
    EXPECT_EQ(run.instances[1].key, b);
    EXPECT_EQ(run.instances[1].jobIndex, 0);
    EXPECT_EQ(run.instances[0].reason, all.instances[2].reason);
}

// The explanation holds two rebuilt copies and a record per instance: more than a plain replay.
// A cap the plain replay fits under refuses it whole, before it runs; keys asked for one by one
// need less than every instance.
TEST(ExplainKeys, AnExplanationOverTheMemoryCapIsRefusedWhole) {
    ASSERT_FALSE(g_folder.empty());
    const CaptureFile file = DecodeCapture(ReadCaptureFileBytes(g_folder + "/camera_frame02.cap"));
    const ExplainTestLibraries& libraries = Libraries();
    ASSERT_TRUE(libraries.ok) << libraries.error;

    ReplayOptions plain;
    plain.workers = 1;
    const uint64_t replayBytes = EstimateReplay(file, plain).memoryBytes;
    ReplayOptions explainAll;
    explainAll.explain = ExplainDemand{static_cast<uint64_t>(file.indexCount), ExplanationBytesBound(file), 0};
    const uint64_t explainBytes = EstimateReplay(file, explainAll).memoryBytes;
    // Every instance's record alone is larger than anything the plain replay holds per instance.
    ASSERT_GT(explainBytes, replayBytes + static_cast<uint64_t>(file.indexCount) * sizeof(Explanation));

    ReplayLimits limits;
    limits.maxMemoryBytes = replayBytes + (explainBytes - replayBytes) / 2;
    plain.limits = limits;
    EXPECT_NO_THROW(ReplayCapture(file, libraries.product->exports(), plain));
    try {
        Explain(file, {}, libraries.traced, nullptr, limits);
        ADD_FAILURE() << "explained every instance within a cap of " << limits.maxMemoryBytes << " bytes";
    } catch (const CaptureLimitError& e) {
        EXPECT_EQ(e.limit(), CaptureLimitError::Limit::Memory);
        EXPECT_EQ(e.needed(), explainBytes);
        EXPECT_NE(std::string(e.what()).find("explained instances"), std::string::npos) << e.what();
    }
    const int32_t key = Explain(file, {}, libraries.traced, nullptr).instances.at(0).key;
    EXPECT_EQ(Explain(file, {key}, libraries.traced, nullptr, limits).instances.size(), 1u);

    limits = {};
    limits.maxRanges = 1;
    EXPECT_THROW(Explain(file, {}, libraries.traced, nullptr, limits), CaptureLimitError);
}

}  // namespace

namespace cullkit_explain {

const ExplainTestLibraries& Libraries() {
    static const ExplainTestLibraries libraries = [] {
        ExplainTestLibraries l;
        if (g_product.empty()) {
            l.error = "usage: cullkit-explain-agreement-test DIR PRODUCT";
            return l;
        }
        l.product = LoadedLibrary::Load(g_product, l.error);
        if (!l.product) return l;
        ResetHostState();
        l.traced = TracedExports();
        for (const Exports* e : {static_cast<const Exports*>(&l.product->exports()), static_cast<const Exports*>(&l.traced)})
            // The product asks for no trace receivers; the traced build gets them.
            if (auto failure = InitializeLibrary(*e, &TracedResolver)) {
                l.error = "initialising failed: " + failure->message;
                return l;
            }
        l.ok = true;
        return l;
    }();
    return libraries;
}

}  // namespace cullkit_explain

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc >= 3) {
        g_folder = argv[1];
        g_product = argv[2];
    }
    return RUN_ALL_TESTS();
}

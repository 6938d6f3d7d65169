// The whole visibility job at every processor level the library can be held to, on the comparison
// scenes (every renderer flag, LOD groups, mesh LODs, split spheres and receivers): the same bytes
// as the exact per-instance path's, outputs and mesh LOD state lists alike, and the same failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comparison_scenes.h"
#include "cullkit_host/runtime.h"
#include "cullkit_host/scene.h"
#include "frame/cpu_features.h"
#include "test_support.h"

using namespace cullkit_host;

namespace {

class VisibilityLevels : public cullkit_test::LinkedLibraryTest {
protected:
    void TearDown() override {
        cullkit::testCpuLevelCap = cullkit::CpuLevel::Avx512;
        cullkit::testExactPathOnly = false;
    }
};

struct Result {
    std::vector<uint8_t> bytes;
    std::string failure;
};

// `level` kExactPath: the exact per-instance path alone (the reference).
constexpr auto kExactPath = static_cast<cullkit::CpuLevel>(~0u);

// Two runs on two workers (the second sees the mesh LOD states the first stored).
Result RunAt(const Exports& exports, cullkit::CpuLevel level, bool light, bool restrictOutputs) {
    cullkit::testExactPathOnly = level == kExactPath;
    cullkit::testCpuLevelCap = level == kExactPath ? cullkit::CpuLevel::Sse2 : level;
    VisibilityJobBuffers job(cullkit_test::ComparisonSceneInput(11, 40000, light));
    if (restrictOutputs) job.record().visibilityMasks.maxIndex = 30000;
    Result result;
    for (int run = 0; run < 2; ++run) {
        JobRun r;
        r.job = JobId::InstanceVisibility;
        r.record = &job.record();
        r.count = job.instanceCount();
        r.workers = restrictOutputs ? 1 : 2;
        r.rangeSize = 512;
        const RunReport report = RunJob(exports, r);
        if (!report.ok()) result.failure = report.failures[0].typeName + ": " + report.failures[0].message;
    }
    for (std::span<uint8_t> s : {job.visibilityMasks(), job.meshLodLevels(), job.crossFadeValues(),
                                 job.meshLodLastLevels(), job.meshLodFadeStates()})
        result.bytes.insert(result.bytes.end(), s.begin(), s.end());
    return result;
}

TEST_F(VisibilityLevels, EveryLevelWritesTheExactPathsBytes) {
    const cullkit::CpuLevel detected = cullkit::DetectCpuLevel();
    for (bool light : {false, true}) {
        for (bool restrictOutputs : {false, true}) {
            const Result baseline = RunAt(exports(), kExactPath, light, restrictOutputs);
            EXPECT_EQ(baseline.failure.empty(), !restrictOutputs) << baseline.failure;
            for (auto level : {cullkit::CpuLevel::Sse2, cullkit::CpuLevel::Avx, cullkit::CpuLevel::Avx2,
                               cullkit::CpuLevel::Avx512}) {
                if (level > detected) continue;
                const Result other = RunAt(exports(), level, light, restrictOutputs);
                EXPECT_EQ(other.failure, baseline.failure) << "level " << static_cast<int>(level);
                EXPECT_TRUE(other.bytes == baseline.bytes)
                    << (light ? "light" : "camera") << " view, level " << static_cast<int>(level);
            }
        }
    }
}

}  // namespace

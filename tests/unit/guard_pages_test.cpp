// The linked library in the reference host's guard-page mode (tests/support/guard_scenes.h), at
// every processor level up to this machine's and on the exact per-instance path alone (the
// fallback of every level, and the traced build's path): the copies and kernels of each level
// must read nothing before its checks.
#include <gtest/gtest.h>

#include <string>

#include "frame/cpu_features.h"
#include "guard_scenes.h"
#include "test_support.h"

namespace {

class GuardPages : public cullkit_test::LinkedLibraryTest, public ::testing::WithParamInterface<cullkit::CpuLevel> {
protected:
    void TearDown() override {
        cullkit::testCpuLevelCap = cullkit::CpuLevel::Avx512;
        cullkit::testExactPathOnly = false;
    }
};

// The parameter kExactPath: the exact per-instance path alone.
constexpr auto kExactPath = static_cast<cullkit::CpuLevel>(4);

std::string LevelName(const ::testing::TestParamInfo<cullkit::CpuLevel>& info) {
    static const char* const kNames[] = {"Sse2", "Avx", "Avx2", "Avx512", "ExactPath"};
    return kNames[static_cast<int>(info.param)];
}

TEST_P(GuardPages, EveryScenarioEndsAsItsRulesSay) {
    const bool exact = GetParam() == kExactPath;
    if (!exact && cullkit::DetectCpuLevel() < GetParam()) GTEST_SKIP() << "this processor lacks the level";
    cullkit::testCpuLevelCap = exact ? cullkit::CpuLevel::Sse2 : GetParam();
    cullkit::testExactPathOnly = exact;
    const auto outcomes = cullkit_test::RunGuardScenarios(exports());
    ASSERT_GT(outcomes.size(), 60u);
    for (const auto& o : outcomes) EXPECT_TRUE(o.passed) << o.name << ": " << o.outcome << "\n expected " << o.expected;
}

INSTANTIATE_TEST_SUITE_P(Levels, GuardPages,
                         ::testing::Values(cullkit::CpuLevel::Sse2, cullkit::CpuLevel::Avx, cullkit::CpuLevel::Avx2,
                                           cullkit::CpuLevel::Avx512, kExactPath),
                         LevelName);

}  // namespace

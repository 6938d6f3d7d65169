// The product library in the reference host's guard-page mode (tests/support/guard_scenes.h): the
// library as an engine loads it, choosing its kernels by CPUID.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "guard_scenes.h"

using namespace cullkit_host;

TEST(GuardPagesProduct, EveryScenarioEndsAsItsRulesSay) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    std::string error;
    auto library = LoadedLibrary::Load(CULLKIT_PRODUCT_PATH, error);
    ASSERT_TRUE(library) << error;
    ASSERT_FALSE(InitializeLibrary(library->exports()));
    const auto outcomes = cullkit_test::RunGuardScenarios(library->exports());
    ASSERT_GT(outcomes.size(), 60u);
    for (const auto& o : outcomes) EXPECT_TRUE(o.passed) << o.name << ": " << o.outcome << "\n expected " << o.expected;
}

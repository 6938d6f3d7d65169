// The product library in the reference host's guard-page mode (tests/support/guard_scenes.h): the
// library as an engine loads it, choosing its kernels by CPUID.
#include <gtest/gtest.h>

#include "guard_scenes.h"
#include "test_support.h"

class GuardPagesProduct : public cullkit_test::ProductLibraryTest {};

TEST_F(GuardPagesProduct, EveryScenarioEndsAsItsRulesSay) {
    const auto outcomes = cullkit_test::RunGuardScenarios(exports());
    ASSERT_GT(outcomes.size(), 60u);
    for (const auto& o : outcomes) EXPECT_TRUE(o.passed) << o.name << ": " << o.outcome << "\n expected " << o.expected;
}

// Planning a visibility run from what a range and a worker cost, and the local lights' small views.
#include <gtest/gtest.h>

#include <algorithm>

#include "cullkit_host/duties.h"
#include "cullkit_host/local_lights.h"
#include "cullkit_host/scene_generator.h"

using namespace cullkit_host;

namespace {

TEST(PlanVisibilityRun, SmallViewsGetOneWorkerAndOneRangeLargeOnesMoreWorkersAndBoundedRanges) {
    struct Case {
        int32_t count;
        int maxWorkers;
        double nanoseconds;
        int workers;
    };
    // With the measured join cost, a second worker pays off from about 7,500 instances of the
    // cheapest view, a third from about 22,500, a k-th from 3,750 x k x (k - 1).
    const Case cases[] = {
        {0, 4, 0.0, 1},          {1, 4, 0.0, 1},         {2000, 2, 0.0, 1},       {5000, 8, 0.0, 1},
        {10000, 2, 0.0, 2},      {10000, 1, 0.0, 1},     {10000, 8, 0.0, 2},      {100000, 2, 0.0, 2},
        {100000, 8, 0.0, 5},     {3000, 2, 40.0, 2},     {2000000, 64, 0.0, 23},  {20000, 3, 0.0, 2},
    };
    for (const Case& c : cases) {
        const VisibilityRunPlan plan = PlanVisibilityRun(c.count, c.maxWorkers, c.nanoseconds);
        EXPECT_EQ(plan.workers, c.workers) << c.count << " instances, at most " << c.maxWorkers;
        if (plan.workers == 1) {
            EXPECT_EQ(plan.rangeSize, std::max(c.count, 1)) << c.count;
        } else {
            // Each worker has at least one range, and no range is below the smallest planned one.
            EXPECT_LE(static_cast<int64_t>(plan.rangeSize) * plan.workers, int64_t{c.count} + plan.workers) << c.count;
            EXPECT_GE(plan.rangeSize, kSmallestPlannedRange) << c.count;
        }
    }
}

TEST(PlanVisibilityRun, MoreInstancesNeverMeanFewerWorkers) {
    int last = 1;
    for (int32_t count = 0; count <= 400000; count += 997) {
        const int workers = PlanVisibilityRun(count, 16).workers;
        EXPECT_GE(workers, last) << count;
        last = workers;
    }
    EXPECT_GT(last, 2);
}

TEST(LocalLights, EachLightHoldsItsNearestInstancesWithinTheSmallViewSizes) {
    SceneParameters parameters;
    parameters.seed = 3;
    parameters.instanceCount = 60000;
    const GeneratedScene scene = GenerateScene(parameters);
    const Camera camera = CameraOnPath(scene, 1, 4);
    const std::vector<LocalLight> lights = LocalLightsAround(scene, camera, 16);
    ASSERT_EQ(lights.size(), 16u);
    EXPECT_EQ(lights.front().instances.size(), static_cast<size_t>(kLocalLightMinInstances));
    EXPECT_EQ(lights.back().instances.size(), static_cast<size_t>(kLocalLightMaxInstances));
    for (const LocalLight& light : lights) {
        ASSERT_GE(light.instances.size(), static_cast<size_t>(kLocalLightMinInstances));
        EXPECT_TRUE(std::is_sorted(light.instances.begin(), light.instances.end()));
        EXPECT_TRUE(std::adjacent_find(light.instances.begin(), light.instances.end()) == light.instances.end());
        EXPECT_GT(light.range, light.position.y);
        // No instance left out lies nearer to the light's foot than the farthest one taken.
        auto ground = [&](int32_t i) {
            const CullkitAABB& b = scene.instances[static_cast<size_t>(i)].bounds;
            const float dx = b.center[0] - light.position.x, dz = b.center[2] - light.position.z;
            return dx * dx + dz * dz;
        };
        float farthest = 0.0f;
        for (int32_t i : light.instances) farthest = std::max(farthest, ground(i));
        std::vector<bool> taken(scene.instances.size());
        for (int32_t i : light.instances) taken[static_cast<size_t>(i)] = true;
        for (size_t i = 0; i < scene.instances.size(); ++i)
            if (!taken[i]) ASSERT_GE(ground(static_cast<int32_t>(i)), farthest) << "instance " << i;
        // Its job holds exactly those instances, keys and all.
        const VisibilityJobInput input = LocalLightJobInput(scene, light, LocalLightView(light, camera), 0);
        ASSERT_EQ(input.instances.size(), light.instances.size());
        for (size_t k = 0; k < light.instances.size(); ++k)
            EXPECT_EQ(input.instances[k].key, scene.instances[static_cast<size_t>(light.instances[k])].key);
    }
    // Fewer instances than the smallest view: a light takes half the scene.
    parameters.instanceCount = 1000;
    const GeneratedScene small = GenerateScene(parameters);
    for (const LocalLight& light : LocalLightsAround(small, CameraOnPath(small, 0, 2), 3))
        EXPECT_EQ(light.instances.size(), 500u);
}

}  // namespace

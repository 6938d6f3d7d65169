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

TEST(PlanViewSideBySide, ASmallViewRunsWholeOnlyWhenEnoughWorkIsQueuedBehindIt) {
    struct Case {
        int32_t count;
        int maxWorkers;
        double nanoseconds;
        double behind;  // ns of work queued behind the view
        int threads;
        bool whole;
    };
    // 20,000 cheapest instances are 160 us of work: whole behind 320 us on 2 threads, 640 us on 3.
    const Case cases[] = {
        {20000, 2, 0.0, 320000.0, 2, true},   {20000, 2, 0.0, 319000.0, 2, false}, {20000, 3, 0.0, 640000.0, 3, true},
        {20000, 3, 0.0, 400000.0, 3, false},  {20000, 2, 20.0, 400000.0, 2, false}, {20000, 2, 20.0, 800000.0, 2, true},
        {200000, 2, 0.0, 1.0e9, 2, true},     {200000, 2, 0.0, 0.0, 2, false},     {20000, 1, 0.0, 0.0, 1, true},
        {20000, 4, 0.0, 1.0e9, 1, false},
    };
    for (const Case& c : cases) {
        const VisibilityRunPlan plan = PlanViewSideBySide(c.count, c.maxWorkers, c.nanoseconds, c.behind, c.threads);
        const VisibilityRunPlan alone = PlanVisibilityRun(c.count, c.maxWorkers, c.nanoseconds);
        if (c.whole) {
            EXPECT_EQ(plan.workers, 1) << c.count << " behind " << c.behind;
            EXPECT_EQ(plan.rangeSize, c.count) << c.count << " behind " << c.behind;
        } else {
            // Not enough behind it (or no other thread): planned as if it ran alone.
            EXPECT_EQ(plan.workers, alone.workers) << c.count << " behind " << c.behind;
            EXPECT_EQ(plan.rangeSize, alone.rangeSize) << c.count << " behind " << c.behind;
        }
    }
    // The cases that are planned alone here do get more than one worker: the rule changes something.
    EXPECT_GT(PlanViewSideBySide(20000, 2, 0.0, 319000.0, 2).workers, 1);
    EXPECT_GT(PlanViewSideBySide(200000, 2, 0.0, 0.0, 2).workers, 1);
}

TEST(PlanViewsSideBySide, AFramesLocalLightsRunWholeBehindItsSharedLargeViews) {
    // Given out of order: local lights, the sun (dearer per instance) and the camera.
    const std::vector<ViewEstimate> views = {{2000, 2, 0.0},   {20000, 2, 0.0}, {200000, 2, 16.0}, {9000, 2, 0.0},
                                             {200000, 2, 0.0}, {20000, 2, 0.0}, {20000, 2, 0.0},   {20000, 2, 0.0}};
    EXPECT_EQ(LongestViewsFirst(views), (std::vector<size_t>{2, 4, 1, 5, 6, 7, 3, 0}));
    const std::vector<VisibilityRunPlan> plans = PlanViewsSideBySide(views, 2);
    ASSERT_EQ(plans.size(), views.size());
    // Alone, every view but the 2,000 would share its run between two workers.
    for (size_t v = 1; v < views.size(); ++v)
        ASSERT_EQ(PlanVisibilityRun(views[v].count, 2, views[v].nanosecondsPerInstance).workers, 2) << v;
    // Behind the first two lights of 20,000 (160 us each) lie 568 and 408 us: whole. Behind the
    // third 248 us, less than twice its own: shared, as are the 9,000 (16 us behind it), the
    // camera and the sun (the lights are far less than twice their work).
    const int workers[] = {1, 1, 2, 2, 2, 1, 2, 2};
    for (size_t v = 0; v < views.size(); ++v) {
        EXPECT_EQ(plans[v].workers, workers[v]) << "view " << v;
        if (plans[v].workers == 1) EXPECT_EQ(plans[v].rangeSize, views[v].count) << "view " << v;
    }
    // On one thread every view is planned as alone.
    const std::vector<VisibilityRunPlan> single = PlanViewsSideBySide(views, 1);
    for (size_t v = 0; v < views.size(); ++v) {
        const VisibilityRunPlan alone = PlanVisibilityRun(views[v].count, 2, views[v].nanosecondsPerInstance);
        EXPECT_EQ(single[v].workers, alone.workers) << "view " << v;
        EXPECT_EQ(single[v].rangeSize, alone.rangeSize) << "view " << v;
    }
}

TEST(FrameTimeline, EachThreadsBusyAndIdleTimesAddUpToTheFrame) {
    // Frame 0 .. 10 s. Thread 3 runs two calls with a gap, thread 5 one call that starts late and
    // ends early; thread 3's calls come in two views and out of order.
    ViewJobResult a, b;
    a.calls = {{.worker = 0, .thread = 3, .start = 6.0, .end = 9.0, .cpuSeconds = 2.5},
               {.worker = 1, .thread = 5, .start = 2.0, .end = 7.0, .cpuSeconds = 5.0}};
    b.calls = {{.worker = 0, .thread = 3, .start = 1.0, .end = 4.0, .cpuSeconds = 3.0}};
    const ViewJobResult views[] = {a, b};
    const std::vector<ThreadTimeline> threads = FrameTimeline(views, 0.0, 10.0);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].thread, 3);
    EXPECT_EQ(threads[0].calls, 2);
    EXPECT_DOUBLE_EQ(threads[0].busySeconds, 6.0);
    EXPECT_DOUBLE_EQ(threads[0].busyCpuSeconds, 5.5);
    EXPECT_DOUBLE_EQ(threads[0].idleBeforeSeconds, 1.0);
    EXPECT_DOUBLE_EQ(threads[0].idleBetweenSeconds, 2.0);
    EXPECT_DOUBLE_EQ(threads[0].idleAfterSeconds, 1.0);
    EXPECT_EQ(threads[1].thread, 5);
    EXPECT_EQ(threads[1].calls, 1);
    EXPECT_DOUBLE_EQ(threads[1].busySeconds, 5.0);
    EXPECT_DOUBLE_EQ(threads[1].idleBeforeSeconds, 2.0);
    EXPECT_DOUBLE_EQ(threads[1].idleBetweenSeconds, 0.0);
    EXPECT_DOUBLE_EQ(threads[1].idleAfterSeconds, 3.0);
    EXPECT_TRUE(FrameTimeline({}, 0.0, 1.0).empty());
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

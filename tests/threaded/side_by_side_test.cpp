// Views side by side on the pool: a batch of tasks runs each worker call once on no more threads
// than it was given, views run side by side write what each view writes alone, and the occlusion
// callback's per-thread counts add up to every call and every "hidden" answer.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "comparison_scenes.h"
#include "cullkit_host/duties.h"
#include "cullkit_host/worker_pool.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(WorkerPool, TasksSideBySideRunEachCallOnceOnAtMostTheirThreads) {
    struct Case {
        std::vector<int> workers;  // per task
        int threads;
    };
    const Case cases[] = {{{1}, 1}, {{3, 1, 1}, 1}, {{2, 2, 1, 1, 1, 1}, 2}, {{4, 1, 0, 2}, 3}, {{1, 1, 1, 1, 1, 1, 1, 1}, 2}};
    for (const Case& c : cases) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            std::vector<std::vector<std::atomic<int>>> calls;
            for (int w : c.workers) calls.emplace_back(static_cast<size_t>(w));
            std::atomic<int> inside{0}, mostInside{0};
            std::mutex mutex;
            std::set<std::thread::id> threads;
            std::vector<std::function<void(int)>> works;
            for (size_t t = 0; t < c.workers.size(); ++t) {
                works.emplace_back([&, t](int worker) {
                    const int now = inside.fetch_add(1) + 1;
                    for (int seen = mostInside.load(); now > seen && !mostInside.compare_exchange_weak(seen, now);) {
                    }
                    calls[t][static_cast<size_t>(worker)].fetch_add(1);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        threads.insert(std::this_thread::get_id());
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    inside.fetch_sub(1);
                });
            }
            std::vector<WorkerTask> tasks;
            for (size_t t = 0; t < c.workers.size(); ++t) tasks.push_back({c.workers[t], &works[t]});
            RunTasksOnWorkers(tasks, c.threads);
            for (size_t t = 0; t < calls.size(); ++t)
                for (size_t w = 0; w < calls[t].size(); ++w)
                    ASSERT_EQ(calls[t][w].load(), 1) << "task " << t << " worker " << w << ", " << c.threads << " threads";
            EXPECT_LE(mostInside.load(), c.threads);
            if (c.threads == 1) EXPECT_LE(threads.size(), 1u);
        }
    }
}

TEST(WorkerPool, ATaskSideBySideMayStartRunsOfItsOwn) {
    std::atomic<int> inner{0};
    const std::function<void(int)> outer = [&](int) { RunOnWorkers(3, [&](int) { inner.fetch_add(1); }); };
    const std::function<void(int)> plain = [&](int) { inner.fetch_add(100); };
    const WorkerTask tasks[] = {{2, &outer}, {1, &plain}, {2, &outer}};
    RunTasksOnWorkers(tasks, 2);
    EXPECT_EQ(inner.load(), 4 * 3 + 100);
}

struct Outputs {
    std::vector<uint8_t> masks, levels, fades;
    bool operator==(const Outputs&) const = default;
};

Outputs Take(VisibilityJobBuffers& b) {
    auto copy = [](std::span<uint8_t> s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    return {copy(b.visibilityMasks()), copy(b.meshLodLevels()), copy(b.crossFadeValues())};
}

// Hides a fixed share of the boxes, the same way on every thread.
bool SomeHidden(const CullkitAABB& box) { return box.center[0] > -100.0f || box.center[2] < 100.0f; }

TEST_F(LinkedLibraryTest, ViewsSideBySideWriteWhatEachViewWritesAlone) {
    // Small and large views, cameras and lights, some with an occlusion test, some not.
    const int32_t sizes[] = {6000, 300, 2500, 40, 1200, 9000};
    std::vector<std::unique_ptr<OcclusionContext>> contexts;
    std::vector<VisibilityJobInput> inputs;
    std::vector<uint64_t> handles;
    std::vector<Outputs> expected;
    for (size_t v = 0; v < std::size(sizes); ++v) {
        const VisibilityJobInput input = cullkit_test::ComparisonSceneInput(7 + v, sizes[v], v % 2 == 1);
        contexts.push_back(std::make_unique<OcclusionContext>());
        contexts.back()->mayBeVisible = SomeHidden;
        handles.push_back(v % 3 == 0 ? 0 : contexts.back()->ToHandle());
        VisibilityJobBuffers alone(input);
        alone.record().occlusionTestHandle = handles.back();
        ASSERT_TRUE(RunVisibilityJob(exports(), alone, {.workers = 1, .rangeSize = sizes[v]}).ok());
        expected.push_back(Take(alone));
        inputs.push_back(input);
    }
    for (int threads : {1, 2, 3}) {
        // Freshly laid: the mesh LOD state a run leaves would change the next run's outputs.
        std::vector<std::unique_ptr<VisibilityJobBuffers>> together;
        for (size_t v = 0; v < inputs.size(); ++v) {
            together.push_back(std::make_unique<VisibilityJobBuffers>(inputs[v]));
            together.back()->record().occlusionTestHandle = handles[v];
        }
        std::vector<ViewJob> views;
        for (size_t v = 0; v < together.size(); ++v) {
            ViewJob view;
            view.job = together[v].get();
            // Planned runs, and fixed ones with small ranges that make every worker take some.
            view.options.workers = threads;
            view.options.rangeSize = v % 2 == 0 ? kPlannedRangeSize : 7;
            views.push_back(view);
        }
        const double before = Seconds();
        const std::vector<ViewJobResult> results = RunVisibilityJobs(exports(), views, threads);
        const double after = Seconds();
        ASSERT_EQ(results.size(), views.size());
        std::set<int> threadsSeen;
        for (size_t v = 0; v < results.size(); ++v) {
            EXPECT_TRUE(results[v].report.ok()) << "view " << v;
            EXPECT_TRUE(Take(*together[v]) == expected[v]) << "view " << v << " on " << threads << " threads";
            EXPECT_GE(results[v].workers, 1);
            EXPECT_LE(results[v].workers, threads);
            // Each worker call's time, in worker order, inside the run.
            ASSERT_EQ(results[v].calls.size(), static_cast<size_t>(results[v].workers)) << "view " << v;
            for (size_t w = 0; w < results[v].calls.size(); ++w) {
                const JobWorkers::CallTime& call = results[v].calls[w];
                EXPECT_EQ(call.worker, static_cast<int>(w));
                EXPECT_LE(before, call.start);
                EXPECT_LE(call.start, call.end);
                EXPECT_LE(call.end, after);
                threadsSeen.insert(call.thread);
            }
        }
        EXPECT_LE(threadsSeen.size(), static_cast<size_t>(threads));
    }
}

TEST_F(LinkedLibraryTest, PlannedViewsRunWholeWhileEnoughWorkIsQueuedBehindThem) {
    // Longest first: 30,000 (60,000 behind it: whole), 20,000 (40,000 behind: whole), 20,000
    // (20,000 behind: shared), 20,000 (nothing behind: shared); each planned alone would share.
    const int32_t sizes[] = {20000, 30000, 20000, 20000};
    const int expectedWorkers[] = {1, 1, 2, 2};  // in the order the views run
    std::vector<std::unique_ptr<VisibilityJobBuffers>> jobs;
    std::vector<ViewJob> views;
    for (size_t v = 0; v < std::size(sizes); ++v) {
        jobs.push_back(std::make_unique<VisibilityJobBuffers>(cullkit_test::ComparisonSceneInput(20 + v, sizes[v], false)));
        ASSERT_EQ(PlanVisibilityRun(sizes[v], 2).workers, 2);
        views.push_back({jobs.back().get(), {.workers = 2, .rangeSize = kPlannedRangeSize}});
    }
    const std::vector<ViewJobResult> results = RunVisibilityJobs(exports(), views, 2);
    // Run order: view 1, then views 0, 2, 3 (equal estimates keep their order).
    const size_t runOrder[] = {1, 0, 2, 3};
    for (size_t k = 0; k < std::size(runOrder); ++k) {
        const ViewJobResult& r = results[runOrder[k]];
        EXPECT_TRUE(r.report.ok());
        EXPECT_EQ(r.workers, expectedWorkers[k]) << "view " << runOrder[k];
        if (r.workers == 1) EXPECT_EQ(r.rangeSize, sizes[runOrder[k]]);
    }
}

TEST_F(LinkedLibraryTest, OcclusionCountsPerThreadAddUpToEveryCall) {
    const VisibilityJobInput input = cullkit_test::ComparisonSceneInput(11, 12000, false);
    OcclusionContext single, several;
    std::atomic<int64_t> hidden{0};
    single.mayBeVisible = SomeHidden;
    several.mayBeVisible = [&](const CullkitAABB& box) {
        const bool visible = SomeHidden(box);
        if (!visible) hidden.fetch_add(1);
        return visible;
    };
    several.timeOneCallIn = 4;
    VisibilityJobBuffers one(input), many(input);
    one.record().occlusionTestHandle = single.ToHandle();
    many.record().occlusionTestHandle = several.ToHandle();
    ASSERT_TRUE(RunVisibilityJob(exports(), one, {.workers = 1, .rangeSize = 12000}).ok());
    ASSERT_GT(single.calls.load(), 0);
    for (int round = 0; round < 3; ++round) {
        several.calls = 0;
        hidden = 0;
        ASSERT_TRUE(RunVisibilityJob(exports(), many, {.workers = 4, .rangeSize = 13}).ok());
        const OcclusionCounts counts = several.Counts();
        EXPECT_EQ(counts.calls, single.calls.load());
        EXPECT_EQ(counts.hidden, hidden.load());
        EXPECT_GT(counts.hidden, 0);
        // One call in four per thread timed: at least a quarter of them, rounded down per thread.
        EXPECT_GE(counts.timedCalls * 4, counts.calls);
        EXPECT_LE(counts.timedCalls, counts.calls);
    }
}

}  // namespace

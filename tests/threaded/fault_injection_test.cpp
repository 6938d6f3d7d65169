// Faults injected through the reference host while several workers run one job: safety checks
// that raise at a chosen or a random access, occlusion tests that raise, records that make the
// library itself raise, allocations that fail. For every run:
//   - each failing worker reports its own exception, and only that worker stops: the others take
//     every range that is left, so every job index was handed to some worker;
//   - bytes written before a failure stay written: in each worker's ranges, in order, every index
//     before the failing one has all three outputs, the failing one at most the first of its writes
//     in order, and nothing after it is touched;
//   - each worker thread's frame chain is intact afterwards (worker_harness.h);
//   - afterwards the library binds again and a clean run on all workers matches a one-worker run.
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "cullkit_host/duties.h"
#include "cullkit_host/safety.h"
#include "cullkit_host/scene.h"
#include "test_support.h"
#include "worker_harness.h"

using namespace cullkit_host;
using cullkit_test::RunOnWorkers;
using cullkit_test::WorkerOutcome;

namespace {

constexpr int kWorkers = 4;
constexpr int32_t kInstances = 3000;
constexpr int32_t kRangeSize = 37;
constexpr uint8_t kUntouched = 0xEE;  // no output of this scene ever holds it

// Every instance is visible and has a mesh LOD level, so a processed instance writes all three
// outputs (mask 1, a level below 8, cross-fade 255). Keys are a permutation of the job indices, so
// outputs land elsewhere than at the job index. The box centre's y is the job index: an occlusion
// test can tell which instance it was asked about.
VisibilityJobInput AllVisibleScene() {
    VisibilityJobInput input;
    input.splits = PackSplitPlanes({{}});  // one split without planes: every box passes
    for (int32_t s = 0; s < 5; ++s) {
        SharedRendererInput shared;
        shared.key = 10 + 3 * s;
        shared.flags = CULLKIT_RENDERER_HAS_MESH_LOD;
        shared.meshLod = {1 + s, 1.0f, 0.0f};
        input.sharedRenderers.push_back(shared);
    }
    std::vector<int32_t> keys(kInstances);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    for (int32_t i = 0; i < kInstances; ++i) {
        InstanceInput instance;
        instance.key = keys[static_cast<size_t>(i)];
        instance.sharedKey = 10 + 3 * (i % 5);
        instance.bounds = MakeBox({static_cast<float>(i % 17), static_cast<float>(i), 30.0f}, {1, 1, 1});
        instance.meshLod = {i % 3 == 0 ? i % 4 : -1, 0.0f};
        input.instances.push_back(instance);
    }
    input.initialOutputByte = kUntouched;
    return input;
}

class FaultInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetHostState();
        exports_ = LinkedExports();
        ASSERT_FALSE(InitializeLibrary(exports_, &cullkit_test::RecordingResolver));
    }
    void TearDown() override { ResetHostState(); }

    // Which of an instance's three outputs (in the order the job writes them) hold a value.
    static int WrittenOutputs(VisibilityJobBuffers& job, int32_t i) {
        const int32_t pos = job.instanceDense()[static_cast<size_t>(i)];
        const bool written[3] = {job.visibilityMask(pos) != kUntouched, job.meshLodLevel(pos) != kUntouched,
                                 job.crossFadeValue(pos) != kUntouched};
        // The writes happen in order, so only a prefix of them may have happened.
        int n = 0;
        while (n < 3 && written[n]) ++n;
        for (int k = n; k < 3; ++k) EXPECT_FALSE(written[k]) << "instance " << i << " output " << k;
        return n;
    }

    // The checks shared by every run. `failingIndex(worker)` answers the job index a failing worker
    // stopped at when the test knows it, or -1. Answers how many workers failed.
    int CheckRun(VisibilityJobBuffers& job, const std::vector<WorkerOutcome>& outcomes,
                 const std::function<int32_t(const Failure&)>& failingIndex) {
        int failed = 0;
        std::vector<int> handedOut(kInstances, 0);
        for (size_t w = 0; w < outcomes.size(); ++w) {
            const WorkerOutcome& o = outcomes[w];
            EXPECT_TRUE(o.chainIntact) << "worker " << w;
            for (const auto& [begin, end] : o.ranges)
                for (int32_t i = begin; i < end; ++i) ++handedOut[static_cast<size_t>(i)];
            if (o.failure) ++failed;
            const int32_t known = o.failure ? failingIndex(*o.failure) : -1;
            // Walk the worker's indices in the order it processed them.
            bool stopped = false;
            for (size_t r = 0; r < o.ranges.size(); ++r) {
                for (int32_t i = o.ranges[r].first; i < o.ranges[r].second; ++i) {
                    const int n = WrittenOutputs(job, i);
                    if (stopped) {
                        EXPECT_EQ(n, 0) << "worker " << w << " wrote index " << i << " after its failure";
                    } else if (n < 3) {
                        EXPECT_TRUE(o.failure) << "worker " << w << " left index " << i << " unfinished";
                        EXPECT_EQ(r, o.ranges.size() - 1) << "worker " << w << " took a range after failing";
                        if (known >= 0) EXPECT_EQ(i, known) << "worker " << w;
                        stopped = true;
                    }
                }
            }
            if (o.failure) EXPECT_TRUE(stopped) << "worker " << w << " failed with every index finished";
        }
        // Survivors went on: every index was handed out once (when any worker survived).
        if (failed < static_cast<int>(outcomes.size()))
            for (int32_t i = 0; i < kInstances; ++i) EXPECT_EQ(handedOut[static_cast<size_t>(i)], 1) << i;
        return failed;
    }

    // After the faults: bind again, and a clean run on all workers gives what one worker gives.
    void CheckBindsAndRunsAgain() {
        SetSafetyFaults({});
        State().refuseAllocation = nullptr;
        ASSERT_FALSE(InitializeLibrary(exports_));
        VisibilityJobBuffers parallel(AllVisibleScene());
        VisibilityJobBuffers single(AllVisibleScene());
        ASSERT_EQ(parallel.instanceCount(), kInstances);
        ASSERT_TRUE(RunVisibilityJob(exports_, parallel, {.workers = kWorkers, .rangeSize = kRangeSize}).ok());
        ASSERT_TRUE(RunVisibilityJob(exports_, single, {.workers = 1, .rangeSize = kRangeSize}).ok());
        EXPECT_TRUE(std::ranges::equal(parallel.visibilityMasks(), single.visibilityMasks()));
        EXPECT_TRUE(std::ranges::equal(parallel.meshLodLevels(), single.meshLodLevels()));
        EXPECT_TRUE(std::ranges::equal(parallel.crossFadeValues(), single.crossFadeValues()));
        EXPECT_EQ(std::ranges::count(single.visibilityMasks(), kUntouched), 0);
    }

    Exports exports_;
};

// Sends every read and write of the job's buffers to the host's check functions.
void RouteEveryAccessToHost(VisibilityJobBuffers& job) {
    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b) SetFlagBits(job.versionNode(static_cast<JobBuffer>(b)), 3);
}

void ExpectInjectedSafetyFailure(const Failure& f) {
    EXPECT_TRUE(f.raisedByHost);
    EXPECT_EQ(f.typeName, CULLKIT_EXCEPTION_INVALID_OPERATION);
    EXPECT_EQ(f.message, kInjectedSafetyFailure);
}

}  // namespace

TEST_F(FaultInjectionTest, SafetyCheckRaisingAtAChosenAccessStopsOneWorker) {
    // The first access, one early in a range, one deep in the run, and one on the last instances.
    for (uint64_t call : {1ull, 45ull, 9001ull, 35000ull}) {
        VisibilityJobBuffers job(AllVisibleScene());
        RouteEveryAccessToHost(job);
        SetSafetyFaults({call, 0, 0});
        const auto outcomes = RunOnWorkers(exports_, JobId::InstanceVisibility, &job.record(), kInstances, kWorkers,
                                           kRangeSize);
        EXPECT_EQ(SafetyFaultsRaised(), 1u) << call;
        EXPECT_EQ(CheckRun(job, outcomes, [](const Failure&) { return -1; }), 1) << call;
        for (const WorkerOutcome& o : outcomes)
            if (o.failure) ExpectInjectedSafetyFailure(*o.failure);
    }
    CheckBindsAndRunsAgain();
}

TEST_F(FaultInjectionTest, SafetyChecksRaisingAtRandomStopEachFailingWorkerAlone) {
    uint64_t injected = 0;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        VisibilityJobBuffers job(AllVisibleScene());
        RouteEveryAccessToHost(job);
        // About one access in 20000, of some 40000: most runs lose a worker or two, some none.
        SetSafetyFaults({0, 20000, seed});
        const auto outcomes = RunOnWorkers(exports_, JobId::InstanceVisibility, &job.record(), kInstances, kWorkers,
                                           kRangeSize);
        const int failed = CheckRun(job, outcomes, [](const Failure&) { return -1; });
        EXPECT_EQ(static_cast<uint64_t>(failed), SafetyFaultsRaised()) << "seed " << seed;
        for (const WorkerOutcome& o : outcomes)
            if (o.failure) ExpectInjectedSafetyFailure(*o.failure);
        injected += SafetyFaultsRaised();
    }
    EXPECT_GT(injected, 0u);  // the plan did raise somewhere
    RecordProperty("faults_injected", std::to_string(injected));
    CheckBindsAndRunsAgain();
}

TEST_F(FaultInjectionTest, OcclusionTestRaisingStopsTheWorkerAtThatInstance) {
    const std::set<int32_t> raiseAt = {501, 2999};
    OcclusionContext occlusion;
    occlusion.mayBeVisible = [&](const CullkitAABB& box) {
        const int32_t i = static_cast<int32_t>(box.center[1]);
        if (raiseAt.count(i)) {
            // Raised through the host's own mechanism, from inside the library's call.
            static thread_local char message[64];
            std::snprintf(message, sizeof message, "occlusion data lost at instance %d", i);
            RaiseFromHost(CULLKIT_EXCEPTION_INVALID_OPERATION, message);
        }
        return true;
    };
    VisibilityJobInput input = AllVisibleScene();
    input.occlusionTestHandle = occlusion.ToHandle();
    VisibilityJobBuffers job(input);
    const auto outcomes =
        RunOnWorkers(exports_, JobId::InstanceVisibility, &job.record(), kInstances, kWorkers, kRangeSize);
    const int failed = CheckRun(job, outcomes, [](const Failure& f) {
        int32_t i = -1;
        EXPECT_EQ(std::sscanf(f.message.c_str(), "occlusion data lost at instance %d", &i), 1) << f.message;
        return i;
    });
    EXPECT_GE(failed, 1);
    for (const WorkerOutcome& o : outcomes)
        if (o.failure) EXPECT_TRUE(o.failure->raisedByHost);
    CheckBindsAndRunsAgain();
}

TEST_F(FaultInjectionTest, LibraryFailuresOnSeveralWorkersPopOnlyTheirOwnFrames) {
    // Keys outside the instance map at a few job indices: the lookup raises message A through the
    // library's abort path on whichever worker meets them.
    const std::set<int32_t> badAt = {3, 2500};
    VisibilityJobBuffers job(AllVisibleScene());
    const std::vector<int32_t> keys(job.instanceDense().begin(), job.instanceDense().end());
    for (int32_t i : badAt) job.instanceDense()[static_cast<size_t>(i)] = kInstances + i;
    const auto outcomes =
        RunOnWorkers(exports_, JobId::InstanceVisibility, &job.record(), kInstances, kWorkers, kRangeSize);
    std::set<int32_t> failedAt;
    for (const WorkerOutcome& o : outcomes) {
        if (!o.failure) continue;
        int32_t key = -1, last = -1;
        ASSERT_EQ(std::sscanf(o.failure->message.c_str(), "Index %d is out of range (must be between 0 and %d).", &key,
                              &last),
                  2)
            << o.failure->message;
        EXPECT_EQ(last, kInstances - 1);
        EXPECT_FALSE(o.failure->raisedByHost);
        EXPECT_EQ(o.failure->typeName, CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE);
        // Popped by the library before the host's abort ran: the head was the thread's outer frame.
        EXPECT_EQ(o.failure->headAtAbort, o.failure->headBefore);
        EXPECT_NE(o.failure->headBefore, nullptr);
        failedAt.insert(key - kInstances);
    }
    EXPECT_GE(failedAt.size(), 1u);
    for (int32_t i : failedAt) EXPECT_TRUE(badAt.count(i)) << i;
    // The real keys back, to read the outputs by job index.
    std::ranges::copy(keys, job.instanceDense().begin());
    CheckRun(job, outcomes, [](const Failure& f) {
        int32_t key = -1, last = -1;
        std::sscanf(f.message.c_str(), "Index %d is out of range (must be between 0 and %d).", &key, &last);
        return key - kInstances;
    });
    CheckBindsAndRunsAgain();
}

TEST_F(FaultInjectionTest, RefusedAllocationsFailOnlyTheirOwnMerges) {
    // Eight merges at once, one per thread, of different lengths; the host refuses the scratch
    // blocks of three of them.
    constexpr int kMerges = 8;
    const std::set<int32_t> refused = {1001, 1004, 1007};
    State().refuseAllocation = [&](int64_t size) { return refused.count(static_cast<int32_t>(size / 4)) != 0; };
    std::vector<std::vector<int32_t>> arrays(kMerges), inputs(kMerges);
    std::vector<CullkitBlockSortRecord> records(kMerges);
    std::mt19937 rng(11);
    for (int m = 0; m < kMerges; ++m) {
        auto& a = arrays[static_cast<size_t>(m)];
        a.resize(static_cast<size_t>(1000 + m));
        for (int32_t& v : a) v = static_cast<int32_t>(rng() % 5000) - 2500;
        for (size_t b = 0; b < a.size(); b += 64) std::sort(a.begin() + b, a.begin() + std::min(a.size(), b + 64));
        inputs[static_cast<size_t>(m)] = a;
        records[static_cast<size_t>(m)] = CullkitBlockSortRecord{a.data(), 0, {}, static_cast<int32_t>(a.size()), 64};
    }
    std::vector<std::optional<Failure>> failures(kMerges);
    std::vector<char> chainIntact(kMerges, 0);  // one byte per thread: no shared words
    std::latch start(kMerges);
    std::vector<std::thread> threads;
    for (int m = 0; m < kMerges; ++m) {
        threads.emplace_back([&, m] {
            cullkit_test::OuterFrame outer;
            *FrameHeadCell() = &outer;
            start.arrive_and_wait();
            failures[static_cast<size_t>(m)] = Guarded(
                [&] { exports_.job(JobId::BlockMergeA)(&records[static_cast<size_t>(m)], nullptr, nullptr, nullptr, m); });
            const bool afterRun = *FrameHeadCell() == &outer;
            chainIntact[static_cast<size_t>(m)] =
                afterRun && cullkit_test::SmallJobRunsCleanly(exports_) && *FrameHeadCell() == &outer;
            *FrameHeadCell() = nullptr;
        });
    }
    for (auto& t : threads) t.join();
    for (int m = 0; m < kMerges; ++m) {
        const auto& a = arrays[static_cast<size_t>(m)];
        EXPECT_TRUE(chainIntact[static_cast<size_t>(m)]) << m;
        if (refused.count(static_cast<int32_t>(a.size()))) {
            ASSERT_TRUE(failures[static_cast<size_t>(m)]) << m;
            EXPECT_EQ(failures[static_cast<size_t>(m)]->typeName, CULLKIT_EXCEPTION_ARGUMENT_NULL);
            EXPECT_EQ(failures[static_cast<size_t>(m)]->message, "source");
            EXPECT_EQ(failures[static_cast<size_t>(m)]->headAtAbort, failures[static_cast<size_t>(m)]->headBefore);
            EXPECT_EQ(a, inputs[static_cast<size_t>(m)]) << "a failed merge changed its array";
        } else {
            EXPECT_FALSE(failures[static_cast<size_t>(m)]) << m << ": " << failures[static_cast<size_t>(m)]->message;
            auto sorted = inputs[static_cast<size_t>(m)];
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(a, sorted) << m;
        }
    }
    CheckBindsAndRunsAgain();
}

TEST_F(FaultInjectionTest, ABindingWhoseSharedBlockIsRefusedCanBeRepeated) {
    // The host cannot create the merge jobs' first shared block: binding fails through the host's
    // own abort (no job entry, so no frame), and a later binding succeeds and runs jobs.
    State().refuseSharedMemory = [](uint64_t key) { return key == CULLKIT_SHARED_BLOCK_A_KEY; };
    cullkit_test::OuterFrame outer;
    *FrameHeadCell() = &outer;
    const auto failure = InitializeLibrary(exports_);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->typeName, CULLKIT_EXCEPTION_INVALID_OPERATION);
    EXPECT_EQ(failure->message.rfind("Unable to create a SharedStatic for this key.", 0), 0u) << failure->message;
    EXPECT_EQ(failure->headAtAbort, &outer);
    EXPECT_EQ(*FrameHeadCell(), &outer);
    *FrameHeadCell() = nullptr;
    State().refuseSharedMemory = nullptr;
    CheckBindsAndRunsAgain();
}

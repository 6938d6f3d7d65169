// Library frame: initialisation exports, the host function table, job entry frames and the abort
// path, driven through the exports and, for entries with chosen bodies, through RunJobEntry.
#include <cstring>

#include "frame/cpu_features.h"
#include "frame/job_entry.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// ---- Entries with chosen bodies --------------------------------------------------------------

// Overwrites every Windows x64 callee-saved vector register, then fails with the record as message.
void FailingBody(void* record, void*, void*, void*, int) {
    // Zeroes xmm6..xmm15 before failing, and the clobber list tells the compiler these registers
    // change. The register test at 232 finds its entry-time patterns at the host abort, which
    // shows the abort path put these registers back rather than passing on the zeros.
    __asm__ volatile(
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\t"
        "pxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
        "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
            : "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    // The type is the library's kInvalidOperationException pointer and the message is the record
    // pointer itself, so the failure test can compare both by address.
    cullkit::Raise(cullkit::kInvalidOperationException, static_cast<const char*>(record));
}

// Has the job-entry signature (record, unused, patch, stealing, worker), so it can be called
// directly or passed as a CullkitJobEntryFn, and RunJobEntry sets up the frame around FailingBody.
CULLKIT_CALL void FailingEntry(void* record, void* unused, void* patch, void* stealing, int32_t worker) {
    cullkit::RunJobEntry<FailingBody>(record, unused, patch, stealing, worker);
}

// Filled in by NestedOuterBody while its own entry frame is live: the head seen inside the outer
// frame, the inner entry's caught failure, and the head once that failure has returned.
struct NestedProbe {
    void* outerFrame = nullptr;
    std::optional<Failure> innerFailure;
    void* headAfterInner = nullptr;
};

// Reads the head cell before and after a guarded inner failure. The test expects both reads to be
// equal, so only the inner entry's frame may be taken off the chain.
void NestedOuterBody(void* record, void*, void*, void*, int) {
    auto* probe = static_cast<NestedProbe*>(record);
    probe->outerFrame = *FrameHeadCell();
    static const char kInner[] = "inner";
    // Guarded catches the inner failure here, so control returns into the outer body instead of
    // leaving the outer entry.
    probe->innerFailure = Guarded([] { FailingEntry(const_cast<char*>(kInner), nullptr, nullptr, nullptr, 0); });
    probe->headAfterInner = *FrameHeadCell();
}

CULLKIT_CALL void NestedOuterEntry(void* record, void* unused, void* patch, void* stealing, int32_t worker) {
    cullkit::RunJobEntry<NestedOuterBody>(record, unused, patch, stealing, worker);
}

// Raises through the host instead of cullkit::Raise, so the failure goes past the library's abort
// path and the entry's frame stays on the chain.
void HostRaisingBody(void*, void*, void*, void*, int) { RaiseFromHost("Host.Exception", "raised by the host"); }

CULLKIT_CALL void HostRaisingEntry(void* record, void* unused, void* patch, void* stealing, int32_t worker) {
    cullkit::RunJobEntry<HostRaisingBody>(record, unused, patch, stealing, worker);
}

}  // namespace

// ---- Vector registers at the host abort ------------------------------------------------------------
// The trampoline loads known patterns into xmm6..xmm15 and calls an entry; the capturing abort
// stores xmm6..xmm15 as the host's abort receives them, then forwards to the reference host.

extern "C" {
// Ten 16-byte slots, xmm6 at offset 0 up to xmm15 at offset 144, in the same layout as the
// patterns array.
unsigned char g_capturedXmm[160];
// Defined in the asm block below; it takes its arguments in rdi, rsi and rdx (entry, record,
// patterns) and calls the entry in the Windows x64 convention.
void CallEntryWithPatterns(CullkitJobEntryFn entry, void* record, const unsigned char* patterns);
// Defined in the asm block below; the resolver hands it to the library in place of the host's
// abort.
CULLKIT_CALL void CaptureAndForwardAbort(const char* typeName, const char* message);
// Reached by a tail jump from CaptureAndForwardAbort, so it gets the type and message registers
// exactly as the library passed them.
[[noreturn]] CULLKIT_CALL void ForwardToHostAbort(const char* typeName, const char* message) {
    HostAbort(typeName, message);
}
}

// The trampoline loads the ten patterns and then calls the entry with record in rcx, zeros in rdx,
// r8 and r9, and a zero fifth argument at 32(%rsp), above the 32 bytes of shadow space. The push
// of rbp plus 48 bytes keeps rsp 16-byte aligned at the call. The capture stores the registers
// before running any other code and jumps rather than calls, so arguments and stack reach
// ForwardToHostAbort unchanged.
__asm__(
    "    .text\n"
    "    .globl CallEntryWithPatterns\n"
    "CallEntryWithPatterns:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    movups 0(%rdx), %xmm6\n    movups 16(%rdx), %xmm7\n    movups 32(%rdx), %xmm8\n"
    "    movups 48(%rdx), %xmm9\n    movups 64(%rdx), %xmm10\n    movups 80(%rdx), %xmm11\n"
    "    movups 96(%rdx), %xmm12\n    movups 112(%rdx), %xmm13\n    movups 128(%rdx), %xmm14\n"
    "    movups 144(%rdx), %xmm15\n"
    "    subq $48, %rsp\n"
    "    movq %rsi, %rcx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    movq $0, 32(%rsp)\n"
    "    call *%rdi\n"
    "    leave\n"
    "    ret\n"
    "    .globl CaptureAndForwardAbort\n"
    "CaptureAndForwardAbort:\n"
    "    movups %xmm6, g_capturedXmm+0(%rip)\n    movups %xmm7, g_capturedXmm+16(%rip)\n"
    "    movups %xmm8, g_capturedXmm+32(%rip)\n    movups %xmm9, g_capturedXmm+48(%rip)\n"
    "    movups %xmm10, g_capturedXmm+64(%rip)\n    movups %xmm11, g_capturedXmm+80(%rip)\n"
    "    movups %xmm12, g_capturedXmm+96(%rip)\n    movups %xmm13, g_capturedXmm+112(%rip)\n"
    "    movups %xmm14, g_capturedXmm+128(%rip)\n    movups %xmm15, g_capturedXmm+144(%rip)\n"
    "    jmp ForwardToHostAbort\n");

namespace {

// Every name still goes to ReferenceResolver, so the recorded names match a normal run; only the
// abort name gets the capturing function back.
CULLKIT_CALL void* CapturingResolver(const char* name) {
    if (std::strcmp(name, CULLKIT_HOST_ABORT) == 0) {
        ReferenceResolver(name);  // keep the record of names complete
        return reinterpret_cast<void*>(&CaptureAndForwardAbort);
    }
    return ReferenceResolver(name);
}

// Each snprintf writes two digits and a terminator at offset 2k; the next write overwrites that
// terminator, and the last one leaves it at text[32].
std::string KeyHex(const uint8_t* key) {
    char text[33];
    for (int k = 0; k < 16; ++k) std::snprintf(text + 2 * k, 3, "%02x", key[k]);
    return text;
}

}  // namespace

// The expected list joins the groups in order: sort twice, visibility once, merge twice, so 3 + 3
// + 6 + 4 + 4 = 20 names.
TEST_F(LinkedLibraryTest, InitializeResolvesTheTwentyNamesInOrder) {
    const std::vector<std::string> sort = {CULLKIT_HOST_ABORT, CULLKIT_HOST_GET_WORK_STEALING_RANGE,
                                           CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES};
    const std::vector<std::string> visibility = {CULLKIT_HOST_ABORT,
                                                 CULLKIT_HOST_GET_WORK_STEALING_RANGE,
                                                 CULLKIT_HOST_PATCH_BUFFER_MIN_MAX_RANGES,
                                                 CULLKIT_HOST_OCCLUSION_TEST_AABB,
                                                 CULLKIT_HOST_CHECK_READ,
                                                 CULLKIT_HOST_CHECK_WRITE};
    const std::vector<std::string> merge = {CULLKIT_HOST_ABORT, CULLKIT_HOST_FREE_TRACKED, CULLKIT_HOST_MALLOC_TRACKED,
                                            CULLKIT_HOST_GET_OR_CREATE_SHARED_MEMORY};
    std::vector<std::string> expected;
    for (const auto* group : {&sort, &sort, &visibility, &merge, &merge})
        expected.insert(expected.end(), group->begin(), group->end());
    ASSERT_EQ(expected.size(), 20u);
    EXPECT_EQ(State().resolvedNames, expected);
}

// The two keys alternate A, B, A, B, with 524288 bytes for A and 65536 for B. Each request is
// 16-byte aligned and gets a non-null block from the host.
TEST_F(LinkedLibraryTest, MergeStaticsRequestSharedBlocksABAB) {
    const auto& requests = State().sharedRequests;
    ASSERT_EQ(requests.size(), 4u);
    const std::string keyA = "505e4d953dbaadfe0000000000000000";
    const std::string keyB = "ced97c463c1779ba0000000000000000";
    const std::string keys[4] = {keyA, keyB, keyA, keyB};
    const uint32_t sizes[4] = {524288, 65536, 524288, 65536};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(KeyHex(requests[k].key), keys[k]) << k;
        EXPECT_EQ(requests[k].size, sizes[k]) << k;
        EXPECT_EQ(requests[k].alignment, 16u) << k;
        EXPECT_NE(requests[k].block, nullptr);
    }
}

// The predicate makes the host refuse only block A. Initialization raises right away through the
// host's own abort, because no setup has put the callback in the cell yet.
TEST(Initialization, NullSharedBlockAFailsAtOnceWithoutAskingForB) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    State().refuseSharedMemory = [](uint64_t key) { return key == CULLKIT_SHARED_BLOCK_A_KEY; };
    const auto failure = InitializeLibrary(LinkedExports());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->typeName, "System.InvalidOperationException");
    EXPECT_EQ(failure->message,
              "Unable to create a SharedStatic for this key. This is most likely due to the size of the struct inside "
              "of the SharedStatic having changed or the same key being reused for differently sized values. To fix "
              "this the editor needs to be restarted.");
    EXPECT_FALSE(failure->raisedByHost);
    EXPECT_EQ(failure->headAtAbort, nullptr);  // no frame: the host's own abort got it directly
    // Exactly one request, for A's 524288 bytes, so block B was never asked for.
    ASSERT_EQ(State().sharedRequests.size(), 1u);
    EXPECT_EQ(State().sharedRequests[0].size, 524288u);
    // The externals all ran; the abort cell still holds the host's abort.
    EXPECT_EQ(State().resolvedNames.size(), 20u);
    EXPECT_EQ(reinterpret_cast<void*>(cullkit::g_hostTable.abort), reinterpret_cast<void*>(&HostAbort));
}

// Walks the abort cell through its states. Initialize leaves HostAbort in it, setupExtra swaps in
// AbortCallback and keeps HostAbort in hostAbort, and an externals export puts HostAbort back.
TEST(Initialization, AbortCellBeforeAndAfterSetupExtra) {
    ResetHostState();
    const Exports e = LinkedExports();
    ASSERT_FALSE(Guarded([&] { e.initialize(&ReferenceResolver); }));
    EXPECT_EQ(reinterpret_cast<void*>(cullkit::g_hostTable.abort), reinterpret_cast<void*>(&HostAbort));

    ASSERT_FALSE(Guarded([&] { e.setupExtra(&ReferenceFrameHeadGetter); }));
    EXPECT_EQ(cullkit::g_hostTable.abort, &cullkit::AbortCallback);
    EXPECT_EQ(reinterpret_cast<void*>(cullkit::g_hostTable.hostAbort), reinterpret_cast<void*>(&HostAbort));
    EXPECT_EQ(cullkit::g_hostTable.frameHeadGetter, &ReferenceFrameHeadGetter);

    // A repeated setup without a new initialize keeps the host's abort behind the callback.
    e.setupExtra(&ReferenceFrameHeadGetter);
    // Had the repeated setup saved the cell's current value, hostAbort would now hold
    // AbortCallback itself.
    EXPECT_EQ(reinterpret_cast<void*>(cullkit::g_hostTable.hostAbort), reinterpret_cast<void*>(&HostAbort));

    // One externals export in the ready state puts the host's abort back until the next setup.
    e.externals[0](&ReferenceResolver);
    EXPECT_EQ(reinterpret_cast<void*>(cullkit::g_hostTable.abort), reinterpret_cast<void*>(&HostAbort));
    e.setupExtra(&ReferenceFrameHeadGetter);
    EXPECT_EQ(cullkit::g_hostTable.abort, &cullkit::AbortCallback);
}

// The reset clears what the fixture's setup recorded, so any host call made by statics 0 to 2
// would show up in one of the three records.
TEST_F(LinkedLibraryTest, SortAndVisibilityStaticsMakeNoHostCall) {
    ResetHostState();
    for (int job : {0, 1, 2}) exports().statics[job]();
    EXPECT_TRUE(State().sharedRequests.empty());
    EXPECT_TRUE(State().resolvedNames.empty());
    EXPECT_TRUE(State().allocations.empty());
}

// Uses a null and a non-null head in turn, with an empty record and a one-pair script {0, 0}. The
// entry must give back whichever head it found.
TEST_F(LinkedLibraryTest, HeadCellIsRestoredAfterANormalReturn) {
    for (void* outer : {static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234)}) {
        *FrameHeadCell() = outer;
        CullkitBlockSortRecord record{};
        WorkStealingState stealing;
        stealing.script = std::vector<std::pair<int32_t, int32_t>>{{0, 0}};
        JobRun run;
        run.job = JobId::BlockSortA;
        run.record = &record;
        run.stealing = &stealing;
        EXPECT_TRUE(RunJob(exports(), run).ok());
        EXPECT_EQ(*FrameHeadCell(), outer);
        *FrameHeadCell() = nullptr;
    }
}

// The host must receive the very type and message pointers raised, compared by address, and must
// see the outer head at its abort, not the job's frame.
TEST_F(LinkedLibraryTest, FailurePopsTheFrameAndHandsTheHostTheSamePointers) {
    static const char kMessage[] = "the job failed";
    void* const outer = reinterpret_cast<void*>(0xABC0);
    *FrameHeadCell() = outer;
    void* headInAbort = nullptr;
    const auto failure = Guarded([&] { FailingEntry(const_cast<char*>(kMessage), nullptr, nullptr, nullptr, 0); });
    (void)headInAbort;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->typeName, "System.InvalidOperationException");
    EXPECT_EQ(failure->messagePointer, kMessage);
    EXPECT_EQ(failure->typePointer, cullkit::kInvalidOperationException);
    EXPECT_EQ(failure->headAtAbort, outer);  // popped before the host's abort ran
    EXPECT_FALSE(failure->raisedByHost);
    // The head is back to outer after the failure as well as during the abort.
    EXPECT_EQ(*FrameHeadCell(), outer);
    *FrameHeadCell() = nullptr;
}

// Initializing with CapturingResolver routes the library's host abort through the capture.
// FailingBody clears xmm6..xmm15, so a match with the patterns shows the abort path restored the
// entry-time registers before reaching the host.
TEST(AbortPath, VectorRegistersAtTheHostAbortAreThoseAtEntry) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    ASSERT_FALSE(InitializeLibrary(LinkedExports(), &CapturingResolver));
    unsigned char patterns[160];
    // The bytes vary with position so a swapped register shows: k = 0 gives 0x5A, and k = 16 gives
    // 0x5A ^ 113 = 0x2B.
    for (int k = 0; k < 160; ++k) patterns[k] = static_cast<unsigned char>(0x5A ^ (k * 7 + k / 16));
    // Zeroing first means a capture that never ran fails the compare.
    std::memset(g_capturedXmm, 0, sizeof g_capturedXmm);
    static const char kMessage[] = "registers";
    const auto failure =
        Guarded([&] { CallEntryWithPatterns(&FailingEntry, const_cast<char*>(kMessage), patterns); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "registers");
    EXPECT_EQ(std::memcmp(g_capturedXmm, patterns, 160), 0);
    EXPECT_EQ(*FrameHeadCell(), nullptr);
}

// Starting with an empty chain, the outer frame seen inside is non-null and the head is null again
// once the outer entry returns.
TEST_F(LinkedLibraryTest, NestedEntriesPopOnlyTheInnerFrameOnFailure) {
    NestedProbe probe;
    NestedOuterEntry(&probe, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(probe.outerFrame, nullptr);
    ASSERT_TRUE(probe.innerFailure);
    EXPECT_EQ(probe.innerFailure->message, "inner");
    EXPECT_EQ(probe.innerFailure->headAtAbort, probe.outerFrame);
    EXPECT_EQ(probe.headAfterInner, probe.outerFrame);
    EXPECT_EQ(*FrameHeadCell(), nullptr);
}

// Calls the abort cell directly with no frame on the chain; the failure reaches the host with a
// null head.
TEST_F(LinkedLibraryTest, AbortWithAnEmptyChainGoesStraightToTheHost) {
    *FrameHeadCell() = nullptr;
    const auto failure = Guarded([] { cullkit::g_hostTable.abort("T", "outside any job"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "outside any job");
    EXPECT_EQ(failure->headAtAbort, nullptr);
}

TEST_F(LinkedLibraryTest, HostRaisedFailureLeavesTheChainRepairedByTheHost) {
    // A host check function raises past the library's abort path: the entry's frame is still on
    // the chain when the host catches it, and the host restores the head it saved.
    const auto failure = Guarded([] { HostRaisingEntry(nullptr, nullptr, nullptr, nullptr, 0); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->raisedByHost);
    EXPECT_NE(failure->headAtAbort, nullptr);
    EXPECT_EQ(*FrameHeadCell(), nullptr);
}

// The test form of the library lets a test cap the processor level its kernels use; without a cap
// it uses what CPUID and the operating system report.
TEST(CpuFeatures, LevelCapLowersTheDetectedLevelAndNeverRaisesIt) {
    using cullkit::CpuLevel;
    // The cap is saved and restored at the end so later tests keep the level they expect.
    const CpuLevel detected = cullkit::DetectCpuLevel();
    const CpuLevel saved = cullkit::testCpuLevelCap;
    for (CpuLevel cap : {CpuLevel::Sse2, CpuLevel::Avx, CpuLevel::Avx2, CpuLevel::Avx512}) {
        cullkit::testCpuLevelCap = cap;
        // The level used is the lower of cap and detected by enumerator order. For example, on an
        // Avx2 machine a cap of Avx512 gives Avx2 and a cap of Avx gives Avx.
        const CpuLevel expected = cap < detected ? cap : detected;
        EXPECT_EQ(cullkit::CpuLevelForJob(), expected) << "cap " << static_cast<int>(cap);
    }
    cullkit::testCpuLevelCap = saved;
}

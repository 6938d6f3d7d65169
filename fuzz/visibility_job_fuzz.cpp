// Fuzz target: the visibility job over records laid from fuzzer bytes (visibility_job_plan.h).
//
// Properties, besides "no crash and no sanitizer report":
//   - at most one failure (one worker), and it reached the host abort through the protocol: one of
//     the four type names, a NUL-terminated message, a built message with its u16 length, the
//     entry's frame popped (fuzz_support.h);
//   - a failure the library raised is one it can raise here, with the numbers of a real view:
//     message A names a BufferView's length, B a ranged view's, C a list's, the restriction a
//     ranged view's restricted range; "Assert failed" is an assertion;
//   - the thread's frame chain head is what it was before the run, failure or not;
//   - nothing was written but the output views inside their ranges and the two state lists: every
//     input buffer, the record, the group list header and the version words keep their bytes;
//   - PatchBufferMinMaxRanges ran once for every range the worker took.
//
//   - on a processor with wider lanes, the same plan run again at a lower level (the library's
//     test hook caps it; which one, the baseline, AVX or AVX2, follows from a hash of the input, so
//     every kernel runs under the sanitizers) writes the same bytes, makes the same check calls
//     and occlusion tests, and ends the same way: the wide paths are the rules, lane by lane.
//
// Job indices and instance keys at the top of the int32 range, or just below zero where the
// views compare unsigned (visibility_job_plan.h, Placement): the views of the index space point
// far below their buffers by the placement's base, and the ranges (or keys) lie there, so that
// arithmetic on indices that wraps past INT32_MAX, or that takes a negative index that passed an
// unsigned bound as a signed offset, reads outside a buffer (and, with the guard pages of
// scripts/fuzz, faults) or is reported by UndefinedBehaviorSanitizer. The instance map's values,
// indexed by dense position through its sparse entries, move with the job indices.
//
// Guard pages (cullkit_host/guard_pages.h): when stale checks raise, a view whose every access
// goes to the host and is refused there has its bytes moved to pages of their own, which are then
// released, as an engine releases a disposed buffer: a byte the library read of it before its
// check would end the run with a fault.
#include "cullkit_host/duties.h"
#include "frame/cpu_features.h"
#include "cullkit_host/guard_pages.h"
#include "cullkit_host/safety.h"
#include "visibility_job_plan.h"

using namespace cullkit_fuzz;
using namespace cullkit_host;

namespace {

// The host's occlusion test, bound in place of the reference one so that the answer can be any
// byte (only bit 0 counts) or a raise through the host.
struct FuzzOcclusion {
    Occlusion mode = Occlusion::None;
    uint32_t param = 0;
    uint32_t calls = 0;  // one worker: no other thread calls
};

CULLKIT_CALL uint8_t FuzzOcclusionTest(uint64_t context, const CullkitAABB* box) {
    auto* occlusion = reinterpret_cast<FuzzOcclusion*>(context);
    const uint32_t call = occlusion->calls++;
    if (occlusion->mode == Occlusion::Raise && call == occlusion->param % 16)
        RaiseFromHost(CULLKIT_EXCEPTION_INVALID_OPERATION, "The occlusion data of this view has been released.");
    uint32_t words[6];
    std::memcpy(words, box, sizeof words);  // the whole 24-byte box must be readable
    uint32_t h = occlusion->param ^ 2166136261u;
    for (uint32_t w : words) h = (h ^ w) * 16777619u;
    return static_cast<uint8_t>(h >> 24);
}

CULLKIT_CALL void* FuzzResolver(const char* name) {
    if (std::strcmp(name, CULLKIT_HOST_OCCLUSION_TEST_AABB) == 0) return reinterpret_cast<void*>(&FuzzOcclusionTest);
    return ReferenceResolver(name);
}

// Every key in `dense` that lies inside `sparse` becomes a member: sparse[key] = its position.
void RepairSet(ViewPlan& sparse, const ViewPlan& dense) {
    const uint32_t sparseLength = sparse.elements;
    for (uint32_t d = 0; d < dense.elements; ++d) {
        int32_t key;
        std::memcpy(&key, dense.bytes.data() + 4 * d, 4);
        if (key >= 0 && static_cast<uint32_t>(key) < sparseLength) {
            const int32_t position = static_cast<int32_t>(d);
            std::memcpy(sparse.bytes.data() + 4 * key, &position, 4);
        }
    }
}

CullkitSafetyHandle HandleOf(const ViewPlan& view, uint32_t* word, size_t v) {
    CullkitSafetyHandle handle{};
    handle.versionNode = word;
    handle.version = view.version;
    handle.hostTag = static_cast<uint32_t>(v);
    return handle;
}

// The record and everything it points to, owned for one run.
struct LaidJob {
    CullkitInstanceVisibilityJob record;
    std::array<HostBuffer, kViewCount> buffers;
    std::array<GuardedBlock, kViewCount> released;  // views refused by the host, their pages released
    std::array<uint32_t, kViewCount> versionWords{};
    CullkitListView lodGroupList;
    FuzzOcclusion occlusion;
    std::array<int64_t, kViewCount> laidLengths{};       // the lengths the record's views carry
    std::array<std::vector<uint64_t>, kViewCount> topWords;  // bit sets re-laid for the top

    std::array<int32_t, kViewCount> laidMin{}, laidMax{};   // ranged views' ranges as laid

    // Moves view `v` so that index base + j (unsigned 32-bit) reads element j: its data pointer
    // `base` elements below its buffer, its length grown to match (buffers and lists: capped at
    // UINT32_MAX; ranged views, moved only to the top, with their range). A bit set's bit j
    // becomes bit base + j (bit sets are moved only to the top).
    void MoveBy(const VisibilityPlan& p, size_t v, uint8_t* at, uint32_t base) {
        const auto below = [&](void* data, uint64_t bytes) {
            return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(data) - bytes);
        };
        const ViewPlan& view = p.views[v];
        switch (kViews[v].kind) {
            case ViewKind::Buffer:
            case ViewKind::List: {
                // Both keep the data pointer first and the length after it.
                static_assert(offsetof(CullkitBufferView, length) == offsetof(CullkitListView, length));
                void* data;
                std::memcpy(&data, at, sizeof data);
                data = below(data, uint64_t{base} * kViews[v].elementSize);
                std::memcpy(at, &data, sizeof data);
                const auto length = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, uint64_t{base} + view.elements));
                std::memcpy(at + offsetof(CullkitBufferView, length), &length, sizeof length);
                laidLengths[v] = length;
                break;
            }
            case ViewKind::Ranged: {
                CullkitRangedBufferView r;
                std::memcpy(&r, at, sizeof r);
                r.data = below(r.data, uint64_t{base} * kViews[v].elementSize);
                r.length = static_cast<int32_t>(base + view.elements);  // base leaves room: at most INT32_MAX
                if (r.minIndex <= r.maxIndex) {
                    r.minIndex = static_cast<int32_t>(base + static_cast<uint32_t>(r.minIndex));
                    r.maxIndex = static_cast<int32_t>(base + static_cast<uint32_t>(r.maxIndex));
                }
                std::memcpy(at, &r, sizeof r);
                laidLengths[v] = r.length;
                laidMin[v] = r.minIndex;
                laidMax[v] = r.maxIndex;
                break;
            }
            case ViewKind::BitSet: {
                // Bit j of the plan becomes bit base + j: the words again, shifted by base mod 64.
                const uint32_t shift = base % 64;
                const std::vector<uint8_t>& bytes = view.bytes;
                std::vector<uint64_t>& words = topWords[v];
                words.assign((shift + 8 * bytes.size() + 63) / 64 + 1, 0);
                for (size_t bit = 0; bit < 8 * bytes.size(); ++bit)
                    if ((bytes[bit / 8] >> (bit % 8)) & 1u) words[(shift + bit) / 64] |= uint64_t{1} << ((shift + bit) % 64);
                CullkitBitSetView set;
                std::memcpy(&set, at, sizeof set);
                set.words = reinterpret_cast<uint64_t*>(below(words.data(), uint64_t{base / 64} * 8));
                if (view.bitCount > 0)
                    set.bitCount = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{base} + view.bitCount));
                std::memcpy(at, &set, sizeof set);
                break;
            }
            default: break;
        }
    }

    // Lays view `v` where the plan's placements put its index space.
    void Place(const VisibilityPlan& p, size_t v, uint8_t* at) {
        const ViewKind kind = kViews[v].kind;
        switch (kViews[v].indexedBy) {
            case IndexSpace::JobIndex:
                if (JobPlacement(p) == Placement::Top ||
                    (JobPlacement(p) == Placement::BelowZero && kind != ViewKind::BitSet))
                    MoveBy(p, v, at, JobBase(p));
                break;
            case IndexSpace::InstanceSlot:
                if (JobPlacement(p) != Placement::Plain) MoveBy(p, v, at, JobBase(p));
                break;
            case IndexSpace::InstanceKey:
                if (KeyPlacement(p) == Placement::Top || (KeyPlacement(p) == Placement::BelowZero && kind == ViewKind::Buffer))
                    MoveBy(p, v, at, KeyBase(p));
                break;
            default: break;
        }
    }

    // Every read and write check of the view calls the host, which raises for it.
    static bool RefusedAtEveryAccess(const VisibilityPlan& p, const ViewPlan& view, size_t v) {
        if (!(p.staleChecksRaise & 1) || kViews[v].kind == ViewKind::List) return false;
        const uint32_t word = view.versionWord;
        const bool readPasses = (word & 0xFFFFFFF9u) == view.version;
        const bool writePasses = (word & 0xFFFFFFFAu) == view.version;
        const bool hostRefuses = (word & ~(kVersionStep - 1)) != (view.version & ~(kVersionStep - 1));
        return !readPasses && !writePasses && hostRefuses;
    }

    explicit LaidJob(const VisibilityPlan& p) {
        std::memset(&record, 0xA5, sizeof record);  // the host's own bytes in every stretch not read
        std::memset(&lodGroupList, 0xA5, sizeof lodGroupList);
        std::memcpy(&record, p.scalars, kScalarBytes);
        std::memcpy(record.lightFrame, p.lightFrame, sizeof record.lightFrame);
        occlusion.mode = static_cast<Occlusion>(p.occlusion % 3);
        occlusion.param = p.occlusionParam;
        record.occlusionTestHandle =
            occlusion.mode == Occlusion::None ? 0 : reinterpret_cast<uint64_t>(&occlusion);

        auto* base = reinterpret_cast<uint8_t*>(&record);
        for (size_t v = 0; v < kViewCount; ++v) {
            const ViewPlan& view = p.views[v];
            buffers[v] = HostBuffer(view.bytes);
            if (RefusedAtEveryAccess(p, view, v)) {
                released[v] = GuardedBlock(view.bytes.size(), GuardEdge::End);
                released[v].Release();
            }
            uint8_t* const data = released[v].released() ? released[v].data() : buffers[v].data();
            versionWords[v] = view.versionWord;
            uint8_t* at = base + kViews[v].offset;
            const CullkitSafetyHandle handle = HandleOf(view, &versionWords[v], v);
            switch (kViews[v].kind) {
                case ViewKind::Buffer: {
                    CullkitBufferView b;
                    std::memcpy(&b, at, sizeof b);
                    b.data = data;
                    b.length = view.elements;
                    b.safety = handle;
                    std::memcpy(at, &b, sizeof b);
                    break;
                }
                case ViewKind::Ranged: {
                    CullkitRangedBufferView r;
                    std::memcpy(&r, at, sizeof r);
                    r.data = data;
                    r.length = static_cast<int32_t>(view.elements);
                    r.minIndex = view.minIndex;
                    r.maxIndex = view.maxIndex;
                    r.safety = handle;
                    std::memcpy(at, &r, sizeof r);
                    break;
                }
                case ViewKind::BitSet: {
                    CullkitBitSetView s;
                    std::memcpy(&s, at, sizeof s);
                    s.words = reinterpret_cast<uint64_t*>(data);
                    s.bitCount = view.bitCount;
                    s.safety = handle;
                    std::memcpy(at, &s, sizeof s);
                    break;
                }
                case ViewKind::List: {
                    CullkitListView l;
                    std::memcpy(&l, at, sizeof l);
                    l.data = data;
                    l.length = view.elements;
                    std::memcpy(at, &l, sizeof l);
                    break;
                }
                case ViewKind::CheckedList: {
                    lodGroupList.data = data;
                    lodGroupList.length = view.elements;
                    CullkitCheckedListView c;
                    std::memcpy(&c, at, sizeof c);
                    c.safety = handle;
                    c.list = &lodGroupList;
                    std::memcpy(at, &c, sizeof c);
                    break;
                }
                case ViewKind::Values: break;  // not a view of this record
            }
            laidLengths[v] = view.elements;
            laidMin[v] = view.minIndex;
            laidMax[v] = view.maxIndex;
            Place(p, v, at);
        }
    }
};

bool ListedLength(const LaidJob& job, std::initializer_list<ViewKind> kinds, int64_t length) {
    for (size_t v = 0; v < kViewCount; ++v)
        for (ViewKind kind : kinds)
            if (kViews[v].kind == kind && static_cast<uint32_t>(job.laidLengths[v]) == static_cast<uint32_t>(length))
                return true;
    return false;
}

// A failure the library raised: a message it can compose here, naming a real view.
void CheckLibraryFailure(const LaidJob& job, const Failure& f) {
    std::vector<int64_t> n;
    if (f.typeName == CULLKIT_EXCEPTION_ASSERTION) {
        FUZZ_CHECK(f.message == "Assert failed", "assertion with message \"%s\"", f.message.c_str());
        return;
    }
    FUZZ_CHECK(f.typeName == CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE, "the visibility job raised %s: %s",
               f.typeName.c_str(), f.message.c_str());
    if (MatchesForm(f.message, "Index %d is out of range (must be between 0 and %d).", &n)) {
        const uint32_t length = static_cast<uint32_t>(n[1]) + 1u;  // length - 1 wrapped
        FUZZ_CHECK(static_cast<uint32_t>(n[0]) >= length, "message A for an index inside: %s", f.message.c_str());
        FUZZ_CHECK(ListedLength(job, {ViewKind::Buffer}, length), "message A of no buffer view: %s", f.message.c_str());
        return;
    }
    if (MatchesForm(f.message, "Index %d is out of range of '%d' Length.", &n)) {
        FUZZ_CHECK(n[0] >= n[1] || n[0] < 0, "message B for an index inside: %s", f.message.c_str());
        FUZZ_CHECK(ListedLength(job, {ViewKind::Ranged}, n[1]), "message B of no ranged view: %s", f.message.c_str());
        return;
    }
    if (MatchesForm(f.message, "Index %d is out of range in container of '%d' Length.", &n)) {
        FUZZ_CHECK(static_cast<uint32_t>(n[0]) >= static_cast<uint32_t>(n[1]), "message C for an index inside: %s",
                   f.message.c_str());
        FUZZ_CHECK(ListedLength(job, {ViewKind::List, ViewKind::CheckedList}, n[1]), "message C of no list: %s",
                   f.message.c_str());
        return;
    }
    static const std::string kExplanation =
        "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
        "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements "
        "from a job.";
    const size_t lineEnd = f.message.find('\n');
    FUZZ_CHECK(lineEnd != std::string::npos && f.message.substr(lineEnd + 1) == kExplanation &&
                   MatchesForm(std::string_view(f.message).substr(0, lineEnd + 1),
                               "Index %d is out of restricted IJobParallelFor range [%d...%d] in ReadWriteBuffer.\n",
                               &n),
               "unexpected index message: %s", f.message.c_str());
    bool named = false;
    for (size_t v = 0; v < kViewCount; ++v) {
        const int64_t length = job.laidLengths[v];
        const bool restricted = job.laidMin[v] != 0 || job.laidMax[v] != length - 1;
        named = named || (kViews[v].kind == ViewKind::Ranged && restricted && job.laidMin[v] == n[1] &&
                          job.laidMax[v] == n[2] && n[0] < length);
    }
    FUZZ_CHECK(named && (n[0] < n[1] || n[0] > n[2]), "restriction message of no restricted view: %s",
               f.message.c_str());
}

void LayRanges(const VisibilityPlan& plan, WorkStealingState& stealing) {
    stealing.rangeSize = plan.rangeSize;
    if (JobPlacement(plan) != Placement::Plain) {
        // The script's ends folded into [base, INT32_MAX] at the top, [base, 0] below zero (base
        // and -1 as int32); without a script, every index of the dense order (at the top, up to
        // INT32_MAX, one past it).
        const int64_t base = static_cast<int32_t>(JobBase(plan));
        const int64_t last = JobPlacement(plan) == Placement::Top ? INT32_MAX : 0;
        const int64_t span = last - base + 1;
        const auto up = [&](int32_t at) { return static_cast<int32_t>(base + static_cast<uint32_t>(at) % span); };
        std::vector<std::pair<int32_t, int32_t>> script;
        for (const auto& [begin, end] : plan.script) script.emplace_back(up(begin), up(end));
        if (script.empty())
            script.emplace_back(static_cast<int32_t>(base),
                                static_cast<int32_t>(base + plan.views[ViewIndex("instanceMap.dense")].elements));
        stealing.script = std::move(script);
        return;
    }
    switch (static_cast<Ranges>(plan.ranges % 3)) {
        case Ranges::Counter: stealing.count = static_cast<int32_t>(plan.views[ViewIndex("instanceMap.dense")].elements); break;
        case Ranges::CounterCount: stealing.count = plan.count; break;
        case Ranges::Script: stealing.script = plan.script; break;
    }
}

std::string Ending(const RunReport& report) {
    return report.ok() ? std::string("ok") : report.failures[0].typeName + ": " + report.failures[0].message;
}

// The plan once more at `level`, below the processor's own, against the run at the processor's level.
void CompareWithLevel(const Exports& exports, const VisibilityPlan& plan, const LaidJob& job, const RunReport& report,
                      const std::vector<SafetyCheckCall>& checks, cullkit::CpuLevel level) {
    LaidJob lower(plan);
    WorkStealingState stealing;
    LayRanges(plan, stealing);
    ClearSafetyCheckCalls();
    const cullkit::CpuLevel cap = cullkit::testCpuLevelCap;
    cullkit::testCpuLevelCap = level;
    OuterFrame outer;
    *FrameHeadCell() = &outer;
    const RunReport other = RunVisibilityJob(exports, lower.record, {.workers = 1, .stealing = &stealing});
    *FrameHeadCell() = nullptr;
    cullkit::testCpuLevelCap = cap;
    const std::vector<SafetyCheckCall> otherChecks = SafetyCheckCalls();

    FUZZ_CHECK(Ending(report) == Ending(other), "level %u ended \"%s\", level %u \"%s\"",
               static_cast<unsigned>(cullkit::CpuLevelForJob()), Ending(report).c_str(), static_cast<unsigned>(level),
               Ending(other).c_str());
    FUZZ_CHECK(job.occlusion.calls == lower.occlusion.calls, "%u occlusion tests, at the lower level %u",
               job.occlusion.calls, lower.occlusion.calls);
    FUZZ_CHECK(checks.size() == otherChecks.size(), "%zu check calls, at the lower level %zu", checks.size(),
               otherChecks.size());
    for (size_t k = 0; k < checks.size(); ++k)
        FUZZ_CHECK(checks[k].handle.hostTag == otherChecks[k].handle.hostTag && checks[k].write == otherChecks[k].write,
                   "check call %zu was of view %u (write %d), the lower level's of view %u (write %d)", k,
                   checks[k].handle.hostTag, checks[k].write, otherChecks[k].handle.hostTag, otherChecks[k].write);
    for (size_t v = 0; v < kViewCount; ++v) {
        if (!kViews[v].written && kViews[v].kind != ViewKind::List) continue;
        if (job.released[v].released()) continue;
        const HostBuffer& a = job.buffers[v];
        const HostBuffer& b = lower.buffers[v];
        FUZZ_CHECK(a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0,
                   "%s differs from the lower level's", kViews[v].name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Exports& exports = BindLibrary(&FuzzResolver);

    VisibilityPlan plan;
    ByteReader reader(data, size);
    Visit(reader, plan);
    KeepHostInvariants(plan);
    if (plan.repair & kRepairInstanceMap)
        RepairSet(plan.views[ViewIndex("instanceMap.sparse")], plan.views[ViewIndex("instanceMap.dense")]);
    if (plan.repair & kRepairSharedSet)
        RepairSet(plan.views[ViewIndex("sharedSet.sparse")], plan.views[ViewIndex("sharedSet.dense")]);
    PlaceDensePositions(plan);
    PlaceInstanceKeys(plan);

    LaidJob job(plan);
    const CullkitInstanceVisibilityJob recordBefore = job.record;
    const CullkitListView listBefore = job.lodGroupList;
    const auto wordsBefore = job.versionWords;

    WorkStealingState stealing;
    LayRanges(plan, stealing);
    RangePatch patch;

    SetStalePolicy(plan.staleChecksRaise & 1 ? StalePolicy::Raise : StalePolicy::Return);
    ClearSafetyCheckCalls();
    OuterFrame outer;
    *FrameHeadCell() = &outer;
    const RunReport report = RunVisibilityJob(exports, job.record, {.workers = 1, .stealing = &stealing, .patch = &patch});
    void* const headAfter = *FrameHeadCell();
    *FrameHeadCell() = nullptr;
    const std::vector<SafetyCheckCall> checks = SafetyCheckCalls();
    PrintOutcome("visibility", report);
    if (Verbose()) {
        const HostBuffer& masks = job.buffers[ViewIndex("visibilityMasks")];
        size_t written = 0, shown = 0;
        for (size_t k = 0; k < masks.size(); ++k) {
            written += masks.data()[k] != masks.before()[k];
            shown += masks.data()[k] != 0 && masks.data()[k] != masks.before()[k];
        }
        std::fprintf(stderr, "  %zu visibility bytes written, %zu of them nonzero\n", written, shown);
    }

    FUZZ_CHECK(headAfter == &outer, "frame chain head %p after the run, %p before", headAfter, (void*)&outer);
    FUZZ_CHECK(report.failures.size() <= 1, "%zu failures from one worker", report.failures.size());
    const int32_t rangesTaken = stealing.calls.load() - (report.ok() ? 1 : 0);
    FUZZ_CHECK(static_cast<int32_t>(patch.calls.size()) == rangesTaken, "%zu patches for %d ranges",
               patch.calls.size(), rangesTaken);
    if (stealing.script) {
        for (size_t k = 0; k < patch.calls.size(); ++k) {
            const auto [begin, end] = (*stealing.script)[k];
            const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(end) - static_cast<uint32_t>(begin));
            FUZZ_CHECK(patch.calls[k] == std::make_pair(begin, count), "patch %zu of [%d, %d) was (%d, %d)", k, begin,
                       end, patch.calls[k].first, patch.calls[k].second);
        }
    }
    if (!report.ok()) {
        const Failure& f = report.failures[0];
        CheckFailureProtocol(f, &outer, {"Assert failed"});
        if (f.raisedByHost) {
            FUZZ_CHECK((plan.staleChecksRaise & 1) || job.occlusion.mode == Occlusion::Raise,
                       "the host raised with stale checks returning and no raising occlusion: %s", f.message.c_str());
        } else {
            CheckLibraryFailure(job, f);
        }
    }

    FUZZ_CHECK(std::memcmp(&recordBefore, &job.record, sizeof recordBefore) == 0, "the record changed");
    FUZZ_CHECK(std::memcmp(&listBefore, &job.lodGroupList, sizeof listBefore) == 0, "the group list header changed");
    FUZZ_CHECK(wordsBefore == job.versionWords, "a version word changed");
    for (size_t v = 0; v < kViewCount; ++v) {
        const HostBuffer& buffer = job.buffers[v];
        if (kViews[v].kind == ViewKind::List) continue;  // state lists: the job's to write
        if (job.released[v].released()) continue;         // nothing could touch it and live
        if (!kViews[v].written) {
            const long at = buffer.FirstChange(0, buffer.size());
            FUZZ_CHECK(at < 0, "input %s changed at byte %ld", kViews[v].name, at);
            continue;
        }
        // Outputs: only inside [minIndex, maxIndex].
        const ViewPlan& view = plan.views[v];
        const bool empty = view.minIndex > view.maxIndex;
        const long below = buffer.FirstChange(0, empty ? buffer.size() : static_cast<size_t>(view.minIndex));
        const long above = empty ? -1 : buffer.FirstChange(static_cast<size_t>(view.maxIndex) + 1, buffer.size());
        FUZZ_CHECK(below < 0 && above < 0, "output %s written at %ld outside its range [%d, %d]", kViews[v].name,
                   below >= 0 ? below : above, view.minIndex, view.maxIndex);
    }
    // The lower level caps the linked library only: a loaded product has nothing to compare with.
    const auto top = static_cast<uint32_t>(cullkit::CpuLevelForJob());
    if (top > 0 && ProductPath() == nullptr) {
        uint32_t h = 2166136261u;  // FNV-1a of the input: the same input always picks the same level
        for (size_t k = 0; k < size; ++k) h = (h ^ data[k]) * 16777619u;
        CompareWithLevel(exports, plan, job, report, checks, static_cast<cullkit::CpuLevel>(h % top));
    }
    return 0;
}

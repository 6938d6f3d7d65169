// libFuzzer target: the replay's explanation paths (--explain, --json, --picture) over mutated
// capture files. The input is a capture file whose section checksums and file size are repaired
// before it is read, so that a mutation reaches the decoder's later stages, the traced run and
// the explanations instead of stopping at a checksum.
//
// Properties, besides "no crash and no sanitizer report" (the traced build of the library, the
// explanation code and the picture all run under them):
//   - a file the decoder takes is explained, or refused whole with a CaptureFormatError (a cap of
//     the explanation's estimate among them); nothing else is thrown;
//   - every instance of the job is explained once, at its job index, with its instance key; only
//     a run that raised leaves instances not reached;
//   - the same library as the product writes the same bytes as the traced run;
//   - keys asked for one by one, repeated, explain the same way as in the run over all of them;
//   - the words, the JSON and the picture are made for every explanation without failing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/runtime.h"
#include "explain.h"
#include "fuzz_support.h"

using namespace cullkit_host;
using namespace cullkit_explain;

namespace {

constexpr size_t kFileHeader = 24, kSectionHeader = 24;

uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The file size field set to the input's size and every section's CRC to its payload's, as far
// as the section headers lead; the rest of the bytes stay as mutated.
void RepairChecksums(std::vector<uint8_t>& bytes) {
    if (bytes.size() < kFileHeader) return;
    const uint64_t size = bytes.size();
    std::memcpy(bytes.data() + 16, &size, 8);
    const uint32_t sections = Load32(bytes.data() + 12);
    size_t at = kFileHeader;
    for (uint32_t s = 0; s < sections && bytes.size() - at >= kSectionHeader; ++s) {
        const uint64_t payload = Load64(bytes.data() + at + 8);
        if (payload > bytes.size() - at - kSectionHeader) return;
        const uint32_t crc = CaptureChecksum({bytes.data() + at + kSectionHeader, static_cast<size_t>(payload)});
        std::memcpy(bytes.data() + at + 16, &crc, 4);
        at += kSectionHeader + static_cast<size_t>(payload);
    }
}

// Small caps: a mutated count must be refused by the estimate, not tried.
ReplayLimits FuzzLimits() {
    ReplayLimits limits;
    limits.maxMemoryBytes = uint64_t{256} << 20;
    limits.maxRanges = uint64_t{1} << 16;
    return limits;
}

const Exports& Traced() {
    static const Exports exports = [] {
        Exports e = TracedExports();
        if (InitializeLibrary(e, &TracedResolver)) {
            std::fprintf(stderr, "binding the traced library failed\n");
            std::abort();
        }
        // Tracked blocks the fuzzer's malloc limit would end the run on are refused as an
        // engine's allocator refuses them.
        State().trackedAllocationCap = cullkit_fuzz::kFuzzTrackedAllocationCap;
        return e;
    }();
    return exports;
}

std::string PicturePath() {
    return "/tmp/cullkit-capture-explain-fuzz-" + std::to_string(static_cast<long>(getpid())) + ".png";
}

}  // namespace

// The picture's text goes through fontconfig, whose caches live as long as the process: the leak
// checker would report them at exit, though they are neither the library's nor the tools'.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Exports& traced = Traced();
    std::vector<uint8_t> bytes(data, data + size);
    RepairChecksums(bytes);
    CaptureFile file;
    try {
        file = DecodeCapture(bytes);
    } catch (const CaptureFormatError&) {
        return 0;
    }
    if (file.job != JobId::InstanceVisibility) {
        bool refused = false;
        try {
            Explain(file, {}, traced, nullptr, FuzzLimits());
        } catch (const CaptureFormatError&) {
            refused = true;
        }
        FUZZ_CHECK(refused, "a capture of another job was explained");
        return 0;
    }

    ResetHostState();
    ExplainRun all;
    try {
        all = Explain(file, {}, traced, &traced, FuzzLimits());
    } catch (const CaptureFormatError& e) {
        ResetHostState();
        return 0;  // refused whole: a file that cannot be replayed, or over a cap
    }
    ResetHostState();
    if (cullkit_fuzz::Verbose())
        std::fprintf(stderr, "[explain] %zu instances, %zu failures\n", all.instances.size(), all.failures.size());

    FUZZ_CHECK(all.productCompared && all.productAgrees, "the traced build differs from itself: %s",
               all.productFirstDifference.c_str());
    for (size_t n = 0; n < all.instances.size(); ++n) {
        const Explanation& e = all.instances[n];
        FUZZ_CHECK(e.jobIndex == static_cast<int32_t>(n), "instance %zu explained as job index %d", n, e.jobIndex);
        FUZZ_CHECK(e.reason != Reason::NotReached || !all.failures.empty(),
                   "job index %zu not reached in a run that raised nothing", n);
        // Words and JSON for each: whatever the numbers, they can be said.
        FUZZ_CHECK(!ExplainText(all.view, e).empty(), "no words for job index %zu", n);
        (void)ExplainJson(all.view, e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

    // A few keys asked for one by one, the first again at the end: each explained once, as at its
    // first job index in the whole run.
    if (!all.instances.empty() && all.failures.empty()) {
        std::vector<int32_t> keys;
        for (size_t n = 0; n < all.instances.size() && keys.size() < 3; n += 1 + all.instances.size() / 3)
            if (std::find(keys.begin(), keys.end(), all.instances[n].key) == keys.end())
                keys.push_back(all.instances[n].key);
        const size_t distinct = keys.size();
        keys.push_back(keys[0]);
        const ExplainRun some = Explain(file, keys, traced, nullptr, FuzzLimits());
        ResetHostState();
        FUZZ_CHECK(some.instances.size() == distinct, "%zu explanations of %zu distinct keys", some.instances.size(),
                   distinct);
        for (size_t k = 0; k < distinct; ++k) {
            const Explanation& a = some.instances[k];
            size_t first = 0;
            while (all.instances[first].key != keys[k]) ++first;
            const Explanation& b = all.instances[first];
            FUZZ_CHECK(a.key == keys[k] && a.jobIndex == b.jobIndex, "key %d explained at job index %d, first at %d",
                       keys[k], a.jobIndex, b.jobIndex);
            FUZZ_CHECK(a.reason == b.reason && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0,
                       "key %d: reason %s alone, %s in the whole run", a.key, ReasonName(a.reason), ReasonName(b.reason));
        }
    }

    // The picture, at its smallest size.
    try {
        DrawReasonsPicture(file, all, PicturePath(), 256, "fuzz");
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(false, "the picture could not be drawn: %s", e.what());
    }
    return 0;
}

// cullkit-replay: runs a captured job again through a cullkit library and says what changed.
//
//   cullkit-replay FILE [--workers N] [--lib PATH] [--compare] [--json] [--repeat N]
//                       [--max-memory MIB] [--max-ranges N]
//
// Exit codes: 0 the job ran (with --compare: same exceptions and bytes as captured), 1 it differs
// from the capture, 2 it raised an exception the captured run did not, 3 the file cannot be read
// or replayed (also: its replay would exceed a cap), 4 bad arguments or a library that cannot be
// loaded. Every failure ends in one of them, with a message whose first line names the file or the
// option.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"

using namespace cullkit_host;

namespace {

enum ExitCode { kSame = 0, kDifferent = 1, kFailedJob = 2, kBadFile = 3, kUsage = 4 };

struct Arguments {
    std::string file;
    std::string library;
    int workers = 0;
    int repeat = 0;
    bool compare = false;
    bool json = false;
    ReplayLimits limits;
};

const char* kUsageText =
    "usage: cullkit-replay FILE [--workers N] [--lib PATH] [--compare] [--json] [--repeat N]\n"
    "  --workers N  run on N workers (default: as many as the captured run)\n"
    "  --lib PATH   the cullkit library to run (default: $CULLKIT_LIBRARY, else the one built beside this tool)\n"
    "  --compare    compare exceptions and written bytes with the captured run\n"
    "  --json       print the report as one JSON object\n"
    "  --repeat N   run N more times from the captured bytes; the time per index is the fastest run's\n"
    "  --max-memory MIB  refuse a capture whose replay needs more memory (default 4096)\n"
    "  --max-ranges N    refuse a capture whose replay hands out more work-stealing ranges (default 67108864)\n"
    "exit: 0 same (or ran), 1 different, 2 failed job, 3 bad file or over a cap, 4 bad arguments or library\n";

bool ParseArguments(int argc, char** argv, Arguments& args, std::string& error) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--compare") {
            args.compare = true;
        } else if (a == "--json") {
            args.json = true;
        } else if (a == "--max-memory" || a == "--max-ranges") {
            if (k + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            const std::string value = argv[++k];
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            const unsigned long long highest = a == "--max-memory" ? (1ull << 44) : (1ull << 62);
            if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || n < 1 || n > highest) {
                error = a + " needs a number from 1 to " + std::to_string(highest) + ", got \"" + value + "\"";
                return false;
            }
            if (a == "--max-memory")
                args.limits.maxMemoryBytes = static_cast<uint64_t>(n) << 20;
            else
                args.limits.maxRanges = n;
        } else if (a == "--workers" || a == "--lib" || a == "--repeat") {
            if (k + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            const std::string value = argv[++k];
            if (a == "--lib") {
                args.library = value;
            } else {
                const bool workers = a == "--workers";
                const long lowest = workers ? 1 : 0;
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || n < lowest || n > 1024) {
                    error = a + " needs a number from " + std::to_string(lowest) + " to 1024, got \"" + value + "\"";
                    return false;
                }
                (workers ? args.workers : args.repeat) = static_cast<int>(n);
            }
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (args.file.empty()) {
            args.file = a;
        } else {
            error = "one capture file at a time";
            return false;
        }
    }
    if (args.file.empty()) {
        error = "no capture file";
        return false;
    }
    if (args.library.empty()) {
        if (const char* env = std::getenv("CULLKIT_LIBRARY"); env != nullptr && *env != '\0') args.library = env;
#ifdef CULLKIT_DEFAULT_LIBRARY
        else args.library = CULLKIT_DEFAULT_LIBRARY;
#endif
    }
    if (args.library.empty()) {
        error = "no library: give --lib PATH or set CULLKIT_LIBRARY";
        return false;
    }
    return true;
}

const char* JobText(JobId job) {
    switch (job) {
        case JobId::BlockSortA: return "block sort";
        case JobId::BlockSortB: return "block sort";
        case JobId::InstanceVisibility: return "instance visibility";
        case JobId::BlockMergeA: return "block merge";
        case JobId::BlockMergeB: return "block merge";
    }
    return "unknown";
}

// ---- JSON -------------------------------------------------------------------------------------------

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Numbers(const std::vector<int64_t>& values) {
    std::string out = "[";
    for (size_t k = 0; k < values.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(values[k]);
    }
    return out + "]";
}

template <class F>
std::string Failures(const std::vector<F>& failures) {
    std::string out = "[";
    for (size_t k = 0; k < failures.size(); ++k)
        out += std::string(k ? "," : "") + "{\"worker\":" + std::to_string(failures[k].worker) +
               ",\"type\":" + Quote(failures[k].typeName) + ",\"message\":" + Quote(failures[k].message) + "}";
    return out + "]";
}

void PrintJson(const Arguments& args, const CaptureFile& file, const ReplayResult& r, int exitCode) {
    std::string out = "{";
    out += "\"file\":" + Quote(args.file);
    out += ",\"job\":" + Quote(JobText(file.job));
    out += ",\"export\":" + Quote(file.exportName);
    out += ",\"indexCount\":" + std::to_string(file.indexCount);
    out += ",\"capturedWorkers\":" + std::to_string(file.workers);
    out += ",\"library\":" + Quote(args.library);
    out += ",\"workers\":" + std::to_string(r.workers);
    char number[64];
    std::snprintf(number, sizeof number, "%.9f", r.seconds);
    out += std::string(",\"seconds\":") + number;
    std::snprintf(number, sizeof number, "%.9f", r.bestSeconds);
    out += std::string(",\"bestSeconds\":") + number;
    out += ",\"runs\":" + std::to_string(r.runs);
    std::snprintf(number, sizeof number, "%.3f", r.indexCount > 0 ? r.bestSeconds * 1e9 / r.indexCount : 0.0);
    out += std::string(",\"nsPerIndex\":") + number;
    out += ",\"failures\":" + Failures(r.failures);
    out += std::string(",\"compared\":") + (r.compared ? "true" : "false");
    if (r.compared) {
        out += ",\"capturedFailures\":" + Failures(r.capturedFailures);
        out += std::string(",\"failuresMatch\":") + (r.failuresMatch ? "true" : "false");
        out += ",\"differenceCount\":" + std::to_string(r.differenceCount);
        out += ",\"differences\":[";
        for (size_t k = 0; k < r.differences.size(); ++k) {
            const ReplayDifference& d = r.differences[k];
            out += std::string(k ? "," : "") + "{\"what\":" + Quote(d.what) + ",\"index\":" + std::to_string(d.index) +
                   ",\"instanceKey\":" + std::to_string(d.instanceKey) + ",\"jobIndex\":" + std::to_string(d.jobIndex) +
                   ",\"captured\":" + Numbers(d.captured) + ",\"replayed\":" + Numbers(d.replayed) + "}";
        }
        out += "]";
    }
    out += ",\"notes\":[";
    for (size_t k = 0; k < r.notes.size(); ++k) {
        if (k) out += ',';
        out += Quote(r.notes[k]);
    }
    out += "]";
    out += ",\"status\":" + Quote(ReplayStatusName(r.status));
    out += ",\"exitCode\":" + std::to_string(exitCode) + "}";
    std::printf("%s\n", out.c_str());
}

void PrintJsonError(const Arguments& args, const std::string& status, const std::string& error, int64_t offset,
                    int exitCode) {
    std::string out = "{\"file\":" + Quote(args.file) + ",\"status\":" + Quote(status) + ",\"error\":" + Quote(error);
    if (offset >= 0) out += ",\"offset\":" + std::to_string(offset);
    out += ",\"exitCode\":" + std::to_string(exitCode) + "}";
    std::printf("%s\n", out.c_str());
}

// ---- Text -------------------------------------------------------------------------------------------

std::string Bytes(const std::vector<int64_t>& values, bool hex) {
    std::string out;
    for (size_t k = 0; k < values.size(); ++k) {
        char text[24];
        if (values[k] < 0 && hex)
            std::snprintf(text, sizeof text, "--");
        else if (hex)
            std::snprintf(text, sizeof text, "%02" PRIx64, values[k]);
        else
            std::snprintf(text, sizeof text, "%" PRId64, values[k]);
        if (k) out += ' ';
        out += text;
    }
    return out;
}

void PrintText(const Arguments& args, const CaptureFile& file, const ReplayResult& r) {
    std::printf("capture    %s: %s job (%s), %d job indices, captured on %d workers\n", args.file.c_str(),
                JobText(file.job), file.exportName.c_str(), file.indexCount, file.workers);
    std::printf("library    %s\n", args.library.c_str());
    std::printf("run        %d workers, %.3f ms", r.workers, r.seconds * 1e3);
    if (r.runs > 1) std::printf(" (fastest of %d runs %.3f ms)", r.runs, r.bestSeconds * 1e3);
    std::printf(", %.1f ns per job index (workers' start included)\n",
                r.indexCount > 0 ? r.bestSeconds * 1e9 / r.indexCount : 0.0);
    for (const Failure& f : r.failures)
        std::printf("exception  worker %d: %s: %s\n", f.worker, f.typeName.c_str(), f.message.c_str());
    if (r.compared) {
        for (const CaptureFailure& f : r.capturedFailures)
            std::printf("captured   worker %d: %s: %s\n", f.worker, f.typeName.c_str(), f.message.c_str());
        std::printf("exceptions %s the captured run's\n", r.failuresMatch ? "match" : "differ from");
        if (r.differenceCount == 0) {
            std::printf("bytes      no difference\n");
        } else {
            std::printf("bytes      %" PRIu64 " differences, the first %zu:\n", r.differenceCount, r.differences.size());
            for (const ReplayDifference& d : r.differences) {
                if (d.what == "outputs") {
                    std::printf("  instance key %d, job index %d: captured %s, replayed %s (visibility, mesh LOD level, "
                                "cross-fade)\n",
                                d.instanceKey, d.jobIndex, Bytes(d.captured, true).c_str(), Bytes(d.replayed, true).c_str());
                } else if (d.what == "values") {
                    std::printf("  values[%" PRId64 "]: captured %s, replayed %s\n", d.index,
                                Bytes(d.captured, false).c_str(), Bytes(d.replayed, false).c_str());
                } else if (d.jobIndex >= 0) {
                    std::printf("  %s, job index %d (instance key %d): captured %s, replayed %s\n", d.what.c_str(),
                                d.jobIndex, d.instanceKey, Bytes(d.captured, true).c_str(), Bytes(d.replayed, true).c_str());
                } else {
                    std::printf("  %s, byte %" PRId64 ": captured %s, replayed %s\n", d.what.c_str(), d.index,
                                Bytes(d.captured, true).c_str(), Bytes(d.replayed, true).c_str());
                }
            }
        }
    }
    for (const std::string& note : r.notes) std::printf("note       %s\n", note.c_str());
    std::printf("result     %s\n", ReplayStatusName(r.status));
}

int ExitCodeOf(ReplayStatus status) {
    switch (status) {
        case ReplayStatus::Ran:
        case ReplayStatus::Same: return kSame;
        case ReplayStatus::Different: return kDifferent;
        case ReplayStatus::Failed: return kFailedJob;
    }
    return kFailedJob;
}

// The option that raises the cap a capture went over.
const char* OptionOf(const CaptureLimitError& e) {
    return e.limit() == CaptureLimitError::Limit::Memory ? "--max-memory MIB" : "--max-ranges N";
}

// A file that cannot be read, decoded or replayed: exit 3, the file named on the first line.
int BadFile(const Arguments& args, const CaptureFormatError& e, const char* stage) {
    if (args.json)
        PrintJsonError(args, "bad-file", e.detail(), dynamic_cast<const CaptureReadError*>(&e) ? -1 : static_cast<int64_t>(e.offset()),
                       kBadFile);
    if (const auto* limit = dynamic_cast<const CaptureLimitError*>(&e))
        std::fprintf(stderr, "cullkit-replay: %s: refused: %s; raise the cap with %s\n", args.file.c_str(),
                     limit->detail().c_str(), OptionOf(*limit));
    else if (dynamic_cast<const CaptureReadError*>(&e))
        std::fprintf(stderr, "cullkit-replay: %s: cannot read: %s\n", args.file.c_str(), e.detail().c_str());
    else
        std::fprintf(stderr, "cullkit-replay: %s: %s at offset %" PRIu64 ": %s\n", args.file.c_str(), stage, e.offset(),
                     e.detail().c_str());
    return kBadFile;
}

int Run(const Arguments& args) {
    CaptureFile file;
    try {
        file = DecodeCapture(ReadCaptureFileBytes(args.file, args.limits.maxMemoryBytes));
    } catch (const CaptureFormatError& e) {
        return BadFile(args, e, "bad capture");
    } catch (const std::bad_alloc&) {
        const std::string text = "out of memory reading the capture; lower --max-memory to refuse such files unread";
        if (args.json) PrintJsonError(args, "bad-file", text, -1, kBadFile);
        std::fprintf(stderr, "cullkit-replay: %s: %s\n", args.file.c_str(), text.c_str());
        return kBadFile;
    }

    std::string loadError;
    auto library = LoadedLibrary::Load(args.library, loadError);
    if (!library) {
        if (args.json) PrintJsonError(args, "no-library", loadError, -1, kUsage);
        std::fprintf(stderr, "cullkit-replay: %s\n", loadError.c_str());
        return kUsage;
    }
    ResetHostState();
    *FrameHeadCell() = nullptr;
    if (auto failure = InitializeLibrary(library->exports())) {
        const std::string text = "initialising " + args.library + " failed: " + failure->typeName + ": " + failure->message;
        if (args.json) PrintJsonError(args, "no-library", text, -1, kUsage);
        std::fprintf(stderr, "cullkit-replay: %s\n", text.c_str());
        return kUsage;
    }

    ReplayOptions options;
    options.workers = args.workers;
    options.compare = args.compare;
    options.extraTimingRuns = args.repeat;
    options.limits = args.limits;
    ReplayResult result;
    try {
        result = ReplayCapture(file, library->exports(), options);
    } catch (const CaptureFormatError& e) {
        return BadFile(args, e, "cannot replay: the capture");
    }
    const int code = ExitCodeOf(result.status);
    if (args.json)
        PrintJson(args, file, result, code);
    else
        PrintText(args, file, result);
    ResetHostState();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!ParseArguments(argc, argv, args, error)) {
        std::fprintf(stderr, "cullkit-replay: %s\n%s", error.c_str(), kUsageText);
        return kUsage;
    }
    // Nothing escapes: whatever is left (memory, threads) is the replay of this file failing.
    try {
        return Run(args);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "cullkit-replay: %s: out of memory replaying it; --max-memory MIB sets what a replay may "
                             "take\n",
                     args.file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cullkit-replay: %s: cannot replay: %s\n", args.file.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "cullkit-replay: %s: cannot replay: unknown error\n", args.file.c_str());
    }
    return kBadFile;
}

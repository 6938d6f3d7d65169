// cullkit-replay: runs a captured job again through a cullkit library and says what changed.
//
//   cullkit-replay FILE [--workers N] [--lib PATH] [--compare] [--json] [--repeat N]
//                       [--max-memory MIB] [--max-ranges N]
//   cullkit-replay FILE --explain KEY[,KEY...]|all [--json] [--picture OUT.png] [--lib PATH]
//                       [--max-memory MIB] [--max-ranges N]
//   cullkit-replay FILE --html OUT.html [--against B.cap] [--lib PATH] [--max-memory MIB]
//                       [--max-ranges N]
//
// Exit codes: 0 the job ran (with --compare: same exceptions and bytes as captured), 1 it differs
// from the capture, 2 it raised an exception the captured run did not, 3 the file cannot be read
// or replayed (also: its replay would exceed a cap), 4 bad arguments or a library that cannot be
// loaded. Every failure ends in one of them, with a message whose first line names the file or the
// option.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"
#include "explain_command.h"
#include "inspector_page.h"

using namespace cullkit_host;

namespace {

// "Ran" and "Same" both exit with kSame. kUsage also covers a library that cannot be loaded or
// initialised.
enum ExitCode { kSame = 0, kDifferent = 1, kFailedJob = 2, kBadFile = 3, kUsage = 4 };

struct Arguments {
    std::string file;
    std::string library;
    // The range check keeps --workers at 1 or above, so 0 here only means the option was not
    // given.
    int workers = 0;
    // 0 means no extra timing runs beyond the replay itself.
    int repeat = 0;
    bool compare = false;
    bool json = false;
    // The default is the ReplayLimits byte cap turned into MiB by dropping the low 20 bits.
    // ParseArguments shifts it back into limits.maxMemoryBytes after parsing.
    uint64_t maxMemoryMib = ReplayLimits{}.maxMemoryBytes >> 20;
    ReplayLimits limits;  // filled from the options above and below
    std::string explain;  // instance keys or "all"
    std::string picture;
    int pictureSize = 1024;
    std::string html;
    std::string against;
};

// The whole command line in one place: every option, its range check and its help text.
void DescribeArguments(CLI::App& app, Arguments& args) {
    // Every option binds to a field of args by reference. args must therefore outlive app.parse,
    // and the values land in args as parsing proceeds.
    app.description("Runs a captured job again through a cullkit library and says what changed.");
    app.add_option("FILE", args.file, "the capture file")->required();
    app.add_option("--workers", args.workers, "run on N workers (default: as many as the captured run)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    app.add_option("--lib", args.library,
                   "the cullkit library to run (default: $CULLKIT_LIBRARY, else the one built beside this tool)")
        ->type_name("PATH");
    app.add_flag("--compare", args.compare, "compare exceptions and written bytes with the captured run");
    app.add_flag("--json", args.json, "print the report as one JSON object (layout: docs/capture-format.md)");
    app.add_option("--repeat", args.repeat, "run N more times from the captured bytes; the time per index is the fastest run's")
        ->type_name("N")
        ->check(CLI::Range(0, 1024));
    // An empty value is malformed, not an absent option: it would quietly run a plain replay.
    const CLI::Validator notEmpty(
        [](std::string& value) { return value.empty() ? std::string("needs a value, not an empty one") : std::string(); },
        "", "not empty");
    app.add_option("--explain", args.explain,
                   "say why each instance is drawn or hidden: instance keys separated by commas, or 'all'")
        ->type_name("KEY[,KEY...]")
        ->check(notEmpty);
    app.add_option("--picture", args.picture, "draw the view from above, hidden instances coloured by the reason")
        ->type_name("OUT.png")
        ->check(notEmpty);
    app.add_option("--picture-size", args.pictureSize, "the picture's size in pixels")
        ->type_name("N")
        ->check(CLI::Range(256, 4096));
    app.add_option("--html", args.html,
                   "write one page to open in a browser: the view from above, every instance's reason and "
                   "explanation")
        ->type_name("OUT.html");
    app.add_option("--against", args.against,
                   "with --html: a second capture of the same kind of view; the page lists and highlights the "
                   "instances whose output bytes differ")
        ->type_name("B.cap");
    // The range of 1 to 2^40 MiB keeps the later << 20 within 2^60 bytes, so the conversion to
    // bytes cannot overflow a uint64_t.
    app.add_option("--max-memory", args.maxMemoryMib,
                   "refuse a capture whose replay needs more memory than this, in MiB (the file read and decoded, "
                   "its rebuilt buffers, the comparison; for --explain and --picture both runs' buffers, the "
                   "explanations' records and the picture)")
        ->type_name("MIB")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
        ->capture_default_str();
    // Bound straight into limits; unlike memory, it needs no conversion after parsing.
    app.add_option("--max-ranges", args.limits.maxRanges,
                   "refuse a capture whose replay hands out more work-stealing ranges than this, over all runs")
        ->type_name("N")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 62))
        ->capture_default_str();
    app.footer("Exit codes: 0 same (or ran), 1 different, 2 failed job, 3 bad file or over a cap, 4 bad arguments or "
               "library");
}

// Fills `args` from the command line; false with the reason in `error` (naming the option) when
// it is malformed or names no library. `help` receives the help text when --help was given.
bool ParseArguments(int argc, char** argv, Arguments& args, std::string& error, std::string& help) {
    CLI::App app("", "cullkit-replay");
    DescribeArguments(app, args);
    try {
        // CLI11's CallForHelp derives from ParseError, so it must be caught first, or --help would
        // be reported as an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Returns true with help filled in and skips the library lookup below, so --help works
        // without any library.
        help = app.help();
        return true;
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // Done after parsing because the option writes maxMemoryMib. For example, --max-memory 512
    // gives 512 << 20 = 536870912 bytes.
    args.limits.maxMemoryBytes = args.maxMemoryMib << 20;
    // Checked here rather than by CLI11 so that the message names the option and the exit is
    // kUsage.
    if (!args.against.empty() && args.html.empty()) {
        error = "--against: compares two captures in the page of --html OUT.html";
        return false;
    }
    if (!args.html.empty() && (!args.explain.empty() || !args.picture.empty())) {
        error = "--html: writes a page of every instance; give --explain and --picture in another run";
        return false;
    }
    // The order is --lib, then a non-empty CULLKIT_LIBRARY, then the built-in default when one was
    // compiled in. An empty variable counts as unset.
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

// The A and B variants of a job print the same text. A value not listed gives "unknown".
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

using Json = nlohmann::ordered_json;

// Serves both Failure and CaptureFailure, which share worker, typeName and message. The key order
// matches what check_json_report requires.
template <class F>
Json Failures(const std::vector<F>& failures) {
    Json out = Json::array();
    for (const F& f : failures) out.push_back({{"worker", f.worker}, {"type", f.typeName}, {"message", f.message}});
    return out;
}

// Captured text (paths, messages) may hold bytes that are not UTF-8: they are replaced, not refused.
void Print(const Json& json) {
    // Indent -1 prints the whole object on one line, so the report is a single line of output.
    std::printf("%s\n", json.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// ordered_json keeps insertion order, so the statement order here fixes the key order that
// check_json_report expects. nsPerIndex uses the fastest run, e.g. 0.004 s over 2000 indices gives
// 2000 ns, and 0 when there are no indices.
void PrintJson(const Arguments& args, const CaptureFile& file, const ReplayResult& r, int exitCode) {
    Json out = {{"file", args.file},
                {"job", JobText(file.job)},
                {"export", file.exportName},
                {"indexCount", file.indexCount},
                {"capturedWorkers", file.workers},
                {"library", args.library},
                {"workers", r.workers},
                {"seconds", r.seconds},
                {"bestSeconds", r.bestSeconds},
                {"runs", r.runs},
                {"nsPerIndex", r.indexCount > 0 ? r.bestSeconds * 1e9 / r.indexCount : 0.0},
                {"failures", Failures(r.failures)},
                {"compared", r.compared}};
    if (r.compared) {
        out["capturedFailures"] = Failures(r.capturedFailures);
        out["failuresMatch"] = r.failuresMatch;
        out["differenceCount"] = r.differenceCount;
        Json differences = Json::array();
        // Only the listed differences are written, which may be fewer than differenceCount.
        for (const ReplayDifference& d : r.differences)
            differences.push_back({{"what", d.what},
                                   {"index", d.index},
                                   {"instanceKey", d.instanceKey},
                                   {"jobIndex", d.jobIndex},
                                   {"captured", d.captured},
                                   {"replayed", d.replayed}});
        out["differences"] = std::move(differences);
    }
    // notes, status and exitCode come last, after the optional comparison block.
    out["notes"] = r.notes;
    out["status"] = ReplayStatusName(r.status);
    out["exitCode"] = exitCode;
    Print(out);
}

// A negative offset leaves the "offset" key out, giving "file,status,error,exitCode".
void PrintJsonError(const Arguments& args, const std::string& status, const std::string& error, int64_t offset,
                    int exitCode) {
    Json out = {{"file", args.file}, {"status", status}, {"error", error}};
    if (offset >= 0) out["offset"] = offset;
    out["exitCode"] = exitCode;
    Print(out);
}

// ---- Text -------------------------------------------------------------------------------------------

std::string Bytes(const std::vector<int64_t>& values, bool hex) {
    // For example, {10, -1, 255} gives "0a -- ff" in hex and "10 -1 255" in decimal. A negative
    // value only prints as "--" in hex.
    std::string out;
    for (size_t k = 0; k < values.size(); ++k) {
        // 24 bytes hold the longest int64 in decimal, 20 characters with the sign, plus the
        // terminating NUL.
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
    // The fastest run is shown only when --repeat added runs. The ns per index below always uses
    // bestSeconds.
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
            // differences may hold only the first differenceCount entries, so both numbers are
            // printed.
            std::printf("bytes      %" PRIu64 " differences, the first %zu:\n", r.differenceCount, r.differences.size());
            for (const ReplayDifference& d : r.differences) {
                // Output differences are shown per instance, "values" per array element,
                // job-indexed buffers per job index, and anything else by byte offset.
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

// Both Ran and Same exit 0. A status outside the switch falls back to kFailedJob.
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
    // Read errors and cap refusals have no meaningful position in the file, so their JSON leaves
    // out the offset. Only a decoding or replay error reports e.offset().
    const bool unread = dynamic_cast<const CaptureReadError*>(&e) != nullptr;
    const auto* limit = dynamic_cast<const CaptureLimitError*>(&e);
    // JSON goes to stdout, while the human-readable message below always goes to stderr as well.
    if (args.json) PrintJsonError(args, "bad-file", e.detail(), unread || limit ? -1 : static_cast<int64_t>(e.offset()), kBadFile);
    if (limit != nullptr)
        std::fprintf(stderr, "cullkit-replay: %s: refused: %s; raise the cap with %s\n", args.file.c_str(),
                     limit->detail().c_str(), OptionOf(*limit));
    else if (unread)
        std::fprintf(stderr, "cullkit-replay: %s: cannot read: %s\n", args.file.c_str(), e.detail().c_str());
    else
        std::fprintf(stderr, "cullkit-replay: %s: %s at offset %" PRIu64 ": %s\n", args.file.c_str(), stage, e.offset(),
                     e.detail().c_str());
    return kBadFile;
}

// The capture is decoded before the library is loaded, so a bad file exits 3 even when the library
// is also missing. Then --html, then --explain or --picture, then a plain replay each end the run.
// Each of them resets the host state before returning.
int Run(const Arguments& args) {
    CaptureFile file;
    try {
        file = DecodeCapture(ReadCaptureFileBytes(args.file, args.limits.maxMemoryBytes));
    } catch (const CaptureFormatError& e) {
        return BadFile(args, e, "bad capture");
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
    // A failure raised during initialisation is treated like a library that cannot load: exit 4
    // with the exception's type and message.
    if (auto failure = InitializeLibrary(library->exports())) {
        const std::string text = "initialising " + args.library + " failed: " + failure->typeName + ": " + failure->message;
        if (args.json) PrintJsonError(args, "no-library", text, -1, kUsage);
        std::fprintf(stderr, "cullkit-replay: %s\n", text.c_str());
        return kUsage;
    }

    if (!args.html.empty()) {
        CaptureFile against;
        if (!args.against.empty()) {
            try {
                against = DecodeCapture(ReadCaptureFileBytes(args.against, args.limits.maxMemoryBytes));
            } catch (const CaptureFormatError& e) {
                // A copy with the second file's name, so that BadFile's messages and JSON name the
                // capture that was actually bad.
                Arguments named = args;
                named.file = args.against;
                return BadFile(named, e, "bad capture");
            }
        }
        cullkit_inspector::InspectorCommand command;
        command.file = args.file;
        command.against = args.against;
        command.library = args.library;
        command.out = args.html;
        command.limits = args.limits;
        // Starts at kBadFile so that a format error thrown by the inspector still exits 3.
        int code = kBadFile;
        try {
            code = cullkit_inspector::RunInspectorCommand(command, file, args.against.empty() ? nullptr : &against,
                                                          library->exports());
        } catch (const CaptureFormatError& e) {
            std::fprintf(stderr, "cullkit-replay: %s: cannot explain: %s\n", args.file.c_str(), e.detail().c_str());
        }
        ResetHostState();
        return code;
    }

    if (!args.explain.empty() || !args.picture.empty()) {
        cullkit_explain::ExplainCommand command;
        command.file = args.file;
        command.library = args.library;
        command.json = args.json;
        command.picture = args.picture;
        command.pictureSize = args.pictureSize;
        command.limits = args.limits;
        if (!args.explain.empty()) {
            bool all = false;
            std::string keyError;
            // A malformed key list is an argument error, so exit 4, after the capture and library
            // have already loaded.
            if (!cullkit_explain::ParseKeys(args.explain, command.keys, all, keyError)) {
                std::fprintf(stderr, "cullkit-replay: %s\n", keyError.c_str());
                return kUsage;
            }
            command.explain = true;
        }
        // Starts at kBadFile, which stays the exit code for a format error that is not a cap
        // refusal.
        int code = kBadFile;
        try {
            code = cullkit_explain::RunExplainCommand(command, file, library->exports());
        } catch (const CaptureLimitError& e) {
            code = BadFile(args, e, "cannot explain: the capture");
        } catch (const CaptureFormatError& e) {
            std::fprintf(stderr, "cullkit-replay: %s: cannot explain: %s\n", args.file.c_str(), e.detail().c_str());
        }
        ResetHostState();
        return code;
    }

    ReplayOptions options;
    options.workers = args.workers;
    options.compare = args.compare;
    // --repeat N becomes N timing runs on top of the replay itself.
    options.extraTimingRuns = args.repeat;
    options.limits = args.limits;
    ReplayResult result;
    try {
        result = ReplayCapture(file, library->exports(), options);
    } catch (const CaptureFormatError& e) {
        return BadFile(args, e, "cannot replay: the capture");
    }
    // Computed before printing because the JSON report carries the exit code.
    const int code = ExitCodeOf(result.status);
    if (args.json)
        PrintJson(args, file, result, code);
    else
        PrintText(args, file, result);
    ResetHostState();
    return code;
}

}  // namespace

// std::bad_alloc is caught before std::exception, which it derives from. Any exception escaping
// Run or parsing still ends in exit 3, naming the file.
int main(int argc, char** argv) {
    Arguments args;
    std::string error, help;
    try {
        // Malformed arguments exit 4 with a hint to --help.
        if (!ParseArguments(argc, argv, args, error, help)) {
            std::fprintf(stderr, "cullkit-replay: %s\nTry 'cullkit-replay --help'.\n", error.c_str());
            return kUsage;
        }
        // Help goes to stdout and counts as success.
        if (!help.empty()) {
            std::printf("%s", help.c_str());
            return kSame;
        }
        return Run(args);
    } catch (const std::bad_alloc&) {
        // What the caps do not foresee (the machine's own limits) is still this file's replay failing.
        std::fprintf(stderr, "cullkit-replay: %s: out of memory replaying it; --max-memory MIB refuses such captures "
                             "unread\n",
                     args.file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cullkit-replay: %s: cannot replay: %s\n", args.file.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "cullkit-replay: %s: cannot replay: unknown error\n", args.file.c_str());
    }
    // Reached only through one of the catch blocks above.
    return kBadFile;
}

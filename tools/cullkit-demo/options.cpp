/*
 * Turns the demo's command line into a DemoOptions with CLI11. DescribeOptions binds each option
 * to a field of one DemoOptions and attaches its check. ParseOptions and UsageText each build a
 * fresh CLI::App through it, so the help text describes exactly the options that are parsed.
 * ParseOptions turns any CLI11 parse error, a leftover argument, or --reasons without --out into a
 * UsageError. Otherwise it returns the filled options, and fields whose option is absent keep the
 * defaults from DemoOptions.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>

namespace cullkit_demo {

namespace {

// A whole decimal number in [low, high]; anything else (a sign, a fraction, trailing text,
// overflow) is refused with a reason the parser puts after the option's name.
template <class T>
CLI::Validator WholeNumber(T low, T high) {
    // The range text, such as "1..1000" for WholeNumber<int>(1, 1000), is used twice: in the "must
    // lie in" message and as the validator's description.
    const std::string range = std::to_string(low) + ".." + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            // The offending text is appended to each reason, so "-3" yields "must not be negative
            // (got '-3')".
            const auto why = [&](const std::string& reason) { return reason + " (got '" + text + "')"; };
            if (text.empty()) return why("needs a number");
            // Signs are refused here so the message can name them; from_chars into an unsigned
            // type accepts neither sign and would only report an invalid argument.
            if (text[0] == '-') return why("must not be negative");
            if (text[0] == '+') return why("takes a plain number");
            // Parsing into the widest unsigned type means a value above high for a narrower T does
            // not wrap. For example, "4294967296" for uint32_t parses here and is then refused by
            // the range check below.
            unsigned long long value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // from_chars reports out of range only for digits beyond what unsigned long long
            // holds; smaller excesses reach the range check instead.
            if (error == std::errc::result_out_of_range) return why("is out of range");
            // A stop short of the end catches partial parses: "12x" and "1.5" stop at 'x' and '.',
            // and a leading space or letter fails outright as an invalid argument.
            if (error != std::errc() || stop != end) return why("needs a whole number");
            // The casts are exact because every low passed in this file is zero or more.
            if (value < static_cast<unsigned long long>(low) || value > static_cast<unsigned long long>(high))
                return why("must lie in " + range);
            // An empty string tells CLI11 the value passed.
            return {};
        },
        range);
}

// A path that must not be empty: `what` names the kind of path in the message.
CLI::Validator NonEmpty(const std::string& what) {
    // This refuses an explicitly empty value such as "--out=", which would otherwise look the same
    // as the option being absent, since empty fields mean "not requested".
    return CLI::Validator([what](std::string& text) { return text.empty() ? "needs " + what : std::string(); }, "");
}

// The whole command line in one place: every option, its range check and its help text.
void DescribeOptions(CLI::App& app, DemoOptions& o) {
    app.description(
        "Generates a city, flies a camera through it and culls every frame twice through the\n"
        "cullkit library: the camera view and the sun's four shadow cascades, on worker threads\n"
        "with work stealing. The visible instances of each view are then put in draw order by the\n"
        "library's block sort and block merge and checked against std::sort.");
    // Removing CLI11's own help flag keeps parse from throwing its help exception, which derives
    // from ParseError and would otherwise become a UsageError in ParseOptions.
    app.set_help_flag();  // --help is an ordinary flag here: main prints the text and exits 0
    app.add_flag("-h,--help", o.help, "show this text");
    app.add_option("--lib", o.libraryPath,
                   "the library to load (default: libcullkit.so beside this program, else the one this program "
                   "was built with)")
        ->type_name("PATH")
        ->check(NonEmpty("a path"));
    // capture_default_str shows the field's current value, 200000, in the help text; --lib and
    // --workers omit it because their empty or zero default means "decided at run time".
    app.add_option("--instances", o.instances, "live instances in the city")
        ->type_name("N")
        ->check(WholeNumber<int32_t>(0, kMaxInstances))
        ->capture_default_str();
    // Every uint32_t is allowed, so this check only enforces the form of the number.
    app.add_option("--seed", o.seed, "scene seed; a seed always gives the same city")
        ->type_name("S")
        ->check(WholeNumber<uint32_t>(0, std::numeric_limits<uint32_t>::max()))
        ->capture_default_str();
    app.add_option("--frames", o.frames, "frames along the camera path")
        ->type_name("N")
        ->check(WholeNumber<int>(1, kMaxFrames))
        ->capture_default_str();
    // The command line cannot give 0 here, although the field's default 0 means one worker per
    // hardware thread.
    app.add_option("--workers", o.workers, "worker threads (default: one per hardware thread)")
        ->type_name("N")
        ->check(WholeNumber<int>(1, kMaxWorkers));
    app.add_option("--out", o.outDir, "write pictures there: a map per view and frame, and a chart (PNG)")
        ->type_name("DIR")
        ->check(NonEmpty("a folder"));
    app.add_option("--map-size", o.mapSize, "side of the maps in pixels")
        ->type_name("N")
        ->check(WholeNumber<int>(kMinMapSize, kMaxMapSize))
        ->capture_default_str();
    // IsMember compares the text exactly, so "Depth" or "none" is refused.
    app.add_option("--occlusion", o.occlusion,
                   "the host's occlusion test: depth (every building drawn into a depth buffer per view and frame), "
                   "towers (the towers alone) or off")
        ->type_name("TEST")
        ->check(CLI::IsMember({"depth", "towers", "off"}))
        ->capture_default_str();
    app.add_option("--local-lights", o.localLights,
                   "also cull the shadow views of N local lights near the camera's start (2,000 to 20,000 "
                   "instances each), side by side with the camera and the sun")
        ->type_name("N")
        ->check(WholeNumber<int>(0, kMaxLocalLights))
        ->capture_default_str();
    app.add_option("--json", o.jsonPath, "write every number of the report to FILE as JSON (layout: docs/demo-report.md)")
        ->type_name("FILE")
        ->check(NonEmpty("a file name"));
    app.add_option("--capture", o.captureDir,
                   "write a capture of every job run there (camera_frameNN.cap, light_frameNN.cap), to run again "
                   "with cullkit-replay")
        ->type_name("DIR")
        ->check(NonEmpty("a folder"));
    // Whether --out is also present is checked after parsing, in ParseOptions, because a validator
    // sees only its own option.
    app.add_flag("--reasons", o.reasons,
                 "colour the maps' hidden instances by the first test that hid them, as the library's traced "
                 "build explains each view (needs --out)");
    // These numbers repeat the ExitCode enum in options.h; change both together.
    app.footer(
        "Exit codes:\n"
        "  0  done, every job ran and every draw order matched std::sort\n"
        "  1  unexpected error, such as running out of memory\n"
        "  2  usage error: unknown option, missing, negative or malformed value\n"
        "  3  I/O error: the output or capture folder or the report file cannot be written\n"
        "  4  library error: it does not load or initialise, a job failed, a draw order differs");
}

}  // namespace

DemoOptions ParseOptions(const std::vector<std::string>& arguments) {
    DemoOptions options;
    // The second argument is the program name CLI11 prints in the usage line.
    CLI::App app("", "cullkit-demo");
    DescribeOptions(app, options);
    // Without this, the first unknown argument would throw CLI11's extras error; kept as extras,
    // the arguments can be reported below with a clearer message.
    app.allow_extras();  // left over arguments are named below, one at a time
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // the parser pops from the back
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Validator messages and CLI11's own errors alike reach the caller as UsageError carrying
        // CLI11's text.
        throw UsageError(e.what());
    }
    // Only the first leftover argument is named, even when several remain.
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty())
        throw UsageError("unknown option '" + extras.front() + "'");
    // This rule spans two options, so it can only be checked once all of them are parsed.
    if (options.reasons && options.outDir.empty()) throw UsageError("--reasons: draws the maps of --out DIR, which is missing");
    return options;
}

// A separate App is built over a throwaway DemoOptions, so the defaults it prints are the struct's
// initial values, not any values parsed earlier.
std::string UsageText() {
    DemoOptions options;
    CLI::App app("", "cullkit-demo");
    DescribeOptions(app, options);
    return app.help();
}

}  // namespace cullkit_demo

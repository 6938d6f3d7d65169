#include "options.h"

#include <charconv>
#include <limits>

namespace cullkit_demo {

namespace {

// A whole decimal number in [low, high]; anything else (a sign, a fraction, trailing text,
// overflow) is a usage error naming the option.
template <class T>
T ParseCount(const std::string& option, const std::string& text, T low, T high) {
    const auto fail = [&](const std::string& why) {
        throw UsageError("option " + option + " " + why + " (got '" + text + "')");
    };
    if (text.empty()) fail("needs a number");
    if (text[0] == '-') fail("must not be negative");
    if (text[0] == '+') fail("takes a plain number");
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc::result_out_of_range) fail("is out of range");
    if (error != std::errc() || stop != end) fail("needs a whole number");
    if (value < static_cast<unsigned long long>(low) || value > static_cast<unsigned long long>(high))
        fail("must lie in " + std::to_string(low) + ".." + std::to_string(high));
    return static_cast<T>(value);
}

}  // namespace

DemoOptions ParseOptions(const std::vector<std::string>& arguments) {
    DemoOptions options;
    for (size_t k = 0; k < arguments.size(); ++k) {
        std::string name = arguments[k];
        std::string value;
        bool hasValue = false;
        if (name.rfind("--", 0) == 0) {
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name.resize(equals);
                hasValue = true;
            }
        }
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        const bool takesValue = name == "--lib" || name == "--instances" || name == "--seed" || name == "--frames" ||
                                name == "--workers" || name == "--out" || name == "--json" || name == "--map-size" ||
                                name == "--capture";
        if (!takesValue) throw UsageError("unknown option '" + arguments[k] + "'");
        if (!hasValue) {
            if (k + 1 >= arguments.size()) throw UsageError("option " + name + " needs a value");
            value = arguments[++k];
        }
        if (name == "--lib") {
            if (value.empty()) throw UsageError("option --lib needs a path");
            options.libraryPath = value;
        } else if (name == "--instances") {
            options.instances = ParseCount<int32_t>(name, value, 0, kMaxInstances);
        } else if (name == "--seed") {
            options.seed = ParseCount<uint32_t>(name, value, 0, std::numeric_limits<uint32_t>::max());
        } else if (name == "--frames") {
            options.frames = ParseCount<int>(name, value, 1, kMaxFrames);
        } else if (name == "--workers") {
            options.workers = ParseCount<int>(name, value, 1, kMaxWorkers);
        } else if (name == "--out") {
            if (value.empty()) throw UsageError("option --out needs a folder");
            options.outDir = value;
        } else if (name == "--json") {
            if (value.empty()) throw UsageError("option --json needs a file name");
            options.jsonPath = value;
        } else if (name == "--capture") {
            if (value.empty()) throw UsageError("option --capture needs a folder");
            options.captureDir = value;
        } else if (name == "--map-size") {
            options.mapSize = ParseCount<int>(name, value, kMinMapSize, kMaxMapSize);
        }
    }
    return options;
}

std::string UsageText() {
    return "Usage: cullkit-demo [options]\n"
           "\n"
           "Generates a city, flies a camera through it and culls every frame twice through the\n"
           "cullkit library: the camera view and the sun's four shadow cascades, on worker threads\n"
           "with work stealing. The visible instances of each view are then put in draw order by the\n"
           "library's block sort and block merge and checked against std::sort.\n"
           "\n"
           "Options:\n"
           "  --lib PATH        the library to load (default: libcullkit.so beside this program,\n"
           "                    else the one this program was built with)\n"
           "  --instances N     live instances in the city, 0.." + std::to_string(kMaxInstances) + " (default 200000)\n"
           "  --seed S          scene seed, 0..4294967295 (default 1); a seed always gives the same city\n"
           "  --frames N        frames along the camera path, 1.." + std::to_string(kMaxFrames) + " (default 8)\n"
           "  --workers N       worker threads, 1.." + std::to_string(kMaxWorkers) + " (default: one per hardware thread)\n"
           "  --out DIR         write pictures there: a map per view and frame, and a chart (PNG)\n"
           "  --map-size N      side of the maps in pixels, " + std::to_string(kMinMapSize) + ".." +
           std::to_string(kMaxMapSize) + " (default 1024)\n"
           "  --json FILE       write every number of the report to FILE as JSON\n"
           "  --capture DIR     write a capture of every job run there (camera_frameNN.cap, light_frameNN.cap),\n"
           "                    to run again with cullkit-replay\n"
           "  -h, --help        show this text\n"
           "\n"
           "Exit codes:\n"
           "  0  done, every job ran and every draw order matched std::sort\n"
           "  1  unexpected error, such as running out of memory\n"
           "  2  usage error: unknown option, missing, negative or malformed value\n"
           "  3  I/O error: the output or capture folder or the report file cannot be written\n"
           "  4  library error: it does not load or initialise, a job failed, a draw order differs\n";
}

}  // namespace cullkit_demo

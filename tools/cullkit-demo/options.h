// Command line of cullkit-demo: what to load, how big a city, how many frames and workers, and
// where the pictures and the machine-readable report go.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cullkit_demo {

// Exit codes, also listed by --help.
enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1, // anything unforeseen, such as running out of memory
    kExitUsage = 2,    // unknown option, missing or malformed value
    kExitIo = 3,       // output folder or report file cannot be written
    kExitLibrary = 4,  // the library does not load or initialise, a job fails, a sort disagrees
};

inline constexpr int32_t kMaxInstances = 20'000'000;
inline constexpr int kMaxFrames = 1000;
inline constexpr int kMaxWorkers = 256;
inline constexpr int kMaxLocalLights = 64;
inline constexpr int kMinMapSize = 256, kMaxMapSize = 4096;

struct DemoOptions {
    std::string libraryPath;  // empty: libcullkit.so beside the executable, else the build's product
    int32_t instances = 200'000;
    uint32_t seed = 1;
    int frames = 8;
    int workers = 0;  // 0: one per hardware thread
    std::string outDir;    // empty: no pictures
    std::string jsonPath;  // empty: no machine-readable report
    std::string captureDir;  // empty: no captures; else one capture file per view and frame
    int mapSize = 1024;    // side of the map pictures in pixels
    // The host's occlusion test: "depth" (the city drawn into a depth buffer per view and frame),
    // "towers" (the towers alone, tested box against box) or "off" (no test: the library's time alone).
    std::string occlusion = "depth";
    // Local lights whose shadow views a frame culls beside the camera and the sun.
    int localLights = 0;
    bool reasons = false;  // maps colour hidden instances by the test that hid them
    bool progress = false; // draw a progress bar on stderr (main turns it on for a terminal)
    bool help = false;
};

// A malformed command line; what() says what is wrong, for the user.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses argv[1..argc-1]. Options take their value as the next argument or after '='.
DemoOptions ParseOptions(const std::vector<std::string>& arguments);
std::string UsageText();

}  // namespace cullkit_demo

// cullkit-demo: culls a generated city through the cullkit library, frame by frame, and reports
// what each view drew, how fast, and whether the library's sort agrees with std::sort.
//
// Every failure ends in its documented exit code with a message whose first line names the file or
// the option; no exception leaves main.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cullkit_host/capture.h"
#include "demo.h"
#include "options.h"

namespace {

using namespace cullkit_demo;

// Opening a FIFO for writing waits until some process reads it, possibly forever. A report path
// that is a FIFO without a reader is refused instead; one with a reader (a shell's process
// substitution) is written as any file. The probe's write end stays open until the run is over:
// closing it would hand the reader the end of the stream before the report is written.
struct HeldWriter {
    int fd = -1;
    ~HeldWriter() {
        if (fd >= 0) close(fd);
    }
};

bool RefuseUnreadFifo(const std::string& path, const char* option, std::ostream& err, HeldWriter& held) {
    if (path.empty()) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            held.fd = fd;
        } else {
            close(fd);
        }
        return false;
    }
    if (errno != ENXIO) return false;  // not a FIFO without a reader: the run reports it where it writes
    err << "cullkit-demo: " << path << ": cannot write the report (" << option << "): a FIFO that no process reads\n";
    return true;
}

int Main(const std::vector<std::string>& arguments, DemoOptions& options) {
    try {
        options = ParseOptions(arguments);
    } catch (const UsageError& e) {
        std::cerr << "cullkit-demo: " << e.what() << "\nTry 'cullkit-demo --help'.\n";
        return kExitUsage;
    }
    if (options.help) {
        std::cout << UsageText();
        return kExitOk;
    }
    HeldWriter heldReport;
    if (RefuseUnreadFifo(options.jsonPath, "--json", std::cerr, heldReport)) return kExitIo;
    options.progress = isatty(STDERR_FILENO) != 0;
    return RunDemo(options, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    DemoOptions options;
    try {
        return Main(std::vector<std::string>(argv + 1, argv + argc), options);
    } catch (const cullkit_host::CaptureWriteError& e) {
        std::cerr << "cullkit-demo: " << e.path() << ": cannot write the capture (--capture): " << e.what() << "\n";
        return kExitIo;
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "cullkit-demo: " << e.path1().string() << ": " << e.code().message() << " (" << e.what() << ")\n";
        return kExitIo;
    } catch (const std::bad_alloc&) {
        std::cerr << "cullkit-demo: out of memory with --instances " << options.instances << " and --map-size "
                  << options.mapSize << "\n";
        return kExitInternal;
    } catch (const std::exception& e) {
        std::cerr << "cullkit-demo: unexpected error: " << e.what() << "\n";
        return kExitInternal;
    } catch (...) {
        std::cerr << "cullkit-demo: unexpected error\n";
        return kExitInternal;
    }
}

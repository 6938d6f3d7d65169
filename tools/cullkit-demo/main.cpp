// cullkit-demo: culls a generated city through the cullkit library, frame by frame, and reports
// what each view drew, how fast, and whether the library's sort agrees with std::sort.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "demo.h"
#include "options.h"

int main(int argc, char** argv) {
    using namespace cullkit_demo;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    DemoOptions options;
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
    options.progress = isatty(STDERR_FILENO) != 0;
    try {
        return RunDemo(options, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "cullkit-demo: unexpected error: " << e.what() << "\n";
        return kExitInternal;
    }
}

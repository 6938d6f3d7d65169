// The demo run: load the library, generate the city, cull and sort every frame's views, report.
#pragma once

#include <ostream>
#include <string>

#include "options.h"
#include "report.h"

namespace cullkit_demo {

// Runs the demo as `options` say: the report goes to `out`, errors and the progress bar to `err`.
// Returns the exit code (ExitCode). When `report` is given it receives everything reported.
int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err, DemoReport* report = nullptr);

// libcullkit.so beside the running program when there is one, else the product of this build.
std::string DefaultLibraryPath();

// File names of the pictures in the output folder.
std::string MapFileName(const std::string& view, int frame, int frameCount);
inline constexpr const char* kChartFileName = "visible_per_frame.png";

}  // namespace cullkit_demo

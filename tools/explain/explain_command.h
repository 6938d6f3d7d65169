// The --explain and --picture modes of cullkit-replay.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cullkit_host/capture.h"
#include "cullkit_host/exports.h"
#include "explain.h"

namespace cullkit_explain {

// Exit codes of the mode, alike in meaning to the replay's.
enum ExplainExit {
    kExplainSame = 0,            // explained; the product writes the traced build's bytes
    kExplainProductDiffers = 1,  // the product's bytes differ from the traced build's
    kExplainFailed = 2,          // the traced run raised: instances after the failure are not explained
    kExplainBadFile = 3,         // also a picture that cannot be written
    kExplainUsage = 4,           // also a key that is not an instance of the capture
};

struct ExplainCommand {
    std::string file;
    std::string library;
    bool explain = false;       // print explanations (else only the picture)
    std::vector<int32_t> keys;  // empty: every instance
    bool json = false;
    std::string picture;
    int pictureSize = 1024;
    std::string title;
    cullkit_host::ReplayLimits limits;  // a capture whose explanation would need more is refused whole
};

// "all", or instance keys separated by commas. False with the reason in `error`.
bool ParseKeys(const std::string& text, std::vector<int32_t>& keys, bool& all, std::string& error);

// The exit code a run of the traced build gives: failed beats differing.
int ExplainExitCode(const ExplainRun& run);

// The lines --explain prints before the instances (the traced run's exceptions) and after them
// (whether the product `library` agrees, the replay's notes). One instance's report is the head,
// its ExplainText and the tail.
std::string ExplainRunHead(const ExplainRun& run);
std::string ExplainRunTail(const ExplainRun& run, const std::string& library);

// `product` is initialised. Prints the explanations (text or JSON, one instance at a time) and
// draws the picture. Throws CaptureLimitError, before running anything, for a capture whose
// explanation would exceed `command.limits`.
int RunExplainCommand(const ExplainCommand& command, const cullkit_host::CaptureFile& file,
                      const cullkit_host::Exports& product);

}  // namespace cullkit_explain

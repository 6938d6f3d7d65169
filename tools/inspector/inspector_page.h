// cullkit-replay FILE --html OUT.html [--against B.cap]: one self-contained page that shows a
// captured view from above, every instance coloured by the test that hid it, with each instance's
// explanation (the words of --explain KEY) a click away. With a second capture of the same kind
// of view, the instances whose output bytes differ are highlighted and listed.
#pragma once

#include <cstdint>
#include <string>

#include "cullkit_host/capture.h"
#include "cullkit_host/exports.h"

namespace cullkit_inspector {

struct InspectorCommand {
    std::string file;     // the capture, as named on the command line
    std::string against;  // the second capture, or empty
    std::string library;  // the product library, as named in the explanations
    std::string out;      // the page
    cullkit_host::ReplayLimits limits;  // --max-memory and --max-ranges: a page over either is refused whole
};

// Instances per compressed block of explanation texts: the page unpacks one block per click.
inline constexpr int32_t kTextsPerBlock = 512;

// `product` is initialised; `against` is null without --against. Writes the page and returns the
// exit code --explain all would (the worse of the two captures'), 3 when the page cannot be
// written or explaining the captures would go over a cap of `limits` (checked for both captures
// before either is run), 4 when the captures are not views of one kind. Messages go to stderr, their first line naming the file or the option.
int RunInspectorCommand(const InspectorCommand& command, const cullkit_host::CaptureFile& file,
                        const cullkit_host::CaptureFile* against, const cullkit_host::Exports& product);

}  // namespace cullkit_inspector

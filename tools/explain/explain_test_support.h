// The two libraries the explanation tests run: the product given on the command line, and the
// traced build linked into the test, both initialised once.
#pragma once

#include <memory>
#include <string>

#include "cullkit_host/exports.h"

namespace cullkit_explain {

struct ExplainTestLibraries {
    bool ok = false;
    std::string error;
    std::unique_ptr<cullkit_host::LoadedLibrary> product;
    cullkit_host::Exports traced;
};

const ExplainTestLibraries& Libraries();

}  // namespace cullkit_explain

// The visibility job in the reference host's guard-page mode: every buffer flush against an
// inaccessible page, disposed buffers released. Each scenario names what it lays and what must
// follow; a library that reads a byte before its access's checks, past a buffer, or of a view the
// rules do not reach ends the process instead. The same scenarios run on the library linked into
// the unit tests (at every processor level), on the Linux product and on the Windows DLL under
// wine, whose outcome lines must be equal.
#pragma once

#include <string>
#include <vector>

#include "cullkit_host/exports.h"
#include "cullkit_host/scene.h"

namespace cullkit_test {

struct GuardOutcome {
    std::string name;
    std::string outcome;  // "ok", or "type: message" and the occlusion calls made
    bool passed = false;  // the outcome is the one the scenario requires
    std::string expected;
};

// A small view every instance of which reaches every view with a safety handle: view type 4 with
// every view bit set, the instance bit and the cross-fade bit appended with mesh LOD fades, one
// split that keeps everything, a split sphere with a receiver plane, a LOD group for every renderer
// and mesh LODs computed from the box, and an occlusion test that answers "visible".
cullkit_host::VisibilityJobInput ReachEverythingInput(int32_t instances);

// Runs every scenario through `exports` (already initialised) on one worker, in ranges of 32.
std::vector<GuardOutcome> RunGuardScenarios(const cullkit_host::Exports& exports);

}  // namespace cullkit_test

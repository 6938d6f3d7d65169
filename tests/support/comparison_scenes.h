// Deterministic scenes run through a product library on several workers, summarised as digests:
// the Linux library and the Windows DLL (under wine) must print the same lines. Everything is
// generated with integer arithmetic and correctly rounded float operations only, so both builds
// of this file lay bit-identical inputs.
#pragma once

#include <string>
#include <vector>

#include "cullkit_host/exports.h"
#include "cullkit_host/scene.h"

namespace cullkit_test {

struct Digest {
    std::string name;
    std::string value;  // hex digest of the outputs, or the exception as "type: message"
};

// A city-like scene of `count` instances with every renderer flag, LOD groups (one with a forced
// mask, one level with the progress encoding), mesh LODs, gapped instance keys in shuffled job
// order; a camera view with one split, or (light) a 4-split shadow view with split spheres,
// receiver planes and the instance bit appended.
cullkit_host::VisibilityJobInput ComparisonSceneInput(uint64_t seed, int32_t count, bool light);

// Runs every comparison scene through `exports` (already initialised) on `workers` threads.
std::vector<Digest> RunComparisonScenes(const cullkit_host::Exports& exports, int workers);

}  // namespace cullkit_test

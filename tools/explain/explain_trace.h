// Where the traced rules' events go: the explanation of the instance being processed, or nowhere
// for instances nobody asked about.
#pragma once

#include <cstdint>
#include <vector>

#include "explain.h"

namespace cullkit_explain {

struct TraceSink {
    std::vector<int32_t> slotOfJob;  // job index -> position in `out`, -1: not asked for
    std::vector<Explanation>* out = nullptr;
    Explanation* current = nullptr;

    void Begin(int32_t jobIndex) {
        current = nullptr;
        if (jobIndex < 0 || static_cast<size_t>(jobIndex) >= slotOfJob.size() || slotOfJob[jobIndex] < 0) return;
        current = &(*out)[static_cast<size_t>(slotOfJob[jobIndex])];
        *current = Explanation{};
    }
};

// The sink the traced library reports to while it runs; null: events are dropped.
void SetTraceSink(TraceSink* sink);

}  // namespace cullkit_explain

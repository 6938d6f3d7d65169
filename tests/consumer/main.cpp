// Loads the installed product through the installed host and sorts a small array with it.
#include <cstdio>

#include "cullkit_host/exports.h"
#include "cullkit_host/runtime.h"

int main() {
    std::string error;
    // Load returns an empty handle when the library cannot be opened, and error then holds the
    // reason printed below.
    auto library = cullkit_host::LoadedLibrary::Load(CULLKIT_PRODUCT, error);
    if (!library) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    // Any nonzero result from InitializeLibrary counts as failure and ends the run with exit code
    // 1.
    if (cullkit_host::InitializeLibrary(library->exports())) return std::fprintf(stderr, "init failed\n"), 1;
    int32_t values[6] = {5, -1, 3, 9, 0, 2};
    CullkitBlockSortRecord record{};
    record.values = values;
    record.length = 6;
    // A block width equal to the length puts all six values in one block.
    record.blockWidth = 6;
    cullkit_host::JobRun run;
    run.job = cullkit_host::JobId::BlockSortA;
    run.record = &record;
    run.count = 1;
    if (!cullkit_host::RunJob(library->exports(), run).ok()) return std::fprintf(stderr, "sort failed\n"), 1;
    for (int32_t v : values) std::printf("%d ", v);
    std::printf("\n");
    // Each neighbouring pair is compared, so equal values pass; the expected output is -1 0 2 3 5
    // 9.
    for (int k = 1; k < 6; ++k)
        if (values[k - 1] > values[k]) return std::fprintf(stderr, "not sorted\n"), 1;
    return 0;
}

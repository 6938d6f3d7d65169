// The product library the benchmarks drive, and the options every benchmark binary shares.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_common.h"
#include "cullkit_host/runtime.h"

namespace cullkit_bench {

namespace {
bool g_smoke = false;
const char* g_library = CULLKIT_PRODUCT_PATH;
}  // namespace

bool Smoke() { return g_smoke; }
void SetSmoke() { g_smoke = true; }
void SetLibrary(const char* path) { g_library = path; }

const cullkit_host::Exports& Product() {
    static std::unique_ptr<cullkit_host::LoadedLibrary> library = [] {
        std::string error;
        auto loaded = cullkit_host::LoadedLibrary::Load(g_library, error);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        if (cullkit_host::InitializeLibrary(loaded->exports())) {
            std::fprintf(stderr, "cannot initialise %s\n", g_library);
            std::exit(1);
        }
        return loaded;
    }();
    return library->exports();
}

}  // namespace cullkit_bench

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
const char* g_avx2Library = nullptr;

// Loads the library at path and initialises it, printing the error and exiting with status 1 if
// either step fails, so callers always get a loaded library.
std::unique_ptr<cullkit_host::LoadedLibrary> LoadAndInitialise(const char* path) {
    std::string error;
    auto loaded = cullkit_host::LoadedLibrary::Load(path, error);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    // A true (nonzero) answer from InitializeLibrary counts as failure here.
    if (cullkit_host::InitializeLibrary(loaded->exports())) {
        std::fprintf(stderr, "cannot initialise %s\n", path);
        std::exit(1);
    }
    return loaded;
}
}  // namespace

bool Smoke() { return g_smoke; }
void SetSmoke() { g_smoke = true; }
void SetLibrary(const char* path) { g_library = path; }
void SetAvx2Library(const char* path) { g_avx2Library = path; }

const cullkit_host::Exports& Product() {
    // A function-local static, so it loads once, on the first call; SetLibrary after that has no
    // effect.
    static std::unique_ptr<cullkit_host::LoadedLibrary> library = LoadAndInitialise(g_library);
    return library->exports();
}

const cullkit_host::Exports* Avx2Product() {
    // With no AVX2 build given this answers null and loads nothing; otherwise the static below
    // loads that build once.
    if (g_avx2Library == nullptr) return nullptr;
    static std::unique_ptr<cullkit_host::LoadedLibrary> library = LoadAndInitialise(g_avx2Library);
    return &library->exports();
}

}  // namespace cullkit_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cullkit_host/runtime.h"

namespace cullkit_bench {

namespace {
bool g_smoke = false;
}

bool Smoke() { return g_smoke; }

const cullkit_host::Exports& Product() {
    static std::unique_ptr<cullkit_host::LoadedLibrary> library = [] {
        std::string error;
        auto loaded = cullkit_host::LoadedLibrary::Load(CULLKIT_PRODUCT_PATH, error);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        if (cullkit_host::InitializeLibrary(loaded->exports())) {
            std::fprintf(stderr, "cannot initialise %s\n", CULLKIT_PRODUCT_PATH);
            std::exit(1);
        }
        return loaded;
    }();
    return library->exports();
}

}  // namespace cullkit_bench

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--smoke") == 0)
            cullkit_bench::g_smoke = true;
        else
            args.push_back(argv[k]);
    }
    static char minTime[] = "--benchmark_min_time=0";
    if (cullkit_bench::g_smoke) args.push_back(minTime);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    cullkit_bench::RegisterSortBenchmarks();
    cullkit_bench::RegisterVisibilityBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "cullkit_host/exports.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace cullkit_host {

std::array<std::string, 17> ExportNames() {
    std::array<std::string, 17> names;
    int k = 0;
    names[k++] = CULLKIT_EXPORT_INITIALIZE;
    names[k++] = CULLKIT_EXPORT_SETUP_EXTRA;
    for (const char* job : kJobNames) names[k++] = std::string(CULLKIT_EXTERNALS_PREFIX) + job;
    for (const char* job : kJobNames) names[k++] = std::string(CULLKIT_STATICS_PREFIX) + job;
    for (const char* job : kJobNames) names[k++] = job;
    return names;
}

namespace {

void* FindSymbol(void* handle, const std::string& name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name.c_str()));
#else
    return dlsym(handle, name.c_str());
#endif
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadedLibrary::Load(const std::string& path, std::string& error) {
    std::unique_ptr<LoadedLibrary> library(new LoadedLibrary());
#if defined(_WIN32)
    library->handle_ = LoadLibraryA(path.c_str());
    if (library->handle_ == nullptr) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
#else
    library->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle_ == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
#endif
    const auto names = ExportNames();
    void* found[17];
    for (int k = 0; k < 17; ++k) {
        found[k] = FindSymbol(library->handle_, names[k]);
        if (found[k] == nullptr) {
            error = "export \"" + names[k] + "\" is missing from " + path;
            return nullptr;
        }
    }
    Exports& e = library->exports_;
    e.initialize = reinterpret_cast<CullkitInitializeFn>(found[0]);
    e.setupExtra = reinterpret_cast<CullkitSetupExtraFn>(found[1]);
    for (int j = 0; j < CULLKIT_JOB_COUNT; ++j) {
        e.externals[j] = reinterpret_cast<CullkitInitializeExternalsFn>(found[2 + j]);
        e.statics[j] = reinterpret_cast<CullkitInitializeStaticsFn>(found[7 + j]);
        e.jobs[j] = reinterpret_cast<CullkitJobEntryFn>(found[12 + j]);
    }
    return library;
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

}  // namespace cullkit_host

#include "cullkit_host/exports.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace cullkit_host {

std::array<std::string, CULLKIT_EXPORT_COUNT> ExportNames() {
    return {
#define CULLKIT_HOST_EXPORT_NAME(kind, job, name) name,
        CULLKIT_EXPORT_LIST(CULLKIT_HOST_EXPORT_NAME)
#undef CULLKIT_HOST_EXPORT_NAME
    };
}

bool Exports::Store(std::string_view kind, std::string_view job, void* address) {
    if (job.empty()) {
        if (kind == "Initialize") initialize = reinterpret_cast<CullkitInitializeFn>(address);
        else if (kind == "SetupExtra") setupExtra = reinterpret_cast<CullkitSetupExtraFn>(address);
        else return false;
        return true;
    }
    static constexpr std::string_view kJobIds[] = {
#define CULLKIT_HOST_JOB_ID_TEXT(id, ...) #id,
        CULLKIT_JOB_LIST(CULLKIT_HOST_JOB_ID_TEXT, )
#undef CULLKIT_HOST_JOB_ID_TEXT
    };
    int j = 0;
    while (j < CULLKIT_JOB_COUNT && kJobIds[j] != job) ++j;
    if (j == CULLKIT_JOB_COUNT) return false;
    if (kind == "InitializeExternals") externals[j] = reinterpret_cast<CullkitInitializeExternalsFn>(address);
    else if (kind == "InitializeStatics") statics[j] = reinterpret_cast<CullkitInitializeStaticsFn>(address);
    else if (kind == "JobEntry") jobs[j] = reinterpret_cast<CullkitJobEntryFn>(address);
    else return false;
    return true;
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
    struct Row {
        const char* kind;
        const char* job;
        const char* name;
    };
    static constexpr Row kRows[] = {
#define CULLKIT_HOST_EXPORT_ROW(kind, job, name) {#kind, #job, name},
        CULLKIT_EXPORT_LIST(CULLKIT_HOST_EXPORT_ROW)
#undef CULLKIT_HOST_EXPORT_ROW
    };
    for (const Row& row : kRows) {
        void* address = FindSymbol(library->handle_, row.name);
        if (address == nullptr) {
            error = std::string("export \"") + row.name + "\" is missing from " + path;
            return nullptr;
        }
        if (!library->exports_.Store(row.kind, row.job, address)) {
            error = std::string("export \"") + row.name + "\" has no place among the bound exports";
            return nullptr;
        }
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

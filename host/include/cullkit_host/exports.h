// The 17 exports of a cullkit library, bound by name: from a product file (dlopen / LoadLibrary)
// or from the library linked into the same program (test builds under sanitizers).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "cullkit/cullkit.h"

namespace cullkit_host {

// Jobs in the order burst.initialize binds them.
enum class JobId : int {
#define CULLKIT_HOST_JOB_ID(job, ...) job,
    CULLKIT_JOB_LIST(CULLKIT_HOST_JOB_ID, )
#undef CULLKIT_HOST_JOB_ID
};

inline constexpr std::array<const char*, CULLKIT_JOB_COUNT> kJobNames = {
#define CULLKIT_HOST_JOB_NAME(job, kind, entryName, ...) entryName,
    CULLKIT_JOB_LIST(CULLKIT_HOST_JOB_NAME, )
#undef CULLKIT_HOST_JOB_NAME
};

// All 17 export names, in the order of the header's export list.
std::array<std::string, CULLKIT_EXPORT_COUNT> ExportNames();

struct Exports {
    CullkitInitializeFn initialize = nullptr;
    CullkitSetupExtraFn setupExtra = nullptr;
    std::array<CullkitInitializeExternalsFn, CULLKIT_JOB_COUNT> externals{};
    std::array<CullkitInitializeStaticsFn, CULLKIT_JOB_COUNT> statics{};
    std::array<CullkitJobEntryFn, CULLKIT_JOB_COUNT> jobs{};

    CullkitJobEntryFn job(JobId id) const { return jobs[static_cast<int>(id)]; }

    // Stores the address of one export, given by its row of the header's export list: `kind` as
    // the list names it, `job` the job's identifier (CULLKIT_JOB_LIST), empty for the
    // library-wide exports. Answers false for a kind or job the list does not have.
    bool Store(std::string_view kind, std::string_view job, void* address);
};

// A loaded product file. Unloads on destruction.
class LoadedLibrary {
public:
    // Loads the file and binds every export; on failure answers null and says why in `error`.
    static std::unique_ptr<LoadedLibrary> Load(const std::string& path, std::string& error);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const Exports& exports() const { return exports_; }

private:
    LoadedLibrary() = default;
    void* handle_ = nullptr;
    int descriptor_ = -1;  // the file it was loaded from, kept open while loaded (not on Windows)
    Exports exports_;
};

// The exports of the library linked into this program (target cullkit_host_linked).
Exports LinkedExports();

}  // namespace cullkit_host

// The 17 exports of a cullkit library, bound by name: from a product file (dlopen / LoadLibrary)
// or from the library linked into the same program (test builds under sanitizers).
#pragma once

#include <array>
#include <memory>
#include <string>

#include "cullkit/cullkit.h"

namespace cullkit_host {

// Jobs in the order burst.initialize binds them.
enum class JobId : int { BlockSortA = 0, BlockSortB = 1, InstanceVisibility = 2, BlockMergeA = 3, BlockMergeB = 4 };

inline constexpr std::array<const char*, CULLKIT_JOB_COUNT> kJobNames = {
    CULLKIT_JOB_BLOCK_SORT_A, CULLKIT_JOB_BLOCK_SORT_B, CULLKIT_JOB_INSTANCE_VISIBILITY, CULLKIT_JOB_BLOCK_MERGE_A,
    CULLKIT_JOB_BLOCK_MERGE_B};

// All 17 export names, in a fixed order.
std::array<std::string, 17> ExportNames();

struct Exports {
    CullkitInitializeFn initialize = nullptr;
    CullkitSetupExtraFn setupExtra = nullptr;
    std::array<CullkitInitializeExternalsFn, CULLKIT_JOB_COUNT> externals{};
    std::array<CullkitInitializeStaticsFn, CULLKIT_JOB_COUNT> statics{};
    std::array<CullkitJobEntryFn, CULLKIT_JOB_COUNT> jobs{};

    CullkitJobEntryFn job(JobId id) const { return jobs[static_cast<int>(id)]; }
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
    Exports exports_;
};

// The exports of the library linked into this program (target cullkit_host_linked).
Exports LinkedExports();

}  // namespace cullkit_host

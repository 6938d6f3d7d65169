#include "cullkit_host/exports.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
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

#if !defined(_WIN32)
// A descriptor closed on every way out.
struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
    int Release() {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

// dlopen maps a shared object's segments from its file: a file cut short leaves mapped pages past
// its end, and the loader's first read there kills the process (SIGBUS). Answers why the open file
// cannot be loaded, or nothing when dlopen may judge it (files that are not 64-bit ELF it refuses
// by itself).
std::string WhyNotLoadable(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return std::generic_category().message(errno);
    if (S_ISDIR(status.st_mode)) return "it is a directory";
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    Elf64_Ehdr header;
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return {};
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return {};
    const std::string cut = "the file is cut short: " + std::to_string(size) + " bytes, ";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > size ||
        uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > size - header.e_phoff)
        return cut + "its program headers lie past the end";
    for (uint16_t k = 0; k < header.e_phnum; ++k) {
        Elf64_Phdr segment;
        if (pread(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + k * sizeof segment)) !=
            static_cast<ssize_t>(sizeof segment))
            return cut + "its program headers cannot be read";
        if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
            return cut + "segment " + std::to_string(k) + " needs " + std::to_string(segment.p_offset + segment.p_filesz);
    }
    return {};
}
#endif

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
    // Opened without blocking (a FIFO would wait for a writer), checked, and then that very file is
    // what the loader opens, through the descriptor's name.
    OpenFile file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        error = "cannot load " + path + ": " + std::generic_category().message(errno);
        return nullptr;
    }
    if (const std::string why = WhyNotLoadable(file.fd); !why.empty()) {
        error = "cannot load " + path + ": " + why;
        return nullptr;
    }
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.fd);
    const bool viaDescriptor = access(byDescriptor.c_str(), R_OK) == 0;
    library->handle_ = dlopen(viaDescriptor ? byDescriptor.c_str() : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle_ == nullptr) {
        const char* text = dlerror();
        std::string why = text ? text : "unknown error";
        if (why.rfind(byDescriptor + ": ", 0) == 0) why.erase(0, byDescriptor.size() + 2);
        error = "cannot load " + path + ": " + why;
        return nullptr;
    }
    // The descriptor stays open while the library is loaded: the loader knows a library by the
    // name it was opened under, and a second file opened after this one closed would get the same
    // descriptor number, so the same /proc/self/fd name, and dlopen would answer this library.
    if (viaDescriptor) library->descriptor_ = file.Release();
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
#if defined(_WIN32)
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
#else
    if (handle_ != nullptr) dlclose(handle_);
    if (descriptor_ >= 0) close(descriptor_);
#endif
}

}  // namespace cullkit_host

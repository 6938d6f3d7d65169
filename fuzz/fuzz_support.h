// Shared pieces of the fuzz targets and the seed corpus generator.
//
// Inputs are plain little-endian byte streams. A target describes its input once, as a Visit
// function over a plan struct; ByteReader fills a plan from fuzzer bytes (zeros once the bytes run
// out) and ByteWriter turns a plan back into bytes, so the committed seeds and the targets can never
// disagree about the layout.
//
// Properties are checked with FUZZ_CHECK, which prints what broke and aborts: libFuzzer then keeps
// the input as a crash artifact.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cullkit/cullkit.h"
#include "cullkit_host/exports.h"
#include "cullkit_host/guard_pages.h"
#include "cullkit_host/runtime.h"

#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s\n  ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace cullkit_fuzz {

// ---- Byte streams ----------------------------------------------------------------------------------

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    static constexpr bool kReading = true;

    // Copies `count` bytes; past the end of the input the rest is zero.
    void Bytes(void* destination, size_t count) {
        const size_t n = count < size_ ? count : size_;
        if (n > 0) std::memcpy(destination, data_, n);
        if (n < count) std::memset(static_cast<uint8_t*>(destination) + n, 0, count - n);
        data_ += n;
        size_ -= n;
    }
    template <class T>
    void Value(T& value) {
        Bytes(&value, sizeof value);
    }
    // A count of at most `max`: a 16-bit number folded into 0 .. max.
    void Count(uint32_t& count, uint32_t max) {
        uint16_t raw = 0;
        Value(raw);
        count = raw % (max + 1);
    }
    void Vector(std::vector<uint8_t>& bytes, size_t count) {
        bytes.resize(count);
        Bytes(bytes.data(), count);
    }

private:
    const uint8_t* data_;
    size_t size_;
};

class ByteWriter {
public:
    static constexpr bool kReading = false;

    void Bytes(const void* source, size_t count) {
        const auto* s = static_cast<const uint8_t*>(source);
        bytes_.insert(bytes_.end(), s, s + count);
    }
    template <class T>
    void Value(const T& value) {
        Bytes(&value, sizeof value);
    }
    void Count(const uint32_t& count, uint32_t max) {
        if (count > max) {
            std::fprintf(stderr, "seed count %u above the format's limit %u\n", count, max);
            std::abort();
        }
        Value(static_cast<uint16_t>(count));
    }
    void Vector(const std::vector<uint8_t>& bytes, size_t count) {
        if (bytes.size() != count) {
            std::fprintf(stderr, "seed vector of %zu bytes where %zu are laid\n", bytes.size(), count);
            std::abort();
        }
        Bytes(bytes.data(), count);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// ---- Host buffers ----------------------------------------------------------------------------------

// CULLKIT_FUZZ_GUARD_PAGES=1 (scripts/fuzz sets it) lays every host buffer flush against an
// inaccessible page (cullkit_host/guard_pages.h) instead of in a heap block: a read or write one
// byte past a buffer then faults at once, also where AddressSanitizer's redzone would be skipped
// by a wide access that lands on another block. Read once per process.
inline bool GuardPagesMode() {
    static const bool on = [] {
        const char* v = std::getenv("CULLKIT_FUZZ_GUARD_PAGES");
        return v != nullptr && v[0] != '\0' && v[0] != '0';
    }();
    return on;
}

// A host buffer of exactly `size` bytes in its own heap block, so that AddressSanitizer reports any
// access past either end (in the guard-page mode: flush against a guard page), with a copy of its
// contents to tell afterwards which bytes were written.
class HostBuffer {
public:
    HostBuffer() = default;
    explicit HostBuffer(const std::vector<uint8_t>& contents) : size_(contents.size()) {
        if (GuardPagesMode()) {
            guarded_ = cullkit_host::GuardedBlock(size_, cullkit_host::GuardEdge::End);
            data_ = guarded_.data();
        } else {
            data_ = static_cast<uint8_t*>(std::malloc(size_ > 0 ? size_ : 1));
        }
        if (size_ > 0) std::memcpy(data_, contents.data(), size_);
        before_ = contents;
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    HostBuffer(HostBuffer&& other) noexcept { *this = std::move(other); }
    HostBuffer& operator=(HostBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(before_, other.before_);
        std::swap(guarded_, other.guarded_);
        return *this;
    }
    ~HostBuffer() {
        if (guarded_.data() == nullptr) std::free(data_);
    }

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::vector<uint8_t>& before() const { return before_; }
    // First byte index in [from, to) that differs from the copy, or -1.
    long FirstChange(size_t from, size_t to) const {
        for (size_t k = from; k < to && k < size_; ++k)
            if (data_[k] != before_[k]) return static_cast<long>(k);
        return -1;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> before_;
    cullkit_host::GuardedBlock guarded_;  // the guard-page mode's pages
};

// ---- Failures --------------------------------------------------------------------------------------

inline bool IsLibraryTypeName(const std::string& name) {
    return name == CULLKIT_EXCEPTION_INDEX_OUT_OF_RANGE || name == CULLKIT_EXCEPTION_INVALID_OPERATION ||
           name == CULLKIT_EXCEPTION_ARGUMENT_NULL || name == CULLKIT_EXCEPTION_ASSERTION;
}

// Matches `text` against `form`, where each "%d" stands for a plain signed decimal (an optional
// minus, then digits without leading zeros) and collects the numbers.
inline bool MatchesForm(std::string_view text, std::string_view form, std::vector<int64_t>* numbers = nullptr) {
    if (numbers) numbers->clear();
    size_t t = 0;
    for (size_t f = 0; f < form.size();) {
        if (form.compare(f, 2, "%d") == 0) {
            bool negative = false;
            if (t < text.size() && text[t] == '-') {
                negative = true;
                ++t;
            }
            const size_t digits = t;
            while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
            if (t == digits || t - digits > 19) return false;
            if (text[digits] == '0' && t - digits > 1) return false;
            if (negative && t - digits == 1 && text[digits] == '0') return false;
            if (numbers) {
                // Accumulate negatively so the most negative value fits.
                int64_t value = 0;
                for (size_t k = digits; k < t; ++k) value = value * 10 - (text[k] - '0');
                numbers->push_back(negative ? value : -value);
            }
            f += 2;
        } else {
            if (t >= text.size() || text[t] != form[f]) return false;
            ++t;
            ++f;
        }
    }
    return t == text.size();
}

// What every failure that reaches the host must satisfy, whoever raised it: it came through a
// guard that restored the frame chain head the call began with. For failures the library raised
// (not a host check function): one of the four type names, a NUL-terminated message, and for a
// built message (anything but the constant texts in `constants`) the u16 length in front equal
// to the text's length; its frame was popped before the host's abort ran.
inline void CheckFailureProtocol(const cullkit_host::Failure& f, void* headBefore,
                                 const std::vector<std::string_view>& constants) {
    FUZZ_CHECK(f.headBefore == headBefore, "guard began with head %p, expected %p", f.headBefore, headBefore);
    FUZZ_CHECK(f.typePointer != nullptr && f.messagePointer != nullptr, "null exception text");
    if (f.raisedByHost) return;
    FUZZ_CHECK(IsLibraryTypeName(f.typeName), "unknown exception type name \"%s\"", f.typeName.c_str());
    FUZZ_CHECK(f.headAtAbort == headBefore, "frame chain head %p at the host abort, expected %p (%s: %s)",
               f.headAtAbort, headBefore, f.typeName.c_str(), f.message.c_str());
    bool constant = false;
    for (std::string_view c : constants) constant = constant || f.message == c;
    if (!constant)
        FUZZ_CHECK(f.lengthPrefix == f.message.size(), "built message of %zu characters carries length %u: %s",
                   f.message.size(), f.lengthPrefix, f.message.c_str());
}

// CULLKIT_FUZZ_VERBOSE=1 makes the targets print each input's outcome (for reading a seed or a
// crash input back: `CULLKIT_FUZZ_VERBOSE=1 build/fuzz/fuzz/<target> -runs=0 <files>`).
inline bool Verbose() {
    static const bool verbose = std::getenv("CULLKIT_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

inline void PrintOutcome(const char* what, const cullkit_host::RunReport& report) {
    if (!Verbose()) return;
    if (report.ok())
        std::fprintf(stderr, "[%s] ok\n", what);
    else
        std::fprintf(stderr, "[%s] %s%s: %s\n", what, report.failures[0].raisedByHost ? "host raised " : "",
                     report.failures[0].typeName.c_str(), report.failures[0].message.c_str());
}

// libFuzzer ends a run on any single malloc above its limit (-malloc_limit_mb, by default the
// 2048 MB rss limit), yet the merge of the largest defined length rightly asks for a 2 GiB scratch
// block. The fuzz host refuses tracked blocks above this cap instead, as an engine's allocator
// refuses what it cannot back, so such a request takes the job's path for a refused block. Well
// above the 16 KiB an input of at most 4,096 elements needs, and low enough that a null array with
// a large length costs no time in the allocator (at 256 MiB such inputs ran for seconds each).
inline constexpr int64_t kFuzzTrackedAllocationCap = int64_t{1} << 20;

// CULLKIT_FUZZ_LIBRARY=<product file> binds that file, loaded as an engine loads it, in place of
// the library linked into the target: to run an input against another build, such as one from
// before a fix (`CULLKIT_FUZZ_LIBRARY=/tmp/old/libcullkit.so build/asan/fuzz/<name>_replay FILE`).
// The targets' processor-level cap reaches only the linked library: a loaded one runs at the
// processor's own level. Read once per process.
inline const char* ProductPath() {
    static const char* path = [] {
        const char* v = std::getenv("CULLKIT_FUZZ_LIBRARY");
        return v != nullptr && v[0] != '\0' ? v : nullptr;
    }();
    return path;
}

// The library under test (the linked one, or ProductPath's), bound once per process with
// `resolver`; the host's tracked allocations capped at kFuzzTrackedAllocationCap.
inline const cullkit_host::Exports& BindLibrary(CullkitHostResolver resolver = &cullkit_host::ReferenceResolver) {
    static std::unique_ptr<cullkit_host::LoadedLibrary> product;
    static cullkit_host::Exports exports = [&] {
        cullkit_host::Exports e = cullkit_host::LinkedExports();
        if (ProductPath() != nullptr) {
            std::string error;
            product = cullkit_host::LoadedLibrary::Load(ProductPath(), error);
            if (!product) {
                std::fprintf(stderr, "loading %s failed: %s\n", ProductPath(), error.c_str());
                std::abort();
            }
            e = product->exports();
            std::fprintf(stderr, "fuzzing the product %s\n", ProductPath());
        }
        if (cullkit_host::InitializeLibrary(e, resolver)) {
            std::fprintf(stderr, "binding the library failed\n");
            std::abort();
        }
        cullkit_host::State().trackedAllocationCap = kFuzzTrackedAllocationCap;
        return e;
    }();
    return exports;
}

// The frame chain head a job starts from: an outer frame of the host's own (never dereferenced by
// the library), so a run that pops too much or too little shows as a different head afterwards.
struct alignas(16) OuterFrame {
    uint8_t bytes[176];
};

}  // namespace cullkit_fuzz

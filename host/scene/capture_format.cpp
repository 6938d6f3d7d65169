// The capture file: writing, reading and the checks that make a file safe to replay. Every count
// and size read from a file is held against the bytes that are actually left before anything is
// allocated, so a file can never make the reader allocate more than the file itself holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "capture_schema.h"
#include "cullkit_host/capture.h"

namespace cullkit_host {

using namespace capture_detail;

namespace {

// The eight bytes that open an encoded capture. DecodeCapture compares them byte for byte before
// it reads anything else from the file header.
constexpr uint8_t kMagic[8] = {'C', 'K', 'C', 'A', 'P', '\r', '\n', 0x1A};
// File header layout: 8 magic bytes, then a 16-bit major version at offset 8, a 16-bit minor
// version at 10, a 32-bit section count at 12, and a 64-bit total file size at 16. All fields are
// little-endian.
constexpr size_t kFileHeaderSize = 24;
// Section header layout: a 4-byte tag, 32-bit flags at +4, a 64-bit payload size at +8, a 32-bit
// payload checksum at +16, and a zero word at +20. The payload follows directly after it.
constexpr size_t kSectionHeaderSize = 24;
// Section flag: a reader that does not know the section must refuse the file.
constexpr uint32_t kSectionRequired = 1;

using Tag = std::array<char, 4>;
// Section tags are compared as whole four-char arrays. DecodeCapture keys a std::map by them,
// which orders them with std::array's lexicographic comparison.
constexpr Tag kJobTag = {'J', 'O', 'B', '_'};
constexpr Tag kRecordTag = {'R', 'E', 'C', 'D'};
constexpr Tag kBuffersTag = {'B', 'U', 'F', 'F'};
constexpr Tag kViewsTag = {'V', 'I', 'E', 'W'};
constexpr Tag kHandlesTag = {'H', 'N', 'D', 'L'};
constexpr Tag kWordsTag = {'W', 'O', 'R', 'D'};
constexpr Tag kOcclusionTag = {'O', 'C', 'C', 'L'};
constexpr Tag kResultTag = {'R', 'S', 'L', 'T'};

// Text from a file, safe to print: control and non-ASCII bytes escaped, long names cut.
std::string Printable(std::span<const char> text, size_t limit = 64) {
    // Each kept byte adds one character and each escaped byte adds four. A 70-byte name with no
    // special bytes prints its first 64 characters followed by "...".
    std::string out;
    for (size_t k = 0; k < text.size() && k < limit; ++k) {
        const auto u = static_cast<unsigned char>(text[k]);
        // Quote and backslash are escaped too, so the result can sit inside quotes in a message
        // without a name being able to close the quote early.
        if (u >= 0x20 && u < 0x7F && u != '\'' && u != '\\') {
            out += text[k];
        } else {
            // "\xFF" plus the terminator needs 5 bytes, so 8 is enough for any byte value.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

// The quote marks are added around the escaped text. Escaping the quote character itself keeps
// these marks unambiguous.
std::string TagText(const Tag& tag) { return "'" + Printable(tag) + "'"; }

// This reads errno at the moment of the call, so it must run before anything else can overwrite
// errno, such as another system call.
std::string ErrnoText() { return std::generic_category().message(errno); }

// ---- Writing ----------------------------------------------------------------------------------------

struct Writer {
    // Bytes accumulate here in file order. Every multi-byte writer below goes down to U8, low byte
    // first, so all integers come out little-endian.
    std::vector<uint8_t> out;
    void U8(uint8_t v) { out.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
    // The string is written as a 32-bit byte length with no terminator, then its raw bytes.
    // Reader::String reads the same shape back.
    void String(const std::string& s) {
        U32(static_cast<uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
};

// This appends one section header and its payload in the layout of kSectionHeaderSize. The
// checksum covers only the payload bytes; the header itself is not checksummed.
void PutSection(Writer& file, const Tag& tag, uint32_t flags, const Writer& payload) {
    for (char c : tag) file.U8(static_cast<uint8_t>(c));
    file.U32(flags);
    file.U64(payload.out.size());
    file.U32(CaptureChecksum(payload.out));
    file.U32(0);
    file.Bytes(payload.out);
}

// ---- Reading ----------------------------------------------------------------------------------------

// Reads the fields of one section payload; every read is checked against the section's end.
class Reader {
public:
    // fileOffset is the absolute file position of the payload's first byte. Because of it, every
    // error names a position in the whole file rather than one inside the section. The span is
    // only viewed and not copied, so the caller's bytes must outlive the Reader.
    Reader(std::span<const uint8_t> bytes, uint64_t fileOffset, std::string section)
        : bytes_(bytes), base_(fileOffset), section_(std::move(section)) {}

    uint64_t offset() const { return base_ + pos_; }
    // This cannot wrap, because Take never advances pos_ past the span's end.
    uint64_t left() const { return bytes_.size() - pos_; }

    [[noreturn]] void Fail(const std::string& what) const { Fail(what, offset()); }
    [[noreturn]] void Fail(const std::string& what, uint64_t at) const {
        throw CaptureFormatError("section " + section_ + ": " + what, at);
    }

    // The size check runs on the 64-bit n before any narrowing. So the casts to size_t below only
    // see values up to the span size, and a huge declared length fails here instead of being
    // truncated.
    std::span<const uint8_t> Take(uint64_t n, const std::string& what) {
        if (n > left())
            Fail(what + " needs " + std::to_string(n) + " bytes, the section has " + std::to_string(left()) + " left");
        const auto s = bytes_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return s;
    }
    uint8_t U8(const std::string& what) { return Take(1, what)[0]; }
    // Each fixed-width read takes its bytes through Take first. The Load helpers therefore only
    // ever see pointers with enough bytes behind them.
    uint32_t U32(const std::string& what) { return LoadU32(Take(4, what).data()); }
    int32_t I32(const std::string& what) { return static_cast<int32_t>(U32(what)); }
    uint64_t U64(const std::string& what) { return LoadU64(Take(8, what).data()); }
    std::string String(const std::string& what) {
        // The 32-bit length is itself taken from the section first. Then the contents must fit in
        // what is left, so a string can never be longer than its section.
        const uint32_t n = U32(what + " length");
        const auto s = Take(n, what);
        return std::string(s.begin(), s.end());
    }
    // A count of entries, each at least `minimum` bytes long: a count that cannot fit the bytes
    // left is refused before anything is allocated for it.
    uint32_t Count(const std::string& what, uint64_t minimum) {
        // The error points at the count field itself, not at the byte after it.
        const uint64_t at = offset();
        const uint32_t n = U32(what);
        // left() is measured after the count has been read, so only the bytes that can hold
        // entries are counted. With 100 bytes left and a minimum of 8, up to 12 entries pass; 13
        // is refused. minimum must be nonzero, because it divides here.
        if (n > left() / minimum)
            Fail(what + " " + std::to_string(n) + " cannot fit: entries of at least " + std::to_string(minimum) +
                     " bytes, " + std::to_string(left()) + " bytes left",
                 at);
        return n;
    }
    // Each Read* function calls this last, so padding or extra fields after the declared entries
    // make the file invalid instead of being silently ignored.
    void End() const {
        if (left() != 0) Fail(std::to_string(left()) + " bytes follow the last field");
    }

private:
    std::span<const uint8_t> bytes_;
    uint64_t base_;
    std::string section_;
    size_t pos_ = 0;
};

// headerOffset is where the section header starts in the file. The payload is a view into the
// caller's byte span and does not own its bytes.
struct SectionSpan {
    uint64_t headerOffset;
    std::span<const uint8_t> payload;
};

void ReadJob(Reader& r, CaptureFile& file) {
    // jobFileOffset is the position that later whole-record errors in ValidateCapture report, such
    // as a missing view or bad job parameters.
    file.jobFileOffset = r.offset();
    const uint64_t jobAt = r.offset();
    const uint32_t job = r.U32("job");
    // The job number is range-checked before it indexes kJobNames below. It is also checked before
    // RecordSizeOf and SchemaOf use the stored job.
    if (job >= CULLKIT_JOB_COUNT) r.Fail("unknown job " + std::to_string(job), jobAt);
    file.job = static_cast<JobId>(job);
    const uint64_t nameAt = r.offset();
    file.exportName = r.String("export name");
    // The export name must equal the stored name for this job number. A file whose two job fields
    // disagree is refused, not resolved in favour of either one.
    if (file.exportName != kJobNames[job])
        r.Fail("export name \"" + Printable(file.exportName) + "\" is not the name of job " + std::to_string(job), nameAt);
    file.indexCount = r.I32("index count");
    file.workers = r.I32("worker count");
    file.rangeSize = r.I32("range size");
    file.producer = r.String("producer");
    r.End();
}

void ReadBuffers(Reader& r, CaptureFile& file) {
    // The minimum entry is 8 bytes, for the 64-bit size field. A buffer may be empty, so its
    // contents add nothing to the minimum.
    const uint32_t count = r.Count("buffer count", 8);
    for (uint32_t b = 0; b < count; ++b) {
        CaptureBuffer buffer;
        buffer.fileOffset = r.offset();
        const std::string what = "buffer " + std::to_string(b);
        const uint64_t size = r.U64(what + " size");
        // The 64-bit size goes through Take, so a buffer cannot claim more bytes than its section
        // holds. The assignment copies the bytes out of the file span.
        const auto bytes = r.Take(size, what + " contents");
        buffer.bytes.assign(bytes.begin(), bytes.end());
        file.buffers.push_back(std::move(buffer));
    }
    r.End();
}

void ReadViews(Reader& r, CaptureFile& file) {
    // The minimum of 40 bytes is the fixed part of a view entry. That is a 4-byte name length,
    // four 32-bit fields and two 64-bit fields (32 bytes), plus the 4-byte list header length,
    // with an empty name and an empty header.
    const uint32_t count = r.Count("view count", 40);
    for (uint32_t v = 0; v < count; ++v) {
        CaptureView view;
        view.fileOffset = r.offset();
        const std::string what = "view " + std::to_string(v);
        view.name = r.String(what + " name");
        // The kind is cast without a range check here. ValidateViews later compares it with the
        // schema's kind for the same record offset, and the buffer index and counts are also
        // checked there.
        view.kind = static_cast<CaptureViewKind>(r.U32(what + " kind"));
        view.recordOffset = r.U32(what + " record offset");
        view.elementSize = r.U32(what + " element size");
        view.buffer = r.U32(what + " buffer");
        view.byteOffset = r.U64(what + " byte offset");
        view.elementCount = r.U64(what + " element count");
        const uint32_t headerSize = r.U32(what + " list header size");
        const auto header = r.Take(headerSize, what + " list header");
        view.listHeader.assign(header.begin(), header.end());
        file.views.push_back(std::move(view));
    }
    r.End();
}

void ReadHandles(Reader& r, CaptureFile& file) {
    // Each entry is two 32-bit fields, so 8 bytes.
    const uint32_t count = r.Count("handle count", 8);
    for (uint32_t h = 0; h < count; ++h) {
        CaptureHandle handle;
        handle.fileOffset = r.offset();
        handle.recordOffset = r.U32("handle " + std::to_string(h) + " record offset");
        handle.word = r.U32("handle " + std::to_string(h) + " word");
        file.handles.push_back(handle);
    }
    r.End();
}

void ReadWords(Reader& r, CaptureFile& file) {
    const uint32_t count = r.Count("word count", 4);
    // Count has already proved that count × 4 bytes are present, so no word read in this loop can
    // fail.
    for (uint32_t w = 0; w < count; ++w) file.words.push_back(r.U32("word"));
    r.End();
}

void ReadOcclusion(Reader& r, CaptureFile& file) {
    // Each answer is the raw box bytes plus one answer byte, so this is the smallest entry size.
    const uint32_t count = r.Count("answer count", sizeof(CullkitAABB) + 1);
    std::vector<CaptureOcclusionAnswer> answers;
    for (uint32_t a = 0; a < count; ++a) {
        CaptureOcclusionAnswer answer;
        const auto box = r.Take(sizeof answer.box, "box");
        std::copy(box.begin(), box.end(), answer.box);
        answer.answer = r.U8("answer");
        answers.push_back(answer);
    }
    // The answers are filled in a local vector and assigned at the end. A present section with
    // zero answers therefore still leaves an engaged, empty optional, which is different from an
    // absent section.
    file.occlusion = std::move(answers);
    r.End();
}

void ReadResult(Reader& r, CaptureFile& file) {
    CaptureResult result;
    result.fileOffset = r.offset();
    // A failure entry is at least 12 bytes: a 4-byte worker plus two 4-byte string lengths with
    // empty strings.
    const uint32_t failures = r.Count("failure count", 12);
    for (uint32_t f = 0; f < failures; ++f) {
        CaptureFailure failure;
        failure.worker = r.I32("failure worker");
        failure.typeName = r.String("failure type");
        failure.message = r.String("failure message");
        result.failures.push_back(std::move(failure));
    }
    // The count is taken again against the bytes left after the failures. A final-buffer entry is
    // at least a 4-byte buffer number plus an 8-byte size.
    const uint32_t buffers = r.Count("final buffer count", 12);
    for (uint32_t b = 0; b < buffers; ++b) {
        CaptureAfterBuffer after;
        after.fileOffset = r.offset();
        const std::string what = "final buffer " + std::to_string(b);
        after.buffer = r.U32(what + " number");
        const uint64_t size = r.U64(what + " size");
        const auto bytes = r.Take(size, what + " contents");
        after.bytes.assign(bytes.begin(), bytes.end());
        result.buffers.push_back(std::move(after));
    }
    // The result becomes engaged only once both lists have parsed. If this function throws, the
    // decode throws as a whole and no CaptureFile is returned.
    file.result = std::move(result);
    r.End();
}

// Walks the section headers; answers the payloads by tag and refuses what cannot be skipped.
std::vector<std::pair<Tag, SectionSpan>> WalkSections(std::span<const uint8_t> bytes, uint32_t count) {
    std::vector<std::pair<Tag, SectionSpan>> sections;
    // The first section header sits right after the fixed file header. DecodeCapture has already
    // checked that the file holds at least that many bytes, so bytes.size() - pos cannot wrap on
    // the first pass.
    uint64_t pos = kFileHeaderSize;
    for (uint32_t s = 0; s < count; ++s) {
        if (bytes.size() - pos < kSectionHeaderSize)
            throw CaptureFormatError("the header of section " + std::to_string(s) + " of " + std::to_string(count) +
                                         " runs past the end of the file",
                                     pos);
        // Only the tag and size are read here. DecodeCapture reads the flags and checksum again
        // later, through headerOffset.
        const uint8_t* h = bytes.data() + pos;
        Tag tag;
        std::copy(h, h + 4, tag.begin());
        const uint64_t size = LoadU64(h + 8);
        // The payload may be no larger than what follows the header. Example: in a 100-byte file,
        // a header at 24 leaves 52 bytes, so a declared size of 60 is refused with the offset of
        // the size field.
        const uint64_t left = bytes.size() - pos - kSectionHeaderSize;
        if (size > left)
            throw CaptureFormatError("section " + TagText(tag) + " declares " + std::to_string(size) +
                                         " bytes of payload, the file has " + std::to_string(left) + " left",
                                     pos + 8);
        sections.push_back({tag, {pos, bytes.subspan(static_cast<size_t>(pos + kSectionHeaderSize), static_cast<size_t>(size))}});
        // pos stays at or below bytes.size(), because size was just checked against left.
        pos += kSectionHeaderSize + size;
    }
    // After exactly count sections the walk must land on the last byte. Bytes between or after the
    // sections are not tolerated.
    if (pos != bytes.size())
        throw CaptureFormatError(std::to_string(bytes.size() - pos) + " bytes follow the last of the " +
                                     std::to_string(count) + " sections",
                                 pos);
    return sections;
}

// Where a truncated file ends: the section it ends in, for the message.
std::string WhereTruncated(std::span<const uint8_t> bytes, uint32_t count) {
    uint64_t pos = kFileHeaderSize;
    // This walks the same way as WalkSections, but returns a description where WalkSections would
    // throw. It is used only to build the message for a file shorter than its header declares.
    for (uint32_t s = 0; s < count && pos < bytes.size(); ++s) {
        if (bytes.size() - pos < kSectionHeaderSize) return ", inside the header of section " + std::to_string(s);
        Tag tag;
        std::copy(bytes.data() + pos, bytes.data() + pos + 4, tag.begin());
        const uint64_t size = LoadU64(bytes.data() + pos + 8);
        if (size > bytes.size() - pos - kSectionHeaderSize)
            return ", inside section " + TagText(tag) + " (at offset " + std::to_string(pos) + ")";
        pos += kSectionHeaderSize + size;
    }
    // An empty result means every counted section fits. The shortfall then lies only in the
    // declared total size, and the message gets no location.
    return "";
}

// ---- Semantic checks ---------------------------------------------------------------------------------

std::string ViewText(const CaptureView& view) { return "view '" + Printable(view.name) + "'"; }

// Each captured view is matched to the job's schema by record offset. bySchema[s] ends up pointing
// at the one view for schema entry s, and ValidateResult relies on that mapping.
void ValidateViews(const CaptureFile& file, std::vector<const CaptureView*>& bySchema) {
    const auto schema = SchemaOf(file.job);
    // bySchema is reset to one null slot per schema entry. A slot still null after the loop means
    // that field had no view in the file.
    bySchema.assign(schema.size(), nullptr);
    for (const CaptureView& view : file.views) {
        size_t s = 0;
        while (s < schema.size() && schema[s].offset != view.recordOffset) ++s;
        if (s == schema.size())
            throw CaptureFormatError(ViewText(view) + ": record offset " + std::to_string(view.recordOffset) +
                                         " holds no view of the " + file.exportName + " record",
                                     view.fileOffset);
        const SchemaView& expected = schema[s];
        if (bySchema[s] != nullptr)
            throw CaptureFormatError(ViewText(view) + ": a second view at record offset " +
                                         std::to_string(view.recordOffset),
                                     view.fileOffset);
        if (view.name != expected.name || view.kind != expected.kind)
            throw CaptureFormatError(ViewText(view) + " of kind " + std::to_string(static_cast<uint32_t>(view.kind)) +
                                         ": the record has '" + expected.name + "' of kind " +
                                         std::to_string(static_cast<uint32_t>(expected.kind)) + " there",
                                     view.fileOffset);
        if (view.elementSize != expected.elementSize)
            throw CaptureFormatError(ViewText(view) + ": element size " + std::to_string(view.elementSize) +
                                         ", the record field holds " + std::to_string(expected.elementSize) +
                                         "-byte elements",
                                     view.fileOffset);
        // A CheckedList view may carry either no list header or exactly one CullkitListView worth
        // of bytes. Every other kind must carry none.
        if (view.kind == CaptureViewKind::CheckedList ? !(view.listHeader.empty() || view.listHeader.size() == sizeof(CullkitListView))
                                                      : !view.listHeader.empty())
            throw CaptureFormatError(ViewText(view) + ": list header of " + std::to_string(view.listHeader.size()) +
                                         " bytes",
                                     view.fileOffset);
        // The slot is claimed before the extent and buffer checks, so the duplicate test above
        // sees this view even if a later check throws.
        bySchema[s] = &view;

        const uint8_t* record = file.record.data();
        // The extent is computed from the record's own length fields, optionally together with the
        // list header. The file's stored element count must agree with it exactly.
        const uint64_t extent = ExtentOf(expected, record, view.listHeader);
        if (view.elementCount != extent)
            throw CaptureFormatError(ViewText(view) + ": element count " + std::to_string(view.elementCount) +
                                         ", its length fields say " + std::to_string(extent),
                                     view.fileOffset);
        if (view.kind == CaptureViewKind::Ranged) {
            const uint8_t* v = record + view.recordOffset;
            const int32_t length = LoadI32(v + offsetof(CullkitRangedBufferView, length));
            const int32_t lo = LoadI32(v + offsetof(CullkitRangedBufferView, minIndex));
            const int32_t hi = LoadI32(v + offsetof(CullkitRangedBufferView, maxIndex));
            // The bounds are only checked for a non-empty range. For example, lo 5 and hi 3
            // passes, but lo 0 and hi 10 with length 10 is refused because hi must be below
            // length.
            if (lo <= hi && (lo < 0 || hi >= length))
                throw CaptureFormatError(ViewText(view) + ": range [" + std::to_string(lo) + ".." + std::to_string(hi) +
                                             "] lies outside its " + std::to_string(length) + " elements",
                                         file.recordFileOffset + view.recordOffset);
        }

        if (view.buffer == kNoCaptureBuffer) {
            // A missing buffer is accepted when the view spans nothing. For a Values view it is
            // also accepted in the cases named just above, for example a record length of 1.
            bool unreached = extent == 0;
            if (view.kind == CaptureViewKind::Values) {
                // The merge reports a null array before it reads one; a sort reads every block of
                // two or more elements.
                const int32_t length = LoadI32(record + offsetof(CullkitBlockSortRecord, length));
                const int32_t width = LoadI32(record + offsetof(CullkitBlockSortRecord, blockWidth));
                unreached = unreached || IsMergeJob(file.job) || length <= 1 || width <= 1;
            }
            if (!unreached)
                throw CaptureFormatError(ViewText(view) + " has no buffer (null data) but spans " +
                                             std::to_string(extent) + " elements",
                                         view.fileOffset);
            continue;
        }
        // This index check comes before buffers[view.buffer] is read below.
        if (view.buffer >= file.buffers.size())
            throw CaptureFormatError(ViewText(view) + " refers to buffer " + std::to_string(view.buffer) +
                                         ", the file holds " + std::to_string(file.buffers.size()) + " buffers",
                                     view.fileOffset);
        // Testing byteOffset > size first keeps size - byteOffset from wrapping. Example: a
        // 64-byte buffer from byte 48 leaves 16 bytes, so 5 elements of 4 bytes (20 bytes) are
        // refused.
        const uint64_t size = file.buffers[view.buffer].bytes.size();
        const uint64_t bytes = extent * expected.elementSize;  // extent < 2^32, sizes are small
        if (view.byteOffset > size || bytes > size - view.byteOffset)
            throw CaptureFormatError(ViewText(view) + ": " + std::to_string(extent) + " elements of " +
                                         std::to_string(expected.elementSize) + " bytes from byte " +
                                         std::to_string(view.byteOffset) + " run past buffer " +
                                         std::to_string(view.buffer) + " of " + std::to_string(size) + " bytes",
                                     view.fileOffset);
        // The alignment check is done on the byte offset within the buffer, using the schema's
        // element alignment.
        if (view.byteOffset % expected.alignment != 0)
            throw CaptureFormatError(ViewText(view) + ": byte offset " + std::to_string(view.byteOffset) +
                                         " is not a multiple of its element alignment " +
                                         std::to_string(expected.alignment),
                                     view.fileOffset);
    }
    // After every view has matched, any schema field left without a view makes the file invalid.
    // On success, all bySchema entries are non-null.
    for (size_t s = 0; s < schema.size(); ++s)
        if (bySchema[s] == nullptr)
            throw CaptureFormatError("no view for '" + std::string(schema[s].name) + "' of the " + file.exportName +
                                         " record",
                                     file.jobFileOffset);
}

void ValidateHandles(const CaptureFile& file) {
    // The expected handle positions are derived from the schema alone: a view's record offset plus
    // its kind's handle offset, for kinds that have one.
    std::set<uint32_t> expected;
    for (const SchemaView& view : SchemaOf(file.job))
        if (HasHandle(view.kind)) expected.insert(view.offset + HandleOffset(view.kind));
    std::set<uint32_t> seen;
    for (const CaptureHandle& handle : file.handles) {
        if (expected.count(handle.recordOffset) == 0 || !seen.insert(handle.recordOffset).second)
            throw CaptureFormatError("handle at record offset " + std::to_string(handle.recordOffset) +
                                         " is not a safety handle of the record, or appears twice",
                                     handle.fileOffset);
        // A handle either has no version word, or refers to an existing entry of the words
        // section.
        if (handle.word != kNoCaptureWord && handle.word >= file.words.size())
            throw CaptureFormatError("handle at record offset " + std::to_string(handle.recordOffset) +
                                         " refers to version word " + std::to_string(handle.word) + ", the file holds " +
                                         std::to_string(file.words.size()),
                                     handle.fileOffset);
    }
    // seen only ever holds members of expected. So equal sizes mean every expected handle appeared
    // once, and the subtraction in the message cannot wrap.
    if (seen.size() != expected.size())
        throw CaptureFormatError(std::to_string(expected.size() - seen.size()) + " safety handles of the record are missing",
                                 file.jobFileOffset);
}

void ValidateResult(const CaptureFile& file, const std::vector<const CaptureView*>& bySchema) {
    if (!file.result) return;
    std::set<uint32_t> seen;
    // Each final-bytes entry must name an existing buffer, appear once, and keep the buffer's
    // original length.
    for (const CaptureAfterBuffer& after : file.result->buffers) {
        if (after.buffer >= file.buffers.size())
            throw CaptureFormatError("final bytes of buffer " + std::to_string(after.buffer) + ", the file holds " +
                                         std::to_string(file.buffers.size()) + " buffers",
                                     after.fileOffset);
        if (!seen.insert(after.buffer).second)
            throw CaptureFormatError("final bytes of buffer " + std::to_string(after.buffer) + " appear twice",
                                     after.fileOffset);
        if (after.bytes.size() != file.buffers[after.buffer].bytes.size())
            throw CaptureFormatError("final bytes of buffer " + std::to_string(after.buffer) + ": " +
                                         std::to_string(after.bytes.size()) + " bytes, the buffer holds " +
                                         std::to_string(file.buffers[after.buffer].bytes.size()),
                                     after.fileOffset);
    }
    const auto schema = SchemaOf(file.job);
    // Every entry of bySchema is non-null here, because ValidateViews throws otherwise. Fields the
    // job writes must have final bytes for their buffer, unless the view has no buffer at all.
    for (size_t s = 0; s < schema.size(); ++s) {
        const CaptureView& view = *bySchema[s];
        if (schema[s].written && view.buffer != kNoCaptureBuffer && seen.count(view.buffer) == 0)
            throw CaptureFormatError("the result lacks the final bytes of buffer " + std::to_string(view.buffer) +
                                         " ('" + Printable(view.name) + "')",
                                     file.result->fileOffset);
    }
}

}  // namespace

// what() carries the offset appended to the message, while detail_ and offset_ keep the two parts
// separate.
CaptureFormatError::CaptureFormatError(const std::string& what, uint64_t offset)
    : std::runtime_error(what + " (at offset " + std::to_string(offset) + ")"), detail_(what), offset_(offset) {}

// A limit error carries offset 0 and describes the exceeded limit through limit_, needed_ and cap_
// instead.
CaptureLimitError::CaptureLimitError(const std::string& what, Limit limit, uint64_t needed, uint64_t cap)
    : CaptureFormatError(what, 0), limit_(limit), needed_(needed), cap_(cap) {}

// This is a table-driven cyclic redundancy check, one byte per step. The 256-entry table is built
// once, on the first call, by the static initializer.
uint32_t CaptureChecksum(std::span<const uint8_t> bytes) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The running value starts with all bits set, and the result is inverted on return. So an
    // empty input gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> EncodeCapture(const CaptureFile& file) {
    // Sections are built as separate payload Writers first, because each section header needs its
    // payload's size and checksum before the payload bytes follow.
    std::vector<std::pair<Tag, Writer>> sections;
    {
        Writer w;
        w.U32(static_cast<uint32_t>(file.job));
        w.String(file.exportName);
        w.I32(file.indexCount);
        w.I32(file.workers);
        w.I32(file.rangeSize);
        w.String(file.producer);
        sections.push_back({kJobTag, std::move(w)});
    }
    {
        Writer w;
        w.Bytes(file.record);
        sections.push_back({kRecordTag, std::move(w)});
    }
    {
        Writer w;
        w.U32(static_cast<uint32_t>(file.buffers.size()));
        for (const CaptureBuffer& b : file.buffers) {
            w.U64(b.bytes.size());
            w.Bytes(b.bytes);
        }
        sections.push_back({kBuffersTag, std::move(w)});
    }
    {
        Writer w;
        w.U32(static_cast<uint32_t>(file.views.size()));
        for (const CaptureView& v : file.views) {
            w.String(v.name);
            w.U32(static_cast<uint32_t>(v.kind));
            w.U32(v.recordOffset);
            w.U32(v.elementSize);
            w.U32(v.buffer);
            w.U64(v.byteOffset);
            w.U64(v.elementCount);
            w.U32(static_cast<uint32_t>(v.listHeader.size()));
            w.Bytes(v.listHeader);
        }
        sections.push_back({kViewsTag, std::move(w)});
    }
    {
        Writer w;
        w.U32(static_cast<uint32_t>(file.handles.size()));
        for (const CaptureHandle& h : file.handles) {
            w.U32(h.recordOffset);
            w.U32(h.word);
        }
        sections.push_back({kHandlesTag, std::move(w)});
    }
    {
        Writer w;
        w.U32(static_cast<uint32_t>(file.words.size()));
        for (uint32_t word : file.words) w.U32(word);
        sections.push_back({kWordsTag, std::move(w)});
    }
    // The occlusion and result sections are written only when the optionals are engaged. The
    // decoder reads them back as absent otherwise.
    if (file.occlusion) {
        Writer w;
        w.U32(static_cast<uint32_t>(file.occlusion->size()));
        for (const CaptureOcclusionAnswer& a : *file.occlusion) {
            w.Bytes(a.box);
            w.U8(a.answer);
        }
        sections.push_back({kOcclusionTag, std::move(w)});
    }
    if (file.result) {
        Writer w;
        w.U32(static_cast<uint32_t>(file.result->failures.size()));
        for (const CaptureFailure& f : file.result->failures) {
            w.I32(f.worker);
            w.String(f.typeName);
            w.String(f.message);
        }
        w.U32(static_cast<uint32_t>(file.result->buffers.size()));
        for (const CaptureAfterBuffer& b : file.result->buffers) {
            w.U32(b.buffer);
            w.U64(b.bytes.size());
            w.Bytes(b.bytes);
        }
        sections.push_back({kResultTag, std::move(w)});
    }

    Writer out;
    out.Bytes(kMagic);
    // These are the file's own version fields, not the reader's constant. DecodeCapture refuses
    // any major version other than kCaptureFormatMajor.
    out.U16(file.formatMajor);
    out.U16(file.formatMinor);
    out.U32(static_cast<uint32_t>(sections.size()));
    // The placeholder keeps the header at 24 bytes, so the section offsets are right. The real
    // size is patched in after all sections exist.
    out.U64(0);  // file size, set below
    for (const auto& [tag, payload] : sections) {
        // Only the optional sections may be skipped by a reader that does not know them.
        const bool optional = tag == kOcclusionTag || tag == kResultTag;
        PutSection(out, tag, optional ? 0 : kSectionRequired, payload);
    }
    const uint64_t size = out.out.size();
    // This writes the total length into header bytes 16 to 23, low byte first, matching the
    // LoadU64 at offset 16 in DecodeCapture.
    for (int k = 0; k < 8; ++k) out.out[16 + k] = static_cast<uint8_t>(size >> (8 * k));
    return std::move(out.out);
}

CaptureFile DecodeCapture(std::span<const uint8_t> bytes, const CaptureDecodeOptions& options) {
    if (bytes.size() < kFileHeaderSize)
        throw CaptureFormatError("the file ends inside its header: " + std::to_string(bytes.size()) + " bytes, the header needs " +
                                     std::to_string(kFileHeaderSize),
                                 bytes.size());
    // The magic is compared only after the length check, so all eight bytes exist.
    if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
        throw CaptureFormatError("not a cullkit capture (bad magic)", 0);
    CaptureFile file;
    file.formatMajor = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
    file.formatMinor = static_cast<uint16_t>(bytes[10] | bytes[11] << 8);
    // Only the major version has to match. The minor version is kept in the CaptureFile but not
    // checked.
    if (file.formatMajor != kCaptureFormatMajor)
        throw CaptureFormatError("format version " + std::to_string(file.formatMajor) + "." +
                                     std::to_string(file.formatMinor) + " is not supported: this reader reads version " +
                                     std::to_string(kCaptureFormatMajor) + " files",
                                 8);
    const uint32_t count = LoadU32(bytes.data() + 12);
    const uint64_t declared = LoadU64(bytes.data() + 16);
    // The declared size must equal the real length exactly. A shorter file gets a message that
    // says which section it ends in; a longer one is refused at the declared end.
    if (declared > bytes.size())
        throw CaptureFormatError("the file is truncated: its header declares " + std::to_string(declared) +
                                     " bytes, it ends after " + std::to_string(bytes.size()) +
                                     WhereTruncated(bytes, count),
                                 bytes.size());
    if (declared < bytes.size())
        throw CaptureFormatError(std::to_string(bytes.size() - declared) + " bytes follow the end that the header declares",
                                 declared);

    // By this point every section header and payload lies inside the file, and the sections cover
    // it with no gaps.
    const auto sections = WalkSections(bytes, count);
    std::map<Tag, SectionSpan> known;
    for (const auto& [tag, span] : sections) {
        // The flags sit at header offset 4 and the stored checksum at offset 16, read from the
        // original bytes through headerOffset.
        const uint32_t flags = LoadU32(bytes.data() + span.headerOffset + 4);
        if (options.verifyChecksums) {
            const uint32_t stored = LoadU32(bytes.data() + span.headerOffset + 16);
            const uint32_t computed = CaptureChecksum(span.payload);
            if (stored != computed) {
                char text[64];
                std::snprintf(text, sizeof text, "checksum mismatch (stored %08X, computed %08X)", stored, computed);
                throw CaptureFormatError("section " + TagText(tag) + ": " + text, span.headerOffset + 16);
            }
        }
        const bool isKnown = tag == kJobTag || tag == kRecordTag || tag == kBuffersTag || tag == kViewsTag ||
                             tag == kHandlesTag || tag == kWordsTag || tag == kOcclusionTag || tag == kResultTag;
        // An unknown section without the required flag is skipped, and it is skipped before the
        // duplicate check. So only known tags must be unique.
        if (!isKnown) {
            if ((flags & kSectionRequired) != 0)
                throw CaptureFormatError("section " + TagText(tag) + " is required but unknown to this reader",
                                         span.headerOffset);
            continue;
        }
        if (!known.emplace(tag, span).second)
            throw CaptureFormatError("a second section " + TagText(tag), span.headerOffset);
    }

    // This gives a Reader positioned at a known section's payload. A missing required section
    // throws, with the offset of the first section header; a missing optional one yields nullopt.
    const auto section = [&](const Tag& tag, bool required) -> std::optional<Reader> {
        auto it = known.find(tag);
        if (it == known.end()) {
            if (required) throw CaptureFormatError("no section " + TagText(tag), kFileHeaderSize);
            return std::nullopt;
        }
        return Reader(it->second.payload, it->second.headerOffset + kSectionHeaderSize, TagText(tag));
    };
    {
        // The job section is read first, because the record size and the schema used in later
        // checks depend on the job it names.
        auto r = section(kJobTag, true);
        ReadJob(*r, file);
    }
    {
        auto r = section(kRecordTag, true);
        file.recordFileOffset = r->offset();
        const uint64_t size = r->left();
        // The record section must be exactly the job's record size. So the schema offsets that
        // ValidateViews reads through point inside file.record.
        if (size != RecordSizeOf(file.job))
            r->Fail("a record of " + std::to_string(size) + " bytes, the " + file.exportName + " record holds " +
                    std::to_string(RecordSizeOf(file.job)));
        const auto record = r->Take(size, "record");
        file.record.assign(record.begin(), record.end());
    }
    // For required tags, section() throws rather than returning nullopt, so these four always read
    // their section. The if form only unwraps the optional.
    if (auto r = section(kBuffersTag, true)) ReadBuffers(*r, file);
    if (auto r = section(kViewsTag, true)) ReadViews(*r, file);
    if (auto r = section(kHandlesTag, true)) ReadHandles(*r, file);
    if (auto r = section(kWordsTag, true)) ReadWords(*r, file);
    if (auto r = section(kOcclusionTag, false)) ReadOcclusion(*r, file);
    if (auto r = section(kResultTag, false)) ReadResult(*r, file);

    // The checks here run on the fully parsed file. They cover cross-references between sections
    // that the per-section readers cannot see.
    ValidateCapture(file);
    return file;
}

void ValidateCapture(const CaptureFile& file) {
    // The job range is checked again here because this function takes any CaptureFile, not only
    // one produced by DecodeCapture. SchemaOf and RecordSizeOf are called only after the check.
    const int job = static_cast<int>(file.job);
    if (job < 0 || job >= CULLKIT_JOB_COUNT) throw CaptureFormatError("unknown job " + std::to_string(job), file.jobFileOffset);
    if (file.indexCount < 0)
        throw CaptureFormatError("index count " + std::to_string(file.indexCount) + " is negative", file.jobFileOffset);
    if (file.workers < 1 || file.rangeSize < 1)
        throw CaptureFormatError("worker count " + std::to_string(file.workers) + " and range size " +
                                     std::to_string(file.rangeSize) + " must be positive",
                                 file.jobFileOffset);
    if (file.record.size() != RecordSizeOf(file.job))
        throw CaptureFormatError("a record of " + std::to_string(file.record.size()) + " bytes, the job's record holds " +
                                     std::to_string(RecordSizeOf(file.job)),
                                 file.recordFileOffset);
    // The order matters: ValidateViews fills bySchema, and ValidateResult dereferences its
    // entries.
    std::vector<const CaptureView*> bySchema;
    ValidateViews(file, bySchema);
    ValidateHandles(file);
    ValidateResult(file, bySchema);
}

void WriteCaptureFile(const std::string& path, const CaptureFile& file) {
    // The whole file is encoded in memory before the path is opened, so an exception from encoding
    // leaves any existing file untouched.
    const std::vector<uint8_t> bytes = EncodeCapture(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw CaptureWriteError(path, "cannot open it: " + ErrnoText());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream. Checking the state after close also catches write errors that
    // only show up at the flush.
    out.close();
    if (!out) throw CaptureWriteError(path, "writing failed: " + ErrnoText());
}

namespace {

// A descriptor closed on every way out.
struct OpenFile {
    // A negative descriptor, from a failed open, is never closed.
    int fd;
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
};

// The S_IS* macros are guarded one by one, because not every platform defines all of them.
// Anything unmatched falls back to the generic text.
std::string KindOfFile(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
#if defined(S_ISFIFO)
    if (S_ISFIFO(mode)) return "a FIFO";
#endif
#if defined(S_ISBLK)
    if (S_ISBLK(mode)) return "a block device";
#endif
#if defined(S_ISSOCK)
    if (S_ISSOCK(mode)) return "a socket";
#endif
    return "not a regular file";
}

// read(2) of at most 1 GiB, retried when a signal interrupts it.
int64_t ReadSome(int fd, uint8_t* into, uint64_t count) {
    // One read is capped at 1 GiB, so the count fits in unsigned. Larger reads are made in several
    // calls by the caller's loop.
    const unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(count, uint64_t{1} << 30));
    for (;;) {
        const auto n = read(fd, into, chunk);
        // An interrupted call is retried. Any other failure returns -1 with errno left for the
        // caller, and 0 means end of file.
        if (n >= 0 || errno != EINTR) return static_cast<int64_t>(n);
    }
}

}  // namespace

std::vector<uint8_t> ReadCaptureFileBytes(const std::string& path, uint64_t maxMemoryBytes) {
#if defined(_WIN32)
    const OpenFile file{_open(path.c_str(), _O_RDONLY | _O_BINARY)};
    struct _stat64 status;
    // The size comes from fstat on the descriptor just opened, so it describes the same file that
    // is then read. The short-circuit skips fstat when open failed, which leaves open's errno for
    // the message below.
    const bool statted = file.fd >= 0 && _fstat64(file.fd, &status) == 0;
#else
    // Not blocking: opening a FIFO would otherwise wait for a writer, possibly forever.
    const OpenFile file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    struct stat status;
    const bool statted = file.fd >= 0 && fstat(file.fd, &status) == 0;
#endif
    if (file.fd < 0) throw CaptureReadError("cannot open it: " + ErrnoText(), 0);
    if (!statted) throw CaptureReadError("cannot read its size: " + ErrnoText(), 0);
    // Only a regular file has a size to hold against the limit; a stream may never end.
    if (!S_ISREG(status.st_mode))
        throw CaptureReadError("it is " + KindOfFile(status.st_mode) + ", not a regular file", 0);
    // Only a regular file reaches this point, so st_size is its real length and is not negative.
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // Dividing the cap avoids overflow in 2 × size. With a cap of 1,000,000 bytes, any file above
    // 500,000 bytes is refused before the buffer is allocated.
    if (size > maxMemoryBytes / 2)
        throw CaptureLimitError("the file holds " + std::to_string(size) +
                                    " bytes; reading and decoding it takes twice that, above the replay's memory cap "
                                    "of " + std::to_string(maxMemoryBytes) + " bytes",
                                CaptureLimitError::Limit::Memory, 2 * size, maxMemoryBytes);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    uint64_t got = 0;
    // read may return fewer bytes than asked for, so the loop continues until the size seen at
    // open has been filled.
    while (got < size) {
        const int64_t n = ReadSome(file.fd, bytes.data() + got, size - got);
        if (n < 0) throw CaptureReadError("reading failed after " + std::to_string(got) + " bytes: " + ErrnoText(), got);
        // A zero-byte read before size bytes have arrived means the file ended early. That is
        // reported instead of returning a partly zero buffer.
        if (n == 0)
            throw CaptureReadError("the file shrank while it was read: it held " + std::to_string(size) +
                                       " bytes when opened and ended after " + std::to_string(got),
                                   got);
        got += static_cast<uint64_t>(n);
    }
    // One more byte is read past the expected end. If it succeeds, the file grew after fstat, and
    // the bytes read would not be the whole file.
    uint8_t more;
    if (ReadSome(file.fd, &more, 1) > 0)
        throw CaptureReadError("the file grew while it was read: it held " + std::to_string(size) + " bytes when opened",
                               size);
    return bytes;
}

}  // namespace cullkit_host

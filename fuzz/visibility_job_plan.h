// Input format of the visibility job fuzz target: a visibility job record with every view over a
// buffer of its own, as bytes.
//
// What the bytes may say is everything the host leaves free: every scalar field, the contents of
// every buffer (instance maps and sets, floats of any kind, packet counts, LOD words, group records,
// fade states), every view length, ranges, bit counts, version words and handle versions, the
// occlusion answers and the ranges the workers are handed. What they cannot break are the host's
// own invariants, which the reader keeps: each view points at a real buffer of its stated length,
// a ranged view's range lies inside its buffer (or is empty), a bit set's words hold its bits, list
// headers are real.
//
// Layout: fixed part (scalars, run settings, one header per view), then the script of ranges, then
// the contents of every buffer in view order. Lengths come before contents, so a mutated length
// shifts only what follows it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "cullkit_host/record_views.h"
#include "fuzz_support.h"

namespace cullkit_fuzz {

using cullkit_host::IndexSpace;
using cullkit_host::RecordView;
using cullkit_host::ViewKind;

// Every view of the record, from the host's table of them.
inline constexpr std::span<const RecordView> kViews = cullkit_host::kVisibilityViews;

// Elements a view may have: keeps one run short (a few hundred instances, tens of splits). 40 split
// counts and spheres reach past split 32, where split bits fold over; bit sets hold 256 job
// indices and a word more.
constexpr uint32_t MaxElements(const RecordView& view) {
    switch (view.indexedBy) {
        case IndexSpace::JobIndex:
        case IndexSpace::InstanceSlot:
        case IndexSpace::InstanceKey: return view.kind == ViewKind::BitSet ? 5 : 256;
        case IndexSpace::SharedKey:
        case IndexSpace::SharedIndex: return 64;
        case IndexSpace::Split: return 40;
        case IndexSpace::Packet: return 48;
        case IndexSpace::Receiver:
        case IndexSpace::LodGroup: return 16;
        case IndexSpace::Element: break;
    }
    return 0;
}

inline constexpr size_t kViewCount = std::size(cullkit_host::kVisibilityViews);
inline constexpr size_t kScalarBytes = offsetof(CullkitInstanceVisibilityJob, splitPlanePackets);
inline constexpr uint32_t kMaxScriptedRanges = 8;

inline size_t ViewIndex(std::string_view name) {
    const auto buffer = cullkit_host::BufferNamed(name);
    if (buffer != cullkit_host::JobBuffer::Count) return static_cast<size_t>(buffer);
    std::fprintf(stderr, "no view %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

struct ViewPlan {
    uint32_t elements = 0;  // length of the real buffer, and the view's length
    uint32_t versionWord = 8;
    uint32_t version = 8;
    int32_t minIndex = 0;  // ranged views
    int32_t maxIndex = -1;
    int32_t bitCount = 0;  // bit sets
    std::vector<uint8_t> bytes;
};

enum class Occlusion : uint8_t {
    None,    // occlusionTestHandle 0
    Answer,  // the host answers a byte mixed from the box and `occlusionParam`; only bit 0 counts
    Raise,   // the host's test raises through the host at call `occlusionParam` mod 16
};

enum class Ranges : uint8_t {
    Counter,       // a shared counter over the instance count (dense length) in steps of rangeSize
    CounterCount,  // the same over `count`, whatever the instance count
    Script,        // the scripted [begin, end) pairs, in order, then no work
};

struct VisibilityPlan {
    uint8_t scalars[kScalarBytes] = {};  // record bytes before the first view: every scalar field
    float lightFrame[9] = {};
    uint8_t occlusion = 0;
    uint32_t occlusionParam = 0;
    uint8_t staleChecksRaise = 1;  // the host's check functions raise for stale handles, or return
    uint8_t ranges = 0;
    uint8_t rangeSize = 64;
    int32_t count = 0;
    // Bit 0: rewrite instanceMap.sparse so that every dense key inside it is a member; bit 1: the
    // same for sharedSet. Makes deep paths reachable from mutated maps; the maps stay free.
    // Bit 2: job indices at the top of the int32 range (TopBase): every view read by job index
    // points far below its buffer, so that job index TopBase + j reads element j, its length
    // grown to match, and the ranges are the script moved up there (or, without a script, every
    // index up to INT32_MAX); the instance map's dense order ends at INT32_MAX.
    // Bit 3 (without bit 2): job indices just below zero, -(n + 1) .. -1 for n dense positions. The
    // views that compare indices as unsigned (buffers, lists) are laid with lengths of nearly 2^32,
    // so a negative index passes their bounds and names element 2^32 + i: they point far below
    // their buffers, so that job index -(n + 1) + j reads element j. Bit sets compare signed and
    // stay where they are (a negative index fails their bounds). -1 lies past every buffer.
    // With either, the map's values (indexed by dense position, that is job index, through the
    // sparse entries) move with the job indices, and the sparse entries are folded up there
    // (PlaceDensePositions).
    // Bit 4: instance keys at the top of the int32 range (KeyPlacementBase): the views indexed by
    // instance key (the map's sparse array, the three outputs, their ranges moved with them) point
    // below their buffers, and every key of the dense order that is not negative is folded into
    // KeyPlacementBase .. INT32_MAX. Bit 5 (without bit 4): instance keys just below zero, the
    // map's sparse array laid as the job-indexed views of bit 3, every key folded into
    // -(m + 1) .. -1 for a sparse array of m elements; the outputs, which compare signed, refuse them.
    uint8_t repair = 0;
    std::array<ViewPlan, kViewCount> views{};
    std::vector<std::pair<int32_t, int32_t>> script;
};

template <class Archive, class Plan>
void Visit(Archive& a, Plan& p) {
    a.Bytes(p.scalars, sizeof p.scalars);
    a.Bytes(p.lightFrame, sizeof p.lightFrame);
    a.Value(p.occlusion);
    a.Value(p.occlusionParam);
    a.Value(p.staleChecksRaise);
    a.Value(p.ranges);
    a.Value(p.rangeSize);
    a.Value(p.count);
    a.Value(p.repair);
    for (size_t v = 0; v < kViewCount; ++v) {
        auto& view = p.views[v];
        a.Count(view.elements, MaxElements(kViews[v]));
        if (kViews[v].kind != ViewKind::List) {
            a.Value(view.versionWord);
            a.Value(view.version);
        }
        if (kViews[v].kind == ViewKind::Ranged) {
            a.Value(view.minIndex);
            a.Value(view.maxIndex);
        }
        if (kViews[v].kind == ViewKind::BitSet) a.Value(view.bitCount);
    }
    uint32_t scripted = static_cast<uint32_t>(p.script.size());
    a.Count(scripted, kMaxScriptedRanges);
    if constexpr (Archive::kReading) p.script.resize(scripted);
    for (auto& range : p.script) {
        a.Value(range.first);
        a.Value(range.second);
    }
    for (size_t v = 0; v < kViewCount; ++v)
        a.Vector(p.views[v].bytes, static_cast<size_t>(p.views[v].elements) * kViews[v].elementSize);
}

inline constexpr uint8_t kRepairInstanceMap = 1, kRepairSharedSet = 2, kJobIndicesAtTheTop = 4,
                         kJobIndicesBelowZero = 8, kInstanceKeysAtTheTop = 16, kInstanceKeysBelowZero = 32;

// Where the indices of an index space lie: from 0 as the host usually lays them, at the top of the
// int32 range, or just below zero (as unsigned 32-bit numbers, at the top of the uint32 range).
enum class Placement : uint8_t { Plain, Top, BelowZero };

inline Placement JobPlacement(const VisibilityPlan& p) {
    if (p.repair & kJobIndicesAtTheTop) return Placement::Top;
    return (p.repair & kJobIndicesBelowZero) ? Placement::BelowZero : Placement::Plain;
}

inline Placement KeyPlacement(const VisibilityPlan& p) {
    if (p.repair & kInstanceKeysAtTheTop) return Placement::Top;
    return (p.repair & kInstanceKeysBelowZero) ? Placement::BelowZero : Placement::Plain;
}

// The index (as an unsigned 32-bit number) that element 0 of a moved view answers to, for an index
// space whose buffers hold `span` elements: at the top, the last of them sits at INT32_MAX - 1 (the
// last index an exclusive range end can reach); below zero, at -2, so that -1 lies past them.
inline uint32_t PlacementBase(Placement placement, uint32_t span) {
    switch (placement) {
        case Placement::Top: return static_cast<uint32_t>(INT32_MAX) - span;
        case Placement::BelowZero: return UINT32_MAX - span;
        case Placement::Plain: break;
    }
    return 0;
}

// The first job index of a plan with job indices at the top: the dense order's last element sits
// at INT32_MAX - 1.
inline int32_t TopBase(const VisibilityPlan& p) {
    return static_cast<int32_t>(PlacementBase(Placement::Top, p.views[ViewIndex("instanceMap.dense")].elements));
}

// Element 0 of every view indexed by job index answers to this index (unsigned 32-bit).
inline uint32_t JobBase(const VisibilityPlan& p) {
    return PlacementBase(JobPlacement(p), p.views[ViewIndex("instanceMap.dense")].elements);
}

// The elements the instance-key views span: the largest of them at the top (every one is moved),
// the sparse array's below zero (the outputs, which compare signed, stay).
inline uint32_t KeySpan(const VisibilityPlan& p) {
    uint32_t span = p.views[ViewIndex("instanceMap.sparse")].elements;
    if (KeyPlacement(p) == Placement::Top)
        for (size_t v = 0; v < kViewCount; ++v)
            if (kViews[v].indexedBy == IndexSpace::InstanceKey) span = std::max(span, p.views[v].elements);
    return span;
}

// Folds each int32 of a view's bytes into base + value mod span; at the top, negative values stay
// (they fail every bound).
inline void FoldInt32s(std::vector<uint8_t>& bytes, Placement placement, uint32_t base, uint64_t span) {
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        int32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        if (placement == Placement::Top && value < 0) continue;
        const uint32_t placed = base + static_cast<uint32_t>(static_cast<uint32_t>(value) % span);
        std::memcpy(bytes.data() + at, &placed, 4);
    }
}

// The map's sparse entries are dense positions, read back as indices of its values: with the job
// indices moved, an entry e lands on JobBase + e mod (span + 1), span the smaller of the values'
// and the dense order's lengths (so that below zero no entry wraps past 2^32 - 1). At the top a
// negative entry stays: as an unsigned index it lies above JobBase, where the values' bounds
// decide. After the set repairs, which write plain positions.
inline void PlaceDensePositions(VisibilityPlan& p) {
    const Placement placement = JobPlacement(p);
    if (placement == Placement::Plain) return;
    const uint32_t base = JobBase(p);
    const uint64_t span = uint64_t{std::min(p.views[ViewIndex("instanceMap.values")].elements,
                                            p.views[ViewIndex("instanceMap.dense")].elements)} + 1;
    FoldInt32s(p.views[ViewIndex("instanceMap.sparse")].bytes, placement, base, span);
}

// Element 0 of every moved view indexed by instance key answers to this key (unsigned 32-bit).
inline uint32_t KeyBase(const VisibilityPlan& p) { return PlacementBase(KeyPlacement(p), KeySpan(p)); }

// Folds the dense order's keys into the placed key space (after the set repairs, which work on the
// keys as read): key k lands on KeyBase + k mod (span + 1), so a repaired member's sparse entry is
// still the one its key reads. At the top negative keys stay (they fail every bound); below zero
// every key is folded, as a negative key would otherwise pass the sparse array's bounds far below
// its buffer.
inline void PlaceInstanceKeys(VisibilityPlan& p) {
    const Placement placement = KeyPlacement(p);
    if (placement == Placement::Plain) return;
    const uint32_t base = KeyBase(p);
    const uint64_t span = uint64_t{KeySpan(p)} + 1;
    FoldInt32s(p.views[ViewIndex("instanceMap.dense")].bytes, placement, base, span);
}

// The host's invariants over what a reader produced: a non-empty range inside the buffer, bits
// inside the words. Everything else stays as read.
inline void KeepHostInvariants(VisibilityPlan& p) {
    for (size_t v = 0; v < kViewCount; ++v) {
        ViewPlan& view = p.views[v];
        const int64_t length = view.elements;
        if (kViews[v].kind == ViewKind::Ranged && view.minIndex <= view.maxIndex &&
            (view.minIndex < 0 || view.maxIndex >= length)) {
            if (length == 0) {
                view.maxIndex = view.minIndex == INT32_MIN ? INT32_MIN : view.minIndex - 1;
                if (view.minIndex == INT32_MIN) view.minIndex = 0;
            } else {
                int32_t lo = static_cast<int32_t>(static_cast<uint32_t>(view.minIndex) % length);
                int32_t hi = static_cast<int32_t>(static_cast<uint32_t>(view.maxIndex) % length);
                if (lo > hi) std::swap(lo, hi);
                view.minIndex = lo;
                view.maxIndex = hi;
            }
        }
        if (kViews[v].kind == ViewKind::BitSet && view.bitCount > 0 && view.bitCount > 64 * length)
            view.bitCount = static_cast<int32_t>(view.bitCount % (64 * length + 1));
    }
}

}  // namespace cullkit_fuzz

// The host's table of the record's views against the record the builder lays: every row names a
// view the builder points at its own buffer, with the length its index space gives, a handle of
// that buffer's version word where the kind carries one, and filler in the bytes the host keeps.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cullkit_host/record_views.h"
#include "cullkit_host/scene.h"
#include "test_support.h"

using namespace cullkit_host;

namespace {

// Distinct counts in every index space, so a row with the wrong index space shows.
VisibilityJobInput CountedScene() {
    VisibilityJobInput input;
    for (int32_t s = 0; s < 5; ++s) input.sharedRenderers.push_back({10 + 3 * s, 0, 1, CULLKIT_NO_LOD_GROUP, {1, 1, 0}});
    for (int32_t k = 0; k < 70; ++k) {  // 70 instances: two words of bits
        InstanceInput in;
        in.key = 2 * k + 1;             // keys up to 139: 140 output elements
        in.sharedKey = 10 + 3 * (k % 5);  // shared keys up to 22: 23 sparse elements
        input.instances.push_back(in);
    }
    input.lodGroups.resize(3);
    input.splits = PackSplitPlanes({{{{1, 0, 0}, 0}}, {{{0, 1, 0}, 0}, {{0, 0, 1}, 0}, {{1, 1, 0}, 0}, {{0, 1, 1}, 0}, {{1, 0, 1}, 0}}});
    input.receiverPlanes.resize(4);
    input.splitSpheres.resize(2);
    return input;
}

uint32_t ExpectedLength(const RecordView& view, const VisibilityJobBuffers& buffers) {
    switch (view.indexedBy) {
        case IndexSpace::JobIndex: return view.kind == ViewKind::BitSet ? 2 : 70;  // bit sets: words
        case IndexSpace::InstanceSlot: return 70;
        case IndexSpace::InstanceKey: return 140;
        case IndexSpace::SharedKey: return 23;
        case IndexSpace::SharedIndex: return 5;
        case IndexSpace::Split: return 2;
        case IndexSpace::Packet: return 3;  // one packet, then two for five planes
        case IndexSpace::Receiver: return 4;
        case IndexSpace::LodGroup: return 3;
        case IndexSpace::Element: break;
    }
    ADD_FAILURE() << view.name << ": no index space";
    (void)buffers;
    return 0;
}

TEST(RecordViews, EveryRowIsAViewTheBuilderLaysOverItsOwnBuffer) {
    ResetHostState();
    VisibilityJobBuffers buffers(CountedScene());
    const auto* record = reinterpret_cast<const uint8_t*>(&buffers.record());
    std::set<const void*> data;
    std::set<std::string> names;
    uint32_t previousEnd = 0;
    for (int b = 0; b < static_cast<int>(JobBuffer::Count); ++b) {
        const JobBuffer buffer = static_cast<JobBuffer>(b);
        const RecordView& view = ViewOf(buffer);
        SCOPED_TRACE(view.name);
        EXPECT_EQ(std::string(JobBufferName(buffer)), view.name);
        EXPECT_TRUE(names.insert(view.name).second) << "a name used twice";
        EXPECT_EQ(BufferNamed(view.name), buffer);
        EXPECT_GE(view.offset, previousEnd) << "rows overlap or are out of record order";

        const uint8_t* at = record + view.offset;
        const void* pointer;
        uint32_t length = 0;
        size_t viewSize = 0;
        switch (view.kind) {
            case ViewKind::Buffer: {
                CullkitBufferView v;
                std::memcpy(&v, at, sizeof v);
                pointer = v.data;
                length = v.length;
                viewSize = sizeof v;
                EXPECT_EQ(v.reserved, 0xA5A5A5A5u);
                break;
            }
            case ViewKind::Ranged: {
                CullkitRangedBufferView v;
                std::memcpy(&v, at, sizeof v);
                pointer = v.data;
                length = static_cast<uint32_t>(v.length);
                viewSize = sizeof v;
                EXPECT_EQ(v.minIndex, 0);
                EXPECT_EQ(v.maxIndex, v.length - 1);
                break;
            }
            case ViewKind::BitSet: {
                CullkitBitSetView v;
                std::memcpy(&v, at, sizeof v);
                pointer = v.words;
                EXPECT_EQ(v.bitCount, 70);
                length = static_cast<uint32_t>((v.bitCount + 63) / 64);
                viewSize = sizeof v;
                break;
            }
            case ViewKind::List: {
                CullkitListView v;
                std::memcpy(&v, at, sizeof v);
                pointer = v.data;
                length = v.length;
                viewSize = sizeof v;
                break;
            }
            case ViewKind::CheckedList: {
                CullkitCheckedListView v;
                std::memcpy(&v, at, sizeof v);
                ASSERT_NE(v.list, nullptr);
                pointer = v.list->data;
                length = v.list->length;
                viewSize = sizeof v;
                break;
            }
            case ViewKind::Values: FAIL() << "a sort view in the visibility table";
        }
        previousEnd = view.offset + static_cast<uint32_t>(viewSize);
        EXPECT_EQ(length, ExpectedLength(view, buffers));
        EXPECT_NE(pointer, nullptr);
        EXPECT_TRUE(data.insert(pointer).second) << "a buffer shared with another view";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer) % view.alignment, 0u);
        EXPECT_EQ(view.written, view.kind == ViewKind::List || view.indexedBy == IndexSpace::InstanceKey &&
                                                                    view.kind == ViewKind::Ranged);
        if (HasHandle(view.kind)) {
            CullkitSafetyHandle handle;
            std::memcpy(&handle, at + HandleOffset(view.kind), sizeof handle);
            EXPECT_EQ(handle.versionNode, buffers.versionNode(buffer));
            EXPECT_EQ(handle.hostTag, HostTagOf(buffer));
        }
    }
    EXPECT_LE(previousEnd, sizeof(CullkitInstanceVisibilityJob));
}

// The library copies a record's settings and views at each range and nothing else: with the
// reserved fields they must hold every byte of the record, each once. A field added to the record
// but to neither list would never reach the job.
TEST(RecordViews, SettingsViewsAndReservedFieldsHoldEveryByteOfTheRecordOnce) {
    using Record = CullkitInstanceVisibilityJob;
    std::vector<int> holders(sizeof(Record), 0);
    const auto hold = [&](const char* what, size_t offset, size_t size) {
        ASSERT_LE(offset + size, sizeof(Record)) << what;
        for (size_t b = offset; b < offset + size; ++b) ++holders[b];
    };
#define HOLD_FIELD(field) hold(#field, offsetof(Record, field), sizeof(Record::field));
    CULLKIT_VISIBILITY_SETTINGS(HOLD_FIELD)
    HOLD_FIELD(reserved0) HOLD_FIELD(reserved1) HOLD_FIELD(reserved2) HOLD_FIELD(reserved3) HOLD_FIELD(reserved4)
    HOLD_FIELD(reserved5) HOLD_FIELD(reserved6) HOLD_FIELD(reserved7) HOLD_FIELD(reserved8) HOLD_FIELD(reserved9)
    HOLD_FIELD(reserved10)
#define HOLD_VIEW(field, Name, kind, element, space, written) \
    hold(#field, offsetof(Record, field), sizeof(Record::field));
    CULLKIT_VISIBILITY_VIEWS(HOLD_VIEW)
#undef HOLD_VIEW
#undef HOLD_FIELD
    for (size_t b = 0; b < holders.size(); ++b) EXPECT_EQ(holders[b], 1) << "byte " << b << " of the record";
}

TEST(RecordViews, NamesOutsideTheTableFindNoView) {
    EXPECT_EQ(BufferNamed("instanceMap"), JobBuffer::Count);
    EXPECT_EQ(BufferNamed("values"), JobBuffer::Count);
    EXPECT_EQ(BufferNamed(""), JobBuffer::Count);
    EXPECT_STREQ(JobBufferName(JobBuffer::Count), "unknown");
}

}  // namespace

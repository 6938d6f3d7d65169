// Checked views: bounds before the handle (the checked list: handle first), the exact failure
// texts, which version words call the host, and addressing of very large buffers.
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <vector>

#include "checked/views.h"
#include "test_support.h"

using namespace cullkit_host;
using cullkit_test::LinkedLibraryTest;

namespace {

// Every restriction failure in the ranged cases below ends with this text, placed after the first
// sentence and a newline, so each expected message is built by concatenating the two.
constexpr char kRestrictionExplanation[] =
    "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
    "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements from "
    "a job.";

// Issues a handle on the node with host tag 77 and copies sizeof(internal) bytes of it into the
// library's internal handle type, so the two types must have the same layout.
// VersionBitsThatCallTheHost checks that tag 77 on the copy the host receives.
cullkit::SafetyHandle Handle(uint32_t* node) {
    const CullkitSafetyHandle h = IssueHandle(node, 77);
    cullkit::SafetyHandle internal;
    std::memcpy(&internal, &h, sizeof internal);
    return internal;
}

// The view points into the vector's own storage. Nothing is copied, so a write through the view
// changes the vector, and the vector must outlive the view.
template <class T>
cullkit::BufferView<T> Buffer(const std::vector<T>& v, uint32_t* node) {
    cullkit::BufferView<T> view{};
    view.data = const_cast<T*>(v.data());
    view.length = static_cast<uint32_t>(v.size());
    view.safety = Handle(node);
    return view;
}

// The restricted window [minIndex, maxIndex] is stored apart from the length. Here the length is a
// signed int, while BufferView stores an unsigned one.
template <class T>
cullkit::RangedBufferView<T> Ranged(std::vector<T>& v, int minIndex, int maxIndex, uint32_t* node) {
    cullkit::RangedBufferView<T> view{};
    view.data = v.data();
    view.length = static_cast<int>(v.size());
    view.minIndex = minIndex;
    view.maxIndex = maxIndex;
    view.safety = Handle(node);
    return view;
}

// Runs an access that must fail; answers the failure and checks the built-text length prefix.
template <class F>
Failure MustFail(F&& access) {
    // On an access that unexpectedly succeeds, the expectation records the error and a default
    // Failure comes back. The caller's checks then fail instead of reading an empty optional.
    auto failure = Guarded(access);
    EXPECT_TRUE(failure.has_value());
    if (!failure) return Failure{};
    return *failure;
}

// The prefix is compared with message.size(), a count of bytes. All the texts here are ASCII, so
// bytes and characters agree.
void ExpectBuilt(const Failure& f, const std::string& type, const std::string& message) {
    EXPECT_EQ(f.typeName, type);
    EXPECT_EQ(f.message, message);
    EXPECT_EQ(f.lengthPrefix, message.size()) << "u16 length before a built message";
}

class CheckedViews : public LinkedLibraryTest {};

}  // namespace

// In message A the upper bound is length - 1. For the empty buffer that gives "between 0 and -1",
// and INT_MIN is printed in full. With a fresh handle, no read asks the host.
TEST_F(CheckedViews, BufferViewMessageA) {
    uint32_t* node = NewVersionNode();
    std::vector<int32_t> ten(10, 5), none;
    const auto view = Buffer(ten, node);
    const auto empty = Buffer(none, node);
    struct Case {
        const cullkit::BufferView<int32_t>* view;
        int index;
        const char* message;
    };
    const Case cases[] = {
        {&view, 10, "Index 10 is out of range (must be between 0 and 9)."},
        {&view, -1, "Index -1 is out of range (must be between 0 and 9)."},
        {&view, INT_MIN, "Index -2147483648 is out of range (must be between 0 and 9)."},
        {&empty, 0, "Index 0 is out of range (must be between 0 and -1)."},
    };
    for (const Case& c : cases)
        ExpectBuilt(MustFail([&] { (void)cullkit::ReadElement(*c.view, c.index); }), "System.IndexOutOfRangeException",
                    c.message);
    // An in-range read returns the stored 5.
    EXPECT_EQ(cullkit::ReadElement(view, 9), 5);
    EXPECT_TRUE(SafetyCheckCalls().empty());
}

// The cases expect the following. When the window spans the whole buffer, [0, length - 1], every
// failure gets the Length message. Otherwise an index at or past the length gets the Length
// message, and any other index outside the window, negatives included, gets the restriction
// message.
TEST_F(CheckedViews, RangedViewChoosesRestrictionOrMessageB) {
    uint32_t* node = NewVersionNode();
    std::vector<uint8_t> ten(10), none;
    struct Case {
        std::vector<uint8_t>* data;
        int minIndex, maxIndex, index;
        std::string message;
    };
    const std::string restricted5 =
        std::string("Index 5 is out of restricted IJobParallelFor range [4...4] in ReadWriteBuffer.\n") +
        kRestrictionExplanation;
    // Example: window [0, 8] on 10 bytes with index -1. The window is narrower than the buffer and
    // -1 is below 10, so the restriction text follows. With [0, 9] the same -1 gets the Length
    // text.
    const Case cases[] = {
        {&ten, 4, 4, 5, restricted5},
        {&ten, 4, 4, 3,
         std::string("Index 3 is out of restricted IJobParallelFor range [4...4] in ReadWriteBuffer.\n") +
             kRestrictionExplanation},
        {&ten, 4, 4, 10, "Index 10 is out of range of '10' Length."},
        {&ten, 0, 9, -1, "Index -1 is out of range of '10' Length."},
        {&ten, 0, 9, 10, "Index 10 is out of range of '10' Length."},
        {&ten, 0, 8, -1,
         std::string("Index -1 is out of restricted IJobParallelFor range [0...8] in ReadWriteBuffer.\n") +
             kRestrictionExplanation},
        {&none, 0, -1, 0, "Index 0 is out of range of '0' Length."},
        {&ten, INT_MIN, INT_MIN, INT_MAX, "Index 2147483647 is out of range of '10' Length."},
        {&ten, -2147483647, 2147483646, INT_MIN,
         std::string("Index -2147483648 is out of restricted IJobParallelFor range [-2147483647...2147483646] in "
                     "ReadWriteBuffer.\n") +
             kRestrictionExplanation},
    };
    // Read and write must build the identical message for each case.
    for (const Case& c : cases) {
        const auto view = Ranged(*c.data, c.minIndex, c.maxIndex, node);
        ExpectBuilt(MustFail([&] { (void)cullkit::ReadElement(view, c.index); }), "System.IndexOutOfRangeException",
                    c.message);
        ExpectBuilt(MustFail([&] { cullkit::WriteElement(view, c.index, uint8_t{1}); }),
                    "System.IndexOutOfRangeException", c.message);
    }
    EXPECT_TRUE(SafetyCheckCalls().empty());  // bounds fail before the handle is looked at
}

// The one index the window allows lands in the vector, so the view writes into the vector's
// storage.
TEST_F(CheckedViews, RangedWriteStoresInsideTheRange) {
    uint32_t* node = NewVersionNode();
    std::vector<uint8_t> ten(10, 0);
    const auto view = Ranged(ten, 4, 4, node);
    cullkit::WriteElement(view, 4, uint8_t{42});
    EXPECT_EQ(ten[4], 42);
    EXPECT_EQ(cullkit::ReadElement(view, 4), 42);
}

// Out-of-range bits give a generic assertion with the fixed message "Assert failed", not a built
// message, so no length prefix is checked. Bit 63 is the top bit of word 0. After bitCount rises
// to 128, bit 65 reads the 0x2 in word 1.
TEST_F(CheckedViews, BitSetBoundsAreAnAssertion) {
    uint32_t* node = NewVersionNode();
    std::vector<uint64_t> words = {0x8000000000000001ull, 0x2ull};
    cullkit::BitSetView bits{};
    bits.words = words.data();
    bits.bitCount = 64;
    bits.safety = Handle(node);
    // INT_MIN must fail as well, so a negative index is never wrapped into range.
    for (int index : {64, -1, INT_MIN}) {
        const Failure f = MustFail([&] { (void)cullkit::TestBit(bits, index); });
        EXPECT_EQ(f.typeName, "UnityEngine.Assertions.AssertionException");
        EXPECT_EQ(f.message, "Assert failed");
    }
    EXPECT_EQ(cullkit::TestBit(bits, 63), 1u);
    EXPECT_EQ(cullkit::TestBit(bits, 0), 1u);
    EXPECT_EQ(cullkit::TestBit(bits, 1), 0u);
    bits.bitCount = 128;
    EXPECT_EQ(cullkit::TestBit(bits, 65), 1u);
    EXPECT_EQ(cullkit::TestBit(bits, 64), 0u);
}

// A plain list has no handle and uses message C, which names the container's length. The checked
// wrapper adds a handle but gives the same text for index 7.
TEST_F(CheckedViews, ListMessageC) {
    std::vector<uint8_t> three(3, 9);
    cullkit::ListView<uint8_t> list{};
    list.data = three.data();
    list.length = 3;
    for (int index : {3, -1}) {
        const std::string message =
            "Index " + std::to_string(index) + " is out of range in container of '3' Length.";
        ExpectBuilt(MustFail([&] { (void)cullkit::ListElement(list, index); }), "System.IndexOutOfRangeException",
                    message);
    }
    EXPECT_EQ(cullkit::ListElement(list, 2), 9);

    uint32_t* node = NewVersionNode();
    cullkit::CheckedListView<uint8_t> checked{};
    checked.safety = Handle(node);
    // The wrapper keeps a pointer to the local list, which must outlive it.
    checked.list = &list;
    ExpectBuilt(MustFail([&] { (void)cullkit::CheckedListElement(checked, 7); }), "System.IndexOutOfRangeException",
                "Index 7 is out of range in container of '3' Length.");
}

// Even a read through the checked list runs a write check, and it runs before the bounds check.
TEST_F(CheckedViews, CheckedListCallsTheWriteCheckBeforeAnyMessage) {
    std::vector<uint8_t> three(3);
    cullkit::ListView<uint8_t> list{};
    list.data = three.data();
    list.length = 3;
    uint32_t* node = NewVersionNode();
    cullkit::CheckedListView<uint8_t> checked{};
    checked.safety = Handle(node);
    checked.list = &list;
    // Makes the node's word differ from the version issued into the handle, so the host treats the
    // handle as stale.
    MakeStale(node);

    // The host raises on the stale handle: the out-of-range index never gets its message.
    const Failure raised = MustFail([&] { (void)cullkit::CheckedListElement(checked, 3); });
    EXPECT_TRUE(raised.raisedByHost);
    EXPECT_EQ(raised.typeName, "System.InvalidOperationException");
    ASSERT_EQ(SafetyCheckCalls().size(), 1u);
    EXPECT_TRUE(SafetyCheckCalls()[0].write);

    // A host that lets the access go on: the write check ran first, then the bounds message.
    ClearSafetyCheckCalls();
    // With Return, the host's check comes back without raising, so the bounds check after it gets
    // to build its message.
    SetStalePolicy(StalePolicy::Return);
    const Failure bounds = MustFail([&] { (void)cullkit::CheckedListElement(checked, 3); });
    EXPECT_FALSE(bounds.raisedByHost);
    EXPECT_EQ(bounds.message, "Index 3 is out of range in container of '3' Length.");
    ASSERT_EQ(SafetyCheckCalls().size(), 1u);
    EXPECT_TRUE(SafetyCheckCalls()[0].write);
}

// The cases expect this mapping. Bit 0 makes reads ask the host, bit 1 makes writes ask, and bit 2
// changes nothing. A change above the low three bits (v + 8) makes both ask. Return keeps these
// calls from raising.
TEST_F(CheckedViews, VersionBitsThatCallTheHost) {
    SetStalePolicy(StalePolicy::Return);
    uint32_t* node = NewVersionNode();
    std::vector<int32_t> one(1, 1);
    auto view = Buffer(one, node);
    std::vector<uint8_t> byte(1);
    auto out = Ranged(byte, 0, 0, node);
    const uint32_t v = view.safety.version;
    // The low three bits of v must be clear, so v + k sets exactly the bits of k.
    ASSERT_EQ(v & 7u, 0u);
    struct Case {
        uint32_t word;
        bool readCallsHost;
        bool writeCallsHost;
    };
    const Case cases[] = {
        {v, false, false},    {v + 1, true, false}, {v + 2, false, true}, {v + 3, true, true},
        {v + 4, false, false}, {v + 5, true, false}, {v + 6, false, true}, {v + 8, true, true},
    };
    for (const Case& c : cases) {
        *node = c.word;
        ClearSafetyCheckCalls();
        (void)cullkit::ReadElement(view, 0);
        EXPECT_EQ(SafetyCheckCalls().size(), c.readCallsHost ? 1u : 0u) << "read, word v+" << c.word - v;
        ClearSafetyCheckCalls();
        cullkit::WriteElement(out, 0, uint8_t{3});
        EXPECT_EQ(SafetyCheckCalls().size(), c.writeCallsHost ? 1u : 0u) << "write, word v+" << c.word - v;
        // The host sees the handle as it was issued: version v, not the node's current word.
        if (c.writeCallsHost) {
            const SafetyCheckCall call = SafetyCheckCalls()[0];
            EXPECT_TRUE(call.write);
            // The host receives a copy of the handle, not the view.
            EXPECT_EQ(call.handle.versionNode, node);
            EXPECT_EQ(call.handle.version, v);
            EXPECT_EQ(call.handle.hostTag, 77u);
        }
    }
}

// A plain buffer view checks bounds before the handle, unlike the checked list. A stale but
// in-range read reaches the host. A stale read that is also out of range gets the bounds message.
TEST_F(CheckedViews, AStaleReadRaisesThroughTheHostAfterTheBoundsPassed) {
    uint32_t* node = NewVersionNode();
    std::vector<int32_t> ten(10);
    const auto view = Buffer(ten, node);
    MakeStale(node);
    const Failure stale = MustFail([&] { (void)cullkit::ReadElement(view, 3); });
    EXPECT_TRUE(stale.raisedByHost);
    // Out of range and stale: the bounds message wins, the host is not asked.
    ClearSafetyCheckCalls();
    const Failure bounds = MustFail([&] { (void)cullkit::ReadElement(view, 10); });
    EXPECT_FALSE(bounds.raisedByHost);
    EXPECT_TRUE(SafetyCheckCalls().empty());
}

// The length 0x80000001 allows indices 0 to 2^31. INT_MIN, taken as unsigned, is 2^31, the last
// element. The index -2147483647 is 2^31 + 1 as unsigned, which equals the length, so it fails.
// Its upper bound, 2^31 printed as a signed int, reads -2147483648.
TEST_F(CheckedViews, IndicesPastTwoToThe31stAddressTheElementTheyName) {
    // A buffer of 2^31 + 1 bytes: the index INT_MIN passes the unsigned bounds check and must read
    // the byte at offset 2^31, not 2^31 bytes before the data. Reserve without committing memory.
    const size_t size = (size_t{1} << 31) + 4096;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Without the address space the test is skipped, not failed.
    if (mapping == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GiB of address space";
    auto* bytes = static_cast<uint8_t*>(mapping);
    // Only the page written here is committed; the rest of the mapping stays reserved.
    bytes[size_t{1} << 31] = 0xC5;
    uint32_t* node = NewVersionNode();
    cullkit::BufferView<uint8_t> view{};
    view.data = bytes;
    view.length = 0x80000001u;
    view.safety = Handle(node);
    EXPECT_EQ(cullkit::ReadElement(view, INT_MIN), 0xC5);
    ExpectBuilt(MustFail([&] { (void)cullkit::ReadElement(view, -2147483647); }), "System.IndexOutOfRangeException",
                "Index -2147483647 is out of range (must be between 0 and -2147483648).");
    // The mapping is released on the success path, so the next test does not inherit 2 GiB of
    // reserved address space.
    munmap(mapping, size);
}

// Failure paths of the checked views: compose the message on this thread's stack and raise it.
// Each capacity is one more than the longest text its composition can produce (11 characters per
// 32-bit number), so no message is ever cut.
#include "checked/text_buffer.h"
#include "checked/views.h"

namespace cullkit {

namespace {

constexpr int32 kBoundsMessageCapacity = 71;     // "... (must be between 0 and n)."
constexpr int32 kLengthMessageCapacity = 59;     // "... out of range of 'n' Length."
constexpr int32 kContainerMessageCapacity = 72;  // "... in container of 'n' Length."
constexpr int32 kRestrictionLineCapacity = 110;

constexpr char kRestrictionExplanation[] =
    "ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
    "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements from "
    "a job.";
constexpr int32 kRestrictionExplanationLength = sizeof(kRestrictionExplanation) - 1;

constexpr char kAssertFailed[] = "Assert failed";

// Lengths print as the signed numbers they are when taken as 32-bit values, and length − 1 wraps
// as the host's own code would.
int32 AsSigned(uint32 value) { return static_cast<int32>(value); }

// A ranged view's index outside the whole buffer, named by the buffer's length.
CK_NORETURN void RaiseIndexOutOfLength(int32 index, int32 length) {
    TextBuffer<kLengthMessageCapacity> text;
    text.Append("Index ");
    text.Append(index);
    text.Append(" is out of range of '");
    text.Append(length);
    text.Append("' Length.");
    Raise(kIndexOutOfRangeException, text.Finish());
}

// The restricted-range line, then the fixed explanation, as one built text: the host receives the
// whole text uncut with the u16 length of all of it in front.
CK_NORETURN void RaiseRestriction(int32 index, int32 minIndex, int32 maxIndex) {
    TextBuffer<kRestrictionLineCapacity + kRestrictionExplanationLength> text;
    char* c = text.characters;
    int32& at = text.position;
    constexpr int32 line = kRestrictionLineCapacity;
    AppendText(c, at, line, "Index ", 6);
    AppendInt32(c, at, line, index);
    static constexpr char kRange[] = " is out of restricted IJobParallelFor range [";
    AppendText(c, at, line, kRange, sizeof(kRange) - 1);
    AppendInt32(c, at, line, minIndex);
    AppendText(c, at, line, "...", 3);
    AppendInt32(c, at, line, maxIndex);
    static constexpr char kEnd[] = "] in ReadWriteBuffer.\n";
    AppendText(c, at, line, kEnd, sizeof(kEnd) - 1);
    text.Append(kRestrictionExplanation);
    Raise(kIndexOutOfRangeException, text.Finish());
}

}  // namespace

void CallHostCheckRead(SafetyHandle handle) {
    // `handle` is already a copy: the host sees it, never the view.
    g_hostTable.CheckReadAndThrowNoEarlyOut_Injected(&handle);
}

void CallHostCheckWrite(SafetyHandle handle) { g_hostTable.CheckWriteAndThrowNoEarlyOut_Injected(&handle); }

void RaiseIndexOutOfRange(int32 index, uint32 length) {
    TextBuffer<kBoundsMessageCapacity> text;
    text.Append("Index ");
    text.Append(index);
    text.Append(" is out of range (must be between 0 and ");
    text.Append(AsSigned(length - 1u));
    text.Append(").");
    Raise(kIndexOutOfRangeException, text.Finish());
}

void RaiseListIndexOutOfRange(int32 index, uint32 length) {
    TextBuffer<kContainerMessageCapacity> text;
    text.Append("Index ");
    text.Append(index);
    text.Append(" is out of range in container of '");
    text.Append(AsSigned(length));
    text.Append("' Length.");
    Raise(kIndexOutOfRangeException, text.Finish());
}

void RaiseRangedIndexFailure(int32 length, int32 minIndex, int32 maxIndex, int32 index) {
    if (index >= length) RaiseIndexOutOfLength(index, length);
    const int32 lastIndex = AsSigned(static_cast<uint32>(length) - 1u);
    if (minIndex != 0 || maxIndex != lastIndex) RaiseRestriction(index, minIndex, maxIndex);
    RaiseIndexOutOfLength(index, length);  // whole-buffer range: the index is negative
}

void RaiseAssertionFailure() { Raise(kAssertionException, kAssertFailed); }

}  // namespace cullkit

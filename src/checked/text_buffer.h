// Fixed-capacity message text, composed on the failing thread's stack without allocation.
//
// A TextBuffer<N> holds a u16 length, N characters and a NUL. Appends take the characters, the
// position (by reference) and the capacity; whatever does not fit is cut silently. Finish() writes
// the NUL and the length and answers the first character: the "built text" form the host's abort
// receives (the length stands in the two bytes before the text).
#pragma once

#include "frame/platform.h"

namespace cullkit {

void AppendText(char* characters, int32& position, int32 capacity, const char* text, int32 textLength);
void AppendInt32(char* characters, int32& position, int32 capacity, int32 value);
void AppendInt64(char* characters, int32& position, int32 capacity, int64 value);

template <int32 Capacity>
struct TextBuffer {
    static_assert(Capacity > 0 && Capacity < 65535, "the length field is 16 bits");
    uint16 length;
    char characters[Capacity + 1];  // the text and room for the NUL behind it
    int32 position;                 // held apart from the record; not part of what the host sees

    TextBuffer() : length(0), position(0) {}

    template <int32 N>
    void Append(const char (&text)[N]) {
        AppendText(characters, position, Capacity, text, N - 1);
    }
    void Append(int32 value) { AppendInt32(characters, position, Capacity, value); }
    void Append(int64 value) { AppendInt64(characters, position, Capacity, value); }

    const char* Finish() {
        characters[position] = 0;  // position <= Capacity
        length = static_cast<uint16>(position);
        return characters;
    }
};

}  // namespace cullkit

// Text builder: appends of texts and decimal numbers into a fixed capacity.
#include "checked/text_buffer.h"
#include "checked/byte_copy.h"

namespace cullkit {

void AppendText(char* characters, int32& position, int32 capacity, const char* text, int32 textLength) {
    const int32 room = capacity - position;
    const int32 n = textLength < room ? textLength : room;
    if (n <= 0) return;
    CopyBytes(characters + position, text, static_cast<uint64>(n));
    position += n;
}

namespace {

// Digits of |value|, most significant first. Each remainder is made positive on its own instead
// of negating the value, so the most negative value needs no special case.
template <class Int>
void AppendSigned(char* characters, int32& position, int32 capacity, Int value) {
    int32 digitCount = 1;
    for (Int rest = value / 10; rest != 0; rest /= 10) ++digitCount;
    char digits[20];  // 19 digits for the largest 64-bit magnitude, plus one
    Int rest = value;
    for (int32 k = digitCount - 1; k >= 0; --k) {
        Int remainder = rest % 10;
        if (remainder < 0) remainder = -remainder;
        digits[k] = static_cast<char>('0' + remainder);
        rest /= 10;
    }
    if (value < 0 && position < capacity) characters[position++] = '-';
    for (int32 k = 0; k < digitCount && position < capacity; ++k) characters[position++] = digits[k];
}

}  // namespace

void AppendInt32(char* characters, int32& position, int32 capacity, int32 value) {
    AppendSigned(characters, position, capacity, value);
}

void AppendInt64(char* characters, int32& position, int32 capacity, int64 value) {
    AppendSigned(characters, position, capacity, value);
}

}  // namespace cullkit

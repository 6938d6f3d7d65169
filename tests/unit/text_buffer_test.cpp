// Text builder: signed decimals, silent truncation at the capacity, the built-text form.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "checked/byte_copy.h"
#include "checked/text_buffer.h"

namespace {

// The character array is not NUL-terminated; only the first position characters count as written
// text.
std::string Composed(const char* characters, int position) { return std::string(characters, position); }

}  // namespace

TEST(TextBuffer, SignedDecimals) {
    struct Case {
        long long value;
        bool wide;
        const char* text;
    };
    const Case cases[] = {
        {0, false, "0"},
        {-7, false, "-7"},
        {10, false, "10"},
        {INT_MAX, false, "2147483647"},
        {INT_MIN, false, "-2147483648"},
        {0, true, "0"},
        {-4, true, "-4"},
        {LLONG_MAX, true, "9223372036854775807"},
        {LLONG_MIN, true, "-9223372036854775808"},
    };
    // INT_MIN and LLONG_MIN have no positive counterpart, so the sign and digits must be produced
    // without negating into overflow.
    for (const Case& c : cases) {
        char characters[32];
        int position = 0;
        if (c.wide)
            cullkit::AppendInt64(characters, position, 32, c.value);
        else
            cullkit::AppendInt32(characters, position, 32, static_cast<int>(c.value));
        EXPECT_EQ(Composed(characters, position), c.text) << c.value;
    }
}

TEST(TextBuffer, TruncatesSilentlyAtTheCapacity) {
    char characters[8];
    std::memset(characters, '.', sizeof characters);
    // Only two of the five characters fit between position 6 and capacity 8; position stops at the
    // capacity instead of running past it.
    int position = 6;
    cullkit::AppendText(characters, position, 8, "abcde", 5);
    EXPECT_EQ(position, 8);
    EXPECT_EQ(Composed(characters, 8), "......ab");
    // Once the buffer is full, text and numbers both append nothing.
    cullkit::AppendText(characters, position, 8, "x", 1);
    cullkit::AppendInt32(characters, position, 8, 5);
    EXPECT_EQ(position, 8);
    EXPECT_EQ(Composed(characters, 8), "......ab");

    position = 6;
    // A number is cut like text: the sign and leading digits are kept, so -123 leaves "-1" and
    // 987654321 leaves "98".
    cullkit::AppendInt32(characters, position, 8, -123);
    EXPECT_EQ(position, 8);
    EXPECT_EQ(Composed(characters, 8), "......-1");

    position = 6;
    cullkit::AppendInt64(characters, position, 8, 987654321);
    EXPECT_EQ(Composed(characters, 8), "......98");
}

TEST(TextBuffer, EmptyTextAndFullBufferWriteNothing) {
    char characters[4] = {'a', 'b', 'c', 'd'};
    int position = 1;
    cullkit::AppendText(characters, position, 4, "zz", 0);
    EXPECT_EQ(position, 1);
    // A negative length writes nothing, just as zero does.
    cullkit::AppendText(characters, position, 4, "zz", -3);
    EXPECT_EQ(position, 1);
    position = 4;
    // A position already at the capacity writes nothing and leaves the characters unchanged.
    cullkit::AppendText(characters, position, 4, "zz", 2);
    EXPECT_EQ(position, 4);
    EXPECT_EQ(Composed(characters, 4), "abcd");
}

TEST(TextBuffer, FinishWritesTheLengthBeforeAndTheNulAfter) {
    cullkit::TextBuffer<16> text;
    text.Append("Index ");
    text.Append(-12);
    const char* message = text.Finish();
    EXPECT_STREQ(message, "Index -12");
    uint16_t length;
    // Finish stores the length as 16 bits in the two bytes just before the returned text: "Index
    // -12" is 9 characters.
    std::memcpy(&length, message - 2, 2);
    EXPECT_EQ(length, 9);

    cullkit::TextBuffer<4> full;
    // Six characters go into a capacity of 4: the text is cut to "abcd", the stored length is 4,
    // and the text is still NUL-terminated.
    full.Append("abcdef");
    EXPECT_STREQ(full.Finish(), "abcd");
    std::memcpy(&length, full.characters - 2, 2);
    EXPECT_EQ(length, 4);
}

TEST(ByteRoutines, CopyAndFillEveryLengthAndAlignment) {
    unsigned char source[64], destination[80];
    for (int k = 0; k < 64; ++k) source[k] = static_cast<unsigned char>(k * 37 + 1);
    for (int offset = 0; offset < 8; ++offset) {
        for (int count = 0; count <= 40; ++count) {
            std::memset(destination, 0xEE, sizeof destination);
            // The source starts at 7 - offset, so source and destination alignments vary together
            // across the offsets; bytes outside the counted span must keep the 0xEE fill.
            cullkit::CopyBytes(destination + offset, source + (7 - offset), static_cast<unsigned long long>(count));
            for (int k = 0; k < 80; ++k) {
                const bool inside = k >= offset && k < offset + count;
                ASSERT_EQ(destination[k], inside ? source[7 - offset + k - offset] : 0xEE) << offset << " " << count;
            }
            std::memset(destination, 0xEE, sizeof destination);
            // Only the low byte of the fill value is written: 0x1A5 gives 0xA5.
            cullkit::FillBytes(destination + offset, 0x1A5, static_cast<unsigned long long>(count));
            for (int k = 0; k < 80; ++k) {
                const bool inside = k >= offset && k < offset + count;
                ASSERT_EQ(destination[k], inside ? 0xA5 : 0xEE) << offset << " " << count;
            }
        }
    }
}

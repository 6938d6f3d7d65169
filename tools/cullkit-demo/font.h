// A 5x7 pixel bitmap font for the labels of the pictures: digits, letters and a little punctuation.
#pragma once

#include <cstdint>

namespace cullkit_demo {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, top first; bit 4 is the leftmost pixel. Characters without a glyph draw as a box.
const uint8_t* GlyphRows(char c);

}  // namespace cullkit_demo

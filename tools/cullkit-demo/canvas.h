// A small RGB raster with the few drawing operations the pictures need: filled rectangles,
// anti-aliased lines and circles (coverage from the distance to the shape), and bitmap text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cullkit_demo {

struct Color {
    uint8_t r = 0, g = 0, b = 0;
};

// 0xRRGGBB
constexpr Color Hex(uint32_t rgb) {
    return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}

class Canvas {
public:
    Canvas(int width, int height, Color background);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }  // rows of RGB triples, top row first
    Color At(int x, int y) const;

    // Mixes `color` into one pixel with weight alpha in [0, 1]; pixels off the canvas are ignored.
    void Blend(int x, int y, Color color, float alpha = 1.0f);
    // The pixels whose centres lie in [x0, x1) x [y0, y1).
    void FillRect(float x0, float y0, float x1, float y1, Color color, float alpha = 1.0f);
    // A rectangle's border, `width` pixels wide, inside [x0, x1) x [y0, y1).
    void StrokeRect(float x0, float y0, float x1, float y1, Color color, float width, float alpha = 1.0f);
    void Line(float x0, float y0, float x1, float y1, Color color, float width, float alpha = 1.0f);
    void Circle(float cx, float cy, float radius, Color color, float width, float alpha = 1.0f);
    void Disc(float cx, float cy, float radius, Color color, float alpha = 1.0f);

    // Text in a 5x7 pixel font, each font pixel `scale` pixels wide; (x, y) is the top left corner.
    // Returns the x just past the text.
    int Text(int x, int y, std::string_view text, Color color, int scale = 1);
    static int TextWidth(std::string_view text, int scale = 1);
    static int TextHeight(int scale = 1) { return 7 * scale; }

private:
    int width_, height_;
    std::vector<uint8_t> pixels_;
};

}  // namespace cullkit_demo

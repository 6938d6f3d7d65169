/*
 * Stores pixels row by row as RGB byte triples, three bytes per pixel, and every drawing call ends
 * in Blend, which clips to the canvas and mixes linearly by alpha. FillRect turns float edges into
 * the pixels whose centres lie inside. Line, Circle and Disc scan a box around the shape, padded
 * by one pixel, and take each pixel's coverage from the distance between its centre and the shape,
 * so edges fade over about one pixel. Text draws each set glyph bit as a scaled FillRect.
 */
#include "canvas.h"

#include <algorithm>
#include <cmath>

#include "font.h"

namespace cullkit_demo {

// The byte count is multiplied in size_t, so a large canvas does not overflow int before the
// vector is sized.
Canvas::Canvas(int width, int height, Color background)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
    for (size_t k = 0; k < pixels_.size(); k += 3) {
        pixels_[k] = background.r;
        pixels_[k + 1] = background.g;
        pixels_[k + 2] = background.b;
    }
}

Color Canvas::At(int x, int y) const {
    // Unlike Blend, this does not clip: x must be in [0, width) and y in [0, height).
    const size_t k = (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 3;
    return {pixels_[k], pixels_[k + 1], pixels_[k + 2]};
}

void Canvas::Blend(int x, int y, Color color, float alpha) {
    // Written as !(alpha > 0) so that zero, negative and NaN weights all leave the pixel as it is;
    // weights above 1 are clamped to 1 below.
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || !(alpha > 0.0f)) return;
    const float a = std::min(alpha, 1.0f);
    uint8_t* p = &pixels_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 3];
    const auto mix = [a](uint8_t under, uint8_t over) {
        // Linear mix rounded to the nearest byte: under 0, over 255, a 0.5 gives 127.5, which
        // lround makes 128.
        return static_cast<uint8_t>(std::lround(static_cast<float>(under) + (static_cast<float>(over) - under) * a));
    };
    p[0] = mix(p[0], color.r);
    p[1] = mix(p[1], color.g);
    p[2] = mix(p[2], color.b);
}

void Canvas::FillRect(float x0, float y0, float x1, float y1, Color color, float alpha) {
    // Pixel i's centre is i + 0.5, so it is inside when x0 <= i + 0.5, that is i >= ceil(x0 -
    // 0.5). For x0 2.3 and x1 5.5 this gives ix0 2 and an exclusive ix1 of 5, so pixels 2 to 4;
    // centre 5.5 is not below 5.5.
    const int ix0 = std::max(0, static_cast<int>(std::ceil(x0 - 0.5f)));
    const int iy0 = std::max(0, static_cast<int>(std::ceil(y0 - 0.5f)));
    const int ix1 = std::min(width_, static_cast<int>(std::ceil(x1 - 0.5f)));
    const int iy1 = std::min(height_, static_cast<int>(std::ceil(y1 - 0.5f)));
    for (int y = iy0; y < iy1; ++y)
        for (int x = ix0; x < ix1; ++x) Blend(x, y, color, alpha);
}

void Canvas::StrokeRect(float x0, float y0, float x1, float y1, Color color, float width, float alpha) {
    // Top and bottom strips span the full width and the side strips fit between them, so no corner
    // pixel is blended twice, which would darken it when alpha is below 1.
    FillRect(x0, y0, x1, y0 + width, color, alpha);
    FillRect(x0, y1 - width, x1, y1, color, alpha);
    FillRect(x0, y0 + width, x0 + width, y1 - width, color, alpha);
    FillRect(x1 - width, y0 + width, x1, y1 - width, color, alpha);
}

void Canvas::Line(float x0, float y0, float x1, float y1, Color color, float width, float alpha) {
    const float half = 0.5f * width;
    // The scan box is padded by half the width plus one pixel for the fading fringe. These bounds
    // are inclusive, hence the clamp to width_ - 1.
    const int minX = std::max(0, static_cast<int>(std::floor(std::min(x0, x1) - half - 1.0f)));
    const int maxX = std::min(width_ - 1, static_cast<int>(std::ceil(std::max(x0, x1) + half + 1.0f)));
    const int minY = std::max(0, static_cast<int>(std::floor(std::min(y0, y1) - half - 1.0f)));
    const int maxY = std::min(height_ - 1, static_cast<int>(std::ceil(std::max(y0, y1) + half + 1.0f)));
    const float dx = x1 - x0, dy = y1 - y0;
    const float lengthSq = dx * dx + dy * dy;
    for (int y = minY; y <= maxY; ++y) {
        for (int x = minX; x <= maxX; ++x) {
            const float px = static_cast<float>(x) + 0.5f - x0, py = static_cast<float>(y) + 0.5f - y0;
            // t projects the pixel centre onto the segment and is clamped to [0, 1], so ex, ey run
            // to the nearest point of the segment and the ends come out round. A zero-length
            // segment uses t 0 and draws a dot.
            const float t = lengthSq > 0.0f ? std::clamp((px * dx + py * dy) / lengthSq, 0.0f, 1.0f) : 0.0f;
            const float ex = px - t * dx, ey = py - t * dy;
            // Full coverage up to half - 0.5 from the segment, then a linear fall to zero over one
            // pixel. For width 2 (half 1), a centre at distance 1 gets 0.5.
            const float coverage = std::clamp(half + 0.5f - std::sqrt(ex * ex + ey * ey), 0.0f, 1.0f);
            Blend(x, y, color, coverage * alpha);
        }
    }
}

void Canvas::Circle(float cx, float cy, float radius, Color color, float width, float alpha) {
    const float half = 0.5f * width;
    const int minX = std::max(0, static_cast<int>(std::floor(cx - radius - half - 1.0f)));
    const int maxX = std::min(width_ - 1, static_cast<int>(std::ceil(cx + radius + half + 1.0f)));
    const int minY = std::max(0, static_cast<int>(std::floor(cy - radius - half - 1.0f)));
    const int maxY = std::min(height_ - 1, static_cast<int>(std::ceil(cy + radius + half + 1.0f)));
    for (int y = minY; y <= maxY; ++y) {
        for (int x = minX; x <= maxX; ++x) {
            const float px = static_cast<float>(x) + 0.5f - cx, py = static_cast<float>(y) + 0.5f - cy;
            // The distance from the ring itself, so the stroke is centred on the radius on both
            // sides.
            const float off = std::fabs(std::sqrt(px * px + py * py) - radius);
            Blend(x, y, color, std::clamp(half + 0.5f - off, 0.0f, 1.0f) * alpha);
        }
    }
}

void Canvas::Disc(float cx, float cy, float radius, Color color, float alpha) {
    const int minX = std::max(0, static_cast<int>(std::floor(cx - radius - 1.0f)));
    const int maxX = std::min(width_ - 1, static_cast<int>(std::ceil(cx + radius + 1.0f)));
    const int minY = std::max(0, static_cast<int>(std::floor(cy - radius - 1.0f)));
    const int maxY = std::min(height_ - 1, static_cast<int>(std::ceil(cy + radius + 1.0f)));
    for (int y = minY; y <= maxY; ++y) {
        for (int x = minX; x <= maxX; ++x) {
            const float px = static_cast<float>(x) + 0.5f - cx, py = static_cast<float>(y) + 0.5f - cy;
            // Same one-pixel fade as Line, measured from the disc's edge instead of a stroke's
            // centre line.
            Blend(x, y, color, std::clamp(radius + 0.5f - std::sqrt(px * px + py * py), 0.0f, 1.0f) * alpha);
        }
    }
}

int Canvas::Text(int x, int y, std::string_view text, Color color, int scale) {
    for (char c : text) {
        // Bit 0x10 of a row is the glyph's leftmost column, and lower bits lie further right.
        const uint8_t* rows = GlyphRows(c);
        for (int row = 0; row < kGlyphHeight; ++row)
            for (int column = 0; column < kGlyphWidth; ++column)
                if (rows[row] & (0x10u >> column))
                    FillRect(static_cast<float>(x + column * scale), static_cast<float>(y + row * scale),
                             static_cast<float>(x + (column + 1) * scale), static_cast<float>(y + (row + 1) * scale),
                             color);
        // Each glyph advances by its width plus one empty column, all scaled.
        x += (kGlyphWidth + 1) * scale;
    }
    return x;
}

int Canvas::TextWidth(std::string_view text, int scale) {
    // The advance per character minus the final empty column. With the 5 pixel font, "ab" at scale
    // 2 is 2 * 6 * 2 - 2 = 22.
    return text.empty() ? 0 : static_cast<int>(text.size()) * (kGlyphWidth + 1) * scale - scale;
}

}  // namespace cullkit_demo

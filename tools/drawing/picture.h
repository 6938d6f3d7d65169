// Pictures for the tools: an RGB raster drawn with Cairo (antialiased shapes, DejaVu text) and
// written as PNG; also a float image written as a greyscale PNG and a PNG read back for checks.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cullkit_drawing {

struct Rgb {
    double r = 0, g = 0, b = 0;  // each in [0, 1]
};

// 0xRRGGBB
constexpr Rgb Hex(uint32_t rgb) {
    return {static_cast<double>((rgb >> 16) & 0xff) / 255.0, static_cast<double>((rgb >> 8) & 0xff) / 255.0,
            static_cast<double>(rgb & 0xff) / 255.0};
}

// The family every picture's text is set in (fonts-dejavu-core).
inline constexpr const char* kFontFamily = "DejaVu Sans";

// An opaque picture of a fixed size: a Cairo image surface and a context drawing on it.
class Picture {
public:
    Picture(int width, int height, Rgb background);

    int width() const { return width_; }
    int height() const { return height_; }
    cairo_t* cairo() const { return cairo_.get(); }

    // False and the reason in `error` when the file cannot be written.
    bool WritePng(const std::string& path, std::string& error) const;

private:
    int width_, height_;
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface_;
    std::unique_ptr<cairo_t, void (*)(cairo_t*)> cairo_;
};

// Small helpers on a Cairo context, in device pixels.
void SetColor(cairo_t* cr, Rgb color, double alpha = 1.0);
// Sets `text` with its baseline's left end at (x, y) in DejaVu Sans of `size` pixels; returns the
// x just past it.
double Text(cairo_t* cr, double x, double y, const std::string& text, double size, Rgb color, bool bold = false);
double TextWidth(cairo_t* cr, const std::string& text, double size, bool bold = false);

// A width x height image of floats, rows top first, as an 8-bit greyscale PNG: `black` maps to 0,
// `white` to 255, linearly between, clamped outside (either may be the larger, to flip the ramp).
// Values that are not finite are drawn black. False and the reason in `error` on failure, also
// when the sizes do not match the values.
bool WriteGreyscalePng(const std::string& path, int width, int height, std::span<const float> values, float black,
                       float white, std::string& error);

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows of RGB triples, top row first
};
// Reads a PNG file as 8-bit RGB (alpha dropped). False and the reason in `error` on failure.
bool ReadPng(const std::string& path, DecodedImage& image, std::string& error);

// A round number at or above `value`: 1, 2 or 5 times a power of ten (for scales and axes).
double RoundUp(double value);
// A round number at or below `value`, of the same kind.
double RoundDown(double value);

}  // namespace cullkit_drawing

/*
 * Wraps a Cairo RGB24 image surface and its context as a Picture, painted with a background colour
 * when it is made, together with colour and text helpers that the drawers call with sizes in
 * pixels. Besides drawing, it writes an array of floats straight into a surface's pixel memory as
 * a greyscale PNG, reads a PNG back as packed RGB bytes, and rounds values to 1, 2 or 5 times a
 * power of ten for scales and axes. Each Cairo failure comes back as false, with a message built
 * from Cairo's own status text.
 */
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cullkit_drawing {

namespace {

// Turns a Cairo status into Cairo's own description, which is used in every error message here.
std::string Reason(cairo_status_t status) { return cairo_status_to_string(status); }

}  // namespace

// surface_ is declared before cairo_, so it is built first, and the context is always created on
// an existing surface. Painting then fills the whole surface with the background.
Picture::Picture(int width, int height, Rgb background)
    : width_(width),
      height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy),
      cairo_(cairo_create(surface_.get()), cairo_destroy) {
    SetColor(cairo(), background);
    cairo_paint(cairo());
}

bool Picture::WritePng(const std::string& path, std::string& error) const {
    // A Cairo context's error status sticks, so any drawing failure since the picture was made
    // stops the write here with that reason.
    cairo_surface_flush(surface_.get());
    if (const cairo_status_t drawn = cairo_status(cairo_.get()); drawn != CAIRO_STATUS_SUCCESS) {
        error = "cannot draw the picture " + path + ": " + Reason(drawn);
        return false;
    }
    const cairo_status_t status = cairo_surface_write_to_png(surface_.get(), path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot create the picture file " + path + ": " + Reason(status);
        return false;
    }
    return true;
}

void SetColor(cairo_t* cr, Rgb color, double alpha) { cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha); }

static void SelectFont(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Returns x_advance, which is how far the pen moves, rather than the ink width. This makes it line
// up with Text's returned end point.
double TextWidth(cairo_t* cr, const std::string& text, double size, bool bold) {
    SelectFont(cr, size, bold);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

// Takes the end point after the text, then clears the path, so a later cairo_line_to does not join
// on from the text.
double Text(cairo_t* cr, double x, double y, const std::string& text, double size, Rgb color, bool bold) {
    SelectFont(cr, size, bold);
    SetColor(cr, color);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
    double endX = 0, endY = 0;
    cairo_get_current_point(cr, &endX, &endY);
    cairo_new_path(cr);
    return endX;
}

bool WriteGreyscalePng(const std::string& path, int width, int height, std::span<const float> values, float black,
                       float white, std::string& error) {
    // The product is formed in size_t, so large sizes cannot overflow int before the comparison. A
    // zero or negative size is refused.
    if (width <= 0 || height <= 0 || values.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
        error = "a greyscale picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels needs as many values, got " +
                std::to_string(values.size());
        return false;
    }
    const std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        error = "cannot make a picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
        return false;
    }
    // Cairo requires a flush before the pixel memory is touched directly, and mark_dirty after.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const float span = white - black;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
        for (int x = 0; x < width; ++x) {
            const float v = values[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
            // Maps black to 0 and white to 1. For example, black 0, white 10 and v 2.5 give t =
            // 0.25, which becomes 64 after rounding 63.75. When black equals white, the result is
            // a step: white for v >= white, black otherwise.
            float t = span != 0.0f ? (v - black) / span : (v >= white ? 1.0f : 0.0f);
            // NaN and infinities are forced to t = 0, the black end.
            if (!std::isfinite(v)) t = 0.0f;
            const auto grey = static_cast<uint32_t>(std::lround(std::clamp(t, 0.0f, 1.0f) * 255.0f));
            // An RGB24 pixel is a native 32-bit word holding red, green and blue from the high
            // byte down. The unused top byte is set to 0xff.
            row[x] = 0xff000000u | grey << 16 | grey << 8 | grey;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    const cairo_status_t status = cairo_surface_write_to_png(surface.get(), path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot create the picture file " + path + ": " + Reason(status);
        return false;
    }
    return true;
}

bool ReadPng(const std::string& path, DecodedImage& image, std::string& error) {
    const std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
    if (const cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
        error = "cannot read " + path + ": " + Reason(status);
        return false;
    }
    const cairo_format_t format = cairo_image_surface_get_format(surface.get());
    // Both accepted formats store one 32-bit word per pixel, which the shifts below rely on. An
    // ARGB32 surface from Cairo holds premultiplied colour, and its alpha byte is dropped.
    if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) {
        error = "cannot read " + path + ": an image format other than RGB";
        return false;
    }
    image.width = cairo_image_surface_get_width(surface.get());
    image.height = cairo_image_surface_get_height(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    image.rgb.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    size_t k = 0;
    for (int y = 0; y < image.height; ++y) {
        // Rows are found by stride, which can be larger than four bytes times the width.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
        for (int x = 0; x < image.width; ++x) {
            image.rgb[k++] = static_cast<uint8_t>(row[x] >> 16);
            image.rgb[k++] = static_cast<uint8_t>(row[x] >> 8);
            image.rgb[k++] = static_cast<uint8_t>(row[x]);
        }
    }
    return true;
}

// step is the largest power of ten not above the value; the result is the first of 1, 2, 5 or 10
// times step that reaches the value. For example, 370 gives 500. The 1e-12 tolerance lets a value
// a rounding error above a round number return that number. Non-positive values and NaN give 1.
double RoundUp(double value) {
    if (!(value > 0.0)) return 1.0;
    double step = std::pow(10.0, std::floor(std::log10(value)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * step >= value * (1.0 - 1e-12)) return m * step;
    return 10.0 * step;
}

// Works like RoundUp but takes the largest of 5, 2 or 1 times step that does not exceed the value.
// For example, 221.7 gives 200, and 0 gives 1.
double RoundDown(double value) {
    if (!(value > 0.0)) return 1.0;
    const double step = std::pow(10.0, std::floor(std::log10(value)));
    for (double m : {5.0, 2.0, 1.0})
        if (m * step <= value * (1.0 + 1e-12)) return m * step;
    return step;
}

}  // namespace cullkit_drawing

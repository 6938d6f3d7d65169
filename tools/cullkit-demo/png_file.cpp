/*
 * Writes and reads 8-bit RGB PNG files through libpng's C API, reporting failure as false plus a
 * message instead of throwing. Each function opens the file through a closing unique_ptr and
 * creates libpng's structs with OnPngError as the error handler and a local string as its error
 * pointer. It then sets a setjmp point. When libpng fails, OnPngError stores the message and jumps
 * back to that point, where the structs are destroyed and the message is passed on. Warnings are
 * dropped.
 */
#include "png_file.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace cullkit_demo {

namespace {

// The File is created before setjmp in both functions, so it is closed on every return path,
// including the one reached by longjmp.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libpng reports errors by longjmp to the setjmp of its caller; the message is kept here first.
void OnPngError(png_structp png, png_const_charp message) {
    // This pointer is the local pngError string that WritePng or ReadPng passed when creating the
    // struct.
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error != nullptr) *error = message;
    // png_longjmp does not return: control resumes at the caller's setjmp with a nonzero value.
    png_longjmp(png, 1);
}

// Warnings are discarded; the file is still written or read.
void OnPngWarning(png_structp, png_const_charp) {}

}  // namespace

bool WritePng(const std::string& path, const Canvas& canvas, std::string& error) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        // errno here is the one fopen set.
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string pngError;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pngError, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        error = "libpng cannot start writing " + path;
        return false;
    }
    // Nothing with a destructor may be created between here and the end of the libpng calls.
    std::vector<png_bytep> rows(static_cast<size_t>(canvas.height()));
    // Each row points into the canvas's own pixel buffer, width * 3 bytes apart: at width 1024,
    // row y starts at byte y * 3072. The const_cast only satisfies libpng's row type, since
    // writing reads the rows.
    for (int y = 0; y < canvas.height(); ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(canvas.pixels().data()) +
                                       static_cast<size_t>(y) * static_cast<size_t>(canvas.width()) * 3;
    // setjmp returns 0 when first called; it returns nonzero only when OnPngError jumps back, and
    // by then pngError holds libpng's message.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "writing " + path + " failed: " + pngError;
        return false;
    }
    png_init_io(png, file.get());
    // The header declares 8 bits per channel and RGB without alpha, which matches the 3 bytes per
    // pixel the row pointers assume.
    png_set_IHDR(png, info, static_cast<png_uint_32>(canvas.width()), static_cast<png_uint_32>(canvas.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Flushing before the File closes the stream surfaces write errors still held in the stdio
    // buffer, such as a full disk; the fclose in FileCloser is not checked.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
        error = "writing " + path + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool ReadPng(const std::string& path, DecodedPng& image, std::string& error) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string pngError;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &pngError, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "libpng cannot start reading " + path;
        return false;
    }
    std::vector<png_bytep> rows;
    // The rows vector is declared before setjmp, as in WritePng.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        error = "reading " + path + " failed: " + pngError;
        return false;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Whatever the file holds becomes 8-bit RGB.
    png_set_expand(png);
    // 16-bit channels become 8-bit.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    // Grey values are copied into R, G and B, so every pixel ends up as exactly 3 bytes.
    png_set_gray_to_rgb(png);
    // This applies the transforms to info before any row is read; the dimensions read above are
    // unchanged by them.
    png_read_update_info(png, info);
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    // For example, a 1024 x 1024 image needs 3,145,728 bytes; the rows below point into this
    // buffer, so libpng decodes straight into image.rgb.
    image.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.rgb.data() + static_cast<size_t>(y) * width * 3;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace cullkit_demo

// PNG files through libpng: 8-bit RGB, written from a Canvas and read back (for checks).
#pragma once

#include <string>
#include <vector>

#include "canvas.h"

namespace cullkit_demo {

// False and the reason in `error` when the file cannot be written.
bool WritePng(const std::string& path, const Canvas& canvas, std::string& error);

struct DecodedPng {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows of RGB triples, top row first
};
// Reads any PNG libpng reads, converted to 8-bit RGB. False and the reason in `error` on failure.
bool ReadPng(const std::string& path, DecodedPng& image, std::string& error);

}  // namespace cullkit_demo

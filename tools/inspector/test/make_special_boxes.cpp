// Writes a copy of a visibility capture whose first two instances have boxes no map can place: job
// index 0's centre x is NaN, job index 1's z extent infinite.
//   cullkit-inspector-special-boxes IN.cap OUT.cap
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include "cullkit_host/capture.h"

using namespace cullkit_host;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.cap OUT.cap\n", argv[0]);
        return 2;
    }
    try {
        CaptureFile file = DecodeCapture(ReadCaptureFileBytes(argv[1]));
        for (const CaptureView& view : file.views) {
            if (view.name != "instanceBounds" || view.elementCount < 2) continue;
            uint8_t* bounds = file.buffers[view.buffer].bytes.data() + view.byteOffset;
            const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
            std::memcpy(bounds + offsetof(CullkitAABB, center), &nan, sizeof nan);
            std::memcpy(bounds + sizeof(CullkitAABB) + offsetof(CullkitAABB, extents) + 2 * sizeof(float), &inf, sizeof inf);
            WriteCaptureFile(argv[2], file);
            return 0;
        }
        std::fprintf(stderr, "%s: no instanceBounds view of two boxes\n", argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}

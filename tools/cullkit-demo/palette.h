// The colours of the pictures: a dark ground, outcomes in clear colours, the view's geometry
// drawn over them.
#pragma once

#include "picture.h"

namespace cullkit_demo::palette {

using cullkit_drawing::Hex;
using cullkit_drawing::Rgb;

constexpr Rgb kStreets = Hex(0x0c0e13);
constexpr Rgb kBlockGround = Hex(0x161a22);
constexpr Rgb kText = Hex(0xe8ebf1);
constexpr Rgb kHidden = Hex(0x3b4252);
constexpr Rgb kOccluded = Hex(0x8a3a5c);
constexpr Rgb kOtherScene = Hex(0x2c3d6e);
constexpr Rgb kVisible = Hex(0x35c98a);
constexpr Rgb kCrossFade = Hex(0xffb21e);
constexpr Rgb kLightCrossFade = Hex(0xffffff);
constexpr Rgb kOccluder = Hex(0xff4f8b);
constexpr Rgb kFrustum = Hex(0xf2f5fa);
constexpr Rgb kPath = Hex(0x7aa2ff);
constexpr Rgb kCascades[] = {Hex(0xff6b6b), Hex(0xffd43b), Hex(0x4dd4ac), Hex(0x5c9dff)};

}  // namespace cullkit_demo::palette

// The colours of the pictures: a dark ground, outcomes in clear colours, the view's geometry
// drawn over them.
#pragma once

#include "canvas.h"

namespace cullkit_demo::palette {

constexpr Color kStreets = Hex(0x0c0e13);
constexpr Color kBlockGround = Hex(0x161a22);
constexpr Color kText = Hex(0xe8ebf1);
constexpr Color kDimText = Hex(0x98a1b3);
constexpr Color kHidden = Hex(0x3b4252);
constexpr Color kOccluded = Hex(0x8a3a5c);
constexpr Color kOtherScene = Hex(0x2c3d6e);
constexpr Color kVisible = Hex(0x35c98a);
constexpr Color kCrossFade = Hex(0xffb21e);
constexpr Color kLightCrossFade = Hex(0xffffff);
constexpr Color kOccluder = Hex(0xff4f8b);
constexpr Color kFrustum = Hex(0xf2f5fa);
constexpr Color kPath = Hex(0x7aa2ff);
constexpr Color kCascades[] = {Hex(0xff6b6b), Hex(0xffd43b), Hex(0x4dd4ac), Hex(0x5c9dff)};
constexpr Color kGrid = Hex(0x2a303c);

}  // namespace cullkit_demo::palette

// LOD cross-fade value of one instance: 127 hidden, 255 no transition, 0..126 fading in,
// 128..254 fading out, 384..510 progress encoding (flag 0x100 set).
#pragma once

#include "visibility/visibility_record.h"

namespace cullkit {

// `i` job index, `d` shared index, `flags` the RendererFlags of d (only bit 4 is used).
int32 EvaluateLodCrossFade(const InstanceVisibilityJob& job, int32 i, int32 d, uint8 flags);

// v in -1..1 (or NaN) to 0..126 (v < 0) or 128..254.
int32 PackFadeFraction(float v);

}  // namespace cullkit

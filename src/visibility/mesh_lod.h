// Mesh LOD level of one instance and its fade state across runs.
#pragma once

#include "visibility/visibility_record.h"

namespace cullkit {

// Level in 0..levelCount - 1 (0 when levelCount < 1): forced, or from the camera distance
// relative to the box diagonal. Writes nothing.
int32 SelectMeshLodLevel(const InstanceVisibilityJob& job, int32 i, int32 d);

// Compares `level` with the level stored for job index i, starts a fade on a change, and answers
// the cross-fade value (255, or the running fade state). May rewrite `level` and element i of
// meshLodLastLevels and meshLodFadeStates.
int32 UpdateMeshLodFade(const InstanceVisibilityJob& job, int32 i, int32& level);

// While a LOD cross-fade runs: draw the stored level, if any. Writes no list.
void HoldMeshLodLevel(const InstanceVisibilityJob& job, int32 i, int32& level);

}  // namespace cullkit

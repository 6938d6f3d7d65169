// Tracing hook of the visibility rules: what each test decided, with the numbers behind it.
//
// The products compile every CK_TRACE(...) to nothing: its arguments are not even evaluated, so
// the job's code is the same instruction for instruction with or without the hooks. Only a build
// with CULLKIT_TRACE defined (the static library cullkit_traced, linked into the tools that
// explain a view) calls the receivers below, which the program linking it hands over at
// initialisation (kReceiversName): the library names nothing the program defines.
//
// The traced build always takes the exact per-instance path of the rules: each split's packets
// one after the other through the scalar plane rule, each split sphere through the scalar sphere
// rule, every instance through ProcessInstance. Those paths give the same bytes as the fast ones
// (the tests compare them), and they are the ones whose steps can be named one by one.
//
// Events of one instance come on the thread that processes it, in rule order, starting with
// Instance and ending with Written or HiddenWritten.
#pragma once

#include "frame/platform.h"

#ifdef CULLKIT_TRACE
#include "frame/host_table.h"
#define CK_TRACE(...) ::cullkit::g_hostTable.traceReceivers->__VA_ARGS__
#else
#define CK_TRACE(...) static_cast<void>(0)
#endif

namespace cullkit {

// True in the traced build: take the exact per-instance rule path, never a fast path.
#ifdef CULLKIT_TRACE
inline constexpr bool kExactRulePath = true;
#else
inline constexpr bool kExactRulePath = false;
#endif

namespace trace {

// A number the rule did not reach before it decided.
inline constexpr float kNotReached = __builtin_nanf("");

// How the LOD group walk ended (EvaluateLodGroup).
enum class LodOutcome : int32 {
    Forced,            // the group forces levels: its forced mask against the renderer's levels
    NoLevelKept,       // every level of the renderer lies below maxLodLevel
    CloserThanLevels,  // the distance lies before the first level that concerns the renderer
    BeyondLevels,      // the distance lies past the renderer's last level
    NotInLevel,        // the level the distance picks holds the renderer neither now nor next
    InBothLevels,      // the renderer is in this level and the next one: nothing to fade
    ProgressNext,      // progress encoding, the next level's renderer waits
    Progress,          // progress encoding through the level
    OutsideBand,       // before the level's fade band
    InBand,            // inside the fade band at the level's end
};

struct LodGroupStep {
    int32 group;
    uint32 lodMask;        // the renderer's levels
    uint32 forcedLodMask;  // the group's forced levels (0: none)
    int32 firstLevel;      // maxLodLevel, held at 0 and above
    int32 level;           // the level the walk stopped at (-1 when it did not walk)
    float distanceSq;      // scaled squared distance to the group's reference point
    float levelStartSq;    // where that level starts (squared; 0 for the first level kept)
    float levelEndSq;      // where it ends (squared)
    float fadeWidth;       // the level's fade width (band encoding)
    LodOutcome outcome;
    int32 result;  // the cross-fade value answered
};

// The receivers of the events, one per event, given by the program that links the traced build:
// it answers kReceiversName through the host resolver with a table of them (the traced build only
// asks for it; the products bind no such name). Called with the library's calling convention.
struct Receivers {
    // ---- Driver ----
    void(CK_CALL* Instance)(int32 i, int32 pos, int32 d, uint8 flags);
    void(CK_CALL* InstanceBit)(uint32 bit);
    // A visible instance: the mask with its appended bits, the level and cross-fade value before
    // they are cut to their low bytes and written at `pos`.
    void(CK_CALL* Written)(int32 pos, uint32 mask, int32 level, int32 fade);
    // A hidden instance: the split mask (0, or nonzero when the cross-fade value 127 hid it) and the
    // cross-fade value (255 when it was not evaluated); only the visibility byte 0 is written.
    void(CK_CALL* HiddenWritten)(int32 pos, uint32 mask, int32 fade);

    // ---- Visibility mask ----
    void(CK_CALL* LayerMaskEmpty)();
    void(CK_CALL* Layer)(uint32 layer, uint32 cullingLayerMask, bool drawn);
    void(CK_CALL* RejectFlag0)(uint8 flags);
    void(CK_CALL* SceneMask)(uint64 instanceBits, uint64 viewBits);
    void(CK_CALL* ViewBit)(uint32 bit);
    void(CK_CALL* ViewTypeFlags)(int32 viewType, uint8 flags, bool hidden);
    void(CK_CALL* NoSplits)();
    void(CK_CALL* SplitPacket)(int32 split, int32 packet);
    void(CK_CALL* PlaneSide)(int32 lane, float distance);  // signed: below 0 the box lies wholly behind the plane
    void(CK_CALL* SplitPlanes)(int32 split, bool passed);
    void(CK_CALL* ReceiverExtent)(float extent, int32 receiverCount);
    void(CK_CALL* SphereBegins)(int32 split);
    void(CK_CALL* SphereTest)(float lateralSq, float reach, float dz, float k, float inner, bool keep, bool covers);
    void(CK_CALL* SplitMasks)(int32 planeMask, int32 sphereMask);
    void(CK_CALL* Occlusion)(uint32 answer);

    // ---- LOD cross-fade ----
    void(CK_CALL* LodWord)(uint32 word);
    void(CK_CALL* SizeFadeOff)(int32 viewType, uint8 flags, float sizeCullFactor);
    // dist and the limit (size / sizeCullFactor); band and v NaN where the rule stopped before them.
    void(CK_CALL* SizeFade)(float dist, float size, float sizeCullFactor, float limit, float band, float v,
                            int32 result);
    void(CK_CALL* LodGroup)(const LodGroupStep& step);

    // ---- Mesh LOD ----
    void(CK_CALL* MeshLodForced)(int32 forcedLevel, int32 levelCount, int32 level);
    void(CK_CALL* MeshLodComputed)(float distanceSq, float diagonalSq, double log2RelativeDistance, double curve,
                                   int32 levelCount, int32 level);
    // stateBefore and stateAfter -1: the fade-state list was not read.
    void(CK_CALL* MeshLodFade)(uint32 storedBefore, int32 stateBefore, uint32 storedAfter, int32 stateAfter,
                               int32 levelIn, int32 levelOut, int32 result);
    void(CK_CALL* MeshLodHold)(uint32 stored, int32 levelIn, int32 levelOut);
};

inline constexpr char kReceiversName[] = "cullkit.trace.receivers";

}  // namespace trace
}  // namespace cullkit

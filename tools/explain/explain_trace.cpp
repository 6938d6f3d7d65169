// The receiving end of the rules' tracing hook: each event fills in the explanation of the
// instance being processed. The traced job runs on one worker (the calling thread), so the
// events of one instance arrive in rule order with nothing between them. The traced build asks
// for the receivers at initialisation, through TracedResolver.
#include "explain_trace.h"

#include <cstring>

#include "cullkit_host/runtime.h"
#include "visibility/trace.h"

namespace cullkit_explain {

namespace {
// Shared by every receiver below. The job runs on the calling thread, so there is no locking. Null
// drops every event.
TraceSink* g_sink = nullptr;

// Null when there is no sink or when the instance being processed was not asked about, so each
// receiver's check covers both cases.
Explanation* Current() { return g_sink != nullptr ? g_sink->current : nullptr; }
}  // namespace

// Must be set before the traced job runs. Passing null afterwards stops further events from
// landing in the explanations.
void SetTraceSink(TraceSink* sink) { g_sink = sink; }

namespace {

using cullkit::int32;
using cullkit::uint32;
using cullkit::uint64;
using cullkit::uint8;
using cullkit::trace::LodGroupStep;
using cullkit::trace::Receivers;

// Set by SplitPacket and read by PlaneSide, because a plane event carries only its lane and
// distance.
int32 g_packet = 0;  // the packet whose planes PlaneSide reports

// The first event of each instance: Begin selects and resets that job index's explanation, and
// every later event until the next Instance fills it.
CULLKIT_CALL void Instance(int32 i, int32 pos, int32 d, uint8 flags) {
    if (g_sink == nullptr) return;
    g_sink->Begin(i);
    Explanation* e = Current();
    if (e == nullptr) return;  // not asked about
    e->jobIndex = i;
    e->key = pos;
    e->shared = d;
    e->flags = flags;
}

CULLKIT_CALL void InstanceBit(uint32 bit) {
    if (Explanation* e = Current()) {
        e->instanceBitAppended = true;
        e->instanceBit = bit;
    }
}

// The reason is the last test that was reached: every test before it passed.
Reason HiddenBy(const Explanation& e) {
    // lodEvaluated comes from LodWord, and lodGroup only from a LodGroup event, so a LOD word
    // without a group step counts as a size cull.
    if (e.lodEvaluated) return e.lodGroup ? Reason::LodGroup : Reason::SizeCull;
    if (e.occlusionAsked) return Reason::Occlusion;
    if (e.spheresCombined) return Reason::SplitSpheres;
    if (!e.splits.empty()) return Reason::SplitPlanes;
    return e.reason;  // set by the integer tests and NoSplits as they hide
}

// Overrides any reason left by earlier tests, since the instance was drawn in the end.
CULLKIT_CALL void Written(int32, uint32 mask, int32 level, int32 fade) {
    if (Explanation* e = Current()) {
        e->hidden = false;
        e->reason = Reason::Shown;
        e->mask = mask;
        e->level = level;
        e->fade = fade;
    }
}

// The reason is worked out here, once every earlier event of this instance has been recorded.
CULLKIT_CALL void HiddenWritten(int32, uint32 mask, int32 fade) {
    if (Explanation* e = Current()) {
        e->hidden = true;
        e->mask = mask;
        e->fade = fade;
        e->reason = HiddenBy(*e);
    }
}

CULLKIT_CALL void LayerMaskEmpty() {
    if (Explanation* e = Current()) e->reason = Reason::LayerMaskEmpty;
}

// The layer is recorded whether or not it passed; the reason is set only when it hides.
CULLKIT_CALL void Layer(uint32 layer, uint32 cullingLayerMask, bool drawn) {
    if (Explanation* e = Current()) {
        e->layerTested = true;
        e->layer = layer;
        e->cullingLayerMask = cullingLayerMask;
        if (!drawn) e->reason = Reason::Layer;
    }
}

CULLKIT_CALL void RejectFlag0(uint8) {
    if (Explanation* e = Current()) e->reason = Reason::RejectFlag0;
}

// For example, instance bits 2 and view bits 5 share no bit, so the reason becomes SceneMask.
CULLKIT_CALL void SceneMask(uint64 instanceBits, uint64 viewBits) {
    if (Explanation* e = Current()) {
        e->sceneTested = true;
        e->sceneBits = instanceBits;
        e->viewSceneBits = viewBits;
        if ((instanceBits & viewBits) == 0) e->reason = Reason::SceneMask;
    }
}

CULLKIT_CALL void ViewBit(uint32 bit) {
    if (Explanation* e = Current()) {
        e->viewBitTested = true;
        e->viewBit = bit;
        if (bit == 0) e->reason = Reason::ViewBit;
    }
}

CULLKIT_CALL void ViewTypeFlags(int32 viewType, uint8, bool hidden) {
    if (Explanation* e = Current()) {
        e->viewTypeTested = true;
        e->viewType = viewType;
        if (hidden) e->reason = Reason::ViewTypeFlags;
    }
}

CULLKIT_CALL void NoSplits() {
    if (Explanation* e = Current()) e->reason = Reason::NoSplits;
}

// A split's packets arrive one after another, so comparing with the last step is enough to tell
// when a new split begins.
CULLKIT_CALL void SplitPacket(int32 split, int32 packet) {
    Explanation* e = Current();
    if (e == nullptr) return;
    if (e->splits.empty() || e->splits.back().split != split) e->splits.push_back({split, false, {}, {}, false});
    g_packet = packet;
}

// Negative distances go into the split's rejecting list, and the smallest non-zero distance
// becomes the closest plane. In the test's split 1 the lanes give 51, 51, -19 and 0, so -19 both
// rejects and is the closest.
CULLKIT_CALL void PlaneSide(int32 lane, float distance) {
    Explanation* e = Current();
    if (e == nullptr || e->splits.empty()) return;
    cullkit_explain::SplitStep& s = e->splits.back();
    const cullkit_explain::PlaneStep plane{g_packet, lane, distance};
    if (distance < 0.0f) s.rejecting.push_back(plane);
    // Packets are filled up with all-zero lanes, which give exactly 0 and test nothing: they are
    // not named as the nearest plane.
    if (distance == 0.0f) return;
    if (!s.anyPlane || distance < s.closest.distance) s.closest = plane;
    s.anyPlane = true;
}

// Only fills in whether the split passed, after all of its plane events.
CULLKIT_CALL void SplitPlanes(int32 split, bool passed) {
    Explanation* e = Current();
    if (e == nullptr) return;
    // A split whose packet count is 0 or less tests no packet: it appears here first.
    if (e->splits.empty() || e->splits.back().split != split) e->splits.push_back({split, false, {}, {}, false});
    e->splits.back().passed = passed;
}

CULLKIT_CALL void ReceiverExtent(float extent, int32 receiverCount) {
    if (Explanation* e = Current()) {
        e->receiversTested = true;
        e->receiverExtent = extent;
        e->receiverCount = receiverCount;
    }
}

// SphereTest fills the most recently begun step and ignores any test that comes before a begin.
CULLKIT_CALL void SphereBegins(int32 split) {
    if (Explanation* e = Current()) e->spheres.push_back({split});
}

CULLKIT_CALL void SphereTest(float lateralSq, float reach, float dz, float k, float inner, bool keep, bool covers) {
    Explanation* e = Current();
    if (e == nullptr || e->spheres.empty()) return;
    cullkit_explain::SphereStep& s = e->spheres.back();
    s.lateralSq = lateralSq;
    s.reach = reach;
    s.dz = dz;
    s.k = k;
    s.inner = inner;
    s.keep = keep;
    s.covers = covers;
}

// Sets spheresCombined, which is the flag HiddenBy reads for SplitSpheres.
CULLKIT_CALL void SplitMasks(int32 planeMask, int32 sphereMask) {
    if (Explanation* e = Current()) {
        e->spheresCombined = true;
        e->planeMask = planeMask;
        e->sphereMask = sphereMask;
    }
}

CULLKIT_CALL void Occlusion(uint32 answer) {
    if (Explanation* e = Current()) {
        e->occlusionAsked = true;
        e->occlusionAnswer = answer;
    }
}

// Sets lodEvaluated, the latest stage HiddenBy checks.
CULLKIT_CALL void LodWord(uint32 word) {
    if (Explanation* e = Current()) {
        e->lodEvaluated = true;
        e->lodWord = word;
    }
}

CULLKIT_CALL void SizeFadeOff(int32, uint8, float sizeCullFactor) {
    if (Explanation* e = Current()) {
        e->sizeFadeOff = true;
        e->sizeCullFactor = sizeCullFactor;
    }
}

CULLKIT_CALL void SizeFade(float dist, float size, float sizeCullFactor, float limit, float band, float v, int32 result) {
    if (Explanation* e = Current()) {
        e->sizeFade = true;
        e->sizeDistance = dist;
        e->size = size;
        e->sizeCullFactor = sizeCullFactor;
        e->sizeLimit = limit;
        e->sizeBand = band;
        e->sizeV = v;
        e->sizeResult = result;
    }
}

CULLKIT_CALL void LodGroup(const LodGroupStep& step) {
    if (Explanation* e = Current()) {
        e->lodGroup = true;
        e->group = step.group;
        e->lodMask = step.lodMask;
        e->forcedLodMask = step.forcedLodMask;
        // A negative first level is shown as 0.
        e->firstLevel = step.firstLevel < 0 ? 0 : step.firstLevel;
        e->lodLevel = step.level;
        e->lodDistanceSq = step.distanceSq;
        e->levelStartSq = step.levelStartSq;
        e->levelEndSq = step.levelEndSq;
        e->fadeWidth = step.fadeWidth;
        e->lodOutcome = static_cast<int32_t>(step.outcome);
        e->lodResult = step.result;
    }
}

// This and MeshLodComputed both set the selected level; only this one marks it as forced.
CULLKIT_CALL void MeshLodForced(int32 forcedLevel, int32 levelCount, int32 level) {
    if (Explanation* e = Current()) {
        e->meshLodSelected = true;
        e->meshLodForced = true;
        e->forcedLevel = forcedLevel;
        e->levelCount = levelCount;
        e->selectedLevel = level;
    }
}

CULLKIT_CALL void MeshLodComputed(float distanceSq, float diagonalSq, double log2RelativeDistance, double curve, int32 levelCount,
                     int32 level) {
    if (Explanation* e = Current()) {
        e->meshLodSelected = true;
        e->meshDistanceSq = distanceSq;
        e->diagonalSq = diagonalSq;
        e->log2Distance = log2RelativeDistance;
        e->curve = curve;
        e->levelCount = levelCount;
        e->selectedLevel = level;
    }
}

CULLKIT_CALL void MeshLodFade(uint32 storedBefore, int32 stateBefore, uint32 storedAfter, int32 stateAfter, int32 levelIn,
                 int32 levelOut, int32 result) {
    if (Explanation* e = Current()) {
        e->fadeUpdated = true;
        e->storedBefore = storedBefore;
        e->stateBefore = stateBefore;
        e->storedAfter = storedAfter;
        e->stateAfter = stateAfter;
        e->fadeLevelIn = levelIn;
        e->fadeLevelOut = levelOut;
        e->fadeResult = result;
    }
}

// The level was held, so the stored level before and after is the same value.
CULLKIT_CALL void MeshLodHold(uint32 stored, int32 levelIn, int32 levelOut) {
    if (Explanation* e = Current()) {
        e->fadeHeld = true;
        e->storedBefore = stored;
        e->storedAfter = stored;
        e->fadeLevelIn = levelIn;
        e->fadeLevelOut = levelOut;
    }
}

// The table the traced build fetches by name; each hook points at its receiver above.
constexpr Receivers kReceivers = {
    .Instance = &Instance,
    .InstanceBit = &InstanceBit,
    .Written = &Written,
    .HiddenWritten = &HiddenWritten,
    .LayerMaskEmpty = &LayerMaskEmpty,
    .Layer = &Layer,
    .RejectFlag0 = &RejectFlag0,
    .SceneMask = &SceneMask,
    .ViewBit = &ViewBit,
    .ViewTypeFlags = &ViewTypeFlags,
    .NoSplits = &NoSplits,
    .SplitPacket = &SplitPacket,
    .PlaneSide = &PlaneSide,
    .SplitPlanes = &SplitPlanes,
    .ReceiverExtent = &ReceiverExtent,
    .SphereBegins = &SphereBegins,
    .SphereTest = &SphereTest,
    .SplitMasks = &SplitMasks,
    .Occlusion = &Occlusion,
    .LodWord = &LodWord,
    .SizeFadeOff = &SizeFadeOff,
    .SizeFade = &SizeFade,
    .LodGroup = &LodGroup,
    .MeshLodForced = &MeshLodForced,
    .MeshLodComputed = &MeshLodComputed,
    .MeshLodFade = &MeshLodFade,
    .MeshLodHold = &MeshLodHold,
};

}  // namespace
}  // namespace cullkit_explain

namespace cullkit_explain {

// Handed to InitializeLibrary for the traced build. The receivers' name gets this table, and every
// other name goes to the reference resolver.
CULLKIT_CALL void* TracedResolver(const char* name) {
    if (std::strcmp(name, cullkit::trace::kReceiversName) == 0)
        return const_cast<void*>(static_cast<const void*>(&kReceivers));
    return cullkit_host::ReferenceResolver(name);
}

}  // namespace cullkit_explain

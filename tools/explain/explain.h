// Why an instance is shown or hidden in a captured view: the library's own rules, run with their
// tracing hook (the static library cullkit_traced) on the capture's own bytes, occlusion answers
// and mesh LOD fade lists, one worker, every instance on the exact per-instance path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cullkit_host/capture.h"
#include "cullkit_host/exports.h"
#include "picture.h"

namespace cullkit_explain {

// The first test that hid an instance, in rule order; Shown when none did.
enum class Reason {
    Shown,
    NotReached,       // the run stopped (an exception) before this instance
    LayerMaskEmpty,   // the view draws no layer at all
    Layer,            // the renderer's layer is not drawn in this view
    RejectFlag0,      // renderer flag bit 0 with rejectFlag0Renderers
    SceneMask,        // no scene bit in common with the view
    ViewBit,          // view type 4: the instance's view bit is clear
    ViewTypeFlags,    // view type 1 or 2: the renderer's flag hides it there
    NoSplits,         // the view has no split
    SplitPlanes,      // every split has a plane the box lies wholly behind
    SplitSpheres,     // the shadow split spheres leave no split the planes kept
    Occlusion,        // the host's occlusion test answered hidden
    SizeCull,         // too small for its distance (no LOD group)
    LodGroup,         // its LOD group does not draw it at this distance
};
inline constexpr int kReasonCount = 14;

const char* ReasonName(Reason reason);   // JSON name, e.g. "split-planes"
const char* ReasonTitle(Reason reason);  // short legend text
// The reason's colour in pictures, and its drawing layer (rare reasons over common ones, drawn
// instances on top).
cullkit_drawing::Rgb ReasonColor(Reason reason);
int ReasonLayer(Reason reason);

struct PlaneStep {
    int32_t packet = 0;
    int32_t lane = 0;
    float distance = 0.0f;
};

struct SplitStep {
    int32_t split = 0;
    bool passed = false;
    std::vector<PlaneStep> rejecting;  // planes the box lies wholly behind (distance < 0)
    PlaneStep closest;                 // the plane with the smallest signed distance
    bool anyPlane = false;
};

struct SphereStep {
    int32_t split = 0;
    float lateralSq = 0, reach = 0, dz = 0, k = 0, inner = 0;
    bool keep = false, covers = false;
};

struct Explanation {
    int32_t jobIndex = -1;
    int32_t key = -1;
    int32_t shared = -1;
    uint8_t flags = 0;
    Reason reason = Reason::NotReached;

    // Visibility mask tests (what was reached).
    bool layerTested = false;
    uint32_t layer = 0, cullingLayerMask = 0;
    bool sceneTested = false;
    uint64_t sceneBits = 0, viewSceneBits = 0;
    bool viewBitTested = false;
    uint32_t viewBit = 0;
    bool viewTypeTested = false;
    int32_t viewType = 0;
    std::vector<SplitStep> splits;
    bool receiversTested = false;
    float receiverExtent = 0;
    int32_t receiverCount = 0;
    std::vector<SphereStep> spheres;
    bool spheresCombined = false;
    int32_t planeMask = 0, sphereMask = 0;
    bool occlusionAsked = false;
    uint32_t occlusionAnswer = 0;

    // LOD cross-fade.
    bool lodEvaluated = false;
    uint32_t lodWord = 0;
    bool sizeFadeOff = false;
    float sizeCullFactor = 0;
    bool sizeFade = false;
    float sizeDistance = 0, size = 0, sizeLimit = 0, sizeBand = 0, sizeV = 0;
    int32_t sizeResult = 0;
    bool lodGroup = false;
    int32_t group = -1;
    uint32_t lodMask = 0, forcedLodMask = 0;
    int32_t firstLevel = 0, lodLevel = -1;
    float lodDistanceSq = 0, levelStartSq = 0, levelEndSq = 0, fadeWidth = 0;
    int32_t lodOutcome = 0;  // cullkit::trace::LodOutcome
    int32_t lodResult = 0;

    // Mesh LOD.
    bool meshLodSelected = false;
    bool meshLodForced = false;
    int32_t forcedLevel = 0, levelCount = 0, selectedLevel = 0;
    float meshDistanceSq = 0, diagonalSq = 0;
    double log2Distance = 0, curve = 0;
    bool fadeUpdated = false, fadeHeld = false;
    uint32_t storedBefore = 255, storedAfter = 255;
    int32_t stateBefore = -1, stateAfter = -1;  // -1: the fade-state list was not read
    int32_t fadeLevelIn = 0, fadeLevelOut = 0, fadeResult = 255;

    bool instanceBitAppended = false;
    uint32_t instanceBit = 0;

    // What the driver wrote (before cutting to bytes) and the three bytes at the key after the run.
    bool hidden = false;
    uint32_t mask = 0;
    int32_t level = 0, fade = 255;
    int32_t bytes[3] = {-1, -1, -1};  // visibilityMasks, meshLodLevels, crossFadeValues; -1 outside
};

// The view as the record lays it, for decoding and pictures.
struct ViewFacts {
    bool appendCrossFadeBit = false, appendInstanceBit = false, meshLodCrossFade = false;
    bool isOrthographic = false, occlusion = false;
    int32_t viewType = 0;
    float camera[3] = {0, 0, 0};
    float sizeCullFactor = 0;
    int32_t splitCount = 0;
    bool splitSpheres = false;
};

struct ExplainRun {
    ViewFacts view;
    std::vector<Explanation> instances;        // those asked for, each once, in the order first asked
    std::vector<cullkit_host::Failure> failures;  // of the traced run
    std::vector<std::string> notes;
    // The product library on the same capture: did it write the same bytes as the traced build?
    bool productCompared = false;
    bool productAgrees = true;
    uint64_t productDifferences = 0;
    std::string productFirstDifference;
};

// The traced build's exports (linked into this program). Initialise once with InitializeLibrary
// and TracedResolver: the reference host's functions, and the trace receivers that fill in the
// explanations.
cullkit_host::Exports TracedExports();
CULLKIT_CALL void* TracedResolver(const char* name);

// Explains the instances with the given keys (all of them when `keys` is empty; a key given more
// than once is explained once, where it was first given). `product`, when given (initialised),
// runs on the same capture and its bytes are compared with the traced build's.
// The two runs and the records are held to `limits` (cullkit_host::EstimateReplay with an
// ExplainDemand): a capture over a cap is refused whole with CaptureLimitError before anything is
// rebuilt or run. A caller that keeps more per explained instance, or a picture, says how much
// in `bytesPerInstanceBeside` and `fixedBytesBeside`.
// Throws CaptureFormatError for a file that cannot be replayed or that is not of the visibility
// job; std::invalid_argument for a key that is not an instance of the capture.
ExplainRun Explain(const cullkit_host::CaptureFile& file, const std::vector<int32_t>& keys,
                   const cullkit_host::Exports& traced, const cullkit_host::Exports* product,
                   const cullkit_host::ReplayLimits& limits = {}, uint64_t bytesPerInstanceBeside = 0,
                   uint64_t fixedBytesBeside = 0);

// The most one explained instance's record (an Explanation with its steps) takes for this capture.
uint64_t ExplanationBytesBound(const cullkit_host::CaptureFile& file);

ViewFacts FactsOf(const cullkit_host::CaptureFile& file);

// Text in the domain's words, several lines per instance.
std::string ExplainText(const ViewFacts& view, const Explanation& e);
nlohmann::ordered_json ExplainJson(const ViewFacts& view, const Explanation& e);

// The view from above, hidden instances coloured by their reason. Throws std::runtime_error when
// the file cannot be written.
void DrawReasonsPicture(const cullkit_host::CaptureFile& file, const ExplainRun& run, const std::string& path,
                        int size, const std::string& title);

}  // namespace cullkit_explain

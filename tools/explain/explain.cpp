// Explaining a captured view: run the traced build on the capture, collect what its rules
// reported per instance, check the product against it, and say it in words or JSON.
#include "explain.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "cullkit_host/runtime.h"
#include "cullkit_host/safety.h"
#include "explain_trace.h"

namespace cullkit_explain {

using namespace cullkit_host;

// These short fixed names are what ExplainJson writes under "reason".
const char* ReasonName(Reason reason) {
    switch (reason) {
        case Reason::Shown: return "shown";
        case Reason::NotReached: return "not-reached";
        case Reason::LayerMaskEmpty: return "no-layer-drawn";
        case Reason::Layer: return "layer";
        case Reason::RejectFlag0: return "renderer-flag-0";
        case Reason::SceneMask: return "scene-mask";
        case Reason::ViewBit: return "view-bit";
        case Reason::ViewTypeFlags: return "view-type";
        case Reason::NoSplits: return "no-splits";
        case Reason::SplitPlanes: return "split-planes";
        case Reason::SplitSpheres: return "split-spheres";
        case Reason::Occlusion: return "occlusion";
        case Reason::SizeCull: return "size";
        case Reason::LodGroup: return "lod-group";
    }
    // Covers a value outside the listed enumerators.
    return "unknown";
}

// These phrases are the human-readable reason that ExplainText prints after HIDDEN.
const char* ReasonTitle(Reason reason) {
    switch (reason) {
        case Reason::Shown: return "drawn";
        case Reason::NotReached: return "not reached (the run failed)";
        case Reason::LayerMaskEmpty: return "view draws no layer";
        case Reason::Layer: return "layer not drawn";
        case Reason::RejectFlag0: return "renderer flag 0";
        case Reason::SceneMask: return "other scene";
        case Reason::ViewBit: return "view bit clear";
        case Reason::ViewTypeFlags: return "kind not drawn in view";
        case Reason::NoSplits: return "view has no split";
        case Reason::SplitPlanes: return "outside the view (planes)";
        case Reason::SplitSpheres: return "outside the shadow spheres";
        case Reason::Occlusion: return "occluded";
        case Reason::SizeCull: return "too small for distance";
        case Reason::LodGroup: return "not in this LOD level";
    }
    return "unknown";
}

Exports TracedExports() { return LinkedExports(); }

namespace {

// Finds a view by linear search. A missing view throws CaptureFormatError with offset 0.
const CaptureView& ViewNamed(const CaptureFile& file, const char* name) {
    for (const CaptureView& view : file.views)
        if (view.name == name) return view;
    throw CaptureFormatError(std::string("no view '") + name + "'", 0);
}

// Element bytes of a view in a buffer set (the file's initial bytes or a replay's buffers).
template <class Buffers>
const uint8_t* ViewBytes(const CaptureView& view, const Buffers& buffers) {
    // A view with no buffer has no bytes, and callers take the null to mean exactly that.
    if (view.buffer == kNoCaptureBuffer) return nullptr;
    return buffers(view.buffer) + view.byteOffset;
}

// Copies the 4-byte keys from the file's initial bytes. When the view has no buffer, the keys stay
// zero, as the vector was value-initialized.
std::vector<int32_t> DenseKeys(const CaptureFile& file) {
    const CaptureView& dense = ViewNamed(file, "instanceMap.dense");
    std::vector<int32_t> keys(dense.elementCount);
    if (dense.buffer != kNoCaptureBuffer)
        std::memcpy(keys.data(), file.buffers[dense.buffer].bytes.data() + dense.byteOffset, keys.size() * 4);
    return keys;
}

// The output views are indexed by instance key, and the list views by job index, as their
// difference messages below say.
const char* const kOutputs[3] = {"visibilityMasks", "meshLodLevels", "crossFadeValues"};
const char* const kLists[2] = {"meshLodLastLevels", "meshLodFadeStates"};

// A missing view or an index outside it gives -1 instead of a byte, and the explanation shows that
// -1.
int32_t ByteAt(const CaptureView& view, const uint8_t* bytes, int64_t index) {
    if (bytes == nullptr || index < 0 || static_cast<uint64_t>(index) >= view.elementCount) return -1;
    return bytes[index];
}

// Each run uses one worker over the capture's index count and range size, with the stale policy
// set to Raise before it starts.
RunReport RunOnce(const Exports& exports, PreparedReplay& replay, const CaptureFile& file) {
    SetStalePolicy(StalePolicy::Raise);
    JobRun run;
    run.job = file.job;
    run.record = replay.record.data;
    run.count = file.indexCount;
    run.workers = 1;
    run.rangeSize = file.rangeSize;
    return RunJob(exports, run);
}

}  // namespace

ViewFacts FactsOf(const CaptureFile& file) {
    ViewFacts v;
    // A record of another size leaves every fact at its default.
    if (file.record.size() != sizeof(CullkitInstanceVisibilityJob)) return v;
    CullkitInstanceVisibilityJob job;
    // The record is copied with memcpy, so the bytes need no particular alignment.
    std::memcpy(&job, file.record.data(), sizeof job);
    v.appendCrossFadeBit = job.appendCrossFadeBit != 0;
    v.appendInstanceBit = job.appendInstanceBit != 0;
    v.meshLodCrossFade = job.meshLodCrossFade != 0;
    v.isOrthographic = job.isOrthographic != 0;
    v.occlusion = job.occlusionTestHandle != 0;
    v.viewType = job.viewType;
    std::memcpy(v.camera, job.cameraPosition, sizeof v.camera);
    v.sizeCullFactor = job.sizeCullFactor;
    v.splitCount = job.splitPacketCounts.length;
    v.splitSpheres = job.splitSpheres.length > 0;
    return v;
}

uint64_t ExplanationBytesBound(const CaptureFile& file) {
    uint64_t splits = 0, packets = 0;
    for (const CaptureView& view : file.views) {
        if (view.name == "splitPacketCounts") splits = view.elementCount;
        if (view.name == "splitPlanePackets") packets = view.elementCount;
    }
    // A step per split tested and per sphere, a plane step per rejecting plane (a split's planes
    // are its own packets' four lanes); vectors may hold twice what they use. Counts from a
    // decoded file are below 2^32, the sizes small: no product wraps.
    return sizeof(Explanation) + 2 * (splits * (sizeof(SplitStep) + sizeof(SphereStep)) + 4 * packets * sizeof(PlaneStep));
}

ExplainRun Explain(const CaptureFile& file, const std::vector<int32_t>& keys, const Exports& traced,
                   const Exports* product, const ReplayLimits& limits, uint64_t bytesPerInstanceBeside,
                   uint64_t fixedBytesBeside) {
    // Other jobs throw before any work is done.
    if (file.job != JobId::InstanceVisibility)
        throw CaptureFormatError("only captures of the instance visibility job can be explained", 0);

    // Each key once, in the order first asked: a key asked for again adds nothing to explain.
    std::vector<int32_t> asked;
    {
        // The set removes repeats while the vector keeps the order in which keys were first asked.
        std::unordered_set<int32_t> seen;
        for (int32_t key : keys)
            if (seen.insert(key).second) asked.push_back(key);
    }

    // What the two runs and the records will take, refused whole over a cap before any of it.
    uint64_t denseCount = 0;
    for (const CaptureView& view : file.views)
        if (view.name == "instanceMap.dense") denseCount = view.elementCount;
    // The job count is the smaller of the dense key count and the index count (a negative index
    // count counts as 0). Every job index then stays inside both the key map and the run.
    const size_t jobs = static_cast<size_t>(std::min<uint64_t>(denseCount, static_cast<uint64_t>(std::max(file.indexCount, 0))));
    ReplayOptions options;
    options.limits = limits;
    // Asks for one explanation per job when no keys are given, and one per asked key otherwise.
    // Each explanation is bounded by ExplanationBytesBound plus the caller's own bytes per
    // instance; the caller's fixed bytes are added once. The estimate is checked against the
    // limits before the replay is prepared or run.
    options.explain = ExplainDemand{asked.empty() ? jobs : asked.size(),
                                    ExplanationBytesBound(file) + bytesPerInstanceBeside, fixedBytesBeside};
    CheckReplayLimits(EstimateReplay(file, options), limits);

    ExplainRun out;
    out.view = FactsOf(file);

    // Job index of each key asked for (the first, should the map hold a key twice).
    const std::vector<int32_t> dense = DenseKeys(file);
    TraceSink sink;
    // Maps each job index to its slot in out.instances; -1 marks a job that is not traced.
    sink.slotOfJob.assign(jobs, -1);
    if (asked.empty()) {
        // With no keys asked, every job is explained, and slot n is job n.
        for (size_t i = 0; i < jobs; ++i) sink.slotOfJob[i] = static_cast<int32_t>(i);
        out.instances.resize(jobs);
    } else {
        // Sorting the (key, job) pairs and searching with INT32_MIN finds the lowest job index for
        // a key. For example, dense keys [7, 3, 7] sort to (3, 1), (7, 0), (7, 2), so key 7 maps
        // to job 0.
        std::vector<std::pair<int32_t, int32_t>> jobOfKey(jobs);  // (key, job index), by key then job index
        for (size_t i = 0; i < jobs; ++i) jobOfKey[i] = {dense[i], static_cast<int32_t>(i)};
        std::sort(jobOfKey.begin(), jobOfKey.end());
        for (int32_t key : asked) {
            const auto it = std::lower_bound(jobOfKey.begin(), jobOfKey.end(), std::make_pair(key, INT32_MIN));
            // An asked key absent from the map throws before anything runs.
            if (it == jobOfKey.end() || it->first != key)
                throw std::invalid_argument("instance key " + std::to_string(key) +
                                            " is not among the job's instances in this capture");
            // Keys were deduplicated above, so each asked key gets its own slot.
            sink.slotOfJob[it->second] = static_cast<int32_t>(out.instances.size());
            out.instances.emplace_back();
        }
    }
    sink.out = &out.instances;

    std::unique_ptr<PreparedReplay> replay = PrepareReplay(file);
    out.notes = replay->notes;
    // The sink is installed only around the traced run and removed before the product run, so only
    // the traced exports report into out.instances.
    SetTraceSink(&sink);
    const RunReport report = RunOnce(traced, *replay, file);
    SetTraceSink(nullptr);
    out.failures = report.failures;

    const auto tracedBuffer = [&](uint32_t b) -> const uint8_t* { return replay->buffers[b].data; };
    const CaptureView* outputs[3];
    for (int k = 0; k < 3; ++k) outputs[k] = &ViewNamed(file, kOutputs[k]);
    for (size_t n = 0; n < out.instances.size(); ++n) {
        Explanation& e = out.instances[n];
        // A slot the sink never filled keeps a negative job index. Its key is then taken from the
        // dense map, or from the asked list when keys were given.
        if (e.jobIndex < 0) {  // never processed: the run stopped before it
            e.jobIndex = asked.empty() ? static_cast<int32_t>(n) : -1;
            e.key = asked.empty() ? dense[n] : asked[n];
            e.reason = Reason::NotReached;
        }
        // The three output bytes are read at the instance key from the traced run's buffers. Each
        // is -1 when the view has no buffer or the key lies outside it.
        for (int k = 0; k < 3; ++k) e.bytes[k] = ByteAt(*outputs[k], ViewBytes(*outputs[k], tracedBuffer), e.key);
    }

    if (product != nullptr) {
        // A fresh replay gives the product the same initial bytes, untouched by the traced run.
        std::unique_ptr<PreparedReplay> other = PrepareReplay(file);
        const RunReport productReport = RunOnce(*product, *other, file);
        const auto productBuffer = [&](uint32_t b) -> const uint8_t* { return other->buffers[b].data; };
        out.productCompared = true;
        const auto note = [&](const std::string& text) {
            // Counts every difference but keeps the text of only the first one.
            if (out.productDifferences++ == 0) out.productFirstDifference = text;
        };
        // The failure lists are compared by count only.
        if (productReport.failures.size() != report.failures.size()) note("the product raised another set of exceptions");
        for (int k = 0; k < 3; ++k) {
            const CaptureView& view = *outputs[k];
            const uint8_t* a = ViewBytes(view, tracedBuffer);
            const uint8_t* b = ViewBytes(view, productBuffer);
            // Compares every byte of each output view; a view with no buffer in the traced replay
            // is skipped.
            for (uint64_t key = 0; a != nullptr && key < view.elementCount; ++key)
                if (a[key] != b[key])
                    note(std::string(kOutputs[k]) + " at instance key " + std::to_string(key) + ": traced " +
                         std::to_string(a[key]) + ", product " + std::to_string(b[key]));
        }
        for (const char* name : kLists) {
            const CaptureView& view = ViewNamed(file, name);
            const uint8_t* a = ViewBytes(view, tracedBuffer);
            const uint8_t* b = ViewBytes(view, productBuffer);
            for (uint64_t i = 0; a != nullptr && i < view.elementCount; ++i)
                if (a[i] != b[i])
                    note(std::string(name) + " at job index " + std::to_string(i) + ": traced " + std::to_string(a[i]) +
                         ", product " + std::to_string(b[i]));
        }
        // The two runs agree only if not a single difference was noted.
        out.productAgrees = out.productDifferences == 0;
    }
    return out;
}

// ---- Words ---------------------------------------------------------------------------------------

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 511 characters is cut off, because vsnprintf truncates to the buffer.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Declared early because LayerBits uses it.
std::string Bits(uint64_t value);

// A layer mask: its bits, or the ones it leaves out when it holds most of them.
std::string LayerBits(uint32_t mask) {
    // A full mask prints as "all 32". A mask with more than 16 bits set lists the bits it lacks
    // instead, so 0xFFFFFFFB prints as "all but 2".
    if (mask == 0xFFFFFFFFu) return "all 32";
    if (__builtin_popcount(mask) > 16) return "all but " + Bits(~mask & 0xFFFFFFFFu);
    return Bits(mask);
}

// Lists the set bits in ascending order, comma-separated: 0b1010 gives "1,3", and 0 gives "none".
std::string Bits(uint64_t value) {
    std::string out;
    for (int b = 0; b < 64; ++b)
        if ((value >> b) & 1u) {
            if (!out.empty()) out += ',';
            out += std::to_string(b);
        }
    return out.empty() ? "none" : out;
}

// Which bits of the visibility byte carry which meaning, lowest first.
std::vector<std::string> VisibilityBitNames(const ViewFacts& v) {
    // The appended bits take the lowest positions, and split numbers fill the rest up to eight.
    // With both appended bits on, bit 0 is cross-fade, bit 1 is the instance bit, and bits 2 to 7
    // are splits 0 to 5.
    std::vector<std::string> names;
    if (v.appendCrossFadeBit) names.push_back("cross-fade active");
    if (v.appendInstanceBit) names.push_back("instance bit");
    for (int s = 0; names.size() < 8; ++s) names.push_back("split " + std::to_string(s));
    return names;
}

// The outcome numbers match the order of the names in LodOutcomeName.
const char* LodOutcomeText(int32_t outcome) {
    switch (outcome) {
        case 0: return "the group forces its levels";
        case 1: return "every level of the renderer lies below maxLodLevel";
        case 2: return "the distance lies before the first level that concerns the renderer";
        case 3: return "the distance lies past the renderer's last level";
        case 4: return "the level the distance picks holds the renderer neither now nor next";
        case 5: return "the renderer is in this level and the next: nothing to fade";
        case 6: return "progress encoding: the next level's renderer waits";
        case 7: return "progress through the level";
        case 8: return "before the level's fade band";
        case 9: return "inside the fade band at the level's end";
    }
    return "?";
}

const char* LodOutcomeName(int32_t outcome) {
    static const char* const names[] = {"forced",       "no-level-kept",  "closer-than-levels", "beyond-levels",
                                        "not-in-level", "in-both-levels", "progress-next",      "progress",
                                        "outside-band", "in-band"};
    // Any outcome outside 0 to 9 gives "?".
    return outcome >= 0 && outcome < 10 ? names[outcome] : "?";
}

// 255 and 127 are special values. Values from 256 up carry a progress code whose low byte is
// shown. Below 127 the instance is fading in, and 128 to 254 means fading out.
std::string FadeText(int32_t fade) {
    if (fade == 255) return "255 (no cross-fade)";
    if (fade == 127) return "127 (hidden)";
    if (fade >= 256) return Format("%d (progress encoding, low byte %d)", fade, fade & 0xFF);
    if (fade < 127) return Format("%d (fading in)", fade);
    return Format("%d (fading out)", fade);
}

// A negative state means the trace did not read the fade state.
std::string StateText(int32_t state) {
    if (state < 0) return "not read";
    if (state == 255) return "255 (idle)";
    if (state == 1) return "1 (fade up started)";
    if (state == 128) return "128 (fade down started)";
    return Format("%d (fade running)", state);
}

// The low six bits hold the level, bit 6 marks a running fade, and bit 7 gives its direction. For
// example, 0xC3 reads "level 3, fade running, to a lower-numbered level".
std::string LevelByteText(int32_t byte) {
    std::string text = Format("level %d", byte & 0x3F);
    if (byte & 0x40) text += (byte & 0x80) ? ", fade running, to a lower-numbered level" : ", fade running";
    return text;
}

// Writes one line for each test the trace recorded. Capitals mark the result that hid the
// instance.
void AddMaskTests(std::string& t, const Explanation& e) {
    if (e.layerTested)
        t += Format("  layer        %u, view draws layers %s: %s\n", e.layer, LayerBits(e.cullingLayerMask).c_str(),
                    e.reason == Reason::Layer ? "NOT DRAWN" : "drawn");
    if (e.reason == Reason::LayerMaskEmpty) t += "  layer        the view's cullingLayerMask is 0: it draws no layer\n";
    if (e.reason == Reason::RejectFlag0)
        t += Format("  flags        renderer flag bit 0 is set (flags 0x%02x) and the view rejects such renderers\n",
                    e.flags);
    if (e.sceneTested)
        t += Format("  scene mask   instance 0x%" PRIx64 " & view 0x%" PRIx64 " = 0x%" PRIx64 "%s\n", e.sceneBits,
                    e.viewSceneBits, e.sceneBits & e.viewSceneBits,
                    (e.sceneBits & e.viewSceneBits) == 0 ? ": no scene in common" : "");
    if (e.viewBitTested) t += Format("  view bit     %u (view type 4)%s\n", e.viewBit, e.viewBit ? "" : ": clear, hidden");
    if (e.viewTypeTested && e.reason == Reason::ViewTypeFlags)
        t += Format("  view type    %d, renderer flags 0x%02x: flag bit %d hides it in this view type\n", e.viewType,
                    e.flags, e.viewType == 1 ? 2 : 1);
    if (e.reason == Reason::NoSplits) t += "  splits       the view has no split to lie in\n";
    for (const SplitStep& s : e.splits) {
        if (s.passed) {
            if (s.anyPlane)
                t += Format("  split %d      inside: nearest plane packet %d lane %d at signed distance %g\n", s.split,
                            s.closest.packet, s.closest.lane, s.closest.distance);
            else
                t += Format("  split %d      inside (no planes)\n", s.split);
        } else {
            // Reports the first rejecting plane and counts any others.
            const PlaneStep& p = s.rejecting.front();
            t += Format("  split %d      OUTSIDE: the box lies wholly behind plane %d of packet %d, signed distance %g",
                        s.split, p.lane, p.packet, p.distance);
            if (s.rejecting.size() > 1) t += Format(" (and %zu more planes)", s.rejecting.size() - 1);
            t += "\n";
        }
    }
    if (e.receiversTested)
        t += Format("  receivers    %d receiver planes: the shadow reaches %g along the light\n", e.receiverCount,
                    e.receiverExtent);
    for (const SphereStep& s : e.spheres) {
        const double lateral = std::sqrt(static_cast<double>(s.lateralSq));
        if (!s.keep) {
            // A negative k means the sideways distance from the sphere's axis failed the check;
            // otherwise the distance along the light exceeded sqrt(k).
            if (s.k < 0.0f)
                t += Format("  sphere %d     skipped: %g from its axis across the light, more than the reach %g\n",
                            s.split, lateral, s.reach);
            else
                t += Format("  sphere %d     skipped: %g beyond its centre along the light, more than %g allows\n",
                            s.split, s.dz, std::sqrt(static_cast<double>(s.k)));
        } else {
            t += Format("  sphere %d     casts into the split%s\n", s.split,
                        s.covers ? ", wholly inside its inner sphere: later splits skip it" : "");
        }
    }
    // A split is kept only if it lies in both the plane mask and the sphere mask.
    if (e.spheresCombined)
        t += Format("  splits       planes keep %s, spheres keep %s: %s\n", Bits(static_cast<uint32_t>(e.planeMask)).c_str(),
                    Bits(static_cast<uint32_t>(e.sphereMask)).c_str(),
                    (e.planeMask & e.sphereMask) == 0 ? "NO SPLIT IN BOTH" : "in both");
    if (e.occlusionAsked)
        t += Format("  occlusion    the host's test answered %u: %s\n", e.occlusionAnswer,
                    (e.occlusionAnswer & 1u) ? "may be visible" : "HIDDEN");
}

void AddLod(std::string& t, const Explanation& e, const ViewFacts& v) {
    if (!e.lodEvaluated) return;
    // Explains why size culling is off, checking in this order: view type 4 or above, then flag
    // bit 4 clear, then a zero sizeCullFactor.
    if (e.sizeFadeOff) {
        if (v.viewType >= 4)
            t += "  LOD          no LOD group; size culling does not apply to view type 4 and above\n";
        else if ((e.flags & 0x10) == 0)
            t += "  LOD          no LOD group; the renderer does not take the size test (flag bit 4 clear)\n";
        else
            t += "  LOD          no LOD group; sizeCullFactor is 0: size culling off\n";
    }
    if (e.sizeFade) {
        t += Format("  size         largest edge %g / sizeCullFactor %g = limit %g; distance %g", e.size,
                    e.sizeCullFactor, e.sizeLimit, e.sizeDistance);
        // 127 means hidden beyond the limit and 255 means before the fade band. Any other value is
        // an in-band cross-fade.
        if (e.sizeResult == 127)
            t += ": BEYOND THE LIMIT, too small for its distance\n";
        else if (e.sizeResult == 255)
            t += Format(": within, before the fade band (%g)\n", e.sizeBand);
        else
            t += Format(": in the fade band (%g), fraction %g, cross-fade %d\n", e.sizeBand, e.sizeV, e.sizeResult);
    }
    if (e.lodGroup) {
        t += Format("  LOD group    group %d, renderer in LOD levels %s", e.group, Bits(e.lodMask).c_str());
        // Outcome 0 means a forced group, which is judged only by its forced level mask.
        if (e.lodOutcome == 0) {
            t += Format(", group forces levels %s: %s\n", Bits(e.forcedLodMask).c_str(),
                        e.lodResult == 127 ? "NOT AMONG THEM" : "drawn");
        } else {
            t += Format(", maxLodLevel %d\n", e.firstLevel);
            if (e.lodLevel >= 0)
                t += Format("               distance %g; level %d spans %g to %g (fade width %g)\n",
                            std::sqrt(static_cast<double>(e.lodDistanceSq)), e.lodLevel,
                            std::sqrt(static_cast<double>(e.levelStartSq)), std::sqrt(static_cast<double>(e.levelEndSq)),
                            e.fadeWidth);
            t += Format("               %s%s: cross-fade %s\n", e.lodResult == 127 ? "HIDDEN, " : "",
                        LodOutcomeText(e.lodOutcome), FadeText(e.lodResult).c_str());
        }
    }
}

void AddMeshLod(std::string& t, const Explanation& e) {
    if (!e.meshLodSelected) return;
    if (e.meshLodForced)
        t += Format("  mesh LOD     forced level %d of %d levels: level %d\n", e.forcedLevel, e.levelCount,
                    e.selectedLevel);
    else
        t += Format("  mesh LOD     relative distance 2^%.3f (squared distance %g over squared diagonal %g), "
                    "lodSlope x %.3f + lodBias = %.3f: level %d of %d\n",
                    e.log2Distance, e.meshDistanceSq, e.diagonalSq, e.log2Distance, e.curve, e.selectedLevel,
                    e.levelCount);
    if (e.fadeUpdated) {
        // A stored level of 255 prints as "none".
        t += Format("  fade state   before: stored level %s, state %s\n",
                    e.storedBefore == 255 ? "none" : std::to_string(e.storedBefore).c_str(), StateText(e.stateBefore).c_str());
        t += Format("               after:  stored level %s, state %s; draws %s, cross-fade %s\n",
                    e.storedAfter == 255 ? "none" : std::to_string(e.storedAfter).c_str(), StateText(e.stateAfter).c_str(),
                    LevelByteText(e.fadeLevelOut).c_str(), FadeText(e.fadeResult).c_str());
    }
    if (e.fadeHeld)
        t += Format("  fade state   a LOD group cross-fade runs: stored level %s held (%d drawn), lists unchanged\n",
                    e.storedBefore == 255 ? "none" : std::to_string(e.storedBefore).c_str(), e.fadeLevelOut);
}

}  // namespace

// A NotReached instance gets only the header line. A hidden instance stops after the mask and LOD
// tests, with the zero it was given. A visible one goes on to the mesh LOD and a decoding of each
// output byte.
std::string ExplainText(const ViewFacts& v, const Explanation& e) {
    std::string t = Format("instance key %d (job index %d, shared record %d, renderer flags 0x%02x): ", e.key,
                           e.jobIndex, e.shared, e.flags);
    if (e.reason == Reason::NotReached) return t + "NOT PROCESSED: the run stopped before it\n";
    if (e.hidden) {
        t += Format("HIDDEN (%s)\n", ReasonTitle(e.reason));
    } else {
        // A visible instance whose visibility byte is 0 is called out, since it lies in no split.
        t += (e.bytes[0] == 0 ? "VISIBLE, but in no split the visibility byte holds\n" : "VISIBLE\n");
    }
    AddMaskTests(t, e);
    AddLod(t, e, v);
    if (e.hidden) {
        t += Format("  written      visibilityMasks[%d] = 0; mesh LOD level and cross-fade bytes left as they were "
                    "(%d, %d)\n",
                    e.key, e.bytes[1], e.bytes[2]);
        return t;
    }
    AddMeshLod(t, e);
    if (e.instanceBitAppended) t += Format("  instance bit %u\n", e.instanceBit);
    const std::vector<std::string> names = VisibilityBitNames(v);
    t += Format("  visibility   0x%02x =", e.bytes[0]);
    bool any = false;
    // Names each set bit of the visibility byte using the layout from VisibilityBitNames.
    for (int b = 0; b < 8; ++b)
        if ((e.bytes[0] >> b) & 1) {
            t += (any ? " + " : " ") + Format("bit %d %s", b, names[b].c_str());
            any = true;
        }
    if (!any) t += " nothing set";
    t += "\n";
    t += Format("  mesh LOD     0x%02x = %s\n", e.bytes[1], LevelByteText(e.bytes[1]).c_str());
    t += Format("  cross-fade   0x%02x = %s\n", e.bytes[2], FadeText(e.fade).c_str());
    return t;
}

nlohmann::ordered_json ExplainJson(const ViewFacts& v, const Explanation& e) {
    using Json = nlohmann::ordered_json;
    // NaN and infinities have no JSON form: null.
    const auto number = [](double x) -> Json { return std::isfinite(x) ? Json(x) : Json(nullptr); };
    // "visible" requires both that the instance is not hidden and that the reason is Shown, so an
    // instance that was not reached counts as not visible.
    Json j = {{"instanceKey", e.key}, {"jobIndex", e.jobIndex},      {"shared", e.shared},
              {"flags", e.flags},     {"visible", !e.hidden && e.reason == Reason::Shown},
              {"reason", ReasonName(e.reason)}};
    Json tests = Json::object();
    if (e.layerTested) tests["layer"] = {{"layer", e.layer}, {"cullingLayerMask", e.cullingLayerMask}};
    if (e.sceneTested) tests["sceneMask"] = {{"instance", e.sceneBits}, {"view", e.viewSceneBits}};
    if (e.viewBitTested) tests["viewBit"] = e.viewBit;
    if (e.viewTypeTested) tests["viewType"] = e.viewType;
    if (!e.splits.empty()) {
        Json splits = Json::array();
        for (const SplitStep& s : e.splits) {
            Json js = {{"split", s.split}, {"inside", s.passed}};
            // A failed split reports its first rejecting plane when it has one. A passed split
            // with any planes reports its nearest plane instead.
            if (!s.passed && !s.rejecting.empty())
                js["plane"] = {{"packet", s.rejecting.front().packet},
                               {"lane", s.rejecting.front().lane},
                               {"distance", number(s.rejecting.front().distance)}};
            else if (s.anyPlane)
                js["nearestPlane"] = {{"packet", s.closest.packet},
                                      {"lane", s.closest.lane},
                                      {"distance", number(s.closest.distance)}};
            splits.push_back(std::move(js));
        }
        tests["splits"] = std::move(splits);
    }
    if (e.receiversTested) tests["receiverExtent"] = number(e.receiverExtent);
    if (!e.spheres.empty()) {
        Json spheres = Json::array();
        for (const SphereStep& s : e.spheres)
            spheres.push_back({{"split", s.split},
                               {"keep", s.keep},
                               {"covers", s.covers},
                               {"lateralDistance", number(std::sqrt(static_cast<double>(s.lateralSq)))},
                               {"reach", number(s.reach)},
                               {"alongLight", number(s.dz)}});
        tests["spheres"] = std::move(spheres);
    }
    if (e.spheresCombined) tests["splitMasks"] = {{"planes", e.planeMask}, {"spheres", e.sphereMask}};
    if (e.occlusionAsked) tests["occlusion"] = e.occlusionAnswer;
    if (e.sizeFade)
        tests["size"] = {{"size", number(e.size)},       {"sizeCullFactor", number(e.sizeCullFactor)},
                         {"limit", number(e.sizeLimit)}, {"distance", number(e.sizeDistance)},
                         {"band", number(e.sizeBand)},   {"fraction", number(e.sizeV)},
                         {"crossFade", e.sizeResult}};
    else if (e.sizeFadeOff)
        tests["size"] = "off";
    if (e.lodGroup)
        tests["lodGroup"] = {{"group", e.group},
                             {"lodMask", e.lodMask},
                             {"forcedLodMask", e.forcedLodMask},
                             {"maxLodLevel", e.firstLevel},
                             {"level", e.lodLevel},
                             {"distance", number(std::sqrt(static_cast<double>(e.lodDistanceSq)))},
                             {"levelStart", number(std::sqrt(static_cast<double>(e.levelStartSq)))},
                             {"levelEnd", number(std::sqrt(static_cast<double>(e.levelEndSq)))},
                             {"fadeWidth", number(e.fadeWidth)},
                             {"outcome", LodOutcomeName(e.lodOutcome)},
                             {"crossFade", e.lodResult}};
    j["tests"] = std::move(tests);
    // The "shown" block appears only for visible instances, with the visibility bits named by
    // their meaning.
    if (!e.hidden && e.reason == Reason::Shown) {
        Json shown = {{"mask", e.mask}, {"crossFade", e.fade}, {"meshLodLevel", e.level}};
        if (e.meshLodSelected)
            shown["meshLod"] = {{"forced", e.meshLodForced},     {"selected", e.selectedLevel},
                                {"levelCount", e.levelCount},    {"log2RelativeDistance", number(e.log2Distance)},
                                {"fadeUpdated", e.fadeUpdated},  {"fadeHeld", e.fadeHeld},
                                {"storedBefore", e.storedBefore}, {"stateBefore", e.stateBefore},
                                {"storedAfter", e.storedAfter},  {"stateAfter", e.stateAfter}};
        if (e.instanceBitAppended) shown["instanceBit"] = e.instanceBit;
        Json bits = Json::array();
        const std::vector<std::string> names = VisibilityBitNames(v);
        for (int b = 0; b < 8; ++b)
            if ((e.bytes[0] >> b) & 1) bits.push_back(names[b]);
        shown["visibilityBits"] = std::move(bits);
        j["shown"] = std::move(shown);
    }
    // The three output bytes appear as read from the traced run, with -1 for any byte that could
    // not be read.
    j["bytes"] = {e.bytes[0], e.bytes[1], e.bytes[2]};
    return j;
}

}  // namespace cullkit_explain

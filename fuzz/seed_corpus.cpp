// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/), or checks that the
// committed ones are current:
//   cullkit_fuzz_seeds <corpus folder>           write every seed
//   cullkit_fuzz_seeds --check <corpus folder>   fail unless every seed is there, byte for byte
//
// Visibility seeds are real scenes laid by the reference host's scene builder and read back from
// the record into the target's input format, plus variants that take the job down its failure
// paths. Sort and merge seeds are small records in and outside the defined range.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>

#include "cullkit_host/scene.h"
#include "sort_plans.h"
#include "visibility_job_plan.h"

using namespace cullkit_fuzz;
using namespace cullkit_host;

namespace {

using Corpus = std::map<std::string, std::vector<uint8_t>>;  // file name -> bytes

// ---- Visibility ---------------------------------------------------------------------------------------

// Reads a laid record back into the input format: every view's buffer, lengths, ranges, bits and
// safety words as the builder issued them.
VisibilityPlan CapturePlan(const CullkitInstanceVisibilityJob& record) {
    // The plan is filled only from the record's own bytes and the buffers it points at, so a seed
    // is exactly what the scene builder laid before any tweak changes it.
    VisibilityPlan p;
    // The scalar block is the record's first kScalarBytes, copied verbatim in the record's own
    // layout; that is why later seeds patch scalars through offsetof into
    // CullkitInstanceVisibilityJob.
    std::memcpy(p.scalars, &record, kScalarBytes);
    std::memcpy(p.lightFrame, record.lightFrame, sizeof p.lightFrame);
    // Each view is found by its byte offset kViews[v].offset inside the record, and is then read
    // as the struct its kind names.
    const auto* base = reinterpret_cast<const uint8_t*>(&record);
    for (size_t v = 0; v < kViewCount; ++v) {
        ViewPlan& view = p.views[v];
        const uint8_t* at = base + kViews[v].offset;
        const void* data = nullptr;
        const CullkitSafetyHandle* handle = nullptr;
        // Each kind keeps its data pointer, length and safety handle in a differently shaped
        // struct. handle stays null for List and Values, so those views carry no version words.
        switch (kViews[v].kind) {
            case ViewKind::Buffer: {
                const auto* b = reinterpret_cast<const CullkitBufferView*>(at);
                data = b->data;
                view.elements = b->length;
                handle = &b->safety;
                break;
            }
            case ViewKind::Ranged: {
                const auto* r = reinterpret_cast<const CullkitRangedBufferView*>(at);
                data = r->data;
                view.elements = static_cast<uint32_t>(r->length);
                view.minIndex = r->minIndex;
                view.maxIndex = r->maxIndex;
                handle = &r->safety;
                break;
            }
            case ViewKind::BitSet: {
                const auto* s = reinterpret_cast<const CullkitBitSetView*>(at);
                data = s->words;
                view.bitCount = s->bitCount;
                // elements counts whole 64-bit words, rounded up: 70 bits give (70 + 63) / 64 = 2
                // words, so a bit set just past one word still captures both words.
                view.elements = static_cast<uint32_t>((s->bitCount + 63) / 64);
                handle = &s->safety;
                break;
            }
            case ViewKind::List: {
                const auto* l = reinterpret_cast<const CullkitListView*>(at);
                data = l->data;
                view.elements = l->length;
                break;
            }
            case ViewKind::CheckedList: {
                const auto* c = reinterpret_cast<const CullkitCheckedListView*>(at);
                // The data and length come through the list the checked view points at, while the
                // safety handle is the checked view's own.
                data = c->list->data;
                view.elements = c->list->length;
                handle = &c->safety;
                break;
            }
            case ViewKind::Values: break;  // not a view of this record
        }
        // The byte count is taken in size_t from elements times the view's element size, and those
        // bytes are copied out of the builder's buffers into the plan.
        const size_t bytes = static_cast<size_t>(view.elements) * kViews[v].elementSize;
        view.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        // Only handled views record version state: versionWord is the word behind versionNode at
        // capture time, and version is the handle's copy. Seeds make the two disagree by changing
        // versionWord.
        if (handle) {
            view.versionWord = *handle->versionNode;
            view.version = handle->version;
        }
    }
    return p;
}

// The plan is taken by value and laid by the same Visit function over a ByteWriter. The writer
// aborts on a count above its limit or on a vector whose size differs from the count laid, so a
// broken plan stops the generator instead of becoming a seed.
std::vector<uint8_t> Encode(VisibilityPlan p) {
    ByteWriter writer;
    Visit(writer, p);
    return writer.bytes();
}

// A group record with all eight levels filled: ends are stored squared (an end of 25 becomes 625),
// every level gets the same fade width, and with progress only the odd levels 1, 3, 5 and 7 are
// flagged.
CullkitLodGroupRecord LodGroup(Vec3 reference, std::array<float, 8> ends, float fadeWidth, bool progress) {
    CullkitLodGroupRecord g{};
    g.referencePoint[0] = reference.x;
    g.referencePoint[1] = reference.y;
    g.referencePoint[2] = reference.z;
    for (int k = 0; k < 8; ++k) {
        g.levelEndsSq[k] = ends[k] * ends[k];
        g.levelFadeWidths[k] = fadeWidth;
        g.levelProgressFlags[k] = progress && k % 2 == 1;
    }
    g.firstLevelStart = 0.0f;
    return g;
}

// A camera looking down +z over a grid of instances: some inside the frustum, some outside, with
// renderers that use LOD groups, size fading and mesh LODs, and mesh LOD states in every phase.
VisibilityJobInput CameraScene() {
    VisibilityJobInput input;
    Camera camera;
    camera.position = {0, 2, -10};
    camera.farDistance = 200;
    input.view.cameraPosition = camera.position;
    input.view.appendCrossFadeBit = true;
    input.view.meshLodCrossFade = true;
    input.view.sizeCullFactor = 0.02f;
    input.view.cullingLayerMask = 0x0000FFFFu;
    // A single split, built from the camera's frustum planes.
    input.splits = PackSplitPlanes({FrustumPlanes(camera)});
    // The words built as (n << 8) | bits select an entry of lodGroups by their upper part. Only
    // entries 0 and 1 exist here, and fail_bad_group_index relies on that when it writes 9.
    input.sharedRenderers = {
        {3, 0, 0, CULLKIT_NO_LOD_GROUP, {0, 0, 0}},
        {7, CULLKIT_RENDERER_HAS_MESH_LOD, 1, CULLKIT_NO_LOD_GROUP, {5, 1.0f, 0.0f}},
        {11, CULLKIT_RENDERER_SIZE_FADE, 2, CULLKIT_NO_LOD_GROUP, {0, 0, 0}},
        {12, CULLKIT_RENDERER_HAS_MESH_LOD, 3, (0u << 8) | 0x3u, {4, 0.5f, 1.0f}},
        {13, 0, 33, (0u << 8) | 0x4u, {0, 0, 0}},
        {14, CULLKIT_RENDERER_HAS_MESH_LOD | CULLKIT_RENDERER_SIZE_FADE, 4, (1u << 8) | 0x6u, {8, 2.0f, -1.0f}},
        {15, CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1, 20, CULLKIT_NO_LOD_GROUP, {0, 0, 0}},
    };
    input.lodGroups = {LodGroup({0, 0, 20}, {10, 25, 60, 120, 250, 500, 1000, 2000}, 4.0f, false),
                       LodGroup({5, 0, 40}, {15, 30, 45, 80, 160, 320, 640, 1280}, 6.0f, true)};
    // These are the keys of the seven shared renderers above, and instance k uses entry k % 7.
    const int32_t sharedKeys[] = {3, 7, 11, 12, 13, 14, 15};
    // A grid of 8 columns by 6 rows: x runs from -24 to 18 in steps of 6, and z from -5 to 70 in
    // steps of 15. For k = 47 that gives x = 18, z = 70.
    for (int32_t k = 0; k < 48; ++k) {
        InstanceInput instance;
        // The key grows by at least 2 per step (0, 4, 6, 10, 12, ...), so the keys are distinct
        // and increasing with gaps.
        instance.key = 3 * k + (k % 2);  // sparse keys, distinct
        instance.sharedKey = sharedKeys[k % 7];
        const float x = static_cast<float>((k % 8) * 6 - 24);
        const float z = static_cast<float>((k / 8) * 15 - 5);
        // The half-extents cycle through 0.25, 0.75, 1.25 and 1.75.
        const float extent = 0.25f + 0.5f * static_cast<float>(k % 4);
        instance.bounds = MakeBox({x, 0.5f, z}, {extent, extent, extent});
        // Instances 0, 11, 22, 33 and 44 get an empty scene mask, and all others a full one.
        instance.sceneMask = k % 11 == 0 ? 0 : ~0ull;
        // Every fifth instance gets level 2 and the rest -1. The second value cycles through 0,
        // 0.25 and 0.5.
        instance.meshLod = {k % 5 == 0 ? 2 : -1, 0.25f * static_cast<float>(k % 3)};
        input.instances.push_back(instance);
    }
    // One mesh LOD state per instance, cycling with periods 5 and 6, so over 48 instances the
    // pairs of values vary. fail_short_state_list cuts the fade list to 3 entries against these
    // 48.
    const uint8_t lastLevels[] = {255, 0, 3, 1, 5};
    const uint8_t fadeStates[] = {255, 255, 1, 128, 60, 200};
    for (size_t i = 0; i < input.instances.size(); ++i) {
        input.meshLodLastLevels.push_back(lastLevels[i % 5]);
        input.meshLodFadeStates.push_back(fadeStates[i % 6]);
    }
    input.initialOutputByte = 0xEE;
    return input;
}

// A directional light's four shadow cascades with split spheres and two receiver planes.
VisibilityJobInput CascadeScene() {
    VisibilityJobInput input;
    Camera camera;
    camera.position = {0, 10, -20};
    camera.forward = {0, -0.3f, 1};
    camera.farDistance = 120;
    input.view.cameraPosition = camera.position;
    input.view.viewType = 1;
    input.view.appendInstanceBit = true;
    // Four cascade splits built from the camera.
    input.splits = PackSplitPlanes(CascadeSplitPlanes(camera, 4, 0.6f));
    input.lightFrame = LightFrameLookingAlong({0.3f, -1.0f, 0.2f});
    for (int s = 0; s < 4; ++s) {
        // The sphere centres lie at z = 10, 35, 60 and 85, with radii 8, 14, 20 and 26.
        const float d = 10.0f + 25.0f * static_cast<float>(s);
        input.splitSpheres.push_back(CullkitSplitSphere{{0.0f, 2.0f, d}, 8.0f + 6.0f * static_cast<float>(s), 0.7f});
    }
    // Two receiver planes: the ground plane through the origin, and a tilted plane with offset 5.
    input.receiverPlanes = {ToReceiverPlane({{0, 1, 0}, 0.0f}), ToReceiverPlane({{0, 0.8f, 0.6f}, 5.0f})};
    input.sharedRenderers = {{0, 0, 0, CULLKIT_NO_LOD_GROUP, {0, 0, 0}},
                             {1, CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1, 0, CULLKIT_NO_LOD_GROUP, {0, 0, 0}},
                             {2, CULLKIT_RENDERER_HAS_MESH_LOD, 5, CULLKIT_NO_LOD_GROUP, {3, 1.0f, 0.5f}}};
    // A grid of 5 columns by 8 rows: x from -16 to 16, z from 0 to 98. Box heights cycle through
    // 1, 2 and 3, and odd keys set the extra bit.
    for (int32_t k = 0; k < 40; ++k) {
        InstanceInput instance;
        instance.key = k;
        instance.sharedKey = k % 3;
        const float x = static_cast<float>((k % 5) * 8 - 16);
        const float z = static_cast<float>((k / 5) * 14);
        instance.bounds = MakeBox({x, 1.0f, z}, {1.0f, 1.0f + static_cast<float>(k % 3), 1.0f});
        instance.extraBit = k % 2 == 1;
        input.instances.push_back(instance);
    }
    return input;
}

// View type 4 (per-instance view bits), orthographic, both appended bits.
VisibilityJobInput OrthographicViewBitsScene() {
    VisibilityJobInput input;
    input.view.viewType = 4;
    input.view.isOrthographic = true;
    input.view.lodDistanceScale = 400.0f;
    input.view.meshLodDistanceScale = 25.0f;
    input.view.appendInstanceBit = true;
    input.view.appendCrossFadeBit = true;
    input.view.maxLodLevel = 1;
    input.view.rejectFlag0Renderers = true;
    input.view.sceneCullingMask = 0x5;
    // One split of four axis planes around the origin, one of a single plane.
    input.splits = PackSplitPlanes({{{{1, 0, 0}, 50}, {{-1, 0, 0}, 50}, {{0, 0, 1}, 50}, {{0, 0, -1}, 50}},
                                    {{{0, 1, 0}, 0}}});
    input.sharedRenderers = {{0, CULLKIT_RENDERER_REJECT_FLAG0, 0, CULLKIT_NO_LOD_GROUP, {0, 0, 0}},
                             {1, CULLKIT_RENDERER_HAS_MESH_LOD, 1, (0u << 8) | 0x0Eu, {6, 1.5f, 0.0f}},
                             {2, CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_1 | CULLKIT_RENDERER_HIDE_IN_VIEW_TYPE_2, 2,
                              (0u << 8) | 0x01u, {0, 0, 0}}};
    input.lodGroups = {LodGroup({0, 0, 0}, {5, 10, 20, 40, 80, 160, 320, 640}, 2.0f, false)};
    // With 70 instances the view bits take two 64-bit words, which is what fail_short_view_bits
    // cuts down to 17 bits.
    for (int32_t k = 0; k < 70; ++k) {  // past one 64-bit word of bits
        InstanceInput instance;
        // The keys run backwards from 69 to 0, so key order is the reverse of instance order.
        instance.key = 69 - k;
        instance.sharedKey = k % 3;
        instance.bounds = MakeBox({static_cast<float>(k - 35), 0.0f, static_cast<float>(k % 7)}, {0.5f, 0.5f, 0.5f});
        // The scene masks cycle through 0 to 7 against a culling mask of 0x5, so some instances
        // pass on a bit and others match none.
        instance.sceneMask = static_cast<uint64_t>(k % 8);
        instance.extraBit = k % 3 == 0;
        // Every fourth instance has its view bit clear.
        instance.viewBit = k % 4 != 0;
        input.instances.push_back(instance);
    }
    return input;
}

// 36 splits of no packets each (all pass): the split bits fold over at 32.
VisibilityJobInput ManySplitsScene() {
    VisibilityJobInput input;
    // 36 splits with no packets; the next two lines then give split 2 one packet and split 3 a
    // count of -1.
    input.splits.packetCounts.assign(36, 0);
    input.splits.packetCounts[2] = 1;
    input.splits.packetCounts[3] = -1;  // moves the cursor back
    input.splits.packets = {PackPlanes(std::vector<WorldPlane>{{{1, 0, 0}, 0}})};
    input.sharedRenderers = {{0, 0, 0, CULLKIT_NO_LOD_GROUP, {0, 0, 0}}};
    // Eight unit boxes centred at x = -4 to 3, spread on both sides of the one plane's x = 0.
    for (int32_t k = 0; k < 8; ++k) {
        InstanceInput instance;
        instance.key = k;
        instance.bounds = MakeBox({static_cast<float>(k) - 4.0f, 0, 0}, {0.5f, 0.5f, 0.5f});
        input.instances.push_back(instance);
    }
    return input;
}

// Each seed lays its scene through the builder, captures the record, sets rangeSize to 16 and
// applies its tweak before encoding under "visibility_job/<name>". The plan holds copies, so the
// builder's buffers may go when seed returns.
void AddVisibilitySeeds(Corpus& corpus) {
    const auto seed = [&](const std::string& name, const VisibilityJobInput& input,
                          const std::function<void(VisibilityPlan&)>& tweak) {
        VisibilityJobBuffers buffers(input);
        VisibilityPlan plan = CapturePlan(buffers.record());
        plan.rangeSize = 16;
        tweak(plan);
        corpus["visibility_job/" + name] = Encode(plan);
    };
    const auto none = [](VisibilityPlan&) {};
    const auto view = [](VisibilityPlan& p, const char* name) -> ViewPlan& { return p.views[ViewIndex(name)]; };
    // Writes a float's four raw bytes at a byte offset. Nothing checks the bounds, so each offset
    // used must lie inside the captured bytes.
    const auto setFloat = [](std::vector<uint8_t>& bytes, size_t at, float value) {
        std::memcpy(bytes.data() + at, &value, 4);
    };

    seed("camera", CameraScene(), none);
    seed("camera_occlusion", CameraScene(), [](VisibilityPlan& p) {
        p.occlusion = static_cast<uint8_t>(Occlusion::Answer);
        p.occlusionParam = 0x9E3779B9u;
    });
    // The same view at the top of the int32 range of job indices.
    seed("camera_at_int32_top", CameraScene(), [](VisibilityPlan& p) { p.repair |= kJobIndicesAtTheTop; });
    // Instance keys up there too, alone and with the job indices; the cascades with both.
    seed("camera_keys_at_int32_top", CameraScene(), [](VisibilityPlan& p) { p.repair |= kInstanceKeysAtTheTop; });
    // The repair flags are bits and combine with |, so one seed can move both the job indices and
    // the instance keys.
    seed("camera_all_at_int32_top", CameraScene(),
         [](VisibilityPlan& p) { p.repair |= kJobIndicesAtTheTop | kInstanceKeysAtTheTop; });
    seed("cascades_all_at_int32_top", CascadeScene(),
         [](VisibilityPlan& p) { p.repair |= kJobIndicesAtTheTop | kInstanceKeysAtTheTop; });
    // Job indices just below zero over views of nearly 2^32 elements; instance keys there, which
    // the sparse array admits and the outputs refuse.
    seed("camera_below_zero", CameraScene(), [](VisibilityPlan& p) { p.repair |= kJobIndicesBelowZero; });
    seed("camera_keys_below_zero", CameraScene(),
         [](VisibilityPlan& p) { p.repair |= kJobIndicesBelowZero | kInstanceKeysBelowZero; });
    seed("cascades", CascadeScene(), none);
    seed("orthographic_view_bits", OrthographicViewBitsScene(), none);
    seed("many_splits", ManySplitsScene(), none);
    // Floats of every kind: a NaN camera, infinite and subnormal boxes, a NaN factor.
    seed("camera_odd_floats", CameraScene(), [&](VisibilityPlan& p) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // This works only because scalars mirror the record's leading fields, so offsetof into the
        // record's type addresses the same field in the plan.
        std::memcpy(p.scalars + offsetof(CullkitInstanceVisibilityJob, cameraPosition), &nan, 4);
        std::memcpy(p.scalars + offsetof(CullkitInstanceVisibilityJob, sizeCullFactor), &nan, 4);
        // The offsets 0, 36, 64 and 92 step by 24 bytes plus 0, 12, 16 and 20, so each of the
        // first four 24-byte steps gets one odd float in a different slot.
        ViewPlan& bounds = view(p, "instanceBounds");
        setFloat(bounds.bytes, 0, inf);
        setFloat(bounds.bytes, 24 + 12, -inf);
        setFloat(bounds.bytes, 48 + 16, std::numeric_limits<float>::denorm_min());
        setFloat(bounds.bytes, 72 + 20, nan);
    });
    seed("cascades_nan_spheres", CascadeScene(), [&](VisibilityPlan& p) {
        ViewPlan& spheres = view(p, "splitSpheres");
        setFloat(spheres.bytes, 12, std::numeric_limits<float>::quiet_NaN());
        setFloat(spheres.bytes, 20 + 16, std::numeric_limits<float>::infinity());
        setFloat(view(p, "receiverPlanes").bytes, 0, std::numeric_limits<float>::quiet_NaN());
    });
    // Failure paths.
    seed("fail_empty_map", CameraScene(), [&](VisibilityPlan& p) {
        // elements and bytes are changed together: the writer aborts when a vector's size differs
        // from the count laid.
        view(p, "instanceMap.dense").elements = 0;
        view(p, "instanceMap.dense").bytes.clear();
        p.ranges = static_cast<uint8_t>(Ranges::CounterCount);
        p.count = 1;
    });
    // Adding 8 makes the captured word differ from the handle's version, so the lodGroups view
    // reads as stale.
    seed("fail_stale_lod_groups", CameraScene(), [&](VisibilityPlan& p) { view(p, "lodGroups").versionWord += 8; });
    seed("fail_restricted_output", CameraScene(), [&](VisibilityPlan& p) {
        // Narrows the output's allowed index range to 4 to 9.
        view(p, "visibilityMasks").minIndex = 4;
        view(p, "visibilityMasks").maxIndex = 9;
    });
    seed("fail_short_view_bits", OrthographicViewBitsScene(),
         [&](VisibilityPlan& p) { view(p, "instanceViewBits").bitCount = 17; });
    seed("fail_occlusion_raises", CameraScene(), [](VisibilityPlan& p) {
        p.occlusion = static_cast<uint8_t>(Occlusion::Raise);
        p.occlusionParam = 3;
    });
    seed("fail_bad_group_index", CameraScene(), [&](VisibilityPlan& p) {
        // Replaces the LOD word of renderer entry 3 (byte offset 4 × 3) with group 9 but keeps the
        // low bits 0x3. Only two groups exist.
        const uint32_t word = (9u << 8) | 0x3u;
        std::memcpy(view(p, "sharedLodMasks").bytes.data() + 4 * 3, &word, 4);
    });
    seed("fail_short_state_list", CameraScene(), [&](VisibilityPlan& p) {
        view(p, "meshLodFadeStates").elements = 3;
        view(p, "meshLodFadeStates").bytes.resize(3);
    });
    // Scripted ranges: reversed, negative, past the end, overlapping nothing.
    seed("scripted_ranges", CascadeScene(), [](VisibilityPlan& p) {
        p.ranges = static_cast<uint8_t>(Ranges::Script);
        // The pairs are (start, end), covering a plain range, a reversed range, one from 0, an
        // empty range and one with a negative start.
        p.script = {{5, 9}, {12, 10}, {0, 5}, {30, 30}, {-3, 2}};
    });
    seed("stale_checks_return", CameraScene(), [&](VisibilityPlan& p) {
        // With staleChecksRaise cleared, the two stale handles below go through checks that return
        // rather than raise.
        p.staleChecksRaise = 0;
        view(p, "instanceBounds").versionWord += 16;
        view(p, "crossFadeValues").versionWord |= 3;  // flag bits: both checks go to the host
    });
}

// ---- Sort and merge ------------------------------------------------------------------------------------

std::vector<uint8_t> Int32Bytes(const std::vector<int32_t>& values) {
    // Host-order bytes of the values. memcpy is skipped when values are empty, since data() may
    // then be null.
    std::vector<uint8_t> bytes(values.size() * 4);
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<int32_t> Pattern(int32_t n, const std::function<int32_t(int32_t)>& f) {
    std::vector<int32_t> v;
    for (int32_t k = 0; k < n; ++k) v.push_back(f(k));
    return v;
}

void AddSortSeeds(Corpus& corpus) {
    const auto seed = [&](const std::string& name, const std::vector<int32_t>& values, int32_t length,
                          int32_t blockWidth, uint8_t rangeSize, std::vector<std::pair<int32_t, int32_t>> script = {},
                          uint8_t layout = 0, uint32_t levelsDown = 0) {
        BlockSortPlan p;
        // Bit 0 follows the parity of the number of seeds already in the corpus, and levelsDown
        // sits above it. A seed's bytes therefore depend on how many seeds come before it, so
        // adding or reordering seeds changes later files, and --check reports them.
        p.entry = static_cast<uint8_t>((corpus.size() & 1) | levelsDown << 1);
        p.layout = layout;
        p.elements = static_cast<uint32_t>(values.size());
        p.length = length;
        p.blockWidth = blockWidth;
        p.rangeSize = rangeSize;
        // Counter ranges unless a script is given. The script is moved into the plan after the
        // check reads it.
        p.ranges = static_cast<uint8_t>(script.empty() ? SortRanges::Counter : SortRanges::Script);
        p.script = std::move(script);
        p.values = Int32Bytes(values);
        ByteWriter writer;
        VisitSort(writer, p);
        corpus["block_sort/" + name] = writer.bytes();
    };
    // k × 2654435761 in unsigned arithmetic, shifted right 7, stays below 2^25. Subtracting 2^24
    // spreads the values over [-2^24, 2^24), both signs.
    const auto scrambled = Pattern(1000, [](int32_t k) { return static_cast<int32_t>((k * 2654435761u) >> 7) - (1 << 24); });
    seed("scrambled_width_100", scrambled, 1000, 100, 2);
    seed("scrambled_width_17", scrambled, 1000, 17, 7);
    seed("descending_one_block", Pattern(600, [](int32_t k) { return 600 - k; }), 600, 600, 1);
    // (k × 7) % 3 - 1 gives -1, 0, 1 for k = 0, 1, 2, and repeats, so there are many ties.
    seed("few_values", Pattern(900, [](int32_t k) { return (k * 7) % 3 - 1; }), 900, 64, 3);
    // Even k counts down from INT32_MAX and odd k counts up from INT32_MIN.
    seed("extremes", Pattern(40, [](int32_t k) { return k % 2 ? INT32_MIN + k : INT32_MAX - k; }), 40, 16, 1);
    // A length of 333, shorter than the 1,000 values laid.
    seed("short_length", scrambled, 333, 50, 2);
    seed("width_zero", scrambled, 1000, 0, 8, {{0, 4}});
    seed("width_negative", scrambled, 1000, -5, 8, {{0, 4}});
    // One ordinary range and one at the very top of int32, against a width of 2^30.
    seed("width_huge", scrambled, 1000, 1 << 30, 1, {{0, 3}, {INT32_MAX - 1, INT32_MAX}});
    seed("negative_length_null", {}, -7, 4, 1, {{0, 2}}, 1);
    // Reversed, negative, past the end, and at INT32_MIN.
    seed("odd_ranges", scrambled, 1000, 30, 1, {{3, 1}, {-5, 2}, {30, 40}, {33, 34}, {INT32_MIN, INT32_MIN + 2}});
    // Blocks at the top of the int32 range: every block up there, then scripted ranges (folded
    // above the first block there), widths that leave a short last block ending at INT32_MAX.
    for (uint32_t down = 0; down < 4; ++down)
        seed("top_width_100_level_" + std::to_string(3 - down), scrambled, 1000, 99, 3, {}, kSortBlocksAtTheTop, down);
    seed("top_width_17_script", scrambled, 1000, 16, 1, {{0, 5}, {-1, 3}, {INT32_MAX - 1, INT32_MAX}, {7, 2}},
         kSortBlocksAtTheTop);
    seed("top_width_1001", scrambled, 1000, 1000, 1, {}, kSortBlocksAtTheTop);
}

void AddMergeSeeds(Corpus& corpus) {
    const auto seed = [&](const std::string& name, const std::vector<int32_t>& values, int32_t length,
                          int32_t blockWidth, uint8_t layout = 0) {
        BlockMergePlan p;
        // Only the parity bit, so consecutive merge seeds alternate between the two entries.
        p.entry = static_cast<uint8_t>(corpus.size() & 1);
        p.layout = layout;
        p.elements = static_cast<uint32_t>(values.size());
        p.length = length;
        p.blockWidth = blockWidth;
        p.values = Int32Bytes(values);
        ByteWriter writer;
        VisitMerge(writer, p);
        corpus["block_merge/" + name] = writer.bytes();
    };
    // Blocks of 3: [1, 4, 7], [2, 5, 8] and a short last block [3, 6].
    seed("three_sorted_blocks", {1, 4, 7, 2, 5, 8, 3, 6}, 8, 3);
    seed("unsorted_ties", {5, 1, 5, 9}, 4, 2);
    // 300 blocks of one element: more blocks than one merge step reads, so two steps.
    seed("many_blocks", Pattern(300, [](int32_t k) { return (k * 37) % 101 - 50; }), 300, 1);
    // Within each run of 64, (k % 64) × 3 rises by 3 and k / 64 is constant, so every 64-wide
    // block is ascending. Block b holds 3j - b.
    std::vector<int32_t> sortedBlocks = Pattern(1000, [](int32_t k) { return (k % 64) * 3 - k / 64; });
    seed("sorted_width_64", sortedBlocks, 1000, 64);
    seed("short_length", sortedBlocks, 700, 64);
    seed("empty", {}, 0, 4);
    seed("negative_length", {}, -1, 2);
    // 2^29 elements of 4 bytes is 2^31 bytes, one past INT32_MAX.
    seed("byte_count_wraps_negative", {1, 2}, 1 << 29, 4);
    // 2^30 elements of 4 bytes is 2^32 bytes, which is 0 in 32 bits.
    seed("too_long", {1, 2}, 1 << 30, 4);
    seed("width_zero", {3, 2, 1}, 3, 0);
    seed("null_values", {}, 16, 4, 1);
    seed("allocation_refused", {4, 3, 2, 1}, 4, 1, 2);
    // The largest defined length asks for a 2 GiB scratch block: the fuzz host refuses it, so the
    // null array is reported without the fuzzer stopping on the allocation.
    seed("null_values_largest_length", {}, kLargestMergeLength, 1 << 20, 1);
    // Block widths near INT32_MAX: one block, and a length + blockWidth - 1 that wraps in 32 bits.
    seed("width_near_int32_max", sortedBlocks, 1000, 4095, kMergeWidthAtTheTop);
    // Width 500 over the same values, laid in the same top layout as the one above.
    seed("width_wraps_block_count", sortedBlocks, 1000, 500, kMergeWidthAtTheTop);
}

}  // namespace

int main(int argc, char** argv) {
    // --check is recognised only as the first of exactly two arguments. Any other shape prints the
    // usage and returns 2.
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::cerr << "usage: " << argv[0] << " [--check] <corpus folder>\n";
        return 2;
    }
    const std::filesystem::path root = argv[argc - 1];
    Corpus corpus;
    // The order of these calls is part of the output: the sort and merge entry bytes depend on
    // corpus.size() when each seed is added.
    AddVisibilitySeeds(corpus);
    AddSortSeeds(corpus);
    AddMergeSeeds(corpus);

    int stale = 0;
    // The map walks names in sorted order. Only names the generator makes are checked, so extra
    // files in the folder go unreported.
    for (const auto& [name, bytes] : corpus) {
        const std::filesystem::path file = root / name;
        if (check) {
            if (!std::filesystem::exists(file)) {
                std::cerr << "missing seed " << file << "\n";
                ++stale;
                // A missing file counts as stale, and the loop moves on without trying to read it.
                continue;
            }
            std::ifstream in(file, std::ios::binary);
            const std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (committed != bytes) {
                std::cerr << "seed " << file << " differs from what the generator writes\n";
                ++stale;
            }
        } else {
            // Write mode creates each target folder and overwrites the file with the new bytes.
            std::filesystem::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Check mode fails with status 1 only after every seed has been compared, and gives the
    // command that rewrites the corpus.
    if (check && stale > 0) {
        std::cerr << stale << " seeds are not current: run " << argv[0] << " " << root << "\n";
        return 1;
    }
    std::cout << (check ? "checked " : "wrote ") << corpus.size() << " seeds under " << root << "\n";
    return 0;
}

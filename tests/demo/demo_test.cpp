// The demo's pieces: its command line, the counts it reads from the outputs, the fade states it
// advances between frames, the draw order it sorts through the library, the PNG files it writes,
// and a small whole run whose report, pictures and JSON agree with what the jobs wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <fstream>
#include <random>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "culling.h"
#include "demo.h"
#include "draw_order.h"
#include "options.h"
#include "nlohmann/json.hpp"
#include "bar_chart.h"
#include "map_drawer.h"
#include "picture.h"
#include "report.h"

using namespace cullkit_demo;
using namespace cullkit_host;

namespace {

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempFolder {
public:
    // The name joins the process id with a per-process counter, so concurrent test processes and
    // several folders in one test get distinct paths; remove_all first clears anything left from
    // an earlier process that had the same id.
    TempFolder() {
        path_ = std::filesystem::temp_directory_path() /
                ("cullkit-demo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    // Everything written into the folder is deleted with it, including the pictures and JSON of
    // the whole-run tests.
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    // Shared by every TempFolder in the process; each constructor takes the next value.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros cannot appear in a
// function that returns a value, so each caller asserts on the result itself.
std::unique_ptr<Library> LoadProduct() {
    std::string error;
    auto library = Library::Load(CULLKIT_PRODUCT_PATH, error);
    EXPECT_TRUE(library) << error;
    return library;
}

}  // namespace

// ---- Command line ----------------------------------------------------------------------------------

TEST(DemoOptions, ReadsEveryOptionInBothForms) {
    // Mixes the separate-argument form with the --name=value form; 4294967295 is the largest
    // 32-bit unsigned value, so the seed must accept the full range.
    const DemoOptions o = ParseOptions({"--lib", "/x/lib.so", "--instances=1234", "--seed", "4294967295", "--frames=3",
                                        "--workers", "5", "--out", "pics", "--json=r.json", "--map-size", "512",
                                        "--occlusion", "towers"});
    EXPECT_EQ(o.libraryPath, "/x/lib.so");
    EXPECT_EQ(o.instances, 1234);
    EXPECT_EQ(o.seed, 4294967295u);
    EXPECT_EQ(o.frames, 3);
    EXPECT_EQ(o.workers, 5);
    EXPECT_EQ(o.outDir, "pics");
    EXPECT_EQ(o.jsonPath, "r.json");
    EXPECT_EQ(o.mapSize, 512);
    EXPECT_EQ(o.occlusion, "towers");
    EXPECT_FALSE(o.help);
    // --help on its own is enough to set the flag.
    EXPECT_TRUE(ParseOptions({"--help"}).help);
    // An empty argument list must yield the defaults checked below.
    const DemoOptions defaults = ParseOptions({});
    EXPECT_EQ(defaults.instances, 200000);
    EXPECT_EQ(defaults.frames, 8);
    EXPECT_EQ(defaults.workers, 0);
    EXPECT_TRUE(defaults.outDir.empty());
    EXPECT_EQ(defaults.occlusion, "depth");
}

// Each case must throw UsageError whose text contains the given fragment; a parse that returns
// normally is a failure.
TEST(DemoOptions, RefusesMalformedCommandLines) {
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unknown option 'stray'"},
        {{"--instances", "-5"}, "must not be negative"},
        {{"--instances=+5"}, "plain number"},
        {{"--frames", "ten"}, "needs a whole number"},
        {{"--frames", "2.5"}, "needs a whole number"},
        {{"--frames", "0"}, "must lie in 1..1000"},
        {{"--workers", "99999999999999999999999"}, "out of range"},
        {{"--instances", "20000001"}, "must lie in 0..20000000"},
        {{"--map-size", "100"}, "must lie in 256..4096"},
        {{"--seed", "4294967296"}, "must lie in 0..4294967295"},
        {{"--frames"}, "--frames: 1 required"},
        {{"--out="}, "--out: 1 required"},
        {{"--frames="}, "--frames: 1 required"},
        {{"--lib", ""}, "--lib: needs a path"},
        {{"--occlusion", "rays"}, "--occlusion: "},
        {{"--instances", "-5"}, "--instances: "},  // the first words name the option
    };
    for (const auto& c : cases) {
        // Names the first argument, so the failing case is identifiable in the output.
        SCOPED_TRACE(c.arguments.front());
        try {
            ParseOptions(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // Only a substring is matched, so the rest of the message may change freely.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// ---- Reading the outputs ---------------------------------------------------------------------------------

TEST(OutputSummary, CountsLiveVisibleInstancesOnly) {
    // Job order keys 5, 0, 9, 3 in a key space of 12; the gaps hold junk, as outputs past any
    // live key may. Two splits above the cross-fade bit.
    const std::vector<int32_t> keys = {5, 0, 9, 3};
    // hasMeshLod is indexed by job position, not by key: the second instance (key 0) has no mesh
    // LODs.
    const std::vector<uint8_t> hasMeshLod = {1, 0, 1, 1};
    // Masks and levels are indexed by key and filled with 0xFF, so keys 1, 2, 4, 6, 7, 8, 10 and
    // 11 hold junk that the summary must never read.
    std::vector<uint8_t> masks(12, 0xFF), levels(12, 0xFF);
    masks[5] = 0b011;   // split 0, cross-fading
    levels[5] = 0x41;   // level 1 while a mesh LOD fade runs
    masks[0] = 0b100;   // split 1; no mesh LODs, its level byte does not count
    levels[0] = 3;
    masks[9] = 0;       // hidden: its level byte is left from an earlier frame
    levels[9] = 0x42;
    masks[3] = 0b110;   // both splits
    levels[3] = 2;
    // With the cross-fade bit, bit 0 is cross-fade, split 0 is bit 1 and split 1 is bit 2.
    OutputLayout layout;
    layout.splitCount = 2;
    layout.crossFadeBit = true;

    // Traced: keys 5, 0 and 3 have nonzero masks, so 3 visible; bit 1 is set for keys 5 and 3, bit
    // 2 for keys 0 and 3, giving {2, 2}; bit 0 only for key 5. Levels count only visible mesh-LOD
    // instances: key 5 gives level 1 with 0x40 marking a running fade, key 3 gives level 2, hence
    // {0, 1, 1}.
    const OutputSummary s = SummariseOutputs(keys, hasMeshLod, masks, levels, layout);
    EXPECT_EQ(s.instances, 4);
    EXPECT_EQ(s.visible, 3);
    EXPECT_EQ(s.visiblePerSplit, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(s.crossFadesActive, 1);
    EXPECT_EQ(s.meshLodFadesRunning, 1);
    EXPECT_EQ(s.meshLodLevels, (std::vector<int64_t>{0, 1, 1}));
}

// One byte holds 8 bits: 9 splits alone report 8, each appended bit takes one more, so 7 with the
// cross-fade bit and 6 with the instance bit as well.
TEST(OutputSummary, ReportsOnlyTheSplitsThatReachTheByte) {
    OutputLayout layout;
    layout.splitCount = 9;
    EXPECT_EQ(layout.ReportedSplits(), 8);
    layout.crossFadeBit = true;
    EXPECT_EQ(layout.ReportedSplits(), 7);
    layout.instanceBit = true;
    EXPECT_EQ(layout.SplitShift(), 2);
    EXPECT_EQ(layout.ReportedSplits(), 6);
    // Split 5 is bit 7 with both bits appended.
    const std::vector<int32_t> keys = {0};
    // 0x80 is bit 7; with the split shift of 2 that is split 5, the sixth entry, and hasMeshLod 0
    // keeps the level byte out of the counts.
    const std::vector<uint8_t> none = {0}, masks = {0x80}, levels = {0};
    const OutputSummary s = SummariseOutputs(keys, none, masks, levels, layout);
    EXPECT_EQ(s.visiblePerSplit, (std::vector<int64_t>{0, 0, 0, 0, 0, 1}));
}

// ---- Between frames --------------------------------------------------------------------------------------

TEST(MeshLodFades, AdvanceByAStepAndEndIdle) {
    // Pins the step the table below is computed for.
    ASSERT_EQ(kMeshLodFadeStep, 42);
    // Values below 128 climb by the step towards 127, values from 128 climb towards 254, and a
    // step that would pass the top of its half sets 255, which stays: 127 + 42 and 254 + 42 both
    // end at 255.
    const struct {
        uint8_t before, after;
    } cases[] = {
        {255, 255},                                // idle stays idle
        {1, 43},   {43, 85},   {85, 127}, {127, 255},  // towards a higher level: three frames, then idle
        {100, 255},                                // a step past 127 ends the fade
        {128, 170}, {170, 212}, {212, 254}, {254, 255},  // towards a lower level
        {230, 255},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> states = {c.before};
        // States are advanced in place.
        AdvanceMeshLodFades(states, kMeshLodFadeStep);
        EXPECT_EQ(states[0], c.after) << int(c.before);
    }
}

// ---- Draw order ----------------------------------------------------------------------------------------------

TEST(DrawOrder, ValuesSortBySplitThenDepthThenKey) {
    OutputLayout layout;
    layout.splitCount = 4;
    layout.crossFadeBit = true;
    // 10 key bits hold keys up to 1023, so 1000 fits; 2 bits hold 4 splits; 10 + 2 + 19 = 31,
    // which leaves the sign bit of an int32 value unused.
    const ValuePacking packing = PackingFor(1000, layout, true);
    EXPECT_EQ(packing.keyBits, 10);
    EXPECT_EQ(packing.splitBits, 2);
    EXPECT_EQ(packing.depthBits, 19);

    // Keys by job index, their boxes along +z from the origin, their masks: cascade bits above bit 0.
    const std::vector<int32_t> keys = {7, 3, 900, 12, 40};
    std::vector<CullkitAABB> bounds;
    // Unit boxes at depths 50, 10, 30, 10 and 5 along +z, in job order.
    for (float z : {50.0f, 10.0f, 30.0f, 10.0f, 5.0f}) bounds.push_back(MakeBox({0, 0, z}, {1, 1, 1}));
    // Masks are indexed by key, so the vector reaches key 1000, the key count given to PackingFor.
    std::vector<uint8_t> masks(1001, 0);
    masks[7] = 0b0010;    // cascade 0
    masks[3] = 0b0011;    // cascade 0, cross-fading
    masks[900] = 0b1110;  // cascades 0, 1, 2: ordered with cascade 0
    masks[12] = 0b0010;   // cascade 0, as deep as key 3
    masks[40] = 0b0100;   // cascade 1 only: after every cascade 0 instance
    DrawOrder order;
    // Depth is measured from a point, mapped over 0..100, and the split field sorts above depth.
    order.fromPoint = true;
    order.nearDepth = 0.0f;
    order.farDepth = 100.0f;
    order.bySplit = true;
    std::vector<int32_t> values = DrawOrderValues(keys, bounds, masks, layout, order, packing);
    ASSERT_EQ(values.size(), 5u);
    // Traced: cascade 0 holds keys 3 and 12 at depth 10 (tie broken by key, 3 before 12), then 900
    // at 30 and 7 at 50; key 40 is nearest at 5 but lies in cascade 1, so it sorts last.
    std::sort(values.begin(), values.end());
    std::vector<int32_t> drawn;
    // The low keyBits bits of each packed value carry the key.
    for (int32_t v : values) drawn.push_back(v & ((1 << packing.keyBits) - 1));
    EXPECT_EQ(drawn, (std::vector<int32_t>{3, 12, 900, 7, 40}));

    // Key 12 now has an empty mask, so one value fewer is produced.
    masks[12] = 0;  // hidden instances take no place
    EXPECT_EQ(DrawOrderValues(keys, bounds, masks, layout, order, packing).size(), 4u);
}

TEST(DrawOrder, TheLibrarySortAgreesWithStdSort) {
    // Resets the host state, so the closing check on State().allocations reflects only this test.
    ResetHostState();
    *FrameHeadCell() = nullptr;
    auto library = LoadProduct();
    ASSERT_TRUE(library);
    std::mt19937 rng(11);
    // Lengths include the empty and single-value cases; each length is run with one and three
    // workers.
    for (int32_t length : {0, 1, 255, 10000, 77777}) {
        for (int workers : {1, 3}) {
            std::vector<int32_t> values(static_cast<size_t>(length));
            // Shifting the 32-bit generator output right by one keeps every value non-negative in
            // int32.
            for (int32_t& v : values) v = static_cast<int32_t>(rng() >> 1);
            std::vector<int32_t> expected = values;
            std::sort(expected.begin(), expected.end());
            const SortResult r = SortThroughLibrary(library->exports(), values, workers);
            EXPECT_TRUE(r.ok) << r.failure;
            EXPECT_EQ(values, expected) << length;
            EXPECT_EQ(r.values, length);
            EXPECT_EQ(r.blockWidth, BlockWidthFor(length, workers));
            // Ceiling division, so a partial last block counts as a block.
            EXPECT_EQ(r.blocks, (length + r.blockWidth - 1) / r.blockWidth);
        }
    }
    // The merge's scratch blocks were handed back each time.
    EXPECT_TRUE(State().allocations.empty());
}

// ---- A view run through the library --------------------------------------------------------------------

TEST(ViewRunner, TheSummaryMatchesTheBytesTheJobWrote) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    auto library = LoadProduct();
    ASSERT_TRUE(library);
    SceneParameters parameters;
    parameters.seed = 9;
    parameters.instanceCount = 30000;
    // A fixed seed makes the scene, and thus every frame's outputs, repeatable.
    const GeneratedScene scene = GenerateScene(parameters);
    const int frames = 6;
    // The runner is built with the first frame's view; each frame below passes its own view to
    // Run.
    ViewRunner runner("camera", scene, CameraView(CameraOnPath(scene, 0, frames)));

    std::vector<int32_t> keys;
    std::vector<uint8_t> hasMeshLod;
    // Keys and mesh-LOD flags are gathered in instance order, the job order SummariseOutputs reads
    // them in.
    for (size_t i = 0; i < scene.instances.size(); ++i) {
        keys.push_back(scene.instances[i].key);
        hasMeshLod.push_back((scene.FlagsOf(i) & CULLKIT_RENDERER_HAS_MESH_LOD) ? 1 : 0);
    }
    // Totals over all frames, checked at the end to prove the run produced stale hidden bytes,
    // running fades and occluded instances.
    int64_t staleHidden = 0, fadesSeen = 0, occludedSeen = 0;
    for (int f = 0; f < frames; ++f) {
        const Camera camera = CameraOnPath(scene, f, frames);
        const ViewSetup view = CameraView(camera);
        // Any instance the job marks visible must pass this predicate, checked below.
        const auto mayBeVisible = PerspectiveOcclusionTest(scene.occluders, camera.position);
        // Two workers are requested; run.workers echoes the request while workersUsed may be
        // fewer.
        const RunResult run = runner.Run(library->exports(), view, mayBeVisible, 2);
        ASSERT_TRUE(run.ok) << run.failure;
        EXPECT_EQ(run.workers, 2);
        EXPECT_GE(run.workersUsed, 1);
        EXPECT_LE(run.occluded, run.occlusionCalls);
        occludedSeen += run.occluded;
        VisibilityJobBuffers& job = runner.job();
        // The summary reads the raw buffers; the loop below recomputes the same numbers through
        // the per-key accessors.
        const OutputSummary s =
            SummariseOutputs(keys, hasMeshLod, job.visibilityMasks(), job.meshLodLevels(), LayoutOf(view));

        // The same numbers, read instance by instance through the job's accessors.
        int64_t visible = 0, inFrustum = 0, crossFades = 0, running = 0;
        std::vector<int64_t> levels(64, 0);
        for (size_t i = 0; i < scene.instances.size(); ++i) {
            const int32_t key = scene.instances[i].key;
            const uint8_t mask = job.visibilityMask(key);
            if (mask == 0) {
                // A hidden mesh-LOD instance whose level or cross-fade byte is nonzero holds bytes
                // left from an earlier frame, which the summary must ignore.
                if (hasMeshLod[i] && (job.meshLodLevel(key) != 0 || job.crossFadeValue(key) != 0)) ++staleHidden;
                continue;
            }
            EXPECT_TRUE(mayBeVisible(scene.instances[i].bounds));
            ++visible;
            // The camera view has one split: bit 1 is its frustum bit and bit 0 the cross-fade
            // bit.
            inFrustum += (mask >> 1) & 1;
            crossFades += mask & 1;
            if (hasMeshLod[i]) {
                // The low six bits hold the level, so 64 slots cover every value; 0x40 marks a
                // running fade.
                ++levels[job.meshLodLevel(key) & 63];
                running += (job.meshLodLevel(key) & 0x40) ? 1 : 0;
            }
        }
        while (!levels.empty() && levels.back() == 0) levels.pop_back();
        EXPECT_EQ(s.instances, static_cast<int64_t>(scene.instances.size()));
        EXPECT_EQ(s.visible, visible);
        EXPECT_EQ(s.visiblePerSplit, std::vector<int64_t>{inFrustum});
        EXPECT_EQ(s.crossFadesActive, crossFades);
        EXPECT_EQ(s.meshLodFadesRunning, running);
        EXPECT_EQ(s.meshLodLevels, levels);
        EXPECT_LE(s.meshLodFadesRunning, s.crossFadesActive);  // a running fade's state is its cross-fade value
        fadesSeen += running;
        // Fades advance between frames, so the next Run sees them progress.
        AdvanceMeshLodFades(job.meshLodFadeStates(), kMeshLodFadeStep);
    }
    // The run went through the cases the summary must tell apart.
    EXPECT_GT(staleHidden, 0);
    EXPECT_GT(fadesSeen, 0);
    EXPECT_GT(occludedSeen, 0);
}

// ---- Pictures -------------------------------------------------------------------------------------------------

TEST(Pictures, APngReadsBackPixelForPixel) {
    TempFolder folder;
    // A 37 by 23 picture filled with the background colour.
    cullkit_drawing::Picture picture(37, 23, cullkit_drawing::Hex(0x102030));
    cairo_t* cr = picture.cairo();
    // Covers x 2..10 and y 3..9, filled red.
    cairo_rectangle(cr, 2, 3, 8, 6);
    cullkit_drawing::SetColor(cr, cullkit_drawing::Hex(0xff0000));
    cairo_fill(cr);
    cullkit_drawing::Text(cr, 12, 20, "Ok 42", 12, cullkit_drawing::Hex(0xffffff));
    const std::string file = (folder.path() / "p.png").string();
    std::string error;
    ASSERT_TRUE(picture.WritePng(file, error)) << error;
    cullkit_drawing::DecodedImage png;
    ASSERT_TRUE(cullkit_drawing::ReadPng(file, png, error)) << error;
    EXPECT_EQ(png.width, 37);
    EXPECT_EQ(png.height, 23);
    const auto at = [&](int x, int y) {
        // Decoded pixels are packed three bytes each, row by row at width 37.
        const size_t k = (static_cast<size_t>(y) * 37 + static_cast<size_t>(x)) * 3;
        return uint32_t{png.rgb[k]} << 16 | uint32_t{png.rgb[k + 1]} << 8 | png.rgb[k + 2];
    };
    EXPECT_EQ(at(0, 0), 0x102030u);   // background
    EXPECT_EQ(at(5, 5), 0xff0000u);   // inside the rectangle
    // x = 10 is the rectangle's right edge, the first column outside it.
    EXPECT_EQ(at(10, 5), 0x102030u);  // just past its right edge
    // The text left bright pixels right of the rectangle.
    int bright = 0;
    // Only white text can pass: the background's blue byte is 0x30 and the rectangle's is 0, both
    // under 0xc0.
    for (int y = 0; y < 23; ++y)
        for (int x = 12; x < 37; ++x) bright += (at(x, y) & 0xff) > 0xc0 ? 1 : 0;
    EXPECT_GT(bright, 10);
    // Writing into a folder that does not exist fails with a message instead of creating it.
    EXPECT_FALSE(picture.WritePng((folder.path() / "missing" / "p.png").string(), error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST(Pictures, AGreyscaleImageMapsItsRangeOntoBlackToWhite) {
    TempFolder folder;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Depths: near 1 drawn white, far 3 black (the ramp may run either way); out of range clamps.
    const std::vector<float> depths = {1.0f, 2.0f, 3.0f, 0.0f, 9.0f, inf, nan, 1.5f};
    const std::string file = (folder.path() / "depth.png").string();
    std::string error;
    // With 3 given before 1, depth 3 maps to black and depth 1 to white.
    ASSERT_TRUE(cullkit_drawing::WriteGreyscalePng(file, 4, 2, depths, 3.0f, 1.0f, error)) << error;
    cullkit_drawing::DecodedImage png;
    ASSERT_TRUE(cullkit_drawing::ReadPng(file, png, error)) << error;
    ASSERT_EQ(png.width, 4);
    ASSERT_EQ(png.height, 2);
    // Traced: 2 is halfway, 127.5 rounding to 128; 1.5 is a quarter of the way, 255 × 0.75 =
    // 191.25 giving 191; 0 clamps to white; 9 and infinity clamp to black; NaN is written black.
    const uint8_t expected[] = {255, 128, 0, 255, 0, 0, 0, 191};
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(png.rgb[3 * k], expected[k]) << "pixel " << k;
        // Every pixel is grey: red, green and blue agree.
        EXPECT_EQ(png.rgb[3 * k + 1], png.rgb[3 * k]);
        EXPECT_EQ(png.rgb[3 * k + 2], png.rgb[3 * k]);
    }
    // Sizes that do not match the values are refused, not read past.
    EXPECT_FALSE(cullkit_drawing::WriteGreyscalePng(file, 3, 3, depths, 0.0f, 1.0f, error));
    EXPECT_NE(error.find("needs as many values"), std::string::npos) << error;
    // A zero-sized image with no values is refused as well.
    EXPECT_FALSE(cullkit_drawing::WriteGreyscalePng(file, 0, 0, {}, 0.0f, 1.0f, error));
}

TEST(Pictures, RoundNumbersForScalesAndAxes) {
    const struct {
        double value, up, down;
    } cases[] = {{1, 1, 1}, {7, 10, 5}, {7500, 10000, 5000}, {0.3, 0.5, 0.2}, {200, 200, 200}, {201, 500, 200}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(cullkit_drawing::RoundUp(c.value), c.up) << c.value;
        EXPECT_DOUBLE_EQ(cullkit_drawing::RoundDown(c.value), c.down) << c.value;
    }
    // The second argument is the scale's top: below 10000 whole numbers are printed as is, at
    // 10000 a k suffix with one decimal appears, M for millions, and zero stays plain.
    EXPECT_EQ(cullkit_drawing::ShortNumber(1500, 2500), "1500");
    EXPECT_EQ(cullkit_drawing::ShortNumber(2000, 2500), "2000");
    EXPECT_EQ(cullkit_drawing::ShortNumber(7500, 10000), "7.5k");
    EXPECT_EQ(cullkit_drawing::ShortNumber(0, 10000), "0");
    EXPECT_EQ(cullkit_drawing::ShortNumber(2500000, 5000000), "2.5M");
}

// A map drawer's placement and layering, read back from its pixels: north is up, a higher layer
// covers a lower one whatever the input order, and footprints outside the window or with a
// category the table lacks leave no mark.
TEST(Pictures, TheMapDrawerPlacesAndLayersFootprints) {
    using namespace cullkit_drawing;
    const Rgb ground = Hex(0x000000), red = Hex(0xff0000), blue = Hex(0x0000ff);
    // The second legend entry is drawn as a ring.
    MapDrawer map(512, MapWindow{0.0, 0.0, 50.0}, "test map", {{red, "red"}, {blue, "blue", Swatch::Ring}}, ground);
    // The header sits above the 512-pixel-tall map, so the picture is taller than it is wide.
    ASSERT_GT(map.height(), 512);  // the header above the map
    // Larger world z gives a smaller pixel row, so north is up.
    EXPECT_LT(map.Y(40.0), map.Y(-40.0));
    EXPECT_LT(map.X(-40.0), map.X(40.0));
    // Footprints name a category by index; red has layer 1 and blue layer 0, so red covers blue.
    const std::vector<Category> categories = {{red, 1}, {blue, 0}};
    std::vector<Footprint> footprints = {
        {-10, -10, 10, 10, 0, false},   // red, on top
        {-20, -20, 20, 20, 1, false},   // blue, larger, underneath though given later
        {30, 30, 40, 40, 0, false},     // red, north-east
        {-45, -45, -35, -35, 7, false}, // no such category
        {200, 200, 210, 210, 0, false}, // outside the window
    };
    map.Footprints(footprints, categories);
    const Picture picture = map.Finish();
    TempFolder folder;
    const std::string file = (folder.path() / "map.png").string();
    std::string error;
    ASSERT_TRUE(picture.WritePng(file, error)) << error;
    DecodedImage png;
    ASSERT_TRUE(ReadPng(file, png, error)) << error;
    ASSERT_EQ(png.width, 512);
    ASSERT_EQ(png.height, picture.height());
    const auto at = [&](double worldX, double worldZ) {
        // Pixels are located through the drawer's own X and Y, so the checks do not depend on its
        // scale.
        const size_t x = static_cast<size_t>(map.X(worldX)), y = static_cast<size_t>(map.Y(worldZ));
        const size_t k = (y * static_cast<size_t>(png.width) + x) * 3;
        return uint32_t{png.rgb[k]} << 16 | uint32_t{png.rgb[k + 1]} << 8 | png.rgb[k + 2];
    };
    // The origin lies in both the red and the blue square; red wins by its layer though blue comes
    // later.
    EXPECT_EQ(at(0, 0), 0xff0000u);
    EXPECT_EQ(at(15, 15), 0x0000ffu);
    EXPECT_EQ(at(35, 35), 0xff0000u);
    // An empty mirror image shows x is not flipped.
    EXPECT_EQ(at(-35, 35), 0x000000u);  // the mirror image to the north-west is empty
    // The footprint with category 7 left no mark.
    EXPECT_EQ(at(-40, -40), 0x000000u);
}

TEST(Pictures, FileNamesSortByFrame) {
    // Frames are numbered from 1 and padded to at least two digits, three once there are 120
    // frames.
    EXPECT_EQ(MapFileName("camera", 0, 8), "camera_frame01.png");
    EXPECT_EQ(MapFileName("light", 9, 10), "light_frame10.png");
    EXPECT_EQ(MapFileName("light", 4, 120), "light_frame005.png");
}

// ---- A whole run --------------------------------------------------------------------------------------------

TEST(DemoRun, ASmallRunReportsPicturesAndJsonThatAgree) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    TempFolder folder;
    DemoOptions options;
    options.libraryPath = CULLKIT_PRODUCT_PATH;
    options.instances = 6000;
    options.seed = 3;
    options.frames = 3;
    options.workers = 2;
    options.mapSize = 300;
    options.outDir = (folder.path() / "pictures").string();
    options.jsonPath = (folder.path() / "report.json").string();
    std::ostringstream out, err;
    DemoReport report;
    // The report is filled through the pointer so its numbers can be compared with the printed
    // text and the files.
    ASSERT_EQ(RunDemo(options, out, err, &report), kExitOk) << err.str();
    EXPECT_TRUE(err.str().empty()) << err.str();
    EXPECT_TRUE(report.ok);

    ASSERT_EQ(report.frames.size(), 3u);
    for (const FrameReport& frame : report.frames) {
        // Each frame runs a camera view and a light view.
        ASSERT_EQ(frame.views.size(), 2u);
        for (const ViewFrame& v : frame.views) {
            SCOPED_TRACE(v.view + " frame " + std::to_string(frame.frame));
            EXPECT_TRUE(v.run.ok);
            EXPECT_TRUE(v.sort.ok) << v.sort.failure;
            EXPECT_EQ(v.outputs.instances, 6000);
            EXPECT_EQ(v.sort.values, v.outputs.visible);  // one draw-order value per visible instance
            int64_t inSomeSplit = 0;
            for (int64_t n : v.outputs.visiblePerSplit) inSomeSplit += n;
            // An instance visible in several splits counts once in visible but in every split it
            // reaches, so the sum may exceed visible.
            EXPECT_GE(inSomeSplit, v.outputs.visible);
            // The light view has four splits and the camera one.
            EXPECT_EQ(v.outputs.visiblePerSplit.size(), v.view == "light" ? 4u : 1u);
            EXPECT_NE(out.str().find("visible " + std::to_string(v.outputs.visible) + " of 6000"), std::string::npos);
        }
    }
    // 3 frames × 2 views gives 6 sorts.
    EXPECT_NE(out.str().find("draw orders: 6 of 6 sorted by the library equal std::sort"), std::string::npos)
        << out.str();

    // Every picture is where the report says, decodes, and has the size it states.
    // Two maps per frame, the depth buffers of the middle frame and the chart.
    ASSERT_EQ(report.pictures.size(), 9u);
    std::set<std::string> files;
    for (const PictureFile& picture : report.pictures) {
        SCOPED_TRACE(picture.path);
        files.insert(std::filesystem::path(picture.path).filename().string());
        cullkit_drawing::DecodedImage png;
        std::string error;
        ASSERT_TRUE(cullkit_drawing::ReadPng(picture.path, png, error)) << error;
        EXPECT_EQ(png.width, picture.width);
        EXPECT_EQ(png.height, picture.height);
        const std::string name = std::filesystem::path(picture.path).filename().string();
        if (name == kChartFileName) {
            EXPECT_EQ(png.width, 720);
            EXPECT_EQ(png.height, 360);
        } else if (name.find("_depth_") != std::string::npos) {
            // The buffer enlarged three times: greys, the uncovered pixels black.
            EXPECT_EQ(png.width % 3, 0);
            EXPECT_EQ(png.height % 3, 0);
            // Every pixel of a depth picture is grey.
            for (size_t k = 0; k + 2 < png.rgb.size(); k += 3) ASSERT_TRUE(png.rgb[k] == png.rgb[k + 1] && png.rgb[k] == png.rgb[k + 2]);
        } else {
            EXPECT_EQ(png.width, 300);
            EXPECT_GT(png.height, 300);  // the map under its header
        }
        // Not a blank image: the map holds many colours.
        std::set<uint32_t> colours;
        for (size_t k = 0; k + 2 < png.rgb.size(); k += 3)
            colours.insert(uint32_t{png.rgb[k]} << 16 | uint32_t{png.rgb[k + 1]} << 8 | png.rgb[k + 2]);
        EXPECT_GT(colours.size(), 8u);
    }
    // Names match MapFileName with three frames; depth pictures appear only for frame 02.
    EXPECT_EQ(files, (std::set<std::string>{"camera_frame01.png", "camera_frame02.png", "camera_frame03.png",
                                            "light_frame01.png", "light_frame02.png", "light_frame03.png",
                                            "camera_depth_frame02.png", "light_depth_frame02.png", kChartFileName}));

    // The JSON file carries the same numbers, read back through a parser: every view's counts and
    // its derived rates recomputed from the stored ones, the pictures as listed.
    std::ifstream jsonFile(options.jsonPath);
    const std::string text((std::istreambuf_iterator<char>(jsonFile)), std::istreambuf_iterator<char>());
    // The file must match the serialised report byte for byte.
    EXPECT_EQ(text, ReportJson(report));
    // ordered_json keeps keys in written order, which the key list check relies on.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"library", "scene", "frameCount", "localLights", "workers", "occlusion",
                                              "frames", "pictures", "ok"}));
    // No occlusion option was given, so the default applies.
    EXPECT_EQ(json["occlusion"], "depth");
    EXPECT_EQ(json["ok"], true);
    EXPECT_EQ(json["scene"]["instances"], 6000);
    EXPECT_EQ(json["scene"]["seed"], 3);
    EXPECT_EQ(json["frameCount"], 3);
    ASSERT_EQ(json["frames"].size(), report.frames.size());
    for (size_t f = 0; f < report.frames.size(); ++f) {
        const auto& frameJson = json["frames"][f];
        EXPECT_EQ(frameJson["frame"], report.frames[f].frame);
        ASSERT_EQ(frameJson["views"].size(), report.frames[f].views.size());
        for (size_t k = 0; k < report.frames[f].views.size(); ++k) {
            const ViewFrame& v = report.frames[f].views[k];
            const auto& view = frameJson["views"][k];
            SCOPED_TRACE(v.view + " frame " + std::to_string(f));
            EXPECT_EQ(view["name"], v.view);
            EXPECT_EQ(view["visible"].get<int64_t>(), v.outputs.visible);
            EXPECT_EQ(view["visiblePerSplit"].get<std::vector<int64_t>>(), v.outputs.visiblePerSplit);
            EXPECT_EQ(view["meshLodLevels"].get<std::vector<int64_t>>(), v.outputs.meshLodLevels);
            EXPECT_EQ(view["drawOrder"]["values"].get<int64_t>(), v.outputs.visible);
            const double instances = view["instances"].get<double>(), seconds = view["seconds"].get<double>();
            // Rates are recomputed from the stored instances and seconds, not copied.
            EXPECT_DOUBLE_EQ(view["nanosecondsPerInstance"].get<double>(), seconds * 1e9 / instances);
            EXPECT_DOUBLE_EQ(view["instancesPerSecond"].get<double>(), instances / seconds);
            // The run's time split between the library and the host's occlusion callback.
            const double library = view["librarySeconds"].get<double>();
            const double queries = view["occlusionQuerySeconds"].get<double>();
            // The sampled query estimate may cover the whole run on a busy machine, leaving the library 0.
            EXPECT_GE(library, 0.0);
            EXPECT_GT(queries, 0.0);
            EXPECT_LE(library, seconds);
            // Library time is the run time less the query time divided by workersUsed; e.g. 0.010
            // s with 0.004 s of queries on 2 workers leaves 0.008 s.
            EXPECT_NEAR(library, seconds - queries / view["workersUsed"].get<double>(), 1e-12 + seconds * 1e-12);
            EXPECT_DOUBLE_EQ(view["libraryNanosecondsPerInstance"].get<double>(), library * 1e9 / instances);
            EXPECT_GT(view["occlusionBuildSeconds"].get<double>(), 0.0);
            EXPECT_GT(view["occludersDrawn"].get<int64_t>(), 0);
            // Occlusion time is building plus querying.
            EXPECT_DOUBLE_EQ(view["occlusionSeconds"].get<double>(),
                             view["occlusionBuildSeconds"].get<double>() + queries);
        }
    }
    ASSERT_EQ(json["pictures"].size(), report.pictures.size());
    for (size_t k = 0; k < report.pictures.size(); ++k) {
        EXPECT_EQ(json["pictures"][k]["path"], report.pictures[k].path);
        EXPECT_EQ(json["pictures"][k]["height"], report.pictures[k].height);
    }
}

TEST(DemoReportJson, TextThatIsNotUtf8IsStillWritten) {
    DemoReport report;
    report.library = std::string("/tmp/lib\xff\"quoted\"\n.so");
    const nlohmann::json json = nlohmann::json::parse(ReportJson(report));
    // The invalid byte 0xFF becomes U+FFFD while the quotes and newline survive escaping.
    EXPECT_EQ(json["library"], "/tmp/lib\xef\xbf\xbd\"quoted\"\n.so");  // U+FFFD in place of the stray byte
    // A report without frames still writes an empty array.
    EXPECT_TRUE(json["frames"].empty());
}

TEST(DemoRun, TheOcclusionTestCanBeChosen) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    std::map<std::string, int64_t> occluded;
    // Each test runs the same scene, and its occluded counts are summed for the final comparison.
    for (const char* test : {"off", "towers", "depth"}) {
        SCOPED_TRACE(test);
        DemoOptions options;
        options.libraryPath = CULLKIT_PRODUCT_PATH;
        options.instances = 20000;
        options.frames = 2;
        options.workers = 1;
        options.occlusion = test;
        std::ostringstream out, err;
        DemoReport report;
        ASSERT_EQ(RunDemo(options, out, err, &report), kExitOk) << err.str();
        EXPECT_NE(out.str().find(std::string("occlusion test: ") + test), std::string::npos);
        for (const FrameReport& frame : report.frames) {
            for (const ViewFrame& v : frame.views) {
                EXPECT_EQ(v.occlusion, test);
                occluded[test] += v.run.occluded;
                if (std::string(test) == "off") {
                    // No handle: the library never asks, and all of the run is the library's.
                    EXPECT_EQ(v.run.occlusionCalls, 0);
                    // Equal exactly: with no occlusion time nothing is subtracted.
                    EXPECT_EQ(v.run.librarySeconds, v.run.seconds);
                    EXPECT_EQ(v.OcclusionSeconds(), 0.0);
                } else {
                    EXPECT_GT(v.run.occlusionCalls, 0);
                    EXPECT_LT(v.run.librarySeconds, v.run.seconds);
                }
                // The towers test draws 8 occluders.
                if (std::string(test) == "towers") EXPECT_EQ(v.occludersDrawn, 8);
            }
        }
    }
    // The city hides more of itself than its towers do.
    EXPECT_GT(occluded["depth"], occluded["towers"]);
}

TEST(DemoRun, LocalLightsRunSideBySideWithTheCameraAndTheSun) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    DemoOptions options;
    options.libraryPath = CULLKIT_PRODUCT_PATH;
    options.instances = 12000;
    options.frames = 2;
    options.workers = 2;
    options.localLights = 3;
    std::ostringstream out, err;
    DemoReport report;
    ASSERT_EQ(RunDemo(options, out, err, &report), kExitOk) << err.str();
    EXPECT_EQ(report.localLights, 3);
    ASSERT_EQ(report.frames.size(), 2u);
    for (const FrameReport& frame : report.frames) {
        EXPECT_TRUE(frame.sideBySide);
        EXPECT_GT(frame.viewsSeconds, 0.0);
        // Two threads: busy no longer than twice the frame, and at least as long as the lights' calls.
        EXPECT_GT(frame.threadsBusySeconds, 0.0);
        // Two threads can be busy at most twice the frame's time.
        EXPECT_LE(frame.threadsBusySeconds, 2.0 * frame.viewsSeconds);
        // The slack of 0.001 absorbs rounding between separately summed times.
        EXPECT_GE(frame.threadsBusySeconds, frame.localLights.busySeconds * 0.999);
        ASSERT_EQ(frame.localLightRuns.size(), 3u);
        const LocalLightsSummary& lights = frame.localLights;
        EXPECT_TRUE(lights.ok);
        EXPECT_EQ(lights.views, 3);
        // 2,000, then up to half the city for the last.
        EXPECT_EQ(lights.fewest, 2000);
        EXPECT_EQ(lights.most, 6000);
        EXPECT_GT(lights.visible, 0);
        // Some lights' instances were hidden, so visible stays below the total.
        EXPECT_LT(lights.visible, lights.instances);
        for (const RunResult& run : frame.localLightRuns) {
            EXPECT_TRUE(run.ok);
            EXPECT_GE(run.workersUsed, 1);
            // A view of a few thousand instances is planned on one worker.
            EXPECT_EQ(run.workersUsed, 1);
        }
    }
    EXPECT_NE(out.str().find("local-light views of 2000 to 6000 instances"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("for the frame, its threads in the views' worker calls "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("lamps   3 small views per frame"), std::string::npos) << out.str();
    // The JSON must carry the same local-light numbers as the report.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(ReportJson(report));
    EXPECT_EQ(json["localLights"], 3);
    EXPECT_EQ(json["frames"][0]["sideBySide"], true);
    EXPECT_DOUBLE_EQ(json["frames"][0]["threadsBusySeconds"].get<double>(), report.frames[0].threadsBusySeconds);
    EXPECT_EQ(json["frames"][0]["localLights"]["views"], 3);
    EXPECT_EQ(json["frames"][0]["localLights"]["instances"].get<int64_t>(), report.frames[0].localLights.instances);
}

TEST(DemoRun, FailuresEndWithTheirExitCodes) {
    ResetHostState();
    *FrameHeadCell() = nullptr;
    TempFolder folder;
    DemoOptions options;
    options.libraryPath = CULLKIT_PRODUCT_PATH;
    options.instances = 100;
    options.frames = 1;
    options.workers = 1;
    std::ostringstream out, err;

    DemoOptions badFolder = options;
    // /dev/null is not a folder, so nothing can be created under it.
    badFolder.outDir = "/dev/null/pictures";
    EXPECT_EQ(RunDemo(badFolder, out, err), kExitIo);
    EXPECT_NE(err.str().find("cannot create the output folder /dev/null/pictures"), std::string::npos) << err.str();

    DemoOptions badJson = options;
    badJson.jsonPath = (folder.path() / "no-such-folder" / "r.json").string();
    // err is cleared before each run, so each search sees only that run's message.
    err.str("");
    EXPECT_EQ(RunDemo(badJson, out, err), kExitIo);
    EXPECT_NE(err.str().find("cannot write the report file"), std::string::npos) << err.str();

    DemoOptions badLibrary = options;
    // The library file does not exist; the message must name it and the exit code differ from I/O
    // failures.
    badLibrary.libraryPath = (folder.path() / "libnothing.so").string();
    err.str("");
    EXPECT_EQ(RunDemo(badLibrary, out, err), kExitLibrary);
    EXPECT_NE(err.str().find("libnothing.so"), std::string::npos) << err.str();
}

/*
 * Turns the numbers of a demo run into text for people. ViewFrame's methods derive per-instance
 * and per-test rates from its counts and times, and DescribeScene copies a generated scene's sizes
 * into SceneInfo. PrintHeader, PrintFrame and PrintSummary each write one part: the run's setup,
 * one block per frame, and the totals. PrintSummary adds up each view name across frames in order
 * of first appearance, takes medians of the frames' job times and idle shares, and counts how many
 * draw orders matched std::sort. Divisions by a count or time of zero give 0 or "-" instead.
 */
#include "report.h"

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <map>

namespace cullkit_demo {

using namespace cullkit_host;

namespace {

// For example, Fixed(3.14159, 2) gives "3.14".
std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Percent(int64_t part, int64_t whole) {
    // Percent(25, 200) gives "12.5%"; a whole of zero gives "-" rather than dividing by zero.
    return whole > 0 ? Fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + "%" : "-";
}

// Seconds as milliseconds, with enough digits to tell small runs apart.
std::string Milliseconds(double seconds) {
    // For example, 0.0042 s becomes "4.20 ms" (two decimals below 10 ms), and 0.0123 s becomes
    // "12.3 ms".
    const double ms = seconds * 1e3;
    return Fixed(ms, ms < 10.0 ? 2 : 1) + " ms";
}

// Ten spaces: the two spaces plus the 8-column name printed by "  %-8s", so continuation lines
// start under the text after the view name.
constexpr const char* kIndent = "          ";

}  // namespace

double ViewFrame::NanosecondsPerInstance() const {
    // For example, a 2 ms run over 200,000 instances gives 0.002 * 1e9 / 200000 = 10 ns.
    return outputs.instances > 0 ? run.seconds * 1e9 / static_cast<double>(outputs.instances) : 0.0;
}

double ViewFrame::LibraryNanosecondsPerInstance() const {
    return outputs.instances > 0 ? run.librarySeconds * 1e9 / static_cast<double>(outputs.instances) : 0.0;
}

double ViewFrame::OcclusionNanosecondsPerTest() const {
    // The query time is summed over all workers, so this is the time per test, not the wall time
    // spent on tests.
    return run.occlusionCalls > 0 ? run.occlusionQuerySeconds * 1e9 / static_cast<double>(run.occlusionCalls) : 0.0;
}

double ViewFrame::InstancesPerSecond() const {
    // For example, 200,000 instances in 0.002 s give 1e8, which PrintFrame shows as "100.0 M
    // instances/s".
    return run.seconds > 0.0 ? static_cast<double>(outputs.instances) / run.seconds : 0.0;
}

double HeadingDegrees(const Camera& camera) {
    // atan2(x, z) gives 0 for forward (0,0,1) and 90 for (1,0,0); the result runs from -180 to
    // 180, so facing west prints -90 rather than 270.
    return std::atan2(camera.forward.x, camera.forward.z) * 180.0 / 3.14159265358979323846;
}

// The container sizes stay size_t; only the instance count is narrowed to int32_t.
SceneInfo DescribeScene(const GeneratedScene& scene, double generationSeconds) {
    SceneInfo info;
    info.seed = scene.parameters.seed;
    info.instances = static_cast<int32_t>(scene.instances.size());
    info.blocksPerSide = scene.blocksPerSide;
    info.worldSize = scene.worldSize;
    info.sharedRenderers = scene.sharedRenderers.size();
    info.lodGroups = scene.lodGroups.size();
    info.occluders = scene.occluders.size();
    info.cityOccluders = scene.cityOccluders.size();
    info.maxInstanceKey = scene.maxInstanceKey;
    info.generationSeconds = generationSeconds;
    return info;
}

void PrintHeader(std::ostream& out, const DemoReport& report) {
    const SceneInfo& s = report.scene;
    out << "cullkit-demo: " << report.library << "\n"
        << "scene: " << s.instances << " instances (seed " << s.seed << ") in " << s.blocksPerSide << " x "
        << s.blocksPerSide << " blocks, " << Fixed(s.worldSize, 0) << " m across; " << s.sharedRenderers
        << " shared renderers, " << s.lodGroups << " LOD groups, " << s.occluders << " towers and "
        << s.cityOccluders << " buildings as occluders; keys up to "
        << s.maxInstanceKey << "; generated in " << Fixed(s.generationSeconds, 2) << " s\n"
        << "views: camera (frustum, cross-fades, mesh LOD fades) and sun (4 shadow cascades); " << report.frameCount
        << (report.frameCount == 1 ? " frame, " : " frames, ") << report.workers
        << (report.workers == 1 ? " worker" : " workers") << "; occlusion test: " << report.occlusion << "\n";
    if (report.localLights > 0)
        out << "local lights: " << report.localLights
            << " shadow views (spot lights near the camera's start, no occlusion test) beside the camera and the sun\n";
}

namespace {
// PrintFrame calls this helper before its definition, which sits in a later anonymous namespace.
void PrintFrameJobs(std::ostream& out, const FrameReport& frame);
}  // namespace

void PrintFrame(std::ostream& out, const FrameReport& frame, int frameCount) {
    const Vec3 p = frame.camera.position;
    // frame.frame counts from 0, so the first frame prints as "frame 1/8".
    out << "\nframe " << frame.frame + 1 << "/" << frameCount << "  camera at (" << Fixed(p.x, 0) << ", "
        << Fixed(p.y, 0) << ", " << Fixed(p.z, 0) << ") heading " << Fixed(HeadingDegrees(frame.camera), 0)
        << " deg\n";
    for (const ViewFrame& v : frame.views) {
        const OutputSummary& o = v.outputs;
        char name[16];
        // The name is left-justified in 8 columns; the 16-byte buffer cuts any name longer than 13
        // characters.
        std::snprintf(name, sizeof name, "  %-8s", v.view.c_str());
        out << name << "visible " << o.visible << " of " << o.instances << " (" << Percent(o.visible, o.instances)
            << ")  ";
        // With one split this prints "frustum: N". With the sun's four cascades it numbers them:
        // "cascade 0: N, cascade 1: N, ...".
        for (size_t s = 0; s < o.visiblePerSplit.size(); ++s) {
            out << (s > 0 ? ", " : " ") << v.splitLabel;
            if (o.visiblePerSplit.size() > 1) out << " " << s;
            out << ": " << o.visiblePerSplit[s];
        }
        out << "\n"
            << kIndent << "LOD cross-fades active " << o.crossFadesActive << " (" << o.meshLodFadesRunning
            << " of them mesh LOD fades), occluded " << v.run.occluded << " of " << v.run.occlusionCalls
            << " tested\n"
            << kIndent << "mesh LOD levels";
        if (o.meshLodLevels.empty()) out << " none";
        for (size_t level = 0; level < o.meshLodLevels.size(); ++level)
            out << "  " << level << ": " << o.meshLodLevels[level];
        out << "\n"
            << kIndent << Milliseconds(v.run.seconds) << ", " << Fixed(v.NanosecondsPerInstance(), 1)
            << " ns per instance, " << Fixed(v.InstancesPerSecond() / 1e6, 1) << " M instances/s, "
            << v.run.workersUsed << " of " << v.run.workers << " workers took ranges of " << v.run.rangeSize << "\n"
            << kIndent << "library " << Milliseconds(v.run.librarySeconds) << " ("
            << Fixed(v.LibraryNanosecondsPerInstance(), 1) << " ns per instance); host occlusion ("
            << v.occlusion << ") " << Milliseconds(v.OcclusionSeconds());
        // Only the depth test has a build step; other modes print just their tests.
        if (v.occlusion == "depth")
            out << ": depth buffer of " << v.occludersDrawn << " occluders " << Milliseconds(v.occlusionBuildSeconds)
                << ", ";
        else
            out << ": ";
        out << v.run.occlusionCalls << " tests " << Milliseconds(v.run.occlusionQuerySeconds) << " ("
            << Fixed(v.OcclusionNanosecondsPerTest(), 1) << " ns each, over all workers)\n"
            << kIndent << "draw order: " << v.sort.values << " values in " << v.sort.blocks
            << (v.sort.blocks == 1 ? " block of " : " blocks of ")
            << v.sort.blockWidth << ", sorted and merged in " << Milliseconds(v.sort.seconds) << ": "
            << (v.sort.ok ? "same as std::sort" : "FAILED: " + v.sort.failure) << "\n";
    }
    PrintFrameJobs(out, frame);
}

namespace {

void PrintFrameJobs(std::ostream& out, const FrameReport& frame) {
    const LocalLightsSummary& l = frame.localLights;
    // The lamps line appears only when the frame culled local-light views.
    if (l.views > 0)
        out << "  lamps   " << l.views << " local-light views of " << l.fewest << " to " << l.most << " instances ("
            << l.instances << " in all), visible " << l.visible << "; "
            << Milliseconds(l.busySeconds) << " of worker time\n";
    // The job count includes one job per local-light run, beside the camera and light views.
    const size_t jobs = frame.views.size() + frame.localLightRuns.size();
    out << kIndent << jobs << " visibility jobs " << (frame.sideBySide ? "side by side" : "one after another")
        << ": " << Milliseconds(frame.viewsSeconds) << " for the frame";
    // Busy time is printed only for frames run side by side that measured it.
    if (frame.sideBySide && frame.threadsBusySeconds > 0.0)
        out << ", its threads in the views' worker calls " << Milliseconds(frame.threadsBusySeconds) << " in all";
    out << "\n";
}

}  // namespace

void PrintSummary(std::ostream& out, const DemoReport& report) {
    struct Totals {
        int runs = 0;
        double seconds = 0.0, librarySeconds = 0.0, occlusionSeconds = 0.0;
        int64_t instances = 0, visible = 0, occluded = 0;
    };
    // The map holds the sums per view name, while order keeps names in first-seen order because
    // the map itself iterates alphabetically.
    std::map<std::string, Totals> totals;
    std::vector<std::string> order;
    int sorts = 0, sortsOk = 0;
    for (const FrameReport& frame : report.frames) {
        for (const ViewFrame& v : frame.views) {
            if (!totals.count(v.view)) order.push_back(v.view);
            Totals& t = totals[v.view];
            ++t.runs;
            t.seconds += v.run.seconds;
            t.librarySeconds += v.run.librarySeconds;
            t.occlusionSeconds += v.OcclusionSeconds();
            t.occluded += v.run.occluded;
            t.instances += v.outputs.instances;
            t.visible += v.outputs.visible;
            // Each view run carries one draw-order sort, so sorts counts view runs across all
            // frames.
            ++sorts;
            if (v.sort.ok) ++sortsOk;
        }
    }
    out << "\nsummary\n";
    for (const std::string& view : order) {
        const Totals& t = totals[view];
        // This weights by instances over all frames, so it is total time over total instances, not
        // the mean of the per-frame figures.
        const double ns = t.instances > 0 ? t.seconds * 1e9 / static_cast<double>(t.instances) : 0.0;
        const double rate = t.seconds > 0.0 ? static_cast<double>(t.instances) / t.seconds : 0.0;
        char name[16];
        std::snprintf(name, sizeof name, "  %-8s", view.c_str());
        // The per-frame averages use integer division; std::max only guards the division, as every
        // view listed has at least one run.
        out << name << t.runs << " runs, " << Fixed(ns, 1) << " ns per instance (" << Fixed(rate / 1e6, 1)
            << " M instances/s), " << t.visible / std::max(1, t.runs) << " visible per frame on average\n"
            << kIndent << "library " << Fixed(t.instances > 0 ? t.librarySeconds * 1e9 / static_cast<double>(t.instances) : 0.0, 1)
            << " ns per instance; host occlusion " << Milliseconds(t.occlusionSeconds / std::max(1, t.runs))
            << " per frame, " << t.occluded / std::max(1, t.runs) << " occluded per frame on average\n";
    }
    // The frame's jobs: the median over the frames, side by side or not; the local lights' small
    // views per instance of worker time; the share of the threads' frame time spent waiting.
    std::vector<double> frameSeconds, idleShares;
    double lampSeconds = 0.0;
    int64_t lampInstances = 0;
    for (const FrameReport& frame : report.frames) {
        frameSeconds.push_back(frame.viewsSeconds);
        lampSeconds += frame.localLights.busySeconds;
        lampInstances += frame.localLights.instances;
        // Thread time is the frame's wall time times the workers: 4 ms on 8 workers gives 32 ms,
        // and 24 ms busy leaves an idle share of 25%.
        const double threadSeconds = frame.viewsSeconds * std::max(1, report.workers);
        if (frame.sideBySide && frame.threadsBusySeconds > 0.0 && threadSeconds > 0.0)
            idleShares.push_back(std::max(0.0, 1.0 - frame.threadsBusySeconds / threadSeconds));
    }
    if (!frameSeconds.empty()) {
        // For an even count the upper middle is taken: with 8 frames, index 4, the fifth smallest.
        std::sort(frameSeconds.begin(), frameSeconds.end());
        // The job count and mode shown are taken from the first frame alone.
        const FrameReport& any = report.frames.front();
        out << "  frame's visibility jobs (" << any.views.size() + any.localLightRuns.size() << " views, "
            << (any.sideBySide ? "side by side" : "one after another") << " on " << report.workers
            << (report.workers == 1 ? " worker" : " workers") << "): median " << Milliseconds(frameSeconds[frameSeconds.size() / 2])
            << " per frame";
        if (!idleShares.empty()) {
            std::sort(idleShares.begin(), idleShares.end());
            out << ", the threads idle " << Fixed(idleShares[idleShares.size() / 2] * 100.0, 1) << "% of it (median)";
        }
        out << "\n";
    }
    if (lampInstances > 0)
        out << "  lamps   " << report.localLights << " small views per frame, " << Fixed(lampSeconds * 1e9 / static_cast<double>(lampInstances), 1)
            << " ns of worker time per instance\n";
    out << "  draw orders: " << sortsOk << " of " << sorts << " sorted by the library equal std::sort\n";
    if (!report.pictures.empty())
        out << "  pictures: " << report.pictures.size() << " PNG files, e.g. " << report.pictures.front().path << "\n";
}

}  // namespace cullkit_demo

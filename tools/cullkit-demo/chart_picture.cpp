// The chart of visible instances per frame: one bar per view and frame.
#include <algorithm>

#include "bar_chart.h"
#include "palette.h"
#include "pictures.h"

namespace cullkit_demo {

using namespace palette;

// Builds one group per frame, labelled from 1, and one series per distinct display label, then
// draws it at 720 by 360.
cullkit_drawing::Picture DrawChart(const std::vector<FrameReport>& frames) {
    constexpr int kWidth = 720, kHeight = 360;
    const Rgb colors[] = {kVisible, kCascades[3], kCrossFade, kCascades[0]};
    cullkit_drawing::BarChart chart;
    chart.title = "Visible instances per frame";
    chart.xTitle = "frame";
    chart.yTitle = "visible instances";
    for (const FrameReport& frame : frames) {
        chart.groups.push_back(std::to_string(frame.frame + 1));
        for (const ViewFrame& v : frame.views) {
            // Series are matched by display label, so "light" is renamed before the lookup.
            const std::string label = v.view == "light" ? "sun (all cascades)" : v.view;
            auto series = std::find_if(chart.series.begin(), chart.series.end(),
                                       [&](const cullkit_drawing::BarSeries& s) { return s.label == label; });
            if (series == chart.series.end()) {
                // Colours follow the order in which series first appear and repeat after four.
                chart.series.push_back({label, colors[chart.series.size() % 4], {}});
                series = chart.series.end() - 1;
            }
            // Pads with zeros for the frames in which this view was absent, so each value's index
            // equals its group's index.
            series->values.resize(chart.groups.size() - 1);
            series->values.push_back(static_cast<double>(v.outputs.visible));
        }
    }
    return cullkit_drawing::DrawBarChart(chart, kWidth, kHeight, kStreets);
}

}  // namespace cullkit_demo

// A grouped bar chart: one group per category on the x axis, one bar per series in it, a value
// axis from zero to a round number with grid lines and tick labels, axis titles and a legend.
#pragma once

#include <string>
#include <vector>

#include "picture.h"

namespace cullkit_drawing {

struct BarSeries {
    std::string label;
    Rgb color;
    std::vector<double> values;  // one per group; missing ones are not drawn
};

struct BarChart {
    std::string title;
    std::string xTitle, yTitle;
    std::vector<std::string> groups;  // the x axis labels
    std::vector<BarSeries> series;
};

// The chart on a `width` x `height` picture; text grows with the height (alike at 360 and 1440).
Picture DrawBarChart(const BarChart& chart, int width, int height, Rgb background);

// A value for an axis label: 7500, 10k, 2.5M.
std::string ShortNumber(double value);

}  // namespace cullkit_drawing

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

// A value for an axis label in the unit of the axis's top, so that all labels read alike: 2500 on
// an axis to 2500, 7.5k on one to 10000, 2.5M on one to 5 million.
std::string ShortNumber(double value, double top);

}  // namespace cullkit_drawing

/*
 * Draws a grouped bar chart on a cairo-backed Picture: a title and series legend at the top, a
 * value axis with round grid steps on the left, and one group of bars per category with the series
 * side by side. Category labels are thinned to every k-th one when they would not fit. Every size
 * scales with u = height / 360, so a 720-pixel-high chart draws everything twice as large as a
 * 360-pixel one. ShortNumber gives all axis labels one unit, chosen from the axis top.
 */
#include "bar_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cullkit_drawing {

namespace {

constexpr Rgb kText = Hex(0xe8ebf1), kDim = Hex(0xb4bccb), kGrid = Hex(0x2a303c), kAxis = Hex(0x98a1b3);
constexpr double kTargetTicks = 5;  // about this many grid lines above zero, at round steps

}  // namespace

// The unit follows top, not value, so every label on an axis shares it: with top 1,200,000,
// 400,000 prints "0.4M"; with top 60,000, 20,000 prints "20k".
std::string ShortNumber(double value, double top) {
    char text[32];
    if (value == 0.0)
        return "0";
    if (top >= 1e6)
        std::snprintf(text, sizeof text, "%gM", value / 1e6);
    else if (top >= 1e4)
        std::snprintf(text, sizeof text, "%gk", value / 1e3);
    else
        std::snprintf(text, sizeof text, "%g", value);
    return text;
}

Picture DrawBarChart(const BarChart& chart, int width, int height, Rgb background) {
    Picture picture(width, height, background);
    cairo_t* cr = picture.cairo();
    // One design unit: text sizes, margins and line widths below are multiples of it.
    const double u = height / 360.0;
    const double titleSize = 17 * u, textSize = 13 * u;

    // Title and legend above the plot.
    Text(cr, 12 * u, 24 * u, chart.title, titleSize, kText, true);
    double x = 12 * u;
    for (const BarSeries& s : chart.series) {
        cairo_rectangle(cr, x, 36 * u, 12 * u, 12 * u);
        SetColor(cr, s.color);
        cairo_fill(cr);
        x = Text(cr, x + 18 * u, 47 * u, s.label, textSize, kDim) + 20 * u;
    }

    double most = 0.0;
    for (const BarSeries& s : chart.series)
        for (double v : s.values) most = std::max(most, v);
    // The axis runs to the first round step at or above the tallest bar.
    const double step = RoundUp(std::max(most, 1.0) / kTargetTicks);
    // The small epsilon stops a value that is an exact multiple from gaining an extra tick through
    // rounding: with most 40,000 and step 10,000, ticks is 4 and top is 40,000.
    const int ticks = std::max(1, static_cast<int>(std::ceil(most / step - 1e-9)));
    const double top = step * ticks;

    const double left = 74 * u, right = width - 16 * u, plotTop = 64 * u, bottom = height - 52 * u;
    const double plotW = right - left, plotH = bottom - plotTop;
    // yOf maps 0 to the plot's bottom edge and top to plotTop.
    const auto yOf = [&](double v) { return bottom - plotH * v / top; };

    // Value axis: grid lines, tick labels, the title turned upright along it.
    cairo_set_line_width(cr, 1 * u);
    for (int k = 0; k <= ticks; ++k) {
        const double value = step * k, y = yOf(value);
        cairo_move_to(cr, left, y);
        cairo_line_to(cr, right, y);
        SetColor(cr, k == 0 ? kAxis : kGrid);
        cairo_stroke(cr);
        const std::string label = ShortNumber(value, top);
        Text(cr, left - 8 * u - TextWidth(cr, label, textSize), y + 0.35 * textSize, label, textSize, kDim);
    }
    cairo_save(cr);
    cairo_translate(cr, 18 * u, plotTop + plotH / 2);
    // After the turn the title reads bottom to top; shifting it by half its width centres it on
    // the plot's middle.
    cairo_rotate(cr, -M_PI / 2);
    Text(cr, -TextWidth(cr, chart.yTitle, textSize) / 2, 0, chart.yTitle, textSize, kDim);
    cairo_restore(cr);

    // The bars, a group per category with a gap between groups.
    const size_t n = chart.groups.size();
    // Each category gets an equal slot, 75% of which holds its bars; the rest is split evenly on
    // both sides as the gap.
    const double slot = n > 0 ? plotW / static_cast<double>(n) : plotW;
    const double groupWidth = 0.75 * slot;
    // For example, slot 100 with 3 series gives a 75-wide group and bars 25 wide, each drawn 2u
    // narrower for a gap but never under 1 pixel.
    const double barWidth = chart.series.empty() ? groupWidth : groupWidth / static_cast<double>(chart.series.size());
    // Enough room between labels: every label when they fit, else every second, fifth...
    double widest = 0.0;
    for (const std::string& g : chart.groups) widest = std::max(widest, TextWidth(cr, g, textSize));
    // For example, with u = 1, a widest label of 30 and a slot of 20, ceil(38 / 20) = 2, so every
    // second category is labelled.
    const int labelEvery = std::max(1, static_cast<int>(std::ceil((widest + 8 * u) / slot)));
    for (size_t g = 0; g < n; ++g) {
        const double x0 = left + slot * static_cast<double>(g) + 0.5 * (slot - groupWidth);
        for (size_t s = 0; s < chart.series.size(); ++s) {
            // A series with fewer values than there are groups draws nothing for the missing ones.
            if (g >= chart.series[s].values.size()) continue;
            const double v = chart.series[s].values[g];
            cairo_rectangle(cr, x0 + barWidth * static_cast<double>(s), yOf(v), std::max(1.0, barWidth - 2 * u),
                            bottom - yOf(v));
            SetColor(cr, chart.series[s].color);
            cairo_fill(cr);
        }
        // Labels go on groups 0, labelEvery, 2 * labelEvery, and so on, each with a short tick.
        if (static_cast<int>(g) % labelEvery == 0) {
            const std::string& label = chart.groups[g];
            const double lx = x0 + 0.5 * groupWidth;
            cairo_move_to(cr, lx, bottom);
            cairo_line_to(cr, lx, bottom + 4 * u);
            SetColor(cr, kAxis);
            cairo_stroke(cr);
            Text(cr, lx - TextWidth(cr, label, textSize) / 2, bottom + 8 * u + textSize, label, textSize, kDim);
        }
    }
    // The category axis title is centred under the plot, near the bottom edge.
    Text(cr, left + plotW / 2 - TextWidth(cr, chart.xTitle, textSize) / 2, height - 10 * u, chart.xTitle, textSize,
         kDim);
    return picture;
}

}  // namespace cullkit_drawing

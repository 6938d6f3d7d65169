/*
 * Draws a square top-down map of the world under a header that holds a title and a legend. The
 * constructor measures the header by laying it out on a scratch picture, then makes the picture
 * the map's size plus that height and derives the world-to-pixel transform (scale_, left_, top_,
 * west_, north_) that X, Y and Pixels use. The drawing calls then paint the map area in world
 * coordinates, with line widths and dot sizes given in units that grow with the picture. Finish
 * must come last: it draws the scale bar, repaints the header band over anything drawn past the
 * map's top, and moves the picture out. The header's measuring and drawing share one layout
 * routine, so the drawn header always fits the measured space.
 */
#include "map_drawer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cullkit_drawing {

namespace {

// Sizes in units (one pixel of a 1024 pixel map).
constexpr double kPad = 10, kTitleSize = 20, kLegendSize = 15, kRowGap = 8, kSwatchGap = 6, kItemGap = 18;
constexpr double kMargin = 4, kScaleTextSize = 15;

// A footprint smaller than this many pixels each way is drawn as one half-covered pixel, so that
// dense clutter reads as a haze and not as a carpet; one at least kOutlinedPixels wide gets a
// darker border, so that neighbours of one colour stay apart.
constexpr double kTinyPixels = 1.5, kTinyAlpha = 0.55, kOutlinedPixels = 5.0;

// Below this unit text would be too small to read: small maps keep it and wrap the legend more.
constexpr double kSmallestUnit = 0.6;

// The unit grows linearly with the picture: 1024 pixels give 1.0 and 4096 give 4.0, while 300
// would give 0.29 and is raised to kSmallestUnit.
double UnitFor(int size) { return std::max(size / 1024.0, kSmallestUnit); }

// Scales each channel by f, so an f between 0 and 1 keeps every channel within [0, 1].
Rgb Darker(Rgb c, double f) { return {c.r * f, c.g * f, c.b * f}; }

// Lays out (and when `cr` draws on it) the title and legend rows across `width` pixels; returns
// the header's height.
int LayoutHeader(cairo_t* cr, bool draw, int width, double u, const std::string& title,
                 const std::vector<LegendEntry>& legend, Rgb textColor, Rgb dimColor) {
    // One legend row is a swatch box plus the gap below it, and pad is the inset on every side of
    // the header.
    const double pad = kPad * u, rowHeight = (kLegendSize + kRowGap) * u, box = kLegendSize * u;
    // A title too long for a small map is set smaller rather than cut off.
    const double titleWidth = TextWidth(cr, title, kTitleSize * u, true);
    // The title is shrunk by the ratio of the available width to its natural width, and never
    // grown. For example, with a natural width of 700 and 500 available, the size becomes 0.714
    // times normal. The max with 1 keeps an empty title from dividing by zero.
    const double titleSize = kTitleSize * u * std::min(1.0, (width - 2 * pad) / std::max(titleWidth, 1.0));
    // The baseline uses the full title size even when the title is shrunk, so the header height
    // does not depend on the title's length.
    double y = pad + kTitleSize * u;  // the title's baseline
    if (draw) Text(cr, pad, y, title, titleSize, textColor, true);
    y += kRowGap * u;
    double x = pad;
    double rowTop = y;
    for (const LegendEntry& e : legend) {
        const double itemWidth = box + kSwatchGap * u + TextWidth(cr, e.label, kLegendSize * u) + kItemGap * u;
        // Starts a new row when the item would cross the right edge, but never at the start of a
        // row. An item wider than the whole header therefore sits alone on its row instead of
        // pushing out empty rows.
        if (x + itemWidth > width - pad && x > pad) {
            x = pad;
            rowTop += rowHeight;
        }
        if (draw) {
            // The swatch is 85% of the box and is moved down by 15%, so its bottom meets the
            // label's baseline at rowTop + box.
            const double bx = x, by = rowTop + 0.15 * box, s = 0.85 * box;
            switch (e.swatch) {
                case Swatch::Fill:
                    cairo_rectangle(cr, bx, by, s, s);
                    SetColor(cr, e.color);
                    cairo_fill(cr);
                    break;
                case Swatch::Outline:
                    // Insetting by one unit on each side keeps the 2-unit stroke inside the
                    // swatch's square.
                    cairo_rectangle(cr, bx + u, by + u, s - 2 * u, s - 2 * u);
                    SetColor(cr, e.color, 0.35);
                    cairo_fill_preserve(cr);
                    SetColor(cr, e.color);
                    cairo_set_line_width(cr, 2 * u);
                    cairo_stroke(cr);
                    break;
                case Swatch::Ring:
                    cairo_arc(cr, bx + s / 2, by + s / 2, s / 2 - u, 0, 2 * M_PI);
                    SetColor(cr, e.color);
                    cairo_set_line_width(cr, 2 * u);
                    cairo_stroke(cr);
                    break;
                case Swatch::Arrow: {
                    const double cx = bx + s / 2, cy = by + s / 2, r = s / 2;
                    // Draws a line through the swatch centre from minus to plus the direction,
                    // with a dot at the plus end. The direction is in picture axes, so a positive
                    // arrowY points down.
                    cairo_move_to(cr, cx - e.arrowX * r, cy - e.arrowY * r);
                    cairo_line_to(cr, cx + e.arrowX * r, cy + e.arrowY * r);
                    SetColor(cr, e.color);
                    cairo_set_line_width(cr, 2 * u);
                    cairo_stroke(cr);
                    cairo_arc(cr, cx + e.arrowX * r, cy + e.arrowY * r, 2.5 * u, 0, 2 * M_PI);
                    cairo_fill(cr);
                    break;
                }
            }
            Text(cr, bx + box + kSwatchGap * u, rowTop + box, e.label, kLegendSize * u, dimColor);
        }
        x += itemWidth;
    }
    // The height is the last row's top plus one row and the bottom pad, minus the row gap because
    // no row follows. With u = 1 and a single row: rowTop = 10 + 20 + 8 = 38, so the result is
    // ceil(38 + 23 + 10 - 8) = 63.
    return static_cast<int>(std::ceil(rowTop + rowHeight + pad - kRowGap * u));
}

// These colours are used by both the header and the scale bar plate.
constexpr Rgb kHeaderText = Hex(0xe8ebf1), kHeaderDim = Hex(0xb4bccb), kRule = Hex(0x2a303c);

// Measures text on a 1x1 scratch picture with drawing off. The constructor needs the header height
// before the real picture exists.
int MeasureHeader(int width, double u, const std::string& title, const std::vector<LegendEntry>& legend) {
    Picture scratch(1, 1, Rgb{});
    return LayoutHeader(scratch.cairo(), false, width, u, title, legend, kHeaderText, kHeaderDim);
}

// %g drops trailing zeros, so 2000 gives "2 km", 1500 gives "1.5 km" and 500 gives "500 m".
std::string Metres(double metres) {
    char text[32];
    if (metres >= 1000.0)
        std::snprintf(text, sizeof text, "%g km", metres / 1000.0);
    else
        std::snprintf(text, sizeof text, "%g m", metres);
    return text;
}

}  // namespace

// UnitFor is called again in picture_'s initializer because members are initialized in declaration
// order, and picture_ comes before unit_.
MapDrawer::MapDrawer(int size, const MapWindow& window, const std::string& title, const std::vector<LegendEntry>& legend,
                     Rgb background)
    : picture_(size, size + MeasureHeader(size, UnitFor(size), title, legend), background),
      size_(size),
      unit_(UnitFor(size)),
      title_(title),
      legend_(legend),
      background_(background) {
    const double margin = kMargin * unit_;
    // A half size of zero, a negative one or NaN falls back to 1 metre, so the scale never divides
    // by zero.
    const double half = window.halfSize > 0.0 ? window.halfSize : 1.0;
    // The scale is in pixels per metre across the map inside its margins. For example, a size of
    // 1024, a 4-unit margin and a half size of 500 give (1024 - 8) / 1000 = 1.016.
    scale_ = (size - 2 * margin) / (2.0 * half);
    left_ = margin;
    // The map area starts below the header, which takes up picture height minus size pixels.
    top_ = (picture_.height() - size) + margin;
    west_ = window.centerX - half;
    // north_ is the world z of the top edge. Z grows upward while picture y grows downward, so Y
    // subtracts the world z from north_.
    north_ = window.centerZ + half;
    // Round joins and caps apply to every later stroke on this context, including the outlines,
    // polylines and arrows.
    cairo_set_line_join(cairo(), CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cairo(), CAIRO_LINE_CAP_ROUND);
}

void MapDrawer::Footprints(std::span<const Footprint> footprints, std::span<const Category> categories) {
    cairo_t* cr = cairo();
    const double mapTop = picture_.height() - size_;
    struct Mark {
        double x0, y0, x1, y1, area;
        uint32_t index;
    };
    std::vector<Mark> marks;
    marks.reserve(footprints.size());
    for (size_t k = 0; k < footprints.size(); ++k) {
        const Footprint& f = footprints[k];
        // A footprint whose category index lies outside the table is skipped, so every later
        // categories[] lookup stays in range.
        if (f.category >= categories.size()) continue;
        // Y(north) lies above Y(south) in the picture, so for a footprint with north above south,
        // x0 <= x1 and y0 <= y1.
        const Mark m{X(f.west), Y(f.north), X(f.east), Y(f.south), 0.0, static_cast<uint32_t>(k)};
        // Marks wholly outside the map area in pixels are dropped. The map is size_ pixels wide
        // and runs from mapTop down to the picture's bottom.
        if (m.x1 < 0 || m.x0 > size_ || m.y1 < mapTop || m.y0 > picture_.height()) continue;
        marks.push_back(m);
        marks.back().area = (m.x1 - m.x0) * (m.y1 - m.y0);
    }
    // By layer; within it the see-through ones and the larger first.
    std::stable_sort(marks.begin(), marks.end(), [&](const Mark& a, const Mark& b) {
        const Footprint &fa = footprints[a.index], &fb = footprints[b.index];
        const int la = categories[fa.category].layer, lb = categories[fb.category].layer;
        if (la != lb) return la < lb;
        if (fa.translucent != fb.translucent) return fa.translucent;
        return a.area > b.area;
    });

    // Runs of one look are filled as one path: far fewer Cairo calls for a big city.
    enum Look { Tiny, Plain, Outlined, SeeThrough };
    // Gives each mark its look. Translucency takes precedence over size; otherwise the size picks
    // Tiny (both sides under 1.5 px), Outlined (both sides at least 5 px) or Plain.
    const auto lookOf = [&](const Mark& m) {
        if (footprints[m.index].translucent) return SeeThrough;
        const double w = m.x1 - m.x0, h = m.y1 - m.y0;
        if (w < kTinyPixels && h < kTinyPixels) return Tiny;
        return w >= kOutlinedPixels && h >= kOutlinedPixels ? Outlined : Plain;
    };
    cairo_set_line_width(cr, 1.0);
    size_t k = 0;
    // Collects each run of consecutive marks that share a category and a look into one path, which
    // is then filled or stroked once. The run ends at the first mark that differs in either.
    while (k < marks.size()) {
        const uint16_t category = footprints[marks[k].index].category;
        const Look look = lookOf(marks[k]);
        size_t end = k;
        for (; end < marks.size() && footprints[marks[end].index].category == category && lookOf(marks[end]) == look; ++end) {
            const Mark& m = marks[end];
            if (look == Tiny) {
                // A tiny mark becomes one whole pixel at its centre, snapped to the pixel grid by
                // floor, and is drawn half-covered.
                const double cx = std::floor(0.5 * (m.x0 + m.x1)), cy = std::floor(0.5 * (m.y0 + m.y1));
                cairo_rectangle(cr, cx, cy, 1, 1);
            } else if (look == Outlined || look == SeeThrough) {
                // The rectangle is inset by half a pixel, so the 1-pixel stroke covers exactly the
                // footprint's outermost pixels and stays inside its bounds.
                cairo_rectangle(cr, m.x0 + 0.5, m.y0 + 0.5, m.x1 - m.x0 - 1, m.y1 - m.y0 - 1);
            } else {
                // Plain marks are at least 1 pixel each way, so a footprint thinner than a pixel
                // but longer than 1.5 pixels still shows.
                cairo_rectangle(cr, m.x0, m.y0, std::max(m.x1 - m.x0, 1.0), std::max(m.y1 - m.y0, 1.0));
            }
        }
        const Rgb color = categories[category].color;
        switch (look) {
            case Tiny: SetColor(cr, color, kTinyAlpha); cairo_fill(cr); break;
            case Plain: SetColor(cr, color); cairo_fill(cr); break;
            case Outlined:
                SetColor(cr, color);
                cairo_fill_preserve(cr);
                SetColor(cr, Darker(color, 0.55));
                cairo_stroke(cr);
                break;
            case SeeThrough:
                // A see-through mark gets a 30% fill with an 80% edge, so whatever was drawn
                // before it shows through.
                SetColor(cr, color, 0.3);
                cairo_fill_preserve(cr);
                SetColor(cr, color, 0.8);
                cairo_stroke(cr);
                break;
        }
        k = end;
    }
}

void MapDrawer::FillRect(double west, double south, double east, double north, Rgb color, double alpha) {
    // Y(north) is the top of the rectangle, and its height in pixels is north minus south times
    // the scale.
    cairo_rectangle(cairo(), X(west), Y(north), Pixels(east - west), Pixels(north - south));
    SetColor(cairo(), color, alpha);
    cairo_fill(cairo());
}

void MapDrawer::StrokeRect(double west, double south, double east, double north, Rgb color, double width, double alpha) {
    cairo_rectangle(cairo(), X(west), Y(north), Pixels(east - west), Pixels(north - south));
    SetColor(cairo(), color, alpha);
    // The stroke width is in units, so a width of 2 gives 2 pixels at 1024 and 8 pixels at 4096.
    cairo_set_line_width(cairo(), width * unit_);
    cairo_stroke(cairo());
}

void MapDrawer::Outline(std::span<const std::pair<double, double>> points, Rgb color, double width, double alpha) {
    if (points.empty()) return;
    // The first cairo_line_to has no current point, because the last stroke cleared the path.
    // Cairo then treats it as a move_to, which starts the outline at the first point.
    for (const auto& [x, z] : points) cairo_line_to(cairo(), X(x), Y(z));
    cairo_close_path(cairo());
    SetColor(cairo(), color, alpha);
    cairo_set_line_width(cairo(), width * unit_);
    cairo_stroke(cairo());
}

void MapDrawer::Polyline(std::span<const std::pair<double, double>> points, Rgb color, double width, double alpha) {
    // The path is left open. As in Outline, the first point only starts the path.
    for (const auto& [x, z] : points) cairo_line_to(cairo(), X(x), Y(z));
    SetColor(cairo(), color, alpha);
    cairo_set_line_width(cairo(), width * unit_);
    cairo_stroke(cairo());
}

void MapDrawer::Circle(double x, double z, double radiusMetres, Rgb color, double width, double alpha) {
    // A new sub-path keeps the arc from being joined by a line to any current point.
    cairo_new_sub_path(cairo());
    cairo_arc(cairo(), X(x), Y(z), Pixels(radiusMetres), 0, 2 * M_PI);
    SetColor(cairo(), color, alpha);
    cairo_set_line_width(cairo(), width * unit_);
    cairo_stroke(cairo());
}

void MapDrawer::Dot(double x, double z, double radiusUnits, Rgb color, double alpha) {
    cairo_new_sub_path(cairo());
    // The radius is in units and does not depend on the map's scale.
    cairo_arc(cairo(), X(x), Y(z), radiusUnits * unit_, 0, 2 * M_PI);
    SetColor(cairo(), color, alpha);
    cairo_fill(cairo());
}

void MapDrawer::Arrow(double x, double z, double dirX, double dirZ, double lengthUnits, Rgb color, double width) {
    const double l = std::hypot(dirX, dirZ);
    // A zero or NaN direction draws nothing; the negated comparison also catches NaN.
    if (!(l > 0.0)) return;
    // The direction is normalized, and z is negated because world z points up while picture y
    // points down.
    const double dx = dirX / l, dy = -dirZ / l, length = lengthUnits * unit_;
    const double tipX = X(x) + dx * length, tipY = Y(z) + dy * length, head = 0.4 * length;
    cairo_move_to(cairo(), X(x), Y(z));
    cairo_line_to(cairo(), tipX, tipY);
    // Each barb lies 0.4 of the length back from the tip and half that to the side. For example,
    // with direction (1, 0) and length 20 the barbs end at the tip plus (-8, -4) and (-8, +4).
    cairo_move_to(cairo(), tipX - head * (dx - 0.5 * dy), tipY - head * (dy + 0.5 * dx));
    cairo_line_to(cairo(), tipX, tipY);
    cairo_line_to(cairo(), tipX - head * (dx + 0.5 * dy), tipY - head * (dy - 0.5 * dx));
    SetColor(cairo(), color);
    cairo_set_line_width(cairo(), width * unit_);
    cairo_stroke(cairo());
}

Picture MapDrawer::Finish() {
    cairo_t* cr = cairo();
    const double u = unit_;
    const int header = picture_.height() - size_;

    // The scale bar, in the lower left corner on a dark plate: a round length near a fifth of the map.
    const double metres = RoundDown(0.22 * size_ / scale_);
    const double bar = metres * scale_;
    const std::string label = Metres(metres);
    const double textSize = kScaleTextSize * u;
    // The plate is as wide as the bar or the label, whichever is wider, plus padding on both
    // sides.
    const double plateW = std::max(bar, TextWidth(cr, label, textSize)) + 2 * kPad * u;
    const double plateH = textSize + 4 * u + 2 * kPad * u;
    // Places the plate in the lower-left corner, inset past the map margin, with its bottom 10
    // units above the picture's bottom (4 of margin and 6 more).
    const double plateX = kMargin * u + 6 * u, plateY = picture_.height() - kMargin * u - 6 * u - plateH;
    cairo_rectangle(cr, plateX, plateY, plateW, plateH);
    SetColor(cr, background_, 0.85);
    cairo_fill_preserve(cr);
    SetColor(cr, kRule);
    cairo_set_line_width(cr, u);
    cairo_stroke(cr);
    const double barX = plateX + kPad * u, barY = plateY + plateH - kPad * u - 4 * u;
    // The left half of the bar is solid and the right half dim. A stroke around the whole bar then
    // gives it a single outline.
    cairo_rectangle(cr, barX, barY, bar / 2, 4 * u);
    SetColor(cr, kHeaderText);
    cairo_fill(cr);
    cairo_rectangle(cr, barX + bar / 2, barY, bar / 2, 4 * u);
    SetColor(cr, kHeaderDim, 0.6);
    cairo_fill(cr);
    cairo_rectangle(cr, barX, barY, bar, 4 * u);
    SetColor(cr, kHeaderText);
    cairo_set_line_width(cr, 1 * u);
    cairo_stroke(cr);
    Text(cr, barX, barY - 6 * u, label, textSize, kHeaderText);

    // The header last, over whatever the map drew beyond its top edge.
    cairo_rectangle(cr, 0, 0, size_, header);
    SetColor(cr, background_);
    cairo_fill(cr);
    // A one-unit rule along the header's bottom edge separates it from the map.
    cairo_rectangle(cr, 0, header - u, size_, u);
    SetColor(cr, kRule);
    cairo_fill(cr);
    LayoutHeader(cr, true, size_, u, title_, legend_, kHeaderText, kHeaderDim);
    // The picture is moved out, so the drawer holds no picture afterwards; this is why nothing may
    // be drawn after Finish.
    return std::move(picture_);
}

}  // namespace cullkit_drawing

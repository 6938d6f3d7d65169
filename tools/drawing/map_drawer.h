// A map of instances seen from above: a square window of the world (x right, z up, north at the
// top) under a header with the title and a legend, a scale bar in its corner. Instances come as
// footprints with a category index into a table of colours; the caller adds the view's geometry
// (outlines, circles, paths, markers) in world units.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "picture.h"

namespace cullkit_drawing {

// How a legend entry's swatch looks.
enum class Swatch { Fill, Outline, Ring, Arrow };

struct LegendEntry {
    Rgb color;
    std::string label;
    Swatch swatch = Swatch::Fill;
    double arrowX = 0.0, arrowY = 0.0;  // Swatch::Arrow: a unit direction in picture axes (y down)
};

// What a footprint's category index stands for. Categories of a higher layer are drawn over the
// lower ones; within a layer, larger footprints first so that small ones stay visible on them.
struct Category {
    Rgb color;
    int layer = 0;
};

struct Footprint {
    float west = 0, south = 0, east = 0, north = 0;  // world x and z bounds
    uint16_t category = 0;                           // index into the category table
    bool translucent = false;  // drawn see-through with an outline, so that what lies under it shows
};

struct MapWindow {
    double centerX = 0.0, centerZ = 0.0;
    double halfSize = 1.0;  // metres from the centre to each edge
};

class MapDrawer {
public:
    // A map `size` pixels square under a header sized for the title and legend; text and line
    // widths grow with the size, so that the map reads alike at 1024 and 4096 pixels.
    MapDrawer(int size, const MapWindow& window, const std::string& title, const std::vector<LegendEntry>& legend,
              Rgb background);

    int width() const { return picture_.width(); }
    int height() const { return picture_.height(); }
    // One pixel at 1024 pixels (at least 0.6 on small maps): line widths and marker sizes are
    // given in these units.
    double unit() const { return unit_; }
    cairo_t* cairo() const { return picture_.cairo(); }

    // World to picture coordinates.
    double X(double worldX) const { return left_ + (worldX - west_) * scale_; }
    double Y(double worldZ) const { return top_ + (north_ - worldZ) * scale_; }
    double Pixels(double metres) const { return metres * scale_; }

    // Every footprint in its category's colour, layer by layer; those outside the window are skipped.
    void Footprints(std::span<const Footprint> footprints, std::span<const Category> categories);
    void FillRect(double west, double south, double east, double north, Rgb color, double alpha = 1.0);
    void StrokeRect(double west, double south, double east, double north, Rgb color, double width, double alpha = 1.0);
    // A closed outline through world points (x, z).
    void Outline(std::span<const std::pair<double, double>> points, Rgb color, double width, double alpha = 1.0);
    void Polyline(std::span<const std::pair<double, double>> points, Rgb color, double width, double alpha = 1.0);
    void Circle(double x, double z, double radiusMetres, Rgb color, double width, double alpha = 1.0);
    // A dot of a radius in units, whatever the map's scale.
    void Dot(double x, double z, double radiusUnits, Rgb color, double alpha = 1.0);
    // A line of `lengthUnits` from a world point along a direction (x, z) on the ground.
    void Arrow(double x, double z, double dirX, double dirZ, double lengthUnits, Rgb color, double width);

    // Draws the header and the scale bar over the map and hands the picture over; nothing may be
    // drawn after.
    Picture Finish();

private:
    int HeaderHeight(bool draw);

    Picture picture_;
    int size_;
    double unit_;
    std::string title_;
    std::vector<LegendEntry> legend_;
    Rgb background_;
    double scale_ = 1, left_ = 0, top_ = 0, west_ = 0, north_ = 0;
};

}  // namespace cullkit_drawing

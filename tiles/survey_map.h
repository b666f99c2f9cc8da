// The picture of a survey that cloudmove-tiles draws with --map: an SVG
// document of the tiles' footprints before and after the move, north up.
#ifndef TILES_SURVEY_MAP_H
#define TILES_SURVEY_MAP_H

#include <optional>
#include <string>
#include <vector>

namespace survey_map {

// Bounds in the files' coordinate units, as a LAS header holds them. A box
// whose min exceeds its max is drawn between the two all the same; a box with
// a coordinate that is not finite (a damaged header) is neither drawn nor
// counted in the extent.
struct Box {
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
};

struct Tile {
    std::string name;          // any bytes; shown as the footprints' titles
    Box input;                 // the input file's header bounds
    std::optional<Box> moved;  // the output's bounds, when the tile was moved
    bool failed = false;       // drawn in red at its input bounds; `moved` is then not drawn
};

// The picture is kWidth x kHeight pixels. Every footprint and the rotation
// centre fit into the map area [kMapLeft, kMapRight] x [kMapTop, kMapBottom]
// at one scale for both axes, centred in it; the scale bar and the legend lie
// below it. A footprint narrower or lower than 2 pixels is drawn 2 pixels
// wide or high about its middle, so that every tile shows; an extent that is
// a single point is drawn at one file unit from the middle to the area's
// nearer edge.
inline constexpr double kWidth = 1000;
inline constexpr double kHeight = 1000;
inline constexpr double kMapLeft = 30;
inline constexpr double kMapTop = 30;
inline constexpr double kMapRight = 970;
inline constexpr double kMapBottom = 900;

// The whole SVG document (UTF-8): input footprints in grey, moved ones in
// blue, failed tiles in red, each with the tile's name as its title (bytes
// that are not UTF-8, or not allowed in XML, show as U+FFFD); the rotation
// centre (centreX, centreY) is marked and fitted when `rotating`, and not
// otherwise; a scale bar of round length in the files' units.
std::string svg(const std::vector<Tile> &tiles, double centreX, double centreY, bool rotating);

// The scale bar's length: the largest 1, 2 or 5 x 10^n not above `atMost`,
// with its label, plain from 0.0001 to 5000000 ("0.05", "200") and in
// exponent form outside ("5e-5", "2e7"). For an `atMost` that is not finite
// and positive, a length of 0 and no label.
struct RoundLength {
    double length = 0;
    std::string label;
};
RoundLength round_length(double atMost);

}  // namespace survey_map

#endif  // TILES_SURVEY_MAP_H

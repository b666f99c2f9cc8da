// The survey map as a person sees it: each document is rendered by a real SVG
// renderer (rsvg-convert) and the pixels at known places are checked, so that
// what counts is the picture, not the wording of the document. The tile names
// are read back through an XML parser (libxml2). The maps that cloudmove-tiles
// writes of its surveys are tiles_map_test's.

#include "survey_map.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "survey_picture.h"

using survey_map::Box;
using survey_map::Tile;

namespace {

using survey_picture::Fit;
using survey_picture::Picture;
using survey_picture::render;
using survey_picture::renderer_found;
using survey_picture::Seen;
using survey_picture::to_text;

Box box(double minX, double minY, double maxX, double maxY) {
    return {minX, minY, maxX, maxY};
}

TEST(SurveyMap, PictureSize) {
    SKIP_WITHOUT_RENDERER();
    const Picture picture =
        render(survey_map::svg({{"a.las", box(0, 0, 1, 1), {}, false}}, 0, 0, false));
    EXPECT_EQ(picture.width, survey_map::kWidth);
    EXPECT_EQ(picture.height, survey_map::kHeight);
}

// Two grids of n x n square tiles of side `side`, south-west corner at
// (x0, y0): the input grid, and the moved one a column of tiles further
// east; the rotation centre in that column, halfway up. One tile in seven
// failed (its moved bounds are given but must not show).
std::string tile_name(int i, int j) {
    std::string name = "tile ";
    name += std::to_string(i);
    name += ',';
    name += std::to_string(j);
    return name;
}

struct GridCase {
    const char *what;
    double x0, y0, side;
    int n;
};

TEST(SurveyMap, GridsOfTiles) {
    SKIP_WITHOUT_RENDERER();
    const GridCase cases[] = {
        {"one tile", 0, 0, 100, 1},
        {"hundreds of tiles", 0, 0, 50, 20},
        {"centimetre tiles at a UTM northing of 5e6", 500000, 5000000, 0.01, 4},
        {"kilometre tiles west and south of the origin", -3e6, -2e6, 1000, 6},
    };
    for (const GridCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto corner = [&](int i, int j, int shift) {
            return std::pair(c.x0 + (i + shift) * c.side, c.y0 + j * c.side);
        };
        std::vector<Tile> tiles;
        for (int i = 0; i < c.n; ++i) {
            for (int j = 0; j < c.n; ++j) {
                const auto [x, y] = corner(i, j, 0);
                const auto [mx, my] = corner(i, j, c.n + 1);
                const bool failed = (i * c.n + j) % 7 == 3;
                tiles.push_back({tile_name(i, j), box(x, y, x + c.side, y + c.side),
                                 box(mx, my, mx + c.side, my + c.side), failed});
            }
        }
        const double centreX = c.x0 + (c.n + 0.5) * c.side;
        const double centreY = c.y0 + c.n * c.side / 2;
        const Fit fit(c.x0, c.y0, c.x0 + (2 * c.n + 1) * c.side, c.y0 + c.n * c.side);

        for (const bool rotating : {true, false}) {
            const Picture picture = render(survey_map::svg(tiles, centreX, centreY, rotating));
            ASSERT_FALSE(picture.rgba.empty());
            int wrong = 0;
            const auto expect = [&](double x, double y, Seen want, const std::string &where) {
                const Seen got = picture.at(fit.x(x), fit.y(y));
                if (got != want && ++wrong <= 5) {
                    ADD_FAILURE() << where << " at pixel (" << fit.x(x) << ", " << fit.y(y)
                                  << "): " << to_text(got) << ", not " << to_text(want);
                }
            };
            for (int i = 0; i < c.n; ++i) {
                for (int j = 0; j < c.n; ++j) {
                    const bool failed = (i * c.n + j) % 7 == 3;
                    const auto [x, y] = corner(i, j, 0);
                    const auto [mx, my] = corner(i, j, c.n + 1);
                    const std::string tile = tile_name(i, j);
                    const double half = c.side / 2;
                    expect(x + half, y + half, failed ? Seen::Red : Seen::Grey, tile + " input");
                    expect(mx + half, my + half, failed ? Seen::Background : Seen::Blue,
                           tile + " moved");
                }
            }
            // The column between the grids is empty but for the centre mark.
            expect(centreX, centreY, rotating ? Seen::Black : Seen::Background, "centre");
            expect(centreX, c.y0 + c.n * c.side * 0.1, Seen::Background, "between the grids");
            EXPECT_EQ(wrong, 0) << "places of the wrong colour, rotating " << rotating;
            EXPECT_EQ(picture.at(survey_map::kMapLeft / 2, survey_map::kMapTop / 2),
                      Seen::Background);
        }
    }
}

// The rotation centre counts in the extent: far from the survey, both show.
TEST(SurveyMap, DistantCentreIsFitted) {
    SKIP_WITHOUT_RENDERER();
    const std::vector<Tile> tiles = {{"near", box(0, 0, 10, 10), box(0, 0, 10, 10), false}};
    const Picture picture = render(survey_map::svg(tiles, 1000, 500, true));
    ASSERT_FALSE(picture.rgba.empty());
    const Fit fit(0, 0, 1000, 500);
    EXPECT_EQ(picture.at(fit.x(1000), fit.y(500)), Seen::Black);
    EXPECT_NE(picture.at(fit.x(5), fit.y(5)), Seen::Background);
    EXPECT_EQ(picture.at(fit.x(500), fit.y(250)), Seen::Background);
}

// Extents without width or height: the footprints still show, at the middle
// of the map area, and nothing in the document is left undefined.
TEST(SurveyMap, DegenerateExtents) {
    SKIP_WITHOUT_RENDERER();
    const double middleX = (survey_map::kMapLeft + survey_map::kMapRight) / 2;
    const double middleY = (survey_map::kMapTop + survey_map::kMapBottom) / 2;
    const double e = 512330, n = 5403230;
    {
        SCOPED_TRACE("one tile that is a point");
        const Picture picture =
            render(survey_map::svg({{"p", box(e, n, e, n), {}, false}}, 0, 0, false));
        ASSERT_FALSE(picture.rgba.empty());
        EXPECT_EQ(picture.at(middleX, middleY), Seen::Grey);
        EXPECT_EQ(picture.at(middleX + 20, middleY), Seen::Background);
    }
    {
        SCOPED_TRACE("a point moved onto its own rotation centre");
        const Picture picture =
            render(survey_map::svg({{"p", box(e, n, e, n), box(e, n, e, n), false}}, e, n, true));
        ASSERT_FALSE(picture.rgba.empty());
        EXPECT_EQ(picture.at(middleX, middleY), Seen::Black);
    }
    for (const bool eastWest : {true, false}) {
        SCOPED_TRACE(eastWest ? "tiles on an east-west line" : "tiles on a north-south line");
        std::vector<Tile> tiles;
        for (int k = 0; k < 5; ++k) {
            const double along = 10.0 * k;
            tiles.push_back({"l",
                             eastWest ? box(e + along, n, e + along + 10, n)
                                      : box(e, n + along, e, n + along + 10),
                             {},
                             false});
        }
        const Picture picture = render(survey_map::svg(tiles, 0, 0, false));
        ASSERT_FALSE(picture.rgba.empty());
        for (const double offset : {-400.0, -100.0, 0.0, 150.0, 400.0}) {
            const double x = eastWest ? middleX + offset : middleX;
            const double y = eastWest ? middleY : middleY + offset * 0.9;
            EXPECT_EQ(picture.at(x, y), Seen::Grey) << offset;
        }
        EXPECT_EQ(picture.at(eastWest ? middleX : middleX + 20, eastWest ? middleY + 20 : middleY),
                  Seen::Background);
    }
}

// Tiles whose bounds are not numbers, or beyond any survey: the document
// still renders, and the sound tiles are drawn where they belong.
TEST(SurveyMap, DamagedBounds) {
    SKIP_WITHOUT_RENDERER();
    const std::vector<Tile> tiles = {
        {"nan", box(NAN, 0, 1, 1), box(0, 0, 1, 1), false},
        {"inf", box(0, 0, 1, 1), box(0, 0, INFINITY, 1), false},
        {"failed without bounds", box(NAN, NAN, NAN, NAN), {}, true},
        {"sound", box(0, 0, 10, 10), box(20, 0, 30, 10), false},
        {"upside down", box(10, 10, 0, 0), {}, false},
    };
    Picture picture = render(survey_map::svg(tiles, NAN, 0, true));
    ASSERT_FALSE(picture.rgba.empty());
    const Fit fit(0, 0, 30, 10);
    EXPECT_EQ(picture.at(fit.x(5), fit.y(5)), Seen::Grey);
    EXPECT_EQ(picture.at(fit.x(25), fit.y(5)), Seen::Blue);
    EXPECT_EQ(picture.at(fit.x(15), fit.y(5)), Seen::Background);

    // Two tiles near the ends of the doubles' range, on either side of 0 (the
    // extent's width does not fit in a double) and on one side (neither does
    // the sum of its ends); `at` and `to` in units of 1e308.
    const std::pair<double, double> layouts[][2] = {{{-1.7, -0.85}, {0.85, 1.7}},
                                                    {{0.85, 1.0}, {1.5, 1.7}}};
    for (const auto &[west, east] : layouts) {
        const double u = 1e308;
        picture = render(
            survey_map::svg({{"west", box(west.first * u, 0, west.second * u, u / 4), {}, false},
                             {"east", box(east.first * u, 0, east.second * u, u / 4), {}, true}},
                            0, 0, false));
        ASSERT_FALSE(picture.rgba.empty());
        const Fit wide(west.first, 0, east.second, 0.25);
        const double y = wide.y(0.125);
        EXPECT_EQ(picture.at(wide.x((west.first + west.second) / 2), y), Seen::Grey) << west.first;
        EXPECT_EQ(picture.at(wide.x((east.first + east.second) / 2), y), Seen::Red) << west.first;
        EXPECT_EQ(picture.at(wide.x((west.second + east.first) / 2), y), Seen::Background)
            << west.first;
    }
}

// The titles of the footprints, in document order, as an XML parser reads
// them; fails the test when the document is not well-formed.
std::vector<std::string> titles(const std::string &document) {
    std::vector<std::string> found;
    xmlDoc *doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "map.svg",
                                nullptr, XML_PARSE_NONET);
    if (!doc) {
        ADD_FAILURE() << "not well-formed XML";
        return found;
    }
    const auto walk = [&](const auto &self, xmlNode *node) -> void {
        for (; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) continue;
            if (xmlStrEqual(node->name, BAD_CAST "title") && node->parent &&
                xmlStrEqual(node->parent->name, BAD_CAST "rect")) {
                xmlChar *text = xmlNodeGetContent(node);
                found.emplace_back(reinterpret_cast<const char *>(text));
                xmlFree(text);
            }
            self(self, node->children);
        }
    };
    walk(walk, xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return found;
}

// Names are bytes: markup characters read back as they were, anything that is
// not UTF-8 or not allowed in XML as U+FFFD, one per byte of a broken sequence.
TEST(SurveyMap, NamesOfAnyBytes) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::pair<std::string, std::string> cases[] = {
        {"<tile & \"its\" 'name'>.las", "<tile & \"its\" 'name'>.las"},
        {"]]><!--x--><![CDATA[", "]]><!--x--><![CDATA["},
        {"&amp;&#60;", "&amp;&#60;"},
        {"line\r\nfeed\ttab", "line\r\nfeed\ttab"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x97\xBA", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x97\xBA"},
        {"latin1 caf\xE9.las", "latin1 caf" + r + ".las"},
        {std::string("nul\0byte", 8), "nul" + r + "byte"},
        {"bell\x07 escape\x1B", "bell" + r + " escape" + r},
        {"overlong \xC0\xAF", "overlong " + r + r},
        {"surrogate \xED\xA0\x80", "surrogate " + r + r + r},
        {"beyond \xF4\x90\x80\x80", "beyond " + r + r + r + r},
        {"not a character \xEF\xBF\xBE", "not a character " + r},
        {"cut short \xE2\x82", "cut short " + r + r},
        {"\xFF\xFE", r + r},
        {"", ""},
    };
    std::vector<Tile> tiles;
    for (const auto &c : cases) tiles.push_back({c.first, box(0, 0, 1, 1), {}, false});
    const std::string document = survey_map::svg(tiles, 0, 0, false);
    const std::vector<std::string> read = titles(document);
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t k = 0; k < read.size(); ++k) {
        EXPECT_EQ(read[k], cases[k].second + ": input") << k;
    }
    if (renderer_found()) {
        EXPECT_FALSE(render(document).rgba.empty());
    }
}

// Random names of every byte value: the document always parses and renders.
TEST(SurveyMap, RandomNamesKeepTheDocumentWellFormed) {
    std::mt19937 random(26);
    std::vector<Tile> tiles;
    for (int k = 0; k < 300; ++k) {
        std::string name(random() % 24, '\0');
        for (char &c : name) c = static_cast<char>(random() % 256);
        const double x = k % 20, y = k / 20;
        tiles.push_back({name, box(x, y, x + 1, y + 1), box(x + 21, y, x + 22, y + 1), k % 9 == 0});
    }
    const std::string document = survey_map::svg(tiles, 21, 7, true);
    EXPECT_EQ(titles(document).size(), 300u + 300 - 34) << "300 input or failed, 266 moved";
    if (renderer_found()) {
        EXPECT_FALSE(render(document).rgba.empty());
    }
}

TEST(SurveyMap, RoundLengths) {
    const std::pair<double, const char *> cases[] = {
        {1, "1"},         {0.999, "0.5"},     {5, "5"},           {4.999, "2"},
        {2, "2"},         {1.999, "1"},       {9.999, "5"},       {10, "10"},
        {0.3, "0.2"},     {0.05, "0.05"},     {1e-4, "0.0001"},   {9e-5, "5e-5"},
        {1e-7, "1e-7"},   {5e6, "5000000"},   {1e7, "1e7"},       {123456789, "1e8"},
        {1e300, "1e300"}, {1.7e308, "1e308"}, {3e-300, "2e-300"},
    };
    for (const auto &[atMost, label] : cases) {
        const survey_map::RoundLength round = survey_map::round_length(atMost);
        EXPECT_EQ(round.label, label) << atMost;
        EXPECT_EQ(round.length, std::stod(label)) << atMost;
    }
}

// The longest run of black pixels in a row below the map area: the scale bar.
int scale_bar_pixels(const Picture &picture) {
    int longest = 0;
    for (int row = static_cast<int>(survey_map::kMapBottom); row < picture.height; ++row) {
        int run = 0;
        for (int column = 0; column < picture.width / 2; ++column) {
            run = picture.at(column, row) == Seen::Black ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// The bar is as long as its label says at the map's scale, the largest round
// length that fits in a quarter of the map area's width.
TEST(SurveyMap, ScaleBar) {
    SKIP_WITHOUT_RENDERER();
    const std::pair<double, double> cases[] = {
        // The extent's width (its height is a tenth of it) and the bar's length.
        {500, 100}, {1000, 200}, {2400, 500}, {0.09, 0.02}, {3e9, 5e8}, {7, 1},
    };
    for (const auto &[width, length] : cases) {
        const double x0 = 500000, y0 = 5000000;
        const std::vector<Tile> tiles = {
            {"w", box(x0, y0, x0 + width, y0 + width / 10), {}, false}};
        const std::string document = survey_map::svg(tiles, 0, 0, false);
        const Picture picture = render(document);
        ASSERT_FALSE(picture.rgba.empty());
        const Fit fit(x0, y0, x0 + width, y0 + width / 10);
        // The bar ends in ticks 3 pixels wide.
        EXPECT_NEAR(scale_bar_pixels(picture), length * fit.scale + 3, 2) << width;
        std::string label = ">";
        label += survey_map::round_length(length).label;
        label += "</text>";
        EXPECT_NE(document.find(label), std::string::npos) << width;
    }
}

}  // namespace

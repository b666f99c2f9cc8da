// The survey map as a person sees it: an SVG document rendered by a real SVG
// renderer (rsvg-convert, Debian: librsvg2-bin) and decoded with libpng, so
// that a test checks the colours at known places of the picture rather than
// the wording of the document.
#ifndef TESTS_SUPPORT_SURVEY_PICTURE_H
#define TESTS_SUPPORT_SURVEY_PICTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace survey_picture {

// Whether the renderer that the build found is there; a test that renders
// is skipped without it.
bool renderer_found();

#define SKIP_WITHOUT_RENDERER()                                                             \
    if (!survey_picture::renderer_found())                                                  \
    GTEST_SKIP() << "rsvg-convert not found (Debian: librsvg2-bin): the survey map is not " \
                    "rendered"

// The colours that the map uses, as a pixel shows them.
enum class Seen { Background, Grey, Blue, Red, Black, Other };
const char *to_text(Seen seen);

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    // The pixel that holds the point (x, y) of the picture.
    Seen at(double x, double y) const;
};

// Renders the SVG file `svg` and decodes the picture; an empty picture, and
// a failure of the test, if either fails.
Picture render_file(const std::string &svg);

// render_file() of `document`.
Picture render(const std::string &document);

// Where a point of the files lands on the map whose footprints and rotation
// centre span [minX, maxX] x [minY, maxY]: that extent fitted into the map
// area at one scale, centred.
struct Fit {
    double midX, midY, scale;
    Fit(double minX, double minY, double maxX, double maxY);
    double x(double fileX) const;
    double y(double fileY) const;
};

}  // namespace survey_picture

#endif  // TESTS_SUPPORT_SURVEY_PICTURE_H

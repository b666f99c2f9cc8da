/*
 * Turns an SVG map into pixels: the renderer, whose path the build supplies, writes a PNG into a
 * temporary directory, and libpng decodes it into packed 8-bit RGBA rows. Picture::at sorts one
 * pixel into the map's few colours. Fit maps a point of the survey's files to picture coordinates,
 * so a test can ask which colour shows at a known place. A renderer or decoding failure records a
 * test failure and yields an empty Picture rather than stopping the test.
 */
#include "survey_picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "las_fixture.h"
#include "run_command.h"
#include "survey_map.h"

namespace survey_picture {

namespace {
const std::string kRenderer = RSVG_CONVERT_PATH;
}  // namespace

bool renderer_found() {
    // An empty path, or a file that is not executable, counts as absent.
    return !kRenderer.empty() && access(kRenderer.c_str(), X_OK) == 0;
}

const char *to_text(Seen seen) {
    static const char *const names[] = {"background", "grey", "blue", "red", "black", "other"};
    // The names follow the declaration order of Seen, which the cast uses as the index.
    return names[static_cast<int>(seen)];
}

Seen Picture::at(double x, double y) const {
    // floor, not truncation, so -0.5 gives column -1 and Other rather than column 0.
    const int column = static_cast<int>(std::floor(x));
    const int row = static_cast<int>(std::floor(y));
    if (column < 0 || row < 0 || column >= width || row >= height) return Seen::Other;
    // Rows are packed at width * 4 bytes, so (3, 2) in a picture 10 wide starts at byte (2 * 10 +
    // 3) * 4 = 92.
    const uint8_t *p = &rgba[(static_cast<size_t>(row) * width + column) * 4];
    const int r = p[0], g = p[1], b = p[2];
    if (p[3] != 255) return Seen::Other;
    if (r >= 245 && g >= 245 && b >= 245) return Seen::Background;
    // A spread of at most 16 counts as grey: (40, 40, 50) is Black, and (128, 128, 128) is Grey.
    if (std::max({r, g, b}) - std::min({r, g, b}) <= 16) return r < 90 ? Seen::Black : Seen::Grey;
    // (30, 60, 200) is Blue, because blue exceeds red by more than 40 and green by more than 20.
    if (b > r + 40 && b > g + 20) return Seen::Blue;
    if (r > g + 60 && r > b + 60) return Seen::Red;
    return Seen::Other;
}

Picture render_file(const std::string &svg) {
    const fixture::TempDir dir;
    const std::string png = dir / "map.png";
    const testing_support::Outcome o = testing_support::run_command({kRenderer, "-o", png, svg});
    // EXPECT rather than ASSERT, so the caller still gets a Picture, which is empty.
    EXPECT_EQ(o.status, 0) << "rsvg-convert refused " << svg;
    Picture picture;
    if (o.status != 0) return picture;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.c_str())) {
        ADD_FAILURE() << image.message;
        return picture;
    }
    // The format is set between the two reads, so libpng converts whatever the file stores to
    // 8-bit RGBA; PNG_IMAGE_SIZE then comes to width * height * 4.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << image.message;
        return picture;
    }
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgba = std::move(pixels);
    return picture;
}

Picture render(const std::string &document) {
    const fixture::TempDir dir;
    const std::string svg = dir / "map.svg";
    std::ofstream(svg, std::ios::binary) << document;
    return render_file(svg);
}

Fit::Fit(double minX, double minY, double maxX, double maxY) {
    midX = (minX + maxX) / 2, midY = (minY + maxY) / 2;
    const double width = survey_map::kMapRight - survey_map::kMapLeft;
    const double height = survey_map::kMapBottom - survey_map::kMapTop;
    // The smaller ratio makes the extent fit on both axes; an axis without extent yields INFINITY,
    // so the other axis decides. For example, 0..30 by 0..10 gives min(W/30, H/10).
    scale = std::min(maxX > minX ? width / (maxX - minX) : INFINITY,
                     maxY > minY ? height / (maxY - minY) : INFINITY);
}

double Fit::x(double fileX) const {
    return (survey_map::kMapLeft + survey_map::kMapRight) / 2 + (fileX - midX) * scale;
}

double Fit::y(double fileY) const {
    // Subtracted because north in the files is up, while rows of the picture grow downwards.
    return (survey_map::kMapTop + survey_map::kMapBottom) / 2 - (fileY - midY) * scale;
}

}  // namespace survey_picture

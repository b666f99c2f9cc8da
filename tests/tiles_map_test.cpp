// cloudmove-tiles --map end to end: a survey of tiles at known places is
// moved (whole, as two shards, resumed), each map that the runs write is
// rendered by a real SVG renderer, and the colour at each tile's place is
// checked against what the run did to that tile. The map's own drawing is
// survey_map_test's; the refused values of --map and a map that cannot be
// written are tiles_test.sh's.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "las_fixture.h"
#include "run_command.h"
#include "survey.h"
#include "survey_picture.h"

namespace {

using survey_picture::Picture;
using survey_picture::Seen;

// The survey: tiles of 100 x 100 file units in four columns and two rows,
// south-west corner at (kEast, kNorth). Turned by 180 degrees about kCentre,
// which lies east of them, they land east of it, column 0 furthest east.
constexpr double kEast = 512000;
constexpr double kNorth = 5403000;
constexpr double kSide = 100;
constexpr double kCentreX = kEast + 450;
constexpr double kCentreY = kNorth + 100;

struct Box {
    double minX, minY, maxX, maxY;
    double midX() const { return minX / 2 + maxX / 2; }
    double midY() const { return minY / 2 + maxY / 2; }
};

enum class Kind {
    good,
    cut,      // its header announces a record that it does not hold: cloudmove fails
    garbage,  // no LAS file: it fails, and has no footprint
};

struct SurveyTile {
    const char *name;
    int column, row;
    Kind kind;

    Box input() const {
        const double x = kEast + column * kSide, y = kNorth + row * kSide;
        return {x, y, x + kSide, y + kSide};
    }
    Box moved() const {
        const Box in = input();
        return {2 * kCentreX - in.maxX, 2 * kCentreY - in.maxY, 2 * kCentreX - in.minX,
                2 * kCentreY - in.minY};
    }
};

// Under links, in a folder, with an upper-case extension: the map reads
// every header through the library, which takes lower-case ".las" names only.
const SurveyTile kTiles[] = {
    {"c0r0.las", 0, 0, Kind::good},       {"c0r1.las", 0, 1, Kind::good},
    {"north/c1r0.las", 1, 0, Kind::good}, {"north/c1r1.las", 1, 1, Kind::good},
    {"c2r0.las", 2, 0, Kind::good},       {"UP/C2R1.LAS", 2, 1, Kind::good},
    {"c3r1.las", 3, 1, Kind::good},       {"cut.las", 3, 0, Kind::cut},
    {"bad.las", 9, 9, Kind::garbage},
};

void write_tile(const std::filesystem::path &survey, const SurveyTile &tile, Kind kind) {
    const std::filesystem::path path = survey / tile.name;
    std::filesystem::create_directories(path.parent_path());
    if (kind == Kind::garbage) {
        fixture::write_file(path, {'L', 'A', 'S', 'F'});
        return;
    }
    const Box box = tile.input();
    // Scale 0.01 and offset 0: a stored coordinate is the file's times 100.
    const auto stored = [](double value) { return static_cast<int32_t>(std::lround(value * 100)); };
    std::vector<fixture::Point> corners;
    for (const double x : {box.minX, box.maxX}) {
        for (const double y : {box.minY, box.maxY}) corners.push_back({stored(x), stored(y), 0});
    }
    fixture::LasFile las = fixture::make_las(2, 0, corners);
    if (kind == Kind::cut) las.records.resize(las.records.size() - sizeof(LAS12fm0));
    fixture::write_las(path, las);
}

enum class State { moved, failed, not_moved };

class TilesMap : public testing::Test {
protected:
    void SetUp() override {
        if (!survey_picture::renderer_found()) {
            GTEST_SKIP() << "rsvg-convert not found (Debian: librsvg2-bin): the survey map is "
                            "not rendered";
        }
        std::filesystem::create_directories(dir_.path() / "home");
        for (const SurveyTile &tile : kTiles) write_tile(survey_, tile, tile.kind);
    }

    // cloudmove-tiles with `options`, the survey and the numbers: 180 degrees
    // about the centre, and up by 2.5.
    int run(std::vector<std::string> options) {
        std::vector<std::string> args{CLOUDMOVE_TILES_PATH,
                                      "-j",
                                      "2",
                                      "--cloudmove",
                                      testing_support::cloudmove_path(),
                                      "--map",
                                      map_};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string &value : {survey_.string(), moved_.string(), std::string("0"),
                                         std::string("0"), std::string("2.5"), std::string("180"),
                                         std::to_string(kCentreX), std::to_string(kCentreY)}) {
            args.push_back(value);
        }
        // GNU parallel keeps state in the home folder: the test's own.
        const std::string home = dir_ / "home";
        return testing_support::run_command(args,
                                            [&] {
                                                setenv("HOME", home.c_str(), 1);
                                                setenv("PARALLEL_HOME", home.c_str(), 1);
                                            })
            .status;
    }

    bool has_output(const SurveyTile &tile) const {
        return std::filesystem::exists(moved_ / tile.name);
    }

    // The map as drawn: at the middle of each tile's input place its state's
    // colour (grey, or red for a failed tile), at the middle of its moved
    // place blue once moved and nothing otherwise, and the rotation centre.
    void expect_map(const std::vector<State> &states) {
        const Picture picture = survey_picture::render_file(map_);
        ASSERT_FALSE(picture.rgba.empty());
        double lo[2] = {kCentreX, kCentreY}, hi[2] = {kCentreX, kCentreY};
        const auto extend = [&](const Box &box) {
            lo[0] = std::min(lo[0], box.minX), hi[0] = std::max(hi[0], box.maxX);
            lo[1] = std::min(lo[1], box.minY), hi[1] = std::max(hi[1], box.maxY);
        };
        for (size_t k = 0; k < std::size(kTiles); ++k) {
            if (kTiles[k].kind == Kind::garbage) continue;
            extend(kTiles[k].input());
            if (states[k] == State::moved) extend(kTiles[k].moved());
        }
        const survey_picture::Fit fit(lo[0], lo[1], hi[0], hi[1]);
        const auto expect = [&](double x, double y, Seen want, const std::string &what) {
            const Seen got = picture.at(fit.x(x), fit.y(y));
            EXPECT_EQ(got, want) << what << " at pixel (" << fit.x(x) << ", " << fit.y(y)
                                 << "): " << survey_picture::to_text(got) << ", not "
                                 << survey_picture::to_text(want);
        };
        for (size_t k = 0; k < std::size(kTiles); ++k) {
            const SurveyTile &tile = kTiles[k];
            if (tile.kind == Kind::garbage) continue;
            const Box in = tile.input(), out = tile.moved();
            expect(in.midX(), in.midY(), states[k] == State::failed ? Seen::Red : Seen::Grey,
                   std::string(tile.name) + " input");
            expect(out.midX(), out.midY(),
                   states[k] == State::moved ? Seen::Blue : Seen::Background,
                   std::string(tile.name) + " moved");
        }
        expect(kCentreX, kCentreY, Seen::Black, "rotation centre");
    }

    const fixture::TempDir dir_;
    const std::filesystem::path survey_ = dir_.path() / "survey";
    const std::filesystem::path moved_ = dir_.path() / "moved";
    const std::string map_ = dir_ / "map.svg";
};

TEST_F(TilesMap, OneRun) {
    ASSERT_EQ(run({}), 1);
    std::vector<State> expected;
    for (const SurveyTile &tile : kTiles) {
        expected.push_back(tile.kind == Kind::good ? State::moved : State::failed);
    }
    expect_map(expected);
}

// Each shard draws the whole survey: its own slice as it ran, the rest as a
// resume would find it, so that the shard that ends last draws it all. A
// resume draws the tiles that it did not move from their outputs, and one
// that finds nothing to resume draws the survey too.
TEST_F(TilesMap, ShardsAndResumes) {
    std::vector<State> expected;
    bool failing[2] = {false, false};  // whether a tile of each slice fails
    for (const SurveyTile &tile : kTiles) {
        const bool mine = tiles::in_shard(tile.name, 1, 2);
        failing[mine ? 0 : 1] = failing[mine ? 0 : 1] || tile.kind != Kind::good;
        expected.push_back(!mine                     ? State::not_moved
                           : tile.kind == Kind::good ? State::moved
                                                     : State::failed);
    }
    ASSERT_EQ(run({"--shard", "1/2"}), failing[0] ? 1 : 0);
    expect_map(expected);

    // The second shard: every tile decided, but for one of the first slice
    // whose output has since been cut short.
    ASSERT_NE(std::count(expected.begin(), expected.end(), State::moved), 0);
    size_t shortened = 0;
    while (expected[shortened] != State::moved) ++shortened;
    const std::filesystem::path output = moved_ / kTiles[shortened].name;
    std::filesystem::resize_file(output, std::filesystem::file_size(output) - 1);
    for (size_t k = 0; k < std::size(kTiles); ++k) {
        expected[k] = kTiles[k].kind == Kind::good ? State::moved : State::failed;
    }
    expected[shortened] = State::not_moved;
    EXPECT_EQ(run({"--shard", "2/2"}), failing[1] ? 1 : 0);
    expect_map(expected);

    // The tiles that failed, mended or gone: a resume, then nothing to resume.
    for (const SurveyTile &tile : kTiles) {
        if (tile.kind == Kind::cut) write_tile(survey_, tile, Kind::good);
        if (tile.kind == Kind::garbage) std::filesystem::remove(survey_ / tile.name);
    }
    EXPECT_EQ(run({"--resume-failed"}), 0);
    std::vector<State> all(std::size(kTiles), State::moved);
    expect_map(all);
    ASSERT_TRUE(std::filesystem::remove(map_));
    EXPECT_EQ(run({"--resume-failed"}), 0);
    expect_map(all);
}

}  // namespace

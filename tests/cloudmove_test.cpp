// The cloudmove command, run as a user runs it: the built binary on small LAS
// files, checking what it prints, its exit status and the bytes it writes.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>        // CLONE_THREAD
#include <sys/syscall.h>  // SYS_...
#endif

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "Korvana_LiDAR.h"
#ifndef _WIN32
#include "fault_injection.h"
#endif
#include "las_fixture.h"
#include "run_command.h"
#include "trig.h"

using fixture::Bytes;
using fixture::LasFile;
using fixture::Point;
using fixture::TempDir;
using testing_support::completed;
using testing_support::moveX;
using testing_support::moveZ;
using testing_support::Outcome;

namespace {

const std::string &banner = testing_support::banner();
const std::string &usageLines = testing_support::cloudmove_usage();

Outcome cloudmove(const std::vector<std::string> &args) {
    std::vector<std::string> argv{testing_support::cloudmove_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = testing_support::run_command(argv);
    o.out = testing_support::without_elapsed_time(o.out);
    return o;
}

// The output a run must produce, computed record by record.
struct Move {
    double transX = 0, transY = 0, transZ = 0, angle = 0, rotCenterX = 0, rotCenterY = 0;
};

Bytes expected_output(const Bytes &input, const Move &m) {
    Bytes out = input;
    LAS12Header h = fixture::header_of(input);
    const double radiansPerDegree = 0.01745329252;
    const double c = trig::cosine(radiansPerDegree * m.angle),
                 s = trig::sine(radiansPerDegree * m.angle),
                 s2 = trig::sine(radiansPerDegree * -m.angle);
    double Xmin = 1e13, Xmax = -1e13, Ymin = 1e13, Ymax = -1e13;
    for (uint32_t k = 0; k < h.NumberOfPointReturns; ++k) {
        uint8_t *r = out.data() + h.OffsetToData + size_t{k} * h.PointDataRecordLength;
        int32_t X, Y, Z;
        memcpy(&X, r, 4);
        memcpy(&Y, r + 4, 4);
        memcpy(&Z, r + 8, 4);
        const double dx = (X * h.XScaleFactor + h.XOffset) - m.rotCenterX;
        const double dy = (Y * h.YScaleFactor + h.YOffset) - m.rotCenterY;
        const double newX = ((c * dx + m.rotCenterX) + s * dy) + m.transX;
        const double newY = ((s2 * dx + m.rotCenterY) + c * dy) + m.transY;
        const double newZ = (Z * h.ZScaleFactor + h.ZOffset) + m.transZ;
        X = static_cast<int32_t>((newX - h.XOffset) / h.XScaleFactor);
        Y = static_cast<int32_t>((newY - h.YOffset) / h.YScaleFactor);
        Z = static_cast<int32_t>((newZ - h.ZOffset) / h.ZScaleFactor);
        memcpy(r, &X, 4);
        memcpy(r + 4, &Y, 4);
        memcpy(r + 8, &Z, 4);
        Xmin = newX < Xmin ? newX : Xmin;
        Xmax = newX > Xmax ? newX : Xmax;
        Ymin = newY < Ymin ? newY : Ymin;
        Ymax = newY > Ymax ? newY : Ymax;
    }
    if (m.angle == 0) {
        if (m.transX != 0) h.MinX = h.MinX + m.transX, h.MaxX = h.MaxX + m.transX;
        if (m.transY != 0) h.MinY = h.MinY + m.transY, h.MaxY = h.MaxY + m.transY;
    } else {
        h.MinX = Xmin, h.MaxX = Xmax, h.MinY = Ymin, h.MaxY = Ymax;
    }
    if (m.transZ != 0) h.MinZ = h.MinZ + m.transZ, h.MaxZ = h.MaxZ + m.transZ;
    memcpy(out.data(), &h, std::min<size_t>(h.HeaderSize, sizeof h));
    out.resize(h.OffsetToData + size_t{h.NumberOfPointReturns} * h.PointDataRecordLength);
    return out;
}

std::string text(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::vector<std::string> move_args(const std::string &in, const std::string &out, const Move &m) {
    return {in,
            out,
            text(m.transX),
            text(m.transY),
            text(m.transZ),
            text(m.angle),
            text(m.rotCenterX),
            text(m.rotCenterY)};
}

TEST(Cloudmove, WrongArgumentCounts) {
    Outcome o = cloudmove({});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, usageLines);

    for (size_t count : {1u, 7u, 9u}) {
        o = cloudmove(std::vector<std::string>(count, "1"));
        EXPECT_EQ(o.status, testing_support::exitMinusOne) << count;
        EXPECT_EQ(o.out, usageLines + "\nWrong arguments specified: " + std::to_string(count) +
                             " given, 8 needed\n")
            << count;
    }
    // Options are not arguments; "--" ends them, and a file may then start with "--".
    o = cloudmove({"--quiet", "in.las", "out.las", "1"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, "\nWrong arguments specified: 3 given, 8 needed\n");
    o = cloudmove({"--", "--quiet", "out.las", "1", "0", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, usageLines + "\nWrong arguments specified: 7 given, 8 needed\n");
    o = cloudmove({"--bogus", "in.las", "out.las", "1", "0", "0", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, usageLines + "\nUnknown option --bogus (see cloudmove --help)\n");
}

// --help and --version answer on standard output with status 0, whatever
// follows them; --help says which way a positive angle turns.
TEST(Cloudmove, HelpAndVersion) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--quiet", "--help", "x"}}) {
        const Outcome o = cloudmove(args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.rfind(usageLines, 0), 0u) << o.out;
        EXPECT_NE(o.out.find("clockwise"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("a point east of the centre\n                      moves south"),
                  std::string::npos)
            << o.out;
    }
    const Outcome o = cloudmove({"--version", "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("cloudmove (Korvana LiDAR Utilities) ") +
                         KORVANA_LIDAR_VERSION_STRING + "\n");
}

// --quiet prints what went wrong and nothing else: no banner, no report, no
// usage, no completion line.
TEST(Cloudmove, QuietPrintsOnlyWhatWentWrong) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    Outcome o = cloudmove({"--quiet", in, out, "1", "0", "0", "30", "0", "0"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fixture::exists(out));

    o = cloudmove({"--quiet", dir / "missing.las", out, "1", "0", "0", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, "Unable to open file " + dir / "missing.las" + " in file_access()\n\nFile " +
                         dir / "missing.las" + " does NOT exist\n" + dir / "missing.las" +
                         " is not a valid LAS file\n");
    o = cloudmove({"--quiet", in, out, "0", "0", "0", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, "No rotation and no translation specified. Nothing to do!\n");
    o = cloudmove({"--quiet", in, out, "1,5", "0", "0", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, "\nArgument 3, the translation along X: \"1,5\" is not a number\n");
}

TEST(Cloudmove, NothingToDo) {
    // The input is not opened, so a missing one gives the same answer; the
    // centre plays no part.
    for (const std::vector<std::string> &numbers :
         {std::vector<std::string>{"0", "0", "0", "0", "0", "0"},
          {"-0", " 0.0", "0e5", "-.0E-3 ", "5", "7"}}) {
        std::vector<std::string> args{"/nonexistent/in.las", "/nonexistent/out.las"};
        args.insert(args.end(), numbers.begin(), numbers.end());
        const Outcome o = cloudmove(args);
        EXPECT_EQ(o.status, testing_support::exitMinusOne);
        EXPECT_EQ(o.out, banner + "No rotation and no translation specified. Nothing to do!\n");
    }
}

// A number argument is taken only when the whole text is a number: whatever a
// person mistypes is named, and nothing is read or written.
TEST(Cloudmove, RefusesWhatIsNotWhollyANumber) {
    TempDir dir;
    fixture::write_las(dir / "in.las", fixture::make_las(2, 0, {{100, 200, 300}}));
    const std::string out = dir / "out.las";
    fixture::write_file(out, {'k', 'e', 'e', 'p'});
    const char *meanings[] = {"the translation along X",      "the translation along Y",
                              "the translation along Z",      "the rotation angle in degrees",
                              "the X of the rotation centre", "the Y of the rotation centre"};
    const std::string notNumbers[] = {"12,5",
                                      "0.5rad",
                                      "\xe2\x88\x92"
                                      "50",
                                      "512 330",
                                      "0x10",
                                      "inf",
                                      "-nan",
                                      "1e999",
                                      "",
                                      " ",
                                      "abc",
                                      ".",
                                      "-",
                                      "+-1",
                                      "1e",
                                      "1.2.3",
                                      "1e5.5",
                                      "--5",
                                      "5-",
                                      "1_000",
                                      "1'000"};
    for (int place = 3; place <= 8; ++place) {
        for (const std::string &text : notNumbers) {
            std::vector<std::string> args{dir / "in.las", out, "1", "2", "3", "4", "5", "6"};
            args[static_cast<size_t>(place) - 1] = text;
            const Outcome o = cloudmove(args);
            EXPECT_EQ(o.status, testing_support::exitMinusOne) << text;
            EXPECT_EQ(o.out, banner + "\nArgument " + std::to_string(place) + ", " +
                                 meanings[place - 3] + ": \"" + text + "\" is not a number\n")
                << text;
        }
    }
    // Every argument that is not a number is named, in order.
    const Outcome o = cloudmove({dir / "in.las", out, "1m", "0", "0", "30°", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, banner + "\nArgument 3, the translation along X: \"1m\" is not a number\n" +
                         "\nArgument 6, the rotation angle in degrees: \"30°\" is not a number\n");
    EXPECT_EQ(fixture::read_file(out), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(Cloudmove, ReportLines) {
    TempDir dir;
    fixture::write_las(dir / "in.las", fixture::make_las(2, 0, {{100, 200, 300}}));
    struct Case {
        std::vector<std::string> numbers;
        std::string report;
    };
    const Case cases[] = {
        {{"1.5", "0", "0", "0", "0", "0"},
         "Translation along the X axis (East/West)  by 1.500000\n"},
        {{"0", "-2", "3e1", "0", "5", "0"},
         "Translation along the Y axis (NorthSouth) by -2.000000\n"
         "Translation along the Z axis (Up/Down)    by 30.000000\n"
         "Rotation center along the X axis (5.000000) is ignored because rotation angle is 0.0\n"},
        {{"0", "0", "1", "0", "0", "5"},
         "Translation along the Z axis (Up/Down)    by 1.000000\n"
         "Rotation center along the Y axis (5.000000) is ignored because rotation angle is 0.0\n"},
        {{"1", "1", "1", "0", "5", "5.25"},
         "Translation along the X axis (East/West)  by 1.000000\n"
         "Translation along the Y axis (NorthSouth) by 1.000000\n"
         "Translation along the Z axis (Up/Down)    by 1.000000\n"
         "Rotation center along the X axis (5.000000) is ignored because rotation angle is 0.0\n"
         "Rotation center along the Y axis (5.250000) is ignored because rotation angle is 0.0\n"},
        {{"0", "0", "0", "\t12.5\n", "0", "0"},
         "Rotation by 12.500000 degrees\nRotation center at [0.000000, 0.000000]\n"},
        {{"  +2 ", "0", "0", "-90", "1E+2", "-3.5"},
         "Translation along the X axis (East/West)  by 2.000000\n"
         "Rotation by -90.000000 degrees\nRotation center at [100.000000, -3.500000]\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{dir / "in.las", dir / "out.las"};
        args.insert(args.end(), c.numbers.begin(), c.numbers.end());
        const Outcome o = cloudmove(args);
        EXPECT_EQ(o.status, 0) << c.report;
        EXPECT_EQ(o.out, banner + c.report + completed);
    }
}

TEST(Cloudmove, RefusedInputLeavesTheOutputAlone) {
    TempDir dir;
    LasFile las = fixture::make_las(2, 0, {{1, 2, 3}});
    las.header.VersionMinor = 3;
    const std::string in = dir / "v13.las", out = dir / "out.las";
    fixture::write_las(in, las);
    fixture::write_file(out, {'k', 'e', 'e', 'p'});

    Outcome o = cloudmove({in, out, "1", "0", "0", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, banner + moveX + "\nCannot handle las files of version 1.3\n" + in +
                         " is not a valid LAS file\n" + usageLines);
    EXPECT_EQ(fixture::read_file(out), (Bytes{'k', 'e', 'e', 'p'}));

    // LAS 1.1 with format 3 is recognised but not supported: no reason of its own.
    las = fixture::make_las(1, 3, {{1, 2, 3}});
    fixture::write_las(in, las);
    std::filesystem::remove(out);
    o = cloudmove({in, out, "0", "0", "0", "45", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out,
              banner + "Rotation by 45.000000 degrees\nRotation center at [0.000000, 0.000000]\n" +
                  in + " is not a valid LAS file\n" + usageLines);
    EXPECT_FALSE(fixture::exists(out));
}

// The arithmetic on cases worked out by hand: stored integers and bounds
// that each step of the arithmetic in IEEE double gives, with cos and sin of
// the angle's radians (its degrees times 0.01745329252) correctly rounded:
//   90 degrees:  c = -0x1.671ee59d9ccecp-38 (-5.1e-12), s = 1, s' = -1;
//   180 degrees: c = -1, s = -0x1.671ee59d9ccecp-37 (-1.02e-11) = -e, s' = e.
// Every input header holds the bounds X -1..2, Y -3..4, Z -5..6, which an
// angle of 0 moves by the translation.
TEST(Cloudmove, HandComputedCases) {
    const double e = 0x1.671ee59d9ccecp-37;
    struct Stored {
        int32_t X, Y, Z;
    };
    struct Case {
        const char *what;
        double scale[3];
        double offset[3];
        std::vector<Point> points;
        Move m;
        std::vector<Stored> stored;
        fixture::Bounds bounds;  // MaxX, MinX, MaxY, MinY, MaxZ, MinZ, compared bit for bit
        std::string failure{};   // the last line of a failed run; empty: it completes
    };
    const Case cases[] = {
        // 29 * 0.01 = 0.28999999999999998, / 0.01 = 28.999999999999996;
        // 0.29 + 1 = 1.29, / 0.01 = 129; -0.29 + 1 = 0.71, / 0.01 = 71.
        {"truncation toward zero at +-29, Z translated by 1",
         {0.01, 0.01, 0.01},
         {0, 0, 0},
         {{29, 29, 29}, {-29, -29, -29}},
         {0, 0, 1, 0, 0, 0},
         {{28, 28, 129}, {-28, -28, 71}},
         {2, -1, 4, -3, 7, -4}},
        // East (1, 0): newX = c * 1 = c, / 0.01 = -5.1e-10; newY = -1 * 1 + c * 0
        // = -1, / 0.01 = -100. North (0, 1): newX = c * 0 + 1 * 1 = 1, newY = c.
        {"a quarter turn about the origin: east moves south, north moves east",
         {0.01, 0.01, 0.01},
         {0, 0, 0},
         {{100, 0, 500}, {0, 100, 500}},
         {0, 0, 0, 90, 0, 0},
         {{0, -100, 500}, {100, 0, 500}},
         {1, -0x1.671ee59d9ccecp-38, -0x1.671ee59d9ccecp-38, -1, 6, -5}},
        // (12, 20): dx = 2, dy = 0; newX = ((2c + 10) + 0) + 1 = 10.999999999989793
        // (0x1.5ffffffffe98ep+3), / 0.01 = 1099.999999998979; newY = ((-2 + 20) + -0)
        // + 2 = 20. (10, 21): dx = 0, dy = 1; newX = ((-0 + 10) + 1) + 1 = 12;
        // newY = ((-0 + 20) + c) + 2 = 21.9999999999949 (0x1.5fffffffffa64p+4),
        // / 0.01 = 2199.99999999949. Z: (0 + 3) / 0.01 = 300.
        {"a quarter turn about (10, 20), then a move by (1, 2, 3)",
         {0.01, 0.01, 0.01},
         {0, 0, 0},
         {{1200, 2000, 0}, {1000, 2100, 0}},
         {1, 2, 3, 90, 10, 20},
         {{1099, 2000, 300}, {1200, 2199, 300}},
         {12, 0x1.5ffffffffe98ep+3, 0x1.5fffffffffa64p+4, 20, 9, -2}},
        // (Y 3 * 0.1 = 0.30000000000000004) + -0.3 = 2^-54, where a fused
        // multiply-add would give 2^-55. A quarter turn: newX = ((c * +0 + 0) +
        // 1 * 2^-54) + 0 = 2^-54, newY = ((-1 * +0 + 0) + c * 2^-54) + 0 = c 2^-54,
        // and (c 2^-54 - -0.3) / 0.1 = 0.3 / 0.1 = 2.9999999999999996.
        {"no fused multiply-add: a stored Y of 3 at scale 0.1, offset -0.3",
         {0.01, 0.1, 0.01},
         {0, -0.3, 0},
         {{0, 3, 0}},
         {0, 0, 0, 90, 0, 0},
         {{0, 2, 0}},
         {0x1p-54, 0x1p-54, -0x1.671ee59d9ccecp-92, -0x1.671ee59d9ccecp-92, 6, -5}},
        // Scale 1, offset 0: the new values are whole numbers, exactly.
        {"one unit inside the signed 32-bit range",
         {1, 1, 1},
         {0, 0, 0},
         {{INT32_MAX - 1, INT32_MIN + 1, INT32_MAX - 1}},
         {1, -1, 1, 0, 0, 0},
         {{INT32_MAX, INT32_MIN, INT32_MAX}},
         {3, 0, 3, -4, 7, -4}},
        {"one unit above the signed 32-bit range",
         {1, 1, 1},
         {0, 0, 0},
         {{5, 5, 5}, {INT32_MAX, 0, 0}},
         {1, 0, 0, 0, 0, 0},
         {},
         {},
         "Point record 2 of IN: the new X (2147483648) does not fit a signed 32-bit integer"},
        {"one unit below the signed 32-bit range",
         {1, 1, 1},
         {0, 0, 0},
         {{0, INT32_MIN, 0}},
         {0, -1, 0, 0, 0, 0},
         {},
         {},
         "Point record 1 of IN: the new Y (-2147483649) does not fit a signed 32-bit integer"},
        // Half a turn about (-0, 0), moved by -0 along X, X scale e.
        // (0, 0): dx = +0 - -0 = +0, dy = +0; newX = ((-1 * +0 + -0) + -e * +0) + -0
        // = ((-0 + -0) + -0) + -0 = -0; newY = ((e * +0 + 0) + -1 * +0) + 0 = +0.
        // (1, -1): dx = e, dy = -1; newX = ((-e + -0) + e) + -0 = +0 + -0 = +0;
        // newY = ((e * e + 0) + 1) + 0 = 1. Of -0 and +0 the first met stays.
        {"equal zeros of either sign, -0 first",
         {e, 1, 1},
         {0, 0, 0},
         {{0, 0, 0}, {1, -1, 0}},
         {-0.0, 0, 0, 180, -0.0, 0},
         {{0, 0, 0}, {0, 1, 0}},
         {-0.0, -0.0, 1, 0, 6, -5}},
        {"equal zeros of either sign, +0 first",
         {e, 1, 1},
         {0, 0, 0},
         {{1, -1, 0}, {0, 0, 0}},
         {-0.0, 0, 0, 180, -0.0, 0},
         {{0, 1, 0}, {0, 0, 0}},
         {0, 0, 1, 0, 6, -5}},
    };
    const auto bits = [](const fixture::Bounds &b) {
        return std::vector<uint64_t>{
            std::bit_cast<uint64_t>(b.MaxX), std::bit_cast<uint64_t>(b.MinX),
            std::bit_cast<uint64_t>(b.MaxY), std::bit_cast<uint64_t>(b.MinY),
            std::bit_cast<uint64_t>(b.MaxZ), std::bit_cast<uint64_t>(b.MinZ)};
    };
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    for (const Case &c : cases) {
        LasFile las = fixture::make_las(2, 0, c.points);
        las.header.XScaleFactor = c.scale[0];
        las.header.YScaleFactor = c.scale[1];
        las.header.ZScaleFactor = c.scale[2];
        las.header.XOffset = c.offset[0];
        las.header.YOffset = c.offset[1];
        las.header.ZOffset = c.offset[2];
        las.header.MaxX = 2, las.header.MinX = -1, las.header.MaxY = 4, las.header.MinY = -3;
        las.header.MaxZ = 6, las.header.MinZ = -5;
        fixture::write_las(in, las);
        std::filesystem::remove(out);
        const Outcome o = cloudmove(move_args(in, out, c.m));
        if (!c.failure.empty()) {
            std::string line = c.failure;
            line.replace(line.find("IN"), 2, in);
            EXPECT_EQ(o.status, testing_support::exitMinusOne) << c.what;
            EXPECT_TRUE(o.out.ends_with("\n" + line + "\n")) << c.what << "\n" << o.out;
            EXPECT_FALSE(fixture::exists(out)) << c.what;
            continue;
        }
        ASSERT_EQ(o.status, 0) << c.what << "\n" << o.out;
        const Bytes output = fixture::read_file(out);
        for (size_t k = 0; k < c.stored.size(); ++k) {
            const Point p = fixture::point_of(output, 227, 20, k);
            EXPECT_EQ(std::vector<int32_t>({p.X, p.Y, p.Z}),
                      std::vector<int32_t>({c.stored[k].X, c.stored[k].Y, c.stored[k].Z}))
                << c.what << ", record " << k;
        }
        const fixture::Bounds b = fixture::bounds_of(fixture::header_of(output));
        EXPECT_EQ(bits(b), bits(c.bounds)) << c.what << std::hexfloat << "\n" << b;
        // The record-by-record model gives the same bytes.
        EXPECT_TRUE(output == expected_output(fixture::read_file(in), c.m)) << c.what;
    }
}

// A cloud without points has no extent: cloudmove (with a rotation or
// without), lasrefresh and update_header() all give it six bounds of 0.
TEST(Cloudmove, AnEmptyCloudHasZeroBoundsEverywhere) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    LasFile las = fixture::make_las(2, 3, {});
    las.header.MinX = 1, las.header.MaxX = 2, las.header.MinY = 3, las.header.MaxY = 4;
    las.header.MinZ = 5, las.header.MaxZ = 6;
    las.header.XOffset = 7, las.header.ZOffset = -9;
    fixture::write_las(in, las);
    const fixture::Bounds zero{0, 0, 0, 0, 0, 0};

    for (const std::vector<std::string> &move :
         {std::vector<std::string>{"0", "0", "0", "30", "5", "5"},
          {"10", "-3", "0.5", "0", "0", "0"}}) {
        std::vector<std::string> args{in, out};
        args.insert(args.end(), move.begin(), move.end());
        ASSERT_EQ(cloudmove(args).status, 0) << move[3];
        const Bytes bytes = fixture::read_file(out);
        ASSERT_EQ(bytes.size(), 227u);
        EXPECT_EQ(fixture::bounds_of(fixture::header_of(bytes)), zero) << move[3];
    }

    fixture::write_las(out, las);
    ASSERT_EQ(testing_support::run_command({testing_support::lasrefresh_path(), out}).status, 0);
    EXPECT_EQ(fixture::bounds_of(fixture::header_of(fixture::read_file(out))), zero);

    fixture::write_las(out, las);
    ASSERT_EQ(testing_support::run_routine("update_header", out).status, 0);
    EXPECT_EQ(fixture::bounds_of(fixture::header_of(fixture::read_file(out))), zero);
}

// Every file type, random transforms, and record counts on both sides of the
// streaming block: the output equals the record-by-record result byte for byte.
TEST(Cloudmove, MatchesTheRecordByRecordResult) {
    TempDir dir;
    std::mt19937 rng(20261211);
    std::uniform_int_distribution<int32_t> coordinate(-2000000, 2000000);
    std::uniform_real_distribution<double> amount(-500, 500);
    const std::pair<uint8_t, uint8_t> types[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1},
                                                 {2, 0}, {2, 1}, {2, 2}, {2, 3}};
    const size_t counts[] = {1, 3, 52428, 70001};  // 52428 fills 1 MiB of 20-byte records
    int run = 0;
    for (const auto &[minor, format] : types) {
        const size_t count = counts[run % 4];
        std::vector<Point> points(count);
        for (Point &p : points) p = {coordinate(rng), coordinate(rng), coordinate(rng), 1};
        LasFile las = fixture::make_las(minor, format, points);
        las.header.XScaleFactor = 0.001, las.header.YScaleFactor = 0.01;
        las.header.XOffset = 512000.5, las.header.YOffset = -4100.25, las.header.ZOffset = 12;
        if (run % 2) fixture::add_vlr(las, 34735, Bytes(40, 7));
        las.tail = {9, 9, 9};  // bytes after the records do not reach the output
        const std::string in = dir / "in.las", out = dir / "out.las";
        fixture::write_las(in, las);

        Move m{amount(rng), amount(rng), amount(rng), run % 3 ? amount(rng) : 0.0,
               amount(rng), amount(rng)};
        const Outcome o = cloudmove(move_args(in, out, m));
        ASSERT_EQ(o.status, 0) << o.out;
        const Bytes input = fixture::read_file(in), output = fixture::read_file(out);
        ASSERT_EQ(output.size(), input.size() - 3);
        EXPECT_TRUE(output == expected_output(input, m))
            << "1." << int(minor) << " format " << int(format);
        ++run;
    }
}

// -0 and +0 compare equal, so a bound keeps the first zero it meets in record
// order, wherever the two records fall among the blocks of 52428 records that
// the two threads share out. Here one record moves to +0 and another to -0,
// while the others move east.
TEST(Cloudmove, BoundsKeepTheFirstOfEqualZeros) {
    struct Case {
        size_t plus, minus;  // the records that move to +0 and to -0
    };
    const Case cases[] = {{1, 8}, {8, 1}, {1, 52430}, {52430, 1}, {60000, 110000}, {110000, 60000}};
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    const double radiansPerDegree = 0.01745329252, c = trig::cosine(180 * radiansPerDegree),
                 s = trig::sine(180 * radiansPerDegree);
    ASSERT_LT(c, 0);
    ASSERT_LT(s, 0);
    const Move m{-0.0, 0, 0, 180, -0.0, 0};
    for (const Case &k : cases) {
        std::vector<Point> points(120000, Point{0, 2, 0});
        points[k.plus] = {1, 1, 0};
        points[k.minus] = {0, 0, 0};
        LasFile las = fixture::make_las(2, 0, points);
        // With these scales c * dx and s * dy cancel exactly for the +0 record.
        las.header.XScaleFactor = -s;
        las.header.YScaleFactor = c;
        fixture::write_las(in, las);
        const Outcome o = cloudmove(move_args(in, out, m));
        ASSERT_EQ(o.status, 0) << o.out;
        const Bytes output = fixture::read_file(out);
        const std::string what = std::to_string(k.plus) + ", " + std::to_string(k.minus);
        EXPECT_TRUE(output == expected_output(fixture::read_file(in), m)) << what;
        const double minX = fixture::bounds_of(fixture::header_of(output)).MinX;
        EXPECT_EQ(minX, 0.0) << what;
        EXPECT_EQ(std::signbit(minX), k.minus < k.plus) << what;
    }
}

// The blocks are moved on two threads, in whichever order they finish, but a
// run that meets several new coordinates that do not fit names the first of
// them in the file. Each case runs a few times, so that the threads meet the
// failures in different orders.
TEST(Cloudmove, NamesTheFirstRecordThatDoesNotFit) {
    const std::vector<std::vector<size_t>> cases = {
        {52427, 52428}, {60000, 110000}, {110000}, {3, 52430, 104860}, {104860, 3}};
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    for (const std::vector<size_t> &bad : cases) {
        std::vector<Point> points(120000, Point{5, -5, 5, 1});
        for (size_t k : bad) points[k] = {INT32_MAX, 0, 0, 1};
        LasFile las = fixture::make_las(2, 0, points);
        las.header.XScaleFactor = las.header.YScaleFactor = las.header.ZScaleFactor = 1;
        fixture::write_las(in, las);
        const std::string first = std::to_string(*std::min_element(bad.begin(), bad.end()) + 1);
        for (int round = 0; round < 4; ++round) {
            const Outcome o = cloudmove(move_args(in, out, Move{1, 0, 0, 0, 0, 0}));
            EXPECT_EQ(o.status, testing_support::exitMinusOne);
            EXPECT_TRUE(o.out.ends_with("\nPoint record " + first + " of " + in +
                                        ": the new X (2147483648) does not fit a signed 32-bit "
                                        "integer\n"))
                << first << o.out;
            EXPECT_FALSE(fixture::exists(out));
        }
    }
}

// A new coordinate is stored when its quotient, truncated toward zero, fits
// a signed 32-bit integer: strictly between -2^31 - 1 and 2^31. With scale 1
// and offset 0 the quotient is the stored value plus the translation, exactly.
// The edge record stands early in the first chunk and near the end of the
// file, where the loops handle their last few records on their own.
TEST(Cloudmove, NewCoordinatesAtTheEdgesOfTheSigned32BitRange) {
    const int32_t top = INT32_MAX, bottom = INT32_MIN;
    // Translations to the doubles next to the edges: 2^31 - 2^-22 lies just
    // below 2^31, and -2^31 - 1 + 2^-21 just above -2^31 - 1.
    const double upToJustBelow = 1 - 0x1p-22, downToJustAbove = 1 - 0x1p-21;
    struct Case {
        char axis;
        int32_t stored;
        double translation;
        const char *quotient;  // printed when it does not fit; nullptr: it fits
    };
    const Case cases[] = {
        {'X', top, 0.5, nullptr},
        {'X', top, upToJustBelow, nullptr},
        {'X', top, 1, "2147483648"},
        {'X', bottom, -0.5, nullptr},
        {'X', bottom, -downToJustAbove, nullptr},
        {'X', bottom, -1, "-2147483649"},
        {'Y', top, upToJustBelow, nullptr},
        {'Y', top, 1, "2147483648"},
        {'Y', bottom, -downToJustAbove, nullptr},
        {'Y', bottom, -1, "-2147483649"},
        {'Z', top, upToJustBelow, nullptr},
        {'Z', top, 1, "2147483648"},
        {'Z', bottom, -downToJustAbove, nullptr},
        {'Z', bottom, -1, "-2147483649"},
    };
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    for (const Case &c : cases) {
        const Point edge{c.axis == 'X' ? c.stored : 0, c.axis == 'Y' ? c.stored : 0,
                         c.axis == 'Z' ? c.stored : 0, 1};
        std::vector<Point> points(515, Point{5, -5, 5, 1});
        points[7] = points[513] = edge;
        LasFile las = fixture::make_las(2, 0, points);
        las.header.XScaleFactor = las.header.YScaleFactor = las.header.ZScaleFactor = 1;
        fixture::write_las(in, las);
        Move m;
        (c.axis == 'X' ? m.transX : c.axis == 'Y' ? m.transY : m.transZ) = c.translation;
        // A failed run leaves the previous case's output as it was.
        const bool hadOutput = fixture::exists(out);
        const Bytes previous = hadOutput ? fixture::read_file(out) : Bytes{};
        const Outcome o = cloudmove(move_args(in, out, m));
        const std::string what =
            std::string(1, c.axis) + " " + std::to_string(c.stored) + " " + text(c.translation);
        if (c.quotient == nullptr) {
            ASSERT_EQ(o.status, 0) << what << o.out;
            const Bytes output = fixture::read_file(out);
            EXPECT_TRUE(output == expected_output(fixture::read_file(in), m)) << what;
            for (size_t k : {7, 513}) {
                const Point p = fixture::point_of(output, 227, 20, k);
                EXPECT_EQ(c.axis == 'X' ? p.X : c.axis == 'Y' ? p.Y : p.Z, c.stored) << what;
            }
        } else {
            EXPECT_EQ(o.status, testing_support::exitMinusOne) << what;
            EXPECT_TRUE(o.out.ends_with("\nPoint record 8 of " + in + ": the new " + c.axis + " (" +
                                        c.quotient + ") does not fit a signed 32-bit integer\n"))
                << what << o.out;
            ASSERT_EQ(fixture::exists(out), hadOutput) << what;
            if (hadOutput) {
                EXPECT_TRUE(fixture::read_file(out) == previous) << what;
            }
        }
    }
}

#ifndef _WIN32
// POSIX only: the system calls fail through a seccomp filter.

// A read that fails in the middle of the records (here every positioned read
// at an offset from 1 to 2 MiB) ends the run as a read error, and the output
// goes.
TEST(Cloudmove, ReadErrorAmongTheRecords) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, fixture::make_las(2, 0, std::vector<Point>(150000, Point{1, 2, 3})));
    const Bytes before = fixture::read_file(in);
    const testing_support::Fault readFails{SYS_pread64, EIO, 3, 1u << 20, 1u << 20};
    const Outcome o = testing_support::run_command_with(
        {readFails}, {testing_support::cloudmove_path(), in, out, "0", "0", "1", "0", "0", "0"});
    if (o.status == testing_support::noFaults)
        GTEST_SKIP() << "system call faults are not available";
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, banner + moveZ + "\nFailed to read " + in + ": Input/output error\n");
    EXPECT_FALSE(fixture::exists(out));
    EXPECT_TRUE(fixture::read_file(in) == before);
}

// When no thread can be started, the records are read and moved on the one
// thread there is, with the same result. A thread is denied here by failing
// clone3 as an unknown call, so that the C library falls back to clone, and
// clone when it is asked for a thread.
TEST(Cloudmove, MovesTheSameWithoutASecondThread) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    std::vector<Point> points(200000);  // four blocks of 1 MiB
    for (size_t k = 0; k < points.size(); ++k) {
        const int32_t v = static_cast<int32_t>(k);
        points[k] = {v * 7 % 100003, v * 13 % 99991, v % 1000, 1};
    }
    fixture::write_las(in, fixture::make_las(2, 0, points));
    const std::vector<testing_support::Fault> noThread{
        {SYS_clone3, ENOSYS}, {SYS_clone, EAGAIN, 0, CLONE_THREAD, CLONE_THREAD}};
    const Move m{10, -20, 0.5, 33, 100, 200};
    std::vector<std::string> args = move_args(in, out, m);
    args.insert(args.begin(), testing_support::cloudmove_path());
    const Outcome o = testing_support::run_command_with(noThread, args);
    if (o.status == testing_support::noFaults)
        GTEST_SKIP() << "system call faults are not available";
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(fixture::read_file(out) == expected_output(fixture::read_file(in), m));
}

#endif

TEST(Cloudmove, CarriesVariableLengthRecordsAndHeaderExtensions) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    LasFile las = fixture::make_las(2, 3, {{1000, 2000, 3000}, {-5, 6, -7}});
    fixture::add_vlr(las, 34735, Bytes{1, 0, 1, 0, 0, 0, 1, 0});
    fixture::add_vlr(las, 2112, Bytes(300, 'w'));
    fixture::write_las(in, las);
    ASSERT_EQ(cloudmove({in, out, "1", "2", "3", "10", "4", "5"}).status, 0);
    Bytes input = fixture::read_file(in), output = fixture::read_file(out);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin() + 227, input.begin() + las.header.OffsetToData,
                           output.begin() + 227));
    const uint32_t offsetToData = fixture::header_of(output).OffsetToData;
    EXPECT_EQ(offsetToData, uint32_t{las.header.OffsetToData});
    EXPECT_EQ(uint32_t{fixture::header_of(output).NumberOfVariableLengthRecords}, 2u);
    for (size_t k = 0; k < 2; ++k) {
        const size_t at = offsetToData + k * 34;
        EXPECT_TRUE(
            std::equal(input.begin() + at + 12, input.begin() + at + 34, output.begin() + at + 12));
    }

    // A header larger than 227 bytes: its extension travels like the records
    // after it, and only the 227 bytes held are patched.
    las = fixture::make_las(2, 0, {{10, 20, 30}});
    las.vlrs = Bytes(16, 0xEE);
    las.header.HeaderSize = 243;
    las.header.OffsetToData = 243;
    fixture::write_las(in, las);
    ASSERT_EQ(cloudmove({in, out, "0", "0", "1", "0", "0", "0"}).status, 0);
    input = fixture::read_file(in), output = fixture::read_file(out);
    EXPECT_TRUE(output == expected_output(input, Move{0, 0, 1}));
    EXPECT_TRUE(std::equal(input.begin() + 227, input.begin() + 243, output.begin() + 227));

    // A header smaller than 227 bytes: only its own bytes are patched.
    las.header.HeaderSize = 200;
    las.header.OffsetToData = 227;
    las.vlrs.clear();
    fixture::write_las(in, las);
    ASSERT_EQ(cloudmove({in, out, "0", "0", "1", "0", "0", "0"}).status, 0);
    input = fixture::read_file(in), output = fixture::read_file(out);
    EXPECT_TRUE(output == expected_output(input, Move{0, 0, 1}));
    // Byte 211 lies beyond HeaderSize: MaxZ keeps the input's value.
    EXPECT_EQ(fixture::bounds_of(fixture::header_of(output)).MaxZ, double{las.header.MaxZ});
}

// Names in any script reach their files and come back in the texts as they
// were given: UTF-8, which on Windows travels as the system's UTF-16.
TEST(Cloudmove, NamesBeyondAscii) {
    TempDir dir;
    const std::filesystem::path in = dir.path() / u8"relev\u00e9-\u6e2c\u91cf.las",
                                out = dir.path() / u8"d\u00e9plac\u00e9-\u79fb\u52d5.las",
                                missing = dir.path() / u8"manquant-\u00e0-\u0433.las";
    fixture::write_las(in, fixture::make_las(2, 1, {{100, 200, 300}, {-4, 5, 6}}));
    Outcome o = cloudmove({fixture::utf8(in), fixture::utf8(out), "1", "2", "3", "45", "0", "0"});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(fixture::read_file(out) ==
                expected_output(fixture::read_file(in), Move{1, 2, 3, 45}));

    const std::string name = fixture::utf8(missing);
    o = cloudmove({name, fixture::utf8(out), "0", "0", "1", "0", "0", "0"});
    EXPECT_EQ(o.status, testing_support::exitMinusOne);
    EXPECT_EQ(o.out, banner + moveZ + "Unable to open file " + name + " in file_access()\n\nFile " +
                         name + " does NOT exist\n" + name + " is not a valid LAS file\n" +
                         usageLines);
}

// The null device takes an output as it comes and stays what it is.
TEST(Cloudmove, NullDeviceOutput) {
#ifdef _WIN32
    const std::string null = "NUL";
#else
    const std::string null = "/dev/null";
#endif
    TempDir dir;
    const std::string in = dir / "in.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    const Outcome o = cloudmove({in, null, "0", "0", "1", "0", "0", "0"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, banner + moveZ + completed);
    EXPECT_FALSE(std::filesystem::is_regular_file(null));
}

TEST(Cloudmove, ReplacesAnExistingOutput) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    fixture::write_las(in, fixture::make_las(2, 0, {{1, 2, 3}}));
    fixture::write_file(out, Bytes(5000, 1));
    ASSERT_EQ(cloudmove({in, out, "1", "0", "0", "0", "0", "0"}).status, 0);
    EXPECT_EQ(fixture::read_file(out).size(), 247u);
}

#ifndef _WIN32
// POSIX only: a pseudo-terminal, and the shell and nm.

// A long run shows its progress on standard error when that is a terminal,
// and erases it before the completion line; standard output stays the same.
TEST(Cloudmove, ShowsProgressOnATerminalOnly) {
    TempDir dir;
    const std::string in = dir / "in.las", out = dir / "out.las";
    LasFile las = fixture::make_las(2, 0, {});
    las.header.NumberOfPointReturns = 15000000;  // 300 MB, sparse
    fixture::write_las(in, las);
    std::filesystem::resize_file(in, 227 + uint64_t{15000000} * 20);
    const std::vector<std::string> args{
        testing_support::cloudmove_path(), in, out, "0", "0", "1", "0", "0", "0"};
    const std::string expected = banner + moveZ + completed;

    std::string terminal;
    Outcome o = testing_support::run_with_terminal(args, terminal);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(testing_support::without_elapsed_time(o.out), expected);
    EXPECT_NE(terminal.find("%"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" MB/s"), std::string::npos) << terminal;
    EXPECT_TRUE(terminal.ends_with("\r\033[K")) << terminal;

    // Standard error in a file: nothing is shown there.
    o = testing_support::run_command(
        {"/bin/sh", "-c", "\"$0\" \"$@\" 2>\"" + (dir / "stderr") + "\"", args[0], args[1], args[2],
         args[3], args[4], args[5], args[6], args[7], args[8]});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(testing_support::without_elapsed_time(o.out), expected);
    EXPECT_EQ(std::filesystem::file_size(dir / "stderr"), 0u);
}

TEST(Cloudmove, ExportsTheLibraryRoutinesOnly) {
    if (testing_support::underSanitizer)
        GTEST_SKIP() << "the sanitizer runtime exports its own symbols";
    const Outcome o =
        testing_support::run_command({"/bin/sh", "-c",
                                      "nm -D --defined-only " + testing_support::cloudmove_path() +
                                          " | awk '{print $3}' | LC_ALL=C sort"});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "check_DEM\ncheck_YN\ncheck_file_extension\ncheck_las\ncheck_numeric_argument\n"
              "credits\nd_parallel_qs\nd_parallel_quicksort\nd_qs\nd_quicksort\nerror_msg\n"
              "file_access\ninitialize_header10\ninitialize_header11\ninitialize_header12\n"
              "l_parallel_qs\nl_parallel_quicksort\nl_qs\nl_quicksort\nupdate_header\n");
}
#endif

}  // namespace

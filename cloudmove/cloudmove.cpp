// cloudmove: rotates a LAS point cloud in the horizontal plane about a centre
// and translates it along X, Y and Z, re-quantising every point record.

#include "cloudmove.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Korvana_LiDAR.h"
#include "Korvana_LiDAR_internal.h"
#include "arguments.h"
#include "files.h"
#include "pipeline.h"
#include "platform.h"
#include "progress.h"
#include "transform.h"
#include "trig.h"

namespace {

constexpr uint32_t headerBytes = sizeof(LAS12Header);

// Records stream through buffers of about this size.
constexpr size_t blockBytes = size_t{1} << 20;

struct Arguments {
    const char *input;
    const char *output;
    double transX;
    double transY;
    double transZ;
    double angle;
    double rotCenterX;
    double rotCenterY;
    bool quiet;  // --quiet: only what went wrong is printed
};

// The six numbers, by their place on the command line, with what each means.
struct NumberArgument {
    double Arguments::*field;
    const char *meaning;
};
constexpr NumberArgument numberArguments[] = {
    {&Arguments::transX, "the translation along X"},
    {&Arguments::transY, "the translation along Y"},
    {&Arguments::transZ, "the translation along Z"},
    {&Arguments::angle, "the rotation angle in degrees"},
    {&Arguments::rotCenterX, "the X of the rotation centre"},
    {&Arguments::rotCenterY, "the Y of the rotation centre"},
};
constexpr int firstNumber = 3;  // argv[3] is the first of them

// Takes the arguments of a command line of nine; false after naming every
// number argument that is not wholly a number (a mistyped number must never
// move a cloud by something else).
bool parse_arguments(char **argv, Arguments &a) {
    a.input = argv[1];
    a.output = argv[2];
    bool all = true;
    int place = firstNumber;
    for (const NumberArgument &n : numberArguments) {
        if (!korvana_programs::read_number(argv[place], a.*n.field)) {
            printf("\nArgument %d, %s: \"%s\" is not a number\n", place, n.meaning, argv[place]);
            all = false;
        }
        ++place;
    }
    return all;
}

// A NaN is "not 0" like any other value that differs from 0.0.
bool is_zero(double v) {
    return v == 0.0;
}

void report(const Arguments &a) {
    if (a.quiet) return;
    if (!is_zero(a.transX)) printf("Translation along the X axis (East/West)  by %.6f\n", a.transX);
    if (!is_zero(a.transY)) printf("Translation along the Y axis (NorthSouth) by %.6f\n", a.transY);
    if (!is_zero(a.transZ)) printf("Translation along the Z axis (Up/Down)    by %.6f\n", a.transZ);
    if (!is_zero(a.angle)) {
        printf("Rotation by %.6f degrees\n", a.angle);
        printf("Rotation center at [%f, %f]\n", a.rotCenterX, a.rotCenterY);
        return;
    }
    if (!is_zero(a.rotCenterX)) {
        printf("Rotation center along the X axis (%.6f) is ignored because rotation angle is 0.0\n",
               a.rotCenterX);
    }
    if (!is_zero(a.rotCenterY)) {
        printf("Rotation center along the Y axis (%.6f) is ignored because rotation angle is 0.0\n",
               a.rotCenterY);
    }
}

void patch_bounds(LAS12Header &ph12, const Arguments &a, const Bounds &b) {
    // A cloud without points has no extent to move: its bounds are all 0, as
    // the header refresh writes them, with or without a rotation.
    if (ph12.NumberOfPointReturns == 0) {
        ph12.MaxX = ph12.MinX = ph12.MaxY = ph12.MinY = ph12.MaxZ = ph12.MinZ = 0.0;
        return;
    }
    if (is_zero(a.angle)) {
        if (!is_zero(a.transX)) {
            ph12.MinX = ph12.MinX + a.transX;
            ph12.MaxX = ph12.MaxX + a.transX;
        }
        if (!is_zero(a.transY)) {
            ph12.MinY = ph12.MinY + a.transY;
            ph12.MaxY = ph12.MaxY + a.transY;
        }
    }
    if (!is_zero(a.transZ)) {
        ph12.MinZ = ph12.MinZ + a.transZ;
        ph12.MaxZ = ph12.MaxZ + a.transZ;
    }
    if (!is_zero(a.angle)) {
        ph12.MinX = b.Xmin;
        ph12.MaxX = b.Xmax;
        ph12.MinY = b.Ymin;
        ph12.MaxY = b.Ymax;
    }
}

Transform make_transform(const Arguments &a, const LAS12Header &ph12) {
    const double theta = radiansPerDegree * a.angle;
    Transform t{};
    // Not the C library's cos and sin: their last bits differ between
    // libraries and, in one library, between CPUs. sin(radiansPerDegree * -angle) is -s,
    // since the correctly rounded sine is odd.
    t.c = trig::cosine(theta);
    t.s = trig::sine(theta);
    t.transX = a.transX;
    t.transY = a.transY;
    t.transZ = a.transZ;
    t.rotCenterX = a.rotCenterX;
    t.rotCenterY = a.rotCenterY;
    t.XScaleFactor = ph12.XScaleFactor;
    t.YScaleFactor = ph12.YScaleFactor;
    t.ZScaleFactor = ph12.ZScaleFactor;
    t.XOffset = ph12.XOffset;
    t.YOffset = ph12.YOffset;
    t.ZOffset = ph12.ZOffset;
    return t;
}

// Prints why the records stopped before the last one.
void report_failure(const Failure &f, const Arguments &a, uint32_t count, const Output &out) {
    korvana_internal::Reasons printed;
    switch (f.kind) {
    case Failure::Kind::ReadError:
        korvana_internal::report_read_failure(a.input, f.error);
        break;
    case Failure::Kind::EndedEarly:
        korvana_internal::report_ended_early(a.input, f.record, count, printed);
        break;
    case Failure::Kind::BadCoordinate: {
        // A NaN's sign bit means nothing, and C libraries differ on showing
        // it (glibc prints "-nan"): every NaN is shown as "nan".
        const double quotient =
            std::isnan(f.bad.quotient) ? std::fabs(f.bad.quotient) : f.bad.quotient;
        printf(
            "\nPoint record %llu of %s: the new %c (%.17g) does not fit a signed 32-bit "
            "integer\n",
            static_cast<unsigned long long>(f.record) + 1, a.input, f.bad.axis, quotient);
        break;
    }
    case Failure::Kind::WriteError:
        out.report_write_failure(f.error);
        break;
    case Failure::Kind::None:
        break;
    }
}

// Copies `size` bytes from the input's position to the output's.
bool copy_bytes(Input &in, Output &out, uint64_t size) {
    unsigned char buf[65536];
    while (size > 0) {
        const size_t n = size < sizeof buf ? static_cast<size_t>(size) : sizeof buf;
        const int64_t got = in.read(buf, n);
        if (got < 0) {
            korvana_internal::report_read_failure(in.name(), errno);
            return false;
        }
        if (static_cast<size_t>(got) < n) {
            printf("\nFile %s ends before its point data\n", in.name());
            return false;
        }
        if (const int error = out.append(buf, n)) return out.report_write_failure(error);
        size -= n;
    }
    return true;
}

// Writes the header and whatever lies between it and the point data (the
// variable-length records, a header extension), then the moved records, and
// finally rewrites the first HeaderSize bytes (at most the 227 held) with the
// patched bounds.
bool move_points(const Arguments &a, Input &in, Output &out, LAS12Header &ph12,
                 unsigned char *storage, size_t bufferBytes) {
    if (const int error = out.append(&ph12, headerBytes)) return out.report_write_failure(error);
    if (!copy_bytes(in, out, ph12.OffsetToData - headerBytes)) return false;
    const uint32_t count = ph12.NumberOfPointReturns;
    const RecordLayout layout{count, ph12.PointDataRecordLength, ph12.OffsetToData};
    Progress progress(uint64_t{count} * layout.recordLength);
    const RecordsMoved moved = move_records(in, out, make_transform(a, ph12), !is_zero(a.angle),
                                            layout, storage, bufferBytes, progress);
    progress.clear();
    if (moved.failure.kind != Failure::Kind::None) {
        report_failure(moved.failure, a, count, out);
        return false;
    }
    patch_bounds(ph12, a, moved.bounds);
    const uint16_t headerSize = ph12.HeaderSize;
    const int error = out.write_at(&ph12, headerSize < headerBytes ? headerSize : headerBytes, 0);
    return error == 0 || out.report_write_failure(error);
}

// Steps from the validated input to the completed output. Every input-side
// refusal comes before the output is opened, and the output name keeps what
// it had until the completed output takes its place.
int move_file(const Arguments &a, korvana_internal::OpenedLas &las) {
    LAS12Header ph12 = las.header;
    Input in(a.input, las);

    Output out;
    if (!out.open(a.output, in, korvana_internal::announced_size(ph12))) return -1;
    // A buffer of whole records for each thread that moves them. The
    // validator admits only record lengths 20 to 34, so each holds many.
    const size_t recordLength = ph12.PointDataRecordLength;
    const size_t bufferBytes = blockBytes / recordLength * recordLength;
    std::unique_ptr<unsigned char[]> storage(
        new (std::nothrow) unsigned char[moverThreads * bufferBytes]);
    if (!storage) {
        printf("\nFailed to allocate memory for a single return record\n");
        return -1;
    }
    // A run that a signal ends from here on still leaves its report wherever
    // standard output goes.
    fflush(stdout);
    if (!move_points(a, in, out, ph12, storage.get(), bufferBytes)) return -1;
    // An input written to meanwhile would leave an output that mixes its
    // versions: the new output is dropped, and the previous one stays.
    if (!in.unchanged()) return -1;
    return out.commit(in) ? 0 : -1;
}

}  // namespace

void usage(void) {
    credits();
    printf("\nUsage:\tcloudmove INPUT.las OUTPUT.las\n");
    printf("\tX_translation Y_translation Z_translation\n");
    printf("\tRotation_angle X_rotation_center Y_rotation_center\n");
}

namespace {

constexpr int positionalArguments = 8;

void help() {
    usage();
    printf("\tcloudmove --quiet INPUT.las OUTPUT.las ...\n");
    printf("\tcloudmove --help | --version\n");
    printf("\nRotates the point cloud of INPUT.las in the horizontal plane by Rotation_angle\n");
    printf("degrees about the point (X_rotation_center, Y_rotation_center), then translates\n");
    printf("it, and writes it to OUTPUT.las with every point re-quantised (truncated toward\n");
    printf("zero) and the header's bounds following the moved cloud.\n");
    printf("\n  INPUT.las           the LAS file to move\n");
    printf("  OUTPUT.las          the file to write; an existing one is replaced once the new\n");
    printf("                      one is complete\n");
    printf("  X_translation, Y_translation, Z_translation\n");
    printf("                      added after the rotation, in the file's units\n");
    printf("  Rotation_angle      in degrees; a positive angle turns the cloud clockwise seen\n");
    printf("                      from above (X east, Y north): a point east of the centre\n");
    printf("                      moves south, a point north of it moves east. Z is not turned\n");
    printf("  X_rotation_center, Y_rotation_center\n");
    printf("                      the centre of the rotation, in the file's units\n");
    printf("  --quiet             print only what went wrong\n");
    printf("\nNumbers are decimal: 100, -50, 2.5, 1e3. Exit status 0 when OUTPUT.las is\n");
    printf("complete, 255 (-1) after any failure.\n");
}

}  // namespace

int cloudmove_run(int argc, char **argv) {
    // Options come before the arguments; "--" ends them.
    bool quiet = false;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        const char *option = argv[first];
        if (strcmp(option, "--") == 0) {
            ++first;
            break;
        }
        if (strcmp(option, "--help") == 0) {
            help();
            return 0;
        }
        if (strcmp(option, "--version") == 0) {
            printf("cloudmove (Korvana LiDAR Utilities) %s\n", KORVANA_LIDAR_VERSION_STRING);
            return 0;
        }
        if (strcmp(option, "--quiet") != 0) {
            usage();
            printf("\nUnknown option %s (see cloudmove --help)\n", option);
            return -1;
        }
        quiet = true;
    }
    const int given = argc - first;
    if (given != positionalArguments) {
        if (!quiet) usage();
        if (argc != 1) {
            printf("\nWrong arguments specified: %d given, %d needed\n", given,
                   positionalArguments);
        }
        return -1;
    }
    argv += first - 1;  // the arguments from argv[1] on
    if (!quiet) credits();
    Arguments a{};
    a.quiet = quiet;
    if (!parse_arguments(argv, a)) return -1;
    // Wall time: what a person waits, whatever the threads add up to.
    const auto start = std::chrono::steady_clock::now();

    if (is_zero(a.transX) && is_zero(a.transY) && is_zero(a.transZ) && is_zero(a.angle)) {
        printf("No rotation and no translation specified. Nothing to do!\n");
        return -1;
    }
    report(a);

    // The input is validated and opened in one step, and the header that the
    // validator judged is the one the run goes on with. Records after the
    // announced ones are not read.
    korvana_internal::OpenedLas las;
    if (!korvana_internal::open_las(a.input, las, korvana_internal::Records::announced)) {
        if (las.lasType < LAS_TYPE_10_FORMAT0 || las.lasType > LAS_TYPE_12_FORMAT3) {
            printf("%s is not a valid LAS file\n", a.input);
            if (!quiet) usage();
        }
        return -1;
    }
    if (move_file(a, las) != 0) return -1;

    if (!quiet) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        printf("\nCompleted in %.3f seconds\n", elapsed.count());
    }
    return 0;
}

// lasrefresh: brings the point counts and bounds in the headers of LAS files
// into line with the point records that the files really hold.
//
// Usage: lasrefresh FILE.las [FILE.las ...]
// Each file is refreshed in place, in the order given, and gets one line.
// The first file that cannot be refreshed ends the run with status -1 (255),
// after its message; the files after it are not touched.
//
// Unlike the library's update_header(), which starts its extremes at
// documented values that its callers rely on, a repair writes the records'
// own extremes, whatever they are.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Korvana_LiDAR.h"
#include "Korvana_LiDAR_internal.h"
#include "platform.h"

namespace {

void usage() {
    credits();
    printf("\nUsage:\tlasrefresh FILE.las [FILE.las ...]\n");
    printf("\tRecounts the point records of each file by return number, recomputes\n");
    printf("\tthe bounding box from them and rewrites the header in place.\n");
    printf("\tlasrefresh --help | --version\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened: a LAS file must never take the place of a
    // closed standard output and receive console text.
    if (!korvana_platform::guard_standard_streams()) exit(-1);
    argv = korvana_platform::utf8_command_line(argc, argv);
    if (argc < 2) {
        usage();
        exit(-1);
    }
    // A file name ends in ".las", so neither option can be a file.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("lasrefresh (Korvana LiDAR Utilities) %s\n", KORVANA_LIDAR_VERSION_STRING);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        using korvana_internal::Refresh;
        switch (korvana_internal::refresh(argv[i], korvana_internal::StartingExtremes::records)) {
        case Refresh::updated:
            printf("Header of file %s has been updated\n", argv[i]);
            break;
        case Refresh::unsupported:
            printf("\nCannot handle %s: a LAS 1.0 or 1.1 file with point data format 2 or 3\n",
                   argv[i]);
            exit(-1);
        case Refresh::failed:
            exit(-1);
        }
    }
    return 0;
}

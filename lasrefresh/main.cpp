// lasrefresh: brings the point counts and bounds in the headers of LAS files
// into line with the point records that the files really hold, or, with
// --check, says of each file whether it holds exactly what its header
// announces, writing nothing.
//
// Usage: lasrefresh FILE.las [FILE.las ...]
//        lasrefresh --check FILE.las [FILE.las ...]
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
#include "command_process.h"

namespace {

using korvana_internal::Reasons;

void usage() {
    credits();
    printf("\nUsage:\tlasrefresh FILE.las [FILE.las ...]\n");
    printf("\tRecounts the point records of each file by return number, recomputes\n");
    printf("\tthe bounding box from them and rewrites the header in place.\n");
    printf("\tlasrefresh --check FILE.las [FILE.las ...]\n");
    printf("\tWrites nothing: prints \"FILE.las: complete\" for each file that holds\n");
    printf("\texactly what its header announces, or the reason why not. Exit status\n");
    printf("\t0 if every file is complete, 1 if any is not.\n");
    printf("\tlasrefresh --help | --version\n");
}

// The check mode: one line per file. Exit status 0 if every file is
// complete, 1 if any is not.
int check(int count, char **names) {
    bool all = true;
    for (int i = 0; i < count; ++i) {
        Reasons why(Reasons::Mode::keep);
        printf("%s: ", names[i]);
        if (korvana_internal::check_complete(names[i], why)) {
            printf("complete\n");
        } else {
            why.print_line();
            all = false;
        }
    }
    return all ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened: a LAS file must never take the place of a
    // closed standard output and receive console text.
    if (!korvana_programs::guard_standard_streams()) exit(-1);
    korvana_programs::ignore_closed_pipes();
    argv = korvana_programs::utf8_command_line(argc, argv);
    // A file name ends in ".las", so no option can be a file. The file names
    // move up to argv[1], argv[2]..., in their order.
    bool checking = false;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("lasrefresh (Korvana LiDAR Utilities) %s\n", KORVANA_LIDAR_VERSION_STRING);
            return 0;
        }
        if (strcmp(argv[i], "--check") == 0) {
            checking = true;
        } else {
            argv[++files] = argv[i];
        }
    }
    if (files == 0) {
        usage();
        exit(-1);
    }
    if (checking) return check(files, argv + 1);
    for (int i = 1; i <= files; ++i) {
        using korvana_internal::Refresh;
        switch (korvana_internal::refresh(argv[i], korvana_internal::StartingExtremes::limits)) {
        case Refresh::updated:
            printf("Header of file %s has been updated\n", argv[i]);
            break;
        case Refresh::unsupported: {
            Reasons printed;
            korvana_internal::report_unsupported(argv[i], printed);
            exit(-1);
        }
        case Refresh::failed:
            exit(-1);
        }
    }
    return 0;
}

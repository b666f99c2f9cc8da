#include <cstdlib>

#include "cloudmove.h"
#include "command_process.h"

// Exit status 0 after a completed run; -1 (255 to a POSIX shell) after any failure.
int main(int argc, char **argv) {
    // Before any file is opened: no LAS file may take the place of a closed
    // standard output and receive the report.
    if (!korvana_programs::guard_standard_streams()) exit(-1);
    korvana_programs::ignore_closed_pipes();
    korvana_programs::catch_interruptions();
    if (cloudmove_run(argc, korvana_programs::utf8_command_line(argc, argv)) != 0) exit(-1);
    return 0;
}

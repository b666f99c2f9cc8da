// cloudmove-tiles: moves every tile of a survey with cloudmove, through GNU
// parallel (see runner.h).
#include <cstdio>

#include "command_process.h"
#include "runner.h"

int main(int argc, char **argv) {
    // Before any file is opened: no file may take the place of a closed
    // standard stream.
    if (!korvana_programs::guard_standard_streams()) return 2;
    const int status = tiles::run_command(argc, argv);
    return fflush(stdout) == 0 ? status : (status == 0 ? 1 : status);
}

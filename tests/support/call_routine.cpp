// Runs one of the library's routines that end the process on failure, in a
// process of its own, so that a test sees what it prints and how it ends.
//
// Usage: call_routine ROUTINE ARGUMENT
// Exit status 0 when the routine returns; whatever it chose otherwise.

#include <cstdio>
#include <cstring>

#include "Korvana_LiDAR.h"
#include "command_process.h"

int main(int argc, char **argv) {
    argv = korvana_programs::utf8_command_line(argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: call_routine ROUTINE ARGUMENT\n");
        return 2;
    }
    const struct {
        const char *name;
        void (*routine)(const char *);
    } routines[] = {
        {"update_header", update_header},
        {"check_numeric_argument", check_numeric_argument},
        {"check_DEM", check_DEM},
    };
    for (const auto &r : routines) {
        if (strcmp(argv[1], r.name) != 0) continue;
        r.routine(argv[2]);
        return 0;
    }
    fprintf(stderr, "call_routine: no routine %s\n", argv[1]);
    return 2;
}

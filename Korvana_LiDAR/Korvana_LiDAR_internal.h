// Entries of the library for the commands and fuzz targets of this project.
// Not installed and not exported: the library is built with hidden visibility.
#ifndef KORVANA_LIDAR_INTERNAL_H
#define KORVANA_LIDAR_INTERNAL_H

#include <cstdint>

#include "Korvana_LiDAR.h"
#include "platform.h"

namespace korvana_internal {

// A LAS file as the validator judged it, still open.
struct OpenedLas {
    korvana_platform::File file;         // open for reading
    LAS12Header header{};                // its first 227 bytes, read once through `file`
    int16_t lasType = LAS_TYPE_FAILURE;  // what check_las() returns for it
};

// check_las() for a command that goes on to read the file: the same texts
// and the same file type code in `las.lasType`, decided on the header that
// it leaves in `las.header`, read through the descriptor that it leaves open
// in `las.file`; so the file used is the file validated, whatever happens to
// its name meanwhile. True for a file type code from 1 to 8 and a file that
// holds its whole header; false after the validator's reason, or after
// saying that the file ends inside its header.
bool open_las(const char *filename, OpenedLas &las);

// Prints that reading `filename` failed with `error` (an errno value).
void report_read_failure(const char *filename, int error);

// Prints that the file under `filename` is no longer the one that was
// checked, and that nothing was written.
void report_changed(const char *filename);

// update_header() without ending the process: 0 after the header was
// rewritten and the completion text printed, -1 after a failure (whose
// message has been printed).
int update_header_status(const char *filename);

}  // namespace korvana_internal

#endif  // KORVANA_LIDAR_INTERNAL_H

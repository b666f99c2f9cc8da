// Entries of the library for the commands and fuzz targets of this project.
// Not installed and not exported: the library is built with hidden visibility.
#ifndef KORVANA_LIDAR_INTERNAL_H
#define KORVANA_LIDAR_INTERNAL_H

#include <sys/types.h>

#include <cstddef>

namespace korvana_internal {

// Reads at `offset` until `size` bytes have arrived or the file ends (a
// signal does not cut it short). Returns the number of bytes read, or -1
// after an error (errno tells which).
ssize_t read_at(int fd, void *buf, size_t size, off_t offset);

// Writes all `size` bytes at `offset`. Returns 0, or the errno value of the
// failure (ENOSPC when the file takes no more).
int write_at(int fd, const void *buf, size_t size, off_t offset);

// Where the scan of a header refresh starts its running extremes of the raw
// coordinates.
enum class StartingExtremes {
    // update_header()'s documented values: -2147483646 and 2147483646 for X
    // and Y, -10000000 and 10000000 for Z. When every record lies beyond one
    // of them, that value reaches the header; for a file without records,
    // all six do.
    documented,
    // The 32-bit limits, so that the header gets the records' own extremes.
    // A file without records gets all six bounds 0, as a new header has.
    records,
};

enum class Refresh {
    updated,      // the header has been rewritten; nothing was printed
    failed,       // the reason has been printed
    unsupported,  // check_las() returned 0 (LAS 1.0/1.1, format 2 or 3): nothing printed
};

// The header statistics refresh of update_header(), one scan for both kinds
// of starting extremes, without the completion text and without ending the
// process.
Refresh refresh(const char *filename, StartingExtremes start);

// update_header() without ending the process: 0 after the header was
// rewritten and the completion text printed, -1 after a failure (whose
// message has been printed).
int update_header_status(const char *filename);

}  // namespace korvana_internal

#endif  // KORVANA_LIDAR_INTERNAL_H

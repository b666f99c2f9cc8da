// Entries of the library for the commands and fuzz targets of this project.
// Not installed and not exported: the library is built with hidden visibility.
#ifndef KORVANA_LIDAR_INTERNAL_H
#define KORVANA_LIDAR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "Korvana_LiDAR.h"
#include "platform.h"

namespace korvana_internal {

// The record length of point data formats 0 to 3: the sizes of the records
// that the public header lays out (and pins with static_asserts).
inline constexpr uint16_t recordLengthOfFormat[4] = {sizeof(LAS12fm0), sizeof(LAS12fm1),
                                                     sizeof(LAS12fm2), sizeof(LAS12fm3)};

// Calls `body` with `recordLength`, one of the four above, as a compile-time
// constant (a std::integral_constant), so that a loop over records strides by
// a known amount; returns what `body` returns. Any other length ends the
// process: only these pass the validator.
template <typename Body>
decltype(auto) with_record_length(size_t recordLength, Body &&body) {
    using std::integral_constant;
    switch (recordLength) {
    case recordLengthOfFormat[0]:
        return body(integral_constant<size_t, recordLengthOfFormat[0]>{});
    case recordLengthOfFormat[1]:
        return body(integral_constant<size_t, recordLengthOfFormat[1]>{});
    case recordLengthOfFormat[2]:
        return body(integral_constant<size_t, recordLengthOfFormat[2]>{});
    case recordLengthOfFormat[3]:
        return body(integral_constant<size_t, recordLengthOfFormat[3]>{});
    default:
        abort();
    }
}

// A LAS file as the validator judged it, still open.
struct OpenedLas {
    korvana_platform::File file;         // open for reading
    korvana_platform::FileFacts facts;   // what `file` was when it was judged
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

// Entries of the library for the commands and fuzz targets of this project.
// Not installed and not exported: the library is built with hidden visibility.
#ifndef KORVANA_LIDAR_INTERNAL_H
#define KORVANA_LIDAR_INTERNAL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "Korvana_LiDAR.h"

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

// Reads at `offset` until `size` bytes have arrived or the file ends (a
// signal does not cut it short). Returns the number of bytes read, or -1
// after an error (errno tells which).
ssize_t read_at(int fd, void *buf, size_t size, off_t offset);

// Writes all `size` bytes at `offset`. Returns 0, or the errno value of the
// failure (ENOSPC when the file takes no more).
int write_at(int fd, const void *buf, size_t size, off_t offset);

// update_header() without ending the process: 0 after the header was
// rewritten and the completion text printed, -1 after a failure (whose
// message has been printed).
int update_header_status(const char *filename);

}  // namespace korvana_internal

#endif  // KORVANA_LIDAR_INTERNAL_H

// Entries of the library for the commands and fuzz targets of this project.
// Not installed and not exported: the library is built with hidden visibility.
#ifndef KORVANA_LIDAR_INTERNAL_H
#define KORVANA_LIDAR_INTERNAL_H

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // __MINGW_PRINTF_FORMAT on MinGW-w64
#include <cstdlib>
#include <type_traits>

#include "Korvana_LiDAR.h"
#include "platform.h"

// Real coordinates (bounds here, moved points in cloudmove) are computed in
// IEEE double, each operation rounded to double in the order written, so that
// every build gives the same bytes. The build forbids fused multiply-adds
// (-ffp-contract=off, see CMakeLists.txt); these refuse what else would break
// it: a target that computes doubles in a wider format (x87 without SSE2),
// and -ffast-math.
static_assert(FLT_EVAL_METHOD == 0, "doubles must be computed in double precision (x86: SSE2)");
#ifdef __FAST_MATH__
#error "the coordinate arithmetic must not be built with -ffast-math"
#endif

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

// printf's format checks for a function that takes a format and arguments.
#ifdef __MINGW32__
#define KORVANA_FORMAT(string, first) __attribute__((format(__MINGW_PRINTF_FORMAT, string, first)))
#else
#define KORVANA_FORMAT(string, first) __attribute__((format(printf, string, first)))
#endif

// Where the checks of a file put what they find wrong. Printed at once, each
// text exactly as the commands print it; or kept, for a report that gives
// each file one line.
class Reasons {
public:
    enum class Mode { print, keep };
    explicit Reasons(Mode mode = Mode::print) : mode_(mode) { text_[0] = '\0'; }
    Reasons(const Reasons &) = delete;
    Reasons &operator=(const Reasons &) = delete;

    void say(const char *format, ...) KORVANA_FORMAT(2, 3);

    // Prints the kept texts on one line: their lines that are not empty,
    // joined by "; ", and a newline. A text longer than the room kept is cut.
    void print_line() const;

    // The kept texts as they were said (each begins with a line end).
    const char *kept() const { return text_; }

private:
    Mode mode_;
    size_t used_ = 0;
    char text_[3 * 4096 + 1024];  // room for three long file names and the words around them
};

// The size of a file that holds exactly what `header` announces: the point
// data's start and every announced record, in 64-bit arithmetic.
inline uint64_t announced_size(const LAS12Header &header) {
    return uint64_t{header.OffsetToData} +
           uint64_t{header.NumberOfPointReturns} * header.PointDataRecordLength;
}

// What a file must hold after its header.
enum class Records {
    announced,  // every record that the header announces (more may follow)
    present,    // any number of records: the header's count is what is being repaired
};

// The one check of a header's layout against the size of its file, in 64-bit
// arithmetic: the point data begins at or after the 227-byte header and at or
// before the end of the file, and with `Records::announced` the file holds
// every record that the header announces. False after saying why.
bool check_layout(const char *filename, const LAS12Header &header, uint64_t fileSize, Records need,
                  Reasons &why);

// Says that `filename` holds only `held` of the `count` records that its
// header announces.
void report_ended_early(const char *filename, uint64_t held, uint32_t count, Reasons &why);

// A LAS file as the validator judged it, still open.
struct OpenedLas {
    korvana_platform::File file;         // open for reading
    korvana_platform::FileFacts facts;   // what `file` was when it was judged
    LAS12Header header{};                // its first 227 bytes, read once through `file`
    int16_t lasType = LAS_TYPE_FAILURE;  // what check_las() returns for it
};

// How a command validates a LAS file that it goes on to read: check_las(),
// with its texts and its file type code in `las.lasType`, decided on the
// header that it leaves in `las.header`, read through the descriptor that it
// leaves open in `las.file` (so the file used is the file validated, whatever
// happens to its name meanwhile); then the whole header, and the layout check
// with `need`. True for a file type code from 1 to 8 that passes them all;
// false after saying why (nothing is said for a file type code of 0).
bool open_las(const char *filename, OpenedLas &las, Records need, Reasons &why);
bool open_las(const char *filename, OpenedLas &las, Records need);  // printed

// Says that `filename` is a LAS 1.0 or 1.1 file with point data format 2 or
// 3, which check_las() knows but does not support (its file type code 0).
void report_unsupported(const char *filename, Reasons &why);

// Whether `filename` is a LAS file that the library processes and holds
// exactly what its header announces: no record missing, no byte after the
// last one. False after saying why. What `lasrefresh --check` reports and
// what the survey runner asks of every output.
bool check_complete(const char *filename, Reasons &why);

// Prints that reading `filename` failed with `error` (an errno value).
void report_read_failure(const char *filename, int error);
void report_read_failure(const char *filename, int error, Reasons &why);

// Prints that the file under `filename` is no longer the one that was
// checked, and that nothing was written.
void report_changed(const char *filename);

// Prints that the file `filename` changed while it was being read (its size
// or its change stamps are not what they were when it was validated), and
// that nothing was written.
void report_changed_while_read(const char *filename);

// Where the scan of a header refresh starts its running extremes of the raw
// coordinates.
enum class StartingExtremes {
    // update_header()'s: -2147483646 and 2147483646 for X and Y, one inside
    // the 32-bit limits, and -10000000 and 10000000 for Z. When every record
    // lies beyond one of them, that value reaches the header.
    inset,
    // The 32-bit limits, so that the header gets the records' own extremes.
    limits,
};

enum class Refresh {
    updated,      // the header has been rewritten; nothing was printed
    failed,       // the reason has been printed
    unsupported,  // check_las() returned 0 (LAS 1.0/1.1, format 2 or 3): nothing printed
};

// The header statistics refresh of update_header(), one scan for both kinds
// of starting extremes (a file without records gets all six bounds 0, as a
// new header has, with either), without the completion text and without ending the
// process.
Refresh refresh(const char *filename, StartingExtremes start);

// update_header() without ending the process: 0 after the header was
// rewritten and the completion text printed, -1 after a failure (whose
// message has been printed).
int update_header_status(const char *filename);

}  // namespace korvana_internal

#endif  // KORVANA_LIDAR_INTERNAL_H

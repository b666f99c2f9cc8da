// File checks, the LAS validator, the message table and the banner.
//
// Built with hidden visibility, without exceptions and RTTI: nothing here may
// need the C++ runtime, since C programs link the static library with the C
// compiler alone.

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Korvana_LiDAR.h"
#include "Korvana_LiDAR_internal.h"
#include "platform.h"

namespace {

using korvana_platform::File;
using korvana_platform::FileFacts;
using korvana_platform::FileKind;

// A version or format number inside a message, in decimal: 0 to 9 print as
// the digit alone, and a number of two or three digits in full (rather than
// as the character 48 + value, which gives ':' for 10).
unsigned number(uint8_t value) {
    return value;
}

using korvana_internal::Reasons;

int16_t file_access(const char *filename, int &error, Reasons &why) {
    if (!korvana_platform::open_for_reading(filename, error).is_open()) {
        why.say("Unable to open file %s in file_access()\n", filename);
        return -1;
    }
    return 0;
}

int16_t check_file_extension(const char *filename, const char *extension, Reasons &why) {
    const size_t n = strlen(filename);
    if (n <= 4) {
        why.say("\nFile name (%s) is too short\n", filename);
        return -1;
    }
    if (filename[n - 4] != '.') {
        why.say("\nExtension of file %s should be preceeded by a dot (.)\n", filename);
        return -1;
    }
    // An extension that is not exactly three characters long never matches.
    if (strcmp(filename + n - 3, extension) == 0) return 0;
    why.say("\nFile extension of %s is not .%s\n", filename, extension);
    return -1;
}

void error_msg(int32_t i, const char *text, Reasons &why) {
    switch (i) {
    case 1:
        why.say("\nFile %s does NOT exist\n", text);
        break;
    case 2:
        why.say("\nFile %s already exists\n", text);
        break;
    case 3:
        why.say("\nSame file name (%s) has been specified twice\n", text);
        break;
    default:
        break;
    }
}

}  // namespace

int16_t file_access(const char *filename) {
    int error = 0;
    Reasons printed;
    return file_access(filename, error, printed);
}

int16_t check_file_extension(const char *filename, const char *extension) {
    Reasons printed;
    return check_file_extension(filename, extension, printed);
}

void error_msg(int32_t i, const char *text) {
    Reasons printed;
    error_msg(i, text, printed);
}

namespace {

// The validator's decision on the first `got` bytes of a file, with its
// reasons.
int16_t decide(const char *filename, const unsigned char *head, size_t got, Reasons &why) {
    const auto holds = [got](size_t offset, size_t width) { return got >= offset + width; };
    const auto not_las = [filename, &why] {
        why.say("\n%s is not a valid .las file\n\n", filename);
        return static_cast<int16_t>(LAS_TYPE_FAILURE);
    };

    if (!holds(0, 4) || memcmp(head, "LASF", 4) != 0) return not_las();

    if (!holds(offsetof(LAS12Header, VersionMajor), 1)) return not_las();
    const uint8_t versionMajor = head[offsetof(LAS12Header, VersionMajor)];
    if (versionMajor != 1) {
        why.say("\nCannot handle las files of version %u.x\n", number(versionMajor));
        return LAS_TYPE_FAILURE;
    }

    if (!holds(offsetof(LAS12Header, VersionMinor), 1)) return not_las();
    const uint8_t versionMinor = head[offsetof(LAS12Header, VersionMinor)];
    if (versionMinor > 2) {
        why.say("\nCannot handle las files of version %u.%u\n", number(versionMajor),
                number(versionMinor));
        return LAS_TYPE_FAILURE;
    }

    if (!holds(offsetof(LAS12Header, PointDataFormatID), 1)) return not_las();
    const uint8_t format = head[offsetof(LAS12Header, PointDataFormatID)];
    if (format > 3) {
        why.say("\nPointDataFormatID in %s is %u. Only 0, 1, 2, or 3 is accepted\n", filename,
                number(format));
        return LAS_TYPE_FAILURE;
    }

    if (!holds(offsetof(LAS12Header, PointDataRecordLength), 2)) return not_las();
    uint16_t recordLength = 0;
    memcpy(&recordLength, head + offsetof(LAS12Header, PointDataRecordLength), 2);

    // LAS 1.0 and 1.1 know formats 2 and 3 only as an unsupported type.
    if (versionMinor < 2 && format >= 2) return LAS_TYPE_UNSUPPORTED;

    if (recordLength != korvana_internal::recordLengthOfFormat[format]) {
        why.say("\nData format of %s (%u) is incompatible with Length of Data Record (%d)\n",
                filename, number(format), static_cast<int>(recordLength));
        return LAS_TYPE_FAILURE;
    }
    // Codes 1-2 for LAS 1.0, 3-4 for 1.1, 5-8 for 1.2.
    return static_cast<int16_t>(1 + 2 * versionMinor + format);
}

// check_las() with the file left open in `file`, what it is in `facts`, and
// its first `got` bytes, up to a whole header, in `head`: the decision is
// made on the very bytes that the caller goes on with.
int16_t validate(const char *filename, File &file, FileFacts &facts,
                 unsigned char (&head)[sizeof(LAS12Header)], size_t &got, Reasons &why) {
    got = 0;
    int error = 0;
    if (file_access(filename, error, why) != 0) {
        // Only a missing file is said not to exist; any other failure (no
        // permission, an I/O error) is named as the system names it.
        if (error == ENOENT) {
            error_msg(1, filename, why);
        } else {
            korvana_internal::report_read_failure(filename, error, why);
        }
        return LAS_TYPE_FAILURE;
    }
    if (check_file_extension(filename, "las", why) != 0) return LAS_TYPE_FAILURE;

    file = korvana_platform::open_for_reading(filename, error);
    if (!file.is_open()) {
        why.say("\nCannot open binary file %s for reading: %s\n\n", filename, strerror(error));
        return LAS_TYPE_FAILURE;
    }
    if ((error = file.facts(facts)) != 0) {
        korvana_internal::report_read_failure(filename, error, why);
        return LAS_TYPE_FAILURE;
    }
    // A folder opens for reading like a file, but cannot be read as one.
    if (facts.kind == FileKind::Directory) {
        korvana_internal::report_read_failure(filename, EISDIR, why);
        return LAS_TYPE_FAILURE;
    }
    // Any other file that is not a regular file (a FIFO, a device) is no LAS
    // file that can be processed: it is judged on no bytes.
    if (facts.kind == FileKind::Regular) {
        const int64_t n = file.read_at(head, sizeof head, 0);
        if (n < 0) {
            korvana_internal::report_read_failure(filename, errno, why);
            return LAS_TYPE_FAILURE;
        }
        got = static_cast<size_t>(n);
    }
    return decide(filename, head, got, why);
}

}  // namespace

int16_t check_las(const char *filename) {
    File file;
    FileFacts facts;
    unsigned char head[sizeof(LAS12Header)];
    size_t got = 0;
    Reasons printed;
    return validate(filename, file, facts, head, got, printed);
}

void korvana_internal::report_ended_early(const char *filename, uint64_t held, uint32_t count,
                                          Reasons &why) {
    why.say(
        "\nFile %s ends early: it holds %llu of the %u point records that its header announces\n",
        filename, static_cast<unsigned long long>(held), count);
}

bool korvana_internal::check_layout(const char *filename, const LAS12Header &header,
                                    uint64_t fileSize, Records need, Reasons &why) {
    constexpr uint32_t headerBytes = sizeof(LAS12Header);
    const uint32_t offsetToData = header.OffsetToData;
    if (offsetToData < headerBytes) {
        why.say("\nOffsetToData of %s (%u) lies inside its %u-byte header\n", filename,
                offsetToData, headerBytes);
        return false;
    }
    if (fileSize < offsetToData) {
        why.say("\nFile %s ends at byte %llu, before its point data at byte %u\n", filename,
                static_cast<unsigned long long>(fileSize), offsetToData);
        return false;
    }
    if (need == Records::present) return true;
    // The validator has matched the record length with the point format: it
    // is not 0.
    const uint32_t count = header.NumberOfPointReturns;
    const uint64_t held = (fileSize - offsetToData) / header.PointDataRecordLength;
    if (held < count) {
        report_ended_early(filename, held, count, why);
        return false;
    }
    return true;
}

bool korvana_internal::open_las(const char *filename, OpenedLas &las, Records need, Reasons &why) {
    unsigned char head[sizeof(LAS12Header)];
    size_t got = 0;
    las.lasType = validate(filename, las.file, las.facts, head, got, why);
    if (las.lasType < LAS_TYPE_10_FORMAT0 || las.lasType > LAS_TYPE_12_FORMAT3) return false;
    if (got < sizeof head) {
        why.say("\nFile %s ends inside its header: %zu of %zu bytes\n", filename, got, sizeof head);
        return false;
    }
    memcpy(&las.header, head, sizeof head);
    return check_layout(filename, las.header, las.facts.size, need, why);
}

bool korvana_internal::open_las(const char *filename, OpenedLas &las, Records need) {
    Reasons printed;
    return open_las(filename, las, need, printed);
}

void korvana_internal::report_unsupported(const char *filename, Reasons &why) {
    why.say("\nCannot handle %s: a LAS 1.0 or 1.1 file with point data format 2 or 3\n", filename);
}

bool korvana_internal::check_complete(const char *filename, Reasons &why) {
    OpenedLas las;
    if (!open_las(filename, las, Records::announced, why)) {
        if (las.lasType == LAS_TYPE_UNSUPPORTED) report_unsupported(filename, why);
        return false;
    }
    const uint64_t announced = announced_size(las.header);
    if (las.facts.size != announced) {
        why.say("\nFile %s is longer than its header announces: %llu bytes, %llu expected\n",
                filename, static_cast<unsigned long long>(las.facts.size),
                static_cast<unsigned long long>(announced));
        return false;
    }
    return true;
}

void korvana_internal::report_read_failure(const char *filename, int error, Reasons &why) {
    why.say("\nFailed to read %s: %s\n", filename, strerror(error));
}

void korvana_internal::report_read_failure(const char *filename, int error) {
    Reasons printed;
    report_read_failure(filename, error, printed);
}

void korvana_internal::Reasons::say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (mode_ == Mode::print) {
        vprintf(format, args);
    } else if (used_ + 1 < sizeof text_) {
        const size_t room = sizeof text_ - used_;
        const int n = vsnprintf(text_ + used_, room, format, args);
        if (n > 0) used_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    }
    va_end(args);
}

void korvana_internal::Reasons::print_line() const {
    const char *separator = "";
    for (const char *line = text_; *line != '\0';) {
        const size_t n = strcspn(line, "\n");
        if (n > 0) {
            printf("%s%.*s", separator, static_cast<int>(n), line);
            separator = "; ";
        }
        line += n;
        if (*line == '\n') ++line;
    }
    printf("\n");
}

void korvana_internal::report_changed(const char *filename) {
    printf(
        "\nFile %s was replaced by another file while it was being opened. Nothing was "
        "written; run again once nothing else is changing it\n",
        filename);
}

void korvana_internal::report_changed_while_read(const char *filename) {
    printf(
        "\nFile %s changed while it was being read. Nothing was written; run again once "
        "nothing else is changing it\n",
        filename);
}

void credits(void) {
    printf("\nKorvana LiDAR Utilities");
    printf("\n\nDeveloped and maintained by the Korvana LiDAR team");
    printf("\nKorvana Geospatial Tools Group");
    printf("\n12 Baseline Road, Meridian Town 00000");
    printf("\n\n** No warranty regarding script behavior is given or implied **");
    printf("\n** Acknowledging the author's efforts ensures script updates and availability **\n");
}

// The header statistics refresh: point counts by return and bounds recomputed
// from the records, and the header rewritten in place.
//
// Built with hidden visibility, without exceptions and RTTI: nothing here may
// need the C++ runtime, since C programs link the static library with the C
// compiler alone. Memory comes from malloc.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Korvana_LiDAR.h"
#include "Korvana_LiDAR_internal.h"
#include "platform.h"

namespace {

using korvana_platform::File;
using korvana_platform::FileFacts;

// Releases what malloc gave, for std::unique_ptr.
struct FreeMemory {
    void operator()(void *memory) const { free(memory); }
};

// Point records stream through one buffer of this size, rounded down to whole
// records, so that memory use does not depend on the size of the file.
constexpr size_t scanBlockBytes = size_t{1} << 20;

// Running state of one scan.
struct RecordTally {
    int32_t maxX, minX, maxY, minY, maxZ, minZ;
    uint64_t records = 0;
    uint64_t byReturnNumber[8] = {};  // index: bitfield & 7
};

// update_header()'s extremes start inside the 32-bit range (and within ten
// million for Z) rather than at its limits: callers rely on these very
// values, which is what a file without records ends up with.
RecordTally starting_tally(korvana_internal::StartingExtremes start) {
    if (start == korvana_internal::StartingExtremes::inset) {
        return {-2147483646, 2147483646, -2147483646, 2147483646, -10000000, 10000000};
    }
    return {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX};
}

// Tallies `count` records of `recordLength` bytes, a constant so that the
// loop strides by a known amount. Plain comparisons and counters. The return
// numbers are counted in four sets, record k in set k % 4: most records have
// the same return number, and one set would make each increment wait for the
// one before. On a 400 MB format-0 file already in memory the refresh took
// 0.120 s with one set and 0.098 s with four; the earlier build, with eight
// 8-bit counters packed in a word and a check of four coordinates at once in
// vector types, 0.075 s. Once the file is read from disk, none of this shows.
template <size_t recordLength>
void tally_records(const unsigned char *block, size_t count, RecordTally &t) {
    int32_t maxX = t.maxX, minX = t.minX, maxY = t.maxY, minY = t.minY, maxZ = t.maxZ,
            minZ = t.minZ;
    uint64_t counts[4][8] = {};
    size_t k = 0;
    for (const unsigned char *r = block, *end = block + count * recordLength; r != end;
         r += recordLength, ++k) {
        int32_t X, Y, Z;
        memcpy(&X, r, 4);
        memcpy(&Y, r + 4, 4);
        memcpy(&Z, r + 8, 4);
        if (maxX < X) maxX = X;
        if (minX > X) minX = X;
        if (maxY < Y) maxY = Y;
        if (minY > Y) minY = Y;
        if (maxZ < Z) maxZ = Z;
        if (minZ > Z) minZ = Z;
        ++counts[k % 4][r[offsetof(LAS12fm0, bitfield)] & 7];
    }
    for (size_t n = 0; n < 8; ++n)
        t.byReturnNumber[n] += counts[0][n] + counts[1][n] + counts[2][n] + counts[3][n];
    t.maxX = maxX, t.minX = minX, t.maxY = maxY, t.minY = minY, t.maxZ = maxZ, t.minZ = minZ;
    t.records += count;
}

void tally(const unsigned char *block, size_t count, size_t recordLength, RecordTally &t) {
    korvana_internal::with_record_length(recordLength, [&](auto length) {
        tally_records<decltype(length)::value>(block, count, t);
    });
}

// Scans every complete record from `offset` on into `t`. False after
// printing why the file could not be read.
bool scan_records(const File &file, uint64_t offset, size_t recordLength, const char *filename,
                  RecordTally &t) {
    const size_t blockBytes = scanBlockBytes / recordLength * recordLength;
    const std::unique_ptr<unsigned char, FreeMemory> block(
        static_cast<unsigned char *>(malloc(blockBytes)));
    if (!block) {
        printf("\nCannot allocate memory for storing a record of information from %s\n", filename);
        return false;
    }
    file.expect_sequential_reads();
    for (;;) {
        const int64_t got = file.read_at(block.get(), blockBytes, offset);
        if (got < 0) {
            korvana_internal::report_read_failure(filename, errno);
            return false;
        }
        // A short block is the end of the file; a fragment after the last
        // complete record is not a record.
        tally(block.get(), static_cast<size_t>(got) / recordLength, recordLength, t);
        if (static_cast<size_t>(got) < blockBytes) return true;
        offset += blockBytes;
    }
}

// Everything but the final exit: returns false after printing why, having
// released what it holds, so that the caller only has to end the process.
// `las` is the file as validated; the header written back is the one the
// validator judged, patched.
bool refresh_header(const char *filename, korvana_internal::OpenedLas &las,
                    korvana_internal::StartingExtremes start) {
    // Opened by name a second time, for writing: it must still be the file
    // that was validated, not one swapped in meanwhile (a symbolic link to
    // some other file, say).
    int error = 0;
    File file = korvana_platform::open_for_update(filename, error);
    if (!file.is_open()) {
        printf("\nCannot open binary file %s for header update: %s\n\n", filename, strerror(error));
        return false;
    }
    FileFacts opened;
    if ((error = file.facts(opened)) != 0) {
        korvana_internal::report_read_failure(filename, error);
        return false;
    }
    if (opened.identity != las.facts.identity) {
        korvana_internal::report_changed(filename);
        return false;
    }
    las.file.close();
    LAS12Header header = las.header;

    // The validator has matched the record length with the point format.
    RecordTally t = starting_tally(start);
    if (!scan_records(file, header.OffsetToData, header.PointDataRecordLength, filename, t)) {
        return false;
    }
    // Counts from a file that was written meanwhile would describe neither
    // version of it.
    FileFacts scanned;
    if ((error = file.facts(scanned)) != 0) {
        korvana_internal::report_read_failure(filename, error);
        return false;
    }
    if (!korvana_platform::same_version(las.facts, scanned)) {
        korvana_internal::report_changed_while_read(filename);
        return false;
    }

    // The counters are 32 bits wide in the header.
    header.NumberOfPointReturns = static_cast<uint32_t>(t.records);
    uint32_t byReturn[5];
    for (size_t k = 0; k < 5; ++k) byReturn[k] = static_cast<uint32_t>(t.byReturnNumber[k + 1]);
    memcpy(
        reinterpret_cast<unsigned char *>(&header) + offsetof(LAS12Header, NumberOfPointsByReturn),
        byReturn, sizeof byReturn);

    // Product and sum are rounded separately (the build never fuses them).
    const double XScaleFactor = header.XScaleFactor, XOffset = header.XOffset;
    const double YScaleFactor = header.YScaleFactor, YOffset = header.YOffset;
    const double ZScaleFactor = header.ZScaleFactor, ZOffset = header.ZOffset;
    // A file without records has no extent: all six bounds 0, whichever
    // starting extremes the scan took.
    if (t.records == 0) {
        header.MaxX = header.MinX = header.MaxY = header.MinY = header.MaxZ = header.MinZ = 0.0;
    } else {
        header.MaxX = t.maxX * XScaleFactor + XOffset;
        header.MinX = t.minX * XScaleFactor + XOffset;
        header.MaxY = t.maxY * YScaleFactor + YOffset;
        header.MinY = t.minY * YScaleFactor + YOffset;
        header.MaxZ = t.maxZ * ZScaleFactor + ZOffset;
        header.MinZ = t.minZ * ZScaleFactor + ZOffset;
    }

    // Synced, so that the file says what it holds from here on, a power cut
    // included.
    if ((error = file.write_at(&header, sizeof header, 0)) != 0 ||
        (error = file.sync_data()) != 0) {
        printf("\nFailed to write %s: %s\n", filename, strerror(error));
        return false;
    }
    if ((error = file.close()) != 0) {
        printf("\nFailed to close %s: %s\n", filename, strerror(error));
        return false;
    }
    return true;
}

}  // namespace

korvana_internal::Refresh korvana_internal::refresh(const char *filename, StartingExtremes start) {
    // The validator has said why it refused the file; 0 needs no words.
    // The header's own count is what gets repaired: the file may hold more or
    // fewer records than it announces.
    OpenedLas las;
    if (!open_las(filename, las, Records::present)) {
        return las.lasType == LAS_TYPE_UNSUPPORTED ? Refresh::unsupported : Refresh::failed;
    }
    return refresh_header(filename, las, start) ? Refresh::updated : Refresh::failed;
}

int korvana_internal::update_header_status(const char *filename) {
    if (refresh(filename, StartingExtremes::inset) != Refresh::updated) return -1;
    printf("\rHeader of file %s has been updated    ", filename);
    return 0;
}

void update_header(const char *filename) {
    if (korvana_internal::update_header_status(filename) != 0) exit(-1);
}

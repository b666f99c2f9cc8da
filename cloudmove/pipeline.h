// Reading, moving and writing the point records, a block at a time on two
// threads.
#ifndef CLOUDMOVE_PIPELINE_H
#define CLOUDMOVE_PIPELINE_H

#include <cstddef>
#include <cstdint>

#include "files.h"
#include "progress.h"
#include "transform.h"

// Why the records stopped before the last one.
struct Failure {
    enum class Kind { None, ReadError, EndedEarly, BadCoordinate, WriteError };
    Kind kind = Kind::None;
    int error = 0;        // ReadError, WriteError: the errno value
    uint64_t record = 0;  // EndedEarly: whole records read; BadCoordinate: the record, from 0
    BadCoordinate bad{};  // BadCoordinate
};

// The number of a block of records, from 0; noBlock for none.
inline constexpr uint64_t noBlock = UINT64_MAX;

// The bounds that one thread found over the blocks it moved, in increasing
// block order, and for each bound the block that last moved it.
struct FoundBounds {
    Bounds bounds;
    uint64_t XminAt = noBlock, XmaxAt = noBlock, YminAt = noBlock, YmaxAt = noBlock;

    // Takes in what another thread found over other blocks. The result is
    // what comparing the records of both one by one in file order gives: of
    // two bounds, the one further out; of two equal ones (-0 and +0), the
    // one found in the earlier block.
    void merge(const FoundBounds &other);
};

// What moving the records came to.
struct RecordsMoved {
    Failure failure;  // Kind::None when every record was moved and written
    Bounds bounds;    // of every record, when rotating and nothing failed
};

// Where the records are and where they go: `count` records of `recordLength`
// bytes, from `dataOffset` in the input to the same offset in the output.
struct RecordLayout {
    uint32_t count;
    size_t recordLength;
    uint64_t dataOffset;
};

// The threads that move the records, the calling one included; each has a
// buffer of its own.
inline constexpr unsigned moverThreads = 2;

// Reads, moves and writes the records in blocks of `bufferBytes` (whole
// records). Each thread takes the next block still to do, reads it into its
// own buffer (`storage` holds `moverThreads` of them), moves it there and
// writes it at its own offset in the output: a block never leaves the cache
// of the processor that read it, no thread waits for another, and while one
// waits on the file system the other can move. Blocks may reach the output
// out of order; the output is committed only once all are written. The
// calling thread also shows `progress`.
//
// The result is that of moving the records one by one in file order: the
// failure reported is the one of the first record that fails, and the bounds
// are those that comparing the records one by one gives (of -0 and +0, the
// first met stays). After a failure, no block after the failed one is
// started.
//
// If no other thread can be started, the calling thread does every block.
RecordsMoved move_records(const Input &in, const Output &out, const Transform &t, bool rotating,
                          const RecordLayout &layout, unsigned char *storage, size_t bufferBytes,
                          Progress &progress);

#endif  // CLOUDMOVE_PIPELINE_H

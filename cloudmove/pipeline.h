// Reading, moving and writing the point records, a block at a time on two
// threads.
#ifndef CLOUDMOVE_PIPELINE_H
#define CLOUDMOVE_PIPELINE_H

#include <atomic>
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

// What moving the records came to.
struct RecordsMoved {
    Failure failure;  // Kind::None when every record was moved and written
    Bounds bounds;    // of every record, when rotating and nothing failed
};

// The threads that move the records, the calling one included; each has a
// buffer of its own.
inline constexpr unsigned moverThreads = 2;

// The number of a block of records, from 0; noBlock for none.
inline constexpr uint64_t noBlock = UINT64_MAX;

// Which thread moves which block of records, what each thread found, and
// what one pass over the records in file order makes of it: the failure of
// the first block that failed, and the bounds that comparing the records one
// by one gives (of two equal bounds, -0 and +0, the one met first). Every
// choice that depends on the order in which the threads take and finish
// their blocks is made here, so that a test can play any such order through.
//
// Each thread works in a lane of its own (0 to moverThreads - 1): it takes a
// block, moves it, and says that it moved it or that it failed. take() may
// be called from any thread; the other calls about a lane from that lane's
// thread only; result() once every lane is done.
class BlockLedger {
public:
    explicit BlockLedger(uint64_t blocks) : blocks_(blocks) {}
    BlockLedger(const BlockLedger &) = delete;
    BlockLedger &operator=(const BlockLedger &) = delete;

    // The next block for `lane` to move, or noBlock when none is left or a
    // block before it is known to have failed. Blocks are handed out in
    // increasing order, so each lane takes its own in increasing order.
    uint64_t take(unsigned lane);

    // What the lane's blocks so far have moved the bounds to: moving its
    // next block starts from a copy of them.
    const Bounds &bounds(unsigned lane) const { return lanes_[lane].bounds; }

    // The lane's block was moved and written; `found` is bounds(lane) with
    // the block's records taken in.
    void moved(unsigned lane, const Bounds &found);

    // The lane's block failed; the lane takes no further block.
    void failed(unsigned lane, const Failure &failure);

    RecordsMoved result() const;

private:
    struct Lane {
        uint64_t block = noBlock;  // the one taken last
        // A bound of `bounds` changes only together with its entry here (the
        // block that moved it last), and only to a value strictly beyond it:
        // of two equal values the first one met stays in the lane.
        Bounds bounds;
        uint64_t movedAt[4] = {noBlock, noBlock, noBlock, noBlock};  // Xmin, Xmax, Ymin, Ymax
        uint64_t failedBlock = noBlock;
        Failure failure;
    };

    const uint64_t blocks_;
    std::atomic<uint64_t> next_{0};               // the next block to hand out
    std::atomic<uint64_t> firstFailed_{noBlock};  // the first block known to have failed
    Lane lanes_[moverThreads];
};

// Where the records are and where they go: `count` records of `recordLength`
// bytes, from `dataOffset` in the input to the same offset in the output.
struct RecordLayout {
    uint64_t count;
    size_t recordLength;
    uint64_t dataOffset;
};

// Reads, moves and writes the records in blocks of `bufferBytes` (whole
// records). Each thread takes the next block still to do, reads it into its
// own buffer (`storage` holds `moverThreads` of them), moves it there and
// writes it at its own offset in the output: a block never leaves the cache
// of the processor that read it, no thread waits for another, and while one
// waits on the file system the other can move. Blocks may reach the output
// out of order; the output is committed only once all are written. The
// calling thread also shows `progress`.
//
// The result is that of moving the records one by one in file order (see
// BlockLedger): the failure reported is the one of the first record that
// fails, and the bounds are those that comparing the records one by one
// gives. Once a block is known to have failed, no block after it is started;
// one that another thread had already started is finished.
//
// If no other thread can be started, the calling thread does every block.
RecordsMoved move_records(const Input &in, const Output &out, const Transform &t, bool rotating,
                          const RecordLayout &layout, unsigned char *storage, size_t bufferBytes,
                          Progress &progress);

#endif  // CLOUDMOVE_PIPELINE_H

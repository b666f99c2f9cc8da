#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

// The four bounds, and which way each moves.
struct Side {
    double Bounds::*bound;
    bool lower;  // moves down (a minimum)
};
constexpr Side sides[4] = {
    {&Bounds::Xmin, true}, {&Bounds::Xmax, false}, {&Bounds::Ymin, true}, {&Bounds::Ymax, false}};

bool beyond(double value, double bound, bool lower) {
    return lower ? value < bound : value > bound;
}

class Mover {
public:
    Mover(const Input &in, const Output &out, const Transform &t, bool rotating,
          const RecordLayout &layout, size_t bufferBytes)
        : in_(in),
          out_(out),
          t_(t),
          rotating_(rotating),
          layout_(layout),
          perBlock_(bufferBytes / layout.recordLength),
          ledger_(layout.count / perBlock_ + (layout.count % perBlock_ != 0 ? 1 : 0)) {}

    // Takes blocks until none is left or one fails; `progress` is shown only
    // when given (by the calling thread).
    void work(unsigned lane, unsigned char *buffer, Progress *progress) {
        for (uint64_t block; (block = ledger_.take(lane)) != noBlock;) {
            Bounds found = ledger_.bounds(lane);
            const Failure failure = do_block(block, found, buffer);
            if (failure.kind != Failure::Kind::None) {
                ledger_.failed(lane, failure);
                return;
            }
            ledger_.moved(lane, found);
            if (progress) progress->show(written_.load(std::memory_order_relaxed));
        }
    }

    RecordsMoved result() const { return ledger_.result(); }

private:
    Failure do_block(uint64_t block, Bounds &found, unsigned char *buffer) {
        const size_t length = layout_.recordLength;
        const uint64_t first = block * perBlock_;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(perBlock_, layout_.count - first));
        const uint64_t offset = layout_.dataOffset + first * length;
        const int64_t got = in_.read_at(buffer, n * length, offset);
        if (got < 0) return {Failure::Kind::ReadError, errno, first, {}};
        if (static_cast<uint64_t>(got) < n * length)
            return {Failure::Kind::EndedEarly, 0, first + static_cast<uint64_t>(got) / length, {}};
        BadCoordinate bad{};
        const size_t done = transform_records(buffer, n, length, t_, rotating_, found, bad);
        if (done < n) return {Failure::Kind::BadCoordinate, 0, first + done, bad};
        if (const int error = out_.write_at(buffer, n * length, offset))
            return {Failure::Kind::WriteError, error, 0, {}};
        written_.fetch_add(n * length, std::memory_order_relaxed);
        return {};
    }

    const Input &in_;
    const Output &out_;
    const Transform t_;
    const bool rotating_;
    const RecordLayout layout_;
    const uint64_t perBlock_;
    BlockLedger ledger_;
    std::atomic<uint64_t> written_{0};  // bytes, for the progress line
};

}  // namespace

uint64_t BlockLedger::take(unsigned lane) {
    // Each lane asks at most once past the last block: next_ never wraps.
    const uint64_t block = next_.fetch_add(1, std::memory_order_relaxed);
    if (block >= blocks_ || block >= firstFailed_.load(std::memory_order_relaxed)) return noBlock;
    lanes_[lane].block = block;
    return block;
}

void BlockLedger::moved(unsigned lane, const Bounds &found) {
    Lane &l = lanes_[lane];
    for (int k = 0; k < 4; ++k) {
        const Side &side = sides[k];
        if (beyond(found.*side.bound, l.bounds.*side.bound, side.lower)) {
            l.bounds.*side.bound = found.*side.bound;
            l.movedAt[k] = l.block;
        }
    }
}

void BlockLedger::failed(unsigned lane, const Failure &failure) {
    Lane &l = lanes_[lane];
    l.failedBlock = l.block;
    l.failure = failure;
    // Blocks after this one need not be started.
    uint64_t first = firstFailed_.load(std::memory_order_relaxed);
    while (l.block < first && !firstFailed_.compare_exchange_weak(first, l.block)) {
    }
}

RecordsMoved BlockLedger::result() const {
    RecordsMoved result;
    // Every block before the first failed one was taken and moved: a lane
    // stops only at a failure, and blocks before a failed one are never
    // turned away.
    const Lane *firstFailure = nullptr;
    for (const Lane &l : lanes_) {
        if (l.failedBlock != noBlock &&
            (firstFailure == nullptr || l.failedBlock < firstFailure->failedBlock))
            firstFailure = &l;
    }
    if (firstFailure != nullptr) {
        result.failure = firstFailure->failure;
        return result;
    }
    // Of the lanes' bounds, the one further out; of equal ones, the one that
    // the earlier block set, as one pass in file order would meet it first.
    for (int k = 0; k < 4; ++k) {
        const Side &side = sides[k];
        const Lane *from = &lanes_[0];
        for (const Lane &l : lanes_) {
            const double value = l.bounds.*side.bound, kept = from->bounds.*side.bound;
            if (beyond(value, kept, side.lower) ||
                (value == kept && l.movedAt[k] < from->movedAt[k]))
                from = &l;
        }
        result.bounds.*side.bound = from->bounds.*side.bound;
    }
    return result;
}

RecordsMoved move_records(const Input &in, const Output &out, const Transform &t, bool rotating,
                          const RecordLayout &layout, unsigned char *storage, size_t bufferBytes,
                          Progress &progress) {
    Mover mover(in, out, t, rotating, layout, bufferBytes);
    std::thread others[moverThreads - 1];
    for (unsigned lane = 1; lane < moverThreads; ++lane) {
        try {
            others[lane - 1] =
                std::thread([&, lane] { mover.work(lane, storage + lane * bufferBytes, nullptr); });
        } catch (...) {
            // No thread (std::system_error) or no memory for one
            // (std::bad_alloc): the threads there are do every block.
            break;
        }
    }
    mover.work(0, storage, &progress);
    for (std::thread &other : others) {
        if (other.joinable()) other.join();
    }
    return mover.result();
}

#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace {

// One thread's part of the work.
struct Share {
    FoundBounds found;
    uint64_t failedBlock = noBlock;
    Failure failure;
};

void merge_bound(double &bound, uint64_t &at, double other, uint64_t otherAt, bool lower) {
    const bool beyond = lower ? other < bound : other > bound;
    if (beyond || (other == bound && otherAt < at)) {
        bound = other;
        at = otherAt;
    }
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
          blocks_((uint64_t{layout.count} + perBlock_ - 1) / perBlock_) {}

    // Takes blocks until none is left or one fails; `progress` is shown only
    // when given (by the calling thread).
    void work(Share &share, unsigned char *buffer, Progress *progress) {
        for (;;) {
            const uint64_t block = next_.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks_ || block >= stopAt_.load(std::memory_order_relaxed)) return;
            const Failure failure = do_block(block, share.found, buffer);
            if (failure.kind != Failure::Kind::None) {
                share.failedBlock = block;
                share.failure = failure;
                // Blocks after this one need not be started.
                uint64_t stop = stopAt_.load(std::memory_order_relaxed);
                while (block < stop && !stopAt_.compare_exchange_weak(stop, block)) {
                }
                return;
            }
            if (progress) progress->show(written_.load(std::memory_order_relaxed));
        }
    }

private:
    Failure do_block(uint64_t block, FoundBounds &found, unsigned char *buffer) {
        const size_t length = layout_.recordLength;
        const uint64_t first = block * perBlock_;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(perBlock_, layout_.count - first));
        const uint64_t offset = layout_.dataOffset + first * length;
        const int64_t got = in_.read_at(buffer, n * length, offset);
        if (got < 0) return {Failure::Kind::ReadError, errno, first, {}};
        if (static_cast<uint64_t>(got) < n * length)
            return {Failure::Kind::EndedEarly, 0, first + static_cast<uint64_t>(got) / length, {}};
        const Bounds before = found.bounds;
        BadCoordinate bad{};
        const size_t done = transform_records(buffer, n, length, t_, rotating_, found.bounds, bad);
        if (done < n) return {Failure::Kind::BadCoordinate, 0, first + done, bad};
        // A bound moves only to a value strictly beyond it.
        if (found.bounds.Xmin < before.Xmin) found.XminAt = block;
        if (found.bounds.Xmax > before.Xmax) found.XmaxAt = block;
        if (found.bounds.Ymin < before.Ymin) found.YminAt = block;
        if (found.bounds.Ymax > before.Ymax) found.YmaxAt = block;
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
    const uint64_t blocks_;
    std::atomic<uint64_t> next_{0};          // the next block to take
    std::atomic<uint64_t> stopAt_{noBlock};  // the first block known to fail
    std::atomic<uint64_t> written_{0};       // bytes, for the progress line
};

}  // namespace

void FoundBounds::merge(const FoundBounds &other) {
    merge_bound(bounds.Xmin, XminAt, other.bounds.Xmin, other.XminAt, true);
    merge_bound(bounds.Xmax, XmaxAt, other.bounds.Xmax, other.XmaxAt, false);
    merge_bound(bounds.Ymin, YminAt, other.bounds.Ymin, other.YminAt, true);
    merge_bound(bounds.Ymax, YmaxAt, other.bounds.Ymax, other.YmaxAt, false);
}

RecordsMoved move_records(const Input &in, const Output &out, const Transform &t, bool rotating,
                          const RecordLayout &layout, unsigned char *storage, size_t bufferBytes,
                          Progress &progress) {
    Mover mover(in, out, t, rotating, layout, bufferBytes);
    Share shares[moverThreads];
    std::thread others[moverThreads - 1];
    for (unsigned k = 1; k < moverThreads; ++k) {
        try {
            others[k - 1] =
                std::thread([&, k] { mover.work(shares[k], storage + k * bufferBytes, nullptr); });
        } catch (const std::system_error &) {
            break;  // the threads there are do every block
        }
    }
    mover.work(shares[0], storage, &progress);
    for (std::thread &other : others) {
        if (other.joinable()) other.join();
    }

    RecordsMoved result;
    const Share *failed = std::min_element(
        std::begin(shares), std::end(shares),
        [](const Share &a, const Share &b) { return a.failedBlock < b.failedBlock; });
    if (failed->failedBlock != noBlock) {
        result.failure = failed->failure;
        return result;
    }
    FoundBounds all = shares[0].found;
    for (unsigned k = 1; k < moverThreads; ++k) all.merge(shares[k].found);
    result.bounds = all.bounds;
    return result;
}

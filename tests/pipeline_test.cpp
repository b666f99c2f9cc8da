// The order of blocks in cloudmove's record pipeline, played through step by
// step: which lane takes which block, in which order the lanes finish them,
// and what the run then reports. The threads of a real run meet these
// orders only by chance; here each one is written out.

#include "pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace {

// One step of an interleaving.
struct Step {
    enum class Action { Take, Moved, Failed };
    unsigned lane;
    Action action;
    uint64_t block = 0;  // Take: the block that the lane must get (noBlock: none)
    Bounds found{};      // Moved: the extremes of the block's moved points
    Failure failure{};   // Failed
};

Step take(unsigned lane, uint64_t block) {
    return {lane, Step::Action::Take, block};
}

// Every point of the block moved to (v, v).
Step moved(unsigned lane, double v) {
    return {lane, Step::Action::Moved, 0, Bounds{v, v, v, v}};
}

Step failed(unsigned lane, const Failure &failure) {
    return {lane, Step::Action::Failed, 0, {}, failure};
}

std::string name(const Step &s) {
    static const char *const actions[] = {"take", "moved", "failed"};
    return "lane " + std::to_string(s.lane) + " " + actions[static_cast<int>(s.action)];
}

// Plays `steps` on a ledger of `blocks` blocks, as the lanes' threads would.
RecordsMoved play(uint64_t blocks, const std::vector<Step> &steps) {
    BlockLedger ledger(blocks);
    int index = 0;
    for (const Step &s : steps) {
        const std::string where = "step " + std::to_string(index++) + ", " + name(s);
        switch (s.action) {
        case Step::Action::Take:
            EXPECT_EQ(ledger.take(s.lane), s.block) << where;
            break;
        case Step::Action::Moved: {
            // What transform_records does: the lane's bounds so far, with the
            // block's points taken in where they lie strictly beyond.
            Bounds found = ledger.bounds(s.lane);
            if (s.found.Xmin < found.Xmin) found.Xmin = s.found.Xmin;
            if (s.found.Xmax > found.Xmax) found.Xmax = s.found.Xmax;
            if (s.found.Ymin < found.Ymin) found.Ymin = s.found.Ymin;
            if (s.found.Ymax > found.Ymax) found.Ymax = s.found.Ymax;
            ledger.moved(s.lane, found);
            break;
        }
        case Step::Action::Failed:
            ledger.failed(s.lane, s.failure);
            break;
        }
    }
    return ledger.result();
}

const Failure writeError{Failure::Kind::WriteError, ENOSPC, 0, {}};
const Failure readError{Failure::Kind::ReadError, EIO, 100, {}};
const Failure endedEarly{Failure::Kind::EndedEarly, 0, 310, {}};
const Failure badCoordinate{Failure::Kind::BadCoordinate, 0, 130, {'Y', 3e9}};

// Whatever the lanes meet first, the run reports the failure of the first
// block that failed, and a lane turns away every block after a failed one.
TEST(BlockLedger, TheFirstFailedBlockDecides) {
    struct Case {
        const char *what;
        uint64_t blocks;
        std::vector<Step> steps;
        Failure expected;
    };
    const Case cases[] = {
        {"a write error in block 2 (lane 0), then a bad coordinate in block 1 (lane 1)",
         4,
         {take(0, 0), take(1, 1), moved(0, 1), take(0, 2), failed(0, writeError),
          failed(1, badCoordinate)},
         badCoordinate},
        {"the same with the lanes the other way round",
         4,
         {take(1, 0), take(0, 1), moved(1, 1), take(1, 2), failed(1, writeError),
          failed(0, badCoordinate)},
         badCoordinate},
        {"the earlier block's failure reported first: the later one's block is never started",
         4,
         {take(0, 0), take(1, 1), failed(1, badCoordinate), moved(0, 1), take(0, noBlock)},
         badCoordinate},
        {"a read error in block 0 (lane 1) after lane 0 finished blocks 1 and 2",
         5,
         {take(1, 0), take(0, 1), moved(0, 1), take(0, 2), moved(0, 1), take(0, 3),
          failed(0, endedEarly), failed(1, readError)},
         readError},
        {"a file that ends early in its last block",
         3,
         {take(0, 0), take(1, 1), moved(1, 1), take(1, 2), moved(0, 1), take(0, noBlock),
          failed(1, endedEarly)},
         endedEarly},
        {"nothing fails",
         3,
         {take(0, 0), take(1, 1), moved(1, 1), take(1, 2), moved(1, 1), take(1, noBlock),
          moved(0, 1), take(0, noBlock)},
         Failure{}},
    };
    for (const Case &c : cases) {
        const RecordsMoved result = play(c.blocks, c.steps);
        EXPECT_EQ(result.failure.kind, c.expected.kind) << c.what;
        EXPECT_EQ(result.failure.error, c.expected.error) << c.what;
        EXPECT_EQ(result.failure.record, c.expected.record) << c.what;
        EXPECT_EQ(result.failure.bad.axis, c.expected.bad.axis) << c.what;
    }
}

// -0 and +0 compare equal: of the two, the bounds keep the one that one pass
// in file order meets first, that of the earlier block, in whichever lane
// it was and whichever lane finished first.
TEST(BlockLedger, EqualBoundsKeepTheEarlierBlocks) {
    for (const double first : {-0.0, 0.0}) {
        const double second = -first;
        for (const unsigned earlierLane : {0u, 1u}) {
            const unsigned laterLane = 1 - earlierLane;
            for (const bool earlierFinishesFirst : {true, false}) {
                std::vector<Step> steps{take(earlierLane, 0), take(laterLane, 1)};
                if (earlierFinishesFirst) {
                    steps.push_back(moved(earlierLane, first));
                    steps.push_back(moved(laterLane, second));
                } else {
                    steps.push_back(moved(laterLane, second));
                    steps.push_back(moved(earlierLane, first));
                }
                const RecordsMoved result = play(2, steps);
                const std::string what =
                    std::string("block 0 ") + (std::signbit(first) ? "-0" : "+0") + " in lane " +
                    std::to_string(earlierLane) +
                    (earlierFinishesFirst ? ", finished first" : ", finished last");
                ASSERT_EQ(result.failure.kind, Failure::Kind::None) << what;
                for (const double bound : {result.bounds.Xmin, result.bounds.Xmax,
                                           result.bounds.Ymin, result.bounds.Ymax}) {
                    EXPECT_EQ(bound, 0.0) << what;
                    EXPECT_EQ(std::signbit(bound), std::signbit(first)) << what;
                }
            }
        }
    }
}

// Longer runs: what counts is the block that moved a lane's bound last, and
// within a lane an equal value never replaces a bound.
TEST(BlockLedger, BoundsAreThoseOfOnePassInFileOrder) {
    struct Case {
        const char *what;
        uint64_t blocks;
        std::vector<Step> steps;
        double min, max;  // X and Y alike, as the points lie on the diagonal
    };
    const Case cases[] = {
        {"lane 0: 5 in block 0, +0 in block 4; lane 1: 7 in block 1, -0 in block 3",
         6,
         {take(0, 0), take(1, 1), moved(0, 5), take(0, 2), moved(1, 7), take(1, 3), moved(0, 5),
          take(0, 4), moved(1, -0.0), take(1, 5), moved(0, 0.0), take(0, noBlock), moved(1, 1),
          take(1, noBlock)},
         -0.0,
         7},
        {"lane 1: +0 in block 1, -0 in blocks 2 and 3; lane 0: 3 in block 0",
         4,
         {take(0, 0), take(1, 1), moved(1, 0.0), take(1, 2), moved(1, -0.0), take(1, 3),
          moved(0, 3), take(0, noBlock), moved(1, -0.0), take(1, noBlock)},
         0.0,
         3},
        {"further out wins, whatever its block: -0 in block 0, -1e-300 in block 2",
         3,
         {take(1, 0), take(0, 1), moved(0, 2), take(0, 2), moved(0, -1e-300), take(0, noBlock),
          moved(1, -0.0), take(1, noBlock)},
         -1e-300,
         2},
    };
    for (const Case &c : cases) {
        const RecordsMoved result = play(c.blocks, c.steps);
        ASSERT_EQ(result.failure.kind, Failure::Kind::None) << c.what;
        for (const double bound : {result.bounds.Xmin, result.bounds.Ymin}) {
            EXPECT_EQ(bound, c.min) << c.what;
            EXPECT_EQ(std::signbit(bound), std::signbit(c.min)) << c.what;
        }
        EXPECT_EQ(result.bounds.Xmax, c.max) << c.what;
        EXPECT_EQ(result.bounds.Ymax, c.max) << c.what;
    }
}

// A lane that found nothing keeps the starting bounds, which a file without
// records reports.
TEST(BlockLedger, NoBlocks) {
    const RecordsMoved result = play(0, {take(0, noBlock), take(1, noBlock)});
    EXPECT_EQ(result.failure.kind, Failure::Kind::None);
    EXPECT_EQ(result.bounds.Xmin, 1e13);
    EXPECT_EQ(result.bounds.Xmax, -1e13);
    EXPECT_EQ(result.bounds.Ymin, 1e13);
    EXPECT_EQ(result.bounds.Ymax, -1e13);
}

}  // namespace

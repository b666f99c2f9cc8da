#include "transform.h"

#include <algorithm>
#include <cstring>

#include "Korvana_LiDAR_internal.h"

namespace {

struct Moved {
    double newX, newY;  // moved real coordinates
    double qX, qY, qZ;  // new stored values before truncation
};

// Every step is one IEEE double operation in the order written, and the build
// forbids fused multiply-add: vectorised and scalar code give the same bits.
// The same steps run for an angle of 0 (c = 1, s = 0): the centre is still
// subtracted and added back, and 0 times a NaN is still NaN.
inline Moved move_point(int32_t X, int32_t Y, int32_t Z, const Transform &t) {
    const double oldX = (X * t.XScaleFactor) + t.XOffset;
    const double oldY = (Y * t.YScaleFactor) + t.YOffset;
    const double dx = oldX - t.rotCenterX;
    const double dy = oldY - t.rotCenterY;
    const double newX = ((t.c * dx + t.rotCenterX) + t.s * dy) + t.transX;
    const double newY = ((-t.s * dx + t.rotCenterY) + t.c * dy) + t.transY;
    const double oldZ = (Z * t.ZScaleFactor) + t.ZOffset;
    const double newZ = oldZ + t.transZ;
    return {newX, newY, (newX - t.XOffset) / t.XScaleFactor, (newY - t.YOffset) / t.YScaleFactor,
            (newZ - t.ZOffset) / t.ZScaleFactor};
}

// Whether truncating q toward zero gives a signed 32-bit integer: q lies
// strictly between -2^31 - 1 and 2^31. False for NaN.
inline bool fits(double q) {
    return (q > -2147483649.0) & (q < 2147483648.0);
}

// Truncation toward zero, not rounding: 28.9999 gives 28, -28.9999 gives -28.
// A quotient that does not fit is replaced first, since converting it would
// be undefined; the caller refuses such a record anyway.
inline int32_t truncated(double q, bool fit) {
    return static_cast<int32_t>(fit ? q : 0.0);
}

// Records are moved a chunk at a time: the first sixteen bytes of each are
// copied into an array small enough to stay in the processor's cache, moved
// there by plain loops that the compiler vectorises, and copied back.
constexpr size_t chunk = 512;

// The first sixteen bytes of a record (every point data format has more), as
// two 64-bit words: one copy of sixteen bytes takes a record's X, Y and Z in
// and out, where three copies of four bytes each way cost about as much as
// the arithmetic itself. Whole words keep the compiler's view of the array
// simple: two interleaved 64-bit lanes, which it separates and joins with a
// few shuffles. The machine is little-endian (the library requires it), so
// the first field of each pair is the word's low half.
struct Head {
    uint64_t xy;  // X, then Y
    uint64_t zr;  // Z, then the four bytes after it, which stay
};

inline int32_t low_half(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word));
}

inline int32_t high_half(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
}

inline uint64_t halves(int32_t low, int32_t high) {
    return uint64_t{static_cast<uint32_t>(low)} | (uint64_t{static_cast<uint32_t>(high)} << 32);
}

struct Chunk {
    Head head[chunk];
    double newX[chunk], newY[chunk];  // moved real X and Y, for the bounds
};

// GCC builds the two loops below for several instruction sets, and the
// program takes the best one that the machine has when it starts (2.5 times
// as fast as the baseline build with AVX2, 3.5 times with AVX-512). Only
// pointers and scalars cross these functions' edges, so all variants share
// one calling convention, whatever the optimisation level, and they give the
// same bits. Other compilers and targets, GCC where the loader cannot choose
// (without glibc's indirect functions), and a build that already targets
// AVX2 or more (-march=native, where the variants could not take in the
// inline helpers built for that machine) build each loop once.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__) && \
    !defined(__AVX2__)
#define MULTIVERSIONED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define MULTIVERSIONED
#endif

// Moves the first `n` heads. False when a new coordinate does not fit (its
// slot then holds 0). The arrays never overlap; saying so lets clang
// vectorise the loop, which it otherwise cannot prove safe.
MULTIVERSIONED bool move_chunk(Head *__restrict head, double *__restrict newX,
                               double *__restrict newY, size_t n, const Transform &t) {
    unsigned allFit = 1;
    for (size_t k = 0; k < n; ++k) {
        const Head h = head[k];
        const Moved m = move_point(low_half(h.xy), high_half(h.xy), low_half(h.zr), t);
        const bool fx = fits(m.qX), fy = fits(m.qY), fz = fits(m.qZ);
        allFit &= static_cast<unsigned>(fx & fy & fz);
        head[k] = {halves(truncated(m.qX, fx), truncated(m.qY, fy)),
                   halves(truncated(m.qZ, fz), high_half(h.zr))};
        newX[k] = m.newX;
        newY[k] = m.newY;
    }
    return allFit != 0;
}

// Whether the moved real X and Y of the first `n` points of `c` all lie
// within the bounds `b`, so that none of them can move a bound. Once the
// bounds have grown to the cloud's extent, most chunks stop here.
MULTIVERSIONED bool within(const Chunk &c, size_t n, const Bounds &b) {
    unsigned outside = 0;
    for (size_t k = 0; k < n; ++k) {
        outside |= static_cast<unsigned>((c.newX[k] < b.Xmin) | (c.newX[k] > b.Xmax) |
                                         (c.newY[k] < b.Ymin) | (c.newY[k] > b.Ymax));
    }
    return outside == 0;
}

// Takes the moved real X and Y of the first `n` points of `c` into the bounds
// one by one, in record order: a value replaces a bound only when it lies
// strictly beyond it, so of -0 and +0 the first one met stays.
void take_bounds(const Chunk &c, size_t n, Bounds &b) {
    double Xmin = b.Xmin, Xmax = b.Xmax, Ymin = b.Ymin, Ymax = b.Ymax;
    for (size_t k = 0; k < n; ++k) {
        if (c.newX[k] < Xmin) Xmin = c.newX[k];
        if (c.newX[k] > Xmax) Xmax = c.newX[k];
        if (c.newY[k] < Ymin) Ymin = c.newY[k];
        if (c.newY[k] > Ymax) Ymax = c.newY[k];
    }
    b = {Xmin, Xmax, Ymin, Ymax};
}

// The first of the `n` records at `records` with a coordinate that does not fit.
template <size_t Length>
size_t first_bad(const unsigned char *records, size_t n, const Transform &t, BadCoordinate &bad) {
    for (size_t k = 0; k < n; ++k) {
        int32_t X, Y, Z;
        memcpy(&X, records + k * Length, 4);
        memcpy(&Y, records + k * Length + 4, 4);
        memcpy(&Z, records + k * Length + 8, 4);
        const Moved m = move_point(X, Y, Z, t);
        if (!fits(m.qX))
            bad = {'X', m.qX};
        else if (!fits(m.qY))
            bad = {'Y', m.qY};
        else if (!fits(m.qZ))
            bad = {'Z', m.qZ};
        else
            continue;
        return k;
    }
    return n;
}

// The record length is a constant of each instantiation, so that the loops
// stride by a known amount.
template <size_t Length>
size_t transform_fixed_length(unsigned char *block, size_t count, const Transform &t, bool rotating,
                              Bounds &bounds, BadCoordinate &bad) {
    static_assert(Length > sizeof(Head));
    Chunk c;
    for (size_t base = 0; base < count; base += chunk) {
        const size_t n = std::min(chunk, count - base);
        unsigned char *records = block + base * Length;
        for (size_t k = 0; k < n; ++k) memcpy(&c.head[k], records + k * Length, sizeof(Head));
        if (!move_chunk(c.head, c.newX, c.newY, n, t))
            return base + first_bad<Length>(records, n, t, bad);
        if (rotating && !within(c, n, bounds)) take_bounds(c, n, bounds);
        for (size_t k = 0; k < n; ++k) memcpy(records + k * Length, &c.head[k], sizeof(Head));
    }
    return count;
}

}  // namespace

size_t transform_records(unsigned char *block, size_t count, size_t recordLength,
                         const Transform &t, bool rotating, Bounds &bounds, BadCoordinate &bad) {
    return korvana_internal::with_record_length(recordLength, [&](auto length) {
        return transform_fixed_length<decltype(length)::value>(block, count, t, rotating, bounds,
                                                               bad);
    });
}

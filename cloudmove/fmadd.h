// A fused multiply-add made of plain double operations, for the sine and
// cosine of trig.h.
#ifndef CLOUDMOVE_FMADD_H
#define CLOUDMOVE_FMADD_H

#include <bit>
#include <cstdint>

namespace trig {

namespace fmadd_detail {

struct Pair {
    double hi, lo;  // hi + lo, exactly
};

// a + b = s + e exactly (Knuth's two-sum).
inline Pair two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a * b = p + e exactly (Dekker's product, halves made by Veltkamp's split).
inline Pair two_product(double a, double b) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    const double ca = split * a, cb = split * b;
    const double ah = ca - (ca - a), bh = cb - (cb - b);
    const double al = a - ah, bl = b - bh;
    const double p = a * b;
    return {p, (((ah * bh - p) + ah * bl) + al * bh) + al * bl};
}

// a + b rounded to odd: the exact sum when it is a double, otherwise whichever
// of the two doubles around it has an odd last bit.
inline double add_rounding_to_odd(double a, double b) {
    const Pair s = two_sum(a, b);
    uint64_t bits = std::bit_cast<uint64_t>(s.hi);
    // A rounded sum is never 0 unless it is exact, so s.hi has a sign here.
    if (s.lo != 0 && (bits & 1) == 0) bits = (s.lo > 0) == (s.hi > 0) ? bits + 1 : bits - 1;
    return std::bit_cast<double>(bits);
}

}  // namespace fmadd_detail

// a * b + c rounded once, to the nearest double (ties to even): what std::fma
// returns, from + - * alone, so that no C library's fma is involved (the
// MinGW-w64 10 one, for instance, misses the last bit for about a quarter of
// all arguments). The algorithm is proved by S. Boldo and G. Melquiond,
// "Emulation of FMA and correctly rounded sums: proved algorithms using
// rounding to odd", IEEE Transactions on Computers 57(4), 2008: the product
// as an exact sum uh + ul, c + uh as an exact sum th + tl, then th plus tl + ul
// rounded to odd.
//
// It needs a build without contraction (-ffp-contract=off), and arguments
// with which no partial product overflows or loses bits to underflow: |a|, |b|
// and |c| below 2^500, and a * b zero or at least 2^-960 in magnitude. The
// sine and cosine stay far inside: over 10^8 arguments of theirs, no operand
// was above 2^53 and no product but zero below 2^-190.
inline double fmadd(double a, double b, double c) {
    using namespace fmadd_detail;
    // A zero product: its sign decides the sign of a zero result.
    if (a * b == 0) return a * b + c;
    const Pair u = two_product(a, b);
    const Pair t = two_sum(c, u.hi);
    return t.hi + add_rounding_to_odd(t.lo, u.lo);
}

}  // namespace trig

#endif  // CLOUDMOVE_FMADD_H

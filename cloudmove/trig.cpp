// Correctly rounded sine and cosine in fixed-point integer arithmetic.
//
// The method, for a double x = m * 2^e (m an integer below 2^53):
//
// 1. Exact argument reduction (Payne and Hanek): y = x * 2/pi modulo 4, with
//    F bits after the binary point, from the bits of 2/pi that matter at this
//    exponent (those that give multiples of 4 are skipped, and the product is
//    carried 53 bits further than kept). x = (q + f) * pi/2 with q = y rounded
//    to an integer and |f| <= 1/2, and r = |f| * pi/2 <= pi/4.
// 2. sin(x) and cos(x) are +-sin(r) or +-cos(r), by q and the sign of f; the
//    one needed is summed from its Taylor series, in F-bit fixed point.
// 3. Ziv's rounding test: with u = 2^-F, the sum V is within E = (3K + 8) u
//    of the exact value (K the terms summed; the bound is derived above
//    `reduce` and `series`). If V - E and V + E round to the same double, so
//    does the exact value. If not, everything is done again with twice the
//    bits.
//
// Every step is on unsigned integers (32-bit limbs, 64-bit products): nothing
// depends on how a compiler or a CPU does floating-point arithmetic.
//
// At the first precision, 256 bits, the result is decided unless the exact
// value lies within about 2^-185 of its size of a point halfway between two
// doubles (the smallest |r| of any double is about 2^-61, Kahan and McDonald's
// 6381956970095103 * 2^797). The published hardest cases to round (Lefevre
// and Muller's among them) come within about 2^-120, and an argument comes
// within 2^-185 with a chance of about 2^-130: the second precision is a
// safety net that no known argument reaches. Should even the last precision
// leave the rounding undecided, the process ends with a message naming the
// argument: a result that might be one unit off is never returned.

#include "trig.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace trig {

namespace detail {

const uint64_t twoOverPi[twoOverPiWords] = {
    0xa2f9836e4e441529, 0xfc2757d1f534ddc0, 0xdb6295993c439041, 0xfe5163abdebbc561,
    0xb7246e3a424dd2e0, 0x06492eea09d1921c, 0xfe1deb1cb129a73e, 0xe88235f52ebb4484,
    0xe99c7026b45f7e41, 0x3991d639835339f4, 0x9c845f8bbdf9283b, 0x1ff897ffde05980f,
    0xef2f118b5a0a6d1f, 0x6d367ecf27cb09b7, 0x4f463f669e5fea2d, 0x7527bac7ebe5f17b,
    0x3d0739f78a5292ea, 0x6bfb5fb11f8d5d08, 0x56033046fc7b6bab, 0xf0cfbc209af4361d,
    0xa9e391615ee61b08, 0x6599855f14a06840, 0x8dffd8804d732731, 0x06061556ca73a8c9,
    0x60e27bc08c6b47c4,
};

const uint64_t halfPiFraction[halfPiWords] = {
    0x921fb54442d18469, 0x898cc51701b839a2, 0x52049c1114cf98e8, 0x04177d4c76273644,
    0xa29410f31c6809bb, 0xdf2a33679a748636, 0x605614dbe4be286e, 0x9fc26adadaa3848b,
};

}  // namespace detail

namespace {

using detail::firstPrecision;
using detail::lastPrecision;

// A fixed-point number of n 32-bit limbs, least significant first: the last
// one is the integer part, the n - 1 others hold F = 32 (n - 1) bits after the
// binary point. Sums and differences are modulo 2^32n.
constexpr int maxLimbs = lastPrecision / 32 + 1;
struct Fixed {
    uint32_t limb[maxLimbs] = {};
};

Fixed one(int n) {
    Fixed v;
    v.limb[n - 1] = 1;
    return v;
}

bool is_zero(const Fixed &a, int n) {
    for (int i = 0; i < n; ++i)
        if (a.limb[i] != 0) return false;
    return true;
}

void add(Fixed &a, const Fixed &b, int n) {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t{a.limb[i]} + b.limb[i] + carry;
        a.limb[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
}

void subtract(Fixed &a, const Fixed &b, int n) {
    uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
        const uint64_t difference = uint64_t{a.limb[i]} - b.limb[i] - borrow;
        a.limb[i] = static_cast<uint32_t>(difference);
        borrow = difference >> 63;
    }
}

// Whether a < b, both taken as unsigned.
bool less(const Fixed &a, const Fixed &b, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
    return false;
}

// a * b truncated to F bits after the point (error below one unit of the
// last limb), for a * b below 2^32.
Fixed multiply(const Fixed &a, const Fixed &b, int n) {
    uint32_t product[2 * maxLimbs] = {};
    for (int i = 0; i < n; ++i) {
        if (a.limb[i] == 0) continue;  // the terms of a series lose their high limbs
        uint64_t carry = 0;
        for (int j = 0; j < n; ++j) {
            // at most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1
            const uint64_t t = uint64_t{a.limb[i]} * b.limb[j] + product[i + j] + carry;
            product[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        product[i + n] = static_cast<uint32_t>(carry);
    }
    Fixed result;
    for (int k = 0; k < n; ++k) result.limb[k] = product[k + n - 1];
    return result;
}

// a / d truncated (error below one unit of the last limb).
void divide(Fixed &a, uint32_t d, int n) {
    uint64_t remainder = 0;
    for (int i = n - 1; i >= 0; --i) {
        if (remainder == 0 && a.limb[i] == 0) continue;
        const uint64_t current = (remainder << 32) | a.limb[i];
        a.limb[i] = static_cast<uint32_t>(current / d);
        remainder = current % d;
    }
}

// Bits first to first + 31 after the binary point of 2/pi, the first one
// most significant.
uint32_t two_over_pi_bits(int first) {
    const int index = first - 1;
    const int word = index / 64, offset = index % 64;
    uint64_t bits = detail::twoOverPi[word] << offset;
    if (offset > 32) bits |= detail::twoOverPi[word + 1] >> (64 - offset);
    return static_cast<uint32_t>(bits >> 32);
}

// pi/2 truncated to F bits after the point (error below one unit).
Fixed half_pi(int n) {
    Fixed v = one(n);
    for (int k = 0; k < n - 1; ++k) {
        const int chunk = n - 2 - k;  // 32-bit chunks from the binary point on
        const uint64_t word = detail::halfPiFraction[chunk / 2];
        v.limb[k] = static_cast<uint32_t>(chunk % 2 == 0 ? word >> 32 : word);
    }
    return v;
}

// 32 bits of the integer `limbs` (least significant limb first) from bit
// `position` on; bits beyond its `count` limbs are zero.
uint32_t bits_at(const uint32_t *limbs, int count, int position) {
    const int index = position / 32, offset = position % 32;
    const uint64_t low = index < count ? limbs[index] : 0;
    const uint64_t high = index + 1 < count ? limbs[index + 1] : 0;
    return static_cast<uint32_t>(((high << 32) | low) >> offset);
}

// What the reduction of an argument gives.
struct Reduced {
    Fixed r;        // |f| * pi/2, in [0, pi/4] but for a few units
    unsigned q;     // the quadrant, 0 to 3
    bool negative;  // whether f < 0
};

// x = m * 2^e >= 2^-27, with m < 2^53 (and so e >= -80).
// With u = 2^-F, the returned r is within 5 u of the exact |f| * pi/2:
// - the bits of 2/pi beyond those taken, times x, are below 2^53 * 2^-sh <= u
//   (sh >= 53 is how far the product is carried beyond F bits), and the bits
//   of the product below u are dropped: y lies within 2 u below x * 2/pi
//   modulo 4, and so does f within 2 u of the exact one;
// - pi/2 is taken to F bits (|f| <= 1/2 times its error, below u / 2) and
//   the product |f| * pi/2 truncated (below u), while the 2 u of f grow to
//   pi u: in all 1.5 u + 3.15 u < 5 u.
Reduced reduce(uint64_t m, int e, int n) {
    const int F = 32 * (n - 1);
    // 2/pi = A 2^-s + G 2^-(s + len) + tail: for e >= 2, A is taken with
    // s = e - 2 and m 2^e A 2^-s = 4 m A is a multiple of 4, which drops out.
    const int s = e >= 2 ? e - 2 : 0;
    const int up = e - s;  // m 2^e G 2^-(s + len) = m G 2^(up - len)
    const int len = (F + up + 53 + 31) / 32 * 32;
    const int sh = len - F - up;  // y 2^F = m G 2^-sh, sh >= 53
    const int gLimbs = len / 32;  // s + len <= 969 + 576 < 1600 bits

    uint32_t product[(lastPrecision + 86) / 32 + 2] = {};  // len <= F + 86
    const uint32_t mLimbs[2] = {static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32)};
    for (int k = 0; k < gLimbs; ++k) {
        // limb k of G: bits s + len - 32 k - 31 to s + len - 32 k of 2/pi
        const uint32_t g = two_over_pi_bits(s + len - 32 * k - 31);
        uint64_t carry = 0;
        for (int j = 0; j < 2; ++j) {
            const uint64_t t = uint64_t{g} * mLimbs[j] + product[k + j] + carry;
            product[k + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        for (int j = k + 2; carry != 0; ++j) {
            const uint64_t t = uint64_t{product[j]} + carry;
            product[j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    Fixed y;
    for (int k = 0; k < n; ++k) y.limb[k] = bits_at(product, gLimbs + 2, sh + 32 * k);

    // q = y rounded to the nearest integer (modulo 4), f = y - q.
    const bool roundsUp = (y.limb[n - 2] >> 31) != 0;
    Reduced reduced;
    reduced.q = (y.limb[n - 1] + (roundsUp ? 1u : 0u)) & 3;
    reduced.negative = roundsUp;
    y.limb[n - 1] = 0;
    if (roundsUp) {
        // |f| = 1 - the fraction
        Fixed fraction = y;
        y = one(n);
        subtract(y, fraction, n);
    }
    reduced.r = multiply(y, half_pi(n), n);
    return reduced;
}

// sin(r) or cos(r) from their Taylor series, for 0 <= r <= pi/4 (but for a
// few units), and in `terms` how many terms after the first were summed.
//
// Term j is r^(2j+1)/(2j+1)! (sine) or r^2j/(2j)! (cosine), computed as term
// j - 1 times r^2 (truncated, error below u) divided by d = (2j)(2j+1) or
// (2j-1)(2j) (truncated, below u). Every term is at most 1 and r^2 < 0.62, so
// a term's error is at most (0.62 e' + u + u) / d + u <= 0.31 e' + 2 u, e'
// being the previous term's: never 2.9 u, since the first term is exact.
// The sum stops at the first term that truncates to 0, and the rest of the
// series (alternating, its terms decreasing) is smaller than the exact value
// of that term, below 2.9 u. With the 5 u of r (sin and cos change by at most
// as much as their argument), V is within (2.9 K + 2.9 + 5) u < (3 K + 8) u
// of the exact value.
Fixed series(const Fixed &r, bool cosine, int n, int &terms) {
    const Fixed r2 = multiply(r, r, n);
    Fixed term = cosine ? one(n) : r;
    Fixed sum = term;
    terms = 0;
    for (uint32_t k = cosine ? 1 : 2;; k += 2) {
        term = multiply(term, r2, n);
        divide(term, k * (k + 1), n);
        if (is_zero(term, n)) break;
        ++terms;
        if (terms % 2 == 1)
            subtract(sum, term, n);
        else
            add(sum, term, n);
    }
    return sum;
}

uint64_t errorUnits(int terms) {
    return 3 * static_cast<uint64_t>(terms) + 8;
}

// Whether a >= 2^-64: whether its integer limb or the two limbs after the
// binary point hold a bit. (F >= 64, so n >= 3.)
bool at_least_two_to_minus_64(const Fixed &a, int n) {
    return (a.limb[n - 1] | a.limb[n - 2] | a.limb[n - 3]) != 0;
}

// The bits of the double nearest to a (0 < a < 2^32; ties to even, though
// none occurs), as a positive number. a >= 2^-F, far from the subnormals and
// the overflow.
uint64_t nearest(const Fixed &a, int n) {
    const int F = 32 * (n - 1);
    int top = n - 1;
    while (a.limb[top] == 0) --top;  // a > 0: stops at limb 0 at the latest
    const int lead = 32 * top + (31 - std::countl_zero(a.limb[top]));  // its leading bit
    // bits lead - 63 to lead, and whether any below them is set
    const int low = lead - 63;
    uint64_t window;
    bool sticky = false;
    if (low >= 0) {
        window = (uint64_t{bits_at(a.limb, n, low + 32)} << 32) | bits_at(a.limb, n, low);
        for (int i = 0; i < low / 32; ++i) sticky = sticky || a.limb[i] != 0;
        sticky = sticky || (a.limb[low / 32] & ((uint32_t{1} << (low % 32)) - 1)) != 0;
    } else {
        window = ((uint64_t{a.limb[1]} << 32) | a.limb[0]) << -low;  // a < 2^63
    }
    uint64_t mantissa = window >> 11;  // 53 bits
    const bool roundBit = ((window >> 10) & 1) != 0;
    sticky = sticky || (window & 0x3ff) != 0;
    int exponent = lead - F;  // the value is mantissa 2^(exponent - 52)
    if (roundBit && (sticky || (mantissa & 1) != 0)) {
        ++mantissa;
        if (mantissa == uint64_t{1} << 53) {
            mantissa >>= 1;
            ++exponent;
        }
    }
    return (static_cast<uint64_t>(exponent + 1023) << 52) | (mantissa & ((uint64_t{1} << 52) - 1));
}

constexpr uint64_t signBit = uint64_t{1} << 63;

// Ends the process: what the sine or cosine of x came to at F bits breaks a
// bound that the method relies on. Never returns a value that may be wrong.
[[noreturn]] void fail(double x, bool cosine, int F, const char *what) {
    fprintf(stderr, "\nThe correctly rounded %s of %a (%.17g): %s at %d bits\n",
            cosine ? "cosine" : "sine", x, x, what, F);
    fflush(stderr);
    abort();
}

}  // namespace

namespace detail {

double evaluate(double x, bool cosine, int precision, int *precisionUsed, int last) {
    if (precisionUsed) *precisionUsed = 0;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t magnitude = bits & ~signBit;
    const int biased = static_cast<int>(magnitude >> 52);
    if (biased == 0x7ff) return std::numeric_limits<double>::quiet_NaN();
    // For 0 < |x| < 2^-26, sin x lies between x - x^3/6 and x, and x^3/6 is
    // below half the gap from |x| down to the next double: the nearest is x.
    // For |x| < 2^-27, cos x lies between 1 - x^2/2 and 1, and x^2/2 < 2^-55
    // is below half the gap from 1 down to the next double: the nearest is 1.
    if (!cosine && biased < 1023 - 26) return x;
    if (cosine && biased < 1023 - 27) return 1.0;

    const uint64_t m = (magnitude & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const int e = biased - 1075;
    for (int F = precision;; F *= 2) {
        if (F > last) F = last;
        const int n = F / 32 + 1;
        const Reduced reduced = reduce(m, e, n);
        // cos t = sin(t + pi/2): the cosine is the sine one quadrant on.
        const unsigned q = (reduced.q + (cosine ? 1 : 0)) & 3;
        const bool useCosine = (q & 1) != 0;
        bool negative = (q & 2) != 0;
        if (!useCosine && reduced.negative) negative = !negative;
        if (!cosine && (bits & signBit) != 0) negative = !negative;

        int terms = 0;
        const Fixed value = series(reduced.r, useCosine, n, terms);
        // The reduction bound: r > 2^-61 for every double (see the top), so
        // sin r and cos r, and the value within a few units of them, are
        // above 2^-64, and nearest() never runs past limb 0.
        if (!at_least_two_to_minus_64(value, n)) fail(x, cosine, F, "below 2^-64 after reduction");
        Fixed error;
        const uint64_t units = errorUnits(terms);
        error.limb[0] = static_cast<uint32_t>(units);
        error.limb[1] = static_cast<uint32_t>(units >> 32);
        Fixed low = value, high = value;
        subtract(low, error, n);
        add(high, error, n);
        // nearest(low) only once low = value - error is known to be > 0.
        const bool decided = less(error, value, n) && nearest(low, n) == nearest(high, n);
        if (decided) {
            if (precisionUsed) *precisionUsed = F;
            return std::bit_cast<double>(nearest(value, n) | (negative ? signBit : 0));
        }
        if (F == last) fail(x, cosine, F, "rounding not decided");
    }
}

}  // namespace detail

double sine(double x) {
    return detail::evaluate(x, false, detail::firstPrecision);
}

double cosine(double x) {
    return detail::evaluate(x, true, detail::firstPrecision);
}

}  // namespace trig

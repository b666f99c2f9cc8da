// Sine and cosine, correctly rounded: the double nearest to the exact value.
//
// Every moved coordinate and the header's bounds depend on the exact bits of
// cos(theta) and sin(theta), and C libraries do not agree on them (one of
// them even picks one of two builds by CPU). Correct rounding is the one
// definition that any platform can meet bit for bit: these two functions
// compute in integer arithmetic only, so their results depend on no CPU,
// compiler, optimisation level or C library. The exact value is never a
// double or halfway between two (the sine and cosine of a nonzero rational
// number are transcendental), so "nearest" is never a tie.
//
// They never guess: should the last precision that they try leave the
// rounding undecided (no known argument comes near that), they end the
// process with a message on standard error naming the argument (abort).
//
// Neither touches errno or the floating-point exception flags.
#ifndef CLOUDMOVE_TRIG_H
#define CLOUDMOVE_TRIG_H

#include <cstdint>

namespace trig {

// sin(x), x in radians: -0 for -0, NaN for an infinity or a NaN. It is odd:
// sine(-x) is -sine(x) for every x.
double sine(double x);

// cos(x), x in radians: NaN for an infinity or a NaN.
double cosine(double x);

// The workings, for the tests.
namespace detail {

// Bits 1 to 1600 after the binary point of 2/pi, 64 to a word, the first
// word first and each word's most significant bit first.
inline constexpr int twoOverPiWords = 25;
extern const uint64_t twoOverPi[twoOverPiWords];

// Bits 1 to 512 after the binary point of pi/2 (= 1.5707...), likewise.
inline constexpr int halfPiWords = 8;
extern const uint64_t halfPiFraction[halfPiWords];

// The fixed-point precisions tried one after the other, in bits after the
// binary point: sine and cosine start with the first.
inline constexpr int firstPrecision = 256;
inline constexpr int lastPrecision = 512;

// sine(x) (or cosine(x)) that starts at `precision` bits and doubles them
// until the rounding is decided, up to `last` bits (both multiples of 32 from
// 64 to lastPrecision, `precision` <= `last`), and ends the process if even
// those leave it undecided. `precisionUsed`, when given, receives the
// precision that decided it (0 where none was needed: infinities, NaN and
// tiny arguments).
double evaluate(double x, bool cosine, int precision, int *precisionUsed = nullptr,
                int last = lastPrecision);

}  // namespace detail

}  // namespace trig

#endif  // CLOUDMOVE_TRIG_H

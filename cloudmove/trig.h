// Sine and cosine that give the same doubles on every platform.
//
// Every moved coordinate and the header's bounds depend on the exact bits of
// cos(theta) and sin(theta), and the C libraries do not agree on them: the GNU
// C library alone picks one of two builds of its sine and cosine by CPU, and
// they differ in the last bit for about one argument in a thousand; other C
// libraries differ more often. These two functions return the same doubles as
// the GNU C library 2.36's FMA build of sin and cos (the one it runs on x86-64
// CPUs with FMA and AVX2), for every double, on any CPU, compiler and
// operating system: they use plain IEEE double operations only.
//
// Both assume the default rounding mode (round to nearest) and touch neither
// errno nor the floating-point exception flags. Their source is a port of the
// GNU C library's code and is under the LGPL 2.1 or later (see trig.cpp).
#ifndef CLOUDMOVE_TRIG_H
#define CLOUDMOVE_TRIG_H

namespace trig {

// sin(x) in radians: x itself for |x| < 2^-26 (so -0 stays -0), NaN for an
// infinity or a NaN.
double sine(double x);

// cos(x) in radians: 1 for |x| < 2^-27, NaN for an infinity or a NaN.
double cosine(double x);

}  // namespace trig

#endif  // CLOUDMOVE_TRIG_H

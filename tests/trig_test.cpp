// trig::sine and trig::cosine against the GNU C library 2.36's FMA build of
// sin and cos: fixed values of that build everywhere, and the build itself
// where this machine runs it. Also their fused multiply-add, trig::fmadd.

#include "trig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>

#include "fmadd.h"
#include "transform.h"  // K

#if defined(__GLIBC__)
#include <gnu/libc-version.h>

#include <cstring>
#endif

namespace {

// The same double, or both NaN: a NaN's sign and payload are the CPU's.
bool same(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

// What the reference returns, for angles as a user types them (theta is K
// times the angle). The rows marked * are ones where the library's build
// without FMA differs in the last bit; the others take each path of the
// algorithm once.
struct AngleCase {
    const char *angle;
    double sin, cos;
};
const AngleCase angleCases[] = {
    {"1e-7", 0x1.dfc0a0ad002fep-30, 0x1p+0},                   // |theta| < 2^-26: theta itself
    {"5", 0x1.64fd6b8c2d082p-4, 0x1.fe0d3b41814c3p-1},         // Taylor series
    {"30", 0x1.00000000033d6p-1, 0x1.bb67ae8582ebdp-1},        // table of sin(i/128)
    {"-45.5", -0x1.6d2f29b1f6ee6p-1, 0x1.66dd943f3f2b3p-1},    // below zero
    {"47.8", 0x1.7b4abd739260bp-1, 0x1.57ebc2d65def4p-1},      // *
    {"90", 0x1p+0, -0x1.671ee59d9ccecp-38},                    // pi/2 - |theta|
    {"94.39", 0x1.fe7f738f25374p-1, -0x1.3987423e2399bp-4},    // *
    {"146.25", 0x1.1c73b39ad762cp-1, -0x1.a9b66290f43bep-1},   // * theta - n pi/2
    {"183.53", -0x1.f864113b2b3b3p-5, -0x1.ff07511068739p-1},  // *
    {"236.138", -0x1.a927d4cad65fcp-1, -0x1.1d4899019a218p-1},
    {"1e6", -0x1.f838b8737d3d5p-1, 0x1.63a1af5f6d39bp-3},
    {"1e10", -0x1.f82bcb929df65p-1, 0x1.64c6697172cc2p-3},  // |theta| > 105414350
    {"-2.5e12", -0x1.a586dab0965b5p-3, -0x1.f509a1984b064p-1},
};

TEST(Trig, KnownValuesOfAngles) {
    for (const AngleCase &c : angleCases) {
        const double angle = std::strtod(c.angle, nullptr);
        const double theta = K * angle;
        EXPECT_PRED2(same, trig::sine(theta), c.sin) << c.angle;
        EXPECT_PRED2(same, trig::cosine(theta), c.cos) << c.angle;
        // A run's s' = sin(K * (-angle)): the reference is odd.
        EXPECT_PRED2(same, trig::sine(K * -angle), -c.sin) << c.angle;
    }
}

TEST(Trig, KnownValuesOfOtherArguments) {
    struct Case {
        double x, sin, cos;
    };
    const Case cases[] = {
        {0.0, 0.0, 1.0},
        {-0.0, -0.0, 1.0},
        {0x1p-1074, 0x1p-1074, 1.0},
        // cosine takes its series from 2^-27 on
        {-0x1.fffffffffffffp-27, -0x1.fffffffffffffp-27, 0x1.fffffffffffffp-1},
        {0x1.7c18a4cf3a6e7p+634, -0x1.9bdbeef34fc4ap-1, 0x1.302a1f85c2d9dp-1},
        {DBL_MAX, 0x1.452fc98b34e97p-8, -0x1.fffe62ecfab75p-1},
        {INFINITY, NAN, NAN},
        {-INFINITY, NAN, NAN},
        {NAN, NAN, NAN},
    };
    for (const Case &c : cases) {
        EXPECT_PRED2(same, trig::sine(c.x), c.sin) << std::hexfloat << c.x;
        EXPECT_PRED2(same, trig::cosine(c.x), c.cos) << std::hexfloat << c.x;
    }
}

#if defined(__GLIBC__) && defined(__x86_64__)

// Arguments for every path of the algorithm and for what cloudmove computes.
enum Kind {
    bitPatterns,    // any double: mostly huge, some NaN, infinities, subnormals
    tiny,           // |x| < 2^-26, subnormals included
    series,         // up to 0.126
    table,          // up to 0.855469
    nearHalfPi,     // up to 2.426265
    reduced,        // up to 105414350
    huge,           // up to DBL_MAX
    pathEdges,      // within 2^20 ulps of a boundary between paths
    nearMultiples,  // within 32 ulps of n pi/2
    decimalAngles,  // K times a decimal angle of any magnitude, as the command reads it
    usualAngles,    // K times an angle in [-360, 360] with three decimals
    kinds
};

double argument(Kind kind, std::mt19937_64 &rng) {
    const auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
    const auto anySign = [&](double x) { return (rng() & 1) ? -x : x; };
    // Log-uniform in [lo, hi), with random low mantissa bits.
    const auto between = [&](double lo, double hi) {
        double x = std::exp2(std::log2(lo) + uniform() * (std::log2(hi) - std::log2(lo)));
        x = std::bit_cast<double>(std::bit_cast<uint64_t>(x) ^ (rng() & 0xffffffff));
        return anySign(x >= lo && x < hi ? x : lo);
    };
    switch (kind) {
    case bitPatterns:
        return std::bit_cast<double>(rng());
    case tiny:
        return anySign(std::bit_cast<double>(rng() % 0x3e50000000000000));
    case series:
        return between(0x1p-26, 0.126);
    case table:
        return between(0.126, 0.855469);
    case nearHalfPi:
        return between(0.855469, 2.426265);
    case reduced:
        return between(2.426265, 105414350.0);
    case huge:
        return between(105414350.0, DBL_MAX);
    case pathEdges: {
        // the high words at which the paths of sine and cosine change
        const uint64_t edges[] = {0x3e400000, 0x3e500000, 0x3feb6000,
                                  0x400368fd, 0x419921fb, 0x7ff00000};
        const uint64_t edge = edges[rng() % std::size(edges)] << 32;
        return anySign(std::bit_cast<double>(edge + rng() % (1 << 21) - (1 << 20)));
    }
    case nearMultiples: {
        const double multiple = std::floor(std::exp2(uniform() * 60)) * (std::numbers::pi / 2);
        return anySign(std::bit_cast<double>(std::bit_cast<uint64_t>(multiple) + rng() % 65 - 32));
    }
    case decimalAngles: {
        // Up to 17 digits with the decimal point from 6 places before them to
        // 6 places after them, converted as the command converts its
        // arguments; "123e-5" reads as the same double as "0.00123".
        const int digits = 1 + static_cast<int>(rng() % 17);
        const uint64_t mantissa = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
        const int exponent = static_cast<int>(rng() % (digits + 13)) - (digits + 6);
        const std::string text = std::to_string(mantissa) + "e" + std::to_string(exponent);
        return K * anySign(std::strtod(text.c_str(), nullptr));
    }
    case usualAngles: {
        const double angle = (static_cast<double>(rng() % 720001) - 360000) / 1000;
        return K * angle;
    }
    case kinds:
        break;
    }
    return 0;
}

// Out of line, so that the compiler does not merge the two into one call of
// sincos, a function of its own.
[[gnu::noinline]] double library_sin(double x) {
    return std::sin(x);
}
[[gnu::noinline]] double library_cos(double x) {
    return std::cos(x);
}

// About 10^6 arguments; TRIG_ARGUMENTS=n asks for n (the port was checked
// with 10^8).
TEST(Trig, MatchesTheCLibrarysFmaBuild) {
    if (std::strcmp(gnu_get_libc_version(), "2.36") != 0)
        GTEST_SKIP() << "the reference is the GNU C library 2.36; this is "
                     << gnu_get_libc_version();
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "without FMA and AVX2 the C library runs its other build of sin and cos";
    const char *requested = std::getenv("TRIG_ARGUMENTS");
    const uint64_t count = requested ? std::strtoull(requested, nullptr, 10) : 1000000;

    std::mt19937_64 rng(20261212);
    uint64_t differences = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const Kind kind = static_cast<Kind>(i % kinds);
        const double x = argument(kind, rng);
        const double pairs[2][2] = {{trig::sine(x), library_sin(x)},
                                    {trig::cosine(x), library_cos(x)}};
        for (int f = 0; f < 2; ++f) {
            if (same(pairs[f][0], pairs[f][1])) continue;
            if (++differences <= 10)
                ADD_FAILURE() << (f ? "cos" : "sin") << std::hexfloat << "(" << x
                              << ") = " << pairs[f][1] << ", the port gives " << pairs[f][0]
                              << " (kind " << kind << ")";
        }
    }
    EXPECT_EQ(differences, 0u) << "of " << count << " arguments";
    std::printf("%" PRIu64 " arguments compared\n", count);
}

#else

TEST(Trig, MatchesTheCLibrarysFmaBuild) {
    GTEST_SKIP() << "the reference is the GNU C library's FMA build on x86-64, which this is not";
}

#endif

// a * b + c rounded once, where rounding the product first, or rounding
// twice through a wider type, or the fma of MinGW-w64 10 goes wrong.
TEST(Fmadd, KnownResults) {
    struct Case {
        double a, b, c, result;
    };
    const Case cases[] = {
        // the product's low part is all that is left
        {1 + 0x1p-30, 1 + 0x1p-30, -(1 + 0x1p-29), 0x1p-60},
        // the 2^-104 of (1 + 2^-52)^2 breaks what would be a tie
        {0x1.0000000000001p+0, 0x1.0000000000001p+0, 0x1p-53, 0x1.0000000000003p+0},
        // 1 + 2^-53 + 2^-131: c plus the product's high part is a tie that
        // only the product's low part breaks
        {1 + 0x1p-26, 0x1.ffffff8000002p-54, 1.0, 0x1.0000000000001p+0},
        // 1 + 2^-53 + 3 * 2^-107: the same, but the low parts' sum rounds to
        // an odd last bit
        {0x1.e3c189e115e4bp+0, 0x1.50f4beb1ff229p-3, 0x1.60d0df8dca5dbp-1, 0x1.0000000000001p+0},
        // an exact tie, to the even neighbour
        {0x1.0000000000001p+0, 0x1.0000000000001p+0, 0x1.ffffffffffffcp-54, 0x1.0000000000002p+0},
        // rounded to 64 bits first, then to 53, it ends one unit lower
        {0x1.3483d707072bdp+0, 0x1.d391320c67c4p-1, 0x1.5da225f913fcap-29, 0x1.19bdbe2a95369p+0},
        // MinGW-w64 10's fma returns 0x1.918cffc36a0e6p+0
        {0x1.dfb46a4859eb6p+0, 0x1.ac8667dc13c6p-1, 0x1.c82c8410c3c68p-13, 0x1.918cffc36a0e5p+0},
        // zero results and their signs
        {-1.0, 0.0, -0.0, -0.0},
        {1.0, 0.0, -0.0, 0.0},
        {1.0, 1.0, -1.0, 0.0},
        {-1.0, 1.0, 1.0, 0.0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::bit_cast<uint64_t>(trig::fmadd(c.a, c.b, c.c)),
                  std::bit_cast<uint64_t>(c.result))
            << std::hexfloat << c.a << " * " << c.b << " + " << c.c;
}

#if defined(__GLIBC__)

// The GNU C library's fma is exact, in hardware or in software. The operands
// are of the kinds that make a difference: sums of a product and a number of
// any magnitude around it, cancellations, and integers whose exact results are
// often ties.
TEST(Fmadd, MatchesTheCLibrarysFma) {
    std::mt19937_64 rng(7);
    const auto significand = [&](int exponent) {
        const double x = std::bit_cast<double>((rng() & 0x000fffffffffffff) | 0x3ff0000000000000);
        return std::ldexp((rng() & 1) ? -x : x, exponent);
    };
    uint64_t differences = 0;
    for (int i = 0; i < 1000000; ++i) {
        const int e = static_cast<int>(rng() % 400) - 200;
        double a = significand(e), b = significand(-static_cast<int>(rng() % 400) + 200), c;
        switch (i % 3) {
        case 0:  // c from far below the product's last bit to far above its first
            c = significand(std::ilogb(a * b) + static_cast<int>(rng() % 240) - 120);
            break;
        case 1:  // c within a few units of -a * b
            c = -std::bit_cast<double>(std::bit_cast<uint64_t>(a * b) + rng() % 9 - 4);
            break;
        default:  // integers of up to 27, 27 and 60 bits
            a = static_cast<double>(rng() >> (37 + rng() % 27));
            b = static_cast<double>(rng() >> (37 + rng() % 27));
            c = static_cast<double>(rng() >> (4 + rng() % 60));
            if (rng() & 1) c = -c;
            break;
        }
        const double want = std::fma(a, b, c), got = trig::fmadd(a, b, c);
        if (std::bit_cast<uint64_t>(want) != std::bit_cast<uint64_t>(got) && ++differences <= 10)
            ADD_FAILURE() << std::hexfloat << "fma(" << a << ", " << b << ", " << c
                          << ") = " << want << ", fmadd gives " << got;
    }
    EXPECT_EQ(differences, 0u);
}

#else

TEST(Fmadd, MatchesTheCLibrarysFma) {
    GTEST_SKIP() << "only the GNU C library's fma is taken as exact; MinGW-w64 10's is not";
}

#endif

}  // namespace

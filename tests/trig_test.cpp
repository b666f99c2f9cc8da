// trig::sine and trig::cosine against MPFR's correctly rounded sin and cos:
// on every angle that cloudmove is typically given, on random arguments of
// every kind, on the hardest known cases, and on stored values and digests
// that a build without MPFR (Windows) checks too.
//
// Builds other than Release take one argument in 16 of the big loops
// (TRIG_TEST_THINNING); TRIG_RANDOM_ARGUMENTS=n asks for n random arguments
// (10^8 of them agreed with MPFR, all decided at the first precision).

#include "trig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "transform.h"  // radiansPerDegree
#include "trig_cases.h"

#if TRIG_TEST_MPFR
#include <mpfr.h>
#endif

namespace {

uint64_t bits(double x) {
    return std::bit_cast<uint64_t>(x);
}

// A digest of result bits, to compare runs on systems without MPFR with the
// values checked here (FNV-1a).
struct Digest {
    uint64_t value = 0xcbf29ce484222325;
    void add(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            value ^= (v >> (8 * i)) & 0xff;
            value *= 0x100000001b3;
        }
    }
};

#if TRIG_TEST_MPFR

constexpr bool withMpfr = true;
constexpr uint64_t quietNaN = 0x7ff8000000000000;

// The correctly rounded result, or the quiet NaN.
uint64_t reference(double x, bool cosine) {
    if (std::isnan(x) || std::isinf(x)) return quietNaN;
    mpfr_t in, out;
    mpfr_init2(in, 53);
    mpfr_init2(out, 53);
    mpfr_set_d(in, x, MPFR_RNDN);
    if (cosine)
        mpfr_cos(out, in, MPFR_RNDN);
    else
        mpfr_sin(out, in, MPFR_RNDN);
    const double result = mpfr_get_d(out, MPFR_RNDN);
    mpfr_clear(in);
    mpfr_clear(out);
    return bits(result);
}

#else

constexpr bool withMpfr = false;

#endif

// Checks sine and cosine of x: against MPFR where it is installed, and that
// the first precision decided. Returns their bits for a digest. At most ten
// failures are reported.
struct Checker {
    uint64_t arguments = 0, failures = 0, undecided = 0;

    std::pair<uint64_t, uint64_t> check(double x) {
        ++arguments;
        uint64_t results[2];
        for (int f = 0; f < 2; ++f) {
            int used = 0;
            results[f] =
                bits(trig::detail::evaluate(x, f == 1, trig::detail::firstPrecision, &used));
            if (used > trig::detail::firstPrecision) ++undecided;
#if TRIG_TEST_MPFR
            const uint64_t want = reference(x, f == 1);
            if (results[f] != want && ++failures <= 10)
                ADD_FAILURE() << (f ? "cos" : "sin") << std::hexfloat << "(" << x
                              << ") = " << std::bit_cast<double>(want) << ", not "
                              << std::bit_cast<double>(results[f]);
#endif
        }
        return {results[0], results[1]};
    }

    void expect_all_right() const {
        EXPECT_EQ(failures, 0u) << "of " << arguments << " arguments";
        // Nothing known needs more than the first precision.
        EXPECT_EQ(undecided, 0u) << "of " << arguments << " arguments";
    }
};

// The big loops take one argument in this many.
constexpr uint64_t thinning = TRIG_TEST_THINNING;

// The stored values: those of MPFR, and those of sine and cosine.
TEST(Trig, StoredCases) {
    Checker checker;
    for (const trig_cases::Case &c : trig_cases::cases) {
        EXPECT_EQ(bits(trig::sine(c.x)), c.sine) << std::hexfloat << c.x;
        EXPECT_EQ(bits(trig::cosine(c.x)), c.cosine) << std::hexfloat << c.x;
#if TRIG_TEST_MPFR
        EXPECT_EQ(reference(c.x, false), c.sine) << std::hexfloat << c.x;
        EXPECT_EQ(reference(c.x, true), c.cosine) << std::hexfloat << c.x;
#endif
        checker.check(c.x);
    }
    checker.expect_all_right();
}

// Every angle from -720 to 720 degrees in steps of 0.001, typed as cloudmove
// is given it ("-719.999") and read as it reads it, times radiansPerDegree.
TEST(Trig, TypedAngles) {
    Checker checker;
    Digest digest;
    for (int64_t t = -720000; t <= 720000; t += static_cast<int64_t>(thinning)) {
        const int64_t magnitude = t < 0 ? -t : t;
        char text[32];
        std::snprintf(text, sizeof text, "%s%" PRId64 ".%03" PRId64, t < 0 ? "-" : "",
                      magnitude / 1000, magnitude % 1000);
        const double angle = std::strtod(text, nullptr);
        const auto [s, c] = checker.check(radiansPerDegree * angle);
        // what cloudmove relies on to take -s for sin(radiansPerDegree * -angle)
        EXPECT_EQ(bits(trig::sine(radiansPerDegree * -angle)), s ^ (uint64_t{1} << 63)) << text;
        digest.add(s);
        digest.add(c);
    }
    checker.expect_all_right();
    if (thinning == 1) {
        EXPECT_EQ(digest.value, 0x59af628ae5c1698cu) << std::hex << digest.value;
    }
    std::printf("%" PRIu64 " angles\n", checker.arguments);
}

// Arguments of every kind, from nothing but integer operations and exact or
// correctly rounded IEEE ones, so that every system draws the same ones.
enum Kind {
    withinSeven,    // |x| < 7
    withinMillion,  // |x| < 1e6
    upTo1e300,      // |x| < 1e300, uniformly
    anyExponent,    // any finite magnitude, exponents uniformly
    bitPatterns,    // any double: infinities, NaN, subnormals too
    tiny,           // |x| < 2^-20, subnormals included
    nearMultiples,  // within 32 units in the last place of k pi/2, k < 2^53
    largeAngles,    // radiansPerDegree times angles with three decimals up to 10^6 degrees
    kinds
};

double argument(Kind kind, std::mt19937_64 &rng) {
    const auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };  // [0, 1)
    const auto anySign = [&](double x) { return (rng() & 1) ? -x : x; };
    const auto withExponent = [&](uint64_t lowest, uint64_t count) {
        const uint64_t exponent = lowest + rng() % count;
        return anySign(std::bit_cast<double>((exponent << 52) | (rng() >> 12)));
    };
    switch (kind) {
    case withinSeven:
        return anySign(unit() * 7);
    case withinMillion:
        return anySign(unit() * 1e6);
    case upTo1e300:
        return anySign(unit() * 1e300);
    case anyExponent:
        return withExponent(0, 2047);
    case bitPatterns:
        return std::bit_cast<double>(rng());
    case tiny:
        return withExponent(0, 1023 - 20);
    case nearMultiples: {
        const double k = static_cast<double>(rng() >> (11 + rng() % 53));
        const double multiple = k * 0x1.921fb54442d18p+0;
        return anySign(std::bit_cast<double>(bits(multiple) + rng() % 65 - 32));
    }
    case largeAngles:
        return radiansPerDegree *
               (static_cast<double>(static_cast<int64_t>(rng() % 2000000001) - 1000000000) / 1000);
    case kinds:
        break;
    }
    return 0;
}

// Two million arguments in a Release build with MPFR; the first 100,000 give
// a digest that builds without MPFR check too.
TEST(Trig, RandomArguments) {
    const char *requested = std::getenv("TRIG_RANDOM_ARGUMENTS");
    const uint64_t count = requested  ? std::strtoull(requested, nullptr, 10)
                           : withMpfr ? 2000000 / thinning
                                      : 0;
    constexpr uint64_t digested = 100000;
    std::mt19937_64 rng(17);
    Checker checker;
    Digest digest;
    for (uint64_t i = 0; i < count || i < digested; ++i) {
        const double x = argument(static_cast<Kind>(i % kinds), rng);
        if (i < digested) {
            digest.add(bits(trig::sine(x)));
            digest.add(bits(trig::cosine(x)));
        }
        if (i < count) checker.check(x);
    }
    checker.expect_all_right();
    EXPECT_EQ(digest.value, 0xa9d014dddecd1d37u) << std::hex << digest.value;
    std::printf("%" PRIu64 " random arguments\n", count);
}

// Starting from fewer bits, the rounding test fails for a good share of the
// arguments and the precision grows until it passes: the results are the
// same, so the error bound is honest there. Starting from the last
// precision, which no known argument needs, its arithmetic (the longest
// products, the furthest bits of 2/pi) gives the same results too.
TEST(Trig, EveryFirstPrecisionGivesTheSameResults) {
    using trig::detail::lastPrecision;
    std::mt19937_64 rng(18);
    for (const int first : {64, 96, lastPrecision}) {
        uint64_t retried = 0, differences = 0, atTheLast = 0;
        for (uint64_t i = 0; i < 20000 / thinning + std::size(trig_cases::cases); ++i) {
            const double x = i < std::size(trig_cases::cases)
                                 ? trig_cases::cases[i].x
                                 : argument(static_cast<Kind>(i % kinds), rng);
            for (const bool cosine : {false, true}) {
                int used = 0;
                const double got = trig::detail::evaluate(x, cosine, first, &used);
                const double want = cosine ? trig::cosine(x) : trig::sine(x);
                if (used > first) ++retried;
                if (used == lastPrecision) ++atTheLast;
                if (bits(got) != bits(want) && ++differences <= 10)
                    ADD_FAILURE() << (cosine ? "cos" : "sin") << std::hexfloat << "(" << x
                                  << ") from " << first << " bits: " << got << ", not " << want;
            }
        }
        EXPECT_EQ(differences, 0u) << first;
        if (first < lastPrecision) {
            EXPECT_GT(retried, 0u) << first;
        } else {
            // All but the infinities, NaNs and tiny arguments.
            EXPECT_GT(atTheLast, 20000 / thinning) << first;
        }
    }
}

// When even the last precision leaves the rounding undecided, the process
// ends with a message rather than return a value that may be one unit off.
// Here the last precision is set to 64 bits, which leave many arguments
// undecided.
TEST(TrigDeathTest, AnUndecidedRoundingEndsTheProcess) {
    constexpr int last = 64;
    for (const bool cosine : {false, true}) {
        const trig_cases::Case *undecided = nullptr;
        for (const trig_cases::Case &c : trig_cases::cases) {
            int used = 0;
            trig::detail::evaluate(c.x, cosine, last, &used);
            if (used > last) {
                undecided = &c;
                break;
            }
        }
        ASSERT_NE(undecided, nullptr) << "no stored argument needs more than " << last << " bits";
        const double x = undecided->x;
        EXPECT_DEATH_IF_SUPPORTED(trig::detail::evaluate(x, cosine, last, nullptr, last),
                                  std::string("The correctly rounded ") +
                                      (cosine ? "cosine" : "sine") +
                                      " of .*: rounding not decided at 64 bits")
            << std::hexfloat << x;
    }
}

#if TRIG_TEST_MPFR

// The words of 2/pi and pi/2 in trig.cpp are those of MPFR's pi, and the
// double nearest to a multiple of pi/2 that the error bound relies on is as
// near as published.
TEST(Trig, StoredConstants) {
    mpfr_t pi, v;
    mpfr_init2(pi, 2000);
    mpfr_init2(v, 2000);
    mpfr_const_pi(pi, MPFR_RNDN);
    mpz_t z;
    mpz_init(z);
    const auto words = [&](int count) {
        std::vector<uint64_t> w(count);
        mpfr_mul_2ui(v, v, 64 * count, MPFR_RNDN);
        mpfr_get_z(z, v, MPFR_RNDZ);
        for (int i = count - 1; i >= 0; --i) {
            w[i] = mpz_get_ui(z);
            mpz_tdiv_q_2exp(z, z, 64);
        }
        return w;
    };
    mpfr_ui_div(v, 2, pi, MPFR_RNDN);
    const std::vector<uint64_t> twoOverPi = words(trig::detail::twoOverPiWords);
    for (int i = 0; i < trig::detail::twoOverPiWords; ++i)
        EXPECT_EQ(trig::detail::twoOverPi[i], twoOverPi[i]) << "word " << i << " of 2/pi";
    mpfr_div_2ui(v, pi, 1, MPFR_RNDN);
    mpfr_sub_ui(v, v, 1, MPFR_RNDN);
    const std::vector<uint64_t> halfPi = words(trig::detail::halfPiWords);
    for (int i = 0; i < trig::detail::halfPiWords; ++i)
        EXPECT_EQ(trig::detail::halfPiFraction[i], halfPi[i]) << "word " << i << " of pi/2";

    // 6381956970095103 * 2^797 lies within 2^-60 of k pi/2
    mpfr_set_d(v, 0x1.6ac5b262ca1ffp+849, MPFR_RNDN);
    mpfr_mul_2ui(v, v, 1, MPFR_RNDN);
    mpfr_div(v, v, pi, MPFR_RNDN);  // x / (pi/2)
    mpfr_t k;
    mpfr_init2(k, 2000);
    mpfr_rint(k, v, MPFR_RNDN);
    mpfr_sub(v, v, k, MPFR_RNDN);
    mpfr_mul(v, v, pi, MPFR_RNDN);
    mpfr_div_2ui(v, v, 1, MPFR_RNDN);  // times pi/2
    mpfr_abs(v, v, MPFR_RNDN);
    EXPECT_LT(mpfr_get_d(v, MPFR_RNDN), 0x1p-60);
    EXPECT_GT(mpfr_get_d(v, MPFR_RNDN), 0x1p-61);
    mpfr_clears(pi, v, k, static_cast<mpfr_ptr>(nullptr));
    mpz_clear(z);
}

#endif

}  // namespace

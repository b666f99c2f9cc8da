// Sine and cosine of fixed arguments, as bits: the correctly rounded values,
// which the tests check against MPFR wherever it is installed, and which the
// Windows build, without MPFR, must give too.
#ifndef TESTS_SUPPORT_TRIG_CASES_H
#define TESTS_SUPPORT_TRIG_CASES_H

#include <cmath>
#include <cstdint>

namespace trig_cases {

struct Case {
    double x;
    uint64_t sine, cosine;  // the bits of the results; NaN is the default quiet NaN
};

inline const Case cases[] = {
    // The hardest sines to round, from the searches of Lefevre and Muller
    {0x1.e0000000001c2p-20, 0x3ebdfffffffff02e, 0x3fefffffffffc7c0},
    {0x1.598bae9e632f6p-7, 0x3f8598a0aea48996, 0x3fefff8b65d498e0},
    {0x1.9283586503fep-5, 0x3fa9259e3708bd3a, 0x3feff61cff4b2e8d},
    {0x1.d7bdcd778049fp-5, 0x3fad77b117f230d6, 0x3feff26bc61b006f},
    {0x1.a202b3fb84788p-4, 0x3fba1490c8c06ba7, 0x3fefd560ac5a0cbd},
    {0x1.d037cb27ee6dfp-3, 0x3fccc40c3805229a, 0x3fef2e73b2b5c166},
    {0x1.d5064e6fe82c5p-3, 0x3fcd0ef799001ba9, 0x3fef2a1bec86027d},
    {0x1.fe767739d0f6dp-2, 0x3fde9950730c4696, 0x3fec1b0b5040b269},
    {0x1.d98c4c612718dp-1, 0x3fe98dcd09337793, 0x3fe342e4947f8425},
    {0x1.921fb54442d18p+0, 0x3ff0000000000000, 0x3c91a62633145c07},
    {0x1.6756745770a51p+1, 0x3fd4ff350e412821, 0xbfee3a94fb5bc497},
    // and the hardest cosines
    {0x1.8000000000009p-23, 0x3e87ffffffffffe5, 0x3fefffffffffff70},
    {0x1.8000000000024p-22, 0x3e97ffffffffff94, 0x3feffffffffffdc0},
    {0x1.2000000000f3p-18, 0x3ed1ffffffffd270, 0x3feffffffffebc00},
    {0x1.06b505550e6b2p-9, 0x3f606b4f9ce17224, 0x3feffffbc9a3fbfe},
    {0x1.97ccd3d2c438fp-6, 0x3f997c20c67fb53e, 0x3feffd766ba870a9},
    {0x1.549ec0c0c5afap-5, 0x3fa5485a11b3a4b1, 0x3feff8eb6a91ecb0},
    {0x1.16e534ee3658p-4, 0x3fb16ae0d05ac053, 0x3fefed0476fc75ca},
    {0x1.efeef61d39ac2p-3, 0x3fceb19cd5e04c50, 0x3fef10fc61e2c78f},
    {0x1.feb1f7920e248p-2, 0x3fde9c948f3afe84, 0x3fec1a27ae836f13},
    {0x1.7cb7648526f99p-1, 0x3fe5a96dbfe8da58, 0x3fe78daf01036d0d},
    {0x1.c65a170474549p-1, 0x3fe8d0603073c9f7, 0x3fe434a3645be208},
    {0x1.6b8a6273d7c21p+0, 0x3fefa32252b33447, 0x3fc337fc5b072c53},
    // the double nearest to a multiple of pi/2 (Kahan and McDonald):
    // 6381956970095103 * 2^797, within 2^-60.9 of one
    {0x1.6ac5b262ca1ffp+849, 0x3ff0000000000000, 0xbc214ae72e6ba22f},
    // zeros, subnormals, the edges of x and 1 as results, multiples of pi,
    // large and the largest arguments, infinities and NaN
    {0x0p+0, 0x0000000000000000, 0x3ff0000000000000},
    {-0x0p+0, 0x8000000000000000, 0x3ff0000000000000},
    {0x0.0000000000001p-1022, 0x0000000000000001, 0x3ff0000000000000},
    {-0x0.0000000000001p-1022, 0x8000000000000001, 0x3ff0000000000000},
    {0x1p-1022, 0x0010000000000000, 0x3ff0000000000000},
    {0x1.fffffffffffffp-27, 0x3e4fffffffffffff, 0x3fefffffffffffff},
    {0x1p-26, 0x3e50000000000000, 0x3fefffffffffffff},
    {-0x1.fffffffffffffp-28, 0xbe3fffffffffffff, 0x3ff0000000000000},
    {-0x1p-27, 0xbe40000000000000, 0x3ff0000000000000},
    {0x1.921fb54442d18p+1, 0x3ca1a62633145c07, 0xbff0000000000000},
    {-0x1.921fb54442d18p+2, 0x3cb1a62633145c07, 0x3ff0000000000000},
    {0x1.0f0cf064dd592p+73, 0xbfeb453ab76bf397, 0x3fe0be2cef01c8f4},
    {-0x1.7e43c8800759cp+996, 0x3fea2c16b010e385, 0xbfe2699022adc4c1},
    {0x1.fffffffffffffp+1023, 0x3f7452fc98b34e97, 0xbfefffe62ecfab75},
    {-0x1.fffffffffffffp+1023, 0xbf7452fc98b34e97, 0xbfefffe62ecfab75},
    {INFINITY, 0x7ff8000000000000, 0x7ff8000000000000},
    {-INFINITY, 0x7ff8000000000000, 0x7ff8000000000000},
    {NAN, 0x7ff8000000000000, 0x7ff8000000000000},
    // radiansPerDegree times angles as cloudmove reads them
    {0x1.921fb544486ep+0, 0x3ff0000000000000, 0xbd9671ee59d9ccec},    // 90
    {-0x1.921fb544486ep+0, 0xbff0000000000000, 0xbd9671ee59d9ccec},   // -90
    {0x1.921fb544486ep+1, 0xbda671ee59d9ccec, 0xbff0000000000000},    // 180
    {0x1.2d97c7f336528p+2, 0xbff0000000000000, 0x3db0d572c36359b1},   // 270
    {0x1.0c152382daf4p-1, 0x3fe00000000033d6, 0x3febb67ae8582ebd},    // 30
    {0x1.969786ecdd254p-1, 0x3fe6d2f29b1f6ee6, 0x3fe66dd943f3f2b3},   // 45.5
    {0x1.24d15211975d4p-16, 0x3ef24d152115783b, 0x3fefffffffeb111d},  // 0.001
    {-0x1.921fb544486ep+3, 0xbdc671ee59d9ccec, 0x3ff0000000000000},   // -720
    {0x1.10b52b8a5ce5bp+14, 0xbfef838b8737d3d5, 0x3fc63a1af5f6d39b},  // 1e6
    {-0x1.4517c8b88p+35, 0xbfca586dab0965b5, 0xbfef509a1984b064},     // -2.5e12
};

}  // namespace trig_cases

#endif  // TESTS_SUPPORT_TRIG_CASES_H

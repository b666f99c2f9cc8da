// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Sine and cosine ported from the GNU C library 2.36: sysdeps/ieee754/dbl-64/
// s_sin.c, sincostab.c, branred.c, branred.h and usncs.h, which carry this
// notice:
//
//   IBM Accurate Mathematical Library
//   written by International Business Machines Corp.
//   Copyright (C) 2001-2022 Free Software Foundation, Inc.
//
//   This program is free software; you can redistribute it and/or modify
//   it under the terms of the GNU Lesser General Public License as published by
//   the Free Software Foundation; either version 2.1 of the License, or
//   (at your option) any later version.
//
//   This program is distributed in the hope that it will be useful,
//   but WITHOUT ANY WARRANTY; without even the implied warranty of
//   MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
//   GNU Lesser General Public License for more details.
//
//   You should have received a copy of the GNU Lesser General Public License
//   along with this program; if not, see <https://www.gnu.org/licenses/>.
//
// The licence text is in LICENSES/LGPL-2.1-or-later.txt. Changed in 2026 for
// the Korvana LiDAR project:
// - Translated to C++20 in one file. The structure and names of the original
//   are kept so that the two can be read side by side; __sin, __cos,
//   __branred and __sincostab are sine, cosine, branred and sincostab here,
//   and the table look-up and the Taylor series are functions, not macros.
// - The library's x86-64 FMA build compiles s_sin.c with -mfma -mavx2, and
//   GCC 12 then fused 28 of its multiplications with the addition or
//   subtraction that follows (its default is -ffp-contract=fast). Exactly those
//   are written here as fmadd (fmadd.h: a * b + c rounded once, from plain
//   operations, since not every C library's fma is exact), with the original
//   expression beside them; every other operation is a plain IEEE double
//   operation in the order written, and the project builds with
//   -ffp-contract=off. __branred is compiled without -mfma there and has no
//   fused operation. So the results are that build's on every CPU, compiler
//   and operating system.
// - No errno, no exception flags (the underflow check of tiny arguments is
//   gone) and no switch to round-to-nearest: the default mode is assumed.
// - Unions for type punning replaced by std::bit_cast; the 32-bit halves of a
//   double are taken from its 64-bit pattern.
// - The decimal constants of s_sin.c are written as the hexadecimal doubles
//   they round to, and __sincostab as 64-bit patterns (its big-endian listing,
//   high word first); the values are unchanged.

#include "trig.h"

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fmadd.h"

// Each operation must round to double by itself: no x87 extended precision.
static_assert(std::numeric_limits<double>::is_iec559 && FLT_EVAL_METHOD == 0);

namespace {

using int4 = int32_t;
using trig::fmadd;

// The 32-bit halves of a double, as the original reads them through a union.
int4 high_half(double x) {
    return static_cast<int4>(std::bit_cast<uint64_t>(x) >> 32);
}
int4 low_half(double x) {
    return static_cast<int4>(static_cast<uint32_t>(std::bit_cast<uint64_t>(x)));
}

// usncs.h
constexpr double s1 = -0x1.5555555555555p-3;    // -0.16666666666666666
constexpr double s2 = 0x1.1111111110ECEp-7;     //  0.0083333333333323288
constexpr double s3 = -0x1.A01A019DB08B8p-13;   // -0.00019841269834414642
constexpr double s4 = 0x1.71DE27B9A7ED9p-19;    //  2.755729806860771e-06
constexpr double s5 = -0x1.ADDFFC2FCDF59p-26;   // -2.5022014848318398e-08
constexpr double big = 0x1.8000000000000p45;    //  52776558133248
constexpr double hp0 = 0x1.921FB54442D18p0;     //  1.5707963267948966
constexpr double hp1 = 0x1.1A62633145C07p-54;   //  6.123233995736766e-17
constexpr double mp1 = 0x1.921FB58000000p0;     //  1.5707963407039642
constexpr double mp2 = -0x1.DDE973C000000p-27;  // -1.3909067564377153e-08
constexpr double pp3 = -0x1.CB3B398000000p-55;  // -4.9789962314799099e-17
constexpr double pp4 = -0x1.d747f23e32ed7p-83;  // -1.9034889620193266e-25
constexpr double hpinv = 0x1.45F306DC9C883p-1;  //  0.63661977236758138
constexpr double toint = 0x1.8000000000000p52;  //  6755399441055744

// s_sin.c
constexpr double sn3 = -0x1.5555555555515p-3;  // -1.66666666666664880952546298448555E-01
constexpr double sn5 = 0x1.11110e829872fp-7;   //  8.33333214285722277379541354343671E-03
constexpr double cs2 = 0x1.0000000000000p-1;   //  4.99999999999999999999950396842453E-01
constexpr double cs4 = -0x1.5555555555535p-5;  // -4.16666666666664434524222570944589E-02
constexpr double cs6 = 0x1.6c16bedd9e239p-10;  //  1.38888874007937613028114285595617E-03

// sincostab.c: for i = 0 to 109, sin(i/128) as a sum of two doubles (the
// second a correction of the first), then cos(i/128) the same way.
constexpr uint64_t sincostab_bits[440] = {
    0x00000000'00000000, 0x00000000'00000000, 0x3FF00000'00000000, 0x00000000'00000000,
    0x3F7FFFEA'AAAEEEEF, 0xBC1E45E2'EC67B77C, 0x3FEFFFC0'00155552, 0x3C8F4A01'A0196DAE,
    0x3F8FFFAA'AAEEEED5, 0xBC02AB63'9A9F0777, 0x3FEFFF00'0155549F, 0x3C828A28'A03A5EF3,
    0x3F97FF70'01033255, 0x3BFEFE2B'51527336, 0x3FEFFDC0'06BFF7E6, 0x3C8AE6DA'E86977BD,
    0x3F9FFEAA'AEEEE86F, 0xBC3CD406'FB224AE2, 0x3FEFFC00'155527D3, 0xBC83B544'92D89B5B,
    0x3FA3FEB2'B12D45D5, 0x3C34EC54'203D1C11, 0x3FEFF9C0'3414A7BA, 0x3C6991F4'BE6C59BF,
    0x3FA7FDC0'1032FBA9, 0xBC4599BD'F46E997A, 0x3FEFF700'6BFDF99F, 0xBC78B3B5'60648D5F,
    0x3FABFC6D'78586DAC, 0x3C18E4FD'03DBF236, 0x3FEFF3C0'C8103A31, 0x3C74856D'BDDC0E66,
    0x3FAFFAAA'EEED4EDB, 0xBC42D16D'32684B69, 0x3FEFF001'5549F4D3, 0x3C832838'7B99426F,
    0x3FB1FC34'3D808BEF, 0xBC5F3D32'E6F3BE4F, 0x3FEFEBC2'22A8EF9F, 0x3C579349'34F54C77,
    0x3FB3FACB'12D1755B, 0xBC592191'5299468C, 0x3FEFE703'4129EF6F, 0xBC6CBF43'37C96F97,
    0x3FB5F911'FD10B737, 0xBC50184F'02BE9102, 0x3FEFE1C4'C3C873EB, 0xBC35A9C9'057C4A02,
    0x3FB7F701'032550E4, 0x3C3AFC2D'1800501A, 0x3FEFDC06'BF7E6B9B, 0x3C831902'B535F8DB,
    0x3FB9F490'2D55D1F9, 0x3C52696D'7EAC1DC1, 0x3FEFD5C9'4B43E000, 0xBC62E768'CB4F92F9,
    0x3FBBF1B7'8568391D, 0x3C5E9184'1DEA4CC8, 0x3FEFCF0C'800E99B1, 0x3C6EA3D7'86D186AC,
    0x3FBDEE6F'16C1CCE6, 0xBC450F8E'2FB71673, 0x3FEFC7D0'78D1BC88, 0x3C8075D2'447DB685,
    0x3FBFEAAE'EE86EE36, 0xBC4AFCB2'BCC6F03B, 0x3FEFC015'527D5BD3, 0x3C8B68F3'5094EFB8,
    0x3FC0F337'8DDD71D1, 0x3C6D8468'724F0F9E, 0x3FEFB7DB'2BFE0695, 0x3C821DAD'F4F65AB1,
    0x3FC1F0D3'D7AFCEAF, 0xBC66EF95'099769A5, 0x3FEFAF22'263C4BD3, 0xBC552ACE'133A2769,
    0x3FC2EE28'5E4AB88F, 0xBC6E4D0F'05DEE058, 0x3FEFA5EA'641C36F2, 0x3C404DA6'ED17CC7C,
    0x3FC3EB31'2C5D66CB, 0x3C647D66'6B66CB91, 0x3FEF9C34'0A7CC428, 0x3C8C5B6B'063B7462,
    0x3FC4E7EA'4DC5F27B, 0x3C5949DB'2AC072FC, 0x3FEF91FF'40374D01, 0xBC67D03F'4D3A9E4C,
    0x3FC5E44F'CFA126F3, 0xBC66F443'063F89B6, 0x3FEF874C'2E1EECF6, 0xBC8C6514'E1332B16,
    0x3FC6E05D'C05A4D4C, 0xBBD32C5C'8B81C940, 0x3FEF7C1A'FEFFDE24, 0xBC78F55B'C47540B1,
    0x3FC7DC10'2FBAF2B5, 0x3C45AB50'E23C97C3, 0x3FEF706B'DF9ECE1C, 0xBC8698C8'0C36DCB4,
    0x3FC8D763'2EFAA944, 0xBC620FA2'62CBB953, 0x3FEF643E'FEB82ACD, 0x3C76B00A'C1FE28AC,
    0x3FC9D252'D0CEC312, 0x3C59C43D'80B1137D, 0x3FEF5794'8CFF6797, 0x3C6E3A0D'3E03B1D5,
    0x3FCACCDB'297A0765, 0xBC59883B'57D6CDEB, 0x3FEF4A6C'BD1E3A79, 0x3C813DF0'EDAEBB57,
    0x3FCBC6F8'4EDC6199, 0x3C69C1A5'6A7B0CAB, 0x3FEF3CC7'C3B3D16E, 0xBC621A3A'D28A3494,
    0x3FCCC0A6'588289A3, 0xBC6868D0'9BC87C6B, 0x3FEF2EA5'D753FFED, 0x3C8CC421'5F56D583,
    0x3FCDB9E1'5FB5A5D0, 0xBC632E20'D6CC6FC2, 0x3FEF2007'3086649F, 0x3C7B9404'16C1984B,
    0x3FCEB2A5'7F8AE5A3, 0xBC60BE06'AF572CEB, 0x3FEF10EC'09C5873B, 0x3C8D9072'762C1283,
    0x3FCFAAEE'D4F31577, 0xBC615D88'508E32B8, 0x3FEF0154'9F7DEEA1, 0x3C8D3C1E'99E5CAFD,
    0x3FD0515C'BF65155C, 0xBC79B8C2'9DFD8EC8, 0x3FEEF141'300D2F26, 0xBC82AA1B'08DED372,
    0x3FD0CD00'CEF36436, 0xBC79FB0A'0C93E2B5, 0x3FEEE0B1'FBC0F11C, 0xBC4BFD23'80BBC3B1,
    0x3FD14861'AA94DDEB, 0xBC6BE881'B5B615A4, 0x3FEECFA7'44D5EFA1, 0xBC556D0A'4AF541D0,
    0x3FD1C37D'64C6B876, 0x3C746076'FE0DCFF5, 0x3FEEBE21'4F76EFA8, 0xBC802F9F'12BA543E,
    0x3FD23E52'111AAF36, 0xBC74F080'334EFF18, 0x3FEEAC20'61BBAF4F, 0x3C62C1D5'3E94658D,
    0x3FD2B8DD'C43EB49F, 0x3C615538'99F2D807, 0x3FEE99A4'C3A7CD83, 0xBC82264B'1BC53CE8,
    0x3FD3331E'94049F87, 0x3C7E0CB6'B40C302C, 0x3FEE86AE'BF29A9ED, 0x3C89397A'FDBB58A7,
    0x3FD3AD12'9769D3D8, 0x3C003D55'04878398, 0x3FEE733E'A0193D40, 0xBC86428B'3546CE13,
    0x3FD426B7'E69EE697, 0xBC7F09C7'5705C59F, 0x3FEE5F54'B436E9D0, 0x3C87EB0F'D02FC8BC,
    0x3FD4A00C'9B0F3D20, 0x3C7823BA'6BB08EAD, 0x3FEE4AF1'4B2A449C, 0xBC868CA0'2E8A6833,
    0x3FD5190E'CF68A77A, 0x3C7B3571'55EEF0F3, 0x3FEE3614'B680D6A5, 0xBC727793'AA015237,
    0x3FD591BC'9FA2F597, 0x3C67C74B'AC3FE0CB, 0x3FEE20BF'49ACD6C1, 0xBC5660AE'C7EF636C,
    0x3FD60A14'29078775, 0x3C5B1FD8'0BA89133, 0x3FEE0AF1'5A03DBCE, 0x3C5FE8E7'02771AE6,
    0x3FD68213'8A38D7F7, 0xBC7D8892'02444AAD, 0x3FEDF4AB'3EBD875E, 0xBC8E2D8A'7E6736C4,
    0x3FD6F9B8'E33A0255, 0x3C742BC1'4EE9DA0D, 0x3FEDDDED'50F228D6, 0xBC6E80C8'D42BA2BF,
    0x3FD77102'55764214, 0xBC66EAD7'314BB6CE, 0x3FEDC6B7'EB995912, 0x3C54B364'776DCD35,
    0x3FD7E7EE'03C86D4E, 0xBC7B63BC'DABF5AF2, 0x3FEDAF0B'6B888E83, 0x3C8A249E'2B5E5CEA,
    0x3FD85E7A'12826949, 0x3C78A40E'9B5FACE0, 0x3FED96E8'2F71A9DC, 0x3C8FF61B'D5D2039D,
    0x3FD8D4A4'A774992F, 0x3C744A02'EA766326, 0x3FED7E4E'97E17B4A, 0xBC63B770'352BED94,
    0x3FD94A6B'E9F546C5, 0xBC769CE1'3E683F58, 0x3FED653F'073E4040, 0xBC876236'434BEC37,
    0x3FD9BFCE'02E80510, 0x3C709E39'A320B0A4, 0x3FED4BB9'E1C619E0, 0x3C8F34BB'77858F61,
    0x3FDA34C9'1CC50CCA, 0xBC5A310E'3B50CECD, 0x3FED31BF'8D8D7C06, 0x3C7E60DD'3089CBDD,
    0x3FDAA95B'63A09277, 0xBC66293E'B13C0381, 0x3FED1750'727D94F0, 0x3C80D52B'1EC1A48E,
    0x3FDB1D83'05321617, 0xBC7AE242'CB99F519, 0x3FECFC6C'FA52AD9F, 0x3C88B5B5'508F2A0D,
    0x3FDB913E'30DBAC43, 0xBC7E38AD'2F6C3FF1, 0x3FECE115'909A82E5, 0x3C81F139'BB31109A,
    0x3FDC048B'17B140A3, 0x3C619FE6'757E9FA7, 0x3FECC54A'A2B2972E, 0x3C64EE16'2BA83A98,
    0x3FDC7767'EC7FD19E, 0xBC5EB14D'1A3D5826, 0x3FECA90C'9FC67D0B, 0xBC646A81'485E3462,
    0x3FDCE9D2'E3D4A51F, 0xBC62FC8A'12DAE298, 0x3FEC8C5B'F8CE1A84, 0x3C7AB3D1'A1590123,
    0x3FDD5BCA'34047661, 0x3C728A44'A75FC29C, 0x3FEC6F39'208BE53B, 0xBC8741DB'FBAADB42,
    0x3FDDCD4C'15329C9A, 0x3C70D4C6'E171FD9A, 0x3FEC51A4'8B8B175E, 0xBC61BBB4'3B9AA880,
    0x3FDE3E56'C1582A69, 0xBC50A482'1099F88F, 0x3FEC339E'B01DDD81, 0xBC8CAAF5'EE82C5C0,
    0x3FDEAEE8'744B05F0, 0xBC5789B4'3C9B027D, 0x3FEC1528'065B7D50, 0xBC889211'1312E828,
    0x3FDF1EFF'6BC4F97B, 0x3C717212'F8A7525C, 0x3FEBF641'081E7536, 0x3C8B7BD7'1628A9A1,
    0x3FDF8E99'E76ABC97, 0x3C59D950'AF2D00A3, 0x3FEBD6EA'310294F5, 0x3C731BBC'C88C109D,
    0x3FDFFDB6'28D2F57A, 0x3C6F4A99'2E905B6A, 0x3FEBB723'FE630F32, 0x3C772BD2'452D0A39,
    0x3FE03629'39C69955, 0xBC82D8CD'78397B01, 0x3FEB96EE'EF58840E, 0x3C545A3C'C78FADE0,
    0x3FE06D36'86946E5B, 0x3C83F5AE'4538FF1B, 0x3FEB764B'84B704C2, 0xBC8F5848'C21B389B,
    0x3FE0A402'1E9E1001, 0xBC86F643'A13914F6, 0x3FEB553A'410C104E, 0x3C58FF79'47027A16,
    0x3FE0DA8B'26B5672E, 0xBC8A58DE'F0BEE909, 0x3FEB33BB'A89C8948, 0x3C8EA6A5'1D1F6CA9,
    0x3FE110D0'C4B69C3B, 0x3C8D9189'98809981, 0x3FEB11D0'4162A4C6, 0x3C71DD56'1EFBC0C2,
    0x3FE146D2'1F8B7F82, 0x3C7BF953'5E2739A8, 0x3FEAEF78'930BD275, 0xBC7F8362'79746F94,
    0x3FE17C8E'5F2EEDB0, 0x3C635E57'102E2488, 0x3FEACCB5'26F69DE5, 0x3C88FB6A'8DD6B6CC,
    0x3FE1B204'ACB02FDD, 0xBC5F190C'70CBB5FF, 0x3FEAA986'88308913, 0xBC0B83D6'07CD5070,
    0x3FE1E734'3236574C, 0x3C722A3F'A4F41D5A, 0x3FEA85ED'4373E02D, 0x3C69BE06'385EC792,
    0x3FE21C1C'1B0394CF, 0x3C5E5B32'4B23AA31, 0x3FEA61E9'E72586AF, 0x3C858330'E2FD453F,
    0x3FE250BB'93788BBB, 0x3C7EA3D0'2457BCCE, 0x3FEA3D7D'0352BDCF, 0xBC868DBA'ECA19669,
    0x3FE28511'C917A067, 0xBC801DF1'D9A16B70, 0x3FEA18A7'29AEE445, 0x3C395E25'736C0358,
    0x3FE2B91D'EA88421E, 0xBC8FA371'DB216AB0, 0x3FE9F368'ED912F85, 0xBC81D200'C5791606,
    0x3FE2ECDF'279A3082, 0x3C8D3557'E0E7E37E, 0x3FE9CDC2'E3F25E5C, 0x3C83F991'12993F62,
    0x3FE32054'B148BC4F, 0x3C8F6B42'095A135B, 0x3FE9A7B5'A36A6514, 0x3C8722CF'CC9FA7A9,
    0x3FE3537D'B9BE0367, 0x3C6B327E'7AF040F0, 0x3FE98141'C42E1310, 0x3C8D1FF8'0488F08D,
    0x3FE38659'7456282B, 0xBC710FAD'A93B07A8, 0x3FE95A67'E00CB1FD, 0xBC80BEFD'A21F862D,
    0x3FE3B8E7'15A2840A, 0xBC797653'A7D2F07B, 0x3FE93328'926D9E92, 0xBC8BB770'03600CDA,
    0x3FE3EB25'D36CD53A, 0xBC5BE570'E1570FC0, 0x3FE90B84'784DDAF7, 0xBC70FEB1'0AB93B87,
    0x3FE41D14'E4BA6790, 0x3C84608F'D287ECF5, 0x3FE8E37C'303D9AD1, 0xBC6463A4'B53D4BF8,
    0x3FE44EB3'81CF386B, 0xBC83ED6C'1E6A5505, 0x3FE8BB10'5A5DC900, 0x3C8863E0'3E9474C1,
    0x3FE48000'E431159F, 0xBC8B194A'7463ED10, 0x3FE89241'985D871F, 0x3C8C48D9'C413ED84,
    0x3FE4B0FC'46AAB761, 0x3C20DA05'738CC59A, 0x3FE86910'8D77A6C6, 0x3C7338FF'E2BFE9DD,
    0x3FE4E1A4'E54ED51B, 0xBC8A492F'89B7C76A, 0x3FE83F7D'DE701CA0, 0xBC4152CF'609BC6E8,
    0x3FE511F9'FD7B351C, 0xBC85C0E8'61C48831, 0x3FE8158A'31916D5D, 0xBC6DE8B9'0B8228DE,
    0x3FE541FA'CDDBB724, 0x3C7232C2'8520D391, 0x3FE7EB36'2EAA1488, 0x3C5A1D65'A4A5959F,
    0x3FE571A6'966D59B3, 0x3C5C843B'4D0FB198, 0x3FE7C082'7F09E54F, 0xBC6C73D6'D72AEE68,
    0x3FE5A0FC'98813A12, 0xBC8D82E2'B7D4227B, 0x3FE7956F'CD7F6543, 0xBC8AB276'E9D45AE4,
    0x3FE5CFFC'16BF8F0D, 0x3C896CB3'70EB578A, 0x3FE769FE'C655211F, 0xBC6827D5'CF8C68C5,
    0x3FE5FEA4'552A9E57, 0x3C80B6CE'F7EE20B7, 0x3FE73E30'174EFBA1, 0xBC65D3AE'3D94AD5F,
    0x3FE62CF4'9921AC79, 0xBC8EDD98'55B6241A, 0x3FE71204'6FA77678, 0x3C8425B0'A5029C81,
    0x3FE65AEC'2963E755, 0x3C8126F9'6B71053C, 0x3FE6E57C'800CF55E, 0x3C860286'DEDBD0A6,
    0x3FE6888A'4E134B2F, 0xBC86B7D3'7644D5E6, 0x3FE6B898'FA9EFB5D, 0x3C715AC7'86CCF4B2,
    0x3FE6B5CE'50B7821A, 0xBC65D515'8F702E0F, 0x3FE68B5A'92EB6253, 0xBC89A91A'D985F89C,
    0x3FE6E2B7'7C40BDE1, 0xBC70E729'857FAD53, 0x3FE65DC1'FDEB8CBA, 0xBC597C1B'47337C77,
    0x3FE70F45'1D0A8C40, 0x3C697EDE'3885770D, 0x3FE62FCF'F20191C7, 0x3C6D9143'895756EF,
    0x3FE73B76'80DEA578, 0xBC722483'06DC12A2, 0x3FE60185'26F563DF, 0x3C846CA5'E0E432D0,
    0x3FE7674A'F6F7B524, 0x3C7E9D3F'94AC84A8, 0x3FE5D2E2'55F1F17A, 0x3C803141'04C8892B,
    0x3FE792C1'D0041D52, 0xBC8ABF05'EEB354EB, 0x3FE5A3E8'39824077, 0x3C8428AA'2759BE62,
    0x3FE7BDDA'5E28B3C2, 0x3C4AD119'7CCD0393, 0x3FE57497'8D8E83F2, 0x3C8F4714'AF282D23,
    0x3FE7E893'F5037959, 0x3C80EEFB'AA650C4C, 0x3FE544F1'0F592CA5, 0xBC8E7AE8'E6C7A62F,
    0x3FE812ED'E9AE4BA4, 0xBC87830A'DF402DDA, 0x3FE514F5'7D7BF3DA, 0x3C747A10'8073C259,
};

constexpr std::array<double, 440> sincostab = [] {
    std::array<double, 440> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::bit_cast<double>(sincostab_bits[i]);
    return t;
}();

// SINCOS_TABLE_LOOKUP: u = big + |x| holds round(|x| * 128) in its low bits.
struct TableRow {
    double sn, ssn, cs, ccs;
};
TableRow sincos_table_lookup(double u) {
    const int4 k = low_half(u) << 2;
    return {sincostab[k], sincostab[k + 1], sincostab[k + 2], sincostab[k + 3]};
}

// TAYLOR_SIN: x + ((POLYNOMIAL(xx) * x - 0.5 * dx) * xx + dx), xx = x * x,
// where POLYNOMIAL(xx) = (((s5 * xx + s4) * xx + s3) * xx + s2) * xx + s1.
double taylor_sin(double xx, double x, double dx) {
    const double polynomial = fmadd(fmadd(fmadd(fmadd(s5, xx, s4), xx, s3), xx, s2), xx, s1);
    const double t = fmadd(fmadd(polynomial, x, -(0.5 * dx)), xx, dx);
    return x + t;
}

// Given a number partitioned into X and DX, this function computes the cosine
// of the number by combining the sin and cos of X (as computed by a variation
// of the Taylor series) with the values looked up from the sin/cos table to
// get the result.
double do_cos(double x, double dx) {
    if (x < 0) dx = -dx;

    const double u = big + std::fabs(x);
    x = std::fabs(x) - (u - big) + dx;

    const double xx = x * x;
    // s = x + x * xx * (sn3 + xx * sn5)
    const double s = fmadd(x * xx, fmadd(xx, sn5, sn3), x);
    // c = xx * (cs2 + xx * (cs4 + xx * cs6))
    const double c = xx * fmadd(xx, fmadd(xx, cs6, cs4), cs2);
    const auto [sn, ssn, cs, ccs] = sincos_table_lookup(u);
    // cor = (ccs - s * ssn - cs * c) - sn * s
    const double cor = fmadd(-sn, s, fmadd(-cs, c, fmadd(-s, ssn, ccs)));
    return cs + cor;
}

// Given a number partitioned into X and DX, this function computes the sine of
// the number by combining the sin and cos of X (as computed by a variation of
// the Taylor series) with the values looked up from the sin/cos table to get
// the result.
double do_sin(double x, double dx) {
    const double xold = x;
    // Max ULP is 0.501 if |x| < 0.126, otherwise ULP is 0.518.
    if (std::fabs(x) < 0.126) return taylor_sin(x * x, x, dx);

    if (x <= 0) dx = -dx;
    const double u = big + std::fabs(x);
    x = std::fabs(x) - (u - big);

    const double xx = x * x;
    // s = x + (dx + x * xx * (sn3 + xx * sn5))
    const double s = x + fmadd(x * xx, fmadd(xx, sn5, sn3), dx);
    // c = x * dx + xx * (cs2 + xx * (cs4 + xx * cs6))
    const double c = fmadd(x, dx, xx * fmadd(xx, fmadd(xx, cs6, cs4), cs2));
    const auto [sn, ssn, cs, ccs] = sincos_table_lookup(u);
    // cor = (ssn + s * ccs - sn * c) + cs * s
    const double cor = fmadd(cs, s, fmadd(-sn, c, fmadd(s, ccs, ssn)));
    return std::copysign(sn + cor, xold);
}

// Reduce range of x to within PI/2 with abs (x) < 105414350.  The high part
// is written to *a, the low part to *da.  Range reduction is accurate to 136
// bits so that when x is large and *a very close to zero, all 53 bits of *a
// are correct.
int4 reduce_sincos(double x, double &a, double &da) {
    // t = x * hpinv + toint
    const double t = fmadd(x, hpinv, toint);
    const double xn = t - toint;
    // y = (x - xn * mp1) - xn * mp2
    const double y = fmadd(-xn, mp2, fmadd(-xn, mp1, x));
    const int4 n = low_half(t) & 3;

    // t1 = xn * pp3; t2 = y - t1; db = (y - t2) - t1: the product xn * pp3 is
    // never rounded by itself, both uses are fused.
    const double t2 = fmadd(-xn, pp3, y);
    double db = fmadd(-xn, pp3, y - t2);

    // t1 = xn * pp4; b = t2 - t1; db += (t2 - b) - t1: the same again.
    const double b = fmadd(-xn, pp4, t2);
    db += fmadd(-xn, pp4, t2 - b);

    a = b;
    da = db;
    return n;
}

// Compute sin or cos (A + DA) for the given quadrant N.
double do_sincos(double a, double da, int4 n) {
    double retval;

    if (n & 1)
        // Max ULP is 0.513.
        retval = do_cos(a, da);
    else
        // Max ULP is 0.501 if xx < 0.01588, otherwise ULP is 0.518.
        retval = do_sin(a, da);

    return (n & 2) ? -retval : retval;
}

// branred.h. Its big, big1 and mp2 are not those of usncs.h.
namespace br {

constexpr double t576 = 0x1p576;
constexpr double tm600 = 0x1p-600;
constexpr double tm24 = 0x1p-24;
constexpr double big = 0x1.8p52;                // 6755399441055744
constexpr double big1 = 0x1.8p54;               // 27021597764222976
constexpr double hp0 = 0x1.921FB54442D18p0;     // 1.5707963267948966
constexpr double hp1 = 0x1.1A62633145C07p-54;   // 6.123233995736766e-17
constexpr double mp1 = 0x1.921FB58000000p0;     // 1.5707963407039642
constexpr double mp2 = -0x1.DDE9740000000p-27;  // -1.3909067675399456e-08
constexpr double split = 134217729.0;           // CN = 2^27 + 1 (dla.h)

// 2/PI base 24
constexpr double toverp[75] = {
    10680707.0, 7228996.0,  1387004.0,  2578385.0,  16069853.0, 12639074.0, 9804092.0,  4427841.0,
    16666979.0, 11263675.0, 12935607.0, 2387514.0,  4345298.0,  14681673.0, 3074569.0,  13734428.0,
    16653803.0, 1880361.0,  10960616.0, 8533493.0,  3062596.0,  8710556.0,  7349940.0,  6258241.0,
    3772886.0,  3769171.0,  3798172.0,  8675211.0,  12450088.0, 3874808.0,  9961438.0,  366607.0,
    15675153.0, 9132554.0,  7151469.0,  3571407.0,  2607881.0,  12013382.0, 4155038.0,  6285869.0,
    7677882.0,  13102053.0, 15825725.0, 473591.0,   9065106.0,  15363067.0, 6271263.0,  9264392.0,
    5636912.0,  4652155.0,  7056368.0,  13614112.0, 10155062.0, 1944035.0,  9527646.0,  15080200.0,
    6658437.0,  6231200.0,  6832269.0,  16767104.0, 5075751.0,  3212806.0,  1398474.0,  7579849.0,
    6349435.0,  12618859.0, 4703257.0,  12806093.0, 14477321.0, 2786137.0,  12875403.0, 9837734.0,
    14528324.0, 13719321.0, 343717.0};

}  // namespace br

// branred.c

// One part of x (x1 or x2 below) times 2/PI: the integer part of the product
// modulo 4 in sum, the rest in b + bb.
void multiply_by_two_over_pi(double xi, double &sum, double &b, double &bb) {
    int k = (high_half(xi) >> 20) & 2047;
    k = (k - 450) / 24;
    if (k < 0) k = 0;
    // gor = 2^(576 - 24 k), made by lowering the exponent field of t576.
    double gor = std::bit_cast<double>(std::bit_cast<uint64_t>(br::t576) -
                                       (static_cast<uint64_t>(k * 24) << 52));
    double r[6];
    for (int i = 0; i < 6; i++) {
        r[i] = xi * br::toverp[k + i] * gor;
        gor *= br::tm24;
    }
    double s;
    sum = 0;
    for (int i = 0; i < 3; i++) {
        s = (r[i] + br::big) - br::big;
        sum += s;
        r[i] -= s;
    }
    double t = 0;
    for (int i = 0; i < 6; i++) t += r[5 - i];
    bb = (((((r[0] - t) + r[1]) + r[2]) + r[3]) + r[4]) + r[5];
    s = (t + br::big) - br::big;
    sum += s;
    t -= s;
    b = t + bb;
    bb = (t - b) + bb;
    s = (sum + br::big1) - br::big1;
    sum -= s;
}

// Routine  branred() performs range  reduction of a double number
// x into Double length number a+aa,such that
// x=n*pi/2+(a+aa), abs(a+aa)<pi/4, n=0,+-1,+-2,....
// Routine return integer (n mod 4)
int4 branred(double x, double &a, double &aa) {
    x *= br::tm600;
    double t = x * br::split;  // split x to two numbers
    const double x1 = t - (t - x);
    const double x2 = x - x1;

    double sum1, b1, bb1, sum2, b2, bb2;
    multiply_by_two_over_pi(x1, sum1, b1, bb1);
    multiply_by_two_over_pi(x2, sum2, b2, bb2);

    double sum = sum1 + sum2;
    double b = b1 + b2;
    double bb = (std::fabs(b1) > std::fabs(b2)) ? (b1 - b) + b2 : (b2 - b) + b1;
    if (b > 0.5) {
        b -= 1.0;
        sum += 1.0;
    } else if (b < -0.5) {
        b += 1.0;
        sum -= 1.0;
    }
    double s = b + (bb + bb1 + bb2);
    t = ((b - s) + bb) + (bb1 + bb2);
    b = s * br::split;
    const double t1 = b - (b - s);
    const double t2 = s - t1;
    b = s * br::hp0;
    bb = (((t1 * br::mp1 - b) + t1 * br::mp2) + t2 * br::mp1) +
         (t2 * br::mp2 + s * br::hp1 + t * br::hp0);
    s = b + bb;
    t = (b - s) + bb;
    a = s;
    aa = t;
    return static_cast<int4>(sum) & 3;  // return quater of unit circle
}

}  // namespace

namespace trig {

// An ultimate sin routine. Given an IEEE double machine number x
// it computes the rounded value of sin(x).
double sine(double x) {
    double a, da;
    int4 n;
    double retval = 0;

    const int4 k = 0x7fffffff & high_half(x);  // no sign
    if (k < 0x3e500000)                        // if x->0 =>sin(x)=x
        retval = x;
    // 2^-26<|x|< 0.855469
    else if (k < 0x3feb6000)
        // Max ULP is 0.548.
        retval = do_sin(x, 0);
    // 0.855469  <|x|<2.426265
    else if (k < 0x400368fd) {
        const double t = hp0 - std::fabs(x);
        // Max ULP is 0.51.
        retval = std::copysign(do_cos(t, hp1), x);
    }
    // 2.426265<|x|< 105414350
    else if (k < 0x419921FB) {
        n = reduce_sincos(x, a, da);
        retval = do_sincos(a, da, n);
    }
    // 105414350 <|x| <2^1024
    else if (k < 0x7ff00000) {
        n = branred(x, a, da);
        retval = do_sincos(a, da, n);
    }
    // |x| > 2^1024
    else
        retval = x / x;

    return retval;
}

// An ultimate cos routine. Given an IEEE double machine number x
// it computes the rounded value of cos(x).
double cosine(double x) {
    double a, da;
    int4 n;
    double retval = 0;

    const int4 k = 0x7fffffff & high_half(x);

    // |x|<2^-27 => cos(x)=1
    if (k < 0x3e400000)
        retval = 1.0;

    else if (k < 0x3feb6000)
        // 2^-27 < |x| < 0.855469
        // Max ULP is 0.51.
        retval = do_cos(x, 0);

    else if (k < 0x400368fd) {
        // 0.855469  <|x|<2.426265
        const double y = hp0 - std::fabs(x);
        a = y + hp1;
        da = (y - a) + hp1;
        // Max ULP is 0.501 if xx < 0.01588 or 0.518 otherwise.
        // Range reduction uses 106 bits here which is sufficient.
        retval = do_sin(a, da);
    }

    else if (k < 0x419921FB) {
        // 2.426265<|x|< 105414350
        n = reduce_sincos(x, a, da);
        retval = do_sincos(a, da, n + 1);
    }

    // 105414350 <|x| <2^1024
    else if (k < 0x7ff00000) {
        n = branred(x, a, da);
        retval = do_sincos(a, da, n + 1);
    }

    else
        retval = x / x;  // |x| > 2^1024

    return retval;
}

}  // namespace trig

// Prints the bits of the sine and cosine of the stored cases' arguments, then
// of radiansPerDegree times each angle given (in degrees; decimal numbers, which strtod
// reads alike everywhere), a line each: "ARGUMENT SINE COSINE" in
// hexadecimal. Two builds that print the same lines compute the same bits.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transform.h"  // radiansPerDegree
#include "trig.h"
#include "trig_cases.h"

namespace {

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

void print(double x) {
    std::printf("%016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", bits(x), bits(trig::sine(x)),
                bits(trig::cosine(x)));
}

}  // namespace

int main(int argc, char **argv) {
    for (const trig_cases::Case &c : trig_cases::cases) print(c.x);
    for (int i = 1; i < argc; ++i) print(radiansPerDegree * std::strtod(argv[i], nullptr));
    return 0;
}

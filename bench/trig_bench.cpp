// The correctly rounded sine and cosine against the C library's sin and cos,
// per call: on the angles that cloudmove is given (radiansPerDegree times -720 to 720
// degrees), and on arguments up to the largest double, whose reduction takes
// the most bits of 2/pi. A run needs two calls, so microseconds are plenty.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "transform.h"  // radiansPerDegree
#include "trig.h"

namespace {

std::vector<double> angles() {
    std::vector<double> x;
    for (int t = -720000; t <= 720000; t += 997) x.push_back(radiansPerDegree * (t / 1000.0));
    return x;
}

std::vector<double> huge() {
    std::vector<double> x;
    for (double v = 1e10; v < DBL_MAX / 7; v *= 7) x.push_back(v);
    return x;
}

using Function = double (*)(double);

void run(benchmark::State &state, Function f, const std::vector<double> &arguments) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(arguments[i]));
        if (++i == arguments.size()) i = 0;
    }
}

double library_sin(double x) {
    return std::sin(x);
}
double library_cos(double x) {
    return std::cos(x);
}

}  // namespace

BENCHMARK_CAPTURE(run, sine_angles, trig::sine, angles());
BENCHMARK_CAPTURE(run, cosine_angles, trig::cosine, angles());
BENCHMARK_CAPTURE(run, library_sin_angles, library_sin, angles());
BENCHMARK_CAPTURE(run, library_cos_angles, library_cos, angles());
BENCHMARK_CAPTURE(run, sine_huge, trig::sine, huge());
BENCHMARK_CAPTURE(run, library_sin_huge, library_sin, huge());

BENCHMARK_MAIN();

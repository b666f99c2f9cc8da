// cloudmove's per-record arithmetic alone, in process: the time to move one
// megabyte of records of point data format 0 and 3, with a rotation and with
// angle 0, as cloudmove moves each block it reads. Wall-clock timings
// of whole runs swing with the machine's load; this figure does not, so it is
// the one to follow while changing the arithmetic.
//
//   cmake --preset bench && cmake --build --preset bench --target transform_bench
//   build-bench/bench/transform_bench --benchmark_repetitions=5
//
// Each iteration moves a fresh copy of the same records (copied outside the
// timing); the bounds carry over from one iteration to the next, as they do
// from one buffer to the next in a run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Korvana_LiDAR_internal.h"
#include "transform.h"
#include "trig.h"

namespace {

// A megabyte of records whose points lie in a tile of 80 m by 80 m and 40 m
// of height, at a scale of 1 cm; the bytes after Z are random too.
std::vector<unsigned char> make_records(size_t recordLength) {
    std::vector<unsigned char> records((size_t{1} << 20) / recordLength * recordLength);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int32_t> horizontal(0, 8000), vertical(0, 4000);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t at = 0; at < records.size(); at += recordLength) {
        const int32_t xyz[3] = {horizontal(rng), horizontal(rng), vertical(rng)};
        memcpy(&records[at], xyz, sizeof xyz);
        for (size_t k = sizeof xyz; k < recordLength; ++k) {
            records[at + k] = static_cast<unsigned char>(byte(rng));
        }
    }
    return records;
}

Transform make_transform(double angle) {
    Transform t{};
    t.c = trig::cosine(radiansPerDegree * angle);
    t.s = trig::sine(radiansPerDegree * angle);
    t.transX = 10.5;
    t.transY = -20.25;
    t.transZ = 1.5;
    t.rotCenterX = angle != 0 ? 512330 : 0;
    t.rotCenterY = angle != 0 ? 5403230 : 0;
    t.XScaleFactor = t.YScaleFactor = t.ZScaleFactor = 0.01;
    t.XOffset = 512300;
    t.YOffset = 5403200;
    t.ZOffset = 200;
    return t;
}

void bench_transform(benchmark::State &state, int format, double angle) {
    const size_t recordLength = korvana_internal::recordLengthOfFormat[format];
    const std::vector<unsigned char> records = make_records(recordLength);
    std::vector<unsigned char> block(records.size());
    const size_t count = records.size() / recordLength;
    const Transform t = make_transform(angle);
    Bounds bounds;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(block.data(), records.data(), records.size());
        state.ResumeTiming();
        BadCoordinate bad{};
        if (transform_records(block.data(), count, recordLength, t, angle != 0, bounds, bad) !=
            count) {
            state.SkipWithError("a moved coordinate does not fit");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
    state.counters["ns/record"] =
        benchmark::Counter(static_cast<double>(state.iterations() * count),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(bench_transform, format0_rotation, 0, 30.0);
BENCHMARK_CAPTURE(bench_transform, format0_angle0, 0, 0.0);
BENCHMARK_CAPTURE(bench_transform, format3_rotation, 3, 30.0);
BENCHMARK_CAPTURE(bench_transform, format3_angle0, 3, 0.0);

BENCHMARK_MAIN();

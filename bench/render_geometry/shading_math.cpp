// Samples per second of each direction sampler of the shading math, on one
// thread, with random numbers drawn ahead into a table so that only the
// sampler is timed. Each case reports items_per_second (samples per second).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "render_geometry/core/normalize.h"
#include "render_geometry/shading/shading_math.h"

namespace {

using namespace ZkUtils;

// Builds a table of 65,536 uniform values in [0, 1) once, on first use, with a fixed seed so that
// every run draws the same sequence; the power-of-two size lets run wrap its index with a mask.
const std::vector<float>& randoms() {
    static const std::vector<float> r = [] {
        std::vector<float> v(1 << 16);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (float& x : v) x = u(rng);
        return v;
    }();
    return r;
}

template <class F>
void run(benchmark::State& state, F sample) {
    const std::vector<float>& r = randoms();
    // The size is 2^16, so the mask is 65535: at i = 65534 the pair is r[65534], r[65535], and at
    // i = 65536 it wraps to r[0], r[1].
    const size_t mask = r.size() - 1;
    size_t i = 0;
    for (auto _ : state) {
        Vector out = sample(r[i & mask], r[(i + 1) & mask]);
        // Keeps the compiler from dropping the sampler call, since its result is otherwise unused.
        benchmark::DoNotOptimize(out);
        // Steps by two so that each sample takes a fresh pair of values.
        i += 2;
    }
    // One item is one sample, so items_per_second counts samples.
    state.SetItemsProcessed(state.iterations());
}

// Built once before any timing, so the normalization never falls inside a timed loop.
const Vector kD = normalizeVector(Vector(0.3f, -0.2f, -1.0f));
const Matrix kFrame = Matrix::identity();

void BM_SampleGtr1(benchmark::State& s) {
    run(s, [](float a, float b) { Vector h; return sampleGtr1(h, a, b, 0.3f); });
}
void BM_SampleGgx(benchmark::State& s) {
    run(s, [](float a, float b) { Vector h; return sampleGgx(h, a, b, 0.3f); });
}
void BM_SampleGtrGamma15(benchmark::State& s) {
    run(s, [](float a, float b) { Vector h; return sampleGtr(h, a, b, 0.3f, 1.5f); });
}
void BM_SampleGtrReflection(benchmark::State& s) {
    run(s, [](float a, float b) {
        Vector L;
        float pdf, w;
        return sampleGtrReflection(L, a, b, 0.3f, 2.5f, kD, kFrame, pdf, w, false);
    });
}
void BM_SampleGtrMixed(benchmark::State& s) {
    run(s, [](float a, float b) {
        Vector L;
        float pdf, w;
        return sampleGtrMixed(L, a, b, 0.3f, 2.0f, kD, kFrame, pdf, w, false, kFrame);
    });
}
void BM_SampleExpLobe(benchmark::State& s) {
    run(s, [](float a, float b) {
        Vector L;
        float value;
        return sampleExpLobe(L, a, b, 0.2f, kD, kFrame, value);
    });
}
void BM_SampleGlossyReflection(benchmark::State& s) {
    run(s, [](float a, float b) {
        Vector L;
        float pdf;
        return sampleGlossyReflection(L, a, b, 0.7f, kD, kFrame, pdf, kFrame);
    });
}

BENCHMARK(BM_SampleGtr1);
BENCHMARK(BM_SampleGgx);
BENCHMARK(BM_SampleGtrGamma15);
BENCHMARK(BM_SampleGtrReflection);
BENCHMARK(BM_SampleGtrMixed);
BENCHMARK(BM_SampleExpLobe);
BENCHMARK(BM_SampleGlossyReflection);

} // namespace

// Supplies main, which runs every case registered above.
BENCHMARK_MAIN();

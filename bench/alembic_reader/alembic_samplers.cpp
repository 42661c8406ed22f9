// Samplers against plain loops, and the time-to-sample lookup.
//
// An archive built in memory holds, with two samples each, 100,000 floats,
// 100,000 three-float vectors and 100,000 two-float pairs. For each kind a
// sampler is read element by element through get (summing the values), once
// on the floor sample and once blended half way between the two samples,
// against a plain loop over the same values decoded into arrays beforehand
// (the blended loop blends the two decoded arrays with the same weights).
//
// findSampleInterval is timed over uniform, cyclic and acyclic samplings of
// 240 samples at times spread over the whole range, against the timing's
// floor lookup alone.
//
// After the runs, ns per element (per call) and the ratios are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "alembic_reader/sampling/samplers.h"
#include "tests/alembic_reader/ogawa_builder.h"

using namespace ZkUtils;

namespace {

constexpr int kElements = 100000;

struct Fixture {
    AlembicArchive archive;
    ArrayProperty floats, vectors, pairs;
    // Decoded values of sample 0 and sample 1 for each property.
    std::vector<float> decoded[3][2];

    Fixture()
    {
        abctest::ArchiveSpec spec;
        const uint32_t extents[3] = {1, 3, 2};
        const char* names[3] = {"floats", "vectors", "pairs"};
        for (int k = 0; k < 3; ++k) {
            std::vector<std::vector<uint8_t>> samples;
            for (int s = 0; s < 2; ++s) {
                decoded[k][s].resize(size_t(kElements) * extents[k]);
                for (size_t i = 0; i < decoded[k][s].size(); ++i) decoded[k][s][i] = float(i % 997) * 0.5f + float(s);
                samples.push_back(abctest::valueBytes(decoded[k][s]));
            }
            spec.top.properties.push_back(abctest::arrayProperty(names[k], PodType::Float32, extents[k], samples));
        }
        std::vector<uint8_t> bytes = abctest::buildArchive(spec);
        auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        ByteSource src;
        src.data = owner->data();
        src.size = owner->size();
        src.owner = owner;
        if (AlembicArchive::openBytes(src, archive) != ArchiveOpenStatus::Opened) std::abort();
        const PropertyCompound top = archive.top().properties();
        if (top.array("floats", floats) || top.array("vectors", vectors) || top.array("pairs", pairs)) std::abort();
    }
};

Fixture& fixture()
{
    static Fixture fx;
    return fx;
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best seconds per element (per call) of each measured loop, by name.
std::map<std::string, double> best;

void note(const std::string& name, double perItem)
{
    auto it = best.find(name);
    if (it == best.end() || perItem < it->second) best[name] = perItem;
}

// Sums the components of every element.
template <class S>
float sumSampler(const S& s)
{
    float sum = 0.0f;
    const int n = s.size();
    for (int i = 0; i < n; ++i) {
        const auto v = s.get(i);
        if constexpr (std::is_same_v<decltype(v), const float>) sum += v;
        else if constexpr (std::is_same_v<decltype(v), const Vector>) sum += v.x + v.y + v.z;
        else sum += v.u + v.v;
    }
    return sum;
}

// The same sums over decoded arrays, element by element as get gives them.
template <int W>
float element(const float* p)
{
    if constexpr (W == 1) return p[0];
    else if constexpr (W == 2) return p[0] + p[1];
    else return p[0] + p[1] + p[2];
}

template <int W>
float sumPlain(const std::vector<float>& a)
{
    float sum = 0.0f;
    const size_t n = a.size() / W;
    for (size_t i = 0; i < n; ++i) sum += element<W>(&a[i * W]);
    return sum;
}

template <int W>
float sumPlainBlended(const std::vector<float>& a, const std::vector<float>& b, float w0, float w1)
{
    float sum = 0.0f;
    const size_t n = a.size() / W;
    for (size_t i = 0; i < n; ++i) {
        float v[W];
        for (int c = 0; c < W; ++c) v[c] = a[i * W + size_t(c)] * w0 + b[i * W + size_t(c)] * w1;
        sum += element<W>(v);
    }
    return sum;
}

template <class Traits>
void samplerVsPlain(benchmark::State& state, const ArrayProperty& prop, int kind, const char* label)
{
    Fixture& fx = fixture();
    const bool blend = state.range(0) != 0;
    const double t = blend ? 0.5 : 0.0;
    AbcSamplerFor<Traits> sampler;
    if (sampler.init(t, prop, blend)) std::abort();
    constexpr int W = int(Traits::extent);
    // Called through the interface the readers hold, as a real virtual call.
    const typename Traits::Sampler* viaInterface = &sampler;
    benchmark::DoNotOptimize(viaInterface);
    const std::string name = std::string(label) + (blend ? " blended" : "");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const float plain = blend ? sumPlainBlended<W>(fx.decoded[kind][0], fx.decoded[kind][1], 0.5f, 0.5f)
                                  : sumPlain<W>(fx.decoded[kind][0]);
        benchmark::DoNotOptimize(plain);
        note(name + " plain", seconds(t0) / kElements);
        t0 = std::chrono::steady_clock::now();
        const float viaGet = sumSampler(*viaInterface);
        benchmark::DoNotOptimize(viaGet);
        const double s = seconds(t0);
        note(name + " sampler", s / kElements);
        state.SetIterationTime(s);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kElements);
}

void BM_FloatSampler(benchmark::State& state) { samplerVsPlain<Float32TPTraits>(state, fixture().floats, 0, "float"); }
void BM_VectorSampler(benchmark::State& state) { samplerVsPlain<V3fTPTraits>(state, fixture().vectors, 1, "vector"); }
void BM_PairSampler(benchmark::State& state) { samplerVsPlain<V2fTPTraits>(state, fixture().pairs, 2, "pair"); }

SampleTiming makeTiming(int kind)
{
    SampleTiming t;
    std::vector<double> times;
    if (kind == 0) times = {1.0 / 24.0};
    else if (kind == 1) times = {0.0, 0.01, 0.03};
    else
        for (int i = 0; i < 240; ++i) times.push_back(i / 24.0 + (i % 3) * 0.001);
    const double period = kind == 0 ? 1.0 / 24.0 : kind == 1 ? 0.04 : SampleTiming::kAcyclicPeriod;
    if (SampleTiming::make(period, times, 240, t)) std::abort();
    return t;
}

void BM_FindSampleInterval(benchmark::State& state)
{
    static const char* const kinds[3] = {"uniform", "cyclic", "acyclic"};
    const SampleTiming timing = makeTiming(int(state.range(0)));
    const int kCalls = 10000;
    std::vector<double> ts(kCalls);
    const double end = timing.sampleTime(239);
    for (int i = 0; i < kCalls; ++i) ts[size_t(i)] = end * double(i) / kCalls + 0.0003;
    const std::string name = std::string("findSampleInterval ") + kinds[state.range(0)];
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t sink = 0;
        for (double t : ts) sink += timing.floorSample(t, 240).index;
        benchmark::DoNotOptimize(sink);
        note(name + " floor lookup", seconds(t0) / kCalls);
        t0 = std::chrono::steady_clock::now();
        double sum = 0.0;
        for (double t : ts) {
            int64_t f, c;
            sum += findSampleInterval(t, timing, 240, f, c) + double(f);
        }
        benchmark::DoNotOptimize(sum);
        const double s = seconds(t0);
        note(name + " full", s / kCalls);
        state.SetIterationTime(s);
    }
}

BENCHMARK(BM_FloatSampler)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorSampler)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairSampler)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindSampleInterval)->DenseRange(0, 2)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* kind : {"float", "float blended", "vector", "vector blended", "pair", "pair blended"}) {
        const std::string k(kind);
        if (!best.count(k + " sampler")) continue;
        const double s = best[k + " sampler"], p = best[k + " plain"];
        std::printf("%-15s get %.2f ns per element / plain loop %.2f ns: %.2f\n", kind, s * 1e9, p * 1e9, s / p);
    }
    for (const char* kind : {"uniform", "cyclic", "acyclic"}) {
        const std::string k = std::string("findSampleInterval ") + kind;
        if (!best.count(k + " full")) continue;
        const double s = best[k + " full"], p = best[k + " floor lookup"];
        std::printf("%-30s %.1f ns per call / floor lookup alone %.1f ns: %.2f\n", k.c_str(), s * 1e9, p * 1e9, s / p);
    }
    return 0;
}

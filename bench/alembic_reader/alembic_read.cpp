// Alembic archive reading against memcpy.
//
// testUsdAbcIsConstant.abc (240 samples of an animated mesh and transforms):
//   - open alone: the header, the tables and the walk over every object and
//     property header;
//   - read every sample of every property (each logical sample, repeats
//     included) and copy its values out, against memcpy of the same value
//     bytes from the same places into the same buffer.
// After the runs the best times and the ratio read / memcpy are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"

using namespace ZkUtils;

namespace {

const std::string kPath = std::string(ZK_TESTDATA_DIR) + "/alembic/usd/testUsdAbcIsConstant.abc";

struct Fixture {
    AlembicArchive archive;
    std::vector<ScalarProperty> scalars;
    std::vector<ArrayProperty> arrays;
    std::vector<std::pair<const uint8_t*, size_t>> spans;  // every sample's values, in read order
    std::vector<uint8_t> out;
    uint64_t bytes = 0;
    uint64_t samples = 0;

    Fixture()
    {
        ErrorChain err;
        if (AlembicArchive::open(kPath.c_str(), archive, &err) != ArchiveOpenStatus::Opened) {
            std::fprintf(stderr, "cannot open %s\n", kPath.c_str());
            std::exit(1);
        }
        collect(archive.top());
        size_t largest = 0;
        readAll([&](const SampleView& s) {
            spans.emplace_back(s.bytes(), size_t(s.byteSize()));
            largest = std::max(largest, size_t(s.byteSize()));
            bytes += s.byteSize();
            ++samples;
        });
        out.resize(largest);
    }

    void collect(const PropertyCompound& c)
    {
        for (size_t i = 0; i < c.numProperties(); ++i) {
            const PropertyKind k = c.info(i).kind;
            if (k == PropertyKind::Compound) {
                PropertyCompound sub;
                if (!c.compound(i, sub)) collect(sub);
            } else if (k == PropertyKind::Scalar) {
                scalars.emplace_back();
                if (c.scalar(i, scalars.back())) std::abort();
            } else {
                arrays.emplace_back();
                if (c.array(i, arrays.back())) std::abort();
            }
        }
    }

    void collect(const ArchiveObject& o)
    {
        collect(o.properties());
        for (size_t i = 0; i < o.numChildren(); ++i) {
            ArchiveObject child;
            if (o.child(i, child)) std::abort();
            collect(child);
        }
    }

    template <class F>
    void readAll(F&& use)
    {
        SampleView s;
        for (const ScalarProperty& p : scalars)
            for (uint64_t i = 0; i < p.numSamples(); ++i) {
                if (p.readSample(i, s)) std::abort();
                use(s);
            }
        for (const ArrayProperty& p : arrays)
            for (uint64_t i = 0; i < p.numSamples(); ++i) {
                if (p.readSample(i, s)) std::abort();
                use(s);
            }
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

double bestOpen = 1e30, bestRead = 1e30, bestCopy = 1e30;

void BM_Open(benchmark::State& state)
{
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        AlembicArchive a;
        if (AlembicArchive::open(kPath.c_str(), a) != ArchiveOpenStatus::Opened) std::abort();
        const double t = seconds(t0);
        bestOpen = std::min(bestOpen, t);
        state.SetIterationTime(t);
    }
}

// One iteration: memcpy of every sample's bytes, then the read of every
// sample with its values copied out. The iteration time is the read.
void BM_ReadEverySampleVsMemcpy(benchmark::State& state)
{
    Fixture& fx = fixture();
    uint8_t* out = fx.out.data();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& span : fx.spans) {
            std::memcpy(out, span.first, span.second);
            benchmark::ClobberMemory();
        }
        bestCopy = std::min(bestCopy, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        fx.readAll([&](const SampleView& s) {
            s.copyValues(out);
            benchmark::ClobberMemory();
        });
        const double read = seconds(t0);
        bestRead = std::min(bestRead, read);
        state.SetIterationTime(read);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    state.counters["ratio"] = bestRead / bestCopy;
}

BENCHMARK(BM_Open)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadEverySampleVsMemcpy)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%s: %llu samples, %.1f MB of values\n", kPath.c_str(), (unsigned long long)fixture().samples,
                double(fixture().bytes) / 1e6);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bestOpen < 1e30) std::printf("open alone: %.0f us\n", bestOpen * 1e6);
    if (bestRead < 1e30)
        std::printf("read every sample %.0f us / memcpy of the same bytes %.0f us: %.2f\n", bestRead * 1e6,
                    bestCopy * 1e6, bestRead / bestCopy);
    return 0;
}

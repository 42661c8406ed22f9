// The Alembic mesh file's voxel builds and cache hits.
//
// Builds: every one of the 240 frames of testUsdAbcIsConstant.abc (an
// animated poly mesh of 528 triangles) is built once through the file (each
// request builds, since the previous frame's voxel was released); reported as
// voxels built per second.
// Hits: one holder keeps a voxel loaded while 1, 2 or 8 threads each ask for
// it and give it back (one shared lookup and two atomic operations per
// round); reported as ns per hit and hits per second, with the speed-up of 2
// and 8 threads over one (the machine is shared: figures vary between runs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"

using namespace ZkUtils;

namespace {

const std::string kArchive = std::string(ZK_TESTDATA_DIR) + "/alembic/usd/testUsdAbcIsConstant.abc";
constexpr int kHitsPerThread = 200000;

int meshIndex(AlembicMeshFile& f)
{
    for (int i = 0; i < f.getNumVoxels(); ++i)
        if (f.getVoxelFlags(i) & VF_MESH) return i;
    return -1;
}

double hitsPerSecond[9] = {};

void BM_BuildEveryFrame(benchmark::State& state)
{
    AlembicMeshFile f;
    if (!f.open(kArchive.c_str())) {
        state.SkipWithError(("cannot open " + kArchive).c_str());
        return;
    }
    const int mesh = meshIndex(f);
    const int frames = f.getNumFrames();
    int64_t built = 0;
    for (auto _ : state) {
        for (int frame = 0; frame < frames; ++frame) {
            f.setCurrentFrame(float(frame));
            MeshVoxel* v = f.getVoxel(mesh, nullptr);
            benchmark::DoNotOptimize(v);
            f.releaseVoxel(v, nullptr);
            ++built;
        }
    }
    state.counters["voxels_per_s"] = benchmark::Counter(double(built), benchmark::Counter::kIsRate);
}

void BM_CacheHit(benchmark::State& state)
{
    const int threads = int(state.range(0));
    AlembicMeshFile f;
    if (!f.open(kArchive.c_str())) {
        state.SkipWithError(("cannot open " + kArchive).c_str());
        return;
    }
    const int mesh = meshIndex(f);
    MeshVoxel* holder = f.getVoxel(mesh, nullptr);   // keeps the voxel loaded
    double best = 0;
    for (auto _ : state) {
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                ++ready;
                for (int i = 0; i < kHitsPerThread; ++i) {
                    MeshVoxel* v = f.getVoxel(mesh, nullptr);
                    benchmark::DoNotOptimize(v);
                    f.releaseVoxel(v, nullptr);
                }
            });
        for (auto& th : pool)
            th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        const double rate = double(threads) * kHitsPerThread / s;
        if (rate > best) best = rate;
    }
    f.releaseVoxel(holder, nullptr);
    hitsPerSecond[threads] = best;
    state.counters["ns_per_hit"] = 1e9 / (best / threads);
    state.counters["hits_per_s"] = best;
}

} // namespace

BENCHMARK(BM_BuildEveryFrame)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHit)->Arg(1)->Arg(2)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (hitsPerSecond[1] > 0) {
        for (int n : {1, 2, 8})
            std::printf("cache hit, %d thread(s): %.1f ns per hit per thread, %.2fx the hits per second of one\n", n,
                        1e9 * n / hitsPerSecond[n], hitsPerSecond[n] / hitsPerSecond[1]);
    }
    return 0;
}

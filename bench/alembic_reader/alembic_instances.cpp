// Opening an Alembic archive whose instances expand to many objects, at two
// sizes: doublingInstances of 12 and of 13 levels over one quad (24,561 and
// 49,136 objects shown, 4,096 and 8,192 quads). Each run opens the file and
// builds its preview, as zkinfo does. Opening costs the objects shown, so the
// time per object of the larger archive against the smaller one's is near 1;
// a step that grows faster than the objects (a table grown by a fixed step, a
// search per object) makes it grow with the size.
//
// After the runs the best time per object at each size and their ratio are
// printed.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"

using namespace ZkUtils;

namespace {

constexpr int kLevels[2] = {12, 13};
double bestPerObject[2] = {};
uint64_t objectsShown[2] = {};

// The archive of `levels` levels written to a file of its own.
std::string writeArchive(int levels)
{
    const std::vector<uint8_t> bytes = abctest::buildArchive(abctest::archiveOf(abctest::doublingInstances(
        levels, abctest::meshObject("quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {4}, {0, 1, 2, 3}))));
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("bench_alembic_instances_" + std::to_string(getpid()) + "_" +
                               std::to_string(levels) + ".abc"))
                                 .string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

void BM_OpenWithPreview(benchmark::State& state)
{
    const int size = int(state.range(0));
    const std::string path = writeArchive(kLevels[size]);
    {
        AlembicArchive archive;
        ErrorChain err;
        if (AlembicArchive::open(path.c_str(), archive, &err) != ArchiveOpenStatus::Opened) {
            state.SkipWithError(("cannot open " + path).c_str());
            std::remove(path.c_str());
            return;
        }
        objectsShown[size] = archive.top().objectsShown();
    }
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        AlembicMeshFile f;
        if (!f.open(path.c_str())) {
            state.SkipWithError(("cannot open " + path).c_str());
            break;
        }
        MeshVoxel* preview = f.getVoxel(f.getNumVoxels() - 1, nullptr);
        benchmark::DoNotOptimize(preview);
        f.releaseVoxel(preview, nullptr);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        best = std::min(best, s);
    }
    std::remove(path.c_str());
    bestPerObject[size] = best / double(objectsShown[size]);
    state.counters["objects"] = double(objectsShown[size]);
}

BENCHMARK(BM_OpenWithPreview)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Large blocks come from the system each time, as in a program that
    // opens one archive: without this the allocator learns from the first
    // run to keep them, and later runs hide what growing a table costs.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bestPerObject[0] > 0 && bestPerObject[1] > 0)
        std::printf("open with preview: %.2f us per object at %llu objects, %.2f us at %llu: %.2f\n",
                    bestPerObject[0] * 1e6, static_cast<unsigned long long>(objectsShown[0]), bestPerObject[1] * 1e6,
                    static_cast<unsigned long long>(objectsShown[1]), bestPerObject[1] / bestPerObject[0]);
    return 0;
}

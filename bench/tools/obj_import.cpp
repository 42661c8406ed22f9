// OBJ import of a large grid, as zkexport imports its inputs.
//
// The benchmark writes a grid of about 52 MB into the temporary folder (its
// own vertices, map coordinates and quads, every face line "f a/a b/b c/c
// d/d"), imports it with zkhost::importObj (the line checks, the OBJ reader
// and the objects made from what it read) and prints the fastest import and
// its rate. Run it pinned (taskset -c N) and compare the fastest figures of
// two builds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/export_host.h"

namespace {

// Vertices per side of the grid: about 52 MB of text.
constexpr int kSide = 700;

std::string gridFile;
double bestSeconds = 1e30;
long fileBytes = 0;

bool writeGrid(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "o Grid\n");
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            std::fprintf(f, "v %.6f %.6f %.6f\n", x * 0.01, y * 0.01, 0.05 * std::sin(x * 0.1) * std::cos(y * 0.1));
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) std::fprintf(f, "vt %.6f %.6f\n", x / (kSide - 1.0), y / (kSide - 1.0));
    for (int y = 0; y + 1 < kSide; ++y)
        for (int x = 0; x + 1 < kSide; ++x) {
            const int a = y * kSide + x + 1, b = a + 1, c = a + kSide + 1, d = a + kSide;
            std::fprintf(f, "f %d/%d %d/%d %d/%d %d/%d\n", a, a, b, b, c, c, d, d);
        }
    fileBytes = std::ftell(f);
    return std::fclose(f) == 0;
}

void BM_ImportObjGrid(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<zkhost::ImportedObject> objects;
        std::string error;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = zkhost::importObj(gridFile, objects, error);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
        bestSeconds = std::min(bestSeconds, s);
        benchmark::DoNotOptimize(objects.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * fileBytes);
}

BENCHMARK(BM_ImportObjGrid)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    gridFile = std::string(tmp && *tmp ? tmp : "/tmp") + "/zk_bench_obj_import_" + std::to_string(getpid()) + ".obj";
    if (!writeGrid(gridFile)) {
        std::fprintf(stderr, "bench_obj_import: cannot write %s\n", gridFile.c_str());
        std::remove(gridFile.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(gridFile.c_str());
    if (bestSeconds < 1e30)
        std::printf("grid of %d x %d vertices, %.1f MB: fastest import %.0f ms (%.1f MB/s)\n", kSide, kSide,
                    fileBytes / 1e6, bestSeconds * 1e3, fileBytes / 1e6 / bestSeconds);
    return 0;
}

// The voxelizer against zlib alone.
//
// A wavy grid mesh of about 1M triangles (vertices, faces, normals with their
// faces, one map channel with its faces, face info) is written by
// ZkUtils::subdivideMeshToFile at a limit of 20,000 triangles per piece, on
// one thread. The floor is zlib compress() alone on the channel bytes of the
// same pieces (what the file must hold). A third run adds point-cloud levels
// (point size 2) to every piece. After the runs the ratio of the voxelizer to
// the floor (target 1.3 or less) and the share of the point-cloud levels in
// the run that makes them are printed (best time of each).
//
// The same export with the pieces compressed on 1, 2, 4 and 8 threads (up to
// the processors) is set against the same single-thread floor (targets 0.35
// at 8 threads, 0.65 at 2), and the peak memory of a one-thread and of a
// parallel export is measured each in a child process (target: the parallel
// one at most 1.5 times the other).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "meshfile/cutting/mesh_subdivider.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/cutting/voxelizer.h"
#include "bench/wavy_grid.h"

namespace {

constexpr int kCells = 708;  // 2 x 708 x 708 = 1,002,528 triangles
constexpr int kLimit = 20000;
constexpr float kPointSize = 2.0f;

// Thread counts of the parallel runs: 1, 2, 4, 8, up to the processors.
std::vector<int> threadCounts()
{
    std::vector<int> out;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (int t : {1, 2, 4, 8})
        if (t == 1 || t <= cores) out.push_back(t);
    return out;
}

struct Fixture {
    wavygrid::OneMesh mesh;
    std::string path;
    int triangles = 0;
    int pieces = 0;
    uint64_t bytes = 0;
    std::vector<std::vector<unsigned char>> channelBytes;  // of every piece, as written

    Fixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp ? tmp : "/tmp") + "/bench_voxelizer.zkmesh";
        build();
        collectPieces();
    }
    ~Fixture() { std::remove(path.c_str()); }

    void build()
    {
        triangles = wavygrid::build(mesh, kCells);
    }

    // The channel bytes of every piece, cut as the voxelizer cuts them.
    void collectPieces()
    {
        ZkUtils::VoxelSubdivider cut(nullptr);
        cut.subdivide(&mesh.voxel, kLimit);
        pieces = cut.getNumVoxels();
        for (int i = 0; i < pieces; ++i) {
            MeshVoxel* piece = cut.getVoxel(i, nullptr);
            for (int c = 0; c < piece->numChannels; ++c) {
                const MeshChannel& ch = piece->channels[c];
                const unsigned char* b = static_cast<const unsigned char*>(ch.data);
                channelBytes.emplace_back(b, b + ch.dataSize());
                bytes += ch.dataSize();
            }
            cut.releaseVoxel(piece, nullptr);
        }
        cut.freeOrder();
    }

    void voxelize(int pointClouds, int threads = 1)
    {
        const SubdivideParams params = {1, kLimit, 64000, 64000, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &mesh, path.c_str(), &params, nullptr, 0, pointClouds, kPointSize,
                                     threads);
        if (result.isError()) {
            std::fprintf(stderr, "%s\n", errorChainToString(result).cStr());
            std::abort();
        }
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

double seconds(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void compressAlone(Fixture& fx, std::vector<unsigned char>& out)
{
    for (const auto& b : fx.channelBytes) {
        const uLong size = uLong(b.size());
        if (out.size() < compressBound(size)) out.resize(compressBound(size));
        uLongf len = uLongf(out.size());
        if (compress(out.data(), &len, b.data(), size) != Z_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
}

double bestVoxelize = 1e30, bestCompress = 1e30, bestWithPoints = 1e30;

// One iteration: zlib alone on the pieces' bytes, then the voxelizer into the
// file. The iteration time is the voxelizer.
void BM_VoxelizeVsCompress(benchmark::State& state)
{
    Fixture& fx = fixture();
    std::vector<unsigned char> out;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        compressAlone(fx, out);
        bestCompress = std::min(bestCompress, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        fx.voxelize(0);
        const double t = seconds(t0);
        bestVoxelize = std::min(bestVoxelize, t);
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    state.counters["ratio"] = bestVoxelize / bestCompress;
}

void BM_VoxelizeWithPointClouds(benchmark::State& state)
{
    Fixture& fx = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        fx.voxelize(1);
        const double t = seconds(t0);
        bestWithPoints = std::min(bestWithPoints, t);
        state.SetIterationTime(t);
    }
    state.counters["triangles_per_s"] =
        benchmark::Counter(double(fx.triangles) * double(state.iterations()), benchmark::Counter::kIsRate);
}

std::map<int, double> bestThreaded;  // threads -> best time

void BM_VoxelizeThreads(benchmark::State& state)
{
    Fixture& fx = fixture();
    const int threads = int(state.range(0));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        fx.voxelize(0, threads);
        const double t = seconds(t0);
        auto it = bestThreaded.find(threads);
        if (it == bestThreaded.end() || t < it->second) bestThreaded[threads] = t;
        state.SetIterationTime(t);
    }
    if (bestCompress < 1e30) state.counters["vs_floor"] = bestThreaded[threads] / bestCompress;
}

// Peak resident memory (KB) of one export in a child process, which starts
// from the parent's pages (the source mesh) like every other child.
long childPeakKb(int threads)
{
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        fixture().voxelize(0, threads);
        _exit(0);
    }
    int status = 0;
    rusage use;
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return use.ru_maxrss;
}

BENCHMARK(BM_VoxelizeVsCompress)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoxelizeThreads)->Apply([](benchmark::internal::Benchmark* b) {
    for (int t : threadCounts()) b->Arg(t);
})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoxelizeWithPointClouds)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%d triangles in %d pieces, %.1f MB of channel data\n", fixture().triangles, fixture().pieces,
                double(fixture().bytes) / 1e6);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bestVoxelize < 1e30)
        std::printf("voxelizer %.0f ms / compress alone %.0f ms: %.3f (target <= 1.3)\n", bestVoxelize * 1e3,
                    bestCompress * 1e3, bestVoxelize / bestCompress);
    if (bestVoxelize < 1e30 && bestWithPoints < 1e30)
        std::printf("with point-cloud levels %.0f ms: point clouds take %.1f%% of the run\n", bestWithPoints * 1e3,
                    100.0 * (bestWithPoints - bestVoxelize) / bestWithPoints);
    if (bestCompress < 1e30 && !bestThreaded.empty()) {
        std::printf("export call on threads against the single-thread zlib floor (%.0f ms), %ld processors:\n",
                    bestCompress * 1e3, sysconf(_SC_NPROCESSORS_ONLN));
        for (const auto& [threads, t] : bestThreaded) {
            const char* target = threads == 8 ? " (target <= 0.35)" : threads == 2 ? " (target <= 0.65)" : "";
            std::printf("  %d thread(s): %.0f ms, %.3f x the floor%s\n", threads, t * 1e3, t / bestCompress, target);
        }
        const int most = bestThreaded.rbegin()->first;
        const long one = childPeakKb(1), many = childPeakKb(most);
        if (one > 0 && many > 0)
            std::printf("peak memory: 1 thread %.1f MB, %d threads %.1f MB: %.3f x (target <= 1.5)\n", one / 1024.0,
                        most, many / 1024.0, double(many) / double(one));
    }
    return 0;
}

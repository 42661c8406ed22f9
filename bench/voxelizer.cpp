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
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meshfile/mesh_subdivider.h"
#include "meshfile/meshinterface.h"
#include "meshfile/meshvoxel.h"
#include "meshfile/voxelizer.h"
#include "wavy_grid.h"

namespace {

constexpr int kCells = 708;  // 2 x 708 x 708 = 1,002,528 triangles
constexpr int kLimit = 20000;
constexpr float kPointSize = 2.0f;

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

    void voxelize(int pointClouds)
    {
        const SubdivideParams params = {1, kLimit, 64000, 64000, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &mesh, path.c_str(), &params, nullptr, 0, pointClouds, kPointSize);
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

BENCHMARK(BM_VoxelizeVsCompress)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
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
    return 0;
}

// DefMeshFile against zlib alone.
//
// The voxelizer's file of a wavy grid of about 1M triangles (pieces of at most
// 20,000 triangles with vertices, faces, normals, a map channel and face
// info) is opened and every voxel is loaded and released, on one thread. The
// floor is zlib uncompress() alone on the same compressed channel bytes. A
// second run loads the voxels from 8 threads at once (each takes every 8th
// voxel). After the runs the ratio of the one-thread load to the floor
// (target 1.2 or less) and the speed-up of 8 threads over one are printed
// (best time of each).
//
// Many small objects: the same 20,000 quads written as 20,000 one-quad
// objects and as one object are each opened and loaded whole as a whole-file
// check loads them (every voxel with its channels as stored, released before
// the next), against their own floor: zlib uncompress() alone on every stored
// stream of the file. The ratio of each load to its floor is printed (target
// for the 20,000 objects: 4 or less).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "meshfile/reading/meshfile.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/cutting/voxelizer.h"
#include "bench/many_quads.h"
#include "bench/wavy_grid.h"

namespace {

constexpr int kCells = 708;  // 2 x 708 x 708 = 1,002,528 triangles
constexpr int kLimit = 20000;
constexpr int kThreads = 8;

uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct PackedChannel {
    const unsigned char* data;
    uLong packed;
    uLong size;
};

std::string tempPath(const char* leaf)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/" + leaf;
}

// A written file and every stored stream of every frame, found through the
// voxel tables.
struct StoredStreams {
    std::string path;
    int voxels = 0;
    uint64_t bytes = 0;               // inflated channel bytes
    std::vector<unsigned char> file;  // the whole file, for the floor
    std::vector<PackedChannel> channels;

    void collect()
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        PFileStream s;
        VoxelTableList tables;
        if (s.openFile(path.c_str(), PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0) != 0 ||
            !readMeshFileTables(&s, tables, nullptr))
            std::abort();
        for (int f = 0; f < tables.frames.count; ++f) {
            const VoxelTable& t = *tables.frames[f];
            voxels += t.count;
            for (int i = 0; i < t.count; ++i) {
                const unsigned char* block = file.data() + t.data[i].offset;
                const uint32_t n = le32(block);
                const unsigned char* p = block + 4 + 16 * size_t(n);
                for (uint32_t c = 0; c < n; ++c) {
                    const unsigned char* h = block + 4 + 16 * size_t(c);
                    const uLong size = uLong(le32(h)) * uLong(le32(h + 4));
                    const uLong packed = le32(p);
                    channels.push_back(PackedChannel{p + 4, packed, size});
                    bytes += size;
                    p += 4 + packed;
                }
            }
        }
    }
};

struct Fixture : StoredStreams {
    int triangles = 0;

    Fixture()
    {
        path = tempPath("bench_meshfile_reader.zkmesh");
        wavygrid::OneMesh mesh;
        triangles = wavygrid::build(mesh, kCells);
        const SubdivideParams params = {1, kLimit, 64000, 64000, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &mesh, path.c_str(), &params, nullptr, 0, 0, 0.0f);
        if (result.isError()) {
            std::fprintf(stderr, "%s\n", errorChainToString(result).cStr());
            std::abort();
        }
        collect();
    }
    ~Fixture() { std::remove(path.c_str()); }
};

constexpr int kQuads = 20000;

// The quads as kQuads objects (many) and as one object.
struct QuadFiles {
    StoredStreams many, one;

    QuadFiles()
    {
        many.path = tempPath("bench_meshfile_reader_many.zkmesh");
        one.path = tempPath("bench_meshfile_reader_one.zkmesh");
        manyquads::writeFile(many.path, kQuads, kQuads);
        manyquads::writeFile(one.path, kQuads, 1);
        many.collect();
        one.collect();
    }
    ~QuadFiles()
    {
        std::remove(many.path.c_str());
        std::remove(one.path.c_str());
    }
};

QuadFiles& quadFiles()
{
    static QuadFiles f;
    return f;
}

Fixture& fixture()
{
    static Fixture f;
    return f;
}

double seconds(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void uncompressAlone(const StoredStreams& fx, std::vector<unsigned char>& out)
{
    for (const PackedChannel& c : fx.channels) {
        if (out.size() < c.size + 1) out.resize(c.size + 1);
        uLongf len = uLongf(c.size);
        if (uncompress(out.data(), &len, c.data, c.packed) != Z_OK || len != c.size) std::abort();
        benchmark::DoNotOptimize(out.data());
    }
}

// Opens the file and loads every `step`-th voxel from `first`, releasing each.
void loadVoxels(DefMeshFile& file, int first, int step, std::atomic<int>* failures)
{
    for (int i = first; i < file.getNumVoxels(); i += step) {
        MeshVoxel* v = file.getVoxel(i, nullptr);
        if (!v || v->numChannels == 0) failures->fetch_add(1);
        benchmark::DoNotOptimize(v);
        file.releaseVoxel(v, nullptr);
    }
}

double bestLoad = 1e30, bestUncompress = 1e30, bestThreads = 1e30;

void BM_LoadEveryVoxelVsUncompress(benchmark::State& state)
{
    Fixture& fx = fixture();
    std::vector<unsigned char> out;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uncompressAlone(fx, out);
        bestUncompress = std::min(bestUncompress, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        DefMeshFile file;
        if (!file.open(fx.path.c_str())) std::abort();
        loadVoxels(file, 0, 1, &failures);
        const double t = seconds(t0);
        bestLoad = std::min(bestLoad, t);
        state.SetIterationTime(t);
    }
    if (failures.load()) std::abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    state.counters["ratio"] = bestLoad / bestUncompress;
}

void BM_LoadEveryVoxelFromEightThreads(benchmark::State& state)
{
    Fixture& fx = fixture();
    std::atomic<int> failures{0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        DefMeshFile file;
        if (!file.open(fx.path.c_str())) std::abort();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(loadVoxels, std::ref(file), t, kThreads, &failures);
        for (auto& th : threads) th.join();
        const double t = seconds(t0);
        bestThreads = std::min(bestThreads, t);
        state.SetIterationTime(t);
    }
    if (failures.load()) std::abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
}

struct LoadAllTimes {
    double load = 1e30, floor = 1e30;
};
LoadAllTimes manyTimes, oneTimes;

// Opens the file and loads every voxel of every frame with its channels as
// stored, releasing each before the next; the best of the load and of its
// floor go to times.
void loadAllVsFloor(benchmark::State& state, const StoredStreams& fx, LoadAllTimes& times)
{
    std::vector<unsigned char> out;
    int failures = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uncompressAlone(fx, out);
        times.floor = std::min(times.floor, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        DefMeshFile file;
        file.setStoredLevels(true);
        if (!file.open(fx.path.c_str())) std::abort();
        for (int f = 0; f < file.getNumFrames(); ++f) {
            file.setCurrentFrame(float(f));
            for (int i = 0; i < file.getNumVoxels(); ++i) {
                MeshVoxel* v = file.getVoxel(i, nullptr);
                if (!v || v->numChannels == 0 || file.getVoxelError(i)) ++failures;
                benchmark::DoNotOptimize(v);
                file.releaseVoxel(v, nullptr);
            }
        }
        const double t = seconds(t0);
        times.load = std::min(times.load, t);
        state.SetIterationTime(t);
    }
    if (failures) std::abort();
    state.counters["ratio"] = times.load / times.floor;
}

void BM_LoadAllManySmallObjectsVsUncompress(benchmark::State& state)
{
    loadAllVsFloor(state, quadFiles().many, manyTimes);
}

void BM_LoadAllOneObjectVsUncompress(benchmark::State& state)
{
    loadAllVsFloor(state, quadFiles().one, oneTimes);
}

BENCHMARK(BM_LoadEveryVoxelVsUncompress)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEveryVoxelFromEightThreads)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAllManySmallObjectsVsUncompress)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAllOneObjectVsUncompress)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%d triangles in %d voxels, %.1f MB of channel data in a %.1f MB file\n", fixture().triangles,
                fixture().voxels, double(fixture().bytes) / 1e6, double(fixture().file.size()) / 1e6);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (bestLoad < 1e30)
        std::printf("load every voxel %.0f ms / uncompress alone %.0f ms: %.3f (target <= 1.2)\n", bestLoad * 1e3,
                    bestUncompress * 1e3, bestLoad / bestUncompress);
    if (bestLoad < 1e30 && bestThreads < 1e30)
        std::printf("8 threads %.0f ms: %.2fx the speed of one (loads share the file and its load lock)\n",
                    bestThreads * 1e3, bestLoad / bestThreads);
    const auto report = [](const char* what, const StoredStreams& fx, const LoadAllTimes& t, const char* target) {
        std::printf("%s (%d voxels, %zu streams): load all %.1f ms / uncompress alone %.1f ms: %.2f%s\n", what,
                        fx.voxels, fx.channels.size(), t.load * 1e3, t.floor * 1e3, t.load / t.floor, target);
    };
    if (manyTimes.load < 1e30) report("20,000 quads as 20,000 objects", quadFiles().many, manyTimes, " (target <= 4)");
    if (oneTimes.load < 1e30) report("20,000 quads as one object", quadFiles().one, oneTimes, "");
    return 0;
}

// Proxy-mesh file I/O against zlib alone.
//
// Eight voxels of a large grid mesh (vertices, faces, normals, one map channel
// with its faces: about 200 MB of channel data) are
//   - saved incrementally into a file, against zlib compress() alone on the
//     same channel buffers (the floor: the file must hold those bytes);
//   - read back with MeshVoxel::readFromStream, against uncompress() alone on
//     the same compressed bytes.
// After the runs the ratios (best time of each pair) are printed; the target
// is 1.15 or less for both.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/streams/stream.h"
#include "meshfile/format/meshfile_format.h"
#include "tests/meshfile/memstream.h"

namespace {

constexpr int kVoxels = 8;
constexpr int kGrid = 550;  // vertices per side of each voxel's grid

struct VoxelData {
    std::vector<float> vertices, normals, uvs;
    std::vector<int> faces, uvFaces;
};

// Holds the eight voxels, the file they were saved to and every channel's compressed bytes. It is
// built once through fixture(). The constructor must write the file before collectPacked, because
// collectPacked reads the channels back from that file.
struct Fixture {
    std::vector<VoxelData> data;
    std::vector<MeshVoxel*> voxels;
    // Sum of 12 bytes times element count over every channel. With kGrid 550 a voxel has 302,500
    // vertices and 2 × 549 × 549 = 602,802 faces, so it holds 3 × 3,630,000 + 2 × 7,233,624 =
    // 25,357,248 bytes. The eight voxels hold about 202.9 MB.
    uint64_t bytes = 0;
    std::string path;
    // Compressed channels as the file holds them, and room to inflate them.
    std::vector<std::vector<unsigned char>> packed;
    std::vector<std::vector<unsigned char>> plain;

    Fixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp ? tmp : "/tmp") + "/bench_meshfile_io.zkmesh";
        data.resize(kVoxels);
        for (int v = 0; v < kVoxels; ++v) build(v);
        writeFile();
        collectPacked();
    }
    ~Fixture()
    {
        for (MeshVoxel* v : voxels) delete v;
        std::remove(path.c_str());
    }

    // Fills voxel v's grid. x is offset by v × kGrid, so the voxels lie side by side. z is a
    // sine–cosine height field, and each normal is (nx, ny, 1) scaled to unit length.
    void build(int v)
    {
        VoxelData& d = data[size_t(v)];
        const int n = kGrid * kGrid;
        d.vertices.resize(size_t(n) * 3);
        d.normals.resize(size_t(n) * 3);
        d.uvs.resize(size_t(n) * 3);
        for (int j = 0; j < kGrid; ++j)
            for (int i = 0; i < kGrid; ++i) {
                const size_t k = size_t(j * kGrid + i) * 3;
                const float x = float(v * kGrid + i) * 0.013f, y = float(j) * 0.011f;
                const float z = std::sin(x * 3.1f) * std::cos(y * 2.3f) * 0.7f;
                d.vertices[k] = x;
                d.vertices[k + 1] = y;
                d.vertices[k + 2] = z;
                const float nx = -std::cos(x * 3.1f) * 2.17f, ny = std::sin(y * 2.3f) * 1.61f;
                const float len = std::sqrt(nx * nx + ny * ny + 1.0f);
                d.normals[k] = nx / len;
                d.normals[k + 1] = ny / len;
                d.normals[k + 2] = 1.0f / len;
                d.uvs[k] = float(i) / float(kGrid - 1);
                d.uvs[k + 1] = float(j) / float(kGrid - 1);
                d.uvs[k + 2] = 0.0f;
            }
        // Each grid cell becomes two triangles, (a, b, e) and (a, e, c). For the first cell these
        // are (0, 1, 551) and (0, 551, 550). The map faces repeat the same indices.
        for (int j = 0; j + 1 < kGrid; ++j)
            for (int i = 0; i + 1 < kGrid; ++i) {
                const int a = j * kGrid + i, b = a + 1, c = a + kGrid, e = c + 1;
                for (int q : {a, b, e, a, e, c}) {
                    d.faces.push_back(q);
                    d.uvFaces.push_back(q);
                }
            }
        // The channels point straight into this voxel's VoxelData vectors. Those vectors must stay
        // alive and unresized while the voxels are saved or compressed.
        MeshVoxel* voxel = new MeshVoxel;
        voxel->channels = new MeshChannel[5];
        voxel->numChannels = 5;
        const int f = int(d.faces.size() / 3);
        // Sets up a 12-byte-element channel, then swaps its data pointer for the vector's storage.
        // It also adds the channel's size to bytes.
        auto borrow = [&](int slot, int ne, int id, int dep, uint32_t flags, void* p) {
            voxel->channels[slot].init(12, ne, uint16_t(id), uint16_t(dep), flags, false);
            voxel->channels[slot].data = p;
            bytes += uint64_t(12) * uint64_t(ne);
        };
        borrow(0, n, CH_VERTICES, 1, CHF_PER_VERTEX, d.vertices.data());
        borrow(1, f, CH_FACES, 0, CHF_FACE_INDICES, d.faces.data());
        borrow(2, n, CH_NORMALS, 1, CHF_PER_VERTEX, d.normals.data());
        borrow(3, n, CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, d.uvs.data());
        borrow(4, f, CH_MAP_FACES, 0, CHF_FACE_INDICES, d.uvFaces.data());
        voxels.push_back(voxel);
    }

    // Saves into the file (synchronised to the device at the end, as every
    // save is), or into memory when no file is given.
    bool save(bool toFile = true)
    {
        PFileStream file;
        MemStream memory;
        PStream* out = toFile ? static_cast<PStream*>(&file) : &memory;
        if (toFile && file.create(path.c_str(), 0) != 0) return false;
        // A stub interface, used only to reach the inherited incrementalSave_ calls. The voxels
        // are handed to those calls directly, so none of the stub's methods are called here.
        struct Source : ZkUtils::MeshInterface {
            int getNumVoxels() override { return 0; }
            ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& o, int) override { return o; }
            uint32_t getVoxelFlags(int) override { return VF_MESH; }
            MeshVoxel* getVoxel(int, uint64_t*) override { return nullptr; }
            void releaseVoxel(MeshVoxel*, uint64_t*) override {}
        } src;
        IncrementalSaveState* st = src.incrementalSave_begin(out, 0);
        bool ok = st != nullptr;
        ZkUtils::StaticBox box;
        // Once an add fails, the remaining adds are skipped by the short-circuit.
        for (MeshVoxel* v : voxels) ok = ok && src.incrementalSave_addVoxel(v, box, VF_MESH, st) == 1;
        // End runs even after a failed add, and its result is combined with the adds'.
        ok = src.incrementalSave_end(st) == 1 && ok;
        // Only the file stream needs closing, and a failed close makes the save fail.
        return (!toFile || file.close() == 0) && ok;
    }

    void writeFile()
    {
        if (!save()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }

    // The compressed bytes of every channel, straight from the file.
    void collectPacked()
    {
        PFileStream file;
        VoxelTableList tables;
        if (file.openFile(path.c_str(), PFileStream::ACCESS_READ, 1, 0) != 0 ||
            !readMeshFileTables(&file, tables, nullptr)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            std::exit(1);
        }
        // Uses only the first frame's voxel table. Each entry's offset points at a 4-byte channel
        // count, then 16 bytes of header per channel, then each channel's 4-byte compressed size
        // and bytes in turn.
        const VoxelTable& t = *tables.frames.data[0];
        for (int i = 0; i < t.count; ++i) {
            file.seek(int64_t(t.data[i].offset));
            unsigned char head[4];
            int got = 0;
            file.read(head, 4, &got);
            // The top byte is widened to uint32_t before shifting by 24. Shifting a promoted int
            // would overflow when its high bit is set.
            const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
            std::vector<unsigned char> headers(size_t(n) * 16);
            file.read(headers.data(), int(headers.size()), &got);
            for (uint32_t c = 0; c < n; ++c) {
                const unsigned char* h = headers.data() + 16 * c;
                auto word = [](const unsigned char* p) {
                    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 |
                           uint64_t(p[3]) << 24;
                };
                // The product of the header's first two little-endian 32-bit words is taken as the
                // channel's uncompressed size. It sets how much room plain gets for uncompress.
                const uint64_t size = word(h) * word(h + 4);
                unsigned char len[4];
                file.read(len, 4, &got);
                const uint32_t packedSize = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
                packed.emplace_back(packedSize);
                file.read(packed.back().data(), int(packedSize), &got);
                plain.emplace_back(size);
                std::memset(plain.back().data(), 0, size);  // touched, as a floor should be
            }
        }
    }
};

// A function-local static, so building the fixture and writing the file happen on the first call.
// main makes that call before any benchmark runs.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

double seconds(const std::chrono::steady_clock::time_point& t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// out grows to compressBound of the largest channel seen and is reused. len is reset for each
// channel, because compress replaces it with the compressed length.
void compressAlone(Fixture& fx, std::vector<unsigned char>& out)
{
    for (MeshVoxel* v : fx.voxels)
        for (int c = 0; c < v->numChannels; ++c) {
            const MeshChannel& ch = v->channels[c];
            const uLong size = uLong(ch.dataSize());
            if (out.size() < compressBound(size)) out.resize(compressBound(size));
            uLongf len = uLongf(out.size());
            if (compress(out.data(), &len, static_cast<const Bytef*>(ch.data), size) != Z_OK)
                std::abort();
            benchmark::DoNotOptimize(out.data());
        }
}

// Timed as a whole: opening the file, reading the tables, and seeking to and reading every voxel.
// Each voxel is destroyed at the end of its loop pass.
void readAll(Fixture& fx)
{
    PFileStream file;
    VoxelTableList tables;
    if (file.openFile(fx.path.c_str(), PFileStream::ACCESS_READ, 1, 0) != 0 ||
        !readMeshFileTables(&file, tables, nullptr))
        std::abort();
    const VoxelTable& t = *tables.frames.data[0];
    for (int i = 0; i < t.count; ++i) {
        MeshVoxel v;
        file.seek(int64_t(t.data[i].offset));
        if (!v.readFromStream(&file, 0.0f, nullptr, nullptr, nullptr)) std::abort();
        benchmark::DoNotOptimize(v.getVertexData());
    }
    file.close();
}

void uncompressAlone(Fixture& fx)
{
    for (size_t i = 0; i < fx.packed.size(); ++i) {
        // len is reset to the full channel size each time. uncompress returns Z_OK only if the
        // data inflates into that room.
        uLongf len = uLongf(fx.plain[i].size());
        if (uncompress(fx.plain[i].data(), &len, fx.packed[i].data(), uLong(fx.packed[i].size())) !=
            Z_OK)
            std::abort();
        benchmark::DoNotOptimize(fx.plain[i].data());
    }
}

// Best times of each side, measured alternately in the same iterations so
// that a change of machine load hits both.
double bestSave = 1e30, bestSaveMemory = 1e30, bestCompress = 1e30;
// The 1e30 start values mean "not run". main prints a ratio line only for a pair whose best time
// went below them.
double bestRead = 1e30, bestUncompress = 1e30;

// One iteration: zlib alone, the save into the file (synchronised at its
// end), the save into memory. The iteration time is the file save.
void BM_SaveIncrementalVsCompress(benchmark::State& state)
{
    // Calling fixture() here does not build it inside the timed loop, since main already built it.
    Fixture& fx = fixture();
    std::vector<unsigned char> out;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        compressAlone(fx, out);
        bestCompress = std::min(bestCompress, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        if (!fx.save(true)) std::abort();
        const double save = seconds(t0);
        bestSave = std::min(bestSave, save);
        t0 = std::chrono::steady_clock::now();
        if (!fx.save(false)) std::abort();
        bestSaveMemory = std::min(bestSaveMemory, seconds(t0));
        // Only the file save becomes the iteration time. The compress-alone and memory-save times
        // are kept just as bests.
        state.SetIterationTime(save);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    // Both ratios use the best times over all iterations, not the times of the last iteration.
    state.counters["ratio"] = bestSave / bestCompress;
    state.counters["ratio_memory"] = bestSaveMemory / bestCompress;
}

// One iteration: uncompress alone, then readFromStream of every voxel. The
// iteration time is the read.
void BM_ReadFromStreamVsUncompress(benchmark::State& state)
{
    Fixture& fx = fixture();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uncompressAlone(fx);
        bestUncompress = std::min(bestUncompress, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        readAll(fx);
        const double read = seconds(t0);
        bestRead = std::min(bestRead, read);
        // Only readAll counts as the iteration time. The uncompress time is kept as a best alone.
        state.SetIterationTime(read);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    state.counters["ratio"] = bestRead / bestUncompress;
}

// Fixed iteration counts with manual time. Each iteration of these multi-second loops is timed by
// the steady_clock spans above.
BENCHMARK(BM_SaveIncrementalVsCompress)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFromStreamVsUncompress)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Calling fixture() here builds and writes the roughly 200 MB before RunSpecifiedBenchmarks,
    // so that work is never timed.
    std::printf("channel data: %.1f MB in %d voxels\n", double(fixture().bytes) / 1e6, kVoxels);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs that were filtered out leave their best at 1e30, so their line is not printed.
    if (bestSave < 1e30)
        std::printf("incremental save %.0f ms (into memory %.0f ms) / compress alone %.0f ms: "
                    "%.3f (into memory %.3f; target <= 1.15)\n",
                    bestSave * 1e3, bestSaveMemory * 1e3, bestCompress * 1e3,
                    bestSave / bestCompress, bestSaveMemory / bestCompress);
    if (bestRead < 1e30)
        std::printf("readFromStream %.0f ms / uncompress alone %.0f ms: %.3f (target <= 1.15)\n",
                    bestRead * 1e3, bestUncompress * 1e3, bestRead / bestUncompress);
    return 0;
}

// Opening archives of many small objects against the archive layer alone.
//
// Two archives made with the tests' archive writer, without instances:
//   - 65,536 objects stored: 21,845 transforms, each over two poly meshes of
//     one quad;
//   - 3,001 objects of 10 frames: 1,000 transforms, each over two meshes of
//     one quad whose points move at every frame.
// For each, two runs:
//   - the floor: the archive layer's open alone (AlembicArchive::open: the
//     header, the tables and every object and property header);
//   - the mesh file's open with its preview built, as zkinfo does.
// Every run is a child process of its own (this program with --open-archive
// or --open-file), so that its peak resident set is its own; the time is
// that of the whole child, from start to exit. The archives are written by
// a child too, so that this process stays small.
//
// After the runs the best time of each, the ratio of the mesh file's open to
// its floor, and the peak memory of each with its bytes per object stored
// are printed (target for the 65,536 objects: at most 250 MB).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "bench/child_run.h"
#include "tests/alembic_reader/many_quads_archive.h"

using namespace ZkUtils;

namespace {

struct Archive {
    Archive(const char* n, int t, int m, int f) : name(n), transforms(t), meshes(m), frames(f) {}
    const char* name;
    int transforms, meshes, frames;
    std::string path;
    uint64_t objects = 0;
    child_run::Result best[2];  // [0] the archive layer, [1] the mesh file; best time, highest peak
};

Archive archives[2] = {{"65,536 objects", 21845, 2, 1}, {"3,001 objects x 10 frames", 1000, 2, 10}};

// Writes the archive at path: the child's work, so that this process never
// holds the builder's memory (a child's peak starts from what its parent holds).
int writeInChild(int transforms, int meshes, int frames, const char* path)
{
    const std::vector<uint8_t> bytes = abctest::buildArchive(abctest::manyQuadsArchive(transforms, meshes, frames));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out ? 0 : 1;
}

bool write(Archive& a)
{
    a.path = (std::filesystem::temp_directory_path() /
              ("bench_alembic_many_objects_" + std::to_string(getpid()) + "_" + std::to_string(a.frames) + ".abc"))
                 .string();
    a.objects = 1 + uint64_t(a.transforms) * uint64_t(1 + a.meshes);
    return child_run::run({child_run::selfPath(), "--write", std::to_string(a.transforms), std::to_string(a.meshes),
                           std::to_string(a.frames), a.path})
        .ok;
}

// The child's work: 0 when the archive (or the mesh file with its preview)
// opened.
int openInChild(const char* mode, const char* path)
{
    if (std::strcmp(mode, "--open-archive") == 0) {
        AlembicArchive archive;
        return AlembicArchive::open(path, archive) == ArchiveOpenStatus::Opened ? 0 : 1;
    }
    AlembicMeshFile f;
    if (!f.open(path)) return 1;
    MeshVoxel* preview = f.getVoxel(f.getNumVoxels() - 1, nullptr);
    if (!preview) return 1;
    f.releaseVoxel(preview, nullptr);
    return 0;
}

void BM_Open(benchmark::State& state)
{
    Archive& a = archives[state.range(0)];
    const int which = int(state.range(1));
    child_run::Result& best = a.best[which];
    for (auto _ : state) {
        const child_run::Result r =
            child_run::run({child_run::selfPath(), which == 0 ? "--open-archive" : "--open-file", a.path});
        if (!r.ok) {
            state.SkipWithError(("cannot open " + a.path).c_str());
            break;
        }
        state.SetIterationTime(r.seconds);
        if (best.seconds == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
        best.peakKb = std::max(best.peakKb, r.peakKb);
    }
    state.counters["peak_MB"] = double(best.peakKb) / 1024.0;
    state.SetLabel(std::string(a.name) + (which == 0 ? ", archive layer" : ", mesh file and preview"));
}

BENCHMARK(BM_Open)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && (std::strcmp(argv[1], "--open-archive") == 0 || std::strcmp(argv[1], "--open-file") == 0))
        return openInChild(argv[1], argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "--write") == 0)
        return writeInChild(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    for (Archive& a : archives)
        if (!write(a)) {
            std::fprintf(stderr, "bench_alembic_many_objects: cannot write %s\n", a.path.c_str());
            return 1;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Archive& a : archives) {
        std::remove(a.path.c_str());
        const child_run::Result& floor = a.best[0];
        const child_run::Result& file = a.best[1];
        if (floor.seconds <= 0 || file.seconds <= 0) continue;
        std::printf("%s: open with preview %.3f s, archive layer %.3f s: %.2f; peak %.1f MB (%.0f bytes per object), "
                    "archive layer %.1f MB\n",
                    a.name, file.seconds, floor.seconds, file.seconds / floor.seconds, file.peakKb / 1024.0,
                    file.peakKb * 1024.0 / double(a.objects), floor.peakKb / 1024.0);
    }
    std::printf("target: the 65,536 objects opened in at most 250 MB\n");
    return 0;
}

// MeshVoxel::subdivide on the Stanford bunny (69,451 triangles) with two map
// channels (one on the geometry's triangles, one with triangles of its own),
// Catmull-Clark at levels 1 to 3, against OpenSubdiv used directly doing the
// same refinement and interpolation on one thread: three topology refiners
// (the geometry and the two maps) made, refined uniformly and their values
// interpolated through every level.
//
// Timed for the voxel: the whole call (channel checks, polygons, topology
// preparation of the geometry and the maps, OpenSubdiv, output triangles,
// face ids, edge visibility, normals and the write-back of fresh channels),
// on a thread manager capped at 1 and at 8 threads (the run has three tasks,
// so 8 threads can use three of them). The voxel is rebuilt outside the
// timing. After the benchmark runs, the sides are run in turn several times
// per level (so that the load of a shared machine falls on all alike) and
// the fastest wall-clock times are printed with the ratio to OpenSubdiv
// (target <= 1.3 on one thread) and the speed-up from 1 to 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/opensubdiv_reference.h"
#include "foundation/core/error.h"
#include "subdivision/subdivider.h"
#include "tests/subdivision/voxel_fixture.h"

using ZkUtils::Vector;

namespace {

struct Bunny {
    subdiv_test::VoxelBuilder voxel;
    // For the reference; the maps have the geometry's topology.
    bench_reference::CompactPolygons compact;
    bool ok = false;
};

Bunny& bunny() {
    static Bunny b;
    static bool tried = false;
    if (tried) return b;
    tried = true;
    const subdiv_test::PolyMesh mesh = subdiv_test::loadObj("stanford-bunny.obj");
    if (mesh.polygons.empty()) {
        std::fprintf(stderr, "cannot read %s\n", subdiv_test::meshPath("stanford-bunny.obj").c_str());
        return b;
    }
    const std::vector<Vector> map = subdiv_test::planarMap(mesh.vertices);
    subdiv_test::addMesh(b.voxel, mesh);
    b.voxel.add(CH_MAP_VERTICES, CH_FACES, CHF_PER_VERTEX, map);
    b.voxel.add(CH_MAP_VERTICES + 1, CH_MAP_FACES + 1, CHF_PER_VERTEX, map);
    b.voxel.add(CH_MAP_FACES + 1, CH_VERTICES, CHF_FACE_INDICES, subdiv_test::fanTriangles(mesh), 12);
    b.compact = bench_reference::compactPolygons(mesh);
    b.ok = true;
    return b;
}

void runOpenSubdiv(const Bunny& b, int level) {
    for (int k = 0; k < 3; ++k) bench_reference::refineDirectly(b.compact, level);
}

bool runVoxel(MeshVoxel& voxel, int level, subdiv_test::ForwardingManager& threads) {
    VoxelSubdivSettings s;
    s.scheme = SUBDIV_CATMULL_CLARK;
    s.level = level;
    s.mapBorderMode = MAP_BORDER_PIN_SEAMS;
    s.subdivideMapChannels = 1;
    return !MeshVoxel::subdivide(voxel, s, &threads);
}

void BM_VoxelSubdivide(benchmark::State& state) {
    Bunny& b = bunny();
    if (!b.ok) {
        state.SkipWithError("no bunny");
        return;
    }
    subdiv_test::ForwardingManager threads;
    threads.threadCap = int(state.range(1));
    MeshVoxel voxel;
    for (auto _ : state) {
        state.PauseTiming();
        b.voxel.build(voxel);
        state.ResumeTiming();
        if (!runVoxel(voxel, int(state.range(0)), threads)) state.SkipWithError("subdivision failed");
    }
    state.counters["triangles"] = double(voxel.getNumFaces());
}

void BM_OpenSubdivThreeRefinements(benchmark::State& state) {
    Bunny& b = bunny();
    if (!b.ok) {
        state.SkipWithError("no bunny");
        return;
    }
    for (auto _ : state) runOpenSubdiv(b, int(state.range(0)));
}

// OpenSubdiv, the voxel on 1 thread and on 8, in turn, `rounds` times,
// keeping each one's fastest wall time.
void compareInterleaved(int level, int rounds) {
    Bunny& b = bunny();
    if (!b.ok) return;
    subdiv_test::ForwardingManager one, eight;
    one.threadCap = 1;
    eight.threadCap = 8;
    double best[3] = {1e30, 1e30, 1e30};
    MeshVoxel voxel;
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 3; ++k) {
            if (k) b.voxel.build(voxel);
            const double w0 = bench_reference::wallMs();
            if (k == 0)
                runOpenSubdiv(b, level);
            else
                runVoxel(voxel, level, k == 1 ? one : eight);
            best[k] = std::min(best[k], bench_reference::wallMs() - w0);
        }
    std::printf("%5d  %10.1f  %10.1f  %5.2f  %10.1f  %5.2f\n", level, best[0], best[1], best[1] / best[0],
                best[2], best[1] / best[2]);
}

template <class V>
V fastest(const std::vector<V>& v) {
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_VoxelSubdivide)->ArgsProduct({{1, 2, 3}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ComputeStatistics("min", fastest<double>);
BENCHMARK(BM_OpenSubdivThreeRefinements)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->Repetitions(3)->ComputeStatistics("min", fastest<double>);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nbunny with two map channels, Catmull-Clark; the runs in turn, fastest wall time of each (ms)\n");
    std::printf("ratio: voxel on 1 thread / OpenSubdiv (target <= 1.3); speed-up: 1 thread / 8 threads\n");
    std::printf("level  OpenSubdiv     voxel 1  ratio     voxel 8  speed-up\n");
    for (int level = 1; level <= 3; ++level) compareInterleaved(level, level < 3 ? 5 : 3);
    benchmark::Shutdown();
    return 0;
}

// The subdivider's geometry path against OpenSubdiv used directly, side by
// side in one run, on the Stanford bunny (69,451 triangles) with
// Catmull-Clark at levels 1 to 3, one thread.
//
// Timed for the subdivider: the whole MeshInfoSubdivider::subdivide run
// (input check, edge table, compaction, OpenSubdiv's refiner, interpolation,
// output triangles, face ids, edge visibility and the vertex normals the mesh
// computes; also without the normals, the subdivider's own share). Timed for
// the reference: TopologyRefinerFactory::Create,
// RefineUniform and PrimvarRefiner::Interpolate of the positions through
// every level, on the same topology with its unused vertices compacted
// beforehand (outside the timing). After the benchmark runs, the sides are
// run in turn several times per level (so that the load of a shared machine
// falls on both alike) and the fastest wall-clock and thread CPU times with
// their ratios are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/opensubdiv_reference.h"
#include "subdivision/subdivider.h"
#include "subdivision/vertex_normals.h"
#include "tests/subdivision/subdiv_test_mesh.h"

using subdiv_test::TestMesh;
using ZkUtils::Vector;

namespace {

// A mesh whose input stays as it is: results go to output arrays of their
// own, so that every iteration subdivides the same input.
class BenchMesh : public TestMesh {
public:
    bool withNormals = true;
    RefArray<Vector> outVertices, outNormals, outVelocities;
    RefArray<int> outFaces, outFaceIds, outVisibility;

    void releasePolygons() override {}
    void setVertices(const RefArray<Vector>& v) override { outVertices = v; }
    void setFaces(const RefArray<int>& f) override { outFaces = f; }
    void setVertexVelocities(const RefArray<Vector>& v) override { outVelocities = v; }
    void setFaceIds(const RefArray<int>& ids) override { outFaceIds = ids; }
    void setEdgeVisibility(const RefArray<int>& words) override { outVisibility = words; }
    void releaseEdgeVisibility() override { outVisibility.freeMem(); }
    void computeNormals() override {
        if (!withNormals) return;
        RefArray<Vector> n;
        n.allocate(outVertices.count);
        computeVertexNormals(outVertices.data, outVertices.count, outFaces.data, outFaces.count / 3, n.data);
        outNormals = n;
    }
};

// The bunny as the subdivider sees it, and compacted for the reference.
struct Bunny {
    subdiv_test::PolyMesh polygons;
    BenchMesh mesh;
    bench_reference::CompactPolygons compact;
    bool ok = false;
};

Bunny& bunny() {
    static Bunny b;
    if (b.ok || !b.polygons.polygons.empty()) return b;
    b.polygons = subdiv_test::loadObj("stanford-bunny.obj");
    if (b.polygons.polygons.empty()) {
        std::fprintf(stderr, "cannot read %s\n", subdiv_test::meshPath("stanford-bunny.obj").c_str());
        return b;
    }
    subdiv_test::fillMesh(b.mesh, b.polygons);
    b.compact = bench_reference::compactPolygons(b.polygons);
    b.ok = true;
    return b;
}

// One run of each side; true when it worked.
bool runSubdivider(Bunny& b, int level, bool withNormals) {
    SubdivisionParams params;
    params.mesh = &b.mesh;
    params.scheme = SUBDIV_CATMULL_CLARK;
    params.level = level;
    b.mesh.withNormals = withNormals;
    std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
    s->setup(params);
    return !s->subdivide(nullptr);
}

int64_t runOpenSubdiv(Bunny& b, int level) { return bench_reference::refineDirectly(b.compact, level); }

void BM_Subdivider(benchmark::State& state) {
    Bunny& b = bunny();
    if (!b.ok) {
        state.SkipWithError("no bunny");
        return;
    }
    for (auto _ : state)
        if (!runSubdivider(b, int(state.range(0)), state.range(1) != 0)) state.SkipWithError("subdivision failed");
    state.counters["triangles"] = double(b.mesh.outFaces.count / 3);
}

void BM_OpenSubdiv(benchmark::State& state) {
    Bunny& b = bunny();
    if (!b.ok) {
        state.SkipWithError("no bunny");
        return;
    }
    int64_t faces = 0;
    for (auto _ : state) faces = runOpenSubdiv(b, int(state.range(0)));
    state.counters["triangles"] = double(2 * faces);
}

// The three runs taken in turn, `rounds` times, keeping each one's fastest
// wall and CPU time: on a shared machine all three then meet the same load.
void compareInterleaved(int level, int rounds) {
    Bunny& b = bunny();
    if (!b.ok) return;
    double best[3][2] = {{1e30, 1e30}, {1e30, 1e30}, {1e30, 1e30}};
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 3; ++k) {
            const double w0 = bench_reference::wallMs(), c0 = bench_reference::threadCpuMs();
            if (k == 0)
                runOpenSubdiv(b, level);
            else
                runSubdivider(b, level, k == 1);
            best[k][0] = std::min(best[k][0], bench_reference::wallMs() - w0);
            best[k][1] = std::min(best[k][1], bench_reference::threadCpuMs() - c0);
        }
    std::printf("%5d  %8.1f %8.1f     %8.1f %8.1f     %5.2f %5.2f      %8.1f %8.1f           %5.2f %5.2f\n",
                level, best[0][0], best[0][1], best[1][0], best[1][1], best[1][0] / best[0][0],
                best[1][1] / best[0][1], best[2][0], best[2][1], best[2][0] / best[0][0], best[2][1] / best[0][1]);
}

template <class V>
V fastest(const std::vector<V>& v) {
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_Subdivider)->ArgsProduct({{1, 2, 3}, {1, 0}})->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest<double>);
BENCHMARK(BM_OpenSubdiv)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest<double>);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nbunny, Catmull-Clark, one thread; the three runs in turn, fastest of each (ms); "
                "ratios to OpenSubdiv, target <= 1.3\n");
    std::printf("level  OpenSubdiv wall/cpu   subdivider wall/cpu   ratio wall/cpu   "
                "without normals wall/cpu   ratio wall/cpu\n");
    for (int level = 1; level <= 3; ++level) compareInterleaved(level, level < 3 ? 7 : 4);
    benchmark::Shutdown();
    return 0;
}

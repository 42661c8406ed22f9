// The subdivider's geometry path against OpenSubdiv used directly, side by
// side in one run, on the Stanford bunny (69,451 triangles) with
// Catmull-Clark at levels 1 to 3, one thread.
//
// Timed for the subdivider: the whole MeshInfoSubdivider::subdivide run
// (input check, edge table, compaction, OpenSubdiv's refiner, interpolation,
// output triangles, face ids, edge visibility and the vertex normals the mesh
// computes). Timed for the reference: TopologyRefinerFactory::Create,
// RefineUniform and PrimvarRefiner::Interpolate of the positions through
// every level, on the same topology with its unused vertices compacted
// beforehand (outside the timing). Printed after the runs: both times (the
// fastest repetition, wall clock and process CPU time) and their ratios per
// level.
#include <benchmark/benchmark.h>

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "subdivision/subdivider.h"
#include "subdivision/vertex_normals.h"
#include "tests/subdivision/subdiv_test_mesh.h"

namespace Far = OpenSubdiv::Far;
namespace Sdc = OpenSubdiv::Sdc;
using subdiv_test::TestMesh;
using ZkUtils::Vector;

namespace {

// A mesh whose input stays as it is: results go to output arrays of their
// own, so that every iteration subdivides the same input.
class BenchMesh : public TestMesh {
public:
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
        RefArray<Vector> n;
        n.allocate(outVertices.count);
        computeVertexNormals(outVertices.data, outVertices.count, outFaces.data, outFaces.count / 3, n.data);
        outNormals = n;
    }
};

struct RawVertex {
    float x, y, z;
    void Clear() { x = y = z = 0.0f; }
    void AddWithWeight(const RawVertex& s, float w) {
        x += s.x * w;
        y += s.y * w;
        z += s.z * w;
    }
};

// The bunny as the subdivider sees it, and compacted for the reference.
struct Bunny {
    subdiv_test::PolyMesh polygons;
    BenchMesh mesh;
    std::vector<RawVertex> base;
    std::vector<int> sizes, corners;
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
    std::vector<int> compact(b.polygons.vertices.size(), -1);
    for (const auto& p : b.polygons.polygons)
        for (int v : p) compact[size_t(v)] = 0;
    for (size_t v = 0; v < compact.size(); ++v)
        if (compact[v] == 0) {
            compact[v] = int(b.base.size());
            const Vector& p = b.polygons.vertices[v];
            b.base.push_back({p.x, p.y, p.z});
        }
    for (const auto& p : b.polygons.polygons) {
        b.sizes.push_back(int(p.size()));
        for (int v : p) b.corners.push_back(compact[size_t(v)]);
    }
    b.ok = true;
    return b;
}

void BM_Subdivider(benchmark::State& state) {
    Bunny& b = bunny();
    if (!b.ok) {
        state.SkipWithError("no bunny");
        return;
    }
    SubdivisionParams params;
    params.mesh = &b.mesh;
    params.scheme = SUBDIV_CATMULL_CLARK;
    params.level = int(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
        s->setup(params);
        if (s->subdivide(nullptr)) state.SkipWithError("subdivision failed");
        benchmark::DoNotOptimize(b.mesh.outVertices.data);
    }
    state.counters["triangles"] = double(b.mesh.outFaces.count / 3);
}

void BM_OpenSubdiv(benchmark::State& state) {
    Bunny& b = bunny();
    if (!b.ok) {
        state.SkipWithError("no bunny");
        return;
    }
    const int level = int(state.range(0));
    Far::TopologyDescriptor desc;
    desc.numVertices = int(b.base.size());
    desc.numFaces = int(b.sizes.size());
    desc.numVertsPerFace = b.sizes.data();
    desc.vertIndicesPerFace = b.corners.data();
    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
    const Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Options factoryOptions(Sdc::SCHEME_CATMARK,
                                                                                       options);
    int64_t faces = 0;
    for (auto _ : state) {
        std::unique_ptr<Far::TopologyRefiner> refiner(
            Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Create(desc, factoryOptions));
        refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
        std::vector<RawVertex> all(size_t(refiner->GetNumVerticesTotal()));
        std::copy(b.base.begin(), b.base.end(), all.begin());
        RawVertex* src = all.data();
        const Far::PrimvarRefiner primvar(*refiner);
        for (int l = 1; l <= level; ++l) {
            RawVertex* dst = src + refiner->GetLevel(l - 1).GetNumVertices();
            primvar.Interpolate(l, src, dst);
            src = dst;
        }
        benchmark::DoNotOptimize(src);
        faces = refiner->GetLevel(level).GetNumFaces();
    }
    state.counters["triangles"] = double(2 * faces);
}

template <class V>
V fastest(const std::vector<V>& v) {
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_Subdivider)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest<double>);
BENCHMARK(BM_OpenSubdiv)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest<double>);

// Keeps the fastest repetition of each benchmark and level for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double wall = 0, cpu = 0; // ms
    };
    std::map<std::string, Times> best; // "<name>/<level>"

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            Times& t = best[r.run_name.function_name + "/" + r.run_name.args];
            const double wall = r.GetAdjustedRealTime(), cpu = r.GetAdjustedCPUTime();
            if (t.wall == 0 || wall < t.wall) t.wall = wall;
            if (t.cpu == 0 || cpu < t.cpu) t.cpu = cpu;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nbunny, Catmull-Clark, one thread (fastest of 5):\n");
    std::printf("level  subdivider ms (wall, cpu)  OpenSubdiv ms (wall, cpu)  ratio wall, cpu (target <= 1.3)\n");
    for (int level = 1; level <= 3; ++level) {
        const std::string l = std::to_string(level);
        const auto ours = reporter.best.find("BM_Subdivider/" + l);
        const auto raw = reporter.best.find("BM_OpenSubdiv/" + l);
        if (ours == reporter.best.end() || raw == reporter.best.end()) continue;
        const RatioReporter::Times& a = ours->second;
        const RatioReporter::Times& b = raw->second;
        std::printf("%5d  %10.2f %10.2f     %10.2f %10.2f     %.2f  %.2f\n", level, a.wall, a.cpu, b.wall, b.cpu,
                    a.wall / b.wall, a.cpu / b.cpu);
    }
    benchmark::Shutdown();
    return 0;
}

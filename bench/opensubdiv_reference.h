// The reference side of the subdivision benchmarks: OpenSubdiv used
// directly on a polygon mesh whose unused vertices were compacted away
// beforehand (outside the timing), Catmull-Clark with edge-only boundary
// interpolation, refined uniformly and its positions interpolated through
// every level with the subdivider's value arithmetic. Also the clocks.
#pragma once

#include <benchmark/benchmark.h>

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/subdivision/subdiv_test_mesh.h"

namespace bench_reference {

// The used vertices, renumbered in order, and the polygons over them.
struct CompactPolygons {
    std::vector<subdiv_test::RawVertex> base;
    std::vector<int> sizes, corners;
};

inline CompactPolygons compactPolygons(const subdiv_test::PolyMesh& mesh) {
    CompactPolygons c;
    std::vector<int> compact(mesh.vertices.size(), -1);
    for (const auto& p : mesh.polygons)
        for (int v : p) compact[size_t(v)] = 0;
    for (size_t v = 0; v < compact.size(); ++v)
        if (compact[v] == 0) {
            compact[v] = int(c.base.size());
            c.base.push_back({mesh.vertices[v].x, mesh.vertices[v].y, mesh.vertices[v].z});
        }
    for (const auto& p : mesh.polygons) {
        c.sizes.push_back(int(p.size()));
        for (int v : p) c.corners.push_back(compact[size_t(v)]);
    }
    return c;
}

// One refinement with its positions; the last level's face count.
inline int refineDirectly(const CompactPolygons& c, int level) {
    namespace Far = OpenSubdiv::Far;
    namespace Sdc = OpenSubdiv::Sdc;
    Far::TopologyDescriptor desc;
    desc.numVertices = int(c.base.size());
    desc.numFaces = int(c.sizes.size());
    desc.numVertsPerFace = c.sizes.data();
    desc.vertIndicesPerFace = c.corners.data();
    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
    std::unique_ptr<Far::TopologyRefiner> refiner(Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Create(
        desc, Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Options(Sdc::SCHEME_CATMARK, options)));
    refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
    std::vector<subdiv_test::RawVertex> all(size_t(refiner->GetNumVerticesTotal()));
    std::copy(c.base.begin(), c.base.end(), all.begin());
    subdiv_test::RawVertex* src = all.data();
    const Far::PrimvarRefiner primvar(*refiner);
    for (int l = 1; l <= level; ++l) {
        subdiv_test::RawVertex* dst = src + refiner->GetLevel(l - 1).GetNumVertices();
        primvar.Interpolate(l, src, dst);
        src = dst;
    }
    benchmark::DoNotOptimize(src);
    return refiner->GetLevel(level).GetNumFaces();
}

inline double wallMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

inline double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

} // namespace bench_reference

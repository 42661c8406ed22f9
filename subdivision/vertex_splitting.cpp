// Splitting of non-manifold vertices, so that OpenSubdiv sees a manifold
// topology: every polygon corner of a flagged vertex gets a copy of its own,
// pinned as a corner. See topology_descriptor.h for the contract.
#include <algorithm>
#include <vector>

#include "subdivision/topology_descriptor.h"

namespace {

// Flags the vertices to split: the ends of edges used more than twice,
// vertices with more than two boundary edges and vertices that one polygon
// uses at two corners, then, over edges used twice,
// every vertex that splitting its neighbours would leave with more than two
// boundary edges. False when nothing is flagged.
bool flagVertices(TopologyDescriptor& d) {
    const int numVertices = d.boundaryCounts.count;
    const std::vector<int>& repeated = d.repeatedCornerVertices();
    bool nonManifold = d.maxEdgeUse > 2 || !repeated.empty();
    for (int v = 0; v < numVertices && !nonManifold; ++v) nonManifold = d.boundaryCounts.data[v] > 2;
    if (!nonManifold) return false;
    d.buildUniqueEdges();

    Table<int>& flags = d.splitFlags;
    flags.setCount(numVertices, true);
    for (int v = 0; v < numVertices; ++v) flags.data[v] = d.boundaryCounts.data[v] > 2;
    for (const int v : repeated) flags.data[v] = 1;
    for (int u = 0; u < d.uniqueEdges.count; ++u) {
        const UniqueEdge& e = d.uniqueEdges.data[u];
        if (e.useCount > 2) flags.data[e.first->lowVertex] = flags.data[e.first->highVertex] = 1;
    }

    // Unique edges of each vertex.
    std::vector<int> offsets(size_t(numVertices) + 1, 0);
    for (int u = 0; u < d.uniqueEdges.count; ++u) {
        ++offsets[size_t(d.uniqueEdges.data[u].first->lowVertex) + 1];
        ++offsets[size_t(d.uniqueEdges.data[u].first->highVertex) + 1];
    }
    for (int v = 0; v < numVertices; ++v) offsets[size_t(v) + 1] += offsets[size_t(v)];
    std::vector<int> vertexEdges(static_cast<size_t>(offsets[size_t(numVertices)]));
    std::vector<int> fill(offsets.begin(), offsets.end() - 1);
    for (int u = 0; u < d.uniqueEdges.count; ++u) {
        vertexEdges[size_t(fill[size_t(d.uniqueEdges.data[u].first->lowVertex)]++)] = u;
        vertexEdges[size_t(fill[size_t(d.uniqueEdges.data[u].first->highVertex)]++)] = u;
    }

    // Splitting v turns each edge it shares with one other polygon into two
    // boundary edges at the other end m.
    std::vector<int> boundary(d.boundaryCounts.data, d.boundaryCounts.data + numVertices);
    std::vector<int> queue;
    for (int v = 0; v < numVertices; ++v)
        if (flags.data[v]) queue.push_back(v);
    for (size_t q = 0; q < queue.size(); ++q) {
        const int v = queue[q];
        for (int k = offsets[size_t(v)]; k < offsets[size_t(v) + 1]; ++k) {
            const UniqueEdge& e = d.uniqueEdges.data[vertexEdges[size_t(k)]];
            if (e.useCount != 2) continue;
            const int m = e.first->lowVertex == v ? e.first->highVertex : e.first->lowVertex;
            if (flags.data[m]) continue;
            boundary[size_t(m)] += 2;
            if (boundary[size_t(m)] > 2) {
                flags.data[m] = 1;
                queue.push_back(m);
            }
        }
    }
    return true;
}

} // namespace

bool TopologyDescriptor::prepare() {
    buildEdgeTable();
    countBoundaryEdges();
    if (!flagVertices(*this)) return false;

    const int numVertices = numVertices_;
    const int numTriangles = getNumFaces();
    SubdivPolygon* polygons = getTopologyPolygons();
    const int numPolygons = getNumTopologyPolygons();
    const int* flags = splitFlags.data;

    cornerUses.setCount(numVertices, true);
    std::fill(cornerUses.data, cornerUses.data + numVertices, 0);
    for (int p = 0; p < numPolygons; ++p)
        for (int c = 0; c < polygons[p].numVertices; ++c) ++cornerUses.data[polygons[p].vertices[c]];

    // A flagged vertex takes one new index per corner use, any other one.
    splitOffsets.setCount(numVertices + 1, true);
    const int* offsets = splitOffsets.data;
    splitOffsets.data[0] = 0;
    for (int v = 0; v < numVertices; ++v)
        splitOffsets.data[v + 1] = offsets[v] + (flags[v] ? std::max(cornerUses.data[v], 1) : 1);
    const int newCount = offsets[numVertices];

    // Copies take the position and velocity of the vertex they copy.
    const ZkUtils::Vector* vertices = getVertices();
    const ZkUtils::Vector* velocities = getTopologyVelocities();
    vertexOrigin.setCount(newCount, true);
    splitVertices.allocate(newCount);
    if (velocities) splitVelocities.allocate(newCount);
    for (int v = 0; v < numVertices; ++v)
        for (int k = offsets[v]; k < offsets[v + 1]; ++k) {
            vertexOrigin.data[k] = v;
            splitVertices.data[k] = vertices[v];
            if (velocities) splitVelocities.data[k] = velocities[v];
        }

    // Triangles take the copies of their polygon's corners; one that no
    // polygon covers takes its vertices' first copies.
    const int* faces = getFaces();
    splitTriangles.allocate(3 * numTriangles);
    for (int i = 0; i < 3 * numTriangles; ++i) splitTriangles.data[i] = offsets[faces[i]];
    std::vector<int> cursor(offsets, offsets + numVertices);
    for (int p = 0; p < numPolygons; ++p) {
        SubdivPolygon& poly = polygons[p];
        for (int i = 3 * poly.firstTriangle; i < 3 * (poly.firstTriangle + poly.numVertices - 2); ++i) {
            const int v = faces[i];
            // A triangle vertex that is no corner of its polygon stays on a copy of its own vertex.
            splitTriangles.data[i] = std::min(cursor[size_t(v)], offsets[v + 1] - 1);
        }
        for (int c = 0; c < poly.numVertices; ++c) {
            const int v = poly.vertices[c];
            const int copy = cursor[size_t(v)];
            if (flags[v]) ++cursor[size_t(v)];
            poly.vertices[c] = copy;
        }
    }

    // Corners: each old corner on its vertex's first copy, then every copy of
    // a flagged vertex pinned.
    std::vector<int> corners;
    std::vector<float> weights;
    for (int i = 0; i < cornerVertices.count; ++i) {
        corners.push_back(offsets[cornerVertices.data[i]]);
        weights.push_back(cornerWeights.data[i]);
    }
    for (int v = 0; v < numVertices; ++v)
        if (flags[v])
            for (int k = offsets[v]; k < offsets[v + 1]; ++k) {
                corners.push_back(k);
                weights.push_back(kPinnedSharpness);
            }
    setCorners(corners.data(), weights.data(), int(corners.size()));

    // Creases: kept when neither end is split; with one split end, one crease
    // along each polygon side of the edge (the copies there); dropped when
    // both ends are split.
    if (creaseWeights.count > 0) {
        std::vector<int> pairs;
        std::vector<float> creaseW;
        for (int i = 0; i < creaseWeights.count; ++i) {
            const int a = creaseVertices.data[2 * i], b = creaseVertices.data[2 * i + 1];
            const float w = creaseWeights.data[i];
            if (flags[a] && flags[b]) continue;
            if (!flags[a] && !flags[b]) {
                pairs.insert(pairs.end(), {offsets[a], offsets[b]});
                creaseW.push_back(w);
                continue;
            }
            int run = 0;
            const TopologyEdge* e = findEdge(a, b, &run);
            for (int k = 0; k < run; ++k) {
                const SubdivPolygon& poly = polygons[e[k].polygon];
                pairs.insert(pairs.end(), {poly.vertices[e[k].corner],
                                           poly.vertices[(e[k].corner + 1) % poly.numVertices]});
                creaseW.push_back(w);
            }
        }
        setCreases(pairs.data(), creaseW.data(), int(creaseW.size()));
    }
    numVertices_ = newCount;
    // The tables hold the old numbering.
    clearEdgeTables();
    return true;
}

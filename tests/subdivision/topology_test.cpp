// Topology preparation: the input check, boundary pinning and the splitting
// of non-manifold vertices with the corners and creases that follow it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "subdiv_test_mesh.h"
#include "subdivision/topology_descriptor.h"

using namespace subdiv_test;

namespace {

PolyMesh grid(const std::vector<std::vector<int>>& polygons, int numVertices) {
    PolyMesh m;
    for (int i = 0; i < numVertices; ++i) m.vertices.push_back(Vector(float(i), float(i * i % 7), 0.5f * i));
    m.polygons = polygons;
    return m;
}

// Two quads that share only vertex 3.
PolyMesh bowTie() { return grid({{0, 1, 2, 3}, {3, 4, 5, 6}}, 7); }

// Edges of the descriptor's working polygons as (low, high) pairs.
std::set<std::pair<int, int>> polygonEdges(TopologyDescriptor& d) {
    std::set<std::pair<int, int>> edges;
    for (int p = 0; p < d.getNumTopologyPolygons(); ++p) {
        const SubdivPolygon& poly = d.getTopologyPolygons()[p];
        for (int c = 0; c < poly.numVertices; ++c) {
            const int a = poly.vertices[c], b = poly.vertices[(c + 1) % poly.numVertices];
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    }
    return edges;
}

// The copy of `original` among the working corners of polygon p.
int copyIn(TopologyDescriptor& d, int p, int original) {
    const SubdivPolygon& poly = d.getTopologyPolygons()[p];
    for (int c = 0; c < poly.numVertices; ++c)
        if (d.originalVertex(poly.vertices[c]) == original) return poly.vertices[c];
    return -1;
}

// Replaces the mesh's polygon list by the given loops and first triangles.
void setPolygons(TestMesh& mesh, const std::vector<std::vector<int>>& loops, const std::vector<int>& firsts) {
    releasePolygonList(mesh.polygons);
    size_t corners = 0;
    for (const auto& l : loops) corners += l.size();
    mesh.polygons.polygons = new SubdivPolygon[loops.size()];
    mesh.polygons.vertices = new int[corners + 1];
    mesh.polygons.count = int(loops.size());
    int* at = mesh.polygons.vertices;
    for (size_t p = 0; p < loops.size(); ++p) {
        std::copy(loops[p].begin(), loops[p].end(), at);
        mesh.polygons.polygons[p] = SubdivPolygon{int(loops[p].size()), at, firsts[p]};
        at += loops[p].size();
    }
}

} // namespace

TEST(TopologyPreparation, ClosedManifoldMeshIsLeftAlone) {
    TestMesh mesh;
    fillMesh(mesh, torus(6, 5));
    const Vector* before = mesh.vertices.data;
    GeometryDescriptor d(mesh);
    ASSERT_FALSE(d.checkInput());
    EXPECT_FALSE(d.prepare());
    EXPECT_EQ(d.splitVertices.data, nullptr);
    EXPECT_EQ(d.getNumTopologyVertices(), 30);
    d.buildUniqueEdges();
    EXPECT_EQ(d.uniqueEdges.count, 60);
    for (int u = 0; u < d.uniqueEdges.count; ++u) EXPECT_EQ(d.uniqueEdges.data[u].useCount, 2);
    d.commitResult();
    EXPECT_EQ(mesh.vertices.data, before) << "nothing to commit";
}

TEST(TopologyPreparation, BowTieVertexIsSplitIntoPinnedCopies) {
    TestMesh mesh;
    fillMesh(mesh, bowTie());
    mesh.creases = makeArray(std::vector<int>{2, 3, 1, 2});
    mesh.creaseWeights = makeArray(std::vector<float>{2.0f, 3.0f});
    GeometryDescriptor d(mesh);
    ASSERT_FALSE(d.checkInput());
    ASSERT_TRUE(d.prepare());
    ASSERT_EQ(d.getNumTopologyVertices(), 8);
    const int a3 = copyIn(d, 0, 3), b3 = copyIn(d, 1, 3);
    EXPECT_NE(a3, b3);
    for (int v = 0; v < 8; ++v) EXPECT_EQ(d.getTopologyVertices()[v], mesh.vertices.data[d.originalVertex(v)]);

    // The two copies are corners of sharpness 100, nothing else is.
    ASSERT_EQ(d.cornerWeights.count, 2);
    EXPECT_EQ(std::set<int>(d.cornerVertices.data, d.cornerVertices.data + 2), (std::set<int>{a3, b3}));
    EXPECT_EQ(d.cornerWeights.data[0], kPinnedSharpness);
    EXPECT_EQ(d.cornerWeights.data[1], kPinnedSharpness);

    // The crease (2, 3) follows the split onto the one quad that has it;
    // (1, 2) keeps its ends. Both are edges of the split polygons.
    ASSERT_EQ(d.creaseWeights.count, 2);
    const auto edges = polygonEdges(d);
    std::vector<std::pair<std::pair<int, int>, float>> creases;
    for (int i = 0; i < 2; ++i) {
        const int a = d.creaseVertices.data[2 * i], b = d.creaseVertices.data[2 * i + 1];
        EXPECT_TRUE(edges.count({std::min(a, b), std::max(a, b)})) << a << "-" << b;
        creases.push_back({{d.originalVertex(a), d.originalVertex(b)}, d.creaseWeights.data[i]});
    }
    EXPECT_EQ(creases[0], std::make_pair(std::make_pair(2, 3), 2.0f));
    EXPECT_EQ(creases[1], std::make_pair(std::make_pair(1, 2), 3.0f));
    EXPECT_EQ(d.creaseVertices.data[1], a3);

    // Committing hands the split vertices and triangles to the mesh.
    d.commitResult();
    EXPECT_EQ(mesh.getNumVertices(), 8);
    for (int t = 0; t < mesh.getNumFaces(); ++t)
        for (int k = 0; k < 3; ++k) {
            const int v = mesh.faces.data[3 * t + k];
            if (d.originalVertex(v) == 3) {
                EXPECT_EQ(v, t < 2 ? a3 : b3);
            }
        }
}

TEST(TopologyPreparation, EdgeOfThreeQuadsSplitsBothEndsAndDropsItsCrease) {
    TestMesh mesh;
    fillMesh(mesh, grid({{0, 1, 2, 3}, {1, 0, 4, 5}, {0, 1, 6, 7}}, 8));
    mesh.creases = makeArray(std::vector<int>{0, 1});
    mesh.creaseWeights = makeArray(std::vector<float>{1.0f});
    GeometryDescriptor d(mesh);
    ASSERT_FALSE(d.checkInput());
    ASSERT_TRUE(d.prepare());
    EXPECT_EQ(d.getNumTopologyVertices(), 12); // vertices 0 and 1 get three copies each
    EXPECT_EQ(d.cornerWeights.count, 6);
    EXPECT_EQ(d.creaseWeights.count, 0);
    for (int p = 0; p < 3; ++p) {
        EXPECT_NE(copyIn(d, p, 0), -1);
        for (int q = 0; q < p; ++q) EXPECT_NE(copyIn(d, p, 0), copyIn(d, q, 0));
    }
}

TEST(TopologyPreparation, SplittingSpreadsOverSharedEdges) {
    // Two wings of two quads each meet at vertex 0. Splitting 0 opens the
    // wings' inner edges (0, 3) and (0, 8), so 3 and 8 are split as well.
    TestMesh mesh;
    fillMesh(mesh, grid({{0, 1, 2, 3}, {0, 3, 4, 5}, {0, 6, 7, 8}, {0, 8, 9, 10}}, 11));
    GeometryDescriptor d(mesh);
    ASSERT_FALSE(d.checkInput());
    ASSERT_TRUE(d.prepare());
    std::vector<int> flagged;
    for (int v = 0; v < d.splitFlags.count; ++v)
        if (d.splitFlags.data[v]) flagged.push_back(v);
    EXPECT_EQ(flagged, (std::vector<int>{0, 3, 8}));
    EXPECT_EQ(d.getNumTopologyVertices(), 16);
    EXPECT_EQ(d.cornerWeights.count, 8);
}

TEST(TopologyPreparation, SharpBoundaryPinsBoundaryVertices) {
    TestMesh mesh;
    fillMesh(mesh, grid({{0, 1, 2, 3}}, 4));
    mesh.corners = makeArray(std::vector<int>{2});
    mesh.cornerWeights = makeArray(std::vector<float>{0.5f});
    GeometryDescriptor d(mesh);
    ASSERT_FALSE(d.checkInput());
    d.sharpenBoundaryCorners();
    EXPECT_EQ(toVector(d.cornerVertices), (std::vector<int>{2, 0, 1, 2, 3}));
    EXPECT_EQ(toVector(d.cornerWeights), (std::vector<float>{0.5f, 100, 100, 100, 100}));

    TestMesh closed;
    fillMesh(closed, cube());
    GeometryDescriptor c(closed);
    ASSERT_FALSE(c.checkInput());
    c.sharpenBoundaryCorners();
    EXPECT_EQ(c.cornerWeights.count, 0);
}

TEST(TopologyPreparation, MismatchedCornerAndCreaseArraysAreDropped) {
    TestMesh mesh;
    fillMesh(mesh, cube());
    mesh.corners = makeArray(std::vector<int>{0, 1, 2});
    mesh.cornerWeights = makeArray(std::vector<float>{1, 1});
    mesh.creases = makeArray(std::vector<int>{0, 1, 1, 3});
    mesh.creaseWeights = makeArray(std::vector<float>{1, 1, 1});
    GeometryDescriptor d(mesh);
    EXPECT_EQ(d.cornerVertices.count + d.cornerWeights.count, 0);
    EXPECT_EQ(d.creaseVertices.count + d.creaseWeights.count, 0);
}

TEST(TopologyInputCheck, DropsWhatOpenSubdivMustNotSee) {
    TestMesh mesh;
    fillMesh(mesh, grid({{0, 1, 2, 3}, {3, 2, 4, 5}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, 6));
    // Polygons as a foreign producer might hand them over.
    setPolygons(mesh,
                {{0, 1, 2, 3}, {3, 2, 4, 5}, {0, 1}, {0, 1, 1}, {0, 1, 9}, {0, -1, 2}, {3, 2, 4, 5}},
                {0, 2, 4, 5, 6, 7, 7});
    mesh.creases = makeArray(std::vector<int>{2, 3, 0, 99, 1, 1, 0, 2, -5, 1, 4, 2});
    mesh.creaseWeights = makeArray(std::vector<float>{1, 2, 3, 4, 5, 6});
    mesh.corners = makeArray(std::vector<int>{5, 6, -1, 0});
    mesh.cornerWeights = makeArray(std::vector<float>{1, 2, 3, 4});
    GeometryDescriptor d(mesh);
    ASSERT_FALSE(d.checkInput());
    // Kept: the two quads. Dropped: two corners, a repeated corner, a corner
    // outside the vertices (twice) and a polygon reaching past the triangles.
    ASSERT_EQ(d.getNumTopologyPolygons(), 2);
    EXPECT_EQ(d.droppedPolygons(), 5);
    EXPECT_EQ(d.totalFaceVertices, 8);
    // Creases: (2, 3) and (4, 2) are polygon edges; (0, 99), (1, 1), the
    // diagonal (0, 2) and (-5, 1) are not.
    EXPECT_EQ(toVector(d.creaseVertices), (std::vector<int>{2, 3, 4, 2}));
    EXPECT_EQ(toVector(d.creaseWeights), (std::vector<float>{1, 6}));
    EXPECT_EQ(d.droppedCreases(), 4);
    EXPECT_EQ(toVector(d.cornerVertices), (std::vector<int>{5, 0}));
    EXPECT_EQ(d.droppedCorners(), 2);
}

TEST(TopologyInputCheck, RefusesTrianglesOutsideTheVertices) {
    TestMesh mesh;
    fillMesh(mesh, cube());
    mesh.faces.data[7] = 8;
    GeometryDescriptor d(mesh);
    const ErrorChain err = d.checkInput();
    ASSERT_TRUE(err);
    EXPECT_STREQ(errorChainToString(err).cStr(),
                 "[TopologyDescriptor::checkInput] Triangle 2 uses vertex 8; the mesh has 8 vertices");
}

// Rebuilding polygons from hidden edges: triangles, quads and fans, the
// n-gon start rotation, and triangles whose visibility bits do not describe
// one simple polygon (each becomes a polygon of its own, never a -1 corner
// or a read past an array).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "subdiv_test_mesh.h"

using namespace subdiv_test;

namespace {

// The polygons of `mesh` as corner lists, with their first triangles.
std::vector<std::vector<int>> loops(TestMesh& mesh, std::vector<int>* firsts = nullptr) {
    std::vector<std::vector<int>> out;
    for (int p = 0; p < mesh.getNumPolygons(); ++p) {
        const SubdivPolygon& poly = mesh.getPolygons()[p];
        out.emplace_back(poly.vertices, poly.vertices + poly.numVertices);
        if (firsts) firsts->push_back(poly.firstTriangle);
    }
    return out;
}

// A mesh of the given triangles and per-triangle visibility bits (empty: no table).
void setTriangles(TestMesh& mesh, int numVertices, const std::vector<int>& faces,
                  const std::vector<int>& bits, const std::vector<int>& ngonStarts = {}) {
    mesh.vertices = makeArray(std::vector<Vector>(size_t(numVertices), Vector(0, 0, 0)));
    mesh.faces = makeArray(faces);
    mesh.visibility.freeMem();
    if (!bits.empty()) {
        std::vector<int> words(size_t(edgeVisibilityWordCount(int(bits.size()))), 0);
        for (size_t t = 0; t < bits.size(); ++t) addEdgeVisibilityBits(words.data(), int(t), bits[t]);
        mesh.visibility = makeArray(words);
    }
    mesh.ngonStarts = makeArray(ngonStarts);
    mesh.rebuildPolygons();
}

// Checks the list's shared corner array holds triangles + 2 * polygons corners, in order.
void expectPacked(TestMesh& mesh) {
    const SubdivPolygon* p = mesh.getPolygons();
    int corners = 0;
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        EXPECT_EQ(p[i].vertices, mesh.polygons.vertices + corners);
        corners += p[i].numVertices;
    }
    EXPECT_EQ(corners, mesh.getNumFaces() + 2 * mesh.getNumPolygons());
}

} // namespace

TEST(BuildPolygons, GroupsTrianglesQuadsAndFans) {
    struct Case {
        const char* name;
        int numVertices;
        std::vector<int> faces;
        std::vector<int> bits; // empty: no visibility table
        std::vector<int> starts;
        std::vector<std::vector<int>> loops;
        std::vector<int> firsts;
    };
    const Case cases[] = {
        {"no table: every triangle alone", 4, {0, 1, 2, 0, 2, 3}, {}, {}, {{0, 1, 2}, {0, 2, 3}}, {0, 1}},
        // Quadrangle a b c d = 0 1 2 3 as (d, c, b), (d, b, a), shared edge hidden.
        {"quad split along edge 2", 4, {3, 2, 1, 3, 1, 0}, {3, 6}, {}, {{3, 2, 1, 0}}, {0}},
        // Its first triangle hides edge 0 instead: the loop starts after it.
        {"quad split along edge 0", 4, {1, 3, 2, 1, 0, 3}, {6, 3}, {}, {{3, 2, 1, 0}}, {0}},
        {"pentagon fan", 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}, {3, 2, 6}, {}, {{0, 1, 2, 3, 4}}, {0}},
        {"pentagon fan with its start vertex", 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}, {3, 2, 6}, {3},
         {{3, 4, 0, 1, 2}}, {0}},
        {"start vertex not on the loop", 6, {0, 1, 2, 0, 2, 3, 0, 3, 4}, {3, 2, 6}, {5},
         {{0, 1, 2, 3, 4}}, {0}},
        // Two n-gons and only one start vertex: the second is not rotated.
        {"start vertices run out", 10, {0, 1, 2, 0, 2, 3, 0, 3, 4, 5, 6, 7, 5, 7, 8, 5, 8, 9},
         {3, 2, 6, 3, 2, 6}, {2}, {{2, 3, 4, 0, 1}, {5, 6, 7, 8, 9}}, {0, 3}},
        {"triangle then quad", 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}, {7, 3, 6}, {}, {{0, 1, 2}, {0, 2, 3, 4}}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMesh mesh;
        setTriangles(mesh, c.numVertices, c.faces, c.bits, c.starts);
        std::vector<int> firsts;
        EXPECT_EQ(loops(mesh, &firsts), c.loops);
        EXPECT_EQ(firsts, c.firsts);
        expectPacked(mesh);
    }
}

TEST(BuildPolygons, RotationKeepsCyclicOrder) {
    TestMesh plain, rotated;
    const std::vector<int> fan = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5};
    setTriangles(plain, 6, fan, {3, 2, 2, 6});
    setTriangles(rotated, 6, fan, {3, 2, 2, 6}, {4});
    std::vector<int> a = loops(plain)[0], b = loops(rotated)[0];
    ASSERT_EQ(b.front(), 4);
    std::rotate(a.begin(), std::find(a.begin(), a.end(), 4), a.end());
    EXPECT_EQ(a, b);
}

TEST(BuildPolygons, BrokenGroupsFallBackToTriangles) {
    struct Case {
        const char* name;
        int numVertices;
        std::vector<int> faces;
        std::vector<int> bits;
    };
    const Case cases[] = {
        // Fan of three whose outer edges are partly hidden: vertices with one visible edge.
        {"vertex with one visible edge", 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}, {1, 2, 6}},
        // Five visible edges, four of them at vertex 1.
        {"third visible edge", 4, {0, 1, 2, 0, 2, 3, 0, 3, 1}, {3, 2, 6}},
        // Two loops of visible edges in one group: 0-1-0 and 2-3-4.
        {"early closure", 6, {0, 1, 5, 2, 3, 4, 1, 0, 5}, {1, 7, 1}},
        // A hidden edge whose partner is two triangles on pulls the middle one in.
        {"group with a stray triangle", 8, {0, 1, 2, 5, 6, 7, 0, 2, 3}, {3, 7, 6}},
        // A fan over a vertex outside the mesh.
        {"vertex outside the mesh", 4, {0, 1, 2, 0, 2, 3, 0, 3, 9}, {3, 2, 6}},
        // Two triangles on the same three vertices.
        {"quad without a fourth vertex", 3, {0, 1, 2, 0, 2, 1}, {3, 6}},
        // The second triangle does not hold the first one's hidden edge.
        {"quad not sharing the hidden edge", 5, {0, 1, 2, 1, 3, 4}, {3, 6}},
        // Bits above the third are ignored: 7 | 8 is a triangle alone.
        {"bits past the third", 3, {0, 1, 2}, {15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMesh mesh;
        setTriangles(mesh, c.numVertices, c.faces, c.bits);
        const int numTriangles = int(c.faces.size() / 3);
        ASSERT_EQ(mesh.getNumPolygons(), numTriangles);
        for (int t = 0; t < numTriangles; ++t) {
            const SubdivPolygon& p = mesh.getPolygons()[t];
            EXPECT_EQ(p.firstTriangle, t);
            EXPECT_EQ(std::vector<int>(p.vertices, p.vertices + 3),
                      std::vector<int>(c.faces.begin() + 3 * t, c.faces.begin() + 3 * t + 3));
        }
        expectPacked(mesh);
    }
}

TEST(BuildPolygons, NoTrianglesGiveAnEmptyList) {
    TestMesh mesh;
    setTriangles(mesh, 3, {}, {});
    EXPECT_EQ(mesh.getNumPolygons(), 0);
    EXPECT_EQ(mesh.getPolygons(), nullptr);
}

TEST(EdgeVisibility, WordLayout) {
    EXPECT_EQ(edgeVisibilityWordCount(10), 2);
    EXPECT_EQ(edgeVisibilityWordCount(11), 2);
    EXPECT_EQ(edgeVisibilityWordCount(0), 1);
    int words[2] = {0, 0};
    for (int t = 0; t < 11; ++t) addEdgeVisibilityBits(words, t, t == 10 ? 5 : 0xFF);
    EXPECT_EQ(words[0], 0x3FFFFFFF); // ten triangles of three bits, bits 30 and 31 clear
    EXPECT_EQ(words[1], 5);          // triangle 10 in bits 0 to 2 of word 1
    EXPECT_EQ(edgeVisibilityBits(words, 10), 5);

    const RefArray<int> table = makeArray(std::vector<int>{0x33CF3CF3});
    const int expected[10][3] = {{1, 1, 0}, {0, 1, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 0},
                                 {0, 1, 1}, {1, 1, 0}, {0, 1, 1}, {1, 1, 0}, {0, 1, 1}};
    for (int t = 0; t < 10; ++t)
        for (int e = 0; e < 3; ++e) EXPECT_EQ(edgeVisibleInTable(table, t, e) != 0, expected[t][e] != 0);
    EXPECT_EQ(edgeVisibleInTable(table, 10, 2), 1) << "a triangle past the table is visible";
    EXPECT_EQ(edgeVisibleInTable(RefArray<int>(), 3, 0), 1) << "no table: visible";
}

// Edge-collapse simplifier: the indexed edge heap, the border rules, and whole
// runs on real meshes and small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "meshfile/simplifiers/edge_collapse_simplifier.h"
#include "tests/meshfile/simplify_support.h"

using ZkUtils::Vector;
using namespace simplify_test;

namespace {

// Positions of the vertices on edges that only one face uses.
std::vector<Vector> borderPositions(const Mesh& m) {
    std::map<std::pair<int, int>, int> uses;
    for (int i = 0; i < m.numFaces(); ++i)
        for (int k = 0; k < 3; ++k) {
            int a = m.faces[3 * i + k], b = m.faces[3 * i + (k + 1) % 3];
            ++uses[std::make_pair(std::min(a, b), std::max(a, b))];
        }
    std::set<int> border;
    for (const auto& u : uses)
        if (u.second == 1) {
            border.insert(u.first.first);
            border.insert(u.first.second);
        }
    std::vector<Vector> s;
    for (int v : border)
        s.push_back(m.vertices[v]);
    return s;
}

Mesh simplified(const Mesh& m, int target) {
    SimplifierMesh sm;
    fill(sm, m);
    EdgeCollapseSimplifier ec(&sm);
    ec.simplify(target);
    EXPECT_TRUE(indicesValid(sm));
    return extract(sm);
}

// Runs with the queue's own index and with a vertex-side map shared between
// queues (40 vertices, so a vertex is the lower end of far more edges than its
// line holds and the overflow is used).
class EdgeQueueTest : public ::testing::TestWithParam<bool> {};

TEST_P(EdgeQueueTest, MatchesOrderedReferenceUnderRandomOperations) {
    std::mt19937 rng(12345);
    EdgeQueue q;
    EdgeAdjacency adjacency;
    adjacency.reset(40);
    if (GetParam())
        q.shareIndex(&adjacency);
    // Reference: (cost, low, high) -> target.
    std::map<std::tuple<double, int, int>, int> ref;
    std::map<std::pair<int, int>, double> costOf;
    auto erase = [&](int lo, int hi) {
        auto it = costOf.find({lo, hi});
        if (it == costOf.end())
            return;
        ref.erase(std::make_tuple(it->second, lo, hi));
        costOf.erase(it);
    };
    for (int step = 0; step < 20000; ++step) {
        const int op = (int)(rng() % 10);
        int a = (int)(rng() % 40), b = (int)(rng() % 40);
        if (a == b)
            continue;
        const int lo = std::min(a, b), hi = std::max(a, b);
        // Few distinct costs, so ties are common.
        const double cost = (double)(rng() % 4);
        if (op < 5) {
            erase(lo, hi);
            q.push(EdgeEntry{lo, hi, cost, lo});
            ref[std::make_tuple(cost, lo, hi)] = lo;
            costOf[{lo, hi}] = cost;
        } else if (op < 7) {
            q.remove(lo, hi);
            erase(lo, hi);
        } else if (op < 8) {
            const int p = q.position(lo, hi);
            if (p >= 0) {
                erase(lo, hi);
                q.replace(p, EdgeEntry{lo, hi, cost, hi});
                ref[std::make_tuple(cost, lo, hi)] = hi;
                costOf[{lo, hi}] = cost;
            }
        } else if (!ref.empty()) {
            const EdgeEntry e = q.pop();
            const auto expected = ref.begin()->first;
            ASSERT_EQ(e.cost, std::get<0>(expected));
            ASSERT_EQ(e.lowVertex, std::get<1>(expected));
            ASSERT_EQ(e.highVertex, std::get<2>(expected));
            ASSERT_EQ(e.target, ref.begin()->second);
            erase(e.lowVertex, e.highVertex);
        }
        ASSERT_EQ(q.size(), (int)ref.size());
    }
    // The index points every queued edge at its own slot.
    for (const auto& c : costOf) {
        const int p = q.position(c.first.first, c.first.second);
        ASSERT_GE(p, 0);
        EXPECT_EQ(q.heap.data[p].lowVertex, c.first.first);
        EXPECT_EQ(q.heap.data[p].highVertex, c.first.second);
    }
    // Emptying the queue leaves none of its edges behind in the index.
    q.clear();
    for (const auto& c : costOf)
        EXPECT_EQ(q.position(c.first.first, c.first.second), -1);
}

INSTANTIATE_TEST_SUITE_P(OwnAndSharedIndex, EdgeQueueTest, ::testing::Bool());

TEST(EdgeCollapseSimplifierTest, BunnyReachesTargetNearTheSurface) {
    const Mesh& original = bunny();
    ASSERT_GT(original.numFaces(), 60000);
    const double diagonal = boxOf(original).diagonal();
    // Positions come back from the unit cube within rounding.
    const NearPoints input(original.vertices, 1e-5 * diagonal);
    const std::vector<Vector> originalBorder = borderPositions(original);
    ASSERT_FALSE(originalBorder.empty());
    const NearPoints inputBorder(originalBorder, 1e-5 * diagonal);

    struct Case {
        int target;
        double maxToOriginal, maxFromOriginal;  // relative to the box diagonal
    };
    for (const Case& c : {Case{700, 0.03, 0.04}, Case{7000, 0.006, 0.008}}) {
        SCOPED_TRACE(c.target);
        const Mesh result = simplified(original, c.target);
        EXPECT_LE(result.numFaces(), c.target);
        EXPECT_GE(result.numFaces(), c.target - c.target / 50 - 2);
        // Positions never move: every output vertex is an input vertex.
        for (const auto& v : result.vertices)
            ASSERT_TRUE(input.contains(v));
        EXPECT_LT(maxSampledDistance(result, original), c.maxToOriginal * diagonal);
        EXPECT_LT(maxSampledDistance(original, result), c.maxFromOriginal * diagonal);
        // Border vertices move only onto border vertices: the result's border
        // is made of input border vertices.
        for (const auto& p : borderPositions(result))
            ASSERT_TRUE(inputBorder.contains(p));
    }
}

TEST(EdgeCollapseSimplifierTest, FlatGridBorderStaysOnTheOutline) {
    const Mesh grid = flatGrid(20);
    const Mesh result = simplified(grid, 60);
    EXPECT_LE(result.numFaces(), 60);
    EXPECT_GT(result.numFaces(), 0);
    const std::vector<Vector> border = borderPositions(result);
    EXPECT_GE(border.size(), 4u);
    auto onEdge = [](float c) { return std::fabs(c) < 1e-6f || std::fabs(c - 1.0f) < 1e-6f; };
    for (const Vector& p : border)
        EXPECT_TRUE(onEdge(p.x) || onEdge(p.y)) << p.x << ", " << p.y;
    for (const Vector& p : result.vertices)
        EXPECT_EQ(p.z, 0.0f);
}

TEST(EdgeCollapseSimplifierTest, CandidateBorderRules) {
    // 4 x 4 grid with spacing 0.25: vertex 0 is a corner, 1 lies on the
    // border, 6 inside.
    const Mesh grid = flatGrid(4);
    SimplifierMesh sm;
    fill(sm, grid);
    EdgeCollapseSimplifier ec(&sm);
    ec.setup();
    ASSERT_EQ(ec.border.data[1], 1);
    ASSERT_EQ(ec.border.data[6], 0);

    // One border end: it is the target whatever the costs say.
    const EdgeEntry mixed = ec.makeCandidate(6, 1);
    EXPECT_EQ(mixed.lowVertex, 1);
    EXPECT_EQ(mixed.highVertex, 6);
    EXPECT_EQ(mixed.target, 1);

    // Both ends on the border of a flat mesh: no plane distance, only the
    // edge's length times the area of the face on it.
    const EdgeEntry along = ec.makeCandidate(1, 2);
    EXPECT_NEAR(along.cost, 0.25 * (0.25 * 0.25 / 2), 1e-7);

    // Inside a flat region a collapse costs nothing.
    const EdgeEntry inner = ec.makeCandidate(6, 7);
    EXPECT_EQ(inner.cost, 0.0);

    // A stored entry whose target is the inner end is refused.
    Table<int> collapseParent;
    for (int i = 0; i < sm.vertices.count; ++i)
        collapseParent.append(-1);
    CollapsePatch patch(0, &sm, &ec, &collapseParent);
    patch.faceCount = sm.faces.count;
    patch.queue.push(EdgeEntry{1, 6, 0.0, 6});
    EXPECT_EQ(patch.collapseNext(), 0);
    EXPECT_EQ(collapseParent.data[6], -1);
    EXPECT_EQ(collapseParent.data[1], -1);
    EXPECT_EQ(patch.faceCount, sm.faces.count);
}

TEST(EdgeCollapseSimplifierTest, TargetAtFaceCountRemovesOnlyFreeCollapses) {
    // Flat interior edges cost nothing and still go.
    const Mesh grid = flatGrid(10);
    const Mesh flat = simplified(grid, grid.numFaces());
    EXPECT_LT(flat.numFaces(), grid.numFaces());
    // A sphere has no free collapse: nothing changes.
    const Mesh ball = sphere(10, 12);
    const Mesh same = simplified(ball, ball.numFaces());
    EXPECT_EQ(same.numFaces(), ball.numFaces());
    EXPECT_EQ(same.vertices.size(), ball.vertices.size());
}

TEST(EdgeCollapseSimplifierTest, DropsUnusedVerticesAndDegenerateFaces) {
    Mesh m = sphere(8, 10);
    const int sphereFaces = m.numFaces();
    const int sphereVertices = (int)m.vertices.size();
    m.vertices.push_back(Vector(5, 5, 5));  // used by no face
    const int degenerate[3] = {0, 0, 1};
    m.faces.insert(m.faces.end(), degenerate, degenerate + 3);
    const Mesh result = simplified(m, m.numFaces());
    EXPECT_EQ(result.numFaces(), sphereFaces);
    EXPECT_EQ((int)result.vertices.size(), sphereVertices);
}

TEST(EdgeCollapseSimplifierTest, SeparatePiecesEachKeepTheirShape) {
    // Two spheres side by side, one finer than the other.
    Mesh m = sphere(16, 24);
    const Mesh small = sphere(8, 10);
    const int base = (int)m.vertices.size();
    for (const auto& v : small.vertices)
        m.vertices.push_back(Vector(v.x + 3, v.y, v.z));
    for (int idx : small.faces)
        m.faces.push_back(idx + base);
    const int target = m.numFaces() / 4;
    const Mesh result = simplified(m, target);
    EXPECT_LE(result.numFaces(), target + small.numFaces());
    int left = 0, right = 0;
    for (const auto& v : result.vertices)
        (v.x > 1.5f ? right : left)++;
    // Neither piece vanishes, and every vertex stays on its sphere.
    EXPECT_GE(left, 4);
    EXPECT_GE(right, 4);
    for (const auto& v : result.vertices) {
        const float cx = v.x > 1.5f ? 3.0f : 0.0f;
        const float r2 = (v.x - cx) * (v.x - cx) + v.y * v.y + v.z * v.z;
        EXPECT_NEAR(r2, 1.0f, 1e-4);
    }
}

TEST(EdgeCollapseSimplifierTest, DegenerateInputs) {
    // Empty mesh, coinciding positions, and a lone triangle.
    SimplifierMesh empty;
    EdgeCollapseSimplifier(&empty).simplify(0);
    EXPECT_EQ(empty.faces.count, 0);

    Mesh same;
    for (int i = 0; i < 4; ++i)
        same.vertices.push_back(Vector(1, 1, 1));
    const int f[6] = {0, 1, 2, 0, 2, 3};
    same.faces.assign(f, f + 6);
    for (int target : {0, 1, 2}) {
        SimplifierMesh sm;
        fill(sm, same);
        EdgeCollapseSimplifier(&sm).simplify(target);
        EXPECT_TRUE(indicesValid(sm));
        EXPECT_TRUE(positionsFinite(sm));
    }

    Mesh tri;
    tri.vertices = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
    tri.faces = {0, 1, 2};
    const Mesh r = simplified(tri, 0);
    EXPECT_EQ(r.numFaces(), 0);
}

}  // namespace

namespace {

// A flat disc at z = 0: `rings` rings of `segments` vertices around a centre.
Mesh flatDisc(int rings, int segments) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    m.vertices.push_back(Vector(0, 0, 0));
    for (int r = 1; r <= rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double a = 2 * pi * s / segments, rad = (double)r / rings;
            m.vertices.push_back(Vector((float)(rad * std::cos(a)), (float)(rad * std::sin(a)), 0.0f));
        }
    auto at = [segments](int r, int s) { return r == 0 ? 0 : 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        const int f[3] = {0, at(1, s), at(1, s + 1)};
        m.faces.insert(m.faces.end(), f, f + 3);
    }
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const int f[6] = {at(r, s), at(r + 1, s), at(r + 1, s + 1), at(r, s), at(r + 1, s + 1), at(r, s + 1)};
            m.faces.insert(m.faces.end(), f, f + 6);
        }
    return m;
}

// A cut-out figure: a flat grid with an irregular outline (squares removed
// along the edges and a hole in the middle).
Mesh flatCutOut(int n) {
    Mesh grid = flatGrid(n);
    Mesh m;
    m.vertices = grid.vertices;
    for (int i = 0; i < grid.numFaces(); ++i) {
        const int square = i / 2, x = square % n, y = square / n;
        const bool notch = (x == 0 && y % 3 == 1) || (y == n - 1 && x % 4 == 2) || (x > n / 3 && x < n / 2 && y > n / 3 && y < n / 2);
        if (!notch)
            m.faces.insert(m.faces.end(), &grid.faces[3 * i], &grid.faces[3 * i] + 3);
    }
    return m;
}

// A height field z = f(x, y) over the unit square: single-valued, so a face
// is turned over exactly when its normal points down.
Mesh terrain(int n) {
    Mesh m = flatGrid(n);
    for (auto& v : m.vertices)
        v.z = 0.05f * std::sin(9.0f * v.x) * std::cos(7.0f * v.y) + 0.02f * std::sin(31.0f * v.x * v.y);
    return m;
}

// Signed areas of the faces projected onto the xy plane.
struct ProjectedAreas {
    double total = 0;    // sum of the signed areas
    int turned = 0;      // faces whose normal points down
    int degenerate = 0;  // faces without area
};
ProjectedAreas projectedAreas(const Mesh& m) {
    ProjectedAreas a;
    for (int i = 0; i < m.numFaces(); ++i) {
        const Vector& p = m.vertices[m.faces[3 * i]];
        const Vector& q = m.vertices[m.faces[3 * i + 1]];
        const Vector& r = m.vertices[m.faces[3 * i + 2]];
        const double z = 0.5 * (((double)q.x - p.x) * ((double)r.y - p.y) - ((double)q.y - p.y) * ((double)r.x - p.x));
        a.total += z;
        if (z < 0)
            ++a.turned;
        if (std::fabs(z) < 1e-12)
            ++a.degenerate;
    }
    return a;
}

// True when p lies on an edge of the input's border (an edge of one face).
bool onOutline(const Mesh& input, const Vector& p) {
    std::map<std::pair<int, int>, int> uses;
    for (int i = 0; i < input.numFaces(); ++i)
        for (int k = 0; k < 3; ++k) {
            const int a = input.faces[3 * i + k], b = input.faces[3 * i + (k + 1) % 3];
            ++uses[std::make_pair(std::min(a, b), std::max(a, b))];
        }
    for (const auto& u : uses) {
        if (u.second != 1)
            continue;
        const P3 a = p3(input.vertices[u.first.first]), b = p3(input.vertices[u.first.second]), x = p3(p);
        const P3 ab = sub(b, a), ax = sub(x, a);
        const double t = dot(ax, ab) / dot(ab, ab);
        if (t < -1e-6 || t > 1 + 1e-6)
            continue;
        const P3 off = sub(ax, {ab.x * t, ab.y * t, ab.z * t});
        if (dot(off, off) < 1e-12)
            return true;
    }
    return false;
}

TEST(EdgeCollapseSimplifierTest, FlatAndHeightFieldMeshesKeepTheirOutlineAndTurnNoFace) {
    struct Case {
        const char* name;
        Mesh mesh;
        int target;  // -1: the face count (only free collapses)
        bool flat;
    };
    const Case cases[] = {
        {"grid, free collapses", flatGrid(20), -1, true},
        {"grid, 60 faces", flatGrid(20), 60, true},
        {"disc, free collapses", flatDisc(12, 48), -1, true},
        {"disc, 200 faces", flatDisc(12, 48), 200, true},
        {"cut-out, free collapses", flatCutOut(24), -1, true},
        {"cut-out, 300 faces", flatCutOut(24), 300, true},
        {"height field, 400 faces", terrain(40), 400, false},
        {"height field, 80 faces", terrain(40), 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int target = c.target < 0 ? c.mesh.numFaces() : c.target;
        const Mesh result = simplified(c.mesh, target);
        ASSERT_GT(result.numFaces(), 0);
        EXPECT_LE(result.numFaces(), std::max(target, c.mesh.numFaces() / 2));
        const ProjectedAreas before = projectedAreas(c.mesh), after = projectedAreas(result);
        EXPECT_EQ(after.turned, 0);
        EXPECT_EQ(after.degenerate, 0);
        // Collapses of cost 0 only: no face turned over and the same area
        // covered, so the outline is the input's. (Below the face count,
        // border collapses of positive cost may cut corners.)
        if (c.target >= 0)
            continue;
        EXPECT_NEAR(after.total, before.total, 1e-5 * before.total);
        EXPECT_LT(result.numFaces(), c.mesh.numFaces());
        if (c.flat) {
            for (const Vector& p : borderPositions(result))
                EXPECT_TRUE(onOutline(c.mesh, p)) << p.x << ", " << p.y;
        }
    }
}

TEST(EdgeCollapseSimplifierTest, RefusedCollapsesOnCurvedMeshesStillReachTheTarget) {
    // The shape checks refuse little on curved meshes: the targets are still
    // met, and no face of the result is degenerate.
    for (const char* name : {"spot.obj", "suzanne.obj"}) {
        SCOPED_TRACE(name);
        Mesh m;
        ASSERT_TRUE(loadObj(meshPath(name), m)) << "missing test mesh " << meshPath(name);
        const int target = m.numFaces() / 10;
        const Mesh result = simplified(m, target);
        EXPECT_LE(result.numFaces(), target);
        EXPECT_GE(result.numFaces(), target - target / 50 - 2);
        for (int i = 0; i < result.numFaces(); ++i) {
            const P3 a = p3(result.vertices[result.faces[3 * i]]);
            const P3 b = p3(result.vertices[result.faces[3 * i + 1]]);
            const P3 c = p3(result.vertices[result.faces[3 * i + 2]]);
            const P3 u = sub(b, a), v = sub(c, a);
            const P3 n = {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
            EXPECT_GT(dot(n, n), 0.0);
        }
    }
}

}  // namespace

// Vertex-clustering simplifier on real meshes and small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "meshfile/simplifiers/clustering_simplifier.h"
#include "tests/meshfile/simplify_support.h"

using ZkUtils::Vector;
using namespace simplify_test;

namespace {

// Many tiny faces around one point and one large face spanning the box: at
// resolution 50 only the large face survives, so the first estimate of the
// resolution search is very large.
Mesh tinyFacesAndOneLarge(int tinyFaces, bool withLargeFace) {
    Mesh m;
    m.vertices.push_back(Vector(0, 0, 0));
    m.vertices.push_back(Vector(1, 0, 0));
    m.vertices.push_back(Vector(0, 1, 1));
    if (withLargeFace) {
        const int f[3] = {0, 1, 2};
        m.faces.insert(m.faces.end(), f, f + 3);
    }
    for (int i = 0; i < tinyFaces; ++i) {
        const int base = (int)m.vertices.size();
        const float d = 1e-9f * (float)(i % 7);
        m.vertices.push_back(Vector(0.5f + d, 0.5f, 0.5f));
        m.vertices.push_back(Vector(0.5f, 0.5f + d, 0.5f));
        m.vertices.push_back(Vector(0.5f, 0.5f, 0.5f + d));
        const int f[3] = {base, base + 1, base + 2};
        m.faces.insert(m.faces.end(), f, f + 3);
    }
    return m;
}

TEST(ClusteringSimplifierTest, BunnyReachesTargetNearTheSurface) {
    const Mesh& original = bunny();
    ASSERT_GT(original.numFaces(), 60000);
    // Positions come back from the unit cube within rounding.
    const NearPoints inputPositions(original.vertices, 1e-5 * boxOf(original).diagonal());
    const double extent = boxOf(original).diagonal() / std::sqrt(3.0);

    for (int target : {700, 3000, 7000}) {
        SCOPED_TRACE(target);
        SimplifierMesh sm;
        fill(sm, original);
        ClusteringSimplifier cs(&sm);
        cs.simplify(target);
        const Mesh result = extract(sm);

        // The search accepts a face count within a factor of two of the target.
        EXPECT_GE(result.numFaces(), target / 2);
        EXPECT_LE(result.numFaces(), 2 * target);
        EXPECT_TRUE(indicesValid(sm));
        ASSERT_GT(cs.resolution, 0);
        EXPECT_LE(cs.resolution, 1000);
        EXPECT_EQ(sm.normals.count, sm.vertices.count);
        EXPECT_EQ(sm.vertexData.count, 0);

        // Each cell keeps one of its own vertices.
        int kept = 0;
        for (const auto& v : result.vertices)
            kept += inputPositions.contains(v) ? 1 : 0;
        EXPECT_EQ(kept, (int)result.vertices.size());

        // Result surface within two cell diagonals of the original, and the
        // original within three of the result.
        const double cell = extent / cs.resolution;
        EXPECT_LT(maxSampledDistance(result, original), 2.0 * std::sqrt(3.0) * cell);
        EXPECT_LT(maxSampledDistance(original, result), 3.0 * std::sqrt(3.0) * cell);
    }
}

// The position of a cell, straight from its definition: for each half-open
// sub-cell in x, y, z loop order, the first corner of the face list inside it
// is a candidate; the strictly smallest sum of plane distances wins.
Vector referencePosition(const ClusteringSimplifier& cs, const SimplifierMesh& m, int64_t cell,
                         const std::vector<int>& faces) {
    const int64_t r = cs.resolution;
    const float s = 1.0f / (float)r;
    const Vector o((float)(cell % r) * s, (float)((cell / r) % r) * s, (float)((cell / r / r) % r) * s);
    const float h = s * 0.33333334f;
    double best = 1e99;
    Vector bestPos = o;
    for (float gx = 0; gx < s; gx += h)
        for (float gy = 0; gy < s; gy += h)
            for (float gz = 0; gz < s; gz += h) {
                int found = -1;
                for (size_t i = 0; i < faces.size() && found < 0; ++i)
                    for (int k = 0; k < 3 && found < 0; ++k) {
                        const int v = m.faces.data[faces[i]].vertices[k];
                        const Vector& q = m.vertices.data[v];
                        if (o.x + gx <= q.x && q.x < o.x + gx + h && o.y + gy <= q.y && q.y < o.y + gy + h &&
                            o.z + gz <= q.z && q.z < o.z + gz + h)
                            found = v;
                    }
                if (found < 0)
                    continue;
                double cost = 0;
                for (int f : faces)
                    cost += cs.planeDistance(m.faces.data[f], m.vertices.data[found]);
                if (cost < best) {
                    best = cost;
                    bestPos = m.vertices.data[found];
                }
            }
    return best != 1e99 ? bestPos : o;
}

// On the bunny, and on a flat grid where every candidate costs 0 and the
// earliest sub-cell must win the tie. The grid lies halfway up a box made by
// two unused vertices, so its corners fill the middle layer of sub-cells too.
TEST(ClusteringSimplifierTest, CellPositionsMatchTheirDefinition) {
    Mesh grid = flatGrid(40);
    for (auto& v : grid.vertices)
        v.z = 0.5f;
    grid.vertices.push_back(Vector(0, 0, 0));
    grid.vertices.push_back(Vector(0, 0, 1));
    const Mesh* meshes[] = {&bunny(), &grid};
    for (const Mesh* mesh : meshes) {
        SimplifierMesh sm;
        fill(sm, *mesh);
        normalizeToUnitCube(sm, simplifierMeshBox(sm));
        for (int i = 0; i < sm.faces.count; ++i)
            sm.faces.data[i].normal = faceNormalDouble(sm, sm.faces.data[i]);
        ClusteringSimplifier cs(&sm);
        for (int r : {7, 37, 120}) {
            SCOPED_TRACE(r);
            cs.resolution = r;
            cs.resolutionSquared = (int64_t)r * r;
            std::map<int64_t, std::vector<int>> cells;
            for (int i = 0; i < sm.faces.count; ++i) {
                int64_t c[3];
                for (int k = 0; k < 3; ++k)
                    c[k] = cs.cellIndex(sm.vertices.data[sm.faces.data[i].vertices[k]]);
                cells[c[0]].push_back(i);
                if (c[1] != c[0])
                    cells[c[1]].push_back(i);
                if (c[2] != c[0] && c[2] != c[1])
                    cells[c[2]].push_back(i);
            }
            int checked = 0;
            for (const auto& cell : cells) {
                // Every cell at the coarse resolutions, a spread of them at the fine one.
                if (r == 120 && (checked++ % 17) != 0)
                    continue;
                Table<int> list;
                for (int f : cell.second)
                    list.append(f);
                const Vector got = cs.choosePosition(cell.first, list);
                const Vector want = referencePosition(cs, sm, cell.first, cell.second);
                ASSERT_EQ(got.x, want.x) << "cell " << cell.first;
                ASSERT_EQ(got.y, want.y) << "cell " << cell.first;
                ASSERT_EQ(got.z, want.z) << "cell " << cell.first;
            }
        }
    }
}

TEST(ClusteringSimplifierTest, SameResultOnOneAndManyThreads) {
    Mesh spot;
    ASSERT_TRUE(loadObj(meshPath("spot.obj"), spot));
    for (const Mesh* m : {&bunny(), static_cast<const Mesh*>(&spot)}) {
        SimplifierMesh one, many;
        fill(one, *m);
        fill(many, *m);
        ClusteringSimplifier a(&one), b(&many);
        a.numThreads = 1;
        b.numThreads = 7;
        const int target = m->numFaces() / 20;
        a.simplify(target);
        b.simplify(target);
        ASSERT_EQ(one.vertices.count, many.vertices.count);
        ASSERT_EQ(one.faces.count, many.faces.count);
        for (int i = 0; i < one.vertices.count; ++i) {
            EXPECT_EQ(one.vertices.data[i].x, many.vertices.data[i].x);
            EXPECT_EQ(one.vertices.data[i].y, many.vertices.data[i].y);
            EXPECT_EQ(one.vertices.data[i].z, many.vertices.data[i].z);
            EXPECT_EQ(one.normals.data[i].x, many.normals.data[i].x);
        }
        for (int i = 0; i < one.faces.count; ++i)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(one.faces.data[i].vertices[k], many.faces.data[i].vertices[k]);
    }
}

TEST(ClusteringSimplifierTest, TargetsThatLeaveTheMeshUnchanged) {
    const Mesh original = sphere(12, 16);
    for (int target : {original.numFaces() + 1, 0, -5}) {
        SCOPED_TRACE(target);
        SimplifierMesh sm;
        fill(sm, original);
        ClusteringSimplifier cs(&sm);
        cs.simplify(target);
        ASSERT_EQ(sm.faces.count, original.numFaces());
        ASSERT_EQ(sm.vertices.count, (int)original.vertices.size());
        for (int i = 0; i < sm.vertices.count; ++i) {
            EXPECT_NEAR(sm.vertices.data[i].x, original.vertices[i].x, 1e-6);
            EXPECT_NEAR(sm.vertices.data[i].z, original.vertices[i].z, 1e-6);
        }
    }
    // A target equal to the face count still clusters.
    SimplifierMesh sm;
    fill(sm, original);
    ClusteringSimplifier cs(&sm);
    cs.simplify(original.numFaces());
    EXPECT_GT(cs.resolution, 0);
    EXPECT_EQ(sm.normals.count, sm.vertices.count);
    EXPECT_TRUE(indicesValid(sm));
}

TEST(ClusteringSimplifierTest, CellIndexIn64Bits) {
    SimplifierMesh sm;
    ClusteringSimplifier cs(&sm);
    for (int64_t r : {int64_t(2), int64_t(1000), int64_t(ClusteringSimplifier::maxSearchResolution)}) {
        cs.resolution = (int)r;
        cs.resolutionSquared = r * r;
        // A position on the maximum falls into the last cell of each axis.
        EXPECT_EQ(cs.cellIndex(Vector(1, 1, 1)), (r - 1) * (1 + r + r * r));
        EXPECT_EQ(cs.cellIndex(Vector(0, 0, 1)), (r - 1) * r * r);
        EXPECT_EQ(cs.cellIndex(Vector(0.5f, 0, 0)), r / 2);
    }
}

// A first estimate far above 1000 (up to the largest preview targets) neither
// overflows nor ends above 1000; nothing surviving at 50 divides by nothing.
TEST(ClusteringSimplifierTest, ResolutionSearchExtremes) {
    {
        const Mesh m = tinyFacesAndOneLarge(200000, true);
        SimplifierMesh sm;
        fill(sm, m);
        ClusteringSimplifier cs(&sm);
        cs.simplify(m.numFaces());
        EXPECT_EQ(cs.resolution, 1000);
        EXPECT_EQ(sm.faces.count, 1);
        EXPECT_TRUE(indicesValid(sm));
        EXPECT_TRUE(positionsFinite(sm));
    }
    {
        // No face survives at 50: the count at the first step is 0.
        Mesh m = tinyFacesAndOneLarge(100, false);
        SimplifierMesh sm;
        fill(sm, m);
        ClusteringSimplifier cs(&sm);
        cs.simplify(10);
        EXPECT_GE(cs.resolution, 0);
        EXPECT_LE(cs.resolution, 1000);
        EXPECT_TRUE(indicesValid(sm));
        EXPECT_TRUE(positionsFinite(sm));
    }
}

TEST(ClusteringSimplifierTest, DegenerateBoxes) {
    // Flat along z: zero extent on one axis.
    {
        const Mesh grid = flatGrid(30);
        SimplifierMesh sm;
        fill(sm, grid);
        ClusteringSimplifier cs(&sm);
        cs.simplify(200);
        EXPECT_GT(sm.faces.count, 0);
        EXPECT_TRUE(indicesValid(sm));
        for (int i = 0; i < sm.vertices.count; ++i)
            EXPECT_EQ(sm.vertices.data[i].z, 0.0f);
    }
    // All positions equal, and an empty mesh.
    {
        Mesh m;
        for (int i = 0; i < 6; ++i)
            m.vertices.push_back(Vector(2, 3, 4));
        const int f[6] = {0, 1, 2, 3, 4, 5};
        m.faces.assign(f, f + 6);
        for (int target : {0, 1, 2}) {
            SimplifierMesh sm;
            fill(sm, m);
            ClusteringSimplifier cs(&sm);
            cs.simplify(target);
            EXPECT_TRUE(indicesValid(sm));
            EXPECT_TRUE(positionsFinite(sm));
        }
        SimplifierMesh empty;
        ClusteringSimplifier cs(&empty);
        cs.simplify(0);
        EXPECT_EQ(empty.faces.count, 0);
    }
}

TEST(ClusteringSimplifierTest, CellWithoutCornerInsideTakesItsCorner) {
    // Every corner lies on the box maximum, outside every half-open sub-cell.
    SimplifierMesh sm;
    sm.addVertex(Vector(1, 1, 1));
    sm.addVertex(Vector(1, 1, 1));
    sm.addVertex(Vector(1, 1, 1));
    const int f[3] = {0, 1, 2};
    sm.addFace(f, 0, 0, 0);
    ClusteringSimplifier cs(&sm);
    cs.resolution = 2;
    cs.resolutionSquared = 4;
    Table<int> faces;
    faces.append(0);
    const Vector p = cs.choosePosition(cs.cellIndex(Vector(1, 1, 1)), faces);
    EXPECT_EQ(p.x, 0.5f);
    EXPECT_EQ(p.y, 0.5f);
    EXPECT_EQ(p.z, 0.5f);
}

TEST(ClusteringSimplifierTest, UnusedVerticesAreDropped) {
    Mesh m = sphere(10, 12);
    m.vertices.push_back(Vector(0.1f, 0.1f, 0.1f));  // used by no face
    SimplifierMesh sm;
    fill(sm, m);
    ClusteringSimplifier cs(&sm);
    cs.simplify(m.numFaces() / 3);
    for (int i = 0; i < sm.vertices.count; ++i) {
        const Vector& v = sm.vertices.data[i];
        EXPECT_GT(v.x * v.x + v.y * v.y + v.z * v.z, 0.5f);
    }
}

}  // namespace

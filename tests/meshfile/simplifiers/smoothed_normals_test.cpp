/*
 * Tests computeSmoothedNormals and unweldVoxelWithNormals on hand-built meshes, generated grids
 * and OBJ meshes. smooth() wraps vertex and face vectors in MeshInfoArrays and passes a Keeper
 * creator. The creator's init, add and normalize calls build one normal per vertex when there is
 * no angle limit. With an angle limit, takeSplitNormals hands over a list of normals and one index
 * per face corner. The checks cover area weighting, skipped degenerate faces, cube sides splitting
 * below 90 degrees, grouping that ignores face order, and edge sharing on real meshes. A last test
 * checks that unwelding gives each face corner its own vertex and, when asked, its own normal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/meshfile/grid_meshes.h"
#include "meshfile/simplifiers/simplifier_mesh.h"
#include "meshfile/simplifiers/smoothed_normals.h"
#include "tests/meshfile/simplify_support.h"

using ZkUtils::Vector;

namespace {

// Output of either path: normals holds one entry per vertex without an angle limit, or the split
// list with one index per corner with a limit.
struct Result {
    std::vector<Vector> normals;
    std::vector<int> indices;  // three per face (angle-limited only)
};

// Receives both parts of the result.
class Keeper final : public ZkUtils::SmoothedNormalsMeshCreator {
public:
    Result r;
    // Starts every vertex at zero so add can accumulate with +=; add does no bounds check, so i
    // must lie in [0, n).
    void init(int n) override { r.normals.assign(size_t(n), Vector(0, 0, 0)); }
    void add(int i, const Vector& n) override { r.normals[size_t(i)] += n; }
    void normalize() override
    {
        // Zero-length sums are left exactly zero rather than divided by zero, which is why unused
        // vertices and degenerate faces come out as (0,0,0) in the tests.
        for (Vector& n : r.normals) {
            const float len = ZkUtils::length(n);
            if (len > 0.0f) n = n * (1.0f / len);
        }
    }
    // Appends the split normals as given, without normalising them, which is why the tests compare
    // them through unit() and the flat grid expects z >= 1.
    void takeSplitNormals(Sequence<Vector>& normals, Sequence<int>& faces) override
    {
        normals.startIteration();
        while (const Vector* n = normals.nextIteration()) r.normals.push_back(*n);
        faces.startIteration();
        while (const int* i = faces.nextIteration()) r.indices.push_back(*i);
    }
};

// The face count is f.size() / 3, so any trailing one or two indices are ignored; angle is in
// degrees, as the cosine threshold in SharedMeshes shows.
Result smooth(const std::vector<Vector>& v, const std::vector<int>& f, bool useAngle, float angle)
{
    // info only points into v and f, which stay alive until computeSmoothedNormals returns.
    const MeshInfoArrays info(v.data(), int(v.size()), f.data(), int(f.size() / 3), angle, useAngle);
    Keeper k;
    computeSmoothedNormals(k, info);
    return k.r;
}

// A zero vector would give infinities or NaN here, so only nonzero vectors are passed in.
Vector unit(const Vector& v) { return v * (1.0f / ZkUtils::length(v)); }

void expectNear(const Vector& a, const Vector& b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// A unit cube, two triangles per side, outward.
void cube(std::vector<Vector>& v, std::vector<int>& f)
{
    // Bit 0 of i gives x, bit 1 gives y and bit 2 gives z, so for example i = 6 is (0, 1, 1).
    for (int i = 0; i < 8; ++i) v.push_back(Vector(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)));
    // Each quad winds so that its fan faces outward: {0,2,3,1} is the z = 0 side, and
    // cross((0,1,0),(1,1,0)) = (0,0,-1).
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    // Splits quad q0 q1 q2 q3 into (q0,q1,q2) and (q0,q2,q3): 12 triangles and 36 indices.
    for (const auto& q : quads) f.insert(f.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
}

// Not normalised: the length is twice the triangle's area, and it is zero for collinear corners.
Vector faceNormalOf(const std::vector<Vector>& v, const std::vector<int>& f, int i)
{
    const Vector& a = v[size_t(f[size_t(3 * i)])];
    return ZkUtils::cross(v[size_t(f[size_t(3 * i + 1)])] - a, v[size_t(f[size_t(3 * i + 2)])] - a);
}

TEST(SmoothedNormals, PlainNormalsAreAreaWeighted)
{
    // A regular octahedron: every vertex normal points along the vertex.
    std::vector<Vector> v = {Vector(1, 0, 0), Vector(-1, 0, 0), Vector(0, 1, 0),
                             Vector(0, -1, 0), Vector(0, 0, 1), Vector(0, 0, -1),
                             Vector(5, 5, 5)};  // used by no face
    // Faces 0 to 3 share the +z apex (vertex 4) and faces 4 to 7 share the -z apex (vertex 5).
    std::vector<int> f = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    Result r = smooth(v, f, false, 0.0f);
    ASSERT_EQ(r.normals.size(), 7u);
    // By symmetry the four equal faces around each vertex sum to a vector along that vertex.
    for (int i = 0; i < 6; ++i) expectNear(r.normals[size_t(i)], v[size_t(i)]);
    EXPECT_EQ(r.normals[6], Vector(0, 0, 0));

    // Two triangles at a vertex: the larger one weighs more.
    v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 3)};
    f = {0, 1, 2, 0, 3, 1};  // normals (0,0,1) area 0.5 and (0,3,0)... area 1.5
    r = smooth(v, f, false, 0.0f);
    // Raw cross products (0,0,1) and (0,3,0) sum to (0,3,1), so the bigger face pulls the normal
    // toward +y.
    expectNear(r.normals[0], unit(Vector(0, 3, 1)));

    // Zero-area and out-of-range faces add nothing and divide by nothing.
    v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(2, 0, 0)};
    // The first face is collinear, the second names vertex 7 of three, and the third starts with
    // -1.
    f = {0, 1, 2, 0, 1, 7, -1, 0, 1};
    r = smooth(v, f, false, 0.0f);
    // No vertex gets a contribution, and normalize leaves the zeros as they are instead of
    // producing NaN.
    for (const Vector& n : r.normals) EXPECT_EQ(n, Vector(0, 0, 0));
}

TEST(SmoothedNormals, CubeWithAndWithoutAnAngleLimit)
{
    std::vector<Vector> v;
    std::vector<int> f;
    cube(v, f);
    // Up to 89 degrees: the sides stay apart, three normals per corner, and
    // every corner's normal points along its own side.
    for (float angle : {0.0f, 45.0f, 89.0f}) {
        SCOPED_TRACE(angle);
        // Each side's two triangles are coplanar and share their corners, giving 6 sides times 4
        // corners = 24 normals; 12 faces give 36 indices.
        const Result r = smooth(v, f, true, angle);
        ASSERT_EQ(r.normals.size(), 24u);
        ASSERT_EQ(r.indices.size(), 36u);
        for (int i = 0; i < 12; ++i)
            for (int k = 0; k < 3; ++k) {
                const int idx = r.indices[size_t(3 * i + k)];
                ASSERT_GE(idx, 0);
                ASSERT_LT(idx, 24);
                // Only directions are compared, because split normals come back unnormalised.
                expectNear(unit(r.normals[size_t(idx)]), unit(faceNormalOf(v, f, i)));
            }
    }
    // From 90 degrees on: one normal per corner, pointing out of the cube,
    // the sum of the unit normals of the triangles around it.
    const Result r = smooth(v, f, true, 90.5f);
    // With the limit above 90 degrees, all three sides at each corner join, one normal per cube
    // vertex.
    ASSERT_EQ(r.normals.size(), 8u);
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k < 3; ++k) {
            const int vi = f[size_t(3 * i + k)];
            const Vector& n = r.normals[size_t(r.indices[size_t(3 * i + k)])];
            // Each component of the normal must share its sign with the offset from the cube
            // centre.
            const Vector out = v[size_t(vi)] - Vector(0.5f, 0.5f, 0.5f);
            EXPECT_GT(n.x * out.x, 0.0f);
            EXPECT_GT(n.y * out.y, 0.0f);
            EXPECT_GT(n.z * out.z, 0.0f);
            // Every triangle at the corner counts once.
            const float sum = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
            // Exact comparison is valid because small integer sums are exact in float.
            EXPECT_EQ(sum, float(std::count(f.begin(), f.end(), vi)));
        }
}

TEST(SmoothedNormals, FlatGridAndTinyMeshes)
{
    MeshVoxel grid;
    grid::GridSpec spec;
    spec.nx = 6;
    spec.ny = 5;
    grid::buildGrid(grid, spec);
    // Copies the grid's channels into plain vectors; the face channel counts triangles, hence 3 *
    // numElements indices.
    const Vector* gv = static_cast<const Vector*>(grid.getChannel(CH_VERTICES)->data);
    const int* gf = static_cast<const int*>(grid.getChannel(CH_FACES)->data);
    const std::vector<Vector> v(gv, gv + grid.getChannel(CH_VERTICES)->numElements);
    const std::vector<int> f(gf, gf + 3 * grid.getChannel(CH_FACES)->numElements);
    const Result plain = smooth(v, f, false, 0.0f);
    // A flat grid yields exactly +z after normalisation.
    for (const Vector& n : plain.normals) EXPECT_EQ(n, Vector(0, 0, 1));
    const Result split = smooth(v, f, true, 0.0f);  // coplanar faces join even at 0 degrees
    // All faces are coplanar, so every vertex keeps a single normal.
    ASSERT_EQ(split.normals.size(), v.size());
    for (const Vector& n : split.normals) {
        EXPECT_EQ(n.x, 0.0f);
        EXPECT_EQ(n.y, 0.0f);
        // Split normals are sums of unnormalised contributions, so only z >= 1 is required.
        EXPECT_GE(n.z, 1.0f);
    }

    // Fewer than four faces, and a face that names one edge twice.
    const std::vector<Vector> tv = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
    // A single face with the limit on still gives three normals.
    Result one = smooth(tv, {0, 1, 2}, true, 30.0f);
    ASSERT_EQ(one.normals.size(), 3u);
    for (const Vector& n : one.normals) EXPECT_EQ(n, Vector(0, 0, 1));
    // The second face repeats vertex 0 and has no area; the third names vertex 5 of three.
    Result folded = smooth(tv, {0, 1, 2, 0, 1, 0, 5, 1, 2}, true, 120.0f);
    // Every corner gets an index in range, even those of broken faces.
    ASSERT_EQ(folded.indices.size(), 9u);
    for (int idx : folded.indices) {
        ASSERT_GE(idx, 0);
        ASSERT_LT(idx, int(folded.normals.size()));
        EXPECT_TRUE(std::isfinite(folded.normals[size_t(idx)].x));
    }
    EXPECT_EQ(folded.normals[size_t(folded.indices[0])], Vector(0, 0, 1));
    EXPECT_EQ(folded.normals[size_t(folded.indices[6])], Vector(0, 0, 0));  // corner 5 is no vertex
    // No faces at all.
    EXPECT_TRUE(smooth(tv, {}, true, 30.0f).normals.empty());
}

TEST(SmoothedNormals, AnEdgeOfThreeFacesSplits)
{
    // Three coplanar-looking fins on one edge 0-1: never smooth along it.
    const std::vector<Vector> v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0.5f, 1, 0),
                                   Vector(0.5f, -1, 0.0f), Vector(0.5f, 0, 1)};
    // All three faces contain edge 0-1, wound different ways.
    const std::vector<int> f = {0, 1, 2, 1, 0, 3, 0, 1, 4};
    // Even with the widest limit, 180 degrees, an edge with three faces keeps them apart.
    const Result r = smooth(v, f, true, 180.0f);
    // Indices 0, 4 and 6 are the corners at vertex 0 in faces 0, 1 and 2; each must get its own
    // normal.
    EXPECT_NE(r.indices[0], r.indices[4]);
    EXPECT_NE(r.indices[0], r.indices[6]);
    EXPECT_NE(r.indices[4], r.indices[6]);
}

// Corner normals of a result, normalised, per face and corner.
std::vector<Vector> cornerNormals(const Result& r)
{
    // Normalised corner normals in face and corner order; every referenced normal must be nonzero.
    std::vector<Vector> out;
    for (int idx : r.indices) out.push_back(unit(r.normals[size_t(idx)]));
    return out;
}

TEST(SmoothedNormals, GroupsDoNotDependOnTheFaceOrder)
{
    // A fan of 300 triangles around one apex (more than any waiting limit)
    // and a bunny: shuffled faces give every corner the same normal.
    std::vector<Vector> v = {Vector(0, 0, 1)};
    std::vector<int> f;
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        // Step around the full circle: angle 2 pi i / n.
        const float a = 6.2831853f * float(i) / n;
        // The sin(7a) wobble in z keeps neighbouring faces from being coplanar.
        v.push_back(Vector(std::cos(a), std::sin(a), 0.8f + 0.1f * std::sin(7.0f * a)));
    }
    // Every face starts at apex 0 and links rim vertex i to the next, wrapping at n.
    for (int i = 0; i < n; ++i) f.insert(f.end(), {0, 1 + i, 1 + (i + 1) % n});
    simplify_test::Mesh bunny;
    ASSERT_TRUE(simplify_test::loadObj(simplify_test::meshPath("stanford-bunny.obj"), bunny))
        << "missing " << simplify_test::meshPath("stanford-bunny.obj");
    struct Case {
        std::vector<Vector> v;
        std::vector<int> f;
        float angle;
    };
    // Cases are copied so the fan and the bunny run through the same loop.
    for (const Case& c : {Case{v, f, 40.0f}, Case{bunny.vertices, bunny.faces, 35.0f}}) {
        const int nf = int(c.f.size() / 3);
        const Result base = smooth(c.v, c.f, true, c.angle);
        std::vector<int> order(static_cast<size_t>(nf));
        std::iota(order.begin(), order.end(), 0);
        // A fixed seed keeps the shuffle, and so the test, repeatable.
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        std::vector<int> shuffled;
        // Shuffled face j is original face order[j], with its corner order unchanged.
        for (int i : order) shuffled.insert(shuffled.end(), c.f.begin() + 3 * i, c.f.begin() + 3 * i + 3);
        const Result other = smooth(c.v, shuffled, true, c.angle);
        EXPECT_EQ(base.normals.size(), other.normals.size());
        const std::vector<Vector> a = cornerNormals(base), b = cornerNormals(other);
        int differ = 0;
        for (int j = 0; j < nf; ++j)
            for (int k = 0; k < 3; ++k) {
                // Matches corner k of original face order[j] with corner k of shuffled face j.
                const Vector& x = a[size_t(3 * order[size_t(j)] + k)];
                const Vector& y = b[size_t(3 * j + k)];
                // A dot product below 0.99999 counts as a different normal, leaving room for float
                // summation order.
                differ += ZkUtils::dot(x, y) < 0.99999f;
            }
        EXPECT_EQ(differ, 0);
    }
    // The fan's apex gets one normal.
    const Result r = smooth(v, f, true, 40.0f);
    // Corner 0 of every fan face is the apex, so every one must point at the same split normal.
    for (int i = 1; i < n; ++i) EXPECT_EQ(r.indices[size_t(3 * i)], r.indices[0]);
}

TEST(SmoothedNormals, SharedMeshes)
{
    for (const char* name : {"stanford-bunny.obj", "spot.obj", "suzanne.obj"}) {
        SCOPED_TRACE(name);
        simplify_test::Mesh m;
        ASSERT_TRUE(simplify_test::loadObj(simplify_test::meshPath(name), m))
            << "missing " << simplify_test::meshPath(name);
        const int nf = m.numFaces();
        std::vector<char> used(m.vertices.size(), 0);
        // Marks vertices referenced by some face; the OBJ indices are assumed to be in range.
        for (int i : m.faces) used[size_t(i)] = 1;

        // Plain: unit length wherever a vertex is used with some area.
        Vector* normals = nullptr;
        // The creator stores the new array in normals; the test frees it with delete[] below.
        ArrayNormalsCreator creator(&normals);
        computeSmoothedNormals(creator, MeshInfoArrays(m.vertices.data(), int(m.vertices.size()),
                                                       m.faces.data(), nf, 0.0f, false));
        ASSERT_EQ(creator.count, int(m.vertices.size()));
        int unitLength = 0;
        for (size_t i = 0; i < m.vertices.size(); ++i) {
            const float len = ZkUtils::length(normals[i]);
            // Every plain normal is either exactly zero or unit length within 1e-5.
            ASSERT_TRUE(len == 0.0f || std::fabs(len - 1.0f) < 1e-5f) << i;
            unitLength += used[i] && len > 0.0f;
        }
        // More than 90 percent of vertices must be used and nonzero, using integer division (for
        // example 1000 vertices need more than 900).
        EXPECT_GT(unitLength, int(m.vertices.size()) * 9 / 10);
        delete[] normals;

        // Angle-limited: across every manifold edge whose faces lie within
        // the limit the corners share their normals; the normals of a
        // corner and its face never point apart.
        const float angle = 30.0f;
        const Result r = smooth(m.vertices, m.faces, true, angle);
        ASSERT_EQ(r.indices.size(), size_t(3 * nf));
        // Keyed by the sorted vertex pair, each edge lists the (face, corner) pairs that run along
        // it.
        std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> edges;  // (face, corner)
        for (int i = 0; i < nf; ++i)
            for (int k = 0; k < 3; ++k) {
                const int a = m.faces[size_t(3 * i + k)], b = m.faces[size_t(3 * i + (k + 1) % 3)];
                // Corner k's edge runs from corner k to corner k+1, wrapping at 3.
                edges[{std::min(a, b), std::max(a, b)}].push_back({i, k});
            }
        // Faces join when the dot product of their unit normals is at least cos(limit), for
        // example 0.866 at 30 degrees.
        const float threshold = std::cos(angle * 3.1415927f / 180.0f);
        int checked = 0;
        for (const auto& e : edges) {
            // Only edges with exactly two faces and two distinct ends are checked.
            if (e.second.size() != 2 || e.first.first == e.first.second) continue;
            const int f0 = e.second[0].first, f1 = e.second[1].first;
            const Vector n0 = faceNormalOf(m.vertices, m.faces, f0), n1 = faceNormalOf(m.vertices, m.faces, f1);
            // Zero-area faces have no direction to compare.
            if (ZkUtils::length(n0) == 0.0f || ZkUtils::length(n1) == 0.0f) continue;
            // The 1e-4 margin skips face pairs close to the limit, where rounding could decide
            // either way.
            if (ZkUtils::dot(unit(n0), unit(n1)) < threshold + 1e-4f) continue;
            // Both ends of a smooth edge must share the same normal index in the two faces.
            for (int end : {e.first.first, e.first.second}) {
                int i0 = -1, i1 = -1;
                for (int k = 0; k < 3; ++k) {
                    // Finds the corner of each face that sits at this end of the edge.
                    if (m.faces[size_t(3 * f0 + k)] == end) i0 = r.indices[size_t(3 * f0 + k)];
                    if (m.faces[size_t(3 * f1 + k)] == end) i1 = r.indices[size_t(3 * f1 + k)];
                }
                EXPECT_EQ(i0, i1);
                ++checked;
            }
        }
        // Requires more than nf / 2 checks so that the sharing test covers a large part of the
        // mesh.
        EXPECT_GT(checked, nf / 2);
        // Every corner normal of a face with area must point into that face's half-space.
        for (int i = 0; i < nf; ++i) {
            const Vector fn = faceNormalOf(m.vertices, m.faces, i);
            if (ZkUtils::length(fn) == 0.0f) continue;
            for (int k = 0; k < 3; ++k)
                EXPECT_GT(ZkUtils::dot(r.normals[size_t(r.indices[size_t(3 * i + k)])], fn), 0.0f);
        }
    }
}

TEST(SmoothedNormals, UnweldVoxelWithNormals)
{
    for (bool withNormals : {true, false}) {
        SCOPED_TRACE(withNormals);
        MeshVoxel voxel;
        grid::GridSpec spec;
        spec.nx = 3;
        spec.ny = 2;
        spec.wavy = true;
        // Also builds a normals channel, so the unweld has normals to handle.
        spec.normals = withNormals;
        grid::buildGrid(voxel, spec);
        const int nf = voxel.getChannel(CH_FACES)->numElements;
        SimplifierMesh mesh;
        // before snapshots the positions from the mesh before the voxel is rewritten.
        mesh.addVoxel(&voxel);
        const std::vector<Vector> before(mesh.vertices.data, mesh.vertices.data + mesh.vertices.count);

        unweldVoxelWithNormals(mesh, &voxel);
        const MeshChannel* vc = voxel.getChannel(CH_VERTICES);
        const MeshChannel* fc = voxel.getChannel(CH_FACES);
        // Unwelding gives every corner its own vertex: 3 * nf vertices, still nf faces.
        ASSERT_EQ(vc->numElements, 3 * nf);
        ASSERT_EQ(fc->numElements, nf);
        // The vertex channel is now marked as depending on the face channel, and it owns its new
        // array.
        EXPECT_EQ(vc->depId, CH_FACES);
        EXPECT_TRUE(vc->flags & CHF_OWNS_DATA);
        const Vector* p = static_cast<const Vector*>(vc->data);
        const int* idx = static_cast<const int*>(fc->data);
        for (int i = 0; i < nf; ++i)
            for (int k = 0; k < 3; ++k) {
                // Faces index their own corners in order: face i uses 3i, 3i+1 and 3i+2.
                ASSERT_EQ(idx[3 * i + k], 3 * i + k);
                // Each new vertex keeps the position of the vertex its corner named before.
                EXPECT_EQ(p[3 * i + k], before[size_t(mesh.faces.data[i].vertices[k])]);
            }
        const MeshChannel* nc = voxel.getChannel(CH_NORMALS);
        // Without an input normals channel, none is created.
        if (!withNormals) {
            EXPECT_EQ(nc, nullptr);
            continue;
        }
        ASSERT_NE(nc, nullptr);
        const MeshChannel* nfc = voxel.getChannel(CH_NORMAL_FACES);
        ASSERT_EQ(nc->numElements, 3 * nf);
        ASSERT_EQ(nfc->numElements, nf);
        const Vector* n = static_cast<const Vector*>(nc->data);
        const int* ni = static_cast<const int*>(nfc->data);
        for (int i = 0; i < nf; ++i) {
            // The expected normal is the flat unit normal of the unwelded triangle.
            const Vector want = unit(ZkUtils::cross(p[3 * i + 1] - p[3 * i], p[3 * i + 2] - p[3 * i]));
            for (int k = 0; k < 3; ++k) {
                ASSERT_GE(ni[3 * i + k], 0);
                ASSERT_LT(ni[3 * i + k], nc->numElements);
                expectNear(n[ni[3 * i + k]], want);
            }
        }
    }
    // Without channel 0 nothing changes.
    MeshVoxel empty;
    // Both an empty voxel and a null pointer must leave everything untouched.
    SimplifierMesh mesh;
    unweldVoxelWithNormals(mesh, &empty);
    unweldVoxelWithNormals(mesh, nullptr);
    // The empty voxel gains no channels.
    EXPECT_EQ(empty.numChannels, 0);
}

} // namespace

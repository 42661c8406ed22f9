// The subdivider's run as a caller sees it: small refinements with known
// results, the Loop fallback, refused levels and sizes that leave the mesh
// unchanged, checked input, velocities, the second mesh, sharp creases and
// pinned split vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threads/recording_progress.h"
#include "subdiv_test_mesh.h"
#include "subdivision/subdivider.h"

using namespace subdiv_test;

namespace {

// Only mesh, scheme and level are set; every other field keeps SubdivisionParams' defaults.
SubdivisionParams paramsFor(TestMesh& mesh, int scheme, int level) {
    SubdivisionParams p;
    p.mesh = &mesh;
    p.scheme = scheme;
    p.level = level;
    return p;
}

// A new subdivider per call, so no state carries over between runs. The error chain is empty on
// success.
ErrorChain run(const SubdivisionParams& params) {
    std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
    s->setup(params);
    return s->subdivide(nullptr);
}

// Returns an empty string when the chain yields no text.
std::string text(const ErrorChain& err) {
    const CharString s = errorChainToString(err);
    return s.cStr() ? s.cStr() : "";
}

// One polygon whose corners are the given points in order.
PolyMesh singlePolygon(const std::vector<Vector>& corners) {
    PolyMesh m;
    m.vertices = corners;
    std::vector<int> loop;
    for (size_t i = 0; i < corners.size(); ++i) loop.push_back(int(i));
    m.polygons = {loop};
    return m;
}

const std::vector<Vector> kQuad = {{0, 0, 1}, {1, 0, 0}, {1, 1, -1}, {0, 1, 0}}; // plane x + y + z = 1
const std::vector<Vector> kTriangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

// What the caller handed in, to see that a refused run changed nothing.
struct Snapshot {
    const void* vertices;
    const void* faces;
    const void* polygons;
    const void* visibility;
    const void* faceIds;
    int finishCalls;
    explicit Snapshot(TestMesh& m)
        : vertices(m.vertices.data), faces(m.faces.data), polygons(m.polygons.polygons),
          visibility(m.visibility.data), faceIds(m.faceIds.data), finishCalls(m.finishCalls) {}
    bool operator==(const Snapshot& o) const {
        return vertices == o.vertices && faces == o.faces && polygons == o.polygons &&
               visibility == o.visibility && faceIds == o.faceIds && finishCalls == o.finishCalls;
    }
};

} // namespace

// Worked counts. A quad under Catmull-Clark: 4 corners + 4 edge points + 1 face point = 9
// vertices, 4 quads = 8 triangles. A triangle under Loop: 3 + 3 = 6 vertices, 4 triangles. A
// triangle under Catmull-Clark: 3 + 3 + 1 = 7 vertices, 3 quads. A pentagon at level 2: 11
// vertices and 15 edges after level 1, then 11 + 15 + 5 = 31 vertices and 20 quads = 40 triangles.
TEST(Subdivider, SmallRefinements) {
    struct Case {
        const char* name;
        std::vector<Vector> corners;
        int scheme;
        int level;
        int vertices;
        int triangles;
        bool visibilityTable;
    };
    const Case cases[] = {
        {"quad, Catmull-Clark, level 1", kQuad, SUBDIV_CATMULL_CLARK, 1, 9, 8, true},
        {"triangle, Loop, level 1", kTriangle, SUBDIV_LOOP, 1, 6, 4, false},
        {"triangle, Catmull-Clark, level 1", kTriangle, SUBDIV_CATMULL_CLARK, 1, 7, 6, true},
        {"quad, bilinear, level 2", kQuad, SUBDIV_BILINEAR, 2, 25, 32, true},
        {"pentagon, Catmull-Clark, level 2", {{0, 0, 0}, {2, 0, 0}, {3, 1, 0}, {1, 3, 0}, {-1, 1, 0}},
         SUBDIV_CATMULL_CLARK, 2, 31, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMesh mesh;
        fillMesh(mesh, singlePolygon(c.corners));
        ASSERT_FALSE(run(paramsFor(mesh, c.scheme, c.level)));
        EXPECT_EQ(mesh.getNumVertices(), c.vertices);
        EXPECT_EQ(mesh.getNumFaces(), c.triangles);
        // The single polygon has index 0, so every refined triangle carries id 10.
        EXPECT_EQ(toVector(mesh.faceIds), std::vector<int>(size_t(c.triangles), 10));
        if (c.visibilityTable)
            EXPECT_EQ(toVector(mesh.visibility), std::vector<int>(size_t(c.triangles / 10 + 1), 0x33CF3CF3));
        else
            EXPECT_EQ(mesh.visibility.data, nullptr);
        EXPECT_EQ(mesh.getNumNormals(), c.vertices);
        EXPECT_EQ(mesh.finishCalls, 1);
        // Bilinear points are affine combinations of the corners, so they stay on the quad's
        // plane.
        if (c.scheme == SUBDIV_BILINEAR)
            for (int v = 0; v < mesh.getNumVertices(); ++v) {
                const Vector& p = mesh.vertices.data[v];
                EXPECT_NEAR(p.x + p.y + p.z, 1.0f, 1e-6f);
            }
    }
}

// The null name checks the "(unnamed)" text, and the null log checks that the fallback still
// happens with nothing to report to.
TEST(Subdivider, LoopOnNonTrianglesFallsBackToCatmullClark) {
    for (const char* name : {"Wing", static_cast<const char*>(nullptr)}) {
        for (bool withLog : {true, false}) {
            SCOPED_TRACE(std::string(name ? name : "(null)") + (withLog ? " with log" : " without log"));
            TestMesh mesh;
            fillMesh(mesh, singlePolygon(kQuad));
            ZkUtils::RecordingProgress log;
            SubdivisionParams params = paramsFor(mesh, SUBDIV_LOOP, 1);
            params.name = name;
            params.log = withLog ? &log : nullptr;
            ASSERT_FALSE(run(params));
            // The new scheme drives the output: four quads with their diagonals hidden.
            EXPECT_EQ(mesh.getNumVertices(), 9);
            EXPECT_EQ(mesh.getNumFaces(), 8);
            EXPECT_EQ(toVector(mesh.visibility), std::vector<int>{0x33CF3CF3});
            const std::vector<std::string> warnings = log.textsAt(ZkUtils::ProgressCallback::LEVEL_WARNING);
            if (!withLog) {
                EXPECT_TRUE(warnings.empty());
                continue;
            }
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], std::string("Loop subdivision is supported only for triangular meshes. Switching ") +
                                       (name ? name : "(unnamed)") + " to Catmull-Clark subdivision.");
        }
    }
}

// Worked limit: a closed quad mesh has V = F + 2. At level 13 the cube's 24 level-1 quads become
// 24 * 4^12 = 402653184 quads, giving 805306368 triangles over 402653186 vertices.
TEST(Subdivider, RefusedRunsLeaveTheMeshUnchanged) {
    struct Case {
        const char* name;
        int level;
        int64_t budget;
        const char* message;
    };
    const Case cases[] = {
        {"level 0", 0, 0, "[MeshInfoSubdivider::subdivide] Subdivision level 0 is outside 1 to 15"},
        {"level 16", 16, 0, "[MeshInfoSubdivider::subdivide] Subdivision level 16 is outside 1 to 15"},
        {"level -1", -1, 0, "[MeshInfoSubdivider::subdivide] Subdivision level -1 is outside 1 to 15"},
        // 24 corners x 4^14 quads, two triangles each.
        {"level 15", 15, 0,
         "[MeshInfoSubdivider::subdivide] Level 15 of Catmull-Clark subdivision would make 12884901888 "
         "triangles over 6442450946 vertices, more than the library's arrays hold"},
        {"level 13", 13, 0,
         "[MeshInfoSubdivider::subdivide] Level 13 of Catmull-Clark subdivision would make 805306368 "
         "triangles over 402653186 vertices, more than the library's arrays hold"},
        {"over the budget", 3, 1000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMesh mesh;
        fillMesh(mesh, cube());
        const Snapshot before(mesh);
        SubdivisionParams params = paramsFor(mesh, SUBDIV_CATMULL_CLARK, c.level);
        params.memoryBudget = c.budget;
        const ErrorChain err = run(params);
        ASSERT_TRUE(err);
        if (c.message)
            EXPECT_EQ(text(err), c.message);
        else
            EXPECT_NE(text(err).find("more than the budget of 1000"), std::string::npos) << text(err);
        // Every refusal, whether for the level, the size or the budget, must leave the caller's
        // arrays in place and finishOutput uncalled.
        EXPECT_TRUE(Snapshot(mesh) == before);
    }

    // A generous budget lets level 3 through.
    TestMesh mesh;
    fillMesh(mesh, cube());
    SubdivisionParams params = paramsFor(mesh, SUBDIV_CATMULL_CLARK, 3);
    params.memoryBudget = 10000000;
    EXPECT_FALSE(run(params));
    // 6 quads * 4^3 = 384 quads, two triangles each.
    EXPECT_EQ(mesh.getNumFaces(), 2 * 24 * 16);
}

TEST(Subdivider, UnusableInputIsRefusedBeforeOpenSubdiv) {
    // Triangles outside the vertices, and polygons that are all unusable.
    TestMesh outside;
    fillMesh(outside, cube());
    // Index 4 is the middle corner of the second triangle, which is why the message names triangle
    // 1.
    outside.faces.data[4] = -3;
    Snapshot before(outside);
    ErrorChain err = run(paramsFor(outside, SUBDIV_CATMULL_CLARK, 1));
    EXPECT_EQ(text(err), "[MeshInfoSubdivider::subdivide] The mesh cannot be subdivided | "
                         "[TopologyDescriptor::checkInput] Triangle 1 uses vertex -3; the mesh has 8 vertices");
    EXPECT_TRUE(Snapshot(outside) == before);

    TestMesh degenerate;
    fillMesh(degenerate, singlePolygon(kQuad));
    // Corners 0 and 2 of the only polygon both become vertex 0, so no polygon is usable and the
    // message counts 0.
    degenerate.polygons.polygons[0].vertices[2] = 0; // a corner used twice
    before = Snapshot(degenerate);
    err = run(paramsFor(degenerate, SUBDIV_CATMULL_CLARK, 1));
    EXPECT_EQ(text(err), "[MeshInfoSubdivider::subdivide] No Catmull-Clark topology could be built from 0 "
                         "polygons over 4 vertices");
    EXPECT_TRUE(Snapshot(degenerate) == before);

    TestMesh empty;
    ASSERT_TRUE(run(paramsFor(empty, SUBDIV_LOOP, 2)));

    // Creases and corners outside the mesh are dropped, not handed on.
    TestMesh plain, stray;
    fillMesh(plain, cube());
    fillMesh(stray, cube());
    // Both crease pairs have an end outside the 8 vertices, and so does the corner. The results
    // are compared with the untagged cube to show they were dropped.
    stray.creases = makeArray(std::vector<int>{0, 1000, -1, 2});
    stray.creaseWeights = makeArray(std::vector<float>{2, 2});
    stray.corners = makeArray(std::vector<int>{5000});
    stray.cornerWeights = makeArray(std::vector<float>{3});
    ASSERT_FALSE(run(paramsFor(plain, SUBDIV_CATMULL_CLARK, 2)));
    ASSERT_FALSE(run(paramsFor(stray, SUBDIV_CATMULL_CLARK, 2)));
    EXPECT_EQ(toVector(plain.faces), toVector(stray.faces));
    for (int v = 0; v < plain.getNumVertices(); ++v) EXPECT_EQ(plain.vertices.data[v], stray.vertices.data[v]);
}

// Quad 3 of the cube is {2,6,7,3}, so setting corner 2 to corner 0 puts vertex 2 at two corners.
// Quads 0 to 2 make triangles 0 to 5, so its first triangle is 6.
TEST(Subdivider, PolygonsLeftOutAreCountedWithTheFirst) {
    // A cube whose fourth quad has vertex 2 at two corners: OpenSubdiv gets
    // the other five, and the caller learns what was left out.
    TestMesh pinched;
    fillMesh(pinched, cube());
    SubdivPolygon& quad = pinched.polygons.polygons[3];
    quad.vertices[2] = quad.vertices[0];
    std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
    s->setup(paramsFor(pinched, SUBDIV_CATMULL_CLARK, 1));
    ASSERT_FALSE(s->subdivide(nullptr));
    EXPECT_EQ(pinched.getNumFaces(), 5 * 4 * 2);
    EXPECT_EQ(text(s->polygonsLeftOut()),
              "1 polygon is left out of the subdivision: polygon 3 (from triangle 6) has vertex 2 at two corners");

    TestMesh whole;
    fillMesh(whole, cube());
    // The same subdivider is set up again: the left-out report from the previous run must not
    // carry over.
    s->setup(paramsFor(whole, SUBDIV_CATMULL_CLARK, 1));
    ASSERT_FALSE(s->subdivide(nullptr));
    EXPECT_FALSE(s->polygonsLeftOut()) << text(s->polygonsLeftOut());
}

// 8 matches the cube's vertex count; 7 does not.
TEST(Subdivider, VelocitiesFollowTheVertices) {
    // One per vertex: refined with them, one per refined vertex. A mismatched
    // count is not read and the output has none.
    for (int count : {8, 7}) {
        SCOPED_TRACE(count);
        TestMesh mesh;
        fillMesh(mesh, cube());
        std::vector<Vector> v;
        for (int i = 0; i < count; ++i) v.push_back(Vector(float(i), 0, 0));
        mesh.velocities = makeArray(v);
        ASSERT_FALSE(run(paramsFor(mesh, SUBDIV_CATMULL_CLARK, 2)));
        EXPECT_EQ(mesh.velocities.count, count == 8 ? mesh.getNumVertices() : 0);
    }
}

// The second mesh is the same torus scaled by 2. Refined positions are linear in the input, so
// every refined vertex should come out doubled.
TEST(Subdivider, SecondMeshWithTheSameTrianglesIsRefinedAlong) {
    TestMesh mesh, second;
    const PolyMesh shape = torus(5, 4);
    PolyMesh moved = shape;
    for (Vector& p : moved.vertices) p = p * 2.0f;
    fillMesh(mesh, shape);
    fillMesh(second, moved);
    mesh.velocities = makeArray(std::vector<Vector>(shape.vertices.size(), Vector(0, 0, 1)));
    SubdivisionParams params = paramsFor(mesh, SUBDIV_CATMULL_CLARK, 2);
    params.secondMesh = &second;
    ASSERT_FALSE(run(params));

    EXPECT_EQ(toVector(second.faces), toVector(mesh.faces));
    EXPECT_EQ(toVector(second.faceIds), toVector(mesh.faceIds));
    // The second mesh is given the same velocity array, not a copy of its own.
    EXPECT_EQ(second.velocities.data, mesh.velocities.data);
    EXPECT_EQ(second.releaseMapChannelCalls, 1);
    ASSERT_EQ(second.getNumVertices(), mesh.getNumVertices());
    for (int v = 0; v < mesh.getNumVertices(); ++v) {
        EXPECT_NEAR(second.vertices.data[v].x, 2 * mesh.vertices.data[v].x, 1e-5f);
        EXPECT_NEAR(second.vertices.data[v].z, 2 * mesh.vertices.data[v].z, 1e-5f);
    }

    // Other triangles: the second mesh is left alone.
    TestMesh other, unrelated;
    fillMesh(other, shape);
    // torus(4, 5) has 20 vertices and 40 triangles like torus(5, 4), but different indices, so
    // only the counts agree.
    fillMesh(unrelated, torus(4, 5)); // as many vertices and triangles, others
    const Snapshot before(unrelated);
    params = paramsFor(other, SUBDIV_CATMULL_CLARK, 1);
    params.secondMesh = &unrelated;
    ASSERT_FALSE(run(params));
    EXPECT_TRUE(Snapshot(unrelated) == before);
    EXPECT_EQ(unrelated.releaseMapChannelCalls, 0);
}

// Vertex (i, j) is at index j * 5 + i, so the ridge row j = 1 is vertices 5 to 9. Its 4 edges
// split into 16 segments at level 2, leaving 17 refined points on y = 0. By the roof's symmetry
// those are the only points with y = 0.
TEST(Subdivider, InfinitelySharpCreaseKeepsItsPointsOnTheLine) {
    // A roof of 4 x 2 quads whose ridge (y = 0, z = 1) is creased, or not.
    PolyMesh roof;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 5; ++i) roof.vertices.push_back(Vector(float(i), float(j - 1), j == 1 ? 1.0f : 0.0f));
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 4; ++i) roof.polygons.push_back({j * 5 + i, j * 5 + i + 1, (j + 1) * 5 + i + 1, (j + 1) * 5 + i});
    for (bool creased : {true, false}) {
        SCOPED_TRACE(creased ? "creased" : "smooth");
        TestMesh mesh;
        fillMesh(mesh, roof);
        if (creased) {
            mesh.creases = makeArray(std::vector<int>{5, 6, 6, 7, 7, 8, 8, 9});
            mesh.creaseWeights = makeArray(std::vector<float>(4, 10.0f));
        }
        ASSERT_FALSE(run(paramsFor(mesh, SUBDIV_CATMULL_CLARK, 2)));
        int onRidge = 0;
        float lowest = 1.0f;
        for (int v = 0; v < mesh.getNumVertices(); ++v) {
            const Vector& p = mesh.vertices.data[v];
            if (std::fabs(p.y) > 1e-6f) continue;
            ++onRidge;
            lowest = std::min(lowest, p.z);
        }
        EXPECT_EQ(onRidge, 17);
        // Sharp creases keep the ridge points at z = 1, while the smooth rule pulls them down
        // toward the eaves.
        if (creased)
            EXPECT_NEAR(lowest, 1.0f, 1e-6f);
        else
            EXPECT_LT(lowest, 0.9f);
    }
}

// The two quads meet only at vertex 3. The test expects two refined points still at the origin,
// and 2 quads * 16 = 32 quads, or 64 triangles.
TEST(Subdivider, SplitVertexCopiesStayPinned) {
    // A bow-tie: the shared vertex is split into two corners of sharpness 100,
    // so both refined copies stay where the vertex was.
    PolyMesh bowTie;
    bowTie.vertices = {{-2, -1, 0}, {-2, 1, 0}, {-1, 1, 1}, {0, 0, 0}, {1, -1, 1}, {2, -1, 0}, {2, 1, 0}};
    bowTie.polygons = {{0, 1, 2, 3}, {3, 4, 5, 6}};
    TestMesh mesh;
    fillMesh(mesh, bowTie);
    ASSERT_FALSE(run(paramsFor(mesh, SUBDIV_CATMULL_CLARK, 2)));
    int atCentre = 0;
    for (int v = 0; v < mesh.getNumVertices(); ++v) atCentre += mesh.vertices.data[v] == Vector(0, 0, 0);
    EXPECT_EQ(atCentre, 2);
    EXPECT_EQ(mesh.getNumFaces(), 2 * 2 * 16);
}

// Triangle (0,1,2) lies in the xy plane with counter-clockwise winding, so vertex 0's normal is
// +z. Vertex 3 is used by no triangle, and vertices 4 to 6 coincide, so their zero-length sums
// must stay zero rather than be divided by their length.
TEST(VertexNormals, ZeroLengthSumsStayZero) {
    const std::vector<Vector> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}};
    const std::vector<int> triangles = {0, 1, 2, 4, 5, 6, 0, 1, 9};
    std::vector<Vector> normals(vertices.size());
    computeVertexNormals(vertices.data(), int(vertices.size()), triangles.data(), 3, normals.data());
    EXPECT_EQ(normals[0], Vector(0, 0, 1));
    EXPECT_EQ(normals[3], Vector(0, 0, 0)) << "unused";
    EXPECT_EQ(normals[4], Vector(0, 0, 0)) << "degenerate only";
}

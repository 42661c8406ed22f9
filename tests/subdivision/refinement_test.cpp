// The geometry path against OpenSubdiv used directly on the same input:
// a cube, a torus and the Stanford bunny with creases and corners, under
// Catmull-Clark, Loop and bilinear at levels 1 to 3. The reference refines
// its own copy of the polygons (with the unused vertices compacted away by
// the test itself) and interpolates with the same value arithmetic; the
// subdivider must give the same vertex counts per level, bit-identical
// positions, the same triangles, face ids and edge visibility.
#include <gtest/gtest.h>

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "subdiv_test_mesh.h"
#include "subdivision/subdivider_impl.h"

using namespace subdiv_test;
namespace Far = OpenSubdiv::Far;
namespace Sdc = OpenSubdiv::Sdc;

namespace {

// One mesh with its tags in the mesh's own vertex numbering. creases holds two vertex indices per
// crease and creaseWeights one weight per pair; corners and cornerWeights run in parallel.
struct Input {
    PolyMesh mesh;
    std::vector<int> creases; // vertex pairs
    std::vector<float> creaseWeights;
    std::vector<int> corners;
    std::vector<float> cornerWeights;
};

// What OpenSubdiv gives for one level.
struct Reference {
    // This level's vertices only, in OpenSubdiv's order for that level.
    std::vector<RawVertex> positions;
    // Three indices into this level's positions per triangle; a refined quad (0,1,2,3) becomes
    // (0,1,2) and (0,2,3).
    std::vector<int> triangles;
    // One per triangle: 10 plus the index of the base face the refined face descends from, the
    // same numbering fillMesh gives.
    std::vector<int> faceIds;
};

// OpenSubdiv on the input's used vertices, renumbered in order: levels 0 to maxLevel.
std::vector<Reference> refineDirectly(const Input& in, int scheme, int maxLevel) {
    // Every vertex starts at -1. This pass marks each vertex some polygon uses with 0, and the
    // next pass gives each marked vertex the next new index in ascending order. If only vertices 1
    // and 3 are used, compact ends as {-1, 0, -1, 1}.
    std::vector<int> compact(in.mesh.vertices.size(), -1);
    for (const auto& p : in.mesh.polygons)
        for (int v : p) compact[size_t(v)] = 0;
    std::vector<RawVertex> base;
    for (size_t v = 0; v < compact.size(); ++v)
        if (compact[v] == 0) {
            compact[v] = int(base.size());
            base.push_back({in.mesh.vertices[v].x, in.mesh.vertices[v].y, in.mesh.vertices[v].z});
        }
    // sizes holds one corner count per polygon, and corners holds all polygons' renumbered
    // vertices back to back.
    std::vector<int> sizes, corners, creases, cornerVertices;
    for (const auto& p : in.mesh.polygons) {
        sizes.push_back(int(p.size()));
        for (int v : p) corners.push_back(compact[size_t(v)]);
    }
    // Tags go through the same map, so they must name used vertices; an unused one would come out
    // as -1.
    for (int v : in.creases) creases.push_back(compact[size_t(v)]);
    for (int v : in.corners) cornerVertices.push_back(compact[size_t(v)]);

    Far::TopologyDescriptor desc;
    desc.numVertices = int(base.size());
    desc.numFaces = int(sizes.size());
    desc.numVertsPerFace = sizes.data();
    desc.vertIndicesPerFace = corners.data();
    // The crease count comes from the weights, so creases must hold twice as many indices as
    // creaseWeights has entries.
    desc.numCreases = int(in.creaseWeights.size());
    desc.creaseVertexIndexPairs = creases.data();
    desc.creaseWeights = in.creaseWeights.data();
    desc.numCorners = int(in.cornerWeights.size());
    desc.cornerVertexIndices = cornerVertices.data();
    desc.cornerWeights = in.cornerWeights.data();
    Sdc::Options options;
    // Boundary edges are infinitely sharp while boundary vertices stay smooth. The subdivider is
    // checked bit for bit against this, so it has to refine under the same rule.
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
    // Any scheme other than Loop or bilinear is refined as Catmull-Clark.
    const Sdc::SchemeType type = scheme == SUBDIV_LOOP       ? Sdc::SCHEME_LOOP
                                 : scheme == SUBDIV_BILINEAR ? Sdc::SCHEME_BILINEAR
                                                             : Sdc::SCHEME_CATMARK;
    std::unique_ptr<Far::TopologyRefiner> refiner(Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Create(
        desc, Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Options(type, options)));
    // EXPECT rather than ASSERT because the function returns a value; on failure the caller gets
    // maxLevel + 1 empty levels and its count checks fail.
    EXPECT_TRUE(refiner);
    std::vector<Reference> levels(size_t(maxLevel) + 1);
    if (!refiner) return levels;
    refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(maxLevel));

    // Every level's vertices stored back to back: level 0 first, each refined level right after
    // the one before. src always points at the current level's first vertex.
    std::vector<RawVertex> all(size_t(refiner->GetNumVerticesTotal()));
    std::copy(base.begin(), base.end(), all.begin());
    RawVertex* src = all.data();
    for (int level = 0; level <= maxLevel; ++level) {
        Reference& r = levels[size_t(level)];
        if (level > 0) {
            RawVertex* dst = src + refiner->GetLevel(level - 1).GetNumVertices();
            // Reads the level - 1 values at src and writes this level's at dst through RawVertex's
            // Clear and AddWithWeight, so the sums are plain float multiply-adds.
            Far::PrimvarRefiner(*refiner).Interpolate(level, src, dst);
            src = dst;
        }
        r.positions.assign(src, src + refiner->GetLevel(level).GetNumVertices());
        // Level 0 records only positions; its triangles and ids stay empty.
        if (level == 0) continue; // the base faces are not refined ones
        const Far::TopologyLevel& last = refiner->GetLevel(level);
        for (int f = 0; f < last.GetNumFaces(); ++f) {
            const Far::ConstIndexArray fv = last.GetFaceVertices(f);
            int baseFace = f;
            // Climbs one parent link per level: a level 2 face goes to its level 1 parent, then to
            // the base face it came from.
            for (int l = level; l > 0; --l) baseFace = refiner->GetLevel(l).GetFaceParentFace(baseFace);
            // Loop refines into triangles. Catmull-Clark and bilinear refine into quads, and each
            // quad is split along its 0–2 diagonal into two triangles that share the base face's
            // id.
            if (type == Sdc::SCHEME_LOOP) {
                r.triangles.insert(r.triangles.end(), {fv[0], fv[1], fv[2]});
                r.faceIds.push_back(10 + baseFace);
            } else {
                r.triangles.insert(r.triangles.end(), {fv[0], fv[1], fv[2], fv[0], fv[2], fv[3]});
                r.faceIds.insert(r.faceIds.end(), {10 + baseFace, 10 + baseFace});
            }
        }
    }
    return levels;
}

// Corners are handed on only when there are corner weights, so the two arrays never disagree in
// count.
void fillInput(TestMesh& mesh, const Input& in) {
    fillMesh(mesh, in.mesh);
    mesh.creases = makeArray(in.creases);
    mesh.creaseWeights = makeArray(in.creaseWeights);
    mesh.corners = makeArray(in.cornerWeights.empty() ? std::vector<int>() : in.corners);
    mesh.cornerWeights = makeArray(in.cornerWeights);
}

// Creases along the first edge of some polygons, corners on a few vertices.
Input withCreases(const PolyMesh& mesh, int numCreases, int numCorners) {
    Input in;
    in.mesh = mesh;
    if (mesh.polygons.empty()) return in;  // a missing test mesh, named by the test
    const int step = std::max(1, int(mesh.polygons.size()) / std::max(1, numCreases + numCorners));
    for (int i = 0; i < numCreases; ++i) {
        const auto& p = mesh.polygons[size_t(i * step)];
        in.creases.insert(in.creases.end(), {p[0], p[1]});
        in.creaseWeights.push_back(i % 3 == 0 ? 10.0f : 0.5f + 0.75f * float(i % 4));
    }
    for (int i = 0; i < numCorners; ++i) {
        in.corners.push_back(mesh.polygons[size_t((numCreases + i) * step)][2]);
        in.cornerWeights.push_back(i % 2 ? 10.0f : 2.5f);
    }
    return in;
}

// The five inputs are function-local statics declared before any name test. The first call
// therefore builds all of them, bunny file included, and later calls reuse them. Any other name
// gets the bunny.
const Input& namedInput(const std::string& name) {
    static const Input cubeIn = withCreases(cube(), 3, 1);
    static const Input cubeTri = withCreases(triangulated(cube()), 3, 1);
    static const Input torusIn = withCreases(torus(8, 6), 5, 2);
    static const Input torusTri = withCreases(triangulated(torus(8, 6)), 5, 2);
    static const Input bunnyIn = withCreases(loadObj("stanford-bunny.obj"), 40, 12);
    if (name == "cube") return cubeIn;
    if (name == "cube-tri") return cubeTri;
    if (name == "torus") return torusIn;
    if (name == "torus-tri") return torusTri;
    return bunnyIn;
}

// Compares the raw four bytes of each float, so 0.0 and -0.0 count as different and no rounding
// slack is allowed.
bool sameBits(const Vector& a, const RawVertex& b) {
    return std::memcmp(&a.x, &b.x, 4) == 0 && std::memcmp(&a.y, &b.y, 4) == 0 && std::memcmp(&a.z, &b.z, 4) == 0;
}

} // namespace

TEST(RefinementAgainstOpenSubdiv, SameCountsPositionsFacesIdsAndVisibility) {
    struct Case {
        const char* mesh;
        int scheme;
        int maxLevel;
    };
    const Case cases[] = {
        {"cube", SUBDIV_CATMULL_CLARK, 3}, {"cube-tri", SUBDIV_LOOP, 3}, {"cube", SUBDIV_BILINEAR, 3},
        {"torus", SUBDIV_CATMULL_CLARK, 3}, {"torus-tri", SUBDIV_LOOP, 3}, {"torus", SUBDIV_BILINEAR, 2},
        {"bunny", SUBDIV_CATMULL_CLARK, 1}, {"bunny", SUBDIV_LOOP, 1}, {"bunny", SUBDIV_BILINEAR, 1},
    };
    for (const Case& c : cases) {
        const Input& in = namedInput(c.mesh);
        // loadObj gives an empty mesh when the file cannot be read, so this names the file that is
        // missing.
        ASSERT_FALSE(in.mesh.polygons.empty()) << "test mesh missing: " << meshPath("stanford-bunny.obj");
        const std::vector<Reference> ref = refineDirectly(in, c.scheme, c.maxLevel);
        ASSERT_EQ(ref.size(), size_t(c.maxLevel) + 1);

        // The subdivider's own refiner: the same vertex count on every level.
        TestMesh probe;
        fillInput(probe, in);
        // The subdivider's internal steps are run by hand so that its refiner's level sizes can be
        // compared before any output is written.
        MeshInfoSubdividerImpl impl;
        SubdivisionParams params;
        params.mesh = &probe;
        params.scheme = c.scheme;
        params.level = c.maxLevel;
        impl.setup(params);
        GeometryDescriptor geometry(probe);
        // checkInput and prepare return an error chain that is empty on success.
        ASSERT_FALSE(geometry.checkInput());
        // withCreases only tags used vertices, so nothing may be dropped here.
        EXPECT_EQ(geometry.droppedCreases() + geometry.droppedCorners(), 0);
        EXPECT_FALSE(geometry.prepare());
        ChannelRefinement refinement;
        ASSERT_TRUE(impl.createRefiner(geometry, refinement));
        // Level 0 is included, which checks that the subdivider drops the same unused vertices as
        // the compaction above.
        for (int l = 0; l <= c.maxLevel; ++l)
            EXPECT_EQ(refinement.refiner->GetLevel(l).GetNumVertices(), int(ref[size_t(l)].positions.size()));

        // Each level gets a fresh mesh because a run replaces the mesh's arrays with refined ones.
        // params keeps its scheme and gets only the new mesh and level.
        for (int level = 1; level <= c.maxLevel; ++level) {
            SCOPED_TRACE(std::string(c.mesh) + " scheme " + std::to_string(c.scheme) + " level " +
                         std::to_string(level));
            const Reference& r = ref[size_t(level)];
            // The whole run.
            TestMesh mesh;
            fillInput(mesh, in);
            std::unique_ptr<MeshInfoSubdivider> subdivider(createMeshInfoSubdivider());
            params.mesh = &mesh;
            params.level = level;
            subdivider->setup(params);
            ASSERT_FALSE(subdivider->subdivide(nullptr));
            ASSERT_EQ(mesh.getNumVertices(), int(r.positions.size()));
            int differing = 0;
            // Counts the vertices whose bits differ, so one failure reports how many are off
            // instead of one per vertex.
            for (size_t v = 0; v < r.positions.size(); ++v) differing += !sameBits(mesh.vertices.data[v], r.positions[v]);
            EXPECT_EQ(differing, 0);
            EXPECT_EQ(toVector(mesh.faces), r.triangles);
            EXPECT_EQ(toVector(mesh.faceIds), r.faceIds);
            // The run computes one normal per refined vertex and releases the polygon list.
            EXPECT_EQ(mesh.getNumNormals(), mesh.getNumVertices());
            EXPECT_EQ(mesh.getNumPolygons(), 0);
            EXPECT_EQ(mesh.finishCalls, 1);
            if (c.scheme == SUBDIV_LOOP) {
                EXPECT_EQ(mesh.visibility.data, nullptr);
            } else {
                // One visibility word per ten triangles, plus one. Cube level 1 has 48 triangles
                // and gets 5 words.
                ASSERT_EQ(mesh.visibility.count, mesh.getNumFaces() / 10 + 1);
                for (int w = 0; w < mesh.visibility.count; ++w) EXPECT_EQ(mesh.visibility.data[w], 0x33CF3CF3);
            }
        }
    }
}

TEST(RefinementAgainstOpenSubdiv, CompactionRenumbersCreasesAndCorners) {
    // The cube with unused vertices before, between and after its own:
    // creases and corners must land on the same vertices as without them.
    const Input plain = withCreases(cube(), 3, 2);
    Input padded = plain;
    padded.mesh.vertices.clear();
    std::vector<int> moved;
    // Before each original vertex goes an unused (99,99,99), one extra (-7,0,0) goes before
    // original vertex 4, and (5,5,5) goes after all of them. moved[v] is the new index: original 0
    // lands at 1, 1 at 3, and 4 at 10.
    for (size_t v = 0; v < plain.mesh.vertices.size(); ++v) {
        padded.mesh.vertices.push_back(Vector(99, 99, 99)); // unused
        if (v == 4) padded.mesh.vertices.push_back(Vector(-7, 0, 0));
        moved.push_back(int(padded.mesh.vertices.size()));
        padded.mesh.vertices.push_back(plain.mesh.vertices[v]);
    }
    padded.mesh.vertices.push_back(Vector(5, 5, 5));
    for (auto& p : padded.mesh.polygons)
        for (int& v : p) v = moved[size_t(v)];
    for (int& v : padded.creases) v = moved[size_t(v)];
    for (int& v : padded.corners) v = moved[size_t(v)];

    // Only the quad schemes, since the cube's polygons are quads.
    for (int scheme : {SUBDIV_CATMULL_CLARK, SUBDIV_BILINEAR}) {
        TestMesh a, b;
        fillInput(a, plain);
        fillInput(b, padded);
        // Every padded vertex, used or not, gets velocity (1,2,3). The refined velocities are
        // weighted sums of equal values, so each must stay (1,2,3) up to rounding.
        b.velocities = makeArray(std::vector<Vector>(padded.mesh.vertices.size(), Vector(1, 2, 3)));
        for (TestMesh* m : {&a, &b}) {
            std::unique_ptr<MeshInfoSubdivider> s(createMeshInfoSubdivider());
            SubdivisionParams params;
            params.mesh = m;
            params.scheme = scheme;
            params.level = 2;
            s->setup(params);
            ASSERT_FALSE(s->subdivide(nullptr));
        }
        ASSERT_EQ(a.getNumVertices(), b.getNumVertices());
        // Compaction must not change the arithmetic: the positions must match byte for byte.
        EXPECT_EQ(0, std::memcmp(a.vertices.data, b.vertices.data, sizeof(Vector) * size_t(a.getNumVertices())));
        EXPECT_EQ(toVector(a.faces), toVector(b.faces));
        ASSERT_EQ(b.velocities.count, b.getNumVertices());
        for (int v = 0; v < b.velocities.count; ++v) {
            EXPECT_NEAR(b.velocities.data[v].x, 1.0f, 1e-5f);
            EXPECT_NEAR(b.velocities.data[v].y, 2.0f, 1e-5f);
            EXPECT_NEAR(b.velocities.data[v].z, 3.0f, 1e-5f);
        }
    }
}

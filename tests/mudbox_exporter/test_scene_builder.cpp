// The host stand-in's scene builder: subdivision levels checked by the
// invariants that the exporter relies on (child order, vertex and map
// coordinate numbering, counts, adjacency), Catmull-Clark positions, map
// seams, transformation hierarchies and the rejection of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/mudbox/mudbox.h"
#include "platform/mudbox/scene_builder.h"

namespace {

using mudbox::Geometry;
using mudbox::MeshData;
using mudbox::SubdivisionLevel;
using mudbox::Topology;

struct SideCounts {
    unsigned edges = 0;     // distinct sides
    unsigned mapSides = 0;  // distinct map sides (a seam counts on both faces)
};

// Counts distinct sides and map sides of a quad level through its adjacency.
SideCounts countSides(const SubdivisionLevel& m) {
    SideCounts c;
    for (unsigned q = 0; q < m.FaceCount(); ++q)
        for (unsigned s = 0; s < 4; ++s) {
            if (!m.HasAdjacentQuad(q, s)) {
                ++c.edges;
                ++c.mapSides;
                continue;
            }
            const unsigned a = m.AdjacentQuadIndex(q, s), n = a / 4, r = a % 4;
            if (n > q) ++c.edges;
            const unsigned t0 = m.QuadTCI(q, s), t1 = m.QuadTCI(q, (s + 1) % 4);
            const unsigned u0 = m.QuadTCI(n, r), u1 = m.QuadTCI(n, (r + 1) % 4);
            const bool shared = (t0 == u0 && t1 == u1) || (t0 == u1 && t1 == u0);
            if (!shared || n > q) ++c.mapSides;
        }
    return c;
}

// Every invariant between quad level `fine` and the quad level `coarse` below it.
void checkRefinement(const SubdivisionLevel& coarse, const SubdivisionLevel& fine) {
    ASSERT_TRUE(coarse.IsQuadMesh());
    ASSERT_TRUE(fine.IsQuadMesh());
    const SideCounts sides = countSides(coarse);
    ASSERT_EQ(fine.FaceCount(), 4 * coarse.FaceCount());
    EXPECT_EQ(fine.VertexCount(), coarse.VertexCount() + sides.edges + coarse.FaceCount());
    EXPECT_EQ(fine.TCCount(), coarse.TCCount() + sides.mapSides + coarse.FaceCount());

    for (unsigned i = 0; i < fine.FaceCount(); ++i) {
        // Children 0, 1, 2, 3 hold the parent's corners 0, 1, 3, 2 at that same
        // corner, with the parent's vertex and map coordinate there.
        const unsigned p = i >> 2, k = i & 3, corner = k < 2 ? k : 5 - k;
        EXPECT_EQ(fine.QuadIndex(i, corner), coarse.QuadIndex(p, corner)) << "quad " << i;
        EXPECT_EQ(fine.QuadTCI(i, corner), coarse.QuadTCI(p, corner)) << "quad " << i;
    }
    for (unsigned p = 0; p < coarse.FaceCount(); ++p) {
        const unsigned c0 = 4 * p, c1 = c0 + 1, c2 = c0 + 2, c3 = c0 + 3;
        // The centre and the four side midpoints are shared as the child layout says.
        const unsigned centre = fine.QuadIndex(c0, 2);
        EXPECT_EQ(fine.QuadIndex(c1, 3), centre);
        EXPECT_EQ(fine.QuadIndex(c2, 1), centre);
        EXPECT_EQ(fine.QuadIndex(c3, 0), centre);
        EXPECT_EQ(fine.QuadIndex(c0, 1), fine.QuadIndex(c1, 0));  // mid 0
        EXPECT_EQ(fine.QuadIndex(c1, 2), fine.QuadIndex(c3, 1));  // mid 1
        EXPECT_EQ(fine.QuadIndex(c2, 2), fine.QuadIndex(c3, 3));  // mid 2
        EXPECT_EQ(fine.QuadIndex(c0, 3), fine.QuadIndex(c2, 0));  // mid 3
        EXPECT_EQ(fine.QuadTCI(c0, 1), fine.QuadTCI(c1, 0));
        EXPECT_EQ(fine.QuadTCI(c2, 2), fine.QuadTCI(c3, 3));
        // The centre is the face point; map coordinates are split linearly.
        mudbox::Vector face;
        float u = 0, v = 0, mu = 0, mv = 0;
        for (unsigned k = 0; k < 4; ++k) {
            face += coarse.QuadVertexPosition(p, k);
            u += coarse.VertexTC(coarse.QuadTCI(p, k)).u;
            v += coarse.VertexTC(coarse.QuadTCI(p, k)).v;
        }
        const mudbox::Vector got = fine.VertexPosition(centre);
        EXPECT_NEAR(got.x, face.x / 4, 1e-5f);
        EXPECT_NEAR(got.y, face.y / 4, 1e-5f);
        EXPECT_NEAR(got.z, face.z / 4, 1e-5f);
        EXPECT_NEAR(fine.VertexTC(fine.QuadTCI(c0, 2)).u, u / 4, 1e-6f);
        EXPECT_NEAR(fine.VertexTC(fine.QuadTCI(c0, 2)).v, v / 4, 1e-6f);
        mu = (coarse.VertexTC(coarse.QuadTCI(p, 1)).u + coarse.VertexTC(coarse.QuadTCI(p, 2)).u) / 2;
        mv = (coarse.VertexTC(coarse.QuadTCI(p, 1)).v + coarse.VertexTC(coarse.QuadTCI(p, 2)).v) / 2;
        EXPECT_NEAR(fine.VertexTC(fine.QuadTCI(c1, 2)).u, mu, 1e-6f);
        EXPECT_NEAR(fine.VertexTC(fine.QuadTCI(c1, 2)).v, mv, 1e-6f);
    }
}

// Adjacency is symmetric and names the same side, walked the other way.
void checkAdjacency(const SubdivisionLevel& m, unsigned expectedBoundarySides) {
    unsigned boundary = 0;
    for (unsigned q = 0; q < m.FaceCount(); ++q)
        for (unsigned s = 0; s < 4; ++s) {
            if (!m.HasAdjacentQuad(q, s)) {
                EXPECT_EQ(m.AdjacentQuadIndex(q, s), Topology::kNoAdjacent);
                ++boundary;
                continue;
            }
            const unsigned a = m.AdjacentQuadIndex(q, s), n = a / 4, r = a % 4;
            EXPECT_NE(n, q);
            EXPECT_EQ(m.AdjacentQuadIndex(n, r), 4 * q + s);
            EXPECT_EQ(m.QuadIndex(q, s), m.QuadIndex(n, (r + 1) % 4));
            EXPECT_EQ(m.QuadIndex(q, (s + 1) % 4), m.QuadIndex(n, r));
        }
    EXPECT_EQ(boundary, expectedBoundarySides);
}

TEST(SceneBuilder, LevelsFollowTheChildOrder) {
    const struct {
        const char* name;
        MeshData base;
        unsigned boundaryAtLevel0;
    } cases[] = {
        {"grid 3x2", MeshData::Grid(3, 2, 3.0f), 10},
        {"cube with seams", MeshData::Cube(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mudbox::Scene scene;
        Geometry* g = scene.AddGeometry(c.name, c.base, 4);
        ASSERT_EQ(g->LevelCount(), 4u);
        for (unsigned l = 0; l < 4; ++l) {
            SubdivisionLevel* m = g->Level(l);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->Index(), l);
            EXPECT_EQ(m->GetGeometry(), g);
            EXPECT_EQ(m->NextLowerLevel(), l ? g->Level(l - 1) : nullptr);
            EXPECT_EQ(m->NextHigherLevel(), g->Level(l + 1));
            EXPECT_EQ(m->VertexNormalCount(), m->VertexCount());
            for (unsigned q = 0; q < m->FaceCount(); q += 7)
                EXPECT_EQ(m->QuadCreaseNormalIndex(q, 2), m->QuadIndex(q, 2));
            checkAdjacency(*m, c.boundaryAtLevel0 << l);
            if (l) checkRefinement(*g->Level(l - 1), *m);
        }
        EXPECT_EQ(g->LowestLevel(), g->Level(0));
        EXPECT_EQ(g->HighestLevel(), g->Level(3));
        EXPECT_EQ(g->ActiveLevel(), g->Level(3));
        EXPECT_EQ(g->Level(4), nullptr);
        EXPECT_EQ(scene.HighestLevelMeshes(), std::vector<mudbox::Mesh*>{g->Level(3)});
    }
}

TEST(SceneBuilder, CatmullClarkPositions) {
    mudbox::Scene scene;
    // Cube of corners at +-1: a corner of valence 3 moves to (Q + 2R) / 3 = 5/9.
    Geometry* cube = scene.AddGeometry("cube", MeshData::Cube(2.0f), 2);
    const mudbox::Vector corner = cube->Level(1)->VertexPosition(7);
    EXPECT_NEAR(corner.x, 5.0f / 9.0f, 1e-6f);
    EXPECT_NEAR(corner.y, 5.0f / 9.0f, 1e-6f);
    EXPECT_NEAR(corner.z, 5.0f / 9.0f, 1e-6f);
    // Vertex records are 20 bytes with the position first.
    const auto* bytes = reinterpret_cast<const unsigned char*>(cube->Level(1)->VertexArray());
    mudbox::Vector second;
    std::memcpy(&second, bytes + 20, sizeof second);
    EXPECT_EQ(second, cube->Level(1)->VertexPosition(1));
    // Normals of a closed convex shape point outwards.
    for (unsigned v = 0; v < cube->Level(1)->VertexCount(); ++v) {
        const mudbox::Vector n = cube->Level(1)->VertexNormal(v);
        EXPECT_GT(n | cube->Level(1)->VertexPosition(v), 0.0f) << v;
        EXPECT_NEAR(n.Length(), 1.0f, 1e-5f);
    }

    // A flat grid stays flat; its boundary stays on the square's sides.
    Geometry* grid = scene.AddGeometry("grid", MeshData::Grid(2, 2, 2.0f), 3);
    const SubdivisionLevel* top = grid->HighestLevel();
    for (unsigned v = 0; v < top->VertexCount(); ++v) {
        const mudbox::Vector p = top->VertexPosition(v);
        EXPECT_EQ(p.z, 0.0f);
        EXPECT_GE(p.x, 0.0f);
        EXPECT_LE(p.x, 2.0f);
    }
    EXPECT_EQ(top->VertexNormal(0), mudbox::Vector(0, 0, 1));
}

TEST(SceneBuilder, MapSeamsSplitMidpoints) {
    // Two quads sharing the side v1-v4. The second quad's map coordinates on that
    // side: the same ones, the same ones mirrored, or its own (a seam).
    MeshData base = MeshData::Grid(2, 1, 2.0f);  // vertices 0 1 2 / 3 4 5
    const struct {
        const char* name;
        std::vector<unsigned> secondQuadTCs;
        unsigned extraTCs;
        unsigned tcCount1;
    } cases[] = {
        {"shared", {1, 2, 5, 4}, 0, 6 + 7 + 2},
        {"mirrored", {4, 2, 5, 1}, 0, 6 + 7 + 2},
        {"seam", {6, 2, 5, 7}, 2, 8 + 8 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData d = base;
        for (unsigned k = 0; k < 4; ++k) d.faceTCs[4 + k] = c.secondQuadTCs[k];
        for (unsigned k = 0; k < c.extraTCs; ++k) d.tcs.push_back({0.9f, 0.1f * float(k)});
        mudbox::Scene scene;
        Geometry* g = scene.AddGeometry(c.name, d, 3);
        EXPECT_EQ(g->Level(1)->TCCount(), c.tcCount1);
        checkRefinement(*g->Level(0), *g->Level(1));
        checkRefinement(*g->Level(1), *g->Level(2));
    }
}

TEST(SceneBuilder, TriangleBaseGivesQuadLevels) {
    MeshData tris;
    tris.sides = 3;
    tris.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    tris.faces = {0, 1, 2, 0, 2, 3};
    tris.tcs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    tris.faceTCs = tris.faces;
    mudbox::Scene scene;
    Geometry* g = scene.AddGeometry("tris", tris, 3);
    const SubdivisionLevel* l0 = g->Level(0);
    const SubdivisionLevel* l1 = g->Level(1);
    EXPECT_FALSE(l0->IsQuadMesh());
    EXPECT_EQ(l0->TriangleIndex(1, 2), 3u);
    EXPECT_FALSE(l0->HasAdjacentQuad(0, 0));
    EXPECT_THROW(l0->QuadIndex(0, 0), std::out_of_range);
    ASSERT_TRUE(l1->IsQuadMesh());
    EXPECT_EQ(l1->FaceCount(), 6u);
    EXPECT_EQ(l1->VertexCount(), 4u + 5u + 2u);
    EXPECT_EQ(l1->TCCount(), 4u + 5u + 2u);
    // Triangle t gives quads 3t .. 3t+2, quad 3t+k starting at corner k.
    for (unsigned t = 0; t < 2; ++t)
        for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(l1->QuadIndex(3 * t + k, 0), l0->TriangleIndex(t, k));
    checkAdjacency(*l1, 8);
    checkRefinement(*l1, *g->Level(2));
}

TEST(SceneBuilder, BadInputIsRejectedAndLeavesTheSceneAlone) {
    auto quad = [] { return MeshData::Grid(1, 1); };
    MeshData fiveSides = quad();
    fiveSides.sides = 5;
    MeshData missingVertex = quad();
    missingVertex.faces[2] = 99;
    MeshData repeated = quad();
    repeated.faces[2] = repeated.faces[0];
    MeshData flipped = MeshData::Grid(2, 1);
    std::swap(flipped.faces[5], flipped.faces[7]);  // second quad wound the other way
    MeshData fan = MeshData::Grid(1, 1);            // three quads on side 0-1
    fan.positions.push_back({0, 0, 1});
    fan.positions.push_back({1, 0, 1});
    fan.positions.push_back({0, 0, -1});
    fan.positions.push_back({1, 0, -1});
    fan.faces.insert(fan.faces.end(), {1, 0, 4, 5, 1, 0, 6, 7});
    fan.faceTCs = fan.faces;
    fan.tcs.resize(fan.positions.size());
    MeshData badTC = quad();
    badTC.faceTCs.pop_back();
    MeshData missingTC = quad();
    missingTC.faceTCs[0] = 42;

    const struct {
        const char* name;
        MeshData data;
        unsigned levels;
    } cases[] = {
        {"five sides", fiveSides, 1},
        {"missing vertex", missingVertex, 1},
        {"vertex twice", repeated, 1},
        {"inconsistent winding", flipped, 1},
        {"three faces on a side", fan, 1},
        {"map face count", badTC, 1},
        {"missing map coordinate", missingTC, 1},
        {"no level", quad(), 0},
    };
    mudbox::Scene scene;
    for (const auto& c : cases)
        EXPECT_THROW(scene.AddGeometry(c.name, c.data, c.levels), std::invalid_argument) << c.name;
    EXPECT_THROW(scene.AddGeometry("huge", MeshData::Grid(64, 64), 12), std::length_error);
    EXPECT_TRUE(scene.HighestLevelMeshes().empty());
}

TEST(SceneBuilder, ASideUsedTwiceIsNamedByItsFirstRepeatInFaceOrder) {
    // Side 3-4 repeats at face 2, side 0-1 at face 3: the message names the
    // repeat met first in face order, not in vertex order.
    MeshData m;
    m.sides = 3;
    m.positions.resize(8);
    for (unsigned i = 0; i < 8; ++i) m.positions[i] = {float(i), float(i * i % 5), float(i % 3)};
    m.faces = {0, 1, 2, 3, 4, 5, 3, 4, 6, 0, 1, 7};
    mudbox::Scene scene;
    try {
        scene.AddGeometry("twice", m, 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "mesh data: side 3-4 is used twice in one direction (non-manifold or "
                     "inconsistent orientation)");
    }
}

TEST(SceneBuilder, TransformationHierarchyAndLevelSync) {
    mudbox::Scene scene;
    mudbox::Transformation* world = scene.AddTransformation("world", mudbox::Matrix::Scale(2, 2, 2));
    mudbox::TreeNode* group = scene.AddGroup("group", world);
    mudbox::Transformation* local =
        scene.AddTransformation("local", mudbox::Matrix::Translation(1, 0, 0), group);
    Geometry* g = scene.AddGeometry("head", MeshData::Cube(), 3, local);
    EXPECT_EQ(g->DisplayName(), "head");
    EXPECT_EQ(g->GetTransformation(), local);
    EXPECT_EQ(g->Parent(), local);
    EXPECT_EQ(local->Parent(), group);
    EXPECT_EQ(dynamic_cast<mudbox::Transformation*>(local->Parent()), nullptr);
    EXPECT_EQ(dynamic_cast<mudbox::Transformation*>(group->Parent()), world);
    EXPECT_EQ(g->HighestLevel()->GetMaterial(), nullptr);

    // Row vectors: the local matrix applies first, then the one above it.
    const mudbox::Matrix m = local->LocalMatrix() * world->LocalMatrix();
    EXPECT_EQ(m.Transform({1, 1, 1}), mudbox::Vector(4, 2, 2));
    EXPECT_EQ(world->LocalMatrix().Transform(local->LocalMatrix().Transform({1, 1, 1})),
              mudbox::Vector(4, 2, 2));

    // A geometry without a given transformation gets one of its own name.
    Geometry* loose = scene.AddGeometry("loose", MeshData::Grid(1, 1), 1);
    ASSERT_NE(loose->GetTransformation(), nullptr);
    EXPECT_EQ(loose->GetTransformation()->DisplayName(), "loose");
    EXPECT_EQ(loose->GetTransformation()->Parent(), nullptr);

    // Level calls are recorded in order.
    g->Level(1)->Synchronize(true);
    g->Level(2)->Synchronize(false);
    using Entry = std::pair<unsigned, bool>;
    EXPECT_EQ(g->LevelSyncLog(), (std::vector<Entry>{{1, true}, {2, false}}));
}

}  // namespace

namespace {

TEST(SceneBuilder, NormalsOfSmallFacesFarFromTheOriginMatchADoubleReference) {
    // A bumpy sheet of small quads about 230 units from the origin, three
    // levels: every normal agrees with one summed in long double from the
    // same single-precision positions, and none is zero.
    const float ox = 180.0f, oy = 120.0f, oz = -75.0f;
    MeshData base = MeshData::Grid(24, 24, 1.2f);
    for (mudbox::Vector& p : base.positions) {
        p.z = 0.04f * std::sin(p.x * 9.0f) * std::cos(p.y * 7.0f);
        p = mudbox::Vector(p.x + ox, p.y + oy, p.z + oz);
    }
    mudbox::Scene scene;
    Geometry* g = scene.AddGeometry("far", base, 3);
    const SubdivisionLevel* top = g->HighestLevel();
    const unsigned nv = top->VertexCount();
    struct L3 {
        long double x = 0, y = 0, z = 0;
    };
    std::vector<L3> ref(nv);
    for (unsigned q = 0; q < top->FaceCount(); ++q) {
        L3 p[4];
        for (unsigned k = 0; k < 4; ++k) {
            const mudbox::Vector v = top->QuadVertexPosition(q, k);
            p[k] = {v.x, v.y, v.z};
        }
        // Newell's normal of the quad.
        L3 n;
        for (unsigned k = 0; k < 4; ++k) {
            const L3& a = p[k];
            const L3& b = p[(k + 1) % 4];
            n.x += (a.y - b.y) * (a.z + b.z);
            n.y += (a.z - b.z) * (a.x + b.x);
            n.z += (a.x - b.x) * (a.y + b.y);
        }
        for (unsigned k = 0; k < 4; ++k) {
            L3& r = ref[top->QuadIndex(q, k)];
            r.x += n.x;
            r.y += n.y;
            r.z += n.z;
        }
    }
    int zero = 0, off = 0;
    for (unsigned v = 0; v < nv; ++v) {
        const mudbox::Vector n = top->VertexNormal(v);
        if (n.Length() < 0.5f) {
            ++zero;
            continue;
        }
        const L3& r = ref[v];
        const long double len = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
        const long double cosine = (n.x * r.x + n.y * r.y + n.z * r.z) / len;
        if (cosine < 0.99999L) ++off;
    }
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(off, 0);
}

}  // namespace

/*
 * Checks that the Embree tracer and a brute-force tracer answer alike over one scene. The scene
 * holds triangles of five kinds, level-2 grids that expand into triangles, and wavy hair strands,
 * all registered with a SceneRegistry and expanded together. Random rays at random shutter times,
 * then bunches of 64 lanes, must get the same hit flag, primitive, distance and id from both
 * tracers. The scene is then collapsed and must leave nothing registered. It runs over three
 * shutters, including one far from time zero.
 */
#include "primitive_kinds.h"

#include "platform/renderhost/embree_tracer.h"
#include "platform/renderhost/render_host.h"
#include "render_geometry/hair/hair_core.h"
#include "render_geometry/hair/hair_segments.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

using namespace rgtest;

// Builds a fresh distribution each call; the shared engine carries the sequence.
float unif(std::mt19937& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }

// Keeps a grid and the vertex array its vertices pointer refers to together.
struct GridOwned {
    ZkUtils::StaticGrid grid;
    std::vector<Vector> verts;
};

constexpr int kStrandPoints = 6;

// Every strand has kStrandPoints vertices and reports no outline samples.
struct StrandSource : ZkUtils::HairStrandSource {
    int getVertexCount(int) override { return kStrandPoints; }
    int getOutlineCount() override { return 0; }
    int isFlat() override { return 0; }
};

// A wavy strand across the scene, its cross-section turning along it.
struct StrandOwned {
    ZkUtils::StaticHairStrand strand;
    std::vector<Vector> pts, a, b;
};

// A mixed scene over the shutter [t0, t1]: triangles of every kind,
// expandable grids and hair strands, traced by Embree and by brute force, hit for hit.
void compareTracers(float t0, float t1, unsigned seed) {
    std::mt19937 rng(seed);
    StaticTriangleKind st;
    MovingTriangleKind mt(t0, t1);
    StaticMeshTriangleKind sm;
    MovingMeshTriangleKind mm(t0, t1);
    MovingGridTriangleKind mg(t0, t1);
    TriangleKind* kinds[] = {&st, &mt, &sm, &mm, &mg};
    renderhost::SceneRegistry scene;
    for (TriangleKind* k : kinds) {
        // Reserves 60 consecutive ids, the consecutive run the mesh kinds need since they number
        // faces from the first id.
        const int32_t base = scene.reserveIds(60);
        for (int n = 0; n < 60; ++n) {
            const Vector c(unif(rng, -4, 4), unif(rng, -4, 4), unif(rng, -4, 4));
            Vector p[3];
            for (auto& v : p) v = c + Vector(unif(rng, -1, 1), unif(rng, -1, 1), unif(rng, -1, 1));
            // Triangles are made at t0, so the moving kinds pass through these vertices at shutter
            // open.
            scene.addTopLevel(k->make(p, t0, base + n));
        }
    }
    std::vector<std::unique_ptr<GridOwned>> grids;
    for (int n = 0; n < 6; ++n) {
        grids.push_back(std::make_unique<GridOwned>());
        GridOwned& g = *grids.back();
        g.grid.level = 2;
        const Vector c(unif(rng, -4, 4), unif(rng, -4, 4), unif(rng, -4, 4));
        // The vertex count follows from the grid's level.
        g.verts.resize(size_t(g.grid.cells().vertexCount()));
        // z is jittered less than x and y, keeping each grid fairly flat.
        for (Vector& v : g.verts) v = c + Vector(unif(rng, -1, 1), unif(rng, -1, 1), unif(rng, -0.2f, 0.2f));
        g.grid.vertices = g.verts.data();
        // Bounds are reset and then grown over every vertex.
        g.grid.bounds = ZkUtils::StaticBox();
        for (const Vector& v : g.verts) g.grid.bounds.expand(v);
        scene.addTopLevel(&g.grid);
    }
    StrandSource source;
    std::vector<std::unique_ptr<StrandOwned>> strands;
    const int32_t strandBase = scene.reserveIds(20);
    for (int n = 0; n < 20; ++n) {
        strands.push_back(std::make_unique<StrandOwned>());
        StrandOwned& s = *strands.back();
        Vector p(unif(rng, -4, 4), unif(rng, -4, 4), unif(rng, -4, 4));
        for (int k = 0; k < kStrandPoints; ++k) {
            s.pts.push_back(p);
            s.a.push_back(Vector(unif(rng, -0.1f, 0.1f), unif(rng, -0.1f, 0.1f), unif(rng, -0.1f, 0.1f)));
            s.b.push_back(Vector(unif(rng, -0.1f, 0.1f), unif(rng, -0.1f, 0.1f), unif(rng, -0.1f, 0.1f)));
            // Each next point is a random step from the previous one, giving a wavy strand.
            p = p + Vector(unif(rng, -0.8f, 0.8f), unif(rng, -0.8f, 0.8f), unif(rng, -0.8f, 0.8f));
        }
        s.strand.id = strandBase + n;
        s.strand.init(&source, s.pts.data(), s.a.data(), s.b.data(), 1, nullptr);
        scene.addTopLevel(&s.strand);
    }
    // expandAll returns the memory built: 16 * 32 per grid, plus kBytesPerSegment for each of the
    // 5 segments of every strand.
    EXPECT_EQ(6 * 16 * 32 + 20 * (kStrandPoints - 1) * ZkUtils::hair::kBytesPerSegment, scene.expandAll());
    const renderhost::Shutter shutter{t0, t1};
    // Both tracers are built after expansion, over the same scene and shutter.
    const renderhost::BruteForceTracer brute(scene, shutter);
    const renderhost::EmbreeTracer embree(scene, shutter);
    int hits = 0;
    for (int n = 0; n < 3000; ++n) {
        RayRecord r;
        // Origins fill [-8, 8] and aim at targets in [-4, 4], where the geometry lies, so many
        // rays hit.
        const Vector o(unif(rng, -8, 8), unif(rng, -8, 8), unif(rng, -8, 8));
        const Vector target(unif(rng, -4, 4), unif(rng, -4, 4), unif(rng, -4, 4));
        const Vector d = target - o;
        for (int c = 0; c < 3; ++c) r.origin[c] = ZkUtils::axisOf(o, c);
        r.direction[0] = d.x;
        r.direction[1] = d.y;
        r.direction[2] = d.z;
        // Random time within the shutter, so moving kinds are traced mid-motion.
        r.time = unif(rng, t0, t1);
        // Separate copies, since each trace writes its hit into the record.
        RayRecord a = r, b = r;
        const int ha = brute.trace(a), hb = embree.trace(b);
        ASSERT_EQ(ha, hb) << "ray " << n;
        if (!ha) continue;
        ++hits;
        // Exact equality: both tracers must pick the same primitive at the same distance.
        EXPECT_EQ(a.hitPrimitive, b.hitPrimitive) << "ray " << n;
        EXPECT_EQ(a.hitDistance, b.hitDistance);
        EXPECT_EQ(a.hitId, b.hitId);
    }
    EXPECT_GT(hits, 500);

    // Bunches: every lane as the single ray would answer.
    auto rays = std::make_unique<RayBunch>();
    auto ha = std::make_unique<HitBunch>(), hb = std::make_unique<HitBunch>();
    // 20 rounds of 64 lanes, all lanes listed in order.
    for (int round = 0; round < 20; ++round) {
        ha->clear();
        hb->clear();
        double tmin[64], tmax[64];
        uint8_t lanes[64];
        rays->count = 64;
        for (int l = 0; l < 64; ++l) {
            const Vector o(unif(rng, -8, 8), unif(rng, -8, 8), unif(rng, -8, 8));
            const Vector d = Vector(unif(rng, -4, 4), unif(rng, -4, 4), unif(rng, -4, 4)) - o;
            for (int c = 0; c < 3; ++c) {
                rays->origin[c][l] = ZkUtils::axisOf(o, c);
                rays->direction[c][l] = ZkUtils::axisOf(d, c);
            }
            rays->time[l] = unif(rng, t0, t1);
            rays->skipId[l] = -1000;
            tmin[l] = 0;
            tmax[l] = 1e30;
            lanes[l] = uint8_t(l);
        }
        // Both queries read the same rays but write to separate hit bunches.
        const renderhost::BunchQuery qa{rays.get(), ha.get(), tmin, tmax, lanes, 64};
        const renderhost::BunchQuery qb{rays.get(), hb.get(), tmin, tmax, lanes, 64};
        brute.traceBunch(qa);
        embree.traceBunch(qb);
        for (int l = 0; l < 64; ++l) {
            ASSERT_EQ(ha->hitFlag[l], hb->hitFlag[l]) << "lane " << l;
            if (ha->hitFlag[l]) {
                EXPECT_EQ(ha->hitPrimitive[l], hb->hitPrimitive[l]);
                EXPECT_EQ(ha->hitDistance[l], hb->hitDistance[l]);
            }
        }
    }
    // collapseAll must release every registration made by expandAll.
    scene.collapseAll();
    EXPECT_EQ(0u, scene.registeredCount());
}

TEST(RenderHost, EmbreeMatchesBruteForce) {
    compareTracers(0.0f, 1.0f, 1);
    // A shutter straddling zero, and below one far from zero, where time precision matters.
    compareTracers(-0.5f, 0.5f, 2);
    compareTracers(1000.0f, 1001.0f, 3);
}

} // namespace

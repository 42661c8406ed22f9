/*
 * Checks a displaced triangle that moves between two shutter times against static displaced twins
 * frozen at each end. Frozen pins the moving sine wave at one time so a static triangle can be cut
 * into the same grid. Recording forwards every call to its wave and logs each time the moving
 * triangle samples at. Each case calls init, then expand or generateOnly, then reads vertices,
 * bounds, cells or normals. After collapse, the scene registry that expand filled must be empty
 * again.
 */
#include "tests/render_geometry/displaced_fixtures.h"

#include "render_geometry/displaced/displaced_surface.h"
#include "render_geometry/displaced/moving_displaced.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using namespace dtest;
using ZkUtils::MovingDisplacedTriangle;

// The moving source frozen at one time, cut into the same grid.
struct Frozen final : renderhost::ProceduralDisplacement {
    const renderhost::MovingSineDisplacement* wave;
    // segments is returned for every edge; the first test passes 10 to match the moving triangle's
    // edge factors.
    float time, segments;
    Frozen(const renderhost::MovingSineDisplacement* w, float t, float q) : wave(w), time(t), segments(q) {}
    // Every height comes from the wave at the one stored time, so the static twin sees the moving
    // source as it is at that instant.
    float height(const Vector& p) const override { return wave->height(p, time); }
    float minHeight() const override { return -1.0f; }
    float maxHeight() const override { return 1.0f; }
    float getEdgeSegments(const Vector&, const Vector&) override { return segments; }
};

// Records the times the displacement is asked at.
struct Recording final : ZkUtils::MovingDisplacementSource {
    // Frozen reads this same wave through src.wave, so both triangles are displaced by one source.
    renderhost::MovingSineDisplacement wave{0.1f, 6.0f, 0.5f};
    // A set keeps each sample time once, so the first test can check that no time other than t0 or
    // t1 was ever used.
    std::set<float> times;
    Vector& getDisplacement(Vector& out, int t, int f, float u, float v, const Vector& p, float time) override {
        times.insert(time);
        return wave.getDisplacement(out, t, f, u, v, p, time);
    }
    Vector& getNormal(Vector& out, int t, int f, float u, float v, float time) override {
        return wave.getNormal(out, t, f, u, v, time);
    }
    float getCutoff(int) override { return -1e30f; }
    Vector& getShadingNormal(Vector& out, int t, int f, const Vector& b, float time) override {
        return wave.getShadingNormal(out, t, f, b, time);
    }
};

// kStart and kEnd are the corner positions at the start and end of the shutter.
const Vector kStart[3] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
const Vector kEnd[3] = {Vector(0.2f, 0.1f, 0.05f), Vector(1.3f, 0.1f, 0), Vector(0.2f, 1.2f, 0.1f)};
const Vector kUp[3] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
// The end normals differ from kUp, so the normals also change over the shutter.
const Vector kTilted[3] = {Vector(0, 0.1f, 1), Vector(0.1f, 0, 1), Vector(0, 0, 1)};

// Compares per component and tags any failure with what, so a report says which time failed.
void expectNear(const Vector& a, const Vector& b, float tol, const char* what) {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

TEST(MovingDisplacedTriangle, MatchesStaticTwinsAtBothEndsAndMovesLinearlyBetween) {
    // Edge factors of 10 lead to level 4, which is asserted after expansion.
    const float t0 = 2.0f, t1 = 3.0f, q[3] = {10, 10, 10};
    // Each pass makes its own Recording, so the recorded times belong to that pass alone.
    for (bool changeForm : {false, true}) {
        Recording src;
        FaceOwner owner;
        MovingDisplacedTriangle m;
        m.init(&src, q, kStart, kUp, kEnd, kTilted, t0, t1, 0, &owner, 0, false, 0, false, changeForm, false);
        // Bounds are there before expansion and hold the grid at all times.
        ASSERT_FALSE(m.bounds.isEmpty());
        renderhost::SceneRegistry scene;
        // expand returns a positive count and registers its pieces in scene, which collapse must
        // undo.
        EXPECT_GT(m.expand(0, 0, &scene), 0);
        // Only the two end times are sampled; positions in between must come from interpolation,
        // as the mid check shows.
        for (float t : src.times) EXPECT_TRUE(t == t0 || t == t1) << t; // sampled at its own times
        ASSERT_EQ(4, m.level);

        std::vector<Vector> twin[2];
        for (int end = 0; end < 2; ++end) {
            const float tau = end ? t1 : t0;
            // The twin is cut with the same 10 segments per edge as the moving triangle, so the
            // two grids line up.
            Frozen frozen(&src.wave, tau, 10.0f);
            RootSet roots;
            StaticDisplacedTriangle* t = roots.add(&frozen, end ? kEnd : kStart, end ? kTilted : kUp);
            t->generateOnly(0, false);
            const StaticDisplacedSubTriangle* s = t->subTriangles.head;
            // There must be exactly one sub-triangle, so its vertex array can be compared with the
            // moving grid index by index.
            ASSERT_TRUE(s && !s->next);
            twin[end].assign(s->vertices, s->vertices + s->countVertices());
        }
        const int G = m.cells().vertexCount();
        ASSERT_EQ(size_t(G), twin[0].size());
        for (int v = 0; v < G; ++v) {
            expectNear(twin[0][size_t(v)], m.vertexAt(v, t0), 2e-5f, "t0");
            expectNear(twin[1][size_t(v)], m.vertexAt(v, t1), 2e-5f, "t1");
            // Linear motion: at 2.5, each vertex must be the average of its t0 and t1 positions.
            expectNear((twin[0][size_t(v)] + twin[1][size_t(v)]) * 0.5f, m.vertexAt(v, 0.5f * (t0 + t1)), 2e-5f,
                       "mid");
            for (float tau : {t0, 2.5f, t1}) {
                // The moving bounds must hold every vertex at the start, the middle and the end.
                const ZkUtils::StaticBox b = m.bounds.boxAt(tau);
                const Vector x = m.vertexAt(v, tau);
                EXPECT_TRUE(x.x >= b.pmin.x && x.y >= b.pmin.y && x.z >= b.pmin.z && x.x <= b.pmax.x &&
                            x.y <= b.pmax.y && x.z <= b.pmax.z);
            }
        }
        // Rays at the start hit the surface the static twin has then.
        const renderhost::BruteForceTracer tracer(scene, renderhost::Shutter{t0, t1});
        for (int n = 0; n < 200; ++n) {
            // Ray n starts at x = 0.1 + 0.002n and y = 0.05 + 0.002n. For n = 199 that gives
            // (0.498, 0.448), with x + y = 0.946, so every ray lands inside the start triangle.
            const float x = 0.1f + 0.002f * float(n), y = 0.05f + 0.002f * float(n);
            RayRecord r = downRay(x, y);
            r.time = t0;
            // Exactly one hit is required for every ray.
            ASSERT_EQ(1, tracer.trace(r)) << n;
            ZkUtils::Vector w;
            // The hit point is rebuilt as z = 10 - hitDistance because downRay starts at height 10
            // with a unit downward direction.
            ZkUtils::hitPointBarycentric(w, const_cast<GenericPrimitive*>(
                                                static_cast<const GenericPrimitive*>(r.hitPrimitive)),
                                         Vector(x, y, float(10.0 - r.hitDistance)), t0, true);
            // Valid barycentric weights must sum to 1 within 1e-4.
            EXPECT_NEAR(1.0f, w.x + w.y + w.z, 1e-4f);
        }
        EXPECT_GT(m.collapse(0, 0, &scene), 0);
        EXPECT_EQ(0u, scene.registeredCount());
    }
}

TEST(MovingDisplacedTriangle, LevelsFlagsCopiesAndNormals) {
    Recording src;
    FaceOwner owner;
    {
        // Host factors are clamped: a factor of 1e6 gives 2^8 segments.
        const float q[3] = {1e6f, 1, std::nanf("")};
        MovingDisplacedTriangle m;
        m.init(&src, q, kStart, kUp, kEnd, kUp, 0, 1, 0, &owner, 0, false, 0, false, false, false);
        m.generateOnly(0, false);
        EXPECT_EQ(MovingDisplacedTriangle::kMaxLevel, m.level);
        // With 256 segments per edge the grid has 257 rows, and row i holds i + 1 vertices: 1 +
        // ... + 257 = 257 * 258 / 2 = 33153.
        EXPECT_EQ(257 * 258 / 2, m.countVertices());
    }
    {
        // A displacement that does not vary: one cell.
        renderhost::MovingSineDisplacement still(0.0f, 1.0f, 0.0f);
        const float q[3] = {3, 1, 1};
        MovingDisplacedTriangle m;
        m.init(&still, q, kStart, kUp, kEnd, kUp, 0, 1, 0, &owner, 0, false, 0, false, false, false);
        // The flat flag is already set by init, before any generation.
        EXPECT_TRUE(m.flags & ZkUtils::DISPLACED_FLAT);
        m.generateOnly(0, false);
        // Level 0 even though one edge factor is 3, because a flat surface needs no subdivision.
        EXPECT_EQ(0, m.level);
        EXPECT_EQ(1, m.countTriangles());
    }
    {
        // Copies keep every setting bit.
        const float q[3] = {4, 4, 4};
        MovingDisplacedTriangle a, b;
        // All four boolean settings are true and the method is 3, so every setting bit is set
        // before the copy.
        a.init(&src, q, kStart, kUp, kEnd, kUp, 0, 1, 0, &owner, 0, true, 3, true, true, true);
        b.copyFrom(a, &owner, 1);
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_TRUE(b.flags & ZkUtils::DISPLACED_CHANGE_FORM);
        EXPECT_TRUE(b.flags & ZkUtils::DISPLACED_NORMALS_AT_T0_T1);
    }
    {
        // Shading normals of a bunch come back without throwing, for smooth
        // and for finite-difference shading.
        const float q[3] = {4, 4, 4};
        for (bool smooth : {true, false}) {
            MovingDisplacedTriangle m;
            m.init(&src, q, kStart, kUp, kEnd, kUp, 0, 1, 0, &owner, 0, smooth, 2, false, false, false);
            renderhost::SceneRegistry scene;
            m.expand(0, 0, &scene);
            auto rays = std::make_unique<RayBunch>();
            auto hits = std::make_unique<HitBunch>();
            hits->clear();
            // Only lane 0 is filled: time 0.5, the first generated triangle, and weights of one
            // third each, which is its centroid.
            rays->time[0] = 0.5f;
            hits->hitPrimitive[0] = m.triangles.head;
            hits->barycentrics[0][0] = hits->barycentrics[1][0] = hits->barycentrics[2][0] = 1.0f / 3.0f;
            Vector n;
            EXPECT_NO_THROW(m.getNormalBunch(n, rays.get(), hits.get(), 0));
            // The surface faces +z with kUp normals, so any sensible normal has a positive z.
            EXPECT_GT(n.z, 0.0f);
            EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y));
            m.collapse(0, 0, &scene);
        }
    }
    {
        // A vertex of the far edge lies in the inverted cell just inside.
        const float q[3] = {4, 4, 4};
        MovingDisplacedTriangle m;
        m.init(&src, q, kStart, kUp, kEnd, kUp, 0, 1, 0, &owner, 0, false, 0, false, false, false);
        // The level is set by hand without generating, so findCell uses a level-2 grid of 4
        // segments per edge.
        m.level = 2;
        Vector w;
        // The expected cell index is written out as its parts, 16 + 2 * 4 + 0 + 1 = 25.
        EXPECT_EQ(16 + 2 * 4 + 0 + 1, m.findCell(Vector(0, 0.25f, 0.75f), &w));
        // The point lies exactly on that cell's first corner, so all the weight falls on it.
        EXPECT_EQ(Vector(1, 0, 0), w);
    }
}

} // namespace

/*
 * Checks displaced triangles end to end: a displacement source is attached to roots built by
 * RootSet, the roots are registered in a SceneRegistry and expanded, and the resulting grids are
 * either traced with vertical rays or walked piece by piece. Sources override height, its range,
 * getEdgeSegments or isAborted to steer how far the cut goes and when sampling stops. Other tests
 * call the cut (subdivideDisplaced through CountTrisCb), single sub-triangles (setup, findCell,
 * resampleGrid) and the free barycentric and normal helpers directly, without a scene.
 */
#include "tests/render_geometry/displaced_fixtures.h"

#include "platform/renderhost/embree_tracer.h"
#include "render_geometry/displaced/displaced_surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace dtest;
using renderhost::BruteForceTracer;
using renderhost::SceneRegistry;

// A source that does not displace, for tests of the cut's edge answers.
struct FlatSource : renderhost::ProceduralDisplacement {
    // Zero height with a zero range gives flat bounds, so subclasses only change getEdgeSegments
    // to drive the cut.
    float height(const Vector&) const override { return 0.0f; }
    float minHeight() const override { return 0.0f; }
    float maxHeight() const override { return 0.0f; }
};

// A new distribution on each call draws from [a, b) with the shared generator, so a fixed seed
// fixes every sampled point.
float unif(std::mt19937& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }

// Largest gap between the traced surface and the exact one, z = h(x, y),
// over random vertical rays into the square; misses count as infinite.
double worstSurfaceError(const SceneRegistry& scene, const renderhost::ProceduralDisplacement& src, int rays,
                         unsigned seed) {
    // The expected hit distance is 10 minus the exact height. For example, a point where the
    // source gives 0.05 expects 9.95.
    const renderhost::EmbreeTracer tracer(scene);
    std::mt19937 rng(seed);
    double worst = 0.0;
    for (int n = 0; n < rays; ++n) {
        // Points stay 0.001 inside the unit square, so rays never graze its outer border.
        const float x = unif(rng, 0.001f, 0.999f), y = unif(rng, 0.001f, 0.999f);
        RayRecord r = downRay(x, y);
        // One miss makes the result infinite, so any finite tolerance in the caller fails.
        if (!tracer.trace(r)) return std::numeric_limits<double>::infinity();
        worst = std::max(worst, std::fabs(r.hitDistance - (10.0 - src.height(Vector(x, y, 0)))));
    }
    return worst;
}

// Each case picks a source, a split mode, presampling on or off, and a tolerance. The constant
// source makes a flat plane at 0.3, which the grid can match almost exactly, hence 1e-5.
TEST(DisplacedTriangle, TracedSurfaceFollowsTheDisplacementWithinTheTessellationError) {
    renderhost::SineDisplacement sine(0.1f, 6.0f);
    renderhost::NoiseDisplacement noise(0.08f, 0.25f, 7);
    renderhost::ConstantDisplacement constant(0.3f);
    struct Case {
        renderhost::ProceduralDisplacement* src;
        int splitMode;
        bool presampling;
        double tolerance;
    } cases[] = {{&sine, 0, false, 3e-4}, {&sine, 1, true, 3e-4}, {&noise, 0, false, 6e-4}, {&constant, 1, false, 1e-5}};
    for (const Case& c : cases) {
        // The source objects are shared across cases, so each field is set again on every pass
        // rather than left from the previous case.
        c.src->splitMode = c.splitMode;
        c.src->presampling = c.presampling;
        c.src->segmentLength = 0.01f;
        RootSet roots;
        roots.addSquare(c.src);
        SceneRegistry scene;
        for (StaticDisplacedTriangle* t : roots.roots) scene.addTopLevel(t);
        scene.expandAll();
        EXPECT_LE(worstSurfaceError(scene, *c.src, 1500, 11), c.tolerance)
            << "split mode " << c.splitMode << " presampling " << c.presampling;
        // Registering the same piece twice would show here after expandAll.
        EXPECT_EQ(0, scene.duplicateRegistrations());
    }
}

// Neighbouring pieces with different factors must still meet: 20000 dense rays must all hit,
// because a crack along a shared edge would let one through.
TEST(DisplacedTriangle, DenseRaysAcrossSharedEdgesWithUnequalFactorsFindNoCracks) {
    // Edge answers that change across the square make neighbouring pieces
    // pick different factors and levels.
    struct Uneven final : renderhost::ProceduralDisplacement {
        float height(const Vector& p) const override { return 0.05f * std::sin(9.0f * p.x + 4.0f * p.y); }
        float minHeight() const override { return -0.05f; }
        float maxHeight() const override { return 0.05f; }
        // The answer grows with where the edge sits. A unit edge from (0,0) to (1,0) has mid 0.5
        // and answers 4 + 60·0.25 = 19, while the edge from (1,0) to (1,1) has mid 1.5 and answers
        // 139.
        float getEdgeSegments(const Vector& a, const Vector& b) override {
            const float mid = 0.5f * (a.x + b.x + a.y + b.y);
            return ZkUtils::length(b - a) * (4.0f + 60.0f * mid * mid);
        }
    };
    for (int split = 0; split < 2; ++split) {
        Uneven src;
        src.splitMode = split;
        RootSet roots;
        roots.addSquare(&src, 1.0f);
        SceneRegistry scene;
        for (StaticDisplacedTriangle* t : roots.roots) scene.addTopLevel(t);
        scene.expandAll();
        // Pieces differ in level.
        int minLevel = 99, maxLevel = -1;
        for (StaticDisplacedTriangle* t : roots.roots)
            for (StaticDisplacedSubTriangle* s = t->subTriangles.head; s; s = s->next) {
                minLevel = std::min(minLevel, s->level);
                maxLevel = std::max(maxLevel, s->level);
            }
        // Without a spread of levels the test would not cover unequal factors, so it stops here.
        ASSERT_LT(minLevel, maxLevel);
        const renderhost::EmbreeTracer tracer(scene);
        std::mt19937 rng(3 + split);
        int misses = 0;
        // Across the diagonal shared by the two roots, and everywhere else.
        for (int n = 0; n < 20000; ++n) {
            const float s = unif(rng, 0.002f, 0.998f), off = unif(rng, -1e-3f, 1e-3f);
            // Odd n aims within 1e-3 of the line x = y. Even n aims anywhere in the square.
            RayRecord r = n % 2 ? downRay(s + off, s - off) : downRay(unif(rng, 0.001f, 0.999f), s);
            misses += !tracer.trace(r);
        }
        EXPECT_EQ(0, misses) << "split mode " << split;
    }
}

// Edge answers of NaN, infinity, a large value and a negative value must still give between 1 and
// 65536 triangles, and pieces whose levels and factors stay inside the grid limits.
TEST(DisplacedTriangle, HostileEdgeAnswersEndTheCut) {
    struct Hostile final : FlatSource {
        float answer = 0.0f;
        float getEdgeSegments(const Vector&, const Vector&) override { return answer; }
    };
    const float answers[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 100.0f,
                             -5.0f};
    for (float a : answers)
        for (int split = 0; split < 2; ++split) {
            Hostile src;
            src.answer = a;
            src.splitMode = split;
            RootSet roots;
            roots.addSquare(&src);
            StaticDisplacedTriangle* t = roots.roots[0];
            int count = 0;
            // The counting callback walks the cut of the first root without building any pieces.
            // The root's own corner positions are handed in.
            ZkUtils::CountTrisCb cb(t, &count);
            cb.splitMode = split;
            cb.corners = t->positions;
            ZkUtils::subdivideDisplaced(&cb, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), 0);
            EXPECT_LE(count, 65536) << a << " split " << split;
            EXPECT_GE(count, 1);
            // The pieces made (unsampled: the source reports an abort) hold
            // factors their grids can take.
            src.aborted = 1;
            t->generateOnly(0, false);
            int64_t pieces = 0;
            for (StaticDisplacedTriangle* d = t->deferred.head; d; d = d->next) ++pieces;
            for (StaticDisplacedSubTriangle* s = t->subTriangles.head; s; s = s->next) {
                ++pieces;
                // The level must not exceed 4 and each edge factor must lie in [1, 16], whatever
                // the source answered.
                EXPECT_LE(s->getLevel(), 4);
                for (float q : s->edgeFactors) EXPECT_TRUE(q >= 1.0f && q <= 16.0f) << q;
            }
            EXPECT_LE(pieces, 65536);
        }
}

// Bisection cuts the longest edge also where the squared lengths are beyond
// float range (edges of 2e19 and more): the cut ends after a few levels, as
// for the same triangle at a small scale, instead of cutting one edge down to
// the deepest level while a longer one stays whole.
TEST(DisplacedTriangle, BisectionCutsTheLongestEdgeOfHugeTriangles) {
    // The answer is the edge length times perUnit, taken through a double square root.
    struct BySize final : FlatSource {
        double perUnit = 1.0;
        float getEdgeSegments(const Vector& a, const Vector& b) override {
            return float(std::sqrt(ZkUtils::squaredDistance(a, b)) * perUnit);
        }
    };
    int small = 0;
    for (const float scale : {1.0f, 1e19f, 4e19f}) {
        // Edge answers of about 3, 64 and 64 whatever the scale.
        BySize src;
        // perUnit = 64 / (20·scale). The long leg of 20·scale therefore answers 64, the short leg
        // of scale answers 3.2, and the hypotenuse of about 20.02·scale answers about 64.06.
        src.perUnit = 64.0 / (20.0 * double(scale));
        RootSet roots;
        roots.addSquare(&src);
        // These corners replace the square's for the cut. At 4e19 the long leg is 8e20, and its
        // square 6.4e41 lies beyond float's largest value, about 3.4e38.
        const Vector corners[3] = {Vector(0, 0, 0), Vector(scale, 0, 0), Vector(0, 20.0f * scale, 0)};
        int count = 0;
        ZkUtils::CountTrisCb cb(roots.roots[0], &count);
        cb.corners = corners;
        ZkUtils::subdivideDisplaced(&cb, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), 0);
        // The unscaled count is the reference. Both huge scales must match it exactly and stay
        // below 64.
        if (scale == 1.0f) small = count;
        EXPECT_EQ(small, count) << scale;
        EXPECT_LT(count, 64) << scale;
    }
}

TEST(DisplacedTriangle, CutRulesAndIdRanges) {
    struct Answers final : FlatSource {
        float value = 0.0f;
        int calls = 0;
        bool drift = false; // a different answer on every call
        // Without drift the answer is value times the edge length. With drift it is calls mod 40,
        // which ranges 0 to 39 and differs on every call.
        float getEdgeSegments(const Vector& a, const Vector& b) override {
            ++calls;
            return drift ? float(calls % 40) : value * ZkUtils::length(b - a);
        }
    };
    {
        // At most 16 everywhere: one piece, the whole triangle.
        Answers src;
        // On the unit square the edges of length 1 and √2 answer 10 and about 14.1. Both are
        // within 16, so no cut is needed.
        src.value = 10.0f;
        RootSet roots;
        roots.addSquare(&src);
        SceneRegistry scene;
        // A single piece reports exactly one sub-triangle's bytes. Its corners are the identity
        // barycentric corners, checked at 0 and 2.
        EXPECT_EQ(ZkUtils::StaticDisplacedTriangle::kSubTriangleBytes, roots.roots[0]->expand(0, 0, &scene));
        const StaticDisplacedSubTriangle* s = roots.roots[0]->subTriangles.head;
        ASSERT_TRUE(s && !s->next);
        EXPECT_EQ(Vector(1, 0, 0), s->corners[0]);
        EXPECT_EQ(Vector(0, 0, 1), s->corners[2]);
    }
    {
        // Every answer at least 512, four-way: 4^6 deferred pieces.
        Answers src;
        // 1e9 times any edge length here is far above 512. With four-way splits, six levels give
        // 4^6 = 4096 deferred pieces and no grid piece at the root.
        src.value = 1e9f;
        src.splitMode = 1;
        RootSet roots;
        roots.addSquare(&src);
        SceneRegistry scene;
        roots.roots[0]->expand(0, 0, &scene);
        int deferred = 0;
        for (StaticDisplacedTriangle* d = roots.roots[0]->deferred.head; d; d = d->next) ++deferred;
        EXPECT_EQ(4096, deferred);
        EXPECT_EQ(nullptr, roots.roots[0]->subTriangles.head);
    }
    {
        // Answers that drift between calls: the reserved range still holds
        // every piece, ids in order; a second expansion reuses the range.
        Answers src;
        src.drift = true;
        RootSet roots;
        roots.addSquare(&src);
        SceneRegistry scene;
        // setNextId(100) makes the root's reserved range start at 100. The sorted ids of pieces
        // and deferred pieces must fill it without gaps, from base to base plus count minus 1.
        scene.setNextId(100);
        StaticDisplacedTriangle* t = roots.roots[0];
        t->expand(0, 0, &scene);
        const int32_t base = t->baseId;
        EXPECT_EQ(100, base);
        std::vector<int32_t> ids;
        for (StaticDisplacedSubTriangle* s = t->subTriangles.head; s; s = s->next) ids.push_back(s->id);
        for (StaticDisplacedTriangle* d = t->deferred.head; d; d = d->next) ids.push_back(d->id);
        std::sort(ids.begin(), ids.end());
        for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(base + int32_t(k), ids[k]);
        // After collapse the root is expanded again with steady answers. It gets the same base,
        // and its single piece takes that base id.
        t->collapse(0, 0, &scene);
        src.drift = false;
        src.value = 10.0f;
        t->expand(0, 0, &scene);
        EXPECT_EQ(base, t->baseId);
        EXPECT_EQ(base, t->subTriangles.head->id);
    }
}

// A fully expanded tree (pieces, deferred pieces and their grids) is
// collapsed from the root alone: nothing stays registered, and the host's
// walk over what it holds touches no freed primitive.
TEST(DisplacedTriangle, CollapseOfAFullyExpandedTreeUnregistersEverything) {
    struct Deferring final : renderhost::ProceduralDisplacement {
        float height(const Vector& p) const override { return 0.02f * p.x; }
        float minHeight() const override { return 0.0f; }
        float maxHeight() const override { return 0.02f; }
        // Edges of 0.1 or longer answer 600 and shorter ones answer 4, so the cut defers pieces
        // until their edges fall below 0.1. Those then become grids.
        float getEdgeSegments(const Vector& a, const Vector& b) override {
            return ZkUtils::length(b - a) >= 0.1f ? 600.0f : 4.0f;
        }
    };
    Deferring src;
    src.presampling = true;
    RootSet roots;
    roots.addSquare(&src);
    SceneRegistry scene;
    StaticDisplacedTriangle* t = roots.roots[0];
    scene.addTopLevel(t);
    // expandAll returns the count made. collapse from the root alone must return the same count
    // freed.
    const int64_t made = scene.expandAll();
    ASSERT_NE(nullptr, t->deferred.head);
    ASSERT_NE(nullptr, t->deferred.head->subTriangles.head);
    EXPECT_GT(scene.leaves().size(), 1000u);
    const int64_t freed = t->collapse(0, 0, &scene);
    EXPECT_EQ(0u, scene.registeredCount());
    EXPECT_TRUE(scene.leaves().empty());
    EXPECT_EQ(made, freed);
    EXPECT_EQ(nullptr, t->deferred.head);
    // The expanded flag is cleared along with the deferred list.
    EXPECT_EQ(0u, t->flags & ZkUtils::DISPLACED_EXPANDED);
}

TEST(DisplacedTriangle, BoundsAreSetAtInitAndHoldEveryGridVertex) {
    renderhost::SineDisplacement src(0.2f, 5.0f);
    src.segmentLength = 0.02f;
    RootSet roots;
    // A sheared triangle with tilted normals.
    const Vector p[3] = {Vector(0, 0, 0), Vector(2, 0.3f, 0.1f), Vector(0.4f, 1.5f, -0.2f)};
    const Vector n[3] = {Vector(0, 0, 1), Vector(0.3f, 0, 1), Vector(0, -0.4f, 1)};
    StaticDisplacedTriangle* t = roots.add(&src, p, n);
    ZkUtils::StaticBox left, right;
    // splitBBox runs before any grid exists. A non-empty half shows that the root's box was
    // already filled in when the root was added.
    t->splitBBox(0, 1.0f, &left, &right);
    ASSERT_FALSE(left.isEmpty());
    t->generateOnly(0, false);
    int checked = 0;
    for (StaticDisplacedSubTriangle* s = t->subTriangles.head; s; s = s->next) {
        const int N = s->countVertices();
        for (int k = 0; k < N; ++k) {
            const Vector& v = s->vertices[k];
            // Every grid vertex must lie inside both its piece's bounds and the root's box.
            for (const ZkUtils::StaticBox* b : {&s->bounds, &t->bbox}) {
                EXPECT_TRUE(v.x >= b->pmin.x && v.y >= b->pmin.y && v.z >= b->pmin.z);
                EXPECT_TRUE(v.x <= b->pmax.x && v.y <= b->pmax.y && v.z <= b->pmax.z);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

TEST(DisplacedTriangle, AbortedExpansionLeavesNoVertexUnset) {
    // Aborts after a number of queries, part-way through the sampling.
    struct Aborting final : renderhost::ProceduralDisplacement {
        int polls = 0, limit = 0;
        float height(const Vector& p) const override { return 0.1f * p.x; }
        float minHeight() const override { return 0.0f; }
        float maxHeight() const override { return 0.1f; }
        // Each poll counts, and the source reports an abort once polls pass limit.
        bool isAborted() override { return ++polls > limit; }
    };
    for (int limit : {2, 6, 20}) {
        Aborting src;
        src.segmentLength = 0.07f;
        RootSet roots;
        const Vector p[3] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
        const Vector n[3] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
        StaticDisplacedTriangle* t = roots.add(&src, p, n, true);
        // The first generation never aborts, which makes the piece. Its grid is then freed so that
        // the regeneration below starts from nothing.
        src.limit = 1 << 30;
        t->generateOnly(0, false);
        StaticDisplacedSubTriangle* s = t->subTriangles.head;
        ASSERT_TRUE(s);
        s->destroySubPrimitives(nullptr, 0);
        src.polls = 0;
        // Limits of 2, 6 and 20 stop the regeneration at different points. Every vertex and
        // shading normal must still be finite.
        src.limit = limit;
        s->generateOnly(0, false);
        ASSERT_NE(nullptr, s->vertices);
        for (int k = 0; k < s->countVertices(); ++k) {
            EXPECT_TRUE(std::isfinite(s->vertices[k].x) && std::isfinite(s->vertices[k].z));
            EXPECT_TRUE(std::isfinite(s->shadingNormals[k].x));
        }
    }
}

TEST(DisplacedSubTriangle, LevelsAndGliding) {
    struct Case {
        float q[3];
        // The table follows the rounded-up base-2 logarithm of the largest finite factor, held
        // within 0 to 4. For example, 3 gives 2, 16.5 and 1e30 give 4, and NaN beside 2 gives 1.
        int level;
    } cases[] = {{{1, 1, 1}, 0}, {{3, 1, 1}, 2}, {{4, 1, 1}, 2}, {{16, 1, 1}, 4}, {{16.5f, 1, 1}, 4},
                 {{0.2f, 0, -3}, 0}, {{1e30f, 1, 1}, 4}, {{std::nanf(""), 2, 1}, 1}};
    renderhost::ConstantDisplacement src(0.0f);
    RootSet roots;
    const Vector p[3] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
    const Vector n[3] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
    StaticDisplacedTriangle* t = roots.add(&src, p, n, true);
    const Vector id[3] = {Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)};
    for (const Case& c : cases) {
        // Each case makes a new piece in the root's list, set up with the identity corners.
        StaticDisplacedSubTriangle* s = ZkUtils::makeStaticDisplacedSubTriangle(t->subTriangles, t, 0);
        s->setup(&src, c.q, p, n, id, 0, t, 0, true, 0, false);
        EXPECT_EQ(c.level, s->getLevel()) << c.q[0];
    }

    // Factors (16, 1, 1) over a height field h = 16 u^2 (u the corner-1
    // weight): vertices inside edge 0-1 keep their own samples, those
    // inside the other two edges the 1-segment grid's (a line between the
    // corners), and the corners their own.
    struct Square final : renderhost::ProceduralDisplacement {
        float height(const Vector& q) const override { return 16.0f * q.x * q.x; }
        float minHeight() const override { return 0.0f; }
        float maxHeight() const override { return 16.0f; }
    } sq;
    const float q[3] = {16, 1, 1};
    StaticDisplacedSubTriangle* s = ZkUtils::makeStaticDisplacedSubTriangle(t->subTriangles, t, 0);
    s->setup(&sq, q, p, n, id, 0, t, 0, true, 0, false);
    // The root is pointed at the same source as the piece before the grid is sampled.
    t->source = &sq;
    s->generateOnly(0, false);
    const ZkUtils::GridCells g = s->cells();
    ASSERT_EQ(16, g.segments());
    for (int i = 0; i <= 16; ++i) {
        const float u = i / 16.0f;
        // Along edge 0-1, vertex i keeps its own sample. For example, i = 4 gives u = 0.25 and z =
        // 16·0.0625 = 1.
        EXPECT_NEAR(16.0f * u * u, s->vertices[g.vertexIndex(i, 0)].z, 1e-4f) << i; // edge 0-1
        EXPECT_NEAR(16.0f * u, s->vertices[g.vertexIndex(i, 16 - i)].z, 1e-4f) << i; // edge 1-2: linear
    }
    EXPECT_NEAR(0.0f, s->vertices[g.vertexIndex(0, 8)].z, 1e-6f); // edge 2-0: zero at both ends
    // At the point u = 0.25 on edge 0-1, the edge's factor of 16 is reported.
    EXPECT_NEAR(16.0f, s->edgeFactorAt(0.25f, 0.0f), 1e-5f);

    // Resampling at 4 segments interpolates inside the coarse cell; at the
    // full resolution a vertex keeps its own value.
    std::vector<Vector> fine(size_t(g.vertexCount()));
    for (int j = 0; j <= 16; ++j)
        for (int i = 0; i <= 16 - j; ++i) fine[size_t(g.vertexIndex(i, j))] = Vector(float(i * i), float(j), 0);
    const Vector r = StaticDisplacedSubTriangle::resampleGrid(fine.data(), 0, 2, 4, 16);
    // A vertex keeping its own value here would give 2² = 4. The result 8 is the mean of the
    // samples 0 and 16.
    EXPECT_FLOAT_EQ(0.5f * 0 + 0.5f * 16, r.x); // between columns 0 and 4 of row 0
    // At 16 segments, the same as the fine grid, vertex (3, 5) comes back unchanged.
    EXPECT_EQ(fine[size_t(g.vertexIndex(3, 5))], StaticDisplacedSubTriangle::resampleGrid(fine.data(), 5, 3, 16, 16));
}

TEST(DisplacedSubTriangle, FindCellAlwaysAnswersACellOfTheGrid) {
    renderhost::ConstantDisplacement src(0.0f);
    RootSet roots;
    const Vector p[3] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0)};
    const Vector n[3] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
    StaticDisplacedTriangle* t = roots.add(&src, p, n, true);
    const Vector id[3] = {Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)};
    const float q[3] = {2, 2, 2};
    StaticDisplacedSubTriangle* s = ZkUtils::makeStaticDisplacedSubTriangle(t->subTriangles, t, 0);
    s->setup(&src, q, p, n, id, 0, t, 0, true, 0, false);
    // The level is forced to 1 so that the grid and its cell numbers are fixed for the
    // expectations below.
    s->level = 1;
    Vector w;
    // The midpoint of edge 1-2 lands in cell 5 with all weight on one cell vertex.
    EXPECT_EQ(5, s->findCell(Vector(0, 0.5f, 0.5f), &w));
    EXPECT_EQ(Vector(1, 0, 0), w);
    // A point whose weights do not sum to 1 still gets cell 0.
    EXPECT_EQ(0, s->findCell(Vector(1, 0.1f, 0.1f), &w));
    // Locating a root point in its cell gives the weights findCell gives.
    const Vector g(0.4f, 0.35f, 0.25f);
    Vector located, verts[3];
    const int cell = s->findCell(g, &w);
    s->locateInCell(g, cell, located, verts);
    EXPECT_NEAR(w.x, located.x, 1e-5f);
    EXPECT_NEAR(w.y, located.y, 1e-5f);
    // Corners, points outside the triangle, huge values and NaN must each give a cell that
    // cellVertices accepts, with weights that sum to 1 and are not negative.
    const Vector odd[] = {Vector(0, 1, 0),       Vector(0, 0, 1),      Vector(0, 1.5f, 0.7f), Vector(0, -3, 0.2f),
                          Vector(0, 0.9f, -1),   Vector(0, 1e30f, 1e30f), Vector(0, std::nanf(""), 0.3f),
                          Vector(0, 0.25f, 0.75f)};
    int v[3];
    for (const Vector& x : odd) {
        const int cell = s->findCell(x, &w);
        EXPECT_TRUE(s->cells().cellVertices(cell, v)) << x.y << " " << x.z << " -> " << cell;
        EXPECT_NEAR(1.0f, w.x + w.y + w.z, 1e-5f);
        EXPECT_TRUE(w.x >= -1e-6f && w.y >= -1e-6f && w.z >= -1e-6f);
    }
}

TEST(DisplacedSurface, CentralDifferenceNormalAndBarycentrics) {
    struct Flat final : ZkUtils::DisplacementProbe {
        // A probe that never displaces leaves the surface flat.
        Vector displacement(float, float, const Vector&) override { return Vector(0, 0, 0); }
    } flat;
    struct Recording final : ZkUtils::DisplacementProbe {
        int calls = 0;
        bool finite = true;
        Vector displacement(float u, float v, const Vector&) override {
            ++calls;
            finite = finite && std::isfinite(u) && std::isfinite(v);
            return Vector(0, 0, 0);
        }
    } rec;
    const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    Vector N(0, 0, 3);
    // N is normalized in place to (0,0,1). With a step of 0.001 the returned z is 4e-6, four times
    // the step squared, and x is zero.
    const Vector r = ZkUtils::normalByCentralDifferences(tri, N, Vector(0.3f, 0.3f, 0.4f), 0.001f, flat);
    EXPECT_EQ(Vector(0, 0, 1), N);
    EXPECT_NEAR(0.0f, r.x, 1e-12f);
    EXPECT_NEAR(4e-6f, r.z, 1e-9f);

    // A normal in the triangle's plane makes the frame singular; a zero
    // normal has no tangents: both answer the base normal, ask nothing.
    for (Vector base : {Vector(1, 0, 0), Vector(0, 0, 0)}) {
        const Vector out = ZkUtils::normalByCentralDifferences(tri, base, Vector(0.3f, 0.3f, 0.4f), 0.001f, rec);
        EXPECT_TRUE(std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z));
        EXPECT_EQ(base, out);
    }
    // Neither the in-plane normal nor the zero normal may query the probe.
    EXPECT_EQ(0, rec.calls);

    Vector w;
    // The point at corner 1 of the triangle (0,0,0), (1,0,0), (0,1,0) gets weights (0,1,0).
    ZkUtils::pointBarycentric(w, tri, Vector(1, 0, 0));
    EXPECT_EQ(Vector(0, 1, 0), w);
    ZkUtils::pointBarycentric(w, tri, Vector(1, 1, 0));
    // (1,1,0) lies beyond the hypotenuse, so its first weight is 1 − 1 − 1 = −1.
    EXPECT_LT(w.x, 0.0f);
    const float line[9] = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    ZkUtils::pointBarycentric(w, line, Vector(1, 0, 0));
    // Collinear corners give all the weight to corner 0.
    EXPECT_EQ(Vector(1, 0, 0), w);

    const float corners[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Past edge 1-2 of the identity corners, the weights are clamped: w.x becomes 0 and w.y and
    // w.z sum to 1.
    ZkUtils::clampedPlaneBarycentric(corners, Vector(0, 0.9f, 0.6f), w);
    EXPECT_EQ(0.0f, w.x);
    EXPECT_LE(w.y, 1.0f);
    EXPECT_FLOAT_EQ(1.0f, w.y + w.z);
    const float degenerate[9] = {1, 0, 0, 0, 0.5f, 0.5f, 0, 0.5f, 0.5f};
    // Two equal corners make the plane degenerate. The answer is then all weight on corner 0.
    ZkUtils::clampedPlaneBarycentric(degenerate, Vector(0, 0.2f, 0.2f), w);
    EXPECT_EQ(Vector(1, 0, 0), w);
}

} // namespace

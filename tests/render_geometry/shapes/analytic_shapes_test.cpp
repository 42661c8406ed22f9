/*
 * Fires rays at analytic primitives (static and moving spheres, discs, rectangles, planes, moving
 * boxes and triangles) and checks hit counts, distances, ids and the extra words each shape
 * writes. Sphere hits are compared with a long-double quadratic reference, once near the origin
 * and once with the centre pushed out to x = 1e7. The other tests pin the boundary rules: rims and
 * borders count, a hit exactly at tmax does not, an equal stored hit is replaced, and skipId
 * suppresses a hit for single rays and bunch lanes. Moving shapes are checked at both ends of
 * their interval, and their boxes are checked to contain the shape at sampled times.
 */
#include "render_geometry/shapes/analytic_shapes.h"
#include "render_geometry/core/normalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace ZkUtils;

float unif(std::mt19937& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
// Each component is drawn independently from [-s, s), so the vector lies in a cube, not a ball.
Vector randomVec(std::mt19937& rng, float s) { return Vector(unif(rng, -s, s), unif(rng, -s, s), unif(rng, -s, s)); }

// Builds a single ray from float vectors; skipId is set to -1000, which no id used in these tests
// equals. The origin and direction must be filled before prepareRayInverse so the derived inverse
// matches the final direction.
RayRecord makeRay(const Vector& o, const Vector& d, float time = 0.0f) {
    RayRecord r;
    r.origin[0] = o.x;
    r.origin[1] = o.y;
    r.origin[2] = o.z;
    r.direction[0] = d.x;
    r.direction[1] = d.y;
    r.direction[2] = d.z;
    r.time = time;
    r.skipId = -1000;
    prepareRayInverse(r);
    return r;
}

// Nearest root of |o + t d - c| = r in long double inside (tmin, tmax), or -1.
long double sphereReference(const RayRecord& r, const Vector& c, float radius) {
    // Works in long double so the reference's own rounding stays far below the 1e-6 relative
    // tolerance used against the float-input intersector.
    typedef long double L;
    const L oc[3] = {L(r.origin[0]) - c.x, L(r.origin[1]) - c.y, L(r.origin[2]) - c.z};
    const L d[3] = {r.direction[0], r.direction[1], r.direction[2]};
    const L a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const L b = 2 * (oc[0] * d[0] + oc[1] * d[1] + oc[2] * d[2]);
    const L cc = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - L(radius) * radius;
    const L disc = b * b - 4 * a * cc;
    if (disc < 0) return -1;
    // tn <= tf because a > 0; for an origin inside the sphere tn is negative, so the tmin check
    // drops it and the far root tf is returned.
    const L tn = (-b - std::sqrt(disc)) / (2 * a), tf = (-b + std::sqrt(disc)) / (2 * a);
    if (tn > r.tmin && tn < r.tmax) return tn;
    if (tf > r.tmin && tf < r.tmax) return tf;
    return -1;
}

TEST(AnalyticSpheres, MatchReferenceNearAndFar) {
    std::mt19937 rng(4);
    // At x = 1e7 adjacent floats are 1.0 apart, so a radius of 1.5 spans only a few representable
    // steps; this stresses cancellation in the intersector.
    for (double far : {0.0, 1e7}) {
        StaticSphere s;
        s.centre = Vector(float(far), 0.5f, -0.25f);
        s.radius = 1.5f;
        s.id = 9;
        int hits = 0;
        for (int n = 0; n < 2000; ++n) {
            const Vector target = s.centre + randomVec(rng, 2.5f);
            const Vector d = randomVec(rng, 1);
            // Every fifth ray starts within 0.5 of the centre on each axis, at most about 0.87
            // away, which is inside the 1.5 radius, so the far root is exercised.
            const Vector o = n % 5 == 0 ? s.centre + randomVec(rng, 0.5f) : target - d * 4.0f; // some start inside
            RayRecord r = makeRay(o, d);
            r.origin[0] = double(o.x); // keep the far origin's own value
            // The reference reads the same stored origin as the intersector, so any float rounding
            // of the origin affects both equally.
            const long double ref = sphereReference(r, s.centre, s.radius);
            const int got = s.intersect(&r);
            if (ref < 0) {
                EXPECT_EQ(0, got);
                continue;
            }
            ASSERT_EQ(1, got) << n;
            ++hits;
            // The tolerance is absolute 1e-6 up to distance 1 and relative beyond it.
            EXPECT_NEAR(double(ref), r.hitDistance, 1e-6 * std::max(1.0, double(ref)));
            EXPECT_EQ(9, r.hitId); // the id, as for bunch lanes
            Vector nrm;
            s.getGeomNormal(nrm, &r);
            // The test expects the geometric normal unnormalised, with length equal to the radius.
            EXPECT_NEAR(s.radius, length(nrm), 1e-3f);
        }
        // Guards against a sampling change that would make the per-hit checks vacuous.
        EXPECT_GT(hits, 800);
    }
}

TEST(AnalyticSpheres, EdgeCasesAndBunches) {
    StaticSphere s;
    s.centre = Vector(0, 0, 0);
    s.radius = 1;
    s.id = 4;
    // From inside: the far side; a nearer tmax or stored hit misses.
    RayRecord r = makeRay({0, 0, 0}, {1, 0, 0});
    ASSERT_EQ(1, s.intersect(&r));
    // From the centre along +x the near root is -1 and is rejected, leaving the exit at 1.
    EXPECT_DOUBLE_EQ(1.0, r.hitDistance);
    r = makeRay({0, 0, 0}, {1, 0, 0});
    r.tmax = 0.5;
    EXPECT_EQ(0, s.intersect(&r));
    // Tangent ray hits at the single root.
    r = makeRay({-2, 1, 0}, {1, 0, 0});
    ASSERT_EQ(1, s.intersect(&r));
    EXPECT_DOUBLE_EQ(2.0, r.hitDistance);
    // Skipped by id for single rays and lanes alike.
    r = makeRay({-2, 0, 0}, {1, 0, 0});
    r.skipId = 4;
    EXPECT_EQ(0, s.intersect(&r));
    auto rays = std::make_unique<RayBunch>();
    auto hits = std::make_unique<HitBunch>();
    hits->clear();
    rays->count = 2;
    for (int l = 0; l < 2; ++l) {
        rays->origin[0][l] = -2;
        rays->origin[1][l] = 0;
        rays->origin[2][l] = 0;
        rays->direction[0][l] = 1;
        rays->direction[1][l] = 0;
        rays->direction[2][l] = 0;
        rays->time[l] = 0;
        // Lane 0 skips id 4, which is this sphere's id; lane 1 has no skip, so only lane 1 may
        // hit.
        rays->skipId[l] = l == 0 ? 4 : -1;
    }
    const double tmin[2] = {0, 0}, tmax[2] = {1e30, 1e30};
    const uint8_t lanes[2] = {0, 1};
    // Per-lane tmin and tmax arrays and a lane index list are passed separately; the return value
    // counts the lanes that hit.
    EXPECT_EQ(1, s.intersectBunch(rays.get(), hits.get(), tmin, tmax, lanes, 2));
    EXPECT_EQ(0, hits->hitFlag[0]);
    EXPECT_EQ(1, hits->hitFlag[1]);
    EXPECT_DOUBLE_EQ(1.0, hits->hitDistance[1]);
    EXPECT_EQ(4, hits->hitId[1]);

    // Moving: tested at t0 and t1, not just outside; shrinking radius bounds.
    MovingSphere m;
    // The arguments are read as centre (0,0,0) to (2,0,0), radius 1 to 0.5, over times 1 to 2,
    // matching the interpolation used in the box check below.
    m.init({0, 0, 0}, {2, 0, 0}, 1.0f, 0.5f, 1.0f, 2.0f);
    m.id = 5;
    for (float t : {1.0f, 1.5f, 2.0f}) {
        RayRecord q = makeRay({1, -5, 0}, {0, 1, 0}, t);
        // At t = 1 the centre is 0 and the radius 1, so x = 1 is tangent; at t = 1.5 the centre is
        // 1 and the radius 0.75, so it hits.
        EXPECT_EQ(t < 2.0f ? 1 : 0, m.intersect(&q)) << t; // at t=2 the sphere is at x in [1.5, 2.5]
    }
    RayRecord q = makeRay({0, -5, 0}, {0, 1, 0}, std::nextafter(1.0f, 0.0f));
    // Just before t0 the ray through the t0 centre misses, so times outside the interval are not
    // clamped to it.
    EXPECT_EQ(0, m.intersect(&q));
    MovingBox mb;
    m.getBBox(mb);
    std::mt19937 rng(8);
    for (int n = 0; n < 200; ++n) {
        const float t = unif(rng, 1, 2), f = t - 1;
        const Vector c = Vector(0, 0, 0) * (1 - f) + Vector(2, 0, 0) * f;
        const float rad = 1.0f * (1 - f) + 0.5f * f;
        const Vector p = c + normalizeVector(randomVec(rng, 1)) * rad;
        const StaticBox b = mb.boxAt(t);
        // Only x and y are checked, with 1e-5 slack for the float interpolation.
        EXPECT_TRUE(p.x >= b.pmin.x - 1e-5f && p.x <= b.pmax.x + 1e-5f && p.y >= b.pmin.y - 1e-5f &&
                    p.y <= b.pmax.y + 1e-5f);
    }
    // Split outside the sphere: the far side is a point across the axis.
    StaticBox l, rr;
    // A split at x = 3 lies beyond the radius-1 sphere, so the right box collapses to a point at
    // (3, 0, 0).
    s.splitBBox(0, 3.0f, &l, &rr);
    EXPECT_EQ(3.0f, rr.pmin.x);
    EXPECT_EQ(0.0f, rr.pmin.y);
    EXPECT_EQ(0.0f, rr.pmax.y);
    s.splitBBox(1, 0.5f, &l, &rr);
    EXPECT_EQ(0.5f, l.pmax.y);
    // The slice of the unit sphere at y = 0.5 has radius sqrt(1 - 0.25) = sqrt(0.75), which bounds
    // x for the part above the plane.
    EXPECT_NEAR(std::sqrt(0.75f), rr.pmax.x, 1e-6f);
}

TEST(AnalyticFlat, DiscsRectanglesPlanesBoxes) {
    StaticDisc disc;
    // The normal (0,0,2) is not unit length; the hits below depend on it being handled anyway.
    disc.init({0, 0, 0}, {0, 0, 2}, 1.0f);
    disc.id = 1;
    // The disc has radius 1, so x = 1 is exactly on the rim and counts, while 1.001 misses.
    RayRecord r = makeRay({1, 0, 1}, {0, 0, -1}); // rim
    ASSERT_EQ(1, disc.intersect(&r));
    EXPECT_EQ(1, r.hitId);
    r = makeRay({1.001f, 0, 1}, {0, 0, -1});
    EXPECT_EQ(0, disc.intersect(&r));
    r = makeRay({0, 0, 1}, {1, 0, 0}); // parallel
    EXPECT_EQ(0, disc.intersect(&r));
    r = makeRay({0.5f, 0, 1}, {0, 0, -1});
    r.tmax = 1.0; // exactly at tmax
    EXPECT_EQ(0, disc.intersect(&r));
    r = makeRay({0.5f, 0, 1}, {0, 0, -1});
    // A stored hitDistance acts as an inclusive bound, unlike tmax, which is exclusive.
    r.hitDistance = 1.0; // an equal stored hit is replaced
    EXPECT_EQ(1, disc.intersect(&r));
    EXPECT_FALSE(disc.boolQuery());

    StaticRectangle rect;
    // The second extent 0.5 bounds y, as the border rays at y = 0.5 and the miss at 0.6 show.
    rect.init({0, 0, 0}, {1, 0, 0}, 4.0f, {0, 0, 1}, 0.5f);
    rect.id = 2;
    EXPECT_EQ(Vector(0, 0, 1), rect.r.N);
    for (float x : {0.0f, 4.0f, 2.0f}) {
        r = makeRay({x, 0.5f, 1}, {0, 0, -1}); // on the border in y
        ASSERT_EQ(1, rect.intersect(&r)) << x;
        // The first extra word holds the hit's fraction along the length-4 axis: x = 2 gives 0.5.
        EXPECT_FLOAT_EQ(x / 4.0f, hitWordFloat(r.extraHitWords[0]));
    }
    r = makeRay({2, 0.6f, 1}, {0, 0, -1});
    EXPECT_EQ(0, rect.intersect(&r));
    StaticRectangle degenerate;
    // A near-zero axis makes the rectangle degenerate, so even a ray through its origin misses.
    degenerate.init({0, 0, 0}, {1e-7f, 0, 0}, 4.0f, {0, 0, 1}, 0.5f);
    r = makeRay({0, 0, 1}, {0, 0, -1});
    EXPECT_EQ(0, degenerate.intersect(&r));

    MovingRectangle mr;
    mr.init({0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, 4, 4, {0, 0, 1}, {0, 0, 1}, 0.5f, 1.5f, 0, 1);
    mr.id = 3;
    r = makeRay({2, 0.9f, 1}, {0, 0, -1}, 0.5f); // half width 1.0 at t = 0.5
    EXPECT_EQ(1, mr.intersect(&r));
    r = makeRay({2, 1.1f, 1}, {0, 0, -1}, 0.5f);
    EXPECT_EQ(0, mr.intersect(&r));
    MovingRectangle half; // a degenerate end still has every field set
    half.init({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 4, 4, {0, 0, 1}, {0, 0, 1}, 0.5f, 0.5f, 0, 1);
    EXPECT_EQ(Vector(0, 0, 0), half.e0.N);
    EXPECT_EQ(4.0f, half.e0.length);

    StaticPlane plane;
    plane.point = Vector(0, 0, 0);
    plane.normal = Vector(0, 0, 1);
    plane.id = 6;
    r = makeRay({3, 4, 2}, {0, 0, -1});
    r.tmax = INFINITY; // no 0 * infinity
    ASSERT_EQ(1, plane.intersect(&r));
    EXPECT_DOUBLE_EQ(2.0, r.hitDistance);
    r = makeRay({3, 4, 2}, {0, 0, -1});
    r.tmax = 2.0; // ends exactly on the plane
    EXPECT_EQ(0, plane.intersect(&r));
    // A hit at 2e12 exceeds the 1e12 cutoff and is rejected.
    r = makeRay({0, 0, 2e12f}, {0, 0, -1}); // beyond 1e12
    EXPECT_EQ(0, plane.intersect(&r));
    r = makeRay({0, 0, 2}, {1, 0, 0}); // parallel
    EXPECT_EQ(0, plane.intersect(&r));

    MovingBoxPrimitive box;
    box.box.t0 = 0;
    box.box.t1 = 1;
    box.box.first = StaticBox({0, 0, 0}, {1, 1, 1});
    // The box shrinks from the unit cube at t = 0 to the point (1,0,0) at t = 1; at t = 0.5 it
    // spans x in [0.5, 1], so the ray from x = -1 enters at 1.5.
    box.box.second = StaticBox({1, 0, 0}, {1, 0, 0});
    box.id = 7;
    r = makeRay({-1, 0.5f, 0.5f}, {1, 0, 0}, 0.5f);
    ASSERT_EQ(1, box.intersect(&r));
    EXPECT_DOUBLE_EQ(1.5, r.hitDistance);
    EXPECT_EQ(0, r.extraHitWords[0]);
    r = makeRay({5, 0.5f, 0.5f}, {-1, 0, 0}, 0.0f);
    ASSERT_EQ(1, box.intersect(&r));
    // Entering through the max-x face gives word 1, and the min-x face gives 0; the normal then
    // points along +x.
    EXPECT_EQ(1, r.extraHitWords[0]);
    Vector n;
    box.getNormal(n, &r);
    EXPECT_EQ(Vector(1, 0, 0), n);
    r = makeRay({0.5f, 0.5f, 0.5f}, {0, 0, 1}, 0.0f); // inside
    ASSERT_EQ(1, box.intersect(&r));
    EXPECT_EQ(0, r.extraHitWords[0]);
    // A ray starting inside reports a hit at tmin itself.
    EXPECT_EQ(r.tmin, r.hitDistance);
}

TEST(AnalyticTriangles, IndexedAndPointer) {
    // Four vertices and two index triples; with id 0 the test expects the first triple, as the
    // bounding box maximum (1,1,0) confirms.
    const float verts[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5};
    const int32_t idx[] = {0, 1, 2, 3, 1, 2};
    IndexedTriangleOwner owner;
    owner.vertices = verts;
    owner.indices = idx;
    StaticIndexedTriangle t;
    t.owner = &owner;
    t.id = 0;
    RayRecord r = makeRay({0.25f, 0.25f, 1}, {0, 0, -1});
    ASSERT_EQ(1, t.intersect(&r));
    // At (0.25, 0.25) the weight of vertex 0 is 1 - 0.25 - 0.25 = 0.5.
    EXPECT_FLOAT_EQ(0.5f, r.barycentrics[0]);
    StaticBox b;
    t.getBBox(b);
    EXPECT_EQ(Vector(1, 1, 0), b.pmax);

    const Vector s[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Vector e[3] = {{0, 0, 2}, {1, 0, 2}, {0, 1, 2}};
    MovingPointerTriangle m;
    // The triangle moves from z = 0 at t = 10 to z = 2 at t = 11, so a ray from z = 5 hits at 5 -
    // 2(t - 10).
    m.t0 = 10;
    m.t1 = 11;
    for (int k = 0; k < 3; ++k) {
        m.start[k] = &s[k];
        m.end[k] = &e[k];
    }
    m.id = 1;
    for (float time : {10.0f, 10.5f, 11.0f}) { // both ends included
        r = makeRay({0.25f, 0.25f, 5}, {0, 0, -1}, time);
        ASSERT_EQ(1, m.intersect(&r)) << time;
        EXPECT_NEAR(5.0 - 2.0 * (time - 10.0f), r.hitDistance, 1e-5);
    }
    // Rate form: the box at time t holds the triangle at t.
    MovingBox mb;
    m.getBBox(mb);
    for (float time : {10.0f, 10.25f, 11.0f}) {
        const StaticBox at = mb.boxAt(time);
        // The box must contain the triangle's plane z = 2(t - 10), with 1e-4 slack.
        EXPECT_LE(at.pmin.z, 2.0f * (time - 10.0f) + 1e-4f);
        EXPECT_GE(at.pmax.z, 2.0f * (time - 10.0f) - 1e-4f);
    }
}

} // namespace

/*
 * Checks every triangle kind from allKinds against a long-double ray solve, against still twins at
 * interpolated times, across ray bunches compared with single rays, at exclusive lane bounds, and
 * for whole and split bounding boxes, then covers hand-built edge cases. Later tests check
 * MovingTriangle init, triangle split rules and MovingBox arithmetic directly. Each kind's make
 * builds a primitive for a host time and an id, and primitiveTime maps host times to the times
 * that rays carry. Each test seeds its own mt19937, so every run and every kind sees the same
 * triangles and rays.
 */
#include "tests/render_geometry/primitive_kinds.h"

#include "render_geometry/core/triangle_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

namespace {

using namespace rgtest;
using ZkUtils::MovingBox;
using ZkUtils::StaticBox;

struct Reference {
    bool hit;
    // t is the distance along the unnormalized direction; u and v are the weights of p[1] and
    // p[2].
    long double t, u, v;
    long double edge; // smallest distance to an edge in barycentric terms
};

// Ray against the triangle in long double: solves o + t d = p0 + u e1 + v e2.
Reference reference(const Vector p[3], const RayRecord& r) {
    // Every coordinate is widened to long double before it is subtracted, so the reference's
    // rounding sits far below float's.
    typedef long double L;
    const L e1[3] = {L(p[1].x) - p[0].x, L(p[1].y) - p[0].y, L(p[1].z) - p[0].z};
    const L e2[3] = {L(p[2].x) - p[0].x, L(p[2].y) - p[0].y, L(p[2].z) - p[0].z};
    const L d[3] = {r.direction[0], r.direction[1], r.direction[2]};
    const L s[3] = {L(r.origin[0]) - p[0].x, L(r.origin[1]) - p[0].y, L(r.origin[2]) - p[0].z};
    // Scalar triple product a·(b×c). By Cramer's rule on [e1 e2 -d](u v t) = s, each unknown is
    // det3 with s in its column, divided by D.
    auto det3 = [](const L a[3], const L b[3], const L c[3]) {
        return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    };
    const L md[3] = {-d[0], -d[1], -d[2]};
    // D is zero when the ray is parallel to the plane or the triangle is degenerate; the reference
    // then reports a miss with all zeros.
    const L D = det3(e1, e2, md);
    Reference out{false, 0, 0, 0, 0};
    if (D == 0) return out;
    out.u = det3(s, e2, md) / D;
    out.v = det3(e1, s, md) / D;
    out.t = det3(e1, e2, s) / D;
    // A negative value means outside. For example, u = 0.3 and v = 0.5 give min(0.3, 0.5, 0.2) =
    // 0.2.
    out.edge = std::min({out.u, out.v, 1 - out.u - out.v});
    // Points on an edge count as hits, but t must lie strictly inside (tmin, tmax), matching the
    // open interval the primitives are tested for.
    out.hit = out.edge >= 0 && out.t > r.tmin && out.t < r.tmax;
    return out;
}

// A new distribution on each call draws from [a, b).
float unif(std::mt19937& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }

// A uniform point in the cube [-s, s)^3.
Vector randomPoint(std::mt19937& rng, float s) { return Vector(unif(rng, -s, s), unif(rng, -s, s), unif(rng, -s, s)); }

// The origin is backed off from the target by `back` times dir, so the plane is hit at t = back
// exactly. For example, back = 2 gives t = 2, well above tmin.
RayRecord rayThrough(std::mt19937& rng, const Vector p[3], float time, bool grazing) {
    RayRecord r;
    // u lies in [-0.2, 1.2) and v in [-0.2, 1.2 - u), so the target can fall up to 0.2 beyond each
    // edge in barycentric terms, giving both hits and misses.
    const float u = unif(rng, -0.2f, 1.2f), v = unif(rng, -0.2f, 1.2f - u);
    const Vector target = p[0] + (p[1] - p[0]) * u + (p[2] - p[0]) * v;
    Vector dir = randomPoint(rng, 1);
    if (grazing) {
        // Nearly in the triangle's plane.
        const Vector n = ZkUtils::cross(p[1] - p[0], p[2] - p[0]);
        const float nn = ZkUtils::dot(n, n);
        // Removes dir's component along n, then adds back at most 1e-4 along the unit normal.
        dir = dir - n * (ZkUtils::dot(dir, n) / nn) + n * (unif(rng, -1e-4f, 1e-4f) / std::sqrt(nn));
    }
    const float back = unif(rng, 0.5f, 3.0f);
    // The origin is computed in double so the back-off is not rounded to float.
    r.origin[0] = double(target.x) - double(dir.x) * back;
    r.origin[1] = double(target.y) - double(dir.y) * back;
    r.origin[2] = double(target.z) - double(dir.z) * back;
    r.direction[0] = dir.x;
    r.direction[1] = dir.y;
    r.direction[2] = dir.z;
    // tmin is far below the smallest back-off of 0.5, so only rays that miss or land near the
    // bounds are affected by it.
    r.tmin = 1e-3;
    r.tmax = 1e30;
    r.time = time;
    return r;
}

// Nine kinds: static, moving over intervals that start at 0 or at a negative time or sit at large
// offsets (1000, 1e5) where float time spacing is coarse, plus grid and mesh variants.
std::vector<std::unique_ptr<TriangleKind>> allKinds() {
    std::vector<std::unique_ptr<TriangleKind>> k;
    k.push_back(std::make_unique<StaticTriangleKind>());
    k.push_back(std::make_unique<MovingTriangleKind>(0.0f, 1.0f));
    k.push_back(std::make_unique<MovingTriangleKind>(-0.5f, 0.5f));
    k.push_back(std::make_unique<MovingTriangleKind>(1000.0f, 1001.0f));
    k.push_back(std::make_unique<MovingTriangleKind>(1e5f, 1e5f + 1.0f));
    k.push_back(std::make_unique<StaticGridTriangleKind>());
    k.push_back(std::make_unique<MovingGridTriangleKind>(0.0f, 1.0f));
    k.push_back(std::make_unique<StaticMeshTriangleKind>());
    k.push_back(std::make_unique<MovingMeshTriangleKind>(0.0f, 1.0f));
    return k;
}

// For example, the interval (1000, 1001) gives 1000.5; still kinds use 0.
float midTime(const TriangleKind& k) { return k.moving ? 0.5f * (k.t0 + k.t1) : 0.0f; }

// Every kind agrees with the long-double reference outside a thin band
// around the triangle's edges and the ray's bounds.
TEST(TriangleKinds, MatchLongDoubleReference) {
    for (auto& kind : allKinds()) {
        // Reseeding per kind gives every kind the same triangles and rays.
        std::mt19937 rng(11);
        int checked = 0, hits = 0;
        for (int n = 0; n < 3000; ++n) {
            Vector p[3] = {randomPoint(rng, 1), randomPoint(rng, 1), randomPoint(rng, 1)};
            const float time = midTime(*kind);
            // The id 7 + n is checked against hitId below.
            GenericPrimitive* prim = kind->make(p, time, 7 + n);
            // Every fourth ray is grazing.
            RayRecord r = rayThrough(rng, p, kind->primitiveTime(time), n % 4 == 0);
            const Reference ref = reference(p, r);
            const int got = prim->intersect(&r);
            // Rays within 1e-4 of an edge, or with t within 1e-6 of tmin, are left uncounted,
            // since float rounding may decide them either way.
            if (std::fabs(double(ref.edge)) < 1e-4 || std::fabs(double(ref.t - r.tmin)) < 1e-6) continue;
            ++checked;
            ASSERT_EQ(int(ref.hit), got) << kind->name << " ray " << n;
            if (!got) continue;
            ++hits;
            // Edges are single precision: values of grazing rays are ill-conditioned.
            if (n % 4 == 0) continue;
            // The tolerance is relative above t = 1. For example, t = 2.5 allows 2.5e-4.
            EXPECT_NEAR(double(ref.t), r.hitDistance, 1e-4 * std::max(1.0, double(ref.t))) << kind->name;
            EXPECT_NEAR(double(ref.u), r.barycentrics[1], 1e-3) << kind->name;
            EXPECT_NEAR(double(ref.v), r.barycentrics[2], 1e-3) << kind->name;
            EXPECT_EQ(prim, r.hitPrimitive);
            EXPECT_EQ(int64_t(7 + n), r.hitId);
        }
        // Of 3000 rays, at least 2500 must survive the skip filter and at least 400 must hit, so
        // the checks cannot pass vacuously.
        EXPECT_GT(checked, 2500) << kind->name;
        EXPECT_GT(hits, 400) << kind->name;
    }
}

// A moving kind at t0, mid-interval and just below t1 answers as a still
// triangle at its interpolated positions; at t1 it is never hit.
TEST(TriangleKinds, MovingKindsAgreeWithStillTwins) {
    for (auto& kind : allKinds()) {
        // Only moving kinds have a twin to compare with.
        if (!kind->moving) continue;
        StaticTriangleKind still;
        std::mt19937 rng(5);
        // The third time is the largest float below t1, the last instant inside [t0, t1).
        const float times[] = {kind->t0, 0.5f * (kind->t0 + kind->t1), std::nextafter(kind->t1, -INFINITY)};
        for (int n = 0; n < 400; ++n) {
            Vector p[3] = {randomPoint(rng, 1), randomPoint(rng, 1), randomPoint(rng, 1)};
            // Built once from positions p at t0; its later positions follow kVelocity.
            GenericPrimitive* prim = kind->make(p, kind->t0, 1);
            for (float time : times) {
                Vector q[3];
                // Each vertex is moved by its velocity times the primitive time elapsed since t0.
                for (int k = 0; k < 3; ++k) q[k] = p[k] + kVelocity[k] * (kind->primitiveTime(time) - kind->primitiveTime(kind->t0));
                GenericPrimitive* twin = still.make(q, 0, 1);
                RayRecord a = rayThrough(rng, q, kind->primitiveTime(time), false);
                // b is a copy, so both primitives see an identical ray.
                RayRecord b = a;
                const Reference ref = reference(q, a);
                const int ha = prim->intersect(&a), hb = twin->intersect(&b);
                // Hit agreement is asserted only away from the edges; distances are compared
                // whenever both hit.
                if (std::fabs(double(ref.edge)) > 1e-3) {
                    ASSERT_EQ(hb, ha) << kind->name << " at " << time;
                }
                if (ha && hb) {
                    EXPECT_NEAR(b.hitDistance, a.hitDistance, 1e-4 * std::max(1.0, b.hitDistance));
                }
            }
            // No hit at t1 or at the float just before t0: the moving primitive's time interval is
            // half-open.
            RayRecord end = rayThrough(rng, p, kind->primitiveTime(kind->t1), false);
            EXPECT_EQ(0, prim->intersect(&end)) << kind->name;
            RayRecord before = rayThrough(rng, p, kind->primitiveTime(std::nextafter(kind->t0, -INFINITY)), false);
            EXPECT_EQ(0, prim->intersect(&before)) << kind->name;
        }
    }
}

// Bunch lanes answer as single rays do, for any subset and order of lanes;
// a lane never loses a nearer hit to a farther one.
TEST(TriangleKinds, BunchesAgreeWithSingleRays) {
    for (auto& kind : allKinds()) {
        std::mt19937 rng(21);
        for (int round = 0; round < 40; ++round) {
            Vector p[3] = {randomPoint(rng, 1), randomPoint(rng, 1), randomPoint(rng, 1)};
            const float time = midTime(*kind);
            // Ids -5 - round are negative.
            GenericPrimitive* prim = kind->make(p, time, -5 - round); // negative ids too
            auto rays = std::make_unique<RayBunch>();
            auto hits = std::make_unique<HitBunch>();
            // Clears every lane before the first pass.
            hits->clear();
            RayRecord single[64];
            double tmin[64], tmaxEntry[64];
            uint8_t lanes[64];
            rays->count = 64;
            for (int l = 0; l < 64; ++l) {
                // Every seventh lane is grazing.
                RayRecord r = rayThrough(rng, p, kind->primitiveTime(time), l % 7 == 0);
                for (int c = 0; c < 3; ++c) {
                    rays->origin[c][l] = r.origin[c];
                    rays->direction[c][l] = r.direction[c];
                }
                rays->time[l] = r.time;
                // Only lane 3 carries the primitive's wideId as its skipId, so it must not hit;
                // the other lanes use -1.
                rays->skipId[l] = l == 3 ? prim->wideId() : -1;
                // The single ray gets the same skipId, so both paths answer the same question.
                r.skipId = rays->skipId[l];
                tmin[l] = r.tmin;
                single[l] = r;
                lanes[l] = uint8_t(l);
            }
            // Shuffling visits lanes in random order, and only the first count entries are passed.
            std::shuffle(lanes, lanes + 64, rng);
            // count runs from 20 to 59. For example, round 45 gives 20 + 5 = 25.
            const size_t count = 20 + round % 40;
            for (size_t i = 0; i < count; ++i) tmaxEntry[i] = single[lanes[i]].tmax;
            prim->intersectBunch(rays.get(), hits.get(), tmin, tmaxEntry, lanes, count);
            std::vector<bool> listed(64, false);
            for (size_t i = 0; i < count; ++i) listed[lanes[i]] = true;
            for (int l = 0; l < 64; ++l) {
                RayRecord r = single[l];
                // Lanes left out of the list must stay unhit.
                const int h = listed[l] ? prim->intersect(&r) : 0;
                ASSERT_EQ(h, int(hits->hitFlag[l])) << kind->name << " lane " << l;
                if (h) {
                    // Exact equality: the bunch and single-ray paths must produce bit-identical
                    // results.
                    EXPECT_EQ(r.hitDistance, hits->hitDistance[l]) << kind->name;
                    EXPECT_EQ(r.barycentrics[1], hits->barycentrics[1][l]);
                    EXPECT_EQ(r.hitId, hits->hitId[l]);
                }
            }
            EXPECT_EQ(0, hits->hitFlag[3]); // skipped by id
            // A second pass never replaces a hit by an equally distant one.
            const auto before = *hits;
            prim->intersectBunch(rays.get(), hits.get(), tmin, tmaxEntry, lanes, count);
            // The same rays again find the same distances, which are not strictly nearer, so
            // nothing may change.
            for (int l = 0; l < 64; ++l) EXPECT_EQ(before.hitDistance[l], hits->hitDistance[l]);
        }
    }
}

// A lane's interval is open at both ends and a hit must be strictly nearer
// than the lane's current one: a lane whose interval ends or starts exactly
// on the triangle misses it, and one whose current hit is exactly as far
// keeps that hit. The lanes just past those ends take the triangle.
TEST(TriangleKinds, BunchLaneBoundsAndCurrentHitAreExclusive) {
    for (auto& kind : allKinds()) {
        std::mt19937 rng(8);
        int checked = 0;
        for (int round = 0; round < 20; ++round) {
            Vector p[3] = {randomPoint(rng, 1), randomPoint(rng, 1), randomPoint(rng, 1)};
            const float time = midTime(*kind);
            GenericPrimitive* prim = kind->make(p, time, 9);
            const RayRecord r = rayThrough(rng, p, kind->primitiveTime(time), false);
            RayRecord probe = r;
            // Rounds whose ray misses are skipped; the count checked at the end guards against
            // skipping them all.
            if (!prim->intersect(&probe)) continue;
            ++checked;
            const double t = probe.hitDistance;  // the lanes compute the same value
            // The adjacent doubles on either side of t.
            const double after = std::nextafter(t, INFINITY), before = std::nextafter(t, -INFINITY);
            const struct {
                const char* what;
                double tmin, tmax, current;  // current: the lane's hit so far (1e30: none)
                bool takes;
            } lanes[] = {
                {"interval ends exactly on the triangle", r.tmin, t, 1e30, false},
                {"interval starts exactly on the triangle", t, r.tmax, 1e30, false},
                {"current hit exactly as far", r.tmin, r.tmax, t, false},
                {"interval ends just past the triangle", r.tmin, after, 1e30, true},
                {"interval starts just before the triangle", before, r.tmax, 1e30, true},
                {"current hit just farther", r.tmin, r.tmax, after, true},
            };
            // Six lanes, one per row above.
            const int n = int(sizeof lanes / sizeof lanes[0]);
            auto rays = std::make_unique<RayBunch>();
            auto hits = std::make_unique<HitBunch>();
            hits->clear();
            double tmin[64], tmax[64];
            uint8_t order[64];
            rays->count = n;
            for (int l = 0; l < n; ++l) {
                for (int c = 0; c < 3; ++c) {
                    rays->origin[c][l] = r.origin[c];
                    rays->direction[c][l] = r.direction[c];
                }
                rays->time[l] = r.time;
                rays->skipId[l] = -1;
                tmin[l] = lanes[l].tmin;
                tmax[l] = lanes[l].tmax;
                order[l] = uint8_t(l);
                // 1e30 in `current` means the lane has no hit yet.
                hits->hitDistance[l] = lanes[l].current;
                // A preset hit gets a foreign id and a null primitive, so a lane taking the
                // triangle shows up as hitPrimitive == prim.
                if (lanes[l].current < 1e30) {
                    hits->hitFlag[l] = 1;
                    hits->hitId[l] = 77;  // another primitive's hit
                    hits->hitPrimitive[l] = nullptr;
                }
            }
            prim->intersectBunch(rays.get(), hits.get(), tmin, tmax, order, size_t(n));
            for (int l = 0; l < n; ++l) {
                SCOPED_TRACE(std::string(kind->name) + ": " + lanes[l].what);
                EXPECT_EQ(lanes[l].takes, hits->hitPrimitive[l] == prim);
                EXPECT_EQ(hits->hitDistance[l], lanes[l].takes ? t : lanes[l].current);
            }
        }
        EXPECT_GT(checked, 5) << kind->name;
    }
}

// Primitives with moving bounds give a MovingBox, evaluated at `time`; the casts rely on
// hasMovingBounds choosing the matching DynamicPrimitive type.
StaticBox boundsOf(GenericPrimitive* p, float time) {
    if (p->hasMovingBounds()) {
        MovingBox b;
        static_cast<ZkUtils::DynamicPrimitive<MovingBox>*>(p)->getBBox(b);
        return b.boxAt(time);
    }
    StaticBox b;
    static_cast<ZkUtils::DynamicPrimitive<StaticBox>*>(p)->getBBox(b);
    return b;
}

// Inclusive containment, widened by tol on every side.
bool holds(const StaticBox& b, const Vector& q, float tol) {
    return q.x >= b.pmin.x - tol && q.x <= b.pmax.x + tol && q.y >= b.pmin.y - tol && q.y <= b.pmax.y + tol &&
           q.z >= b.pmin.z - tol && q.z <= b.pmax.z + tol;
}

// Bounds and split bounds hold the triangle's surface at every time of the
// interval (rate form, negative times included).
TEST(TriangleKinds, BoundsHoldSampledPoints) {
    for (auto& kind : allKinds()) {
        std::mt19937 rng(3);
        for (int n = 0; n < 100; ++n) {
            Vector p[3] = {randomPoint(rng, 1), randomPoint(rng, 1), randomPoint(rng, 1)};
            // Built at t0, so its positions at other times follow kVelocity.
            GenericPrimitive* prim = kind->make(p, kind->t0, 1);
            const int axis = n % 3;
            const float x = unif(rng, -1, 1);
            for (int s = 0; s < 20; ++s) {
                // A host time in [t0, t1) for moving kinds; still kinds use 0.
                const float hostTime = kind->moving ? unif(rng, kind->t0, kind->t1) : 0.0f;
                const float ft = kind->primitiveTime(hostTime) - kind->primitiveTime(kind->t0);
                // u + v never exceeds 1, so the point lies inside the triangle.
                const float u = unif(rng, 0, 1), v = unif(rng, 0, 1 - u);
                Vector q[3];
                for (int k = 0; k < 3; ++k) q[k] = p[k] + (kind->moving ? kVelocity[k] * ft : Vector(0, 0, 0));
                const Vector pt = q[0] + (q[1] - q[0]) * u + (q[2] - q[0]) * v;
                const float t = kind->primitiveTime(hostTime);
                // The tolerance grows with |t|. For example, t = 1000 gives about 0.01.
                const float tol = 1e-5f * (1 + std::fabs(t));
                ASSERT_TRUE(holds(boundsOf(prim, t), pt, tol)) << kind->name;
                // The side of the split plane the point lies on holds it; a
                // moving kind is split on its positions extrapolated to time 0.
                Vector at0 = pt;
                if (kind->moving) {
                    // back = -primitiveTime(t0), so w holds the positions extrapolated from t0 to
                    // primitive time 0.
                    const float back = -kind->primitiveTime(kind->t0);
                    Vector w[3];
                    for (int k = 0; k < 3; ++k) w[k] = p[k] + kVelocity[k] * back;
                    at0 = w[0] + (w[1] - w[0]) * u + (w[2] - w[0]) * v;
                }
                // A point exactly on the plane belongs to the left side.
                const bool leftSide = ZkUtils::axisOf(at0, axis) <= x;
                if (prim->hasMovingBounds()) {
                    MovingBox l, r;
                    static_cast<ZkUtils::DynamicPrimitive<MovingBox>*>(prim)->splitBBox(axis, x, &l, &r);
                    EXPECT_TRUE(holds((leftSide ? l : r).boxAt(t), pt, tol)) << kind->name;
                } else {
                    StaticBox l, r;
                    static_cast<ZkUtils::DynamicPrimitive<StaticBox>*>(prim)->splitBBox(axis, x, &l, &r);
                    EXPECT_TRUE(holds(leftSide ? l : r, pt, tol)) << kind->name;
                }
            }
        }
    }
}

TEST(TriangleKinds, EdgeCases) {
    // A right triangle on z = 0 whose normal e1×e2 is (0, 0, 1). The ray below it falls from
    // (0.25, 0.25, 1) and hits at t = 1.
    const Vector p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (auto& kind : allKinds()) {
        const float time = midTime(*kind);
        GenericPrimitive* prim = kind->make(p, time, -3);
        RayRecord r;
        r.origin[0] = 0.25;
        r.origin[1] = 0.25;
        r.origin[2] = 1;
        r.direction[2] = -1;
        r.time = kind->primitiveTime(time);
        r.tmax = 1e30;
        RayRecord a = r;
        a.tmin = 1.0; // hit exactly at tmin
        EXPECT_EQ(0, prim->intersect(&a)) << kind->name;
        a = r;
        a.tmax = 1.0; // exactly at tmax
        EXPECT_EQ(0, prim->intersect(&a)) << kind->name;
        a = r;
        a.skipId = -3; // negative ids compare as signed 64-bit values
        EXPECT_EQ(0, prim->intersect(&a)) << kind->name;
        a = r;
        a.origin[0] = 0.0; // a corner belongs to the triangle
        a.origin[1] = 0.0;
        // Checked for still kinds only.
        if (!kind->moving) {
            EXPECT_EQ(1, prim->intersect(&a)) << kind->name;
        }
        a = r;
        // The ray runs along x in the plane z = 1.
        a.direction[2] = 0; // parallel
        a.direction[0] = 1;
        EXPECT_EQ(0, prim->intersect(&a)) << kind->name;
        // From above the normal (0, 0, 1) points at the ray: hit with flags;
        // from below the face points away: missed with flags, hit by a lane.
        a = r;
        a.flags = RAY_REJECT_BACK_FACES_A;
        EXPECT_EQ(1, prim->intersect(&a)) << kind->name;
        a = r;
        a.origin[2] = -1;
        a.direction[2] = 1;
        a.flags = RAY_REJECT_BACK_FACES_B;
        EXPECT_EQ(0, prim->intersect(&a)) << kind->name;
        auto rays = std::make_unique<RayBunch>();
        auto hits = std::make_unique<HitBunch>();
        hits->clear();
        rays->count = 1;
        for (int c = 0; c < 3; ++c) {
            rays->origin[c][0] = a.origin[c];
            rays->direction[c][0] = a.direction[c];
        }
        rays->time[0] = a.time;
        rays->skipId[0] = -1;
        // The lane has no flags and an open interval containing t = 1, so it takes the back face
        // that the flagged single ray rejected.
        const double tmin[1] = {0.0}, tmax[1] = {1e30};
        const uint8_t lane[1] = {0};
        EXPECT_EQ(1, prim->intersectBunch(rays.get(), hits.get(), tmin, tmax, lane, 1)) << kind->name;
        // A farther hit inside (tmin, tmax) still overwrites a single ray's
        // earlier hit distance.
        a = r;
        a.hitDistance = 0.5;
        EXPECT_EQ(1, prim->intersect(&a));
        EXPECT_DOUBLE_EQ(1.0, a.hitDistance);
    }
}

TEST(MovingTriangle, InitAndDegenerateInterval) {
    const Vector s[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Vector e[3] = {{1, 0, 0}, {2, 0, 0}, {1, 1, 0}};
    auto* t = ZkUtils::poolNew<ZkUtils::MovingTriangle>();
    // s are the positions at time 2 and e those at time 4, so the triangle shifts by +1 in x.
    t->init(s, e, 2, 4);
    t->id = 5;
    for (int k = 0; k < 3; ++k) {
        // vertexAt reproduces the given positions exactly at both ends.
        EXPECT_EQ(s[k], t->vertexAt(k, 2));
        EXPECT_EQ(e[k], t->vertexAt(k, 4));
    }
    MovingBox box;
    t->getBBox(box);
    // box.second holds rate bounds: a shift of 1 in x over the 2 time units gives 0.5, with no
    // motion in y or z.
    EXPECT_EQ(0.0f, box.second.pmin.y);
    EXPECT_EQ(0.0f, box.second.pmax.z);
    EXPECT_FLOAT_EQ(0.5f, box.second.pmax.x);
    // A velocity-axis split that no point reaches keeps the empty interval.
    MovingBox l, r;
    // No point reaches 10, so r gets the empty marker t0 = 1e20 and an empty position box, while
    // its rate box is clipped at 10.
    t->splitBBox(4, 10.0f, &l, &r);
    EXPECT_EQ(1e20f, r.t0);
    EXPECT_EQ(10.0f, r.second.pmin.x);
    EXPECT_TRUE(r.first.isEmpty());
    // t1 == t0: a still triangle, hit at any time, no division by zero.
    t->init(s, s, 3, 3);
    RayRecord ray;
    ray.origin[0] = 0.2;
    ray.origin[1] = 0.2;
    ray.origin[2] = 1;
    ray.direction[2] = -1;
    // Times before, at and after the degenerate interval all hit.
    for (float time : {-5.0f, 3.0f, 100.0f}) {
        ray.time = time;
        RayRecord q = ray;
        EXPECT_EQ(1, t->intersect(&q)) << time;
    }
    t->getBBox(box);
    EXPECT_FALSE(box.boxOver(box.t0, box.t1).isEmpty());
    EXPECT_TRUE(std::isfinite(box.boxOver(box.t0, box.t1).pmax.x));
    ZkUtils::poolDelete(t);
}

TEST(TriangleClipping, SplitRules) {
    const Vector p[3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    StaticBox l, r;
    // The left box shrinks to the edge x = 0 with y up to 2, and the right box keeps the whole
    // triangle.
    ZkUtils::splitTriangleBounds(0, 0.0f, p, &l, &r); // through vertices 0 and 2
    EXPECT_EQ(0.0f, l.pmax.x);
    EXPECT_EQ(0.0f, l.pmin.x);
    EXPECT_EQ(2.0f, l.pmax.y);
    EXPECT_EQ(0.0f, r.pmin.x);
    EXPECT_EQ(2.0f, r.pmax.x);
    // Everything lies below y = 5. The left box keeps the triangle's x extent but is capped at the
    // plane, and the right box is marked empty with pmin.x = 1e20.
    ZkUtils::splitTriangleBounds(1, 5.0f, p, &l, &r); // misses the triangle
    EXPECT_EQ(2.0f, l.pmax.x);
    EXPECT_EQ(5.0f, l.pmax.y);
    EXPECT_EQ(5.0f, r.pmin.y);
    EXPECT_EQ(1e20f, r.pmin.x);
    // Tiny distances whose product underflows still count as a crossing.
    const Vector q[3] = {{-1e-30f, 0, 0}, {1e-30f, 1, 0}, {1e-30f, 0, 1}};
    ZkUtils::splitTriangleBounds(0, 0.0f, q, &l, &r);
    EXPECT_EQ(0.5f, l.pmax.y);
    EXPECT_EQ(0.5f, l.pmax.z);
}

TEST(MovingBox, BoundsOverNegativeTimes) {
    MovingBox b;
    b.t0 = -0.5f;
    b.t1 = 0.5f;
    b.first = StaticBox({0, 0, 0}, {1, 1, 1});
    b.second = StaticBox({-2, 0, 0}, {2, 0, 0});
    // In rate form: [0, 1] + (-0.5)·[-2, 2] = [-1, 2].
    const StaticBox at = b.boxAt(-0.5f);
    EXPECT_EQ(-1.0f, at.pmin.x);
    EXPECT_EQ(2.0f, at.pmax.x);
    // The box at +0.5 is also [-1, 2], so the union over the interval keeps those x bounds.
    const StaticBox over = b.boxOver(b.t0, b.t1);
    EXPECT_EQ(-1.0f, over.pmin.x);
    EXPECT_EQ(2.0f, over.pmax.x);
    MovingBox l, r;
    // Splitting on axis 4 at 0.5 clips the rate box's x range (left ends at 0.5, right starts
    // there) and leaves the position box unchanged.
    b.split(4, 0.5f, &l, &r);
    EXPECT_EQ(0.5f, l.second.pmax.x);
    EXPECT_EQ(0.5f, r.second.pmin.x);
    EXPECT_EQ(1.0f, l.first.pmax.x);
}

} // namespace

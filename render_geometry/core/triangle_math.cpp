// Ray-triangle tests in the form of Moeller and Trumbore, "Fast, Minimum
// Storage Ray/Triangle Intersection" (1997), with the hit interval tested
// against the distance numerator so that no division decides a hit.
#include "render_geometry/core/triangle_math.h"

#include <cmath>
#include <utility>

namespace ZkUtils {

// Edges are formed in the single precision of Vector. The normal n = e1 x e2 is then taken in
// double from those rounded edges, so every test shares one exactly repeatable plane. n is not
// normalised.
TriangleSetup::TriangleSetup(const Vector& a, const Vector& b, const Vector& c)
    : p0(a), e1(b - a), e2(c - a) {
    const double ax = e1.x, ay = e1.y, az = e1.z, bx = e2.x, by = e2.y, bz = e2.z;
    n[0] = ay * bz - az * by;
    n[1] = az * bx - ax * bz;
    n[2] = ax * by - ay * bx;
}

namespace {

struct Candidate {
    double t, u, v;
};

// Barycentrics of a ray against the triangle; false when outside.
inline bool barycentrics(const TriangleSetup& tri, const double s[3], const double d[3], double r, double& u,
                         double& v) {
    // q = s x d. By the triple-product identities, u comes out as the weight of corner b (along
    // e1) and v as the weight of corner c (along e2). The sign of s and of det cancel in each.
    const double q[3] = {s[1] * d[2] - s[2] * d[1], s[2] * d[0] - s[0] * d[2], s[0] * d[1] - s[1] * d[0]};
    u = (double(tri.e2.x) * q[0] + double(tri.e2.y) * q[1] + double(tri.e2.z) * q[2]) * r;
    // u < u*u holds exactly when u is below 0 or above 1. For example, u = 1.2 gives 1.2 < 1.44
    // and is rejected, u = 0.5 gives 0.5 < 0.25 and passes, and u = 0 or 1 passes, so edges belong
    // to the triangle.
    if (u < u * u) return false;
    v = -(double(tri.e1.x) * q[0] + double(tri.e1.y) * q[1] + double(tri.e1.z) * q[2]) * r;
    // With u already in [0, 1], the product is positive only when v > 0 with u + v > 1, or v < 0.
    // For example, u = 0.3, v = 0.8 gives 0.1 * 0.8 > 0 and is rejected, while u = 0.3, v = 0.5
    // gives -0.2 * 0.5 and passes.
    if ((v - 1.0 + u) * v > 0.0) return false;
    return true;
}

} // namespace

int hitTriangle(const TriangleSetup& tri, GenericPrimitive* prim, RayRecord* ray) {
    const double d[3] = {ray->direction[0], ray->direction[1], ray->direction[2]};
    // det = d . n is 0 when the ray runs parallel to the plane, and then no hit is reported.
    const double det = d[0] * tri.n[0] + d[1] * tri.n[1] + d[2] * tri.n[2];
    if (det == 0.0 || std::isnan(det)) return 0;
    // det > 0 means the normal points along the ray.
    if ((ray->flags & (RAY_REJECT_BACK_FACES_A | RAY_REJECT_BACK_FACES_B)) && det > 0.0) return 0;
    const double s[3] = {double(tri.p0.x) - ray->origin[0], double(tri.p0.y) - ray->origin[1],
                         double(tri.p0.z) - ray->origin[2]};
    // num / det is the distance along d to the plane, (p0 - o) . n / (d . n).
    const double num = s[0] * tri.n[0] + s[1] * tri.n[1] + s[2] * tri.n[2];
    // The bounds are scaled by det instead of dividing num, and swapped when det is negative. For
    // example, det = -2, tmin = 1, tmax = 5 gives the interval (-10, -2), and num = -6 (distance
    // 3) passes. The open test drops hits exactly at tmin or tmax.
    double lo = det * ray->tmin, hi = det * ray->tmax;
    if (lo > hi) std::swap(lo, hi);
    if (!(num > lo && num < hi)) return 0;
    // The reciprocal is taken only for rays that passed the interval test. It serves both the
    // distance and the barycentrics.
    const double r = 1.0 / det;
    double u, v;
    if (!barycentrics(tri, s, d, r, u, v)) return 0;
    ray->hitDistance = num * r;
    // Weights are stored in corner order a, b, c.
    ray->barycentrics[0] = float(1.0 - u - v);
    ray->barycentrics[1] = float(u);
    ray->barycentrics[2] = float(v);
    ray->hitPrimitive = prim;
    ray->hitId = prim->wideId();
    return 1;
}

bool hitTriangleLane(const TriangleSetup& tri, GenericPrimitive* prim, const RayBunch* rays, HitBunch* hits,
                     int lane, double tmin, double tmax) {
    const double d[3] = {rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]};
    const double det = d[0] * tri.n[0] + d[1] * tri.n[1] + d[2] * tri.n[2];
    if (det == 0.0 || std::isnan(det)) return false;
    // The origin keeps its double precision, so a lane answers as the same
    // ray traced alone would.
    const double s[3] = {double(tri.p0.x) - rays->origin[0][lane], double(tri.p0.y) - rays->origin[1][lane],
                         double(tri.p0.z) - rays->origin[2][lane]};
    const double r = 1.0 / det;
    // Unlike the single-ray test, the distance is divided out first, because it must also be
    // compared with the lane's stored hit.
    const double t = (s[0] * tri.n[0] + s[1] * tri.n[1] + s[2] * tri.n[2]) * r;
    // The product is negative only strictly between the bounds, whichever of tmin and tmax is
    // larger. For example, tmin = 1, tmax = 5: t = 3 gives 2 * -2 < 0 and passes, while t = 5
    // gives 0 and fails.
    if (!((t - tmin) * (t - tmax) < 0.0)) return false;
    // The comparison is strict, so a hit at the same distance leaves the earlier hit in place.
    if (!(t < hits->hitDistance[lane])) return false;
    double u, v;
    if (!barycentrics(tri, s, d, r, u, v)) return false;
    hits->hitDistance[lane] = t;
    hits->hitPrimitive[lane] = prim;
    hits->barycentrics[0][lane] = float(1.0 - u - v);
    hits->barycentrics[1][lane] = float(u);
    hits->barycentrics[2][lane] = float(v);
    hits->hitId[lane] = prim->wideId();
    hits->hitFlag[lane] = 1;
    return true;
}

uint8_t hitTriangleLanes(const TriangleSetup& tri, GenericPrimitive* prim, const RayBunch* rays, HitBunch* hits,
                         const double* tmin, const double* tmax, const uint8_t* lanes, size_t count) {
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i) {
        // lanes holds lane numbers. count entries of it are tested.
        const int lane = lanes[i];
        if (prim->wideId() == rays->skipId[lane]) continue;
        if (hitTriangleLane(tri, prim, rays, hits, lane, tmin[lane], tmax[i])) any = 1;
    }
    return any;
}

namespace {

// True when da and db lie strictly on opposite sides of the plane. Signs are
// compared, never the product, which can underflow to 0 for tiny distances.
inline bool crosses(float da, float db) { return (da < 0.0f && db > 0.0f) || (da > 0.0f && db < 0.0f); }

} // namespace

void splitTriangleBounds(int axis, float x, const Vector* const p[3], StaticBox* left, StaticBox* right) {
    *left = StaticBox();
    *right = StaticBox();
    float dist[3];
    for (int k = 0; k < 3; ++k) {
        // A vertex with dist <= 0 joins left and one with dist >= 0 joins right, so a vertex on
        // the plane joins both.
        dist[k] = axisOf(*p[k], axis) - x;
        if (!(dist[k] > 0.0f)) left->expand(*p[k]);
        if (!(dist[k] < 0.0f)) right->expand(*p[k]);
    }
    static const int edges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
    for (const auto& e : edges) {
        const float da = dist[e[0]], db = dist[e[1]];
        if (!crosses(da, db)) continue;
        // f is the fraction from the first corner to the second at which the edge meets the plane.
        // For example, da = -1, db = 3 gives f = 0.25.
        const float f = -da / (db - da);
        const Vector q = *p[e[0]] + (*p[e[1]] - *p[e[0]]) * f;
        left->expand(q);
        right->expand(q);
    }
    // Pinning the axis bound to x removes the rounding of the crossing points. It also gives an
    // empty side its x bound.
    axisOf(left->pmax, axis) = x;
    axisOf(right->pmin, axis) = x;
}

void splitTriangleBounds(int axis, float x, const Vector p[3], StaticBox* left, StaticBox* right) {
    const Vector* const ptr[3] = {&p[0], &p[1], &p[2]};
    splitTriangleBounds(axis, x, ptr, left, right);
}

void splitMovingTriangleBounds(int axis, float x, const Vector* const base[3], const Vector* const rate[3], float t0,
                               float t1, MovingBox* left, MovingBox* right) {
    *left = MovingBox();
    *right = MovingBox();
    // For example, axis 5 clips the y coordinate (5 & 3 = 1) of the rates (5 >> 2 = 1).
    const int c = axis & 3;
    const bool rates = (axis >> 2) != 0;
    auto join = [&](MovingBox* side, const Vector& b, const Vector& r) {
        side->first.expand(b);
        side->second.expand(r);
        side->t0 = t0;
        side->t1 = t1;
    };
    float dist[3];
    for (int k = 0; k < 3; ++k) {
        dist[k] = axisOf(rates ? *rate[k] : *base[k], c) - x;
        if (!(dist[k] > 0.0f)) join(left, *base[k], *rate[k]);
        if (!(dist[k] < 0.0f)) join(right, *base[k], *rate[k]);
    }
    static const int edges[3][2] = {{0, 1}, {1, 2}, {2, 0}};
    for (const auto& e : edges) {
        const float da = dist[e[0]], db = dist[e[1]];
        if (!crosses(da, db)) continue;
        const float f = -da / (db - da);
        // Base and rate are interpolated with the same f, so each crossing stays one
        // six-dimensional point.
        const Vector b = *base[e[0]] + (*base[e[1]] - *base[e[0]]) * f;
        const Vector r = *rate[e[0]] + (*rate[e[1]] - *rate[e[0]]) * f;
        join(left, b, r);
        join(right, b, r);
    }
    // Only the clipped set has its axis bound pinned to x. The other set keeps the bounds of the
    // points it received.
    StaticBox& l = rates ? left->second : left->first;
    StaticBox& rr = rates ? right->second : right->first;
    axisOf(l.pmax, c) = x;
    axisOf(rr.pmin, c) = x;
}

void splitMovingTriangleBounds(int axis, float x, const Vector base[3], const Vector rate[3], float t0, float t1,
                               MovingBox* left, MovingBox* right) {
    const Vector* const b[3] = {&base[0], &base[1], &base[2]};
    const Vector* const r[3] = {&rate[0], &rate[1], &rate[2]};
    splitMovingTriangleBounds(axis, x, b, r, t0, t1, left, right);
}

MovingBox movingTriangleBox(const Vector* const base[3], const Vector* const rate[3], float t0, float t1) {
    MovingBox box;
    box.t0 = t0;
    box.t1 = t1;
    for (int k = 0; k < 3; ++k) {
        box.first.expand(*base[k]);
        box.second.expand(*rate[k]);
    }
    return box;
}

} // namespace ZkUtils

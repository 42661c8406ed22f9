// Arithmetic every triangle kind shares: the ray and bunch hit tests, the
// geometric normal and the clipping of triangle bounds at a plane.
//
// Edges and the normal are formed in single precision; the products that
// decide a hit (determinant, distance numerator, barycentrics) in double
// precision from them, with the ray origin unrounded. Edges and corners
// belong to the triangle; a hit exactly at tmin or tmax does not.
#pragma once

#include "render_geometry/core/primitive.h"

namespace ZkUtils {

// A triangle prepared for the hit tests: its first vertex, edges and normal.
struct TriangleSetup {
    Vector p0, e1, e2;
    double n[3];

    TriangleSetup(const Vector& a, const Vector& b, const Vector& c);
};

// The single-ray test of a triangle that is already known not to be skipped
// (skip id, time interval): 1 and the record's hit fields written on a hit
// strictly inside (tmin, tmax); the stored hit distance is not consulted.
// Flags bit 0 or 1 reject faces whose normal points along the ray.
int hitTriangle(const TriangleSetup& tri, GenericPrimitive* prim, RayRecord* ray);

// The bunch test of one lane against bounds (tmin, tmax), nearer than the
// lane's stored hit: true and the lane's hit fields written on a hit. Bunch
// lanes carry no flags (no back-face rejection).
bool hitTriangleLane(const TriangleSetup& tri, GenericPrimitive* prim, const RayBunch* rays, HitBunch* hits,
                     int lane, double tmin, double tmax);

// The bunch test of a triangle that stays put: every listed lane whose skip
// id is not prim's is tested with hitTriangleLane. 1 when any lane was hit.
uint8_t hitTriangleLanes(const TriangleSetup& tri, GenericPrimitive* prim, const RayBunch* rays, HitBunch* hits,
                         const double* tmin, const double* tmax, const uint8_t* lanes, size_t count);

// The same for a moving triangle: a lane that is not skipped is tested only
// when `covers(time)` at its own time, against `setupAt(time)`.
template <class Covers, class SetupAt>
uint8_t hitMovingTriangleLanes(GenericPrimitive* prim, const RayBunch* rays, HitBunch* hits, const double* tmin,
                               const double* tmax, const uint8_t* lanes, size_t count, Covers covers,
                               SetupAt setupAt) {
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i) {
        const int lane = lanes[i];
        if (prim->wideId() == rays->skipId[lane]) continue;
        const float time = rays->time[lane];
        if (!covers(time)) continue;
        if (hitTriangleLane(setupAt(time), prim, rays, hits, lane, tmin[lane], tmax[i])) any = 1;
    }
    return any;
}

// (p1 - p0) x (p2 - p0) in single precision, not normalised.
inline Vector triangleNormal(const Vector& p0, const Vector& p1, const Vector& p2) {
    return cross(p1 - p0, p2 - p0);
}

// The corners of a leaf that keeps no vertices of its own (a grid's cell, a
// mesh owner's face), fetched once per operation.
struct TriangleCorners {
    const Vector* p[3];

    Vector normal() const { return triangleNormal(*p[0], *p[1], *p[2]); }
    TriangleSetup setup() const { return TriangleSetup(*p[0], *p[1], *p[2]); }
    StaticBox box() const {
        StaticBox out;
        for (const Vector* v : p) out.expand(*v);
        return out;
    }
};

// Bounds of the parts of triangle p[0..2] up to x (left) and from x on
// (right) on `axis`; a vertex on the plane joins both. A side that receives
// nothing stays empty except for its bound on the axis, which is x.
void splitTriangleBounds(int axis, float x, const Vector* const p[3], StaticBox* left, StaticBox* right);
void splitTriangleBounds(int axis, float x, const Vector p[3], StaticBox* left, StaticBox* right);

// The same for a moving triangle taken as a six-dimensional triangle of
// (base k, rate k): axis & 3 the coordinate, axis >> 2 the set clipped (0
// base positions, 1 rates). A side that receives a point gets [t0, t1].
void splitMovingTriangleBounds(int axis, float x, const Vector* const base[3], const Vector* const rate[3], float t0,
                               float t1, MovingBox* left, MovingBox* right);
void splitMovingTriangleBounds(int axis, float x, const Vector base[3], const Vector rate[3], float t0, float t1,
                               MovingBox* left, MovingBox* right);

// The moving box {t0, t1, box of base positions, box of rates}.
MovingBox movingTriangleBox(const Vector* const base[3], const Vector* const rate[3], float t0, float t1);

} // namespace ZkUtils

// Arithmetic every triangle kind shares: the ray and bunch hit tests, the
// geometric normal and the clipping of triangle bounds at a plane.
//
// Edges and the normal are formed in single precision; the products that
// decide a hit (determinant, distance numerator, barycentrics) in double
// precision from them, with the ray origin unrounded. Edges and corners
// belong to the triangle; a hit exactly at tmin or tmax does not.
#pragma once

#include "render_geometry/primitive.h"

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

// (p1 - p0) x (p2 - p0) in single precision, not normalised.
inline Vector triangleNormal(const Vector& p0, const Vector& p1, const Vector& p2) {
    return cross(p1 - p0, p2 - p0);
}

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

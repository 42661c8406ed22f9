// Small geometric operations shared by the displaced primitives: barycentric
// coordinates of points in triangles and in hit grid cells, the shading
// normal of a displaced surface by central differences of the displacement,
// and the clamped weights of a root-triangle point inside a piece.
//
// Root barycentric points are (w0, u, v) with w0 = 1 - u - v: the weights of
// the root triangle's corners; u and v are the independent coordinates.
#pragma once

#include "foundation/core/vecmath.h"
#include "render_geometry/core/primitive.h"

namespace ZkUtils {

// Least-squares coefficients (s, t) with x ~ s*a + t*b (double precision);
// (0, 0) when a and b are (nearly) parallel.
void planeCoordinates(const Vector& a, const Vector& b, const Vector& x, float out[2]);

// Weights of `point` in triangle p0, p1, p2 (not clamped: outside points get
// negative weights); (1, 0, 0) for a degenerate triangle.
Vector& pointBarycentric(Vector& out, const float triangle[9], const Vector& point);
Vector& pointBarycentric(Vector& out, const Vector* const corners[3], const Vector& point);

// Weights of `point` in the triangle `hit` stands for at `time`: the cell of
// a grid triangle (the grid's vertices at that time for a moving one), or the
// triangle itself for the other triangle kinds of this library.
Vector& hitPointBarycentric(Vector& out, GenericPrimitive* hit, const Vector& point, float time, bool moving);

// Weights of root point q inside the piece whose corners have the root
// coordinates c0, c1, c2 (only u and v are read). (1, 0, 0) for a piece
// whose footprint is degenerate (|det| < 1e-6); a point beyond the edge c1 c2
// is moved onto that edge.
void clampedPlaneBarycentric(const float corners[9], const Vector& q, Vector& out);

// The displacement the central differences read at (u, v) shifted by a root
// offset, at an undisplaced world point.
struct DisplacementProbe {
    virtual ~DisplacementProbe() = default;
    virtual Vector displacement(float u, float v, const Vector& point) = 0;
};

// Shading normal of the displaced surface over triangle p0, p1, p2 (the root
// triangle) at root point b by central differences of step h along two
// tangents of the base normal N; N is normalised in place. The result is not
// normalised (4h^2 N for an undisplaced flat triangle). When the frame of the
// triangle's edges and N is singular the answer is the (normalised) base
// normal: the probe is never asked at coordinates that are not numbers.
Vector normalByCentralDifferences(const float triangle[9], Vector& N, const Vector& b, float h,
                                  DisplacementProbe& probe);

} // namespace ZkUtils

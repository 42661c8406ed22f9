/*
 * Barycentric and normal helpers for displaced geometry. Points are located on triangles by
 * least-squares plane coordinates in double precision, whether the corners come as pointers, as
 * nine-float arrays or from the vertices of a hit primitive. clampedPlaneBarycentric instead works
 * in the y-z components of barycentric triples. normalByCentralDifferences estimates a displaced
 * normal by sampling a DisplacementProbe at four points around a root position and crossing the
 * two displaced tangents.
 */
#include "render_geometry/displaced/displaced_surface.h"

#include "render_geometry/triangles/grid.h"
#include "render_geometry/core/normalize.h"
#include "render_geometry/triangles/triangles.h"

#include <cmath>

namespace ZkUtils {

// Solves x ≈ s·a + t·b by least squares through the 2×2 Gram system. Example a=(1,0,0), b=(0,1,0),
// x=(2,3,5): G=1 gives (2,3), and the part of x off the plane is ignored. A near-zero or NaN
// determinant gives (0,0).
void planeCoordinates(const Vector& a, const Vector& b, const Vector& x, float out[2]) {
    const double aa = double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z;
    const double bb = double(b.x) * b.x + double(b.y) * b.y + double(b.z) * b.z;
    const double ab = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    const double xa = double(x.x) * a.x + double(x.y) * a.y + double(x.z) * a.z;
    const double xb = double(x.x) * b.x + double(x.y) * b.y + double(x.z) * b.z;
    const double G = aa * bb - ab * ab;
    if (!(std::fabs(G) >= 1e-12)) {
        out[0] = out[1] = 0.0f;
        return;
    }
    out[0] = float((xa * bb - xb * ab) / G);
    out[1] = float((xb * aa - xa * ab) / G);
}

// Gives barycentrics (1-s-t, s, t) from the edges out of c[0]; a degenerate triangle gives
// (1,0,0).
Vector& pointBarycentric(Vector& out, const Vector* const c[3], const Vector& point) {
    float st[2];
    planeCoordinates(*c[1] - *c[0], *c[2] - *c[0], point - *c[0], st);
    out = Vector(1.0f - st[0] - st[1], st[0], st[1]);
    return out;
}

Vector& pointBarycentric(Vector& out, const float t[9], const Vector& point) {
    const Vector p[3] = {Vector(t[0], t[1], t[2]), Vector(t[3], t[4], t[5]), Vector(t[6], t[7], t[8])};
    const Vector* c[3] = {&p[0], &p[1], &p[2]};
    return pointBarycentric(out, c, point);
}

Vector& hitPointBarycentric(Vector& out, GenericPrimitive* hit, const Vector& point, float time, bool moving) {
    // Picks the hit's vertices by type: moving kinds are evaluated at time, and static kinds are
    // read directly. Any other combination of type and moving answers (1,0,0).
    const int type = hit->getType();
    if (moving && type == PRIM_MOVING_GRID_TRIANGLE) {
        const MovingGridTriangle* t = static_cast<const MovingGridTriangle*>(hit);
        int v[3];
        t->grid()->getCellVertices(t->cell(), v);
        const Vector p[3] = {t->grid()->vertexAt(v[0], time), t->grid()->vertexAt(v[1], time),
                             t->grid()->vertexAt(v[2], time)};
        const Vector* c[3] = {&p[0], &p[1], &p[2]};
        return pointBarycentric(out, c, point);
    }
    if (moving && type == PRIM_MOVING_TRIANGLE) {
        const MovingTriangle* t = static_cast<const MovingTriangle*>(hit);
        const Vector p[3] = {t->vertexAt(0, time), t->vertexAt(1, time), t->vertexAt(2, time)};
        const Vector* c[3] = {&p[0], &p[1], &p[2]};
        return pointBarycentric(out, c, point);
    }
    if (!moving && type == PRIM_STATIC_GRID_TRIANGLE) {
        const StaticGridTriangle* t = static_cast<const StaticGridTriangle*>(hit);
        Vector* v[3];
        t->grid()->getCellVertexPointers(t->cell(), v);
        const Vector* c[3] = {v[0], v[1], v[2]};
        return pointBarycentric(out, c, point);
    }
    if (!moving && type == StaticTriangle::kTypeId) {
        const StaticTriangle* t = static_cast<const StaticTriangle*>(hit);
        const Vector* c[3] = {&t->p[0], &t->p[1], &t->p[2]};
        return pointBarycentric(out, c, point);
    }
    out = Vector(1.0f, 0.0f, 0.0f); // a kind without triangle vertices
    return out;
}

void clampedPlaneBarycentric(const float c[9], const Vector& q, Vector& out) {
    // Uses only components 1 and 2 of each corner and of q. Points beyond the edge opposite corner
    // 0 are moved onto it, with beta capped at 1. Example corners (0,0),(1,0),(0,1) and
    // q=(0.8,0.6): beta=0.8 and gamma=0.6 give a first weight of -0.4, so the answer is
    // (0,0.8,0.2).
    const float u0 = c[1], v0 = c[2], u1 = c[4], v1 = c[5], u2 = c[7], v2 = c[8];
    const float det = (v2 - v0) * (u1 - u0) - (v1 - v0) * (u2 - u0);
    if (!(std::fabs(det) >= 1e-6f)) {
        out = Vector(1.0f, 0.0f, 0.0f);
        return;
    }
    float beta = ((q.y - u0) * (v2 - v0) - (q.z - v0) * (u2 - u0)) / det;
    const float gamma = ((q.z - v0) * (u1 - u0) - (q.y - u0) * (v1 - v0)) / det;
    if (1.0f - beta - gamma < 0.0f) {
        if (beta > 1.0f) beta = 1.0f;
        out = Vector(0.0f, beta, 1.0f - beta);
        return;
    }
    out = Vector(1.0f - beta - gamma, beta, gamma);
}

Vector normalByCentralDifferences(const float t[9], Vector& N, const Vector& b, float h, DisplacementProbe& probe) {
    // Normalizes N in place and builds an orthonormal tangent pair T, S around it. Steps of length
    // h along each become root barycentric shifts through the inverse of [e1 e2 N]; the probe is
    // sampled on both sides, and the two central-difference tangents are crossed. The result is
    // not normalized, and any degenerate step returns the normalized N.
    const Vector p0(t[0], t[1], t[2]), p1(t[3], t[4], t[5]), p2(t[6], t[7], t[8]);
    const Vector e1 = p1 - p0, e2 = p2 - p0;
    const Vector P = p0 * b.x + p1 * b.y + p2 * b.z;
    N = normalizeVector(N);

    // Two tangents of N; a zero normal has none, and neither does a frame
    // whose inverse is singular: both answer the base normal.
    const float xz = N.z * N.z + N.x * N.x, xy = N.y * N.y + N.x * N.x;
    Vector T;
    // Uses whichever of N's x-z and x-y component pairs is larger, so the tangent's length stays
    // away from zero.
    if (xz > xy) {
        const float l = std::sqrt(xz);
        T = Vector(-N.z, 0.0f, N.x) * (1.0f / l);
    } else {
        if (!(xy > 0.0f)) return N;
        const float l = std::sqrt(xy);
        T = Vector(N.y, -N.x, 0.0f) * (1.0f / l);
    }
    Vector S = cross(N, T);
    const float sl = length(S);
    if (!(sl > 0.0f)) return N;
    S = S * (1.0f / sl);

    // Inverse of the frame [e1 e2 N] (columns), rows r0 and r1 give the
    // coefficients of an offset on e1 and e2.
    const double a[3][3] = {{e1.x, e2.x, N.x}, {e1.y, e2.y, N.y}, {e1.z, e2.z, N.z}};
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-30) return N;
    const double r = 1.0 / det;
    const double i00 = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) * r;
    const double i01 = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * r;
    const double i02 = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * r;
    const double i10 = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) * r;
    const double i11 = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * r;
    const double i12 = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * r;
    auto coefficients = [&](const Vector& x, float& cu, float& cv) {
        cu = float(i00 * x.x + i01 * x.y + i02 * x.z);
        cv = float(i10 * x.x + i11 * x.y + i12 * x.z);
    };
    float tu, tv, su, sv;
    const Vector hT = T * h, hS = S * h;
    coefficients(hT, tu, tv);
    coefficients(hS, su, sv);
    if (!std::isfinite(tu) || !std::isfinite(tv) || !std::isfinite(su) || !std::isfinite(sv)) return N;

    const Vector D1 = probe.displacement(b.y - tu, b.z - tv, P - hT);
    const Vector D2 = probe.displacement(b.y + tu, b.z + tv, P + hT);
    const Vector D3 = probe.displacement(b.y - su, b.z - sv, P - hS);
    const Vector D4 = probe.displacement(b.y + su, b.z + sv, P + hS);
    const Vector dT = D2 - D1, dS = D4 - D3;
    // Each tangent is the undisplaced step 2h plus the displacement difference, with x and y
    // applied along the root edges and z along N.
    const Vector WT = T * (2.0f * h) + e1 * dT.x + e2 * dT.y + N * dT.z;
    const Vector WS = S * (2.0f * h) + e1 * dS.x + e2 * dS.y + N * dS.z;
    return cross(WT, WS);
}

} // namespace ZkUtils

/*
 * Two leaf triangles that answer the same primitive queries. MovingTriangle keeps its corners at
 * t0 with per-unit-time velocities set by init, rebuilds them at each ray's time through vertexAt
 * for normals and hits, and rejects rays outside [t0, t1). Its bounds come from rateFormBox and
 * splitRateFormTriangle as bases extrapolated to time 0, widened by their rounding margin, plus
 * rates. StaticTriangle works from its fixed corners p, and both hand a TriangleSetup of the
 * current corners to hitTriangle or hitTriangleLanes.
 */
#include "render_geometry/triangles/triangles.h"

#include "render_geometry/core/triangle_math.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ZkUtils {

void MovingTriangle::init(const Vector startPos[3], const Vector endPos[3], float timeStart, float timeEnd) {
    for (int k = 0; k < 3; ++k) start[k] = startPos[k];
    // Equal times, a NaN time (caught by isfinite) or a span that overflows, such as -FLT_MAX to
    // FLT_MAX, all take the still path, so the division below never sees a zero, infinite or NaN
    // span.
    if (!(timeEnd != timeStart) || !std::isfinite(timeEnd - timeStart)) {
        // No interval to move over: a still triangle, hit at any time.
        t0 = -FLT_MAX;
        t1 = FLT_MAX;
        for (int k = 0; k < 3; ++k) velocity[k] = Vector(0, 0, 0);
        return;
    }
    t0 = timeStart;
    t1 = timeEnd;
    // Velocity is the whole move divided by the span: start x 1, end x 3 and times 2 to 6 give r
    // 0.25 and velocity 0.5, so vertexAt(k, 4) is 1 + 0.5 * 2 = 2.
    const float r = 1.0f / (timeEnd - timeStart);
    for (int k = 0; k < 3; ++k) velocity[k] = (endPos[k] - startPos[k]) * r;
}

Vector& MovingTriangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    const float time = rays->time[lane];
    out = triangleNormal(vertexAt(0, time), vertexAt(1, time), vertexAt(2, time));
    return out;
}

Vector& MovingTriangle::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = triangleNormal(vertexAt(0, ray->time), vertexAt(1, ray->time), vertexAt(2, ray->time));
    return out;
}

int MovingTriangle::intersect(RayRecord* ray) {
    // Both the skip id check and the time window reject the ray before any corner is computed.
    if (wideId() == ray->skipId || !coversTime(ray->time)) return 0;
    const float time = ray->time;
    return hitTriangle(TriangleSetup(vertexAt(0, time), vertexAt(1, time), vertexAt(2, time)), this, ray);
}

namespace {

// The still triangle's t0 of -FLT_MAX maps to 0, so its base equals its start and no huge product
// enters the bounds.
float timeOrigin(float t0) { return t0 == -FLT_MAX ? 0.0f : t0; }

// Rounding margin of extrapolating start + rate * (t - t0) to time 0 and
// evaluating it again, in single precision.
float rateFormMargin(const Vector& start, const Vector& moved) {
    // Example: start (10, 0, 0) and moved (2, 0, 0) give 4 * FLT_EPSILON * 12, about 5.7e-6.
    return 4.0f * FLT_EPSILON *
           (std::max({std::fabs(start.x), std::fabs(start.y), std::fabs(start.z)}) +
            std::max({std::fabs(moved.x), std::fabs(moved.y), std::fabs(moved.z)}));
}

void widen(StaticBox& box, float e, int keepAxis, bool keepMax, bool keepMin) {
    if (box.isEmpty()) return;
    for (int c = 0; c < 3; ++c) {
        if (!(keepMin && c == keepAxis)) axisOf(box.pmin, c) -= e;
        if (!(keepMax && c == keepAxis)) axisOf(box.pmax, c) += e;
    }
}

} // namespace

MovingBox rateFormBox(const Vector* start, const Vector* rate, int n, float t0, float t1) {
    MovingBox box;
    box.t0 = t0;
    box.t1 = t1;
    for (int k = 0; k < n; ++k) {
        // Base is the position at time 0: start (5, 0, 0) at t0 2 with rate (1, 0, 0) gives base
        // (3, 0, 0), and at t 4 base + 4 * rate is (7, 0, 0), the same as start + rate * (4 - 2).
        const Vector moved = rate[k] * timeOrigin(t0);
        const Vector base = start[k] - moved;
        const float e = rateFormMargin(start[k], moved);
        box.first.expand(base - Vector(e, e, e));
        box.first.expand(base + Vector(e, e, e));
        box.second.expand(rate[k]);
    }
    return box;
}

void MovingTriangle::getBBox(MovingBox& out) { out = rateFormBox(start, velocity, 3, t0, t1); }

void MovingTriangle::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    splitRateFormTriangle(start, velocity, t0, t1, axis, position, left, right);
}

void splitRateFormTriangle(const Vector start[3], const Vector velocity[3], float t0, float t1, int axis,
                           float position, MovingBox* left, MovingBox* right) {
    // The six-dimensional triangle of (base at time 0, rate) is clipped, then
    // each side is widened by the rounding margin of the base positions (but
    // not across the clipping plane).
    Vector base[3];
    // One margin, the largest of the three vertices, widens both halves.
    float e = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const Vector moved = velocity[k] * timeOrigin(t0);
        base[k] = start[k] - moved;
        e = std::max(e, rateFormMargin(start[k], moved));
    }
    splitMovingTriangleBounds(axis, position, base, velocity, t0, t1, left, right);
    // An axis below 4 cuts the base positions, so only then does the cut side stay unwidened; axis
    // & 3 picks the component.
    const bool clipsBase = (axis >> 2) == 0;
    widen(left->first, e, axis & 3, clipsBase, false);
    widen(right->first, e, axis & 3, false, clipsBase);
}

uint8_t MovingTriangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                       const uint8_t* lanes, size_t count) {
    return hitMovingTriangleLanes(
        this, rays, hits, tmin, tmax, lanes, count, [&](float time) { return coversTime(time); },
        [&](float time) { return TriangleSetup(vertexAt(0, time), vertexAt(1, time), vertexAt(2, time)); });
}

Vector& StaticTriangle::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    out = triangleNormal(p[0], p[1], p[2]);
    return out;
}

Vector& StaticTriangle::getGeomNormal(Vector& out, const RayRecord*) {
    out = triangleNormal(p[0], p[1], p[2]);
    return out;
}

int StaticTriangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    return hitTriangle(TriangleSetup(p[0], p[1], p[2]), this, ray);
}

void StaticTriangle::getBBox(StaticBox& out) {
    out = StaticBox();
    for (const Vector& v : p) out.expand(v);
}

void StaticTriangle::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    splitTriangleBounds(axis, position, p, left, right);
}

uint8_t StaticTriangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                       const uint8_t* lanes, size_t count) {
    // One setup serves every lane, since the corners do not depend on time.
    return hitTriangleLanes(TriangleSetup(p[0], p[1], p[2]), this, rays, hits, tmin, tmax, lanes, count);
}

} // namespace ZkUtils

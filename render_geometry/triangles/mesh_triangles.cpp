/*
 * Answers ray, normal and bounds queries for mesh triangles by asking the MeshOwner for the face's
 * vertices on each call. Static triangles go through cornersOf to build setup, normal and box.
 * Moving triangles go through MovingFace, which holds start and end vertex pointers and blends
 * them linearly by the ray's time. Batched calls fetch vertices once and reuse them for all lanes.
 */
#include "render_geometry/triangles/mesh_triangles.h"

#include "render_geometry/core/triangle_math.h"

namespace ZkUtils {

namespace {

TriangleCorners cornersOf(const StaticMeshTriangle* t) {
    TriangleCorners c;
    // The owner writes the face's three vertex pointers straight into c.p.
    t->meshOwner()->getFaceVertices(t->face(), c.p);
    return c;
}

struct MovingFace {
    const Vector* s[3];
    const Vector* e[3];
    explicit MovingFace(const MovingMeshTriangle* t) { t->meshOwner()->getMovingFaceVertices(t->face(), s, e); }
    // Time is a fraction between the endpoints: start (0,0,0), end (4,0,0) and time 0.25 give
    // (1,0,0).
    Vector at(int k, float time) const { return *s[k] + (*e[k] - *s[k]) * time; }
    TriangleSetup setupAt(float time) const { return TriangleSetup(at(0, time), at(1, time), at(2, time)); }
};

// The span is half-open, so time == t1 cannot hit.
bool covers(const MeshOwner* o, float time) { return o->t0 <= time && time < o->t1; }

} // namespace

Vector& StaticMeshTriangle::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    out = cornersOf(this).normal();
    return out;
}

Vector& StaticMeshTriangle::getGeomNormal(Vector& out, const RayRecord*) {
    out = cornersOf(this).normal();
    return out;
}

int StaticMeshTriangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0; // before the owner is asked
    return hitTriangle(cornersOf(this).setup(), this, ray);
}

void StaticMeshTriangle::getBBox(StaticBox& out) { out = cornersOf(this).box(); }

void StaticMeshTriangle::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    splitTriangleBounds(axis, position, cornersOf(this).p, left, right);
}

uint8_t StaticMeshTriangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                           const double* tmax, const uint8_t* lanes, size_t count) {
    // The owner is asked once per call.
    return hitTriangleLanes(cornersOf(this).setup(), this, rays, hits, tmin, tmax, lanes, count);
}

Vector& MovingMeshTriangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    const MovingFace f(this);
    const float t = rays->time[lane];
    out = triangleNormal(f.at(0, t), f.at(1, t), f.at(2, t));
    return out;
}

Vector& MovingMeshTriangle::getGeomNormal(Vector& out, const RayRecord* ray) {
    const MovingFace f(this);
    const float t = ray->time;
    out = triangleNormal(f.at(0, t), f.at(1, t), f.at(2, t));
    return out;
}

int MovingMeshTriangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    // Coverage is checked before MovingFace, so rejected times never query the owner.
    if (!covers(meshOwner(), ray->time)) return 0;
    const MovingFace f(this);
    return hitTriangle(f.setupAt(ray->time), this, ray);
}

void MovingMeshTriangle::getBBox(MovingBox& out) {
    const MovingFace f(this);
    // The end - start rates live in local diff, and d points into it, so they are valid only
    // during this call.
    Vector diff[3];
    const Vector* d[3];
    for (int k = 0; k < 3; ++k) {
        diff[k] = *f.e[k] - *f.s[k];
        d[k] = &diff[k];
    }
    // The box spans start + rate * t over the owner's t0..t1.
    out = movingTriangleBox(f.s, d, meshOwner()->t0, meshOwner()->t1);
}

void MovingMeshTriangle::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    const MovingFace f(this);
    Vector diff[3];
    const Vector* d[3];
    for (int k = 0; k < 3; ++k) {
        diff[k] = *f.e[k] - *f.s[k];
        d[k] = &diff[k];
    }
    splitMovingTriangleBounds(axis, position, f.s, d, meshOwner()->t0, meshOwner()->t1, left, right);
}

uint8_t MovingMeshTriangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                           const double* tmax, const uint8_t* lanes, size_t count) {
    const MovingFace f(this); // once per call
    const MeshOwner* o = meshOwner();
    // Each lane's time is filtered by covers, and the setup is then built at that time from the
    // shared face.
    return hitMovingTriangleLanes(
        this, rays, hits, tmin, tmax, lanes, count, [&](float time) { return covers(o, time); },
        [&](float time) { return f.setupAt(time); });
}

} // namespace ZkUtils

/*
 * Ray intersection, normals and bounding boxes for analytic primitives: indexed and pointer
 * triangles, spheres, discs, rectangles, a plane and a box, several in a static and a time-moving
 * form. Each kind answers a single-ray intersect that writes the hit distance, primitive and id
 * into the RayRecord, and most also answer a bunch intersect that runs the same test per lane
 * through hitLanes. Moving kinds blend linearly between two end states by fraction(time), and
 * their boxes are in rate form, first + t * second. Normals read what a hit left behind (hit
 * distance, or the box's face word), so they are meaningful only after intersect reported a hit.
 * MovingBoxPrimitive::intersect reads invDirection and directionSigns, which prepareRayInverse
 * fills.
 */
#include "render_geometry/shapes/analytic_shapes.h"

#include "render_geometry/core/normalize.h"
#include "render_geometry/core/triangle_math.h"
#include "render_geometry/triangles/triangles.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ZkUtils {

namespace {

// f = 0 gives a and f = 1 gives b; values outside [0, 1] extrapolate. For example, lerp(2, 6,
// 0.25) = 3.
Vector lerp(const Vector& a, const Vector& b, float f) { return a * (1.0f - f) + b * f; }
float lerp(float a, float b, float f) { return a * (1.0f - f) + b * f; }

// Origin minus a point, in double precision.
inline void originOffset(const double o[3], const Vector& c, double out[3]) {
    out[0] = o[0] - c.x;
    out[1] = o[1] - c.y;
    out[2] = o[2] - c.z;
}

// Overwrites the stored hit without comparing; every caller has already checked the distance
// against the ray's bounds and its stored hit.
void writeHit(RayRecord* ray, GenericPrimitive* p, double t) {
    ray->hitDistance = t;
    ray->hitPrimitive = p;
    ray->hitId = p->wideId();
}

// The bunch form of writeHit. It also raises the lane's hitFlag.
void writeLane(HitBunch* hits, int lane, GenericPrimitive* p, double t) {
    hits->hitDistance[lane] = t;
    hits->hitPrimitive[lane] = p;
    hits->hitId[lane] = p->wideId();
    hits->hitFlag[lane] = 1;
}

// A ray as the analytic tests read it: origin (double), direction, bounds.
struct RayView {
    double o[3];
    float d[3];
    // stored is the nearest hit distance found so far; the tests reject roots beyond it so that a
    // nearer earlier hit survives.
    double tmin, tmax, stored;
    float time;
};

// A single ray carries its own bounds.
RayView viewOf(const RayRecord* r) {
    return {{r->origin[0], r->origin[1], r->origin[2]},
            {r->direction[0], r->direction[1], r->direction[2]},
            r->tmin,
            r->tmax,
            r->hitDistance,
            r->time};
}

// Bunch lanes take their bounds from the caller's arrays rather than from the bunch.
RayView viewOf(const RayBunch* rays, const HitBunch* hits, int lane, double tmin, double tmax) {
    return {{rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]},
            {rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]},
            tmin,
            tmax,
            hits->hitDistance[lane],
            rays->time[lane]};
}

// The bunch loop of every analytic kind: each listed lane whose skip id is
// not p's is tested with `hit(view, lane, t)`, which answers true with the
// distance t (and may fill the lane's extra hit words) on a hit; the hit is
// then written to the lane. 1 when any lane was hit.
template <class Hit>
uint8_t hitLanes(GenericPrimitive* p, const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                 const uint8_t* lanes, size_t count, Hit hit) {
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i) {
        const int lane = lanes[i];
        // A ray never hits the primitive whose id it carries as its skip id.
        if (p->wideId() == rays->skipId[lane]) continue;
        double t;
        if (!hit(viewOf(rays, hits, lane, tmin[lane], tmax[i]), lane, t)) continue;
        writeLane(hits, lane, p, t);
        any = 1;
    }
    return any;
}

// --- sphere -------------------------------------------------------------------------------

// Distance at which the ray meets the sphere, or a negative value. `strict`
// refuses a root equal to the stored hit distance.
double sphereRoot(const RayView& r, const Vector& c, float radius, bool strict) {
    // Solves a t^2 + b t + cc = 0 for |o - c + t d| = radius. Example: o = (0,0,-5), c = 0, d =
    // (0,0,1), radius 1 gives a = 1, b = -10, cc = 24, disc = 4 and roots 4 and 6.
    double oc[3];
    originOffset(r.o, c, oc); // far spheres keep the origin's precision
    const double a = double(r.d[0]) * r.d[0] + double(r.d[1]) * r.d[1] + double(r.d[2]) * r.d[2];
    const double b = 2.0 * (oc[0] * r.d[0] + oc[1] * r.d[1] + oc[2] * r.d[2]);
    const double cc = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - double(radius) * radius;
    const double disc = b * b - 4.0 * a * cc;
    // The negated comparisons also reject a NaN discriminant and a zero direction.
    if (!(disc >= 0.0) || !(a > 0.0)) return -1.0;
    const double sq = std::sqrt(disc);
    double tn = (-b - sq) / (2.0 * a), tf = (sq - b) / (2.0 * a);
    if (tn > tf) std::swap(tn, tf);
    auto beyondStored = [&](double t) { return strict ? !(t < r.stored) : t > r.stored; };
    // If the near root is already at or past tmax, or beyond the stored hit, the far root lies
    // farther still, so the ray misses.
    if (tn >= r.tmax || beyondStored(tn)) return -1.0;
    if (!(tf > r.tmin)) return -1.0;
    // An in-range near root wins. Otherwise the near root is behind tmin (for example, the origin
    // is inside the sphere) and the far root is tried. From the centre of a unit sphere with tmin
    // 0, the roots are -1 and 1, and the answer is 1.
    if (tn >= r.tmin) return tn;
    if (!(tf < r.tmax) || beyondStored(tf)) return -1.0;
    return tf;
}

// P - c at distance t, with the origin offset in double precision.
Vector sphereNormal(const double o[3], const float d[3], double t, const Vector& c) {
    double oc[3];
    originOffset(o, c, oc);
    return Vector(float(oc[0] + d[0] * t), float(oc[1] + d[1] * t), float(oc[2] + d[2] * t));
}

// Rate-form box of a sphere or disc whose centre and radius move linearly.
MovingBox movingBallBox(const Vector& c0, const Vector& c1, float r0, float r1, float t0, float t1) {
    // Extrapolates centre and radius back to time 0 so that bounds at time t are first + t *
    // second. Example: centre (0,0,0) at t0 = 1, (2,0,0) at t1 = 3, radius 1 throughout: v =
    // (1,0,0), c = (-1,0,0), first spans (-2,-1,-1) to (0,1,1), and at t = 2 the box is centred at
    // (1,0,0). Requires t1 != t0.
    MovingBox box;
    box.t0 = t0;
    box.t1 = t1;
    const float inv = 1.0f / (t1 - t0);
    const Vector v = (c1 - c0) * inv;
    const float rr = (r1 - r0) * inv;
    const Vector c = c0 - v * t0;
    const float r = r0 - rr * t0;
    box.first = StaticBox(c - Vector(r, r, r), c + Vector(r, r, r));
    // Rates of the box's own bounds; not reordered when the radius shrinks.
    box.second = StaticBox(v - Vector(rr, rr, rr), v + Vector(rr, rr, rr));
    return box;
}

// --- flat kinds -----------------------------------------------------------------------------

// Plane distance t = -(n . o + offset) / (n . d) with n . o summed in double.
bool planeDistance(const RayView& r, const Vector& n, double offset, double& t) {
    // det is the cosine-like term n.d; zero means the ray runs parallel to the plane. Example: n =
    // (0,0,1), offset -2 (the plane z = 2), o = 0, d = (0,0,1) gives t = 2.
    const float det = n.x * r.d[0] + n.y * r.d[1] + n.z * r.d[2];
    if (det == 0.0f || std::isnan(det)) return false;
    const double no = double(n.x) * r.o[0] + double(n.y) * r.o[1] + double(n.z) * r.o[2];
    t = -(no + offset) / double(det);
    // Rejects distances that overflowed to infinity or became NaN.
    return std::isfinite(t);
}

// P - c at distance t, origin part in double precision.
Vector pointFrom(const RayView& r, double t, const Vector& c) {
    double oc[3];
    originOffset(r.o, c, oc);
    return Vector(float(oc[0] + r.d[0] * t), float(oc[1] + r.d[1] * t), float(oc[2] + r.d[2] * t));
}

// tmin and tmax are exclusive, but a distance equal to the stored hit still passes.
bool inRange(const RayView& r, double t) { return t > r.tmin && t < r.tmax && !(t > r.stored); }

// Finds the plane crossing, then keeps it only if the point lies within the squared radius of the
// centre.
bool discHit(const RayView& r, const Vector& c, const Vector& n, double offset, float radius2, double& t) {
    if (!planeDistance(r, n, offset, t)) return false;
    const Vector q = pointFrom(r, t, c);
    if (dot(q, q) > radius2) return false;
    return inRange(r, t);
}

// The point is measured from O, the middle of one short edge: a runs along L in [0, length] and b
// runs along W within plus or minus halfWidth. fraction is a / length, so length 4 and a = 1 give
// 0.25; a zero length gives 0.
bool rectangleHit(const RayView& r, const RectangleEnd& e, double offset, double& t, float& fraction) {
    if (!planeDistance(r, e.N, offset, t)) return false;
    const Vector q = pointFrom(r, t, e.O);
    const float a = dot(q, e.L);
    if (!(a >= 0.0f && a <= e.length)) return false;
    const float b = dot(q, e.W);
    if (!(b >= -e.halfWidth && b <= e.halfWidth)) return false;
    if (!inRange(r, t)) return false;
    fraction = e.length > 0.0f ? a / e.length : 0.0f;
    return true;
}

void setHitWordFloatOf(int32_t& word, float f) { setHitWordFloat(word, f); }

} // namespace

// --- indexed triangle -------------------------------------------------------------------------

void StaticIndexedTriangle::vertices(Vector out[3]) const {
    // The owner keeps three indices per triangle id, and each index selects an xyz triple in a
    // flat vertex array. Id 2 reads indices 6, 7 and 8. The size_t casts keep 3*id from
    // overflowing int.
    const auto* o = static_cast<const IndexedTriangleOwner*>(owner);
    for (int k = 0; k < 3; ++k) {
        const float* v = o->vertices + 3 * size_t(o->indices[3 * size_t(id) + k]);
        out[k] = Vector(v[0], v[1], v[2]);
    }
}

// The normal does not depend on the ray; it is rebuilt from the owner's current vertices on each
// call.
Vector& StaticIndexedTriangle::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    Vector p[3];
    vertices(p);
    out = triangleNormal(p[0], p[1], p[2]);
    return out;
}

Vector& StaticIndexedTriangle::getGeomNormal(Vector& out, const RayRecord*) {
    Vector p[3];
    vertices(p);
    out = triangleNormal(p[0], p[1], p[2]);
    return out;
}

int StaticIndexedTriangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    Vector p[3];
    vertices(p);
    return hitTriangle(TriangleSetup(p[0], p[1], p[2]), this, ray);
}

void StaticIndexedTriangle::getBBox(StaticBox& out) {
    Vector p[3];
    vertices(p);
    // Starts from a default box and grows it to the three vertices.
    out = StaticBox();
    for (const Vector& v : p) out.expand(v);
}

void StaticIndexedTriangle::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    Vector p[3];
    vertices(p);
    splitTriangleBounds(axis, position, p, left, right);
}

// --- pointer triangle -------------------------------------------------------------------------

Vector MovingPointerTriangle::vertexAt(int k, float time) const {
    // Reads the vertices behind the start and end pointers at call time: time t0 gives start and
    // t1 gives end.
    return lerp(*start[k], *end[k], (time - t0) / (t1 - t0));
}

Vector& MovingPointerTriangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    const float t = rays->time[lane];
    out = triangleNormal(vertexAt(0, t), vertexAt(1, t), vertexAt(2, t));
    return out;
}

Vector& MovingPointerTriangle::getGeomNormal(Vector& out, const RayRecord* ray) {
    const float t = ray->time;
    out = triangleNormal(vertexAt(0, t), vertexAt(1, t), vertexAt(2, t));
    return out;
}

int MovingPointerTriangle::intersect(RayRecord* ray) {
    // Rays for which coversTime fails are not tested.
    if (wideId() == ray->skipId || !coversTime(ray->time)) return 0;
    const float t = ray->time;
    return hitTriangle(TriangleSetup(vertexAt(0, t), vertexAt(1, t), vertexAt(2, t)), this, ray);
}

// Rate form (the host reads first + t * second), widened for the rounding of
// the extrapolation to time 0.
void MovingPointerTriangle::getBBox(MovingBox& out) {
    Vector s[3], v[3];
    // Per-vertex velocity (end - start) / (t1 - t0). For example, start (0,0,0), end (2,0,0), t0
    // 0, t1 2 give (1,0,0).
    const float inv = 1.0f / (t1 - t0);
    for (int k = 0; k < 3; ++k) {
        s[k] = *start[k];
        v[k] = (*end[k] - *start[k]) * inv;
    }
    out = rateFormBox(s, v, 3, t0, t1);
}

void MovingPointerTriangle::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    Vector s[3], v[3];
    const float inv = 1.0f / (t1 - t0);
    for (int k = 0; k < 3; ++k) {
        s[k] = *start[k];
        v[k] = (*end[k] - *start[k]) * inv;
    }
    splitRateFormTriangle(s, v, t0, t1, axis, position, left, right);
}

// --- spheres ----------------------------------------------------------------------------------

Vector& StaticSphere::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    // Rebuilds the hit point from the lane's origin, direction and stored hit distance, so it
    // relies on a hit having been written to that lane.
    const double o[3] = {rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]};
    const float d[3] = {rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]};
    out = sphereNormal(o, d, hits->hitDistance[lane], centre);
    return out;
}

Vector& StaticSphere::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = sphereNormal(ray->origin, ray->direction, ray->hitDistance, centre);
    return out;
}

int StaticSphere::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    // Non-strict: a root equal to the stored hit distance can replace it.
    const double t = sphereRoot(viewOf(ray), centre, radius, false);
    if (t < 0.0) return 0;
    writeHit(ray, this, t);
    return 1;
}

void StaticSphere::getBBox(StaticBox& out) {
    out = StaticBox(centre - Vector(radius, radius, radius), centre + Vector(radius, radius, radius));
}

void StaticSphere::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    StaticBox whole;
    getBBox(whole);
    // rho is the radius of the circle where the split plane cuts the sphere, and 0 when the plane
    // is tangent or misses. The side holding the smaller cap gets a box running from the plane to
    // the sphere's extreme, within plus or minus rho on the other axes. The other side keeps the
    // whole box, cut at the plane. Example: centre 0, radius 2, x split at 1 gives right x in
    // [1,2] with y, z within 1.73, and left x in [-2,1] with y, z within 2.
    const float c = axisOf(centre, axis);
    const float delta = position - c;
    const float q = radius * radius - delta * delta;
    const float rho = q > 0.0f ? std::sqrt(q) : 0.0f;
    StaticBox cap(centre - Vector(rho, rho, rho), centre + Vector(rho, rho, rho));
    if (delta >= 0.0f) {
        axisOf(cap.pmin, axis) = position;
        axisOf(cap.pmax, axis) = c + radius;
        *right = cap;
        *left = whole;
        axisOf(left->pmax, axis) = position;
    } else {
        axisOf(cap.pmin, axis) = c - radius;
        axisOf(cap.pmax, axis) = position;
        *left = cap;
        *right = whole;
        axisOf(right->pmin, axis) = position;
    }
}

uint8_t StaticSphere::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                     const uint8_t* lanes, size_t count) {
    return hitLanes(this, rays, hits, tmin, tmax, lanes, count, [&](const RayView& r, int, double& t) {
        t = sphereRoot(r, centre, radius, false);
        return !(t < 0.0);
    });
}

void MovingSphere::init(const Vector& centre0, const Vector& centre1, float radius0, float radius1, float time0,
                        float time1) {
    c0 = centre0;
    c1 = centre1;
    r0 = radius0;
    r1 = radius1;
    t0 = time0;
    t1 = time1;
}

Vector& MovingSphere::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    const double o[3] = {rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]};
    const float d[3] = {rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]};
    // Only the centre is blended at the lane's time; the radius is not needed because the normal
    // is left unnormalised.
    out = sphereNormal(o, d, hits->hitDistance[lane], lerp(c0, c1, fraction(rays->time[lane])));
    return out;
}

Vector& MovingSphere::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = sphereNormal(ray->origin, ray->direction, ray->hitDistance, lerp(c0, c1, fraction(ray->time)));
    return out;
}

int MovingSphere::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId || !coversTime(ray->time)) return 0;
    const float f = fraction(ray->time);
    // The single-ray test is strict, refusing a root equal to the stored hit distance; the bunch
    // test below is not.
    const double t = sphereRoot(viewOf(ray), lerp(c0, c1, f), lerp(r0, r1, f), true);
    if (t < 0.0) return 0;
    writeHit(ray, this, t);
    return 1;
}

void MovingSphere::getBBox(MovingBox& out) { out = movingBallBox(c0, c1, r0, r1, t0, t1); }

void MovingSphere::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    movingBallBox(c0, c1, r0, r1, t0, t1).split(axis, position, left, right);
}

uint8_t MovingSphere::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                     const uint8_t* lanes, size_t count) {
    return hitLanes(this, rays, hits, tmin, tmax, lanes, count, [&](const RayView& r, int, double& t) {
        if (!coversTime(r.time)) return false;
        const float f = fraction(r.time);
        t = sphereRoot(r, lerp(c0, c1, f), lerp(r0, r1, f), false);
        return !(t < 0.0);
    });
}

// --- discs ----------------------------------------------------------------------------------------

void StaticDisc::init(const Vector& c, const Vector& n, float radius) {
    // offset makes n.p + offset zero on the disc's plane. The squared radius lets the hit test
    // skip a square root.
    centre = c;
    normal = normalizeVector(n);
    offset = -dot(normal, centre);
    radius2 = radius * radius;
}

Vector& StaticDisc::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    out = normal;
    return out;
}

Vector& StaticDisc::getGeomNormal(Vector& out, const RayRecord*) {
    out = normal;
    return out;
}

int StaticDisc::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    double t;
    if (!discHit(viewOf(ray), centre, normal, offset, radius2, t)) return 0;
    writeHit(ray, this, t);
    return 1;
}

void StaticDisc::getBBox(StaticBox& out) {
    // A cube of the radius around the centre, whatever the orientation of the normal.
    const float r = std::sqrt(radius2);
    out = StaticBox(centre - Vector(r, r, r), centre + Vector(r, r, r));
}

void StaticDisc::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    StaticBox b;
    getBBox(b);
    splitStaticBox(b, axis, position, left, right);
}

uint8_t StaticDisc::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                   const uint8_t* lanes, size_t count) {
    return hitLanes(this, rays, hits, tmin, tmax, lanes, count, [&](const RayView& r, int, double& t) {
        return discHit(r, centre, normal, offset, radius2, t);
    });
}

void MovingDisc::init(const Vector& centre0, const Vector& centre1, const Vector& normal0, const Vector& normal1,
                      float radius0, float radius1, float time0, float time1) {
    c0 = centre0;
    c1 = centre1;
    // The end normals are unit length; the blended normal is renormalised after each lerp because
    // a lerp of unit vectors is shorter.
    n0 = normalizeVector(normal0);
    n1 = normalizeVector(normal1);
    r0 = radius0;
    r1 = radius1;
    t0 = time0;
    t1 = time1;
}

Vector& MovingDisc::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    out = normalizeVector(lerp(n0, n1, fraction(rays->time[lane])));
    return out;
}

Vector& MovingDisc::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = normalizeVector(lerp(n0, n1, fraction(ray->time)));
    return out;
}

namespace {

bool movingDiscHit(const MovingDisc& m, const RayView& r, double& t) {
    // Blends normal, centre and radius at the ray's time, then recomputes the plane offset in
    // double from them.
    const float f = m.fraction(r.time);
    const Vector n = normalizeVector(lerp(m.n0, m.n1, f));
    const Vector c = lerp(m.c0, m.c1, f);
    const float radius = lerp(m.r0, m.r1, f);
    return discHit(r, c, n, -double(dot(n, c)), radius * radius, t);
}

} // namespace

int MovingDisc::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId || !coversTime(ray->time)) return 0;
    double t;
    if (!movingDiscHit(*this, viewOf(ray), t)) return 0;
    writeHit(ray, this, t);
    return 1;
}

// Bounds depend only on centre and radius, as for a sphere, so they cover the disc at any
// orientation.
void MovingDisc::getBBox(MovingBox& out) { out = movingBallBox(c0, c1, r0, r1, t0, t1); }

void MovingDisc::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    movingBallBox(c0, c1, r0, r1, t0, t1).split(axis, position, left, right);
}

uint8_t MovingDisc::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                   const uint8_t* lanes, size_t count) {
    return hitLanes(this, rays, hits, tmin, tmax, lanes, count, [&](const RayView& r, int, double& t) {
        return coversTime(r.time) && movingDiscHit(*this, r, t);
    });
}

// --- rectangles ---------------------------------------------------------------------------------

void RectangleEnd::build(const Vector& origin, const Vector& lengthDir, float len, const Vector& normalHint,
                         float half) {
    // Builds a frame: L along the length, W = L x hint across it, and N = W x L, which is the hint
    // with its component along L removed. Example: L = (1,0,0) with hint (0,0,1) gives W =
    // (0,-1,0) and N = (0,0,1).
    O = origin;
    length = len;
    halfWidth = half;
    // A near-zero length direction leaves every axis zero. planeDistance then sees det 0, so such
    // a rectangle is never hit.
    if (dot(lengthDir, lengthDir) < 1e-12f) {
        W = L = N = Vector(0, 0, 0);
        return;
    }
    const Vector n = normalizeVector(normalHint);
    L = normalizeVector(lengthDir);
    W = normalizeVector(cross(L, n));
    N = normalizeVector(cross(W, L));
}

void StaticRectangle::init(const Vector& origin, const Vector& lengthDir, float length, const Vector& normalHint,
                           float halfWidth) {
    r.build(origin, lengthDir, length, normalHint, halfWidth);
    offset = -dot(r.N, r.O);
}

Vector& StaticRectangle::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    out = r.N;
    return out;
}

Vector& StaticRectangle::getGeomNormal(Vector& out, const RayRecord*) {
    out = r.N;
    return out;
}

int StaticRectangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    double t;
    float fraction;
    if (!rectangleHit(viewOf(ray), r, offset, t, fraction)) return 0;
    writeHit(ray, this, t);
    // The first extra hit word receives the length fraction, stored through setHitWordFloat.
    setHitWordFloatOf(ray->extraHitWords[0], fraction);
    return 1;
}

namespace {

// Corners 0 and 1 lie on the edge through O, and corners 2 and 3 on the edge one length further
// along L.
void rectangleCorners(const RectangleEnd& e, Vector out[4]) {
    const Vector w = e.W * e.halfWidth, l = e.L * e.length;
    out[0] = e.O - w;
    out[1] = e.O + w;
    out[2] = e.O - w + l;
    out[3] = e.O + w + l;
}

} // namespace

void StaticRectangle::getBBox(StaticBox& out) {
    Vector c[4];
    rectangleCorners(r, c);
    out = StaticBox();
    for (const Vector& v : c) out.expand(v);
}

void StaticRectangle::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    StaticBox b;
    getBBox(b);
    splitStaticBox(b, axis, position, left, right);
}

uint8_t StaticRectangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                        const uint8_t* lanes, size_t count) {
    return hitLanes(this, rays, hits, tmin, tmax, lanes, count, [&](const RayView& view, int lane, double& t) {
        float fraction;
        if (!rectangleHit(view, r, offset, t, fraction)) return false;
        setHitWordFloatOf(hits->extraHitWords[0][lane], fraction);
        return true;
    });
}

void MovingRectangle::init(const Vector& origin0, const Vector& origin1, const Vector& lengthDir0,
                           const Vector& lengthDir1, float length0, float length1, const Vector& normalHint0,
                           const Vector& normalHint1, float halfWidth0, float halfWidth1, float time0, float time1) {
    t0 = time0;
    t1 = time1;
    e0.build(origin0, lengthDir0, length0, normalHint0, halfWidth0);
    e1.build(origin1, lengthDir1, length1, normalHint1, halfWidth1);
}

// Each axis is blended and renormalised on its own, so between the ends the frame need not stay
// orthogonal. Length and half-width blend linearly.
RectangleEnd MovingRectangle::at(float time) const {
    const float f = fraction(time);
    RectangleEnd e;
    e.N = normalizeVector(lerp(e0.N, e1.N, f));
    e.L = normalizeVector(lerp(e0.L, e1.L, f));
    e.W = normalizeVector(lerp(e0.W, e1.W, f));
    e.O = lerp(e0.O, e1.O, f);
    e.length = lerp(e0.length, e1.length, f);
    e.halfWidth = lerp(e0.halfWidth, e1.halfWidth, f);
    return e;
}

Vector& MovingRectangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    out = normalizeVector(lerp(e0.N, e1.N, fraction(rays->time[lane])));
    return out;
}

Vector& MovingRectangle::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = normalizeVector(lerp(e0.N, e1.N, fraction(ray->time)));
    return out;
}

int MovingRectangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId || !coversTime(ray->time)) return 0;
    const RectangleEnd e = at(ray->time);
    double t;
    float fraction;
    // The plane offset comes from the blended frame and is computed per ray in double.
    if (!rectangleHit(viewOf(ray), e, -double(dot(e.N, e.O)), t, fraction)) return 0;
    writeHit(ray, this, t);
    setHitWordFloatOf(ray->extraHitWords[0], fraction);
    return 1;
}

void MovingRectangle::getBBox(MovingBox& out) {
    // Corners at both ends, with a per-corner rate, form the rate-form box.
    Vector a[4], b[4], rate[4];
    rectangleCorners(e0, a);
    rectangleCorners(e1, b);
    const float inv = 1.0f / (t1 - t0);
    for (int k = 0; k < 4; ++k) rate[k] = (b[k] - a[k]) * inv;
    out = rateFormBox(a, rate, 4, t0, t1);
}

void MovingRectangle::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    MovingBox b;
    getBBox(b);
    b.split(axis, position, left, right);
}

uint8_t MovingRectangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                        const uint8_t* lanes, size_t count) {
    return hitLanes(this, rays, hits, tmin, tmax, lanes, count, [&](const RayView& view, int lane, double& t) {
        if (!coversTime(view.time)) return false;
        const RectangleEnd e = at(view.time);
        float fraction;
        if (!rectangleHit(view, e, -double(dot(e.N, e.O)), t, fraction)) return false;
        setHitWordFloatOf(hits->extraHitWords[0][lane], fraction);
        return true;
    });
}

// --- plane ---------------------------------------------------------------------------------------

Vector& StaticPlane::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    out = normal;
    return out;
}

Vector& StaticPlane::getGeomNormal(Vector& out, const RayRecord*) {
    out = normal;
    return out;
}

int StaticPlane::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    constexpr double kFar = 999999995904.0; // 1e12 in single precision
    // A crossing at kFar or beyond is never a hit, so the segment may end
    // there: an infinite tmax never meets a zero component of the normal.
    const double tmin = ray->tmin;
    // tmax is capped at kFar so that both ends of the segment stay finite.
    const double tmax = std::min(ray->tmax, kFar);
    if (!(tmax > tmin)) return 0;
    // Signed distance, scaled by the normal's length, from the plane through point to the ray's
    // position at t, summed in double.
    auto side = [&](double t) {
        double s = 0.0;
        for (int c = 0; c < 3; ++c)
            s += double(axisOf(normal, c)) * (ray->origin[c] + double(ray->direction[c]) * t - axisOf(point, c));
        return s;
    };
    const double s0 = side(tmin), s1 = side(tmax);
    // A hit needs a strict sign change between the segment's ends; a product within 1e-12 of zero,
    // such as an end lying on the plane, counts as no crossing.
    if (!(s0 * s1 < -1e-12)) return 0;
    // side is linear in t, so the root is interpolated directly. Example: s0 = 2, s1 = -6 over [0,
    // 8] give g = 0.25 and t = 2.
    const double g = s0 / (s0 - s1);
    const double t = (1.0 - g) * tmin + g * tmax;
    if (!(t < ray->hitDistance) || t >= kFar) return 0;
    writeHit(ray, this, t);
    return 1;
}

// --- moving box ------------------------------------------------------------------------------------

namespace {

// The face index is 2*axis + flag: even faces are the minimum sides with outward negative normals,
// and odd faces are the maximum sides.
Vector boxFaceNormal(int face) {
    switch (face) {
    case 0: return Vector(-1, 0, 0);
    case 1: return Vector(1, 0, 0);
    case 2: return Vector(0, -1, 0);
    case 3: return Vector(0, 1, 0);
    case 4: return Vector(0, 0, -1);
    case 5: return Vector(0, 0, 1);
    default: return Vector(0, 0, 0);
    }
}

} // namespace

Vector& MovingBoxPrimitive::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch* hits, uint8_t lane) {
    // Reads the face index that intersect stored in the first extra hit word.
    out = boxFaceNormal(hits->extraHitWords[0][lane]);
    return out;
}

Vector& MovingBoxPrimitive::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = boxFaceNormal(ray->extraHitWords[0]);
    return out;
}

int MovingBoxPrimitive::intersect(RayRecord* ray) {
    // The time window is the box's own t0..t1, inclusive at both ends.
    if (!(box.t0 <= ray->time && ray->time <= box.t1)) return 0;
    const float t = ray->time;
    Vector lo, hi;
    // Evaluates the rate-form bounds at the ray's time.
    for (int c = 0; c < 3; ++c) {
        axisOf(lo, c) = axisOf(box.first.pmin, c) + t * axisOf(box.second.pmin, c);
        axisOf(hi, c) = axisOf(box.first.pmax, c) + t * axisOf(box.second.pmax, c);
    }
    double entry = ray->tmin, exit = ray->tmax;
    int face = 0;
    // Slab test. A positive direction enters at lo and leaves at hi; a negative one (sign 1) swaps
    // them. face records the slab that raised the entry last. For a ray along -x entering at x
    // max, face is 1 and the normal is (1,0,0).
    for (int j = 0; j < 3; ++j) {
        const int flag = ray->directionSigns[j] ? 1 : 0;
        const double entryBound = flag ? axisOf(hi, j) : axisOf(lo, j);
        const double exitBound = flag ? axisOf(lo, j) : axisOf(hi, j);
        const double inv = ray->invDirection[j];
        const double nearT = (entryBound - ray->origin[j]) * inv;
        if (nearT > entry) {
            entry = nearT;
            face = 2 * j + flag;
        }
        const double farT = (exitBound - ray->origin[j]) * inv;
        if (farT < exit) exit = farT;
        // The small factor on exit keeps grazing rays whose entry and exit nearly coincide.
        if (entry > exit * 1.0000009536743164) return 0;
    }
    // When no slab pushes entry past tmin, for example with the origin inside the box, the hit is
    // reported at tmin and face stays 0.
    if (!(entry < ray->hitDistance)) return 0;
    ray->hitDistance = entry;
    // Barycentrics are cleared because a box hit has none.
    ray->barycentrics[0] = ray->barycentrics[1] = ray->barycentrics[2] = 0.0f;
    ray->hitPrimitive = this;
    ray->hitId = wideId();
    ray->extraHitWords[0] = face;
    return 1;
}

// Must run before MovingBoxPrimitive::intersect on the ray. A zero direction component gives an
// infinite inverse, which the slab test then takes as unbounded; the sign is 1 for negative
// components.
void prepareRayInverse(RayRecord& ray) {
    for (int c = 0; c < 3; ++c) {
        ray.invDirection[c] = 1.0f / ray.direction[c];
        ray.directionSigns[c] = ray.direction[c] < 0.0f ? 1 : 0;
    }
}

} // namespace ZkUtils

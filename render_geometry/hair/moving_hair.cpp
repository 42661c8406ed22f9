/*
 * Implements motion-blurred hair: moving segment lines, the strand that owns them, and ribbon
 * tubes built from triangles. Each geometric query first evaluates the strand's rate-form arrays
 * at the ray's time (value plus rate times time) through dataAt. It then hands the resulting
 * SegmentData to the shared hair routines (facingPlane, hairInside, shadingNormal,
 * closestParamOf). Bounds come in two halves, a time-0 box and a rate box, built from offsets at
 * each segment end; splitting clips the moving edges between corresponding offsets of the two
 * ends. Segments and ribbons find their strand through owner and their index as id minus the
 * strand's baseId.
 */
#include "render_geometry/hair/moving_hair.h"

#include "render_geometry/hair/hair_core.h"
#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/core/sub_primitives.h"
#include "render_geometry/core/triangle_math.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

using namespace hair;

namespace {

// Memory size reported per ribbon triangle; both create and destroy multiply the triangle count by
// it, so the registry's totals balance.
constexpr int64_t kBytesPerRibbonTriangle = 112;

// Evaluates segment k at the given time: both end points, both ends' cross-section vectors, and
// the axis D = P1 - P0. It reads entries k and k+1, so k must be below vertexCount - 1.
SegmentData dataAt(const MovingHairStrand* st, int k, float time) {
    const Vector P0 = st->pointAt(k, time), P1 = st->pointAt(k + 1, time);
    return {P0, P1, st->aAt(k, time), st->bAt(k, time), st->aAt(k + 1, time), st->bAt(k + 1, time), P1 - P0};
}

// Half widths at time 0 and their rate bound: h(t) <= h0 + hr |t|.
void widthBounds(const Vector& a, const Vector& b, const Vector& ar, const Vector& br, float& h0, float& hr) {
    h0 = halfWidth(a, b);
    hr = halfWidth(ar, br);
}

// Time-0 and rate offsets of the edges that bound a moving segment end:
// the cross-section corners and the corners of the half-width cube.
int movingEndOffsets(const Vector& a, const Vector& b, const Vector& ar, const Vector& br, Vector base[12],
                     Vector rate[12]) {
    // The first four offsets are the cross-section corners ±(a+b) and ±(a-b), with rates built
    // from the same sums of ar and br; e.g. a = (1,0,0), b = (0,2,0) gives (1,2,0), (-1,-2,0),
    // (1,-2,0), (-1,2,0).
    base[0] = a + b;
    base[1] = -(a + b);
    base[2] = a - b;
    base[3] = b - a;
    rate[0] = ar + br;
    rate[1] = -(ar + br);
    rate[2] = ar - br;
    rate[3] = br - ar;
    float h0, hr;
    widthBounds(a, b, ar, br, h0, hr);
    // The other eight offsets are the corners of a cube of half side h0, growing at hr per unit
    // time, which covers the facing width in every direction; n ends at 12, filling both arrays.
    int n = 4;
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2)
            for (int sz = -1; sz <= 1; sz += 2) {
                base[n] = Vector(sx * h0, sy * h0, sz * h0);
                rate[n] = Vector(sx * hr, sy * hr, sz * hr);
                ++n;
            }
    return n;
}

void addMovingEnd(MovingBox& box, const Vector& P, const Vector& Pr, const Vector& a, const Vector& b,
                  const Vector& ar, const Vector& br) {
    // Each of the 12 offsets widens box.first at time 0, and its rate widens box.second, so the
    // box reads as a base box plus a rate box.
    Vector base[12], rate[12];
    const int n = movingEndOffsets(a, b, ar, br, base, rate);
    for (int k = 0; k < n; ++k) {
        box.first.expand(P + base[k]);
        box.second.expand(Pr + rate[k]);
    }
}

// Clips the moving edge (e0, f0 at time 0; e1, f1 rates) at the plane.
void clipMovingEdge(int axis, float x, const Vector& e0, const Vector& f0, const Vector& e1, const Vector& f1,
                    float t0, float t1, MovingBox* left, MovingBox* right) {
    // The low two bits of axis pick the component, and bit 2 picks the rate box over the time-0
    // box; e.g. axis 5 splits the rate box along y.
    const int c = axis & 3;
    const bool rates = (axis >> 2) != 0;
    // de and df are the signed distances of the edge's two ends from the plane, in whichever box
    // was chosen; an end at exactly zero counts on both sides.
    const float de = axisOf(rates ? e1 : e0, c) - x, df = axisOf(rates ? f1 : f0, c) - x;
    auto join = [&](MovingBox* side, const Vector& p, const Vector& r) {
        side->first.expand(p);
        side->second.expand(r);
        side->t0 = std::min(side->t0, t0);
        side->t1 = std::max(side->t1, t1);
    };
    // Each join also widens that side's time range to cover [t0, t1].
    if (!(de > 0.0f)) join(left, e0, e1);
    if (!(de < 0.0f)) join(right, e0, e1);
    if (!(df > 0.0f)) join(left, f0, f1);
    if (!(df < 0.0f)) join(right, f0, f1);
    // Only ends strictly on opposite sides add a crossing point to both sides, interpolating the
    // point and its rate by the same fraction; e.g. de = -1 and df = 3 give f = 0.25.
    if ((de < 0.0f && df > 0.0f) || (de > 0.0f && df < 0.0f)) {
        const float f = -de / (df - de);
        const Vector p = e0 + (f0 - e0) * f, r = e1 + (f1 - e1) * f;
        join(left, p, r);
        join(right, p, r);
    }
}

// Pins each side's box exactly at x, left's max and right's min, whatever the interpolated
// crossings gave.
void finishSplit(int axis, float x, MovingBox* left, MovingBox* right) {
    StaticBox& l = (axis >> 2) ? left->second : left->first;
    StaticBox& r = (axis >> 2) ? right->second : right->first;
    axisOf(l.pmax, axis & 3) = x;
    axisOf(r.pmin, axis & 3) = x;
}

} // namespace

// --- segment ---------------------------------------------------------------------------------------

MovingHairStrand* MovingHairSegmentLine::strand() const { return static_cast<MovingHairStrand*>(owner); }
// The index relies on segment ids running upward from the strand's baseId in segment order.
int MovingHairSegmentLine::segment() const { return id - strand()->baseId; }

int MovingHairSegmentLine::intersect(RayRecord* ray) {
    const MovingHairStrand* st = strand();
    // A ray whose skip id is the strand's id ignores every segment of that strand.
    if (st->wideId() == ray->skipId) return 0;
    // Hidden strands are skipped only by rays carrying RAY_IGNORE_HAIR_LINES.
    if (!st->visibleToFlaggedRays && (ray->flags & RAY_IGNORE_HAIR_LINES)) return 0;
    // coversTime accepts a time between t0 and t1, inclusive, because the product of the two
    // differences is non-positive only there; e.g. with t0 = 0 and t1 = 1, time 0.5 gives -0.25.
    if (!st->coversTime(ray->time)) return 0;
    const SegmentData g = dataAt(st, segment(), ray->time);
    const Vector r = rayDirection(ray);
    double num;
    float den;
    if (!facingPlane(g, ray->origin, r, num, den)) return 0;
    // The hit distance is num/den; multiplying by den instead of dividing avoids a zero division,
    // and the sign works for either sign of den. It accepts only t strictly between tmin and tmax;
    // e.g. num = 3, den = 2, tmin = 0, tmax = 2 gives (3-4)(3-0) = -3, a hit at 1.5.
    if (!((num - double(den) * ray->tmax) * (num - double(den) * ray->tmin) < 0.0)) return 0;
    if (wideId() == ray->skipId) return 0;
    HairHit hit;
    // hairInside checks that the point at that distance falls on the facing quadrilateral and
    // fills hit; the strand's id is recorded as the hit id.
    if (!hairInside(g, ray->origin, r, num / double(den), hit)) return 0;
    writeRayHit(ray, this, st->wideId(), hit);
    return 2;
}

uint8_t MovingHairSegmentLine::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                              const double* tmax, const uint8_t* lanes, size_t count) {
    const MovingHairStrand* st = strand();
    if (!st->visibleToFlaggedRays) return 0;
    const int k = segment();
    uint8_t any = 0;
    // Each lane is evaluated at its own time, so lanes of one bunch can see the segment in
    // different places.
    for (size_t i = 0; i < count; ++i) {
        const int lane = lanes[i];
        const float time = rays->time[lane];
        if (st->wideId() == rays->skipId[lane] || !st->coversTime(time)) continue;
        const SegmentData g = dataAt(st, k, time);
        const Vector r = laneDirection(rays, lane);
        const double o[3] = {rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]};
        double num;
        float den;
        if (!facingPlane(g, o, r, num, den)) continue;
        const double t = num / double(den);
        // A lane is accepted only when t lies strictly inside its interval and is nearer than the
        // lane's current hit, so a farther segment never replaces a closer result.
        if (!((t - tmin[lane]) * (t - tmax[i]) < 0.0) || !(t < hits->hitDistance[lane])) continue;
        HairHit hit;
        if (!hairInside(g, o, r, t, hit)) continue;
        writeLaneHit(hits, lane, this, st->wideId(), hit);
        any = 1;
    }
    // noHit is cleared, and 1 is returned, only when at least one lane hit.
    if (any) hits->noHit = 0;
    return any;
}

Vector& MovingHairSegmentLine::getGeomNormal(Vector& out, const RayRecord* ray) {
    const Vector D = dataAt(strand(), segment(), ray->time).D; // not normalised: grows with |D|^2
    // D × (D × r) equals -|D|^2 times the part of r perpendicular to D, so it faces back toward
    // the ray; e.g. D = (1,0,0), r = (0,0,1) gives (0,0,-1).
    out = cross(D, cross(D, rayDirection(ray)));
    return out;
}

Vector& MovingHairSegmentLine::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    out = facingNormal(dataAt(strand(), segment(), rays->time[lane]).D, laneDirection(rays, lane));
    return out;
}

Vector& MovingHairSegmentLine::getNormal(Vector& out, const RayRecord* ray) {
    const SegmentData g = dataAt(strand(), segment(), ray->time);
    // The flat flag is false when there is no source; the two extra-hit word triples stored at hit
    // time are read back as vectors.
    out = shadingNormal(g, rayDirection(ray), ray->barycentrics[0], ray->barycentrics[1],
                        wordsVector(ray->extraHitWords), wordsVector(ray->extraHitWords + 3),
                        strand()->source && strand()->source->isFlat());
    return out;
}

Vector& MovingHairSegmentLine::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    const SegmentData g = dataAt(strand(), segment(), rays->time[lane]);
    int32_t w[6];
    // Gathers the lane's six extra-hit words into a contiguous array, so wordsVector reads them as
    // two triples just as the single-ray path does.
    for (int k = 0; k < 6; ++k) w[k] = hits->extraHitWords[k][lane];
    out = shadingNormal(g, laneDirection(rays, lane), hits->barycentrics[0][lane], hits->barycentrics[1][lane],
                        wordsVector(w), wordsVector(w + 3), strand()->source && strand()->source->isFlat());
    return out;
}

void MovingHairSegmentLine::getBBox(MovingBox& out) {
    const MovingHairStrand* st = strand();
    const int k = segment();
    // The box starts empty, takes the strand's time range, gets the 12 offsets of both ends, and
    // is then clipped to the strand's bounds.
    out = MovingBox();
    out.t0 = st->t0;
    out.t1 = st->t1;
    for (int e = k; e <= k + 1; ++e)
        addMovingEnd(out, st->points[e], st->pointRates[e], st->crossA[e], st->crossB[e], st->aRates[e], st->bRates[e]);
    out.clip(st->bounds);
}

void MovingHairSegmentLine::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    const MovingHairStrand* st = strand();
    const int k = segment();
    *left = MovingBox();
    *right = MovingBox();
    // Offset c of end k is paired with offset c of end k+1, so each side keeps the part of the
    // swept segment's hull that lies on its side of the plane.
    Vector b0[12], r0[12], b1[12], r1[12];
    const int n = movingEndOffsets(st->crossA[k], st->crossB[k], st->aRates[k], st->bRates[k], b0, r0);
    movingEndOffsets(st->crossA[k + 1], st->crossB[k + 1], st->aRates[k + 1], st->bRates[k + 1], b1, r1);
    for (int c = 0; c < n; ++c)
        clipMovingEdge(axis, position, st->points[k] + b0[c], st->points[k + 1] + b1[c], st->pointRates[k] + r0[c],
                       st->pointRates[k + 1] + r1[c], st->t0, st->t1, left, right);
    finishSplit(axis, position, left, right);
}

float MovingHairSegmentLine::closestParam(const RayRecord* ray) const {
    const Vector O(float(ray->origin[0]), float(ray->origin[1]), float(ray->origin[2]));
    return closestParamOf(dataAt(strand(), segment(), ray->time), O, rayDirection(ray));
}

float MovingHairSegmentLine::closestParamBunch(const RayBunch* rays, const HitBunch*, uint8_t lane) const {
    const Vector O(float(rays->origin[0][lane]), float(rays->origin[1][lane]), float(rays->origin[2][lane]));
    return closestParamOf(dataAt(strand(), segment(), rays->time[lane]), O, laneDirection(rays, lane));
}

Vector& MovingHairSegmentLine::pointAt(Vector& out, float x, float time) const {
    const SegmentData g = dataAt(strand(), segment(), time);
    // Linear in x at the given time: x = 0 gives P0, and x = 1 gives P1.
    out = g.P0 * (1.0f - x) + g.P1 * x;
    return out;
}

float MovingHairSegmentLine::strandCoordinate(float x) const {
    return strandCoordinateOf(segment(), strand()->vertexCount(), x);
}

Vector& MovingHairSegmentLine::tangentAt(Vector& out, float x, float time) const {
    const MovingHairStrand* st = strand();
    const int n = st->vertexCount();
    const int k = segment();
    const Vector P0 = st->pointAt(k, time), P1 = st->pointAt(k + 1, time);
    // End tangents are central differences, P[k+1] - P[k-1] and P[k+2] - P[k], each falling back
    // to the segment itself at the strand's ends; e.g. with n = 4 and k = 2, tb uses P1 - P0. The
    // blend is not renormalised.
    const Vector ta = normalizeVector(P1 - (k == 0 ? P0 : st->pointAt(k - 1, time)));
    const Vector tb = normalizeVector((k >= n - 2 ? P1 : st->pointAt(k + 2, time)) - P0);
    out = ta * (1.0f - x) + tb * x;
    return out;
}

// --- strand -------------------------------------------------------------------------------------------

MovingHairStrand::~MovingHairStrand() { freeAll(segments); }

void MovingHairStrand::init(HairStrandSource* src, float time0, const Vector* pts, const Vector* a, const Vector* b,
                            float time1, const Vector* ptRates, const Vector* aRate, const Vector* bRate, int visible,
                            const MovingBox* clip) {
    source = src;
    t0 = time0;
    points = pts;
    crossA = a;
    crossB = b;
    t1 = time1;
    pointRates = ptRates;
    aRates = aRate;
    bRates = bRate;
    visibleToFlaggedRays = visible;
    baseId = -1;
    bounds = MovingBox();
    const int n = vertexCount();
    bounds.t0 = t0;
    bounds.t1 = t1;
    // The strand's bounds cover the offsets of every point over its whole time range; they are
    // clipped only when a clip box is given.
    for (int i = 0; i < n; ++i) addMovingEnd(bounds, points[i], pointRates[i], crossA[i], crossB[i], aRates[i], bRates[i]);
    if (clip) bounds.clip(*clip);
}

int64_t MovingHairStrand::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return expandStrand(*this, registry, threadIndex);
}

int64_t MovingHairStrand::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // Returns the bytes released: the number of segments freed times kBytesPerSegment.
    return kBytesPerSegment * unregisterAndFreeAll(segments, registry, threadIndex);
}

// --- ribbon ---------------------------------------------------------------------------------------------

namespace {

// m outline samples with their two weight arrays; m is forced to zero when either array is null or
// the count is negative, so loops over m do nothing for outline-less sources.
struct Outline {
    int m = 0;
    const float* w1 = nullptr;
    const float* w2 = nullptr;
};

Outline outlineOf(HairStrandSource* src, bool shade) {
    Outline o;
    if (!src) return o;
    o.m = src->getOutlineCount();
    // shade selects the shade weights; only the bunch normal path asks for them.
    if (shade) src->getOutlineShadeWeights(o.w1, o.w2);
    else src->getOutlineWeights(o.w1, o.w2);
    if (!o.w1 || !o.w2 || o.m < 0) o.m = 0;
    return o;
}

// Outline point s of point i at time 0, and its rate.
Vector outlinePoint(const MovingHairStrand* st, int i, const Outline& o, int s) {
    return st->points[i] + st->crossA[i] * o.w1[s] + st->crossB[i] * o.w2[s];
}
Vector outlineRate(const MovingHairStrand* st, int i, const Outline& o, int s) {
    return st->pointRates[i] + st->aRates[i] * o.w1[s] + st->bRates[i] * o.w2[s];
}

} // namespace

MovingHairRibbon::~MovingHairRibbon() { freeAll(triangles); }

void MovingHairRibbon::getBBox(MovingBox& out) {
    const MovingHairStrand* st = strand();
    const Outline o = outlineOf(st->source, false);
    const int k = segment();
    out = MovingBox();
    out.t0 = st->t0;
    out.t1 = st->t1;
    for (int e = k; e <= k + 1; ++e)
        for (int s = 0; s < o.m; ++s) {
            out.first.expand(outlinePoint(st, e, o, s));
            out.second.expand(outlineRate(st, e, o, s));
        }
}

void MovingHairRibbon::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    const MovingHairStrand* st = strand();
    const Outline o = outlineOf(st->source, false);
    const int k = segment();
    *left = MovingBox();
    *right = MovingBox();
    for (int s = 0; s < o.m; ++s)
        clipMovingEdge(axis, position, outlinePoint(st, k, o, s), outlinePoint(st, k + 1, o, s),
                       outlineRate(st, k, o, s), outlineRate(st, k + 1, o, s), st->t0, st->t1, left, right);
    finishSplit(axis, position, left, right);
}

int64_t MovingHairRibbon::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // A non-empty list means the ribbon is already expanded, and 0 bytes are added. Ids are
    // reserved only on the first call and kept across destroy and re-create.
    if (triangles.head) return 0; // already expanded
    const MovingHairStrand* st = strand();
    const Outline o = outlineOf(st->source, false);
    if (o.m <= 0) return 0;
    if (triangleBaseId == -1) triangleBaseId = registry->reserveIds(2 * int64_t(o.m));
    const int k = segment();
    auto make = [&](const Vector q[3], const Vector r[3], int32_t tid) {
        Vector start[3], end[3];
        for (int j = 0; j < 3; ++j) {
            // The corners at t0 and t1 come from the rate form, so the MovingTriangle spans the
            // strand's time range.
            start[j] = q[j] + r[j] * st->t0;
            end[j] = q[j] + r[j] * st->t1;
        }
        MovingTriangle* t = poolNew<MovingTriangle>();
        t->init(start, end, st->t0, st->t1);
        t->owner = this;
        t->id = tid;
        triangles.push(t);
    };
    // Walks the closed outline, pairing each sample s with its predecessor, starting from the last
    // sample, so the final quadrilateral closes the tube.
    int prev = o.m - 1;
    int c = 0;
    for (int s = 0; s < o.m; ++s) {
        const Vector Qkp = outlinePoint(st, k, o, prev), Qks = outlinePoint(st, k, o, s);
        const Vector Q1p = outlinePoint(st, k + 1, o, prev), Q1s = outlinePoint(st, k + 1, o, s);
        const Vector Rkp = outlineRate(st, k, o, prev), Rks = outlineRate(st, k, o, s);
        const Vector R1p = outlineRate(st, k + 1, o, prev), R1s = outlineRate(st, k + 1, o, s);
        const Vector n1 = cross(Qks - Qkp, Q1p - Qkp);
        // A triangle whose time-0 normal has squared length at most 1e-12 is skipped, but c still
        // advances, so quadrilateral s keeps ids base + 2s and base + 2s + 1 for tubeNormal to
        // decode.
        if (dot(n1, n1) > 1e-12f) {
            const Vector q[3] = {Qkp, Qks, Q1p}, r[3] = {Rkp, Rks, R1p};
            make(q, r, triangleBaseId + c);
        }
        const Vector n2 = cross(Q1p - Q1s, Qks - Q1s);
        if (dot(n2, n2) > 1e-12f) {
            const Vector q[3] = {Q1s, Q1p, Qks}, r[3] = {R1s, R1p, Rks};
            make(q, r, triangleBaseId + c + 1);
        }
        c += 2;
        prev = s;
    }
    return kBytesPerRibbonTriangle * registerAll(triangles, registry, threadIndex);
}

int64_t MovingHairRibbon::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return kBytesPerRibbonTriangle * unregisterAndFreeAll(triangles, registry, threadIndex);
}

Vector& MovingHairRibbon::getGeomNormal(Vector& out, const RayRecord* ray) {
    // The geometric normal comes from the triangle that was hit.
    return hitOf(ray)->getGeomNormal(out, ray);
}

Vector& MovingHairRibbon::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    return hitOf(hits, lane)->getGeomNormalBunch(out, rays, hits, lane);
}

Vector MovingHairRibbon::tubeNormal(const MovingTriangle* hit, float u, float v, float time, bool shade) const {
    const MovingHairStrand* st = strand();
    const Outline o = outlineOf(st->source, shade);
    if (o.m <= 0 || !hit) return Vector(0, 0, 0);
    // Halving the local id gives the outline sample. Odd ids are the quadrilateral's second
    // triangle, whose corners run opposite to the first, so u and v are mirrored onto the same
    // bilinear patch; e.g. u = 0.25, v = 0.5 becomes 0.75, 0.5.
    const int local = hit->id - triangleBaseId;
    int s = local >> 1;
    // A zero vector is returned for an id outside the reserved range.
    if (s < 0 || s >= o.m) return Vector(0, 0, 0);
    if (local & 1) {
        u = 1.0f - u;
        v = 1.0f - v;
    }
    const int sp = s - 1 < 0 ? o.m - 1 : s - 1;
    const int k = segment();
    // Cross-section offsets from the vectors at the ray's time.
    auto offset = [&](int i, int sample) { return st->aAt(i, time) * o.w1[sample] + st->bAt(i, time) * o.w2[sample]; };
    // The result is the bilinear blend of the four corners' cross-section offsets at the ray's
    // time: the outward direction from the axis, not normalised.
    return offset(k, sp) * ((1 - u) * (1 - v)) + offset(k, s) * (u * (1 - v)) + offset(k + 1, sp) * ((1 - u) * v) +
           offset(k + 1, s) * (u * v);
}

Vector& MovingHairRibbon::getNormal(Vector& out, const RayRecord* ray) {
    // Barycentrics 1 and 2 serve as u along the outline and v along the segment.
    out = tubeNormal(static_cast<const MovingTriangle*>(static_cast<const GenericPrimitive*>(ray->hitPrimitive)), ray->barycentrics[1], ray->barycentrics[2],
                     ray->time, false);
    return out;
}

Vector& MovingHairRibbon::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    out = tubeNormal(static_cast<const MovingTriangle*>(static_cast<const GenericPrimitive*>(hits->hitPrimitive[lane])), hits->barycentrics[1][lane],
                     hits->barycentrics[2][lane], rays->time[lane], true);
    return out;
}

} // namespace ZkUtils

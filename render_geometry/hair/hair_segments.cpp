// Hair segments facing the ray. Built on the camera-facing ribbon idea for
// hair in production renderers: each segment is a quadrilateral whose width
// vectors are recomputed per ray so that the strand always shows its width.
#include "render_geometry/hair/hair_segments.h"

#include "render_geometry/hair/hair_core.h"

#include "render_geometry/core/normalize.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

using namespace hair;

namespace {

// Segment k of the owning strand: both end points, both ends' cross vectors and D = P1 - P0; k + 1
// must be a vertex of the strand.
SegmentData dataOf(const StaticHairSegmentLine* s) {
    const StaticHairStrand* st = s->strand();
    const int k = s->segment();
    return {st->points[k], st->points[k + 1], st->crossA[k], st->crossB[k],
            st->crossA[k + 1], st->crossB[k + 1], st->points[k + 1] - st->points[k]};
}

} // namespace

Vector facingWidth(const Vector& A, const Vector& B, const Vector& r, float& s) {
    // s is the mean squared length of the two cross vectors.
    s = (dot(A, A) + dot(B, B)) * 0.5f;
    // (A x B) x r lies in the plane of A and B and across the ray; it is rescaled to length
    // sqrt(s), and returned unscaled when s or its own length is zero.
    Vector W = cross(cross(A, B), r);
    const float w2 = dot(W, W);
    if (s > 0.0f && w2 > 0.0f) W = W * std::sqrt(s / w2);
    return W;
}

// --- segment --------------------------------------------------------------------------------------

StaticHairStrand* StaticHairSegmentLine::strand() const { return static_cast<StaticHairStrand*>(owner); }
// The segment's index within its strand, counted from the strand's baseId.
int StaticHairSegmentLine::segment() const { return id - strand()->baseId; }

// Caches the axis and the larger end half-width that passesWide reads; it must run before
// intersect uses them.
void StaticHairSegmentLine::keepAxis() {
    const SegmentData g = dataOf(this);
    axis0 = g.P0;
    axis1 = g.P1;
    reach = std::max(halfWidth(g.A0, g.B0), halfWidth(g.A1, g.B1));
}

bool StaticHairSegmentLine::passesWide(const double o[3], const Vector& r) const {
    return segmentPassesWide(axis0, axis1, reach, o, r);
}

bool segmentPassesWide(const Vector& axis0, const Vector& axis1, float reach, const double o[3], const Vector& r) {
    // Seen along the ray, the quadrilateral lies within `reach` of the
    // segment's line, whose normal across the view is n = r x D: the ray
    // passes |w.n|/|n| from it (w from the segment's first point to the
    // origin). Worked in double, where these products are exact or nearly
    // so. The margin covers the single-precision hit test: its rounding grows
    // with the coordinates' size and with the distance between the segment
    // and the point where the ray passes it closest, over the segment's
    // length as seen from the ray. Rays almost along the segment, which that
    // test cannot place, keep the full test.
    const double D[3] = {double(axis1.x) - axis0.x, double(axis1.y) - axis0.y, double(axis1.z) - axis0.z};
    const double R[3] = {r.x, r.y, r.z};
    const double n[3] = {R[1] * D[2] - R[2] * D[1], R[2] * D[0] - R[0] * D[2], R[0] * D[1] - R[1] * D[0]};
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double rr = R[0] * R[0] + R[1] * R[1] + R[2] * R[2], dd = D[0] * D[0] + D[1] * D[1] + D[2] * D[2];
    // A ray parallel to the segment, or a zero-length segment, gives nn = 0 or NaN and falls back
    // to the full test.
    if (!(nn > 0.0)) return false;
    const double w[3] = {o[0] - axis0.x, o[1] - axis0.y, o[2] - axis0.z};
    const double across = std::fabs(w[0] * n[0] + w[1] * n[1] + w[2] * n[2]) / std::sqrt(nn);
    const double wr = w[0] * R[0] + w[1] * R[1] + w[2] * R[2], wd = w[0] * D[0] + w[1] * D[1] + w[2] * D[2];
    const double rd = R[0] * D[0] + R[1] * D[1] + R[2] * D[2];
    const double s = (rr * wd - rd * wr) / nn; // closest pass, in segment lengths from the first point
    // sine is the sine of the angle between ray and segment; small angles widen the margin.
    const double len = std::sqrt(dd), sine = std::sqrt(nn / (rr * dd));
    const double size = double(length(axis0)) + double(length(axis1));
    // Example: reach 0.01 with both ends about 100 from the origin gives 0.01001 + 4e-6 * 200 =
    // 0.01081 before the distance term.
    const double bound =
        double(reach) * 1.001 + 4e-6 * size + 1e-5 * len * (std::fabs(s) + 1.0) * (std::fabs(s) + 1.0) / sine;
    // True only when the ray clearly misses, letting intersect skip the full test.
    return across > bound;
}

int StaticHairSegmentLine::intersect(RayRecord* ray) {
    // Cheap rejection with the cached axis, before any strand data is read.
    if (passesWide(ray->origin, rayDirection(ray))) return 0;
    const StaticHairStrand* st = strand();
    // Strands not visible to flagged rays are skipped by rays carrying RAY_IGNORE_HAIR_LINES.
    if (!st->visibleToFlaggedRays && (ray->flags & RAY_IGNORE_HAIR_LINES)) return 0;
    const SegmentData g = dataOf(this);
    const Vector r = rayDirection(ray);
    double num;
    float den;
    if (!facingPlane(g, ray->origin, r, num, den)) return 0;
    // The hit distance is num/den; the product is negative only when it lies strictly between tmin
    // and tmax, for either sign of den and without dividing: num = -6, den = -2, tmin 1, tmax 5
    // give 4 * -4 < 0, so t = 3 passes.
    if (!((num - double(den) * ray->tmax) * (num - double(den) * ray->tmin) < 0.0)) return 0;
    // Rays whose skipId equals the strand's wide id never hit it.
    if (st->wideId() == ray->skipId) return 0;
    HairHit hit;
    if (!hairInside(g, ray->origin, r, num / double(den), hit)) return 0;
    writeRayHit(ray, this, st->wideId(), hit);
    // 2 reports a hit, 0 a miss.
    return 2;
}

uint8_t StaticHairSegmentLine::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                              const double* tmax, const uint8_t* lanes, size_t count) {
    const StaticHairStrand* st = strand();
    // Here a strand not visible to flagged rays is missed by every lane, without looking at ray
    // flags.
    if (!st->visibleToFlaggedRays) return 0;
    const SegmentData g = dataOf(this);
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i) {
        const int lane = lanes[i];
        const Vector r = laneDirection(rays, lane);
        const double o[3] = {rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]};
        double num;
        float den;
        if (!facingPlane(g, o, r, num, den)) continue;
        const double t = num / double(den);
        // A lane also needs t nearer than its current hit, so a new hit only replaces a farther
        // one.
        if (!((t - tmin[lane]) * (t - tmax[i]) < 0.0) || !(t < hits->hitDistance[lane])) continue;
        if (st->wideId() == rays->skipId[lane]) continue;
        HairHit hit;
        if (!hairInside(g, o, r, t, hit)) continue;
        writeLaneHit(hits, lane, this, st->wideId(), hit);
        any = 1;
    }
    // noHit is cleared only when some lane hit.
    if (any) hits->noHit = 0;
    return any;
}

Vector& StaticHairSegmentLine::getGeomNormal(Vector& out, const RayRecord* ray) {
    // Depends only on the segment's direction and the ray's; the hit position does not enter.
    out = facingNormal(dataOf(this).D, Vector(ray->direction[0], ray->direction[1], ray->direction[2]));
    return out;
}

Vector& StaticHairSegmentLine::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    out = facingNormal(dataOf(this).D,
                       Vector(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]));
    return out;
}

Vector& StaticHairSegmentLine::getNormal(Vector& out, const RayRecord* ray) {
    const Vector r(ray->direction[0], ray->direction[1], ray->direction[2]);
    // The barycentrics and the six extra hit words, read as two three-word vectors, come from the
    // stored hit; a flat source passes true.
    out = shadingNormal(dataOf(this), r, ray->barycentrics[0], ray->barycentrics[1], wordsVector(ray->extraHitWords),
                        wordsVector(ray->extraHitWords + 3), strand()->source && strand()->source->isFlat());
    return out;
}

Vector& StaticHairSegmentLine::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    const Vector r(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]);
    int32_t w[6];
    // The bunch stores each word per lane, so the lane's six words are gathered into one array
    // first.
    for (int k = 0; k < 6; ++k) w[k] = hits->extraHitWords[k][lane];
    out = shadingNormal(dataOf(this), r, hits->barycentrics[0][lane], hits->barycentrics[1][lane], wordsVector(w),
                        wordsVector(w + 3), strand()->source && strand()->source->isFlat());
    return out;
}

void StaticHairSegmentLine::getBBox(StaticBox& out) {
    const SegmentData g = dataOf(this);
    // Starts empty and grows to both ends widened by their cross vectors.
    out = StaticBox();
    addEnd(out, g.P0, g.A0, g.B0);
    addEnd(out, g.P1, g.A1, g.B1);
    const StaticBox& sb = strand()->bounds;
    // Clamped to the strand's bounds, which init may already have clipped.
    out.pmin = Vector(std::max(out.pmin.x, sb.pmin.x), std::max(out.pmin.y, sb.pmin.y), std::max(out.pmin.z, sb.pmin.z));
    out.pmax = Vector(std::min(out.pmax.x, sb.pmax.x), std::min(out.pmax.y, sb.pmax.y), std::min(out.pmax.z, sb.pmax.z));
}

void StaticHairSegmentLine::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    const SegmentData g = dataOf(this);
    *left = StaticBox();
    *right = StaticBox();
    Vector off0[12], off1[12];
    // Both ends use the same offset count; offset k at one end pairs with offset k at the other.
    const int n = endOffsets(g.A0, g.B0, off0);
    endOffsets(g.A1, g.B1, off1);
    for (int k = 0; k < n; ++k) {
        const Vector a = g.P0 + off0[k], b = g.P1 + off1[k];
        const float da = axisOf(a, axis) - position, db = axisOf(b, axis) - position;
        // Points on the plane go to both boxes.
        if (!(da > 0.0f)) left->expand(a);
        if (!(da < 0.0f)) right->expand(a);
        if (!(db > 0.0f)) left->expand(b);
        if (!(db < 0.0f)) right->expand(b);
        // An edge crossing the plane adds its crossing point to both boxes: da = -1 and db = 3
        // place it a quarter of the way from a to b.
        if ((da < 0.0f && db > 0.0f) || (da > 0.0f && db < 0.0f)) {
            const Vector q = a - (b - a) * (da / (db - da));
            left->expand(q);
            right->expand(q);
        }
    }
    // Both boxes then reach exactly to the split plane.
    axisOf(left->pmax, axis) = position;
    axisOf(right->pmin, axis) = position;
}

float StaticHairSegmentLine::closestParam(const RayRecord* ray) const {
    // The origin is narrowed from double to float for the parameter search.
    const Vector O(float(ray->origin[0]), float(ray->origin[1]), float(ray->origin[2]));
    return closestParamOf(dataOf(this), O, Vector(ray->direction[0], ray->direction[1], ray->direction[2]));
}

float StaticHairSegmentLine::closestParamBunch(const RayBunch* rays, int, uint8_t lane) const {
    const Vector O(float(rays->origin[0][lane]), float(rays->origin[1][lane]), float(rays->origin[2][lane]));
    return closestParamOf(dataOf(this), O,
                          Vector(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]));
}

Vector& StaticHairSegmentLine::pointAt(Vector& out, float x) const {
    const SegmentData g = dataOf(this);
    // x runs from 0 at P0 to 1 at P1 along the axis.
    out = g.P0 * (1.0f - x) + g.P1 * x;
    return out;
}

float StaticHairSegmentLine::strandCoordinate(float x) const {
    return strandCoordinateOf(segment(), strand()->vertexCount(), x);
}

Vector& StaticHairSegmentLine::tangentAt(Vector& out, float x) const {
    const StaticHairStrand* st = strand();
    const int n = st->vertexCount();
    const int k = segment();
    const Vector& P0 = st->points[k];
    const Vector& P1 = st->points[k + 1];
    // The start tangent uses the previous point, or P0 on the first segment; the end tangent uses
    // the point after P1, or P1 on the last segment; the blend is not renormalized.
    const Vector ta = normalizeVector(P1 - (k == 0 ? P0 : st->points[k - 1]));
    const Vector tb = normalizeVector((k >= n - 2 ? P1 : st->points[k + 2]) - P0);
    out = ta * (1.0f - x) + tb * x;
    return out;
}

// --- strand ----------------------------------------------------------------------------------------

StaticHairStrand::~StaticHairStrand() { freeAll(segments); }

void StaticHairStrand::init(HairStrandSource* src, const Vector* pts, const Vector* a, const Vector* b, int visible,
                            const StaticBox* clip) {
    source = src;
    points = pts;
    crossA = a;
    crossB = b;
    visibleToFlaggedRays = visible;
    // segment() subtracts baseId from each segment's id; it starts at -1 here.
    baseId = -1;
    bounds = StaticBox();
    // getOutlineCount is called before vertexCount is read; its result is discarded.
    if (source) (void)source->getOutlineCount();
    const int n = vertexCount();
    // The bounds cover every vertex widened by its cross vectors.
    for (int i = 0; i < n; ++i) addEnd(bounds, points[i], crossA[i], crossB[i]);
    // A clip box can only shrink the bounds.
    if (clip) {
        bounds.pmin = Vector(std::max(bounds.pmin.x, clip->pmin.x), std::max(bounds.pmin.y, clip->pmin.y),
                             std::max(bounds.pmin.z, clip->pmin.z));
        bounds.pmax = Vector(std::min(bounds.pmax.x, clip->pmax.x), std::min(bounds.pmax.y, clip->pmax.y),
                             std::min(bounds.pmax.z, clip->pmax.z));
    }
}

int64_t StaticHairStrand::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return expandStrand(*this, registry, threadIndex);
}

int64_t StaticHairStrand::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // Reports the memory released: kBytesPerSegment for each freed segment.
    return kBytesPerSegment * unregisterAndFreeAll(segments, registry, threadIndex);
}

Vector& StaticHairStrand::getGeomNormal(Vector& out, const RayRecord* ray) {
    // Normal queries go to the segment recorded for the hit.
    return hitOf(ray)->getGeomNormal(out, ray);
}

Vector& StaticHairStrand::getNormal(Vector& out, const RayRecord* ray) {
    return hitOf(ray)->getNormal(out, ray);
}

Vector& StaticHairStrand::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    return hitOf(hits, lane)->getGeomNormalBunch(out, rays, hits, lane);
}

Vector& StaticHairStrand::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    return hitOf(hits, lane)->getNormalBunch(out, rays, hits, lane);
}

} // namespace ZkUtils

// Hair segments facing the ray. Built on the camera-facing ribbon idea for
// hair in production renderers: each segment is a quadrilateral whose width
// vectors are recomputed per ray so that the strand always shows its width.
#include "render_geometry/hair_segments.h"

#include "render_geometry/normalize.h"
#include "render_geometry/primitive_pool.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

namespace {

// Ray-facing ribbons for hair: a strand keeps per-vertex points and two cross-section vectors, and
// expands into one segment primitive per pair of consecutive vertices, registered under
// consecutive ids from the strand's base id. A segment intersects a ray with the plane that holds
// its axis and faces the ray, then tests the hit against a quadrilateral whose end widths are
// turned toward that ray. The facing widths and the (across, along) coordinates go into the hit
// record, so later normal queries rebuild the shading normal without repeating the test. Bounds
// and split bounds cover the cross-section corners and a cube of the root-mean-square half width
// at each end. kBytesPerSegment is the size reported per segment by the create and destroy calls.
constexpr int64_t kBytesPerSegment = 32;

// End points, the cross-section vectors of both ends and the axis D = P1 - P0, gathered once per
// query from the owning strand.
struct SegmentData {
    Vector P0, P1, A0, B0, A1, B1, D;
};

// Segment k spans vertices k and k+1, so the strand's arrays must hold at least k + 2 entries.
SegmentData dataOf(const StaticHairSegmentLine* s) {
    const StaticHairStrand* st = s->strand();
    const int k = s->segment();
    return {st->points[k], st->points[k + 1], st->crossA[k], st->crossB[k],
            st->crossA[k + 1], st->crossB[k + 1], st->points[k + 1] - st->points[k]};
}

// Root-mean-square length of the two cross-section vectors: A = (1,0,0) and B = (0,1,0) give
// sqrt((1 + 1) / 2) = 1.
float halfWidth(const Vector& A, const Vector& B) { return std::sqrt((dot(A, A) + dot(B, B)) * 0.5f); }

// Adds the cross-section corners and the half-width cube of one end.
void addEnd(StaticBox& box, const Vector& P, const Vector& A, const Vector& B) {
    box.expand(P + A + B);
    box.expand(P - A - B);
    box.expand(P + A - B);
    box.expand(P - A + B);
    // A facing width has this same length h in some direction, so the cube of side 2h keeps the
    // box valid for any ray.
    const float h = halfWidth(A, B);
    box.expand(P - Vector(h, h, h));
    box.expand(P + Vector(h, h, h));
}

// The end offsets whose edges bound the segment (cross-section corners and
// half-width cube corners).
int endOffsets(const Vector& A, const Vector& B, Vector out[12]) {
    // Four cross-section corners, then the eight cube corners, so the count is always 12 and
    // off0[k] and off1[k] are matching corners of the two ends.
    out[0] = A + B;
    out[1] = -(A + B);
    out[2] = A - B;
    out[3] = B - A;
    const float h = halfWidth(A, B);
    int n = 4;
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2)
            for (int sz = -1; sz <= 1; sz += 2) out[n++] = Vector(sx * h, sy * h, sz * h);
    return n;
}

// t is the ray distance; across runs from -1 at the a-d edge to 1 at the b-c edge, along from 0 at
// the P0 end to 1 at the P1 end; W0 and W1 are the facing widths.
struct HairHit {
    double t;
    float across, along;
    Vector W0, W1;
};

// Steps shared by the ray and bunch tests once the distance is accepted:
// facing widths, the hit point and the inside test of the quadrilateral.
bool hairInside(const SegmentData& g, const double o[3], const Vector& r, double t, HairHit& hit) {
    float s0, s1;
    hit.W0 = facingWidth(g.A0, g.B0, r, s0);
    hit.W1 = facingWidth(g.A1, g.B1, r, s1);
    if (!(s1 > 0.0f)) hit.W1 = hit.W0;
    const Vector W1q = facingWidth(g.A1, g.B1, r, s1);
    const float tf = float(t);
    // Hit point built from the double origin; the corners a..d below are corner positions minus H.
    const Vector H(float(o[0] + double(r.x) * tf), float(o[1] + double(r.y) * tf), float(o[2] + double(r.z) * tf));
    const Vector a = g.P0 - H - hit.W0, b = g.P0 - H + hit.W0, c = g.P1 - H + W1q, d = g.P1 - H - W1q;
    // Each e is the signed area of the triangle formed by H and one edge, seen along r; H lies in
    // a triangle when the terms of its three edges share one sign.
    float eab = dot(cross(a, b), r), ebc = dot(cross(b, c), r), ecd = dot(cross(c, d), r);
    float eda = dot(cross(d, a), r);
    const float edb = dot(cross(d, b), r);
    // A point on the shared diagonal d-b belongs to the triangle b-c-d, so the
    // middle of a straight segment is not lost between the two triangles.
    const bool inside = (ecd * ebc > 0.0f && ecd * edb >= 0.0f) != (-(edb * eda) > 0.0f && eab * eda > 0.0f);
    if (!inside) return false;
    // Signs are aligned so that each ratio below is a weight in [0, 1]; with eda equal to ebc, H
    // is midway across and across = 0.
    if (eda * ebc < 0.0f) eda = -eda;
    if (eab * ecd < 0.0f) eab = -eab;
    hit.t = t;
    hit.across = (eda / (eda + ebc) - 0.5f) * 2.0f;
    hit.along = eab / (eab + ecd);
    return true;
}

// Packs the two facing widths into six hit words, which getNormal and getNormalBunch read back
// through wordsVector.
void putWords(int32_t* words, const Vector& W0, const Vector& W1) {
    setHitWordFloat(words[0], W0.x);
    setHitWordFloat(words[1], W0.y);
    setHitWordFloat(words[2], W0.z);
    setHitWordFloat(words[3], W1.x);
    setHitWordFloat(words[4], W1.y);
    setHitWordFloat(words[5], W1.z);
}

// T x (T x r) equals T(T.r) - r, the negative of the part of r perpendicular to the axis, so the
// normal points back toward the ray; it is not normalised.
Vector facingNormal(const Vector& D, const Vector& r) {
    const Vector T = normalizeVector(D);
    return cross(T, cross(T, r));
}

// The end axes A x B are each turned into a ray-facing normal as in facingNormal and blended by v.
// Unless flat, the result is bent toward the blended width by u like a cylinder: u = 0 keeps n, u
// = 0.6 gives 0.8 n + 0.6 w, u = 1 gives w.
Vector shadingNormal(const SegmentData& g, const Vector& r, float u, float v, const Vector& W0, const Vector& W1,
                     bool flat) {
    const Vector T0 = cross(g.A0, g.B0), T1 = cross(g.A1, g.B1);
    Vector nStart = cross(T0, cross(T0, r));
    // An end whose cross-section vectors are parallel or zero has no axis, so it borrows the start
    // normal.
    Vector nEnd = dot(T1, T1) > 1e-12f ? cross(T1, cross(T1, r)) : nStart;
    nStart = normalizeVector(nStart);
    nEnd = normalizeVector(nEnd);
    Vector n = nStart * (1.0f - v) + nEnd * v;
    if (flat) return n;
    const Vector w = normalizeVector(W0 * (1.0f - v) + W1 * v);
    n = normalizeVector(n);
    return n * std::sqrt(std::max(0.0f, 1.0f - u * u)) + w * u;
}

Vector wordsVector(const int32_t* w) { return Vector(hitWordFloat(w[0]), hitWordFloat(w[1]), hitWordFloat(w[2])); }

// Solves for x on the line P0 + x D closest to the ray line O + s r; x is 0 at P0 and 1 at P1 and
// is not clamped, so it can fall outside the segment. Nearly parallel lines answer 0.
float closestParamOf(const SegmentData& g, const Vector& O, const Vector& r) {
    if (length(cross(r, g.D)) < 0.001f) return 0.0f;
    const float m = dot(r, r), q = dot(r, g.D);
    const float den = dot(g.D, g.D) * m - q * q;
    if (std::fabs(den) < 1e-6f) return 0.0f;
    const Vector w = O - g.P0;
    return (dot(w, g.D) * m - dot(r, w) * q) / den;
}

} // namespace

// s returns the mean squared cross-section length. W is perpendicular to both the end axis A x B
// and r, and is scaled to length sqrt(s) when both s and its own length are nonzero; otherwise it
// is returned unscaled.
Vector facingWidth(const Vector& A, const Vector& B, const Vector& r, float& s) {
    s = (dot(A, A) + dot(B, B)) * 0.5f;
    Vector W = cross(cross(A, B), r);
    const float w2 = dot(W, W);
    if (s > 0.0f && w2 > 0.0f) W = W * std::sqrt(s / w2);
    return W;
}

// --- segment --------------------------------------------------------------------------------------

StaticHairStrand* StaticHairSegmentLine::strand() const { return static_cast<StaticHairStrand*>(owner); }
// Segments are numbered from the strand's base id, so the local index is the offset from it.
int StaticHairSegmentLine::segment() const { return id - strand()->baseId; }

int StaticHairSegmentLine::intersect(RayRecord* ray) {
    const StaticHairStrand* st = strand();
    if (!st->visibleToFlaggedRays && (ray->flags & RAY_IGNORE_HAIR_LINES)) return 0;
    const SegmentData g = dataOf(this);
    const Vector r(ray->direction[0], ray->direction[1], ray->direction[2]);
    // N = D x (r x D) lies in the plane of r and D and is perpendicular to D, so the plane through
    // P0 with normal N contains the axis and faces the ray.
    const Vector c = cross(r, g.D);
    const Vector N = cross(g.D, c);
    const float den = dot(N, r);
    // den is zero when the ray runs along the axis; the NaN check covers degenerate directions.
    if (den == 0.0f || std::isnan(den)) return 0;
    const double num = -(double(N.x) * (ray->origin[0] - g.P0.x) + double(N.y) * (ray->origin[1] - g.P0.y) +
                         double(N.z) * (ray->origin[2] - g.P0.z));
    // Multiplying both bounds by den tests tmin < num/den < tmax without dividing, for either sign
    // of den: den = 2, num = 6, tmin = 0, tmax = 10 give (6 - 20)(6 - 0) < 0, so t = 3 is kept.
    if (!((num - double(den) * ray->tmax) * (num - double(den) * ray->tmin) < 0.0)) return 0;
    // A ray whose skipId equals the strand's id misses every segment of that strand.
    if (st->wideId() == ray->skipId) return 0;
    HairHit hit;
    if (!hairInside(g, ray->origin, r, num / double(den), hit)) return 0;
    ray->hitDistance = hit.t;
    ray->barycentrics[0] = hit.across;
    ray->barycentrics[1] = hit.along;
    ray->barycentrics[2] = 0.0f;
    // The segment is recorded as the hit primitive while hitId carries the strand's id; the
    // strand's normal methods forward to this segment through hitPrimitive.
    ray->hitPrimitive = this;
    ray->hitId = st->wideId();
    putWords(ray->extraHitWords, hit.W0, hit.W1);
    // 2 marks a recorded hit, 0 a miss.
    return 2;
}

// Tests each listed lane and keeps a hit only when it is nearer than the distance already stored
// for that lane; returns 1 when at least one lane was written.
uint8_t StaticHairSegmentLine::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                              const double* tmax, const uint8_t* lanes, size_t count) {
    const StaticHairStrand* st = strand();
    if (!st->visibleToFlaggedRays) return 0;
    const SegmentData g = dataOf(this);
    uint8_t any = 0;
    for (size_t i = 0; i < count; ++i) {
        const int lane = lanes[i];
        const Vector r(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]);
        const double o[3] = {rays->origin[0][lane], rays->origin[1][lane], rays->origin[2][lane]};
        const Vector c = cross(r, g.D);
        const Vector N = cross(g.D, c);
        const float den = dot(N, r);
        if (den == 0.0f || std::isnan(den)) continue;
        const double t =
            -(double(N.x) * (o[0] - g.P0.x) + double(N.y) * (o[1] - g.P0.y) + double(N.z) * (o[2] - g.P0.z)) /
            double(den);
        // The product is negative only when t lies strictly between the two bounds.
        if (!((t - tmin[lane]) * (t - tmax[i]) < 0.0) || !(t < hits->hitDistance[lane])) continue;
        if (st->wideId() == rays->skipId[lane]) continue;
        HairHit hit;
        if (!hairInside(g, o, r, t, hit)) continue;
        hits->hitDistance[lane] = t;
        hits->barycentrics[0][lane] = hit.across;
        hits->barycentrics[1][lane] = hit.along;
        hits->barycentrics[2][lane] = 0.0f;
        hits->hitPrimitive[lane] = this;
        hits->hitId[lane] = st->wideId();
        int32_t words[6];
        putWords(words, hit.W0, hit.W1);
        for (int k = 0; k < 6; ++k) hits->extraHitWords[k][lane] = words[k];
        hits->hitFlag[lane] = 2;
        any = 1;
    }
    // noHit is cleared only when a lane was written, so a bunch that misses this segment keeps its
    // earlier state.
    if (any) hits->noHit = 0;
    return any;
}

Vector& StaticHairSegmentLine::getGeomNormal(Vector& out, const RayRecord* ray) {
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
    out = shadingNormal(dataOf(this), r, ray->barycentrics[0], ray->barycentrics[1], wordsVector(ray->extraHitWords),
                        wordsVector(ray->extraHitWords + 3), strand()->source && strand()->source->isFlat());
    return out;
}

Vector& StaticHairSegmentLine::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    const Vector r(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]);
    int32_t w[6];
    for (int k = 0; k < 6; ++k) w[k] = hits->extraHitWords[k][lane];
    out = shadingNormal(dataOf(this), r, hits->barycentrics[0][lane], hits->barycentrics[1][lane], wordsVector(w),
                        wordsVector(w + 3), strand()->source && strand()->source->isFlat());
    return out;
}

// Covers both ends, then is intersected with the strand's bounds, which init may have clipped.
void StaticHairSegmentLine::getBBox(StaticBox& out) {
    const SegmentData g = dataOf(this);
    out = StaticBox();
    addEnd(out, g.P0, g.A0, g.B0);
    addEnd(out, g.P1, g.A1, g.B1);
    const StaticBox& sb = strand()->bounds;
    out.pmin = Vector(std::max(out.pmin.x, sb.pmin.x), std::max(out.pmin.y, sb.pmin.y), std::max(out.pmin.z, sb.pmin.z));
    out.pmax = Vector(std::min(out.pmax.x, sb.pmax.x), std::min(out.pmax.y, sb.pmax.y), std::min(out.pmax.z, sb.pmax.z));
}

// Each of the 12 corner pairs forms an edge from one end's offset to the matching offset at the
// other end; endpoints go to the side they lie on, and points on the plane go to both.
void StaticHairSegmentLine::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    const SegmentData g = dataOf(this);
    *left = StaticBox();
    *right = StaticBox();
    Vector off0[12], off1[12];
    const int n = endOffsets(g.A0, g.B0, off0);
    endOffsets(g.A1, g.B1, off1);
    for (int k = 0; k < n; ++k) {
        const Vector a = g.P0 + off0[k], b = g.P1 + off1[k];
        const float da = axisOf(a, axis) - position, db = axisOf(b, axis) - position;
        if (!(da > 0.0f)) left->expand(a);
        if (!(da < 0.0f)) right->expand(a);
        if (!(db > 0.0f)) left->expand(b);
        if (!(db < 0.0f)) right->expand(b);
        // An edge that crosses the plane adds its crossing point to both boxes: da = -1 and db = 3
        // give q = a + (b - a) * 0.25.
        if ((da < 0.0f && db > 0.0f) || (da > 0.0f && db < 0.0f)) {
            const Vector q = a - (b - a) * (da / (db - da));
            left->expand(q);
            right->expand(q);
        }
    }
    // Both boxes end exactly at the split position on the split axis.
    axisOf(left->pmax, axis) = position;
    axisOf(right->pmin, axis) = position;
}

float StaticHairSegmentLine::closestParam(const RayRecord* ray) const {
    const Vector O(float(ray->origin[0]), float(ray->origin[1]), float(ray->origin[2]));
    return closestParamOf(dataOf(this), O, Vector(ray->direction[0], ray->direction[1], ray->direction[2]));
}

float StaticHairSegmentLine::closestParamBunch(const RayBunch* rays, int, uint8_t lane) const {
    const Vector O(float(rays->origin[0][lane]), float(rays->origin[1][lane]), float(rays->origin[2][lane]));
    return closestParamOf(dataOf(this), O,
                          Vector(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]));
}

// Straight interpolation along the axis, x = 0 at P0 and 1 at P1.
Vector& StaticHairSegmentLine::pointAt(Vector& out, float x) const {
    const SegmentData g = dataOf(this);
    out = g.P0 * (1.0f - x) + g.P1 * x;
    return out;
}

// Maps the segment-local x to a strand-wide coordinate in [0, 1]: 5 vertices, segment 2 and x =
// 0.5 give 2.5 / 4 = 0.625.
float StaticHairSegmentLine::strandCoordinate(float x) const {
    const int n = strand()->vertexCount();
    const int k = segment();
    if (n < 2) return 0.0f;
    return (float(k) * (1.0f - x) + float(k + 1) * x) / float(n - 1);
}

// Each end tangent is a central difference over the neighbouring vertices, one-sided at the
// strand's first and last vertex; the blend by x is not renormalised.
Vector& StaticHairSegmentLine::tangentAt(Vector& out, float x) const {
    const StaticHairStrand* st = strand();
    const int n = st->vertexCount();
    const int k = segment();
    const Vector& P0 = st->points[k];
    const Vector& P1 = st->points[k + 1];
    const Vector ta = normalizeVector(P1 - (k == 0 ? P0 : st->points[k - 1]));
    const Vector tb = normalizeVector((k >= n - 2 ? P1 : st->points[k + 2]) - P0);
    out = ta * (1.0f - x) + tb * x;
    return out;
}

// --- strand ----------------------------------------------------------------------------------------

StaticHairStrand::~StaticHairStrand() { freeSegments(); }

// next is read before each segment goes back to the pool.
void StaticHairStrand::freeSegments() {
    for (StaticHairSegmentLine* s = segments.head; s;) {
        StaticHairSegmentLine* next = s->next;
        poolDelete(s);
        s = next;
    }
    segments.clear();
}

// bounds cover every vertex's cross section and half-width cube and are clipped to clip when one
// is given; baseId = -1 marks ids not yet reserved.
void StaticHairStrand::init(HairStrandSource* src, const Vector* pts, const Vector* a, const Vector* b, int visible,
                            const StaticBox* clip) {
    source = src;
    points = pts;
    crossA = a;
    crossB = b;
    visibleToFlaggedRays = visible;
    baseId = -1;
    bounds = StaticBox();
    if (source) (void)source->getOutlineCount();
    const int n = vertexCount();
    for (int i = 0; i < n; ++i) addEnd(bounds, points[i], crossA[i], crossB[i]);
    if (clip) {
        bounds.pmin = Vector(std::max(bounds.pmin.x, clip->pmin.x), std::max(bounds.pmin.y, clip->pmin.y),
                             std::max(bounds.pmin.z, clip->pmin.z));
        bounds.pmax = Vector(std::min(bounds.pmax.x, clip->pmax.x), std::min(bounds.pmax.y, clip->pmax.y),
                             std::min(bounds.pmax.z, clip->pmax.z));
    }
}

// Ids are reserved once per strand, and baseId survives destroySubPrimitives, so a later expansion
// reuses the same ids. The return is kBytesPerSegment per registered segment: 5 vertices give 4
// segments and 128.
int64_t StaticHairStrand::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    if (segments.head) return 0; // already expanded: nothing is registered twice
    const int n = vertexCount();
    if (n < 2) return 0;
    if (baseId == -1) baseId = registry->reserveIds(n - 1);
    for (int k = 0; k <= n - 2; ++k) {
        StaticHairSegmentLine* s = poolNew<StaticHairSegmentLine>();
        s->owner = this;
        s->id = baseId + k;
        segments.push(s);
    }
    int64_t count = 0;
    for (StaticHairSegmentLine* s = segments.head; s; s = s->next) {
        registry->addPrimitive(threadIndex, s, s->owner, s->id);
        ++count;
    }
    return kBytesPerSegment * count;
}

// A null registry only frees the segments; the byte count is returned either way.
int64_t StaticHairStrand::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    int64_t count = 0;
    for (StaticHairSegmentLine* s = segments.head; s; s = s->next) {
        if (registry) registry->removePrimitive(threadIndex, s);
        ++count;
    }
    freeSegments();
    return kBytesPerSegment * count;
}

// A hit stores the segment rather than the strand as its primitive, so the strand's normal queries
// forward to it.
Vector& StaticHairStrand::getGeomNormal(Vector& out, const RayRecord* ray) {
    auto* p = static_cast<GenericPrimitive*>(const_cast<void*>(ray->hitPrimitive));
    return p->getGeomNormal(out, ray);
}

Vector& StaticHairStrand::getNormal(Vector& out, const RayRecord* ray) {
    auto* p = static_cast<GenericPrimitive*>(const_cast<void*>(ray->hitPrimitive));
    return p->getNormal(out, ray);
}

Vector& StaticHairStrand::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    auto* p = static_cast<GenericPrimitive*>(const_cast<void*>(hits->hitPrimitive[lane]));
    return p->getGeomNormalBunch(out, rays, hits, lane);
}

Vector& StaticHairStrand::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
    auto* p = static_cast<GenericPrimitive*>(const_cast<void*>(hits->hitPrimitive[lane]));
    return p->getNormalBunch(out, rays, hits, lane);
}

} // namespace ZkUtils

// Arithmetic shared by the static and moving hair segment lines: the
// facing widths, the quadrilateral inside test, normals and bounds helpers.
// Internal to the hair segment files.
#pragma once

#include "render_geometry/hair/hair_segments.h"
#include "render_geometry/core/normalize.h"
#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/core/sub_primitives.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace ZkUtils {
namespace hair {

constexpr int64_t kBytesPerSegment = 32;

struct SegmentData {
    Vector P0, P1, A0, B0, A1, B1, D;
};

// Expands a strand, static or moving, into one segment line per pair of
// consecutive points, numbered from the strand's id range (reserved on the
// first expansion), and registers them: the memory figure. An expanded
// strand is left as it is (0), so nothing is registered twice.
template <class Strand>
int64_t expandStrand(Strand& strand, PrimitiveRegistry* registry, int threadIndex) {
    using Segment = typename std::remove_pointer<decltype(strand.segments.head)>::type;
    if (strand.segments.head) return 0;
    const int n = strand.vertexCount();
    if (n < 2) return 0;
    if (strand.baseId == -1) strand.baseId = registry->reserveIds(n - 1);
    // The segments come from their pool a batch at a time, under one lock.
    constexpr int kBatch = 64;
    Segment* made[kBatch];
    for (int k = 0; k <= n - 2;) {
        const int count = std::min(kBatch, n - 1 - k);
        poolNewMany(made, count);
        for (int j = 0; j < count; ++j, ++k) {
            Segment* s = made[j];
            s->owner = &strand;
            s->id = strand.baseId + k;
            if constexpr (std::is_same<Segment, StaticHairSegmentLine>::value) s->keepAxis();
            strand.segments.push(s);
        }
    }
    return kBytesPerSegment * registerAll(strand.segments, registry, threadIndex);
}

// Position along a strand of n points, 0 at its first point and 1 at its
// last, of the point at x on segment k.
inline float strandCoordinateOf(int k, int n, float x) {
    if (n < 2) return 0.0f;
    return (float(k) * (1.0f - x) + float(k + 1) * x) / float(n - 1);
}


inline float halfWidth(const Vector& A, const Vector& B) { return std::sqrt((dot(A, A) + dot(B, B)) * 0.5f); }

// Adds the cross-section corners and the half-width cube of one end.
inline void addEnd(StaticBox& box, const Vector& P, const Vector& A, const Vector& B) {
    box.expand(P + A + B);
    box.expand(P - A - B);
    box.expand(P + A - B);
    box.expand(P - A + B);
    const float h = halfWidth(A, B);
    box.expand(P - Vector(h, h, h));
    box.expand(P + Vector(h, h, h));
}

// The end offsets whose edges bound the segment (cross-section corners and
// half-width cube corners).
inline int endOffsets(const Vector& A, const Vector& B, Vector out[12]) {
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

struct HairHit {
    double t;
    float across, along;
    Vector W0, W1;
};

// Steps shared by the ray and bunch tests once the distance is accepted:
// facing widths, the hit point and the inside test of the quadrilateral.
inline bool hairInside(const SegmentData& g, const double o[3], const Vector& r, double t, HairHit& hit) {
    float s0, s1;
    hit.W0 = facingWidth(g.A0, g.B0, r, s0);
    hit.W1 = facingWidth(g.A1, g.B1, r, s1);
    if (!(s1 > 0.0f)) hit.W1 = hit.W0;
    const Vector W1q = facingWidth(g.A1, g.B1, r, s1);
    const float tf = float(t);
    const Vector H(float(o[0] + double(r.x) * tf), float(o[1] + double(r.y) * tf), float(o[2] + double(r.z) * tf));
    const Vector a = g.P0 - H - hit.W0, b = g.P0 - H + hit.W0, c = g.P1 - H + W1q, d = g.P1 - H - W1q;
    float eab = dot(cross(a, b), r), ebc = dot(cross(b, c), r), ecd = dot(cross(c, d), r);
    float eda = dot(cross(d, a), r);
    const float edb = dot(cross(d, b), r);
    // A point on the shared diagonal d-b belongs to the triangle b-c-d, so the
    // middle of a straight segment is not lost between the two triangles.
    const bool inside = (ecd * ebc > 0.0f && ecd * edb >= 0.0f) != (-(edb * eda) > 0.0f && eab * eda > 0.0f);
    if (!inside) return false;
    if (eda * ebc < 0.0f) eda = -eda;
    if (eab * ecd < 0.0f) eab = -eab;
    hit.t = t;
    hit.across = (eda / (eda + ebc) - 0.5f) * 2.0f;
    hit.along = eab / (eab + ecd);
    return true;
}

inline void putWords(int32_t* words, const Vector& W0, const Vector& W1) {
    setHitWordFloat(words[0], W0.x);
    setHitWordFloat(words[1], W0.y);
    setHitWordFloat(words[2], W0.z);
    setHitWordFloat(words[3], W1.x);
    setHitWordFloat(words[4], W1.y);
    setHitWordFloat(words[5], W1.z);
}

inline Vector facingNormal(const Vector& D, const Vector& r) {
    const Vector T = normalizeVector(D);
    return cross(T, cross(T, r));
}

inline Vector shadingNormal(const SegmentData& g, const Vector& r, float u, float v, const Vector& W0, const Vector& W1,
                     bool flat) {
    const Vector T0 = cross(g.A0, g.B0), T1 = cross(g.A1, g.B1);
    Vector nStart = cross(T0, cross(T0, r));
    Vector nEnd = dot(T1, T1) > 1e-12f ? cross(T1, cross(T1, r)) : nStart;
    nStart = normalizeVector(nStart);
    nEnd = normalizeVector(nEnd);
    Vector n = nStart * (1.0f - v) + nEnd * v;
    if (flat) return n;
    const Vector w = normalizeVector(W0 * (1.0f - v) + W1 * v);
    n = normalizeVector(n);
    return n * std::sqrt(std::max(0.0f, 1.0f - u * u)) + w * u;
}

inline Vector wordsVector(const int32_t* w) { return Vector(hitWordFloat(w[0]), hitWordFloat(w[1]), hitWordFloat(w[2])); }

inline float closestParamOf(const SegmentData& g, const Vector& O, const Vector& r) {
    if (length(cross(r, g.D)) < 0.001f) return 0.0f;
    const float m = dot(r, r), q = dot(r, g.D);
    const float den = dot(g.D, g.D) * m - q * q;
    if (std::fabs(den) < 1e-6f) return 0.0f;
    const Vector w = O - g.P0;
    return (dot(w, g.D) * m - dot(r, w) * q) / den;
}


// The plane through the segment that faces the ray most directly: the
// distance numerator and denominator; false for a degenerate segment.
inline bool facingPlane(const SegmentData& g, const double o[3], const Vector& r, double& num, float& den) {
    const Vector c = cross(r, g.D);
    const Vector N = cross(g.D, c);
    den = dot(N, r);
    if (den == 0.0f || std::isnan(den)) return false;
    num = -(double(N.x) * (o[0] - g.P0.x) + double(N.y) * (o[1] - g.P0.y) + double(N.z) * (o[2] - g.P0.z));
    return true;
}

inline void writeRayHit(RayRecord* ray, GenericPrimitive* segment, int64_t strandId, const HairHit& hit) {
    ray->hitDistance = hit.t;
    ray->barycentrics[0] = hit.across;
    ray->barycentrics[1] = hit.along;
    ray->barycentrics[2] = 0.0f;
    ray->hitPrimitive = segment;
    ray->hitId = strandId;
    putWords(ray->extraHitWords, hit.W0, hit.W1);
}

inline void writeLaneHit(HitBunch* hits, int lane, GenericPrimitive* segment, int64_t strandId, const HairHit& hit) {
    hits->hitDistance[lane] = hit.t;
    hits->barycentrics[0][lane] = hit.across;
    hits->barycentrics[1][lane] = hit.along;
    hits->barycentrics[2][lane] = 0.0f;
    hits->hitPrimitive[lane] = segment;
    hits->hitId[lane] = strandId;
    int32_t words[6];
    putWords(words, hit.W0, hit.W1);
    for (int k = 0; k < 6; ++k) hits->extraHitWords[k][lane] = words[k];
    hits->hitFlag[lane] = 2;
}

inline Vector laneDirection(const RayBunch* rays, int lane) {
    return Vector(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]);
}

// The primitive a record or a lane hit, to which strand and ribbon normals
// are forwarded.
inline GenericPrimitive* hitOf(const RayRecord* ray) {
    return const_cast<GenericPrimitive*>(static_cast<const GenericPrimitive*>(ray->hitPrimitive));
}
inline GenericPrimitive* hitOf(const HitBunch* hits, int lane) {
    return const_cast<GenericPrimitive*>(static_cast<const GenericPrimitive*>(hits->hitPrimitive[lane]));
}

inline Vector rayDirection(const RayRecord* ray) { return Vector(ray->direction[0], ray->direction[1], ray->direction[2]); }

} // namespace hair
} // namespace ZkUtils

// Moving displaced triangle: sampling at both ends of the interval, gliding
// between grid resolutions, moving bounds and shading normals.
#include "render_geometry/displaced/moving_displaced.h"

#include "render_geometry/displaced/displaced_expansion.h"
#include "render_geometry/displaced/displaced_surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace ZkUtils {

namespace {

// Maps an edge factor into [1, 2^kMaxLevel]. NaN and anything below 1 become 1, and large values
// stop at 1 << kMaxLevel. With kMaxLevel at 8, a factor of 0.3 gives 1 and a factor of 300 gives
// 256.
float clampFactor(float q) {
    if (std::isnan(q) || q < 1.0f) return 1.0f;
    return std::min(q, float(1 << MovingDisplacedTriangle::kMaxLevel));
}

// One mask bit per grid vertex, always with one spare byte: g = 10 gives 2 bytes and g = 16 gives
// 3.
size_t maskBytes(int g) { return size_t(g / 8 + 1); }

// Barycentric blend of three corner values with weights (w, u, v) for corners 0, 1, 2. Callers
// pass w = 1 - u - v, so (u, v) = (0, 0) returns corner 0.
Vector weighted(const Vector c[3], float w, float u, float v) { return c[0] * w + c[1] * u + c[2] * v; }

// Presents the moving source as a DisplacementProbe fixed to one thread, face and time, so
// normalByCentralDifferences can sample displacement without handling time itself.
struct TimedProbe final : DisplacementProbe {
    MovingDisplacementSource* source;
    int thread, face;
    float time;
    TimedProbe(MovingDisplacementSource* s, int t, int f, float tau) : source(s), thread(t), face(f), time(tau) {}
    Vector displacement(float u, float v, const Vector& point) override {
        Vector d;
        source->getDisplacement(d, thread, face, u, v, point, time);
        return d;
    }
};

// Grows lo and hi componentwise to take in d. Starting from the ±1e30 values used in
// computeBounds, the first call sets both to d.
void minMax(Vector& lo, Vector& hi, const Vector& d) {
    lo = Vector(std::min(lo.x, d.x), std::min(lo.y, d.y), std::min(lo.z, d.z));
    hi = Vector(std::max(hi.x, d.x), std::max(hi.y, d.y), std::max(hi.z, d.z));
}

} // namespace

// The vertex block and the shading-normal array are separate allocations, and each is released on
// its own path.
MovingDisplacedTriangle::~MovingDisplacedTriangle() {
    freeVertexBlock();
    delete[] shadingNormals;
}

// base owns the single raw block that also holds the velocities and the optional mask, so velocity
// and mask are only views into it and are cleared with it. Resetting hasMask_ keeps
// destroySubPrimitives from counting mask bytes for a block that is gone.
void MovingDisplacedTriangle::freeVertexBlock() {
    ::operator delete(base);
    base = nullptr;
    velocity = nullptr;
    mask = nullptr;
    hasMask_ = false;
}

// Change form adds the fraction of the whole change reached at tau, and rate form adds rate times
// absolute time. In change form with t0 = 2, t1 = 4 and tau = 3, the result is p + dp * 0.5. An
// empty or reversed interval gives p, the value at t0.
Vector MovingDisplacedTriangle::positionAt(int k, float tau) const {
    if (flags & DISPLACED_CHANGE_FORM) return p[k] + dp[k] * (t1 > t0 ? (tau - t0) / (t1 - t0) : 0.0f);
    return p[k] + dp[k] * tau;
}

// Same blend for the corner normal; the result is not normalized here.
Vector MovingDisplacedTriangle::normalAt(int k, float tau) const {
    if (flags & DISPLACED_CHANGE_FORM) return N[k] + dN[k] * (t1 > t0 ? (tau - t0) / (t1 - t0) : 0.0f);
    return N[k] + dN[k] * tau;
}

Vector MovingDisplacedTriangle::displacedPoint(float u, float v, const Vector& d, float tau) const {
    const float w = 1.0f - u - v;
    const Vector c[3] = {positionAt(0, tau), positionAt(1, tau), positionAt(2, tau)};
    const Vector n[3] = {normalAt(0, tau), normalAt(1, tau), normalAt(2, tau)};
    return weighted(c, w, u, v) + weighted(n, w, u, v) * d.z + (c[1] - c[0]) * d.x + (c[2] - c[0]) * d.y;
}

// Without an owner the face index is -1, and that value is passed on to the source as the face.
int MovingDisplacedTriangle::faceIndex() { return owner ? owner->getFaceIndex(this) : -1; }

// Stores both ends in the form chosen by changeForm, resets the grid and then computes bounds.
// Bounds must come last because they read p, dp, edgeFactors and the flags set here.
void MovingDisplacedTriangle::init(MovingDisplacementSource* src, const float factors[3], const Vector posT0[3],
                                   const Vector nrmT0[3], const Vector posT1[3], const Vector nrmT1[3], float start,
                                   float end, int threadIndex, GenericPrimitive* ownerPrim, int32_t primId,
                                   bool smooth, int normalMode, bool finiteDifferences, bool changeForm,
                                   bool normalsAtT0T1) {
    source = src;
    owner = ownerPrim;
    id = primId;
    t0 = start;
    t1 = end;
    for (int k = 0; k < 3; ++k) edgeFactors[k] = clampFactor(factors[k]);
    // Shading options, storage form and normal-time choice share one flags word; later code tests
    // each bit separately.
    flags = shadingFlags(smooth, normalMode, finiteDifferences) | (changeForm ? DISPLACED_CHANGE_FORM : 0u) |
            (normalsAtT0T1 ? DISPLACED_NORMALS_AT_T0_T1 : 0u);
    for (int k = 0; k < 3; ++k) {
        p[k] = posT0[k];
        N[k] = nrmT0[k];
        dp[k] = posT1[k] - posT0[k];
        dN[k] = nrmT1[k] - nrmT0[k];
        // Rate form turns the whole change into a change per unit of time and moves the value back
        // to time 0. Example: x is 1 at t0 = 2 and 3 at t1 = 4, so dp = 1 and p = -1, and
        // positionAt(3) gives 2. With t1 <= t0, r is 0, so dp becomes 0 and p stays at its t0
        // value.
        if (!changeForm) {
            const float r = t1 > t0 ? 1.0f / (t1 - t0) : 0.0f;
            dp[k] = dp[k] * r;
            dN[k] = dN[k] * r;
            p[k] = p[k] - dp[k] * t0;
            N[k] = N[k] - dN[k] * t0;
        }
    }
    // The grid is reset before any bounds or expansion. The corners are the root barycentric
    // coordinates of the three triangle corners.
    MovingGrid::reset();
    corners[0] = Vector(1, 0, 0);
    corners[1] = Vector(0, 1, 0);
    corners[2] = Vector(0, 0, 1);
    computeBounds(threadIndex);
}

void MovingDisplacedTriangle::computeBounds(int threadIndex) {
    // The range of the samples at both ends bounds every blended vertex
    // displacement; the corners moved by every combination of that range
    // bound the grid at t0 and at t1.
    const int f = gridLevelForFactors(edgeFactors, kMaxLevel), s = 1 << f;
    const int face = faceIndex();
    // The bounds start inverted so that the first sample sets both of them.
    Vector lo(1e30f, 1e30f, 1e30f), hi(-1e30f, -1e30f, -1e30f);
    // Walks the triangular grid row by row, with k limited to s - i, which visits (s + 1)(s + 2) /
    // 2 vertices: s = 2 gives 6.
    for (int i = 0; i <= s; ++i)
        for (int k = 0; k <= s - i; ++k) {
            const float u = float(k) / s, v = float(i) / s;
            for (float tau : {t0, t1}) {
                const Vector c[3] = {positionAt(0, tau), positionAt(1, tau), positionAt(2, tau)};
                Vector d;
                // The source is asked at the undisplaced point at that end time, the same way
                // generate samples it.
                source->getDisplacement(d, threadIndex, face, u, v, weighted(c, 1.0f - u - v, u, v), tau);
                minMax(lo, hi, d);
            }
        }
    // ends[0] bounds the displaced triangle at t0 and ends[1] bounds it at t1.
    StaticBox ends[2];
    int e = 0;
    for (float tau : {t0, t1}) {
        const Vector c[3] = {positionAt(0, tau), positionAt(1, tau), positionAt(2, tau)};
        const Vector n[3] = {normalAt(0, tau), normalAt(1, tau), normalAt(2, tau)};
        boundDisplacedCorners(ends[e++], c, n, c[1] - c[0], c[2] - c[0], lo, hi);
    }
    // base = (t1 x0 - t0 x1) / dt and velocity = (x1 - x0) / dt over the
    // corners of both end boxes.
    bounds = MovingBox();
    const float dt = t1 - t0;
    // Bits 0-2 pick a corner of the t0 box and bits 3-5 a corner of the t1 box, giving 8 × 8
    // pairs. Each pair is a linear path whose base value at time 0 goes into first and whose
    // velocity goes into second.
    for (int c = 0; c < 64; ++c) {
        const Vector x0((c & 1) ? ends[0].pmax.x : ends[0].pmin.x, (c & 2) ? ends[0].pmax.y : ends[0].pmin.y,
                        (c & 4) ? ends[0].pmax.z : ends[0].pmin.z);
        const Vector x1((c & 8) ? ends[1].pmax.x : ends[1].pmin.x, (c & 16) ? ends[1].pmax.y : ends[1].pmin.y,
                        (c & 32) ? ends[1].pmax.z : ends[1].pmin.z);
        // A zero or negative interval gives zero velocity, so base is just the t0 corner.
        const Vector vel = dt > 0.0f ? (x1 - x0) * (1.0f / dt) : Vector(0, 0, 0);
        bounds.first.expand(x0 - vel * t0);
        bounds.second.expand(vel);
    }
    // Both the base box and the velocity box get a relative pad.
    widenRelative(bounds.first);
    widenRelative(bounds.second);
    bounds.t0 = t0;
    bounds.t1 = t1;
    // The flat shortcut is taken only when shading normals are not interpolated. dot(r, r) < 1e-12
    // means the sampled displacements span less than 1e-6, so the displacement is treated as
    // constant and the factors fall to 1, the smallest value clampFactor allows.
    if (!(flags & DISPLACED_INTERPOLATE_NORMALS)) {
        const Vector r = hi - lo;
        if (dot(r, r) < 1e-12f) {
            flags |= DISPLACED_FLAT;
            edgeFactors[0] = edgeFactors[1] = edgeFactors[2] = 1.0f;
        }
    }
}

// Takes geometry, factors, times and bounds from other and attaches to the new owner and id.
// Bounds are copied rather than recomputed. Always returns 0.
int MovingDisplacedTriangle::copyFrom(const MovingDisplacedTriangle& other, GenericPrimitive* ownerPrim,
                                      int32_t primId) {
    owner = ownerPrim;
    id = primId;
    source = other.source;
    t0 = other.t0;
    t1 = other.t1;
    for (int k = 0; k < 3; ++k) {
        p[k] = other.p[k];
        N[k] = other.N[k];
        dp[k] = other.dp[k];
        dN[k] = other.dN[k];
        edgeFactors[k] = other.edgeFactors[k];
    }
    bounds = other.bounds;
    // Every setting bit (the storage form and normal times included); not
    // the other's expansion state.
    flags = other.flags & ~uint32_t(DISPLACED_EXPANDED | DISPLACED_TO_SINK | DISPLACED_UNREGISTERED);
    // The grid state is reset from other before the corner coordinates are set again, as init does
    // after MovingGrid::reset.
    MovingGrid::resetFrom(other);
    corners[0] = Vector(1, 0, 0);
    corners[1] = Vector(0, 1, 0);
    corners[2] = Vector(0, 0, 1);
    return 0;
}

// Builds the grid in three steps. It samples displacement at t0 (S) and t1 (E) at every vertex of
// the level chosen by the factors. It blends each vertex between the two power-of-two resolutions
// around its local factor. It then stores the vertex as base + velocity * time, with both arrays
// (and the optional mask) in one allocation.
int64_t MovingDisplacedTriangle::generate(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode,
                                          bool tableFlag) {
    const float cutoff = source->getCutoff(threadIndex);
    level = gridLevelForFactors(edgeFactors, kMaxLevel);
    const GridCells g = cells();
    const int n = g.segments(), G = g.vertexCount();
    // A cutoff at or below -1e10 turns the mask off.
    const bool withMask = cutoff >= -1e10f;
    // Any earlier block is released before the new allocation, so calling generate again does not
    // keep the old one.
    freeVertexBlock();
    // Example: G = 45 needs room for 90 vectors plus 45 / 8 + 1 = 6 mask bytes.
    const size_t bytes = 2 * size_t(G) * sizeof(Vector) + (withMask ? maskBytes(G) : 0);
    base = static_cast<Vector*>(::operator new(bytes));
    velocity = base + G;
    uint8_t* bits = nullptr;
    if (withMask) {
        // The mask bytes sit directly after the 2G vectors of the same block and start cleared.
        bits = reinterpret_cast<uint8_t*>(base + 2 * G);
        std::memset(bits, 0, maskBytes(G));
        mask = bits;
        hasMask_ = true;
    }
    const int face = faceIndex();
    // S and E are temporary t0 and t1 samples indexed by vertexIndex, so the resampling below can
    // read neighbouring vertices.
    std::vector<Vector> S(static_cast<size_t>(G)), E(static_cast<size_t>(G));
    for (int i = 0; i <= n; ++i)
        for (int k = 0; k <= n - i; ++k) {
            const float u = float(k) / n, v = float(i) / n;
            const int idx = g.vertexIndex(k, i);
            for (int end = 0; end < 2; ++end) {
                const float tau = end ? t1 : t0;
                const Vector c[3] = {positionAt(0, tau), positionAt(1, tau), positionAt(2, tau)};
                source->getDisplacement(end ? E[size_t(idx)] : S[size_t(idx)], threadIndex, face, u, v,
                                        weighted(c, 1.0f - u - v, u, v), tau);
            }
            // Only the t0 sample decides the mask. The bit for vertex idx is bit idx & 7 of byte
            // idx >> 3.
            if (bits && S[size_t(idx)].z >= cutoff) bits[idx >> 3] |= uint8_t(1u << (idx & 7));
        }
    const float dt = t1 - t0;
    for (int i = 0; i <= n; ++i)
        for (int k = 0; k <= n - i; ++k) {
            const float u = float(k) / n, v = float(i) / n;
            // The integer part of log2 of the blended factor picks the coarser resolution and the
            // fraction sets the glide. A factor of 6 gives w ≈ 2.585, so coarse = 4, fr ≈ 0.585,
            // and the vertex takes 41.5% from the 4-segment resampling and 58.5% from the
            // 8-segment one.
            const float w = std::log2(blendedEdgeFactor(edgeFactors, u, v));
            const float c = std::floor(w), fr = w - c;
            const int coarse = 1 << int(c);
            const Vector s = StaticDisplacedSubTriangle::resampleGrid(S.data(), i, k, coarse, n) * (1.0f - fr) +
                             StaticDisplacedSubTriangle::resampleGrid(S.data(), i, k, 2 * coarse, n) * fr;
            const Vector e = StaticDisplacedSubTriangle::resampleGrid(E.data(), i, k, coarse, n) * (1.0f - fr) +
                             StaticDisplacedSubTriangle::resampleGrid(E.data(), i, k, 2 * coarse, n) * fr;
            // Each blended displacement is applied with the corners and normals of its own end
            // time.
            const Vector x0 = displacedPoint(u, v, s, t0), x1 = displacedPoint(u, v, e, t1);
            const int idx = g.vertexIndex(k, i);
            // base is the position at time 0 on the line through both ends: base + velocity * t0
            // gives x0 and base + velocity * t1 gives x1.
            velocity[idx] = dt > 0.0f ? (x1 - x0) * (1.0f / dt) : Vector(0, 0, 0);
            base[idx] = x0 - velocity[idx] * t0;
        }
    int64_t normalBytes = 0;
    // Shading normals are built after the vertices. Their byte count enters the result only in
    // mode 0.
    if (flags & DISPLACED_INTERPOLATE_NORMALS) normalBytes = computeShadingNormals(threadIndex);
    // Mode 0 registers triangles and reports the bytes used, returning 0 if a list already exists.
    // Mode 1 hands the triangles to the sink, and any other mode builds them without either; both
    // of those return 0.
    if (mode == 0) {
        if (triangles.head) return 0;
        return MovingGrid::generateTriangles(registry, nullptr, threadIndex, 0) + normalBytes + int64_t(bytes);
    }
    if (mode == 1) MovingGrid::generateTriangles(sink, threadIndex, tableFlag);
    else MovingGrid::generateTriangles(threadIndex);
    return 0;
}

int64_t MovingDisplacedTriangle::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return expandDisplacedOnce(*this, registry, threadIndex, false);
}

int64_t MovingDisplacedTriangle::generateToSink(TriangleSink* sink, int threadIndex, bool tableFlag) {
    expandDisplacedToSink(*this, sink, threadIndex, tableFlag);
    return 0;
}

int64_t MovingDisplacedTriangle::generateOnly(int threadIndex, bool tableFlag) {
    expandDisplacedOnly(*this, threadIndex, tableFlag);
    return 0;
}

// The expansion flags are cleared even when sink is null.
void MovingDisplacedTriangle::releaseSink(TriangleSink* sink) {
    if (sink) sink->releaseTriangles(this);
    flags &= ~uint32_t(DISPLACED_EXPANDED | DISPLACED_TO_SINK);
}

// The bytes reported use the same formula as generate with the current cells(). They are computed
// before freeVertexBlock because that call clears base and hasMask_.
int64_t MovingDisplacedTriangle::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    flags &= ~uint32_t(DISPLACED_EXPANDED);
    const int G = cells().vertexCount();
    int64_t memory = 0;
    if (base) memory += 2 * int64_t(G) * int64_t(sizeof(Vector)) + (hasMask_ ? int64_t(maskBytes(G)) : 0);
    memory += MovingGrid::destroySubPrimitives(registry, threadIndex);
    freeVertexBlock();
    memory += freeShadingNormals();
    return memory;
}

// --- shading normals ---------------------------------------------------------------------------------

float MovingDisplacedTriangle::normalTime(int which) const {
    // With the flag set, the two normal sets belong to t0 and t1; otherwise they belong to times 0
    // and 1. interpolateShadingNormal reads the same times, so both ends stay consistent.
    if (flags & DISPLACED_NORMALS_AT_T0_T1) return which ? t1 : t0;
    return which ? 1.0f : 0.0f;
}

// Returns the bytes of the 2G array as sized by the current cells(), or 0 when there is no array.
int64_t MovingDisplacedTriangle::freeShadingNormals() {
    if (!shadingNormals) return 0;
    delete[] shadingNormals;
    shadingNormals = nullptr;
    return 2 * int64_t(cells().vertexCount()) * int64_t(sizeof(Vector));
}

// The probe fixes the time, so every central-difference sample is taken at that moment.
Vector MovingDisplacedTriangle::normalByDifferences(const float triangle[9], Vector& baseNormal, const Vector& b,
                                                    int threadIndex, float step, float time) {
    TimedProbe probe(source, threadIndex, faceIndex(), time);
    return normalByCentralDifferences(triangle, baseNormal, b, step, probe);
}

// b holds root barycentrics (w, u, v). The source supplies the shading normal directly, or, when
// differences are enabled, the undisplaced corners at time and the base normal at (u, v) are
// handed to the finite-difference routine.
Vector MovingDisplacedTriangle::shadingNormalAt(const Vector& b, int threadIndex, float time, float step) {
    const int face = faceIndex();
    Vector out;
    if (!normalsByDifferences(flags)) {
        source->getShadingNormal(out, threadIndex, face, b, time);
        return out;
    }
    float tri[9];
    for (int k = 0; k < 3; ++k) {
        const Vector c = positionAt(k, time);
        tri[3 * k] = c.x, tri[3 * k + 1] = c.y, tri[3 * k + 2] = c.z;
    }
    Vector baseNormal;
    source->getNormal(baseNormal, threadIndex, face, b.y, b.z, time);
    return normalByDifferences(tri, baseNormal, b, threadIndex, step, time);
}

// Fills 2G normals: entries [0, G) at normalTime(0) and [G, 2G) at normalTime(1). Flat triangles
// use the source's base normal instead of a shading normal, and non-flat ones use a step of 0.001.
// Returns the array's size in bytes.
int64_t MovingDisplacedTriangle::computeShadingNormals(int threadIndex) {
    delete[] shadingNormals;
    const GridCells g = cells();
    const int n = g.segments(), G = g.vertexCount();
    shadingNormals = new Vector[2 * size_t(G)];
    const int face = faceIndex();
    for (int i = 0; i <= n; ++i)
        for (int k = 0; k <= n - i; ++k) {
            // Uses the same (u, v) = (k/n, i/n) as generate, so each normal matches its vertex
            // index.
            const Vector b(1.0f - float(k) / n - float(i) / n, float(k) / n, float(i) / n);
            const int idx = g.vertexIndex(k, i);
            for (int end = 0; end < 2; ++end) {
                const float tau = normalTime(end);
                Vector& out = shadingNormals[size_t(end * G + idx)];
                if (flags & DISPLACED_FLAT) source->getNormal(out, threadIndex, face, b.y, b.z, tau);
                else out = shadingNormalAt(b, threadIndex, tau, 0.001f);
            }
        }
    return 2 * int64_t(G) * int64_t(sizeof(Vector));
}

// Blends the cell's three vertex normals with the hit weights at each normal time, then blends
// linearly between the two times. With times 0 and 1 and time 0.25, the result is 75% start and
// 25% end. A time outside the pair gives f outside [0, 1], and b <= a gives the start set.
Vector MovingDisplacedTriangle::interpolateShadingNormal(int cell, const float w[3], float time) const {
    int v[3];
    getCellVertices(cell, v);
    const size_t G = size_t(cells().vertexCount());
    Vector s(0, 0, 0), e(0, 0, 0);
    for (int j = 0; j < 3; ++j) {
        s += shadingNormals[size_t(v[j])] * w[j];
        e += shadingNormals[G + size_t(v[j])] * w[j];
    }
    const float a = normalTime(0), b = normalTime(1);
    const float f = b > a ? (time - a) / (b - a) : 0.0f;
    return s * (1.0f - f) + e * f;
}

// The stored normals are used only when the flag is set and the array exists. The cell is the hit
// sub-primitive's id minus baseId; otherwise the normal is evaluated at the hit's root
// coordinates.
Vector& MovingDisplacedTriangle::getShadeNormal(Vector& out, const RayRecord* ray, float step) {
    if ((flags & DISPLACED_INTERPOLATE_NORMALS) && shadingNormals) {
        const int cell = static_cast<const GenericPrimitive*>(ray->hitPrimitive)->id - baseId;
        out = interpolateShadingNormal(cell, ray->barycentrics, ray->time);
        return out;
    }
    Vector b;
    getCornerCoordinates(b, ray);
    out = shadingNormalAt(b, ray->threadIndex, ray->time, step);
    return out;
}

Vector& MovingDisplacedTriangle::getShadeNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits,
                                                     uint8_t lane, float step) {
    // Per-lane form of getShadeNormal, reading weights, primitive and time from this lane of the
    // bunch.
    if ((flags & DISPLACED_INTERPOLATE_NORMALS) && shadingNormals) {
        const int cell = static_cast<const GenericPrimitive*>(hits->hitPrimitive[lane])->id - baseId;
        const float w[3] = {hits->barycentrics[0][lane], hits->barycentrics[1][lane], hits->barycentrics[2][lane]};
        out = interpolateShadingNormal(cell, w, rays->time[lane]);
        return out;
    }
    Vector b;
    getCornerCoordinates(b, hits, lane);
    out = shadingNormalAt(b, rays->threadIndex, rays->time[lane], step);
    return out;
}

Vector& MovingDisplacedTriangle::getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits,
                                                uint8_t lane) {
    // Uses the same 0.001 step that computeShadingNormals uses.
    return getShadeNormalBunch(out, rays, hits, lane, 0.001f);
}

Vector& MovingDisplacedTriangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits,
                                                    uint8_t lane) {
    return hitGeomNormalBunch(out, this, rays, hits, lane);
}

Vector& MovingDisplacedTriangle::getGeomNormal(Vector& out, const RayRecord* ray) { return hitGeomNormal(out, this, ray); }

// --- enumeration and queries ------------------------------------------------------------------------

template <class F>
static void forEachGridTriangle(const MovingDisplacedTriangle& t, F f) {
    // A linked list takes precedence over the cell table. List cells are id - baseId, and table
    // cells are the slot index. The callback receives the list triangle or the table entry with
    // the other null; with neither structure there are no calls.
    if (t.triangles.head) {
        for (MovingGridTriangle* c = t.triangles.head; c; c = c->next) f(c->id - t.baseId, c, nullptr);
    } else if (t.cellTable) {
        const int range = t.cells().cellRange();
        for (int a = 0; a < range; ++a)
            if (t.cellTable[a]) f(a, nullptr, t.cellTable[a]);
    }
}

// g is the vertex count, so shadingNormals[g + v] is the second-time normal. The caller must
// ensure shadingNormals exists.
void MovingDisplacedTriangle::visitCell(int cell, int g, PrimitiveVisitor* visitor) {
    int v[3];
    getCellVertices(cell, v);
    float b[9];
    cellBarycentrics(cell, b, cells().segments());
    Vector start[3], end[3], sn[3], en[3], rc[3];
    for (int j = 0; j < 3; ++j) {
        start[j] = vertexAt(v[j], t0);
        end[j] = vertexAt(v[j], t1);
        sn[j] = shadingNormals[size_t(v[j])];
        en[j] = shadingNormals[size_t(g + v[j])];
        rc[j] = Vector(b[3 * j], b[3 * j + 1], b[3 * j + 2]);
    }
    visitor->visitMovingCell(start, end, sn, en, rc, faceIndex());
}

// Mode 0 passes the raw triangles or table entries. Other modes need both base and normals. Mode 1
// sends base positions, which are positions at time 0 in the base + velocity * time form, and any
// other mode sends both end positions per cell.
void MovingDisplacedTriangle::enumerate(PrimitiveVisitor* visitor) {
    if (!hasTriangles()) return;
    visitor->begin(this);
    const int G = cells().vertexCount();
    if (visitor->mode == 0) {
        if (triangles.head) {
            for (MovingGridTriangle* c = triangles.head; c; c = c->next) visitor->visitMovingPrimitive(c);
        } else if (cellTable) {
            const int range = cells().cellRange();
            for (int a = 0; a < range; ++a)
                if (cellTable[a]) visitor->visitMovingTableEntry(cellTable[a]);
        }
    } else if (shadingNormals && base) {
        forEachGridTriangle(*this, [&](int cell, MovingGridTriangle*, MovingGridTriangle*) {
            if (visitor->mode != 1) {
                visitCell(cell, G, visitor);
                return;
            }
            int v[3];
            getCellVertices(cell, v);
            const Vector pos[3] = {base[v[0]], base[v[1]], base[v[2]]};
            const Vector nrm[3] = {shadingNormals[v[0]], shadingNormals[v[1]], shadingNormals[v[2]]};
            visitor->visitShadedTriangle(pos, nrm);
        });
    }
    visitor->end(this);
}

// Triangles count as present when the unregistered flag is set, or when they went to a sink and a
// cell table exists.
bool MovingDisplacedTriangle::hasTriangles() const {
    return (flags & DISPLACED_UNREGISTERED) || ((flags & DISPLACED_TO_SINK) && cellTable);
}

// Sums the cell areas from base, the time-0 positions, as half the length of each edge cross
// product.
double MovingDisplacedTriangle::getArea() const {
    if (!hasTriangles() || !base) return 0.0;
    double sum = 0.0;
    forEachGridTriangle(*this, [&](int cell, MovingGridTriangle*, MovingGridTriangle*) {
        int v[3];
        getCellVertices(cell, v);
        sum += double(length(cross(base[v[1]] - base[v[0]], base[v[2]] - base[v[0]])));
    });
    return 0.5 * sum;
}

// Counts whatever forEachGridTriangle visits, without the hasTriangles test that getArea applies.
int64_t MovingDisplacedTriangle::countTriangles() const {
    int64_t n = 0;
    forEachGridTriangle(*this, [&](int, MovingGridTriangle*, MovingGridTriangle*) { ++n; });
    return n;
}

// The root point's y and z are the (u, v) used to locate the cell.
int MovingDisplacedTriangle::findCell(const Vector& rootPoint, Vector* local) const {
    return gridCellAt(cells().segments(), rootPoint.y, rootPoint.z, local);
}

// b holds the root barycentrics of the cell's corners, three floats per corner, and the output is
// their w-weighted sum. w = (1, 0, 0) returns corner 0's root coordinates.
Vector& MovingDisplacedTriangle::cellToRootBarycentric(const float w[3], int cell, Vector& out) const {
    float b[9];
    cellBarycentrics(cell, b, cells().segments());
    out = Vector(w[0] * b[0] + w[1] * b[3] + w[2] * b[6], w[0] * b[1] + w[1] * b[4] + w[2] * b[7],
                 w[0] * b[2] + w[1] * b[5] + w[2] * b[8]);
    return out;
}

// Maps the cell weights to root barycentrics, then blends the undisplaced corners at time.
Vector MovingDisplacedTriangle::getUndisplacedPoint(int cell, const float w[3], float time) const {
    Vector r;
    cellToRootBarycentric(w, cell, r);
    return positionAt(0, time) * r.x + positionAt(1, time) * r.y + positionAt(2, time) * r.z;
}

// Fills triangle with the cell's grid vertices at time and finds the weights of rootPoint within
// the cell's root-barycentric triangle.
void MovingDisplacedTriangle::locateInCell(const Vector& rootPoint, int cell, float time, Vector& weights,
                                           float triangle[9]) const {
    int v[3];
    getCellVertices(cell, v);
    for (int j = 0; j < 3; ++j) {
        const Vector x = vertexAt(v[j], time);
        triangle[3 * j] = x.x, triangle[3 * j + 1] = x.y, triangle[3 * j + 2] = x.z;
    }
    float b[9];
    cellBarycentrics(cell, b, cells().segments());
    clampedPlaneBarycentric(b, rootPoint, weights);
}

// Samples the source at u = g.y + offset[0] and v = g.z + offset[1], at the shifted point and the
// given time.
Vector& displacementAt(Vector& out, MovingDisplacedTriangle& t, int threadIndex, const Vector& g,
                       const float offset[2], const Vector& point, const Vector& pointOffset, float time) {
    t.source->getDisplacement(out, threadIndex, t.faceIndex(), g.y + offset[0], g.z + offset[1], point + pointOffset,
                              time);
    return out;
}

} // namespace ZkUtils

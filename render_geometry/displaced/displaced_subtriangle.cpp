// Displaced sub-triangles: sampling the displacement over a piece's grid,
// the gliding between grid resolutions that keeps shared edges closed, the
// shading normals and the queries on the piece's cells.
#include "render_geometry/displaced/displaced_expansion.h"
#include "render_geometry/displaced/displaced_surface.h"
#include "render_geometry/displaced/displaced_triangle.h"

#include "render_geometry/core/primitive_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace ZkUtils {

namespace {

// Builds and queries a displaced sub-triangle: a piece of a root triangle, given by corner
// positions, normals and root barycentric corners, and tessellated into a triangular grid of
// 2^level segments per side. setup or setupFrom fill the piece and its bounds. generate samples
// the displacement source at every grid vertex, blends each vertex between coarser grids by its
// edge factor, and stores the displaced positions together with an optional cutoff mask and
// shading normals. The sub-primitive calls free these again. Shading, area, cell lookup and
// enumeration all read the shared vertices, shadingNormals and cell table, so their answers depend
// on an earlier generate.
constexpr int kMaxSegments = 1 << kMaxSubTriangleLevel;
// Vertex count of a triangular grid with kMaxSegments per side, (s+1)(s+2)/2; for s=4 that is 15.
// It sizes the stack arrays in generate.
constexpr int kMaxGridVertices = (kMaxSegments + 1) * (kMaxSegments + 2) / 2;

// Maps NaN and factors below 1 to 1 and caps large ones at kMaxEdgeFactor; e.g. 0.3 gives 1, and
// 2.5 stays 2.5.
float clampFactor(float q) {
    if (std::isnan(q) || q < 1.0f) return 1.0f;
    return std::min(q, kMaxEdgeFactor);
}

// Barycentric blend of three corner values with weights w, u and v, where w is normally 1-u-v.
Vector interpolate(const Vector c[3], float w, float u, float v) { return c[0] * w + c[1] * u + c[2] * v; }

// One bit per grid vertex, rounded up by a whole byte: 15 vertices take 15/8+1 = 2 bytes, and 16
// take 3.
size_t maskBytes(int vertexCount) { return size_t(vertexCount / 8 + 1); }

// The displacement of a piece's root triangle at shifted root points.
struct SourceProbe final : DisplacementProbe {
    DisplacementSource* source;
    int thread, face;
    SourceProbe(DisplacementSource* s, int t, int f) : source(s), thread(t), face(f) {}
    // Samples the source on the piece's root face, so u and v are root-triangle coordinates, not
    // piece ones.
    Vector displacement(float u, float v, const Vector& point) override {
        Vector d;
        source->getDisplacement(d, thread, face, u, v, point);
        return d;
    }
};

} // namespace

// Allocates from the primitive pool and pushes the piece onto list before filling owner and id;
// the geometry is filled later by setup or setupFrom.
StaticDisplacedSubTriangle* makeStaticDisplacedSubTriangle(PrimitiveList<StaticDisplacedSubTriangle>& list,
                                                           GenericPrimitive* owner, int32_t id) {
    StaticDisplacedSubTriangle* s = poolNew<StaticDisplacedSubTriangle>();
    list.push(s);
    s->owner = owner;
    s->id = id;
    return s;
}

// Releases the grid block, in which vertices and mask share one allocation, and the shading
// normals.
StaticDisplacedSubTriangle::~StaticDisplacedSubTriangle() {
    freeVertices();
    delete[] shadingNormals;
}

// The mask sits in the same allocation after the vertices, so only the vertex pointer is deleted
// and mask is just dropped.
void StaticDisplacedSubTriangle::freeVertices() {
    ::operator delete(vertices);
    vertices = nullptr;
    mask = nullptr;
    hasMask_ = false;
}

const StaticDisplacedTriangle* StaticDisplacedSubTriangle::rootTriangle() const { return displacedOwner()->root; }

int StaticDisplacedSubTriangle::getRootFaceIndex() const { return displacedOwner()->rootFaceIndex(); }

// Copies the corner data, then finds a displacement range. When the source asks for presampling,
// the range comes from sampling every vertex of this piece's grid; otherwise it comes from the
// source's global minimum and maximum. The range bounds the displaced corners along the normals
// and the root edges, which matches how displacedPosition applies a displacement.
void StaticDisplacedSubTriangle::setup(DisplacementSource* src, const float factors[3], const Vector pos[3],
                                       const Vector nrm[3], const Vector cornerCoords[3], int threadIndex,
                                       GenericPrimitive* ownerPrim, int32_t primId, bool interpolateNormals,
                                       int normalMethod, bool centralDifferences) {
    source = src;
    owner = ownerPrim;
    id = primId;
    for (int k = 0; k < 3; ++k) {
        positions[k] = pos[k];
        normals[k] = nrm[k];
        corners[k] = cornerCoords[k];
        edgeFactors[k] = clampFactor(factors[k]);
    }
    Vector lo(1e30f, 1e30f, 1e30f), hi(-1e30f, -1e30f, -1e30f);
    // Stays false when presampling is off or aborted before the first sample; the global range is
    // then used.
    bool sampled = false;
    if (source->wantsPresampling()) {
        source->beginPresampling("Presampling displacement...");
        // The edge factors are already clamped here; e.g. a largest factor of 3 gives level 2 and
        // n = 4 segments.
        const int n = 1 << getLevel();
        for (int j = 0; j <= n && !source->isAborted(); ++j)
            for (int i = 0; i <= n - j; ++i) {
                const Vector d = evaluateDisplacement(threadIndex, float(i) / n, float(j) / n);
                lo = Vector(std::min(lo.x, d.x), std::min(lo.y, d.y), std::min(lo.z, d.z));
                hi = Vector(std::max(hi.x, d.x), std::max(hi.y, d.y), std::max(hi.z, d.z));
                sampled = true;
            }
        source->endPresampling();
    }
    if (!sampled) {
        Vector A, B;
        source->getMinDisplacement(A);
        source->getMaxDisplacement(B);
        // Min and max are taken per component, since the source's two answers need not be ordered.
        lo = Vector(std::min(A.x, B.x), std::min(A.y, B.y), std::min(A.z, B.z));
        hi = Vector(std::max(A.x, B.x), std::max(A.y, B.y), std::max(A.z, B.z));
    }
    const Vector* r = rootTriangle()->positions;
    bounds = StaticBox();
    boundDisplacedCorners(bounds, positions, normals, r[1] - r[0], r[2] - r[0], lo, hi);
    widenRelative(bounds);
    flags |= shadingFlags(interpolateNormals, normalMethod, centralDifferences);
    const Vector range = hi - lo;
    // A nearly constant displacement (range length under 1e-6) marks the piece flat and resets its
    // factors to 1, which gives a level-0 grid of a single cell.
    if (!interpolateNormals && dot(range, range) < 1e-12f) {
        flags |= DISPLACED_FLAT;
        edgeFactors[0] = edgeFactors[1] = edgeFactors[2] = 1.0f;
    }
    StaticGrid::reset();
}

// Clones another piece without resampling: geometry, factors, bounds and the normal-related flags
// are copied, and copiedFrom records the source piece.
void StaticDisplacedSubTriangle::setupFrom(const StaticDisplacedSubTriangle& other, GenericPrimitive* ownerPrim,
                                           int32_t primId) {
    source = other.source;
    owner = ownerPrim;
    id = primId;
    for (int k = 0; k < 3; ++k) {
        positions[k] = other.positions[k];
        normals[k] = other.normals[k];
        corners[k] = other.corners[k];
        edgeFactors[k] = other.edgeFactors[k];
    }
    bounds = other.bounds;
    flags |= other.flags & (DISPLACED_NORMAL_METHOD | DISPLACED_INTERPOLATE_NORMALS | DISPLACED_FLAT |
                            DISPLACED_CENTRAL_DIFFERENCES);
    copiedFrom = const_cast<StaticDisplacedSubTriangle*>(&other);
    StaticGrid::reset();
}

// --- sampling arithmetic -----------------------------------------------------------------------------

int gridLevelForFactors(const float q[3], int maxLevel) {
    // Returns the smallest level whose 2^level segments reach the largest factor, i.e. ceil(log2
    // max), capped at maxLevel. Factors at or below 1 give 0, and infinity gives maxLevel.
    float m = 1.0f;
    for (int k = 0; k < 3; ++k)
        if (q[k] > m) m = q[k]; // NaN never wins
    if (!(m > 1.0f)) return 0;
    if (m > 1e30f) return maxLevel;
    int e;
    const float mant = std::frexp(m, &e); // m = mant * 2^e, mant in [0.5, 1)
    // An exact power of two has mantissa 0.5 and needs one level fewer: 4 = 0.5·2^3 gives 2, while
    // 5 = 0.625·2^3 gives 3.
    return std::min(mant == 0.5f ? e - 1 : e, maxLevel);
}

namespace {

// The part of the blended edge factor that depends on the point alone.
struct BlendWeights {
    // Inverse barycentrics of the point (ww for w, wv for v, wu for u) and their sum. A zero
    // coordinate gets 1e18 so that its term dominates.
    float ww, wv, wu, sum;
};

// On an edge where one coordinate is 0, its weight of 1e18 swamps the others, so the blend equals
// that edge's factor; e.g. (u,v) = (0.5,0) gives wv = 1e18 and f ≈ q[0].
BlendWeights blendWeightsAt(float u, float v) {
    const float w = 1.0f - u - v;
    BlendWeights b;
    b.wu = u > 0.0f ? 1.0f / u : 1e18f;
    b.wv = v > 0.0f ? 1.0f / v : 1e18f;
    b.ww = w > 0.0f ? 1.0f / w : 1e18f;
    b.sum = b.ww + b.wv + b.wu;
    return b;
}

// Weights q[1] by 1/w, q[0] by 1/v and q[2] by 1/u, so q[0] belongs to the edge v=0, q[1] to w=0
// and q[2] to u=0. Example: q = {2,4,8} at the centre (1/3,1/3) gives all weights 3 and f = 42/9 ≈
// 4.67. The result never drops below 1.
float blendWith(const float q[3], const BlendWeights& b) {
    float f;
    // Falls back to the plain average when the weight sum is zero or NaN.
    if (b.sum == 0.0f || std::isnan(b.sum))
        f = (q[0] + q[1] + q[2]) * 0.33333334f;
    else
        f = (q[1] * b.ww + q[0] * b.wv + q[2] * b.wu) / b.sum;
    return std::max(f, 1.0f);
}

// The weights at every vertex (i/n, j/n) of a grid of each level, in vertex
// order, made once.
const BlendWeights* gridBlendWeights(int level) {
    // Built on first use by a function-local static, whose initialisation C++ makes thread-safe,
    // and shared afterwards; level must lie in 0..kMaxSubTriangleLevel.
    static const std::vector<std::vector<BlendWeights>> tables = [] {
        std::vector<std::vector<BlendWeights>> t(size_t(kMaxSubTriangleLevel) + 1);
        for (int l = 0; l <= kMaxSubTriangleLevel; ++l) {
            const GridCells g{l};
            const int n = g.segments();
            t[size_t(l)].resize(size_t(g.vertexCount()));
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n - j; ++i)
                    t[size_t(l)][size_t(g.vertexIndex(i, j))] = blendWeightsAt(float(i) / n, float(j) / n);
        }
        return t;
    }();
    return tables[size_t(level)].data();
}

} // namespace

float blendedEdgeFactor(const float q[3], float u, float v) { return blendWith(q, blendWeightsAt(u, v)); }

int StaticDisplacedSubTriangle::getLevel() const { return gridLevelForFactors(edgeFactors, kMaxSubTriangleLevel); }

float StaticDisplacedSubTriangle::edgeFactorAt(float u, float v) const { return blendedEdgeFactor(edgeFactors, u, v); }

// Reads the displacement at vertex (column, row) of a fine grid of n segments as if the grid had
// only c segments. The coarse cell is found by halving indices, and its three corners are
// interpolated linearly; generate passes powers of two for c and n. Example n=8, c=2, row 1,
// column 2: step is 4, the coarse origin is (0,0), a=0.5 and b=0.25, giving 0.25·V(0,0) +
// 0.5·V(0,4) + 0.25·V(4,0).
Vector StaticDisplacedSubTriangle::resampleGrid(const Vector* values, int row, int column, int c, int n) {
    auto V = [&](int r, int k) {
        r = std::min(r, n);
        k = std::min(k, n - r);
        // Row r starts at offset r(2n+3-r)/2 because row t holds n+1-t vertices; indices past the
        // grid are clamped onto its edge.
        return values[k + r * (2 * n + 3 - r) / 2];
    };
    // At or above full resolution, the vertex's own sample is the answer.
    if (c >= n) return V(row, column);
    // A c below 1 is treated as a single coarse cell.
    const int cp = std::max(c, 1);
    int step = 1, r = row, k = column, m = n;
    // Each halving doubles the coarse spacing; the loop stops once the coarse grid has cp
    // segments.
    while (cp < m) {
        step *= 2;
        r /= 2;
        k /= 2;
        m /= 2;
    }
    const int rr = step * r, cc = step * k;
    const float a = float(column - cc) / float(step), b = float(row - rr) / float(step);
    // Lower triangle of the coarse cell square, with corners (rr,cc), (rr,cc+step) and
    // (rr+step,cc).
    if (1.0f - a - b >= 0.0f) return V(rr, cc) * (1.0f - a - b) + V(rr, cc + step) * a + V(rr + step, cc) * b;
    // Upper triangle, weighted from its far corner (rr+step, cc+step).
    return V(rr + step, cc + step) * (a + b - 1.0f) + V(rr + step, cc) * (1.0f - a) + V(rr, cc + step) * (1.0f - b);
}

// Maps the piece point through corners into root barycentrics, whose y and z are the root u and v
// the source expects.
Vector StaticDisplacedSubTriangle::evaluateDisplacement(int threadIndex, float u, float v) const {
    const float w = 1.0f - u - v;
    const Vector P = interpolate(positions, w, u, v);
    const Vector g = interpolate(corners, w, u, v);
    Vector d;
    source->getDisplacement(d, threadIndex, getRootFaceIndex(), g.y, g.z, P);
    return d;
}

// Applies a displacement the same way generate does: z along the interpolated normal, and x and y
// along the root triangle's edges r1-r0 and r2-r0.
Vector StaticDisplacedSubTriangle::displacedPosition(float u, float v, const Vector& d) const {
    const float w = 1.0f - u - v;
    const Vector* r = rootTriangle()->positions;
    return interpolate(positions, w, u, v) + interpolate(normals, w, u, v) * d.z + (r[1] - r[0]) * d.x +
           (r[2] - r[0]) * d.y;
}

// --- expansion ----------------------------------------------------------------------------------------

int64_t StaticDisplacedSubTriangle::generate(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex,
                                             int mode, bool makeCellTable, TriangleVisitor* visitor) {
    // Builds the grid in three passes: sample every vertex, glide each vertex between coarser
    // grids, then hand on the cells by mode. Mode 0 registers them and returns the bytes used,
    // mode 1 feeds sink and visitor, and any other mode only creates them; modes other than 0
    // return 0.
    if (source->isAborted()) return 0;
    // Grid triangles of an earlier sink or creation-only build go first.
    if (mode != 0 && triangles.head) StaticGrid::destroySubPrimitives(nullptr, threadIndex);
    // A cutoff below -1e10 disables the mask; otherwise a vertex whose normal displacement d.z
    // reaches the cutoff gets its bit set.
    const float cutoff = source->getCutoff(threadIndex);
    level = getLevel();
    const GridCells g = cells();
    const int n = g.segments(), N = g.vertexCount();
    const bool withMask = cutoff >= -1e10f;
    // Drops any earlier grid block first; the new block holds N vertices followed by the mask
    // bytes.
    freeVertices();
    const size_t bytes = size_t(N) * sizeof(Vector) + (withMask ? maskBytes(N) : 0);
    vertices = static_cast<Vector*>(::operator new(bytes));
    uint8_t* bits = nullptr;
    if (withMask) {
        bits = reinterpret_cast<uint8_t*>(vertices + N);
        std::memset(bits, 0, maskBytes(N));
        mask = bits;
        hasMask_ = true;
    }

    // Full-resolution samples; a vertex not sampled before an abort keeps
    // no displacement.
    const int face = getRootFaceIndex();
    const Vector* r = rootTriangle()->positions;
    const Vector re1 = r[1] - r[0], re2 = r[2] - r[0];
    // Both stack arrays are sized for the finest level, so every level fits.
    Vector T[kMaxGridVertices], P0[kMaxGridVertices]; // samples and undisplaced points of sampled rows
    for (int k = 0; k < N; ++k) T[k] = Vector(0, 0, 0);
    const BlendWeights* blend = gridBlendWeights(level);
    bool aborted = false;
    // Rows 0..sampledRows-1 have their undisplaced points cached in P0; later rows recompute them.
    int sampledRows = 0;
    for (int j = 0; j <= n && !aborted; ++j) {
        if (source->isAborted()) {
            aborted = true;
            break;
        }
        sampledRows = j + 1;
        for (int i = 0; i <= n - j; ++i) {
            const float u = float(i) / n, w = float(j) / n;
            const Vector P = interpolate(positions, 1.0f - u - w, u, w);
            P0[g.vertexIndex(i, j)] = P;
            const Vector gc = interpolate(corners, 1.0f - u - w, u, w);
            Vector d;
            source->getDisplacement(d, threadIndex, face, gc.y, gc.z, P);
            const int v = g.vertexIndex(i, j);
            // Mask bit v sits in byte v/8, at bit v%8.
            if (bits && d.z >= cutoff) bits[v >> 3] |= uint8_t(1u << (v & 7));
            T[v] = d;
        }
    }
    // Each vertex glides between the two power-of-two grids that bracket its
    // edge factor.
    for (int j = 0; j <= n; ++j) {
        if (!aborted && source->isAborted()) aborted = true;
        for (int i = 0; i <= n - j; ++i) {
            const int v = g.vertexIndex(i, j);
            const float u = float(i) / n, w = float(j) / n;
            Vector d = T[v];
            // After an abort, the vertices keep their raw samples without gliding.
            if (!aborted) {
                // The blended factor picks the two grids: t = log2(f), c = 2^floor(t) and 2c,
                // weighted by the fractional part of t. Example n=8, f=3: t ≈ 1.585, so the result
                // is 0.415 of the 2-segment resample plus 0.585 of the 4-segment one. On a piece
                // edge, f equals that edge's own factor.
                const float t = std::log2(blendWith(edgeFactors, blend[v]));
                const float k = std::floor(t), frac = t - k;
                const int c = 1 << int(k);
                if (c < n) { // a vertex at the full resolution keeps its own sample
                    d = resampleGrid(T, j, i, c, n);
                    // When 2c equals n, the second resample returns the vertex's own sample.
                    if (frac > 0.0f) d = d * (1.0f - frac) + resampleGrid(T, j, i, 2 * c, n) * frac;
                }
            }
            const Vector P = j < sampledRows ? P0[v] : interpolate(positions, 1.0f - u - w, u, w);
            vertices[v] = P + interpolate(normals, 1.0f - u - w, u, w) * d.z + re1 * d.x + re2 * d.y;
        }
    }
    int64_t normalBytes = 0;
    // Per-vertex normals are computed only when interpolation is on; their bytes count toward mode
    // 0's total.
    if (flags & DISPLACED_INTERPOLATE_NORMALS) normalBytes = computeShadingNormals(threadIndex);
    if (mode == 0)
        return normalBytes + generateTriangles(registry, nullptr, threadIndex, 0, false, nullptr) + int64_t(bytes);
    if (mode == 1) generateTriangles(nullptr, sink, threadIndex, 1, makeCellTable, visitor);
    else generateTriangles(nullptr, nullptr, threadIndex, 2, makeCellTable, nullptr);
    return 0;
}

int64_t StaticDisplacedSubTriangle::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // Expansion goes through expandDisplacedOnce; if no vertex block is left afterwards, the
    // expanded flag is cleared.
    const int64_t m =
        expandDisplacedOnce(*this, registry, threadIndex, false, nullptr);
    if (!vertices) flags &= ~uint32_t(DISPLACED_EXPANDED); // an aborted sampling made no grid
    return m;
}

int64_t StaticDisplacedSubTriangle::generateToSink(TriangleSink* sink, int threadIndex, bool makeCellTable,
                                                   TriangleVisitor* visitor) {
    // The memory used is not reported by this path; it returns 0.
    expandDisplacedToSink(*this, sink, threadIndex, makeCellTable, visitor);
    return 0;
}

void StaticDisplacedSubTriangle::generateOnly(int threadIndex, bool makeCellTable) {
    expandDisplacedOnly(*this, threadIndex, makeCellTable, nullptr);
}

int64_t StaticDisplacedSubTriangle::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // Returns the bytes freed: the vertex block and mask, sized from the current cell grid,
    // whatever StaticGrid frees, and the shading normals. The size must be taken before
    // freeVertices clears hasMask_.
    flags &= ~uint32_t(DISPLACED_EXPANDED);
    const int N = cells().vertexCount();
    int64_t memory = 0;
    if (vertices) memory += int64_t(N) * int64_t(sizeof(Vector)) + (hasMask_ ? int64_t(maskBytes(N)) : 0);
    memory += StaticGrid::destroySubPrimitives(registry, threadIndex);
    freeVertices();
    memory += freeShadingNormals();
    return memory;
}

// --- shading normals --------------------------------------------------------------------------------

int64_t StaticDisplacedSubTriangle::freeShadingNormals() {
    // Returns the bytes freed, sized from the level the edge factors give now, or 0 when there
    // were no normals.
    if (!shadingNormals) return 0;
    delete[] shadingNormals;
    shadingNormals = nullptr;
    const int s = 1 << getLevel();
    return int64_t(s + 1) * (s + 2) / 2 * int64_t(sizeof(Vector));
}

Vector StaticDisplacedSubTriangle::normalByDifferences(Vector& base, const Vector& g, int threadIndex,
                                                       float step) const {
    const Vector* r = rootTriangle()->positions;
    // Root triangle corners are packed as nine floats, the layout normalByCentralDifferences
    // reads.
    const float tri[9] = {r[0].x, r[0].y, r[0].z, r[1].x, r[1].y, r[1].z, r[2].x, r[2].y, r[2].z};
    // The probe samples around the point in root coordinates on the same face.
    SourceProbe probe(source, threadIndex, getRootFaceIndex());
    return normalByCentralDifferences(tri, base, g, step, probe);
}

int64_t StaticDisplacedSubTriangle::computeShadingNormals(int threadIndex) {
    // Fills one normal per grid vertex, in the same order as vertices. Flat pieces take the
    // source's plain normal; otherwise the normal comes from central differences with step 0.001
    // or from the source's shading normal. An abort leaves the remaining rows at zero, but the
    // size of all N vectors is still returned.
    delete[] shadingNormals;
    const GridCells g = cells();
    const int n = g.segments(), N = g.vertexCount();
    shadingNormals = new Vector[size_t(N)];
    for (int k = 0; k < N; ++k) shadingNormals[k] = Vector(0, 0, 0);
    const int face = getRootFaceIndex();
    for (int j = 0; j <= n; ++j) {
        if (source->isAborted()) break;
        for (int i = 0; i <= n - j; ++i) {
            const float u = float(i) / n, v = float(j) / n;
            const Vector gc = interpolate(corners, 1.0f - u - v, u, v);
            Vector out;
            if (flags & DISPLACED_FLAT) {
                source->getNormal(out, threadIndex, face, gc.y, gc.z);
            } else if (normalsByDifferences(flags)) {
                Vector base;
                source->getNormal(base, threadIndex, face, gc.y, gc.z);
                out = normalByDifferences(base, gc, threadIndex, 0.001f);
            } else {
                source->getShadingNormal(out, threadIndex, face, gc, 0.0f);
            }
            shadingNormals[g.vertexIndex(i, j)] = out;
        }
    }
    return int64_t(N) * int64_t(sizeof(Vector));
}

Vector StaticDisplacedSubTriangle::shadingNormalAt(const Vector& g, int threadIndex, float step) const {
    const int face = getRootFaceIndex();
    Vector out;
    if (normalsByDifferences(flags)) {
        Vector base;
        source->getNormal(base, threadIndex, face, g.y, g.z);
        return normalByDifferences(base, g, threadIndex, step);
    }
    source->getShadingNormal(out, threadIndex, face, g, 0.0f);
    return out;
}

Vector StaticDisplacedSubTriangle::interpolateShadingNormal(int cell, const float w[3]) const {
    int v[3];
    getCellVertices(cell, v);
    // Cell-local weights w blend the normals of the cell's three grid vertices; the sum is not
    // normalized here.
    return shadingNormals[v[0]] * w[0] + shadingNormals[v[1]] * w[1] + shadingNormals[v[2]] * w[2];
}

Vector& StaticDisplacedSubTriangle::getShadeNormal(Vector& out, const RayRecord* ray, float step) {
    // With per-vertex normals, the hit grid triangle's id minus baseId is its cell, and the ray's
    // barycentrics interpolate inside it. Otherwise the normal is evaluated directly at the hit's
    // root coordinates with the given difference step.
    if ((flags & DISPLACED_INTERPOLATE_NORMALS) && shadingNormals) {
        const int cell = static_cast<const GenericPrimitive*>(ray->hitPrimitive)->id - baseId;
        out = interpolateShadingNormal(cell, ray->barycentrics);
        return out;
    }
    Vector g;
    getCornerCoordinates(g, ray);
    out = shadingNormalAt(g, ray->threadIndex, step);
    return out;
}

Vector& StaticDisplacedSubTriangle::getShadeNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits,
                                                        uint8_t lane, float step) {
    if ((flags & DISPLACED_INTERPOLATE_NORMALS) && shadingNormals) {
        const int cell = static_cast<const GenericPrimitive*>(hits->hitPrimitive[lane])->id - baseId;
        const float w[3] = {hits->barycentrics[0][lane], hits->barycentrics[1][lane], hits->barycentrics[2][lane]};
        out = interpolateShadingNormal(cell, w);
        return out;
    }
    Vector g;
    getCornerCoordinates(g, hits, lane);
    out = shadingNormalAt(g, rays->threadIndex, step);
    return out;
}

Vector& hitGeomNormal(Vector& out, GenericPrimitive* self, const RayRecord* ray) {
    // Asks the hit primitive for its geometric normal. It answers zero when there is no hit, or
    // when the hit is this piece itself, whose getGeomNormal would call straight back here.
    GenericPrimitive* hit = const_cast<GenericPrimitive*>(static_cast<const GenericPrimitive*>(ray->hitPrimitive));
    if (!hit || hit == self) {
        out = Vector(0, 0, 0);
        return out;
    }
    return hit->getGeomNormal(out, ray);
}

Vector& hitGeomNormalBunch(Vector& out, GenericPrimitive* self, const RayBunch* rays, const HitBunch* hits,
                           uint8_t lane) {
    GenericPrimitive* hit = const_cast<GenericPrimitive*>(static_cast<const GenericPrimitive*>(hits->hitPrimitive[lane]));
    if (!hit || hit == self) {
        out = Vector(0, 0, 0);
        return out;
    }
    return hit->getGeomNormalBunch(out, rays, hits, lane);
}

Vector& StaticDisplacedSubTriangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits,
                                                       uint8_t lane) {
    return hitGeomNormalBunch(out, this, rays, hits, lane);
}

Vector& StaticDisplacedSubTriangle::getGeomNormal(Vector& out, const RayRecord* ray) {
    return hitGeomNormal(out, this, ray);
}

// --- queries ---------------------------------------------------------------------------------------

bool StaticDisplacedSubTriangle::hasTriangles() const {
    return (flags & DISPLACED_UNREGISTERED) || ((flags & DISPLACED_TO_SINK) && cellTable);
}

int64_t StaticDisplacedSubTriangle::countTriangles() const {
    // Counts the linked grid triangles; only when that list is empty does it count the non-null
    // cell-table slots instead.
    int64_t n = 0;
    for (const StaticGridTriangle* t = triangles.head; t; t = t->next) ++n;
    if (n || !cellTable) return n;
    const int range = cells().cellRange();
    for (int a = 0; a < range; ++a) n += cellTable[a] != nullptr;
    return n;
}

double StaticDisplacedSubTriangle::getArea() const {
    // Half the summed cross-product lengths of the displaced cells, taken over the linked
    // triangles or else over the filled table slots; 0 without triangles or vertices.
    if (!hasTriangles() || !vertices) return 0.0;
    auto cellArea = [&](int cell) {
        int v[3];
        getCellVertices(cell, v);
        return double(length(cross(vertices[v[1]] - vertices[v[0]], vertices[v[2]] - vertices[v[0]])));
    };
    double sum = 0.0;
    if (triangles.head) {
        for (const StaticGridTriangle* t = triangles.head; t; t = t->next) sum += cellArea(t->id - baseId);
    } else if (cellTable) {
        const int range = cells().cellRange();
        for (int a = 0; a < range; ++a)
            if (cellTable[a]) sum += cellArea(a);
    }
    return 0.5 * sum;
}

// Finds which cell of a grid with n segments holds the point (u,v), and its local barycentrics. In
// square (i,j), the lower cell is numbered i + j·n and the upper one n² + j·n + i + 1. Example
// n=4, (0.4,0.2): fu=1.6 and fv=0.8 give square (1,0) with a=0.6 and b=0.8; since a+b > 1, the
// answer is upper cell 18 with local (0.4,0.4,0.2).
int gridCellAt(int n, float u, float v, Vector* local) {
    float fu = float(n) * u, fv = float(n) * v;
    // Negative or NaN coordinates are clamped onto the near edges.
    if (!(fu >= 0.0f)) fu = 0.0f;
    if (!(fv >= 0.0f)) fv = 0.0f;
    if (fu + fv > float(n)) { // beyond the far edge: onto it
        const float s = float(n) / (fu + fv);
        fu *= s;
        fv *= s;
    }
    int i = std::min(int(std::floor(fu)), n - 1), j = std::min(int(std::floor(fv)), n - 1);
    // Example n=4 at (0.5,0.5): fu=fv=2 gives square (2,2), past the edge. Both coordinates are
    // whole, so the square moves to (1,1), and the point is the far corner of its upper cell 22,
    // with local (1,0,0).
    if (i + j > n - 1) { // on the far edge at whole coordinates
        if (fu == std::floor(fu) && i > 0) --i;
        if (fv == std::floor(fv) && j > 0) --j;
        if (i + j > n - 1) j = n - 1 - i;
    }
    float a = fu - float(i), b = fv - float(j);
    // Squares on the diagonal i+j = n-1 have no upper cell, so points there stay in the lower one.
    if (a + b <= 1.0f || i + j >= n - 1) {
        if (a + b > 1.0f) { // rounding at the far edge
            const float s = 1.0f / (a + b);
            a *= s;
            b *= s;
        }
        if (local) *local = Vector(1.0f - a - b, a, b);
        return i + j * n;
    }
    if (local) *local = Vector(a + b - 1.0f, 1.0f - a, 1.0f - b);
    return n * n + j * n + i + 1;
}

int StaticDisplacedSubTriangle::findCell(const Vector& point, Vector* local) const {
    // point holds piece barycentrics, whose y and z are its u and v.
    return gridCellAt(cells().segments(), point.y, point.z, local);
}

StaticGridTriangle* StaticDisplacedSubTriangle::getTriangleAt(const Vector& point) const {
    return cellTable ? cellTable[findCell(point, nullptr)] : nullptr;
}

// Maps cell-local weights to piece barycentrics through the cell's corners (b holds three
// barycentric triples), then to root barycentrics through corners.
Vector& StaticDisplacedSubTriangle::cellToRootBarycentric(const float w[3], int cell, Vector& out) const {
    float b[9];
    cellBarycentrics(cell, b, cells().segments());
    const Vector gw(w[0] * b[0] + w[1] * b[3] + w[2] * b[6], w[0] * b[1] + w[1] * b[4] + w[2] * b[7],
                    w[0] * b[2] + w[1] * b[5] + w[2] * b[8]);
    out = interpolate(corners, gw.x, gw.y, gw.z);
    return out;
}

Vector& StaticDisplacedSubTriangle::getUndisplacedPoint(Vector& out, const GenericPrimitive* hit,
                                                        const float w[3]) const {
    Vector r;
    cellToRootBarycentric(w, hit->id - baseId, r);
    out = interpolate(rootTriangle()->positions, r.x, r.y, r.z);
    return out;
}

// Barycentrics of rootPoint relative to this piece's corners, compared in their y and z components
// only and clamped as clampedPlaneBarycentric does.
Vector& StaticDisplacedSubTriangle::rootToLocal(Vector& out, const Vector& rootPoint) const {
    const float c[9] = {corners[0].x, corners[0].y, corners[0].z, corners[1].x, corners[1].y,
                        corners[1].z, corners[2].x, corners[2].y, corners[2].z};
    clampedPlaneBarycentric(c, rootPoint, out);
    return out;
}

void StaticDisplacedSubTriangle::locateInCell(const Vector& rootPoint, int cell, Vector& weights,
                                              Vector out[3]) const {
    int v[3];
    getCellVertices(cell, v);
    for (int k = 0; k < 3; ++k) out[k] = vertices ? vertices[v[k]] : Vector(0, 0, 0);
    Vector local;
    rootToLocal(local, rootPoint);
    float b[9];
    cellBarycentrics(cell, b, cells().segments());
    clampedPlaneBarycentric(b, local, weights);
}

Vector& displacementAt(Vector& out, const StaticDisplacedSubTriangle& piece, int threadIndex, const Vector& g,
                       const float offset[2], const Vector& point, const Vector& pointOffset) {
    // Samples the source at root coordinates g.y, g.z shifted by offset, and at point shifted by
    // pointOffset.
    piece.source->getDisplacement(out, threadIndex, piece.getRootFaceIndex(), g.y + offset[0], g.z + offset[1],
                                  point + pointOffset);
    return out;
}

// --- enumeration -------------------------------------------------------------------------------

void StaticDisplacedSubTriangle::visitCells(PrimitiveVisitor* visitor, bool withRootCoords) {
    // Reads vertices and shadingNormals without checks; enumerate tests both before calling. With
    // root coordinates, each cell corner is also mapped through corners into root barycentrics.
    const int face = getRootFaceIndex();
    const int n = cells().segments();
    auto visit = [&](int cell) {
        int v[3];
        getCellVertices(cell, v);
        const Vector p[3] = {vertices[v[0]], vertices[v[1]], vertices[v[2]]};
        const Vector s[3] = {shadingNormals[v[0]], shadingNormals[v[1]], shadingNormals[v[2]]};
        if (!withRootCoords) {
            visitor->visitShadedTriangle(p, s);
            return;
        }
        float b[9];
        cellBarycentrics(cell, b, n);
        const Vector rc[3] = {interpolate(corners, b[0], b[1], b[2]), interpolate(corners, b[3], b[4], b[5]),
                              interpolate(corners, b[6], b[7], b[8])};
        visitor->visitCell(p, s, rc, face);
    };
    if (triangles.head) {
        for (StaticGridTriangle* t = triangles.head; t; t = t->next) visit(t->id - baseId);
    } else if (cellTable) {
        const int range = cells().cellRange();
        for (int a = 0; a < range; ++a)
            if (cellTable[a]) visit(a);
    }
}

void StaticDisplacedSubTriangle::enumerate(PrimitiveVisitor* visitor) {
    if (!hasTriangles()) return;
    // Mode 0 hands out the primitives themselves; other modes hand out cell geometry, mode 1
    // without root coordinates.
    if (visitor->mode == 0) {
        if (triangles.head) {
            for (StaticGridTriangle* t = triangles.head; t; t = t->next) visitor->visitPrimitive(t);
        } else if (cellTable) {
            const int range = cells().cellRange();
            for (int a = 0; a < range; ++a)
                if (cellTable[a]) visitor->visitTableEntry(cellTable[a]);
        }
        return;
    }
    if (!shadingNormals || !vertices) return;
    visitCells(visitor, visitor->mode != 1);
}

} // namespace ZkUtils

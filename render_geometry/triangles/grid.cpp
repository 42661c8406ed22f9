/*
 * Expands a subdivided triangle into pooled leaf triangles and answers the ray, normal and bounds
 * queries of those triangles by looking their vertices up in the owning grid. Both grid kinds
 * expand through walkCells, which reserves the id range, makes a triangle per kept cell or hands
 * the cell to a sink, and fills the optional cell table. A triangle keeps only its owner and its
 * id, and id minus the grid's baseId gives its cell, which cellVertices turns into vertex indices.
 * So baseId must stay fixed while triangles or hits refer to it. Hit weights map back through
 * cellBarycentrics into the grid's triangle and then into the corners' parametrisation.
 */
#include "render_geometry/triangles/grid.h"

#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/core/sub_primitives.h"
#include "render_geometry/core/triangle_math.h"

#include <type_traits>

namespace ZkUtils {

namespace {

// Memory figure per cell triangle; results are this times the count from registerAll or
// unregisterAndFreeAll.
constexpr int64_t kBytesPerCell = 32;

// The cell walk of both grid kinds: the id range is reserved once (modes 0
// and 1, with the registry or else the sink); then each present cell gets a
// pooled triangle, entered in the cell table when there is one (modes 0 and
// 2), or is handed with its vertex indices to `toSink(cell, v)` (mode 1, with
// a sink). Mode 0 registers the triangles and answers their memory figure.
template <class Grid, class ToSink>
int64_t walkCells(Grid& grid, PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode,
                  ToSink toSink) {
    using Triangle = typename std::remove_pointer<decltype(grid.triangles.head)>::type;
    const GridCells g = grid.cells();
    // Ids are reserved only while baseId is still -1, so a later walk reuses the first range. The
    // full 2S^2 range is reserved although only S^2 numbers are cells: level 1 reserves 8 ids for
    // 4 cells. Mode 2 reserves nothing and builds ids from whatever baseId holds.
    if ((mode == 0 || mode == 1) && grid.baseId == -1) {
        // When both are given, the registry is used and the sink is not.
        if (registry) grid.baseId = registry->reserveIds(g.cellRange());
        else if (sink) grid.baseId = sink->reserveIds(g.cellRange());
    }
    // Triangles are taken from the pool a batch at a time, in cell order.
    constexpr int kBatch = 64;
    // Cell numbers waiting for a triangle. They are flushed by make when 64 are queued and once
    // more after the walk.
    int pending[kBatch];
    int count = 0;
    auto make = [&] {
        Triangle* made[kBatch];
        // made[k] is paired with pending[k] by position, so each triangle gets the id and table
        // slot of the k-th queued cell.
        poolNewMany(made, count);
        for (int k = 0; k < count; ++k) {
            Triangle* t = made[k];
            grid.triangles.push(t);
            // Owner and id are all a triangle stores; grid() and cell() recover its cell from
            // them.
            t->owner = &grid;
            t->id = grid.baseId + pending[k];
            // Table slots of cells without a triangle stay null from the zeroed allocation.
            if (grid.cellTable) grid.cellTable[pending[k]] = t;
        }
        // The next batch starts again at pending[0].
        count = 0;
    };
    g.forEachCellWithVertices([&](int a, const int v[3]) {
        // A cell with no marked vertex gets neither a triangle nor a sink call. A null mask keeps
        // every cell.
        if (!GridCells::isMarked(v, grid.mask)) return;
        if (mode == 0 || mode == 2) {
            pending[count++] = a;
            if (count == kBatch) make();
        } else if (mode == 1 && sink) {
            toSink(a, v);
        }
    });
    // This flushes the partial last batch: 100 kept cells give one batch of 64 and then 36 here.
    if (count) make();
    // Only mode 0 registers; modes 1 and 2 answer 0 even when triangles were made.
    if (mode != 0) return 0;
    return kBytesPerCell * registerAll(grid.triangles, registry, threadIndex);
}

} // namespace

// --- cell arithmetic -------------------------------------------------------------

bool GridCells::cellVertices(int cell, int out[3]) const {
    const int S = segments();
    // Valid numbers are [0, 2S^2); upright cells take the first half and inverted cells the
    // second.
    if (cell < 0 || cell >= 2 * S * S) return false;
    // S is a power of two: rows and columns by shifts and masks.
    if (cell < S * S) {
        // Because S = 1 << level, & (S - 1) and >> level equal mod S and div S. For example, level
        // 1 and cell 1 give i = 1 and j = 0.
        const int i = cell & (S - 1), j = cell >> level;
        // Upright slots past the diagonal name no cell: at S = 2, cell 3 has i = j = 1, and 2 > 1.
        if (i + j > S - 1) return false;
        // At S = 2, vertexIndex(i, j) = i + j(7 - j)/2, so cell 1 gets vertices 1, 2 and 4.
        out[0] = vertexIndex(i, j);
        out[1] = vertexIndex(i + 1, j);
        out[2] = vertexIndex(i, j + 1);
    } else {
        const int h = cell - S * S, i = h & (S - 1), j = h >> level;
        // Column 0 has no inverted cell. At S = 2 only h = 1 (cell 5) passes, with vertices 4, 3
        // and 1.
        if (i < 1 || i + j > S - 1) return false;
        out[0] = vertexIndex(i, j + 1);
        out[1] = vertexIndex(i - 1, j + 1);
        out[2] = vertexIndex(i, j);
    }
    return true;
}

bool GridCells::isCellPresent(int cell, const uint8_t* mask) const {
    int v[3];
    // cellVertices runs first, so the mask is only read for a real cell's vertex indices.
    return cellVertices(cell, v) && isMarked(v, mask);
}

namespace {

// Weights in the grid's triangle of the point with weights (w, u, v) in the
// cell, and that point in the corners' parametrisation.
Vector cellPointWeights(int cell, int segments, float w, float u, float v) {
    float b[9];
    // b is vertex-major: b[0..2] holds A's weights, b[3..5] B's and b[6..8] C's.
    cellBarycentrics(cell, b, segments);
    // Each component mixes that component of A, B and C by (w, u, v). The centre of cell 0 at S =
    // 2 (w = u = v = 1/3) with A = (1,0,0), B = (0.5,0.5,0) and C = (0.5,0,0.5) gives (2/3, 1/6,
    // 1/6).
    return Vector(w * b[0] + u * b[3] + v * b[6], w * b[1] + u * b[4] + v * b[7], w * b[2] + u * b[5] + v * b[8]);
}

Vector cornerPoint(const Vector corners[3], const Vector& g) {
    // Weights (1, 0, 0) return corners[0]; weights summing to 1 stay in the corners' plane.
    return corners[0] * g.x + corners[1] * g.y + corners[2] * g.z;
}

int hitCell(const void* hitPrimitive, int32_t baseId) {
    // The hit primitive is taken to be one of this grid's triangles, whose id is baseId plus its
    // cell.
    return static_cast<const GenericPrimitive*>(hitPrimitive)->id - baseId;
}

// Weights in the grid's triangle of a record's or a lane's hit on one of the
// grid's cells.
Vector hitWeights(const GridCells& g, int32_t baseId, const RayRecord* hit) {
    // The hit's barycentrics are its weights on the cell's A, B and C, in that order.
    return cellPointWeights(hitCell(hit->hitPrimitive, baseId), g.segments(), hit->barycentrics[0],
                            hit->barycentrics[1], hit->barycentrics[2]);
}

Vector hitWeights(const GridCells& g, int32_t baseId, const HitBunch* hits, int lane) {
    return cellPointWeights(hitCell(hits->hitPrimitive[lane], baseId), g.segments(), hits->barycentrics[0][lane],
                            hits->barycentrics[1][lane], hits->barycentrics[2][lane]);
}

} // namespace

void cellBarycentrics(int cell, float out[9], int S) {
    // r is computed once in single precision; for a power-of-two S, as segments() gives, it is
    // exact.
    const float r = 1.0f / float(S);
    auto put = [&](int slot, int i, int j) {
        // Corner 0 takes the remainder, so each vertex's three weights sum to 1.
        out[3 * slot + 0] = 1.0f - float(i) * r - float(j) * r;
        out[3 * slot + 1] = float(i) * r;
        out[3 * slot + 2] = float(j) * r;
    };
    // The cell is taken to exist, and the same upright/inverted split as cellVertices picks i and
    // j.
    if (cell < S * S) {
        const int i = cell % S, j = cell / S;
        put(0, i, j);
        put(1, i + 1, j);
        put(2, i, j + 1);
    } else {
        const int h = cell - S * S, i = h % S, j = h / S;
        // At S = 2, cell 5 gives A = (0, 0.5, 0.5), B = (0.5, 0, 0.5) and C = (0.5, 0.5, 0).
        put(0, i, j + 1);
        put(1, i - 1, j + 1);
        put(2, i, j);
    }
}

// --- static grid ------------------------------------------------------------------------

StaticGrid::~StaticGrid() {
    // The vertices and mask belong to the creator and are not freed here.
    freeAll(triangles);
    delete[] cellTable;
}

void StaticGrid::reset() {
    // Triangles, cell table, corners and bounds keep their current values.
    baseId = -1;
    vertices = nullptr;
    level = 0;
    mask = nullptr;
}

int64_t StaticGrid::generateTriangles(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode,
                                      bool makeCellTable, TriangleVisitor* visitor) {
    if (makeCellTable) {
        delete[] cellTable;
        // The trailing () zeroes every slot, so only cells that get a triangle or a sink store
        // become non-null.
        cellTable = new StaticGridTriangle*[size_t(cells().cellRange())]();
    }
    return walkCells(*this, registry, sink, threadIndex, mode, [&](int a, const int v[3]) {
        float xyz[9];
        // xyz holds A, B and C in that order, three floats each.
        for (int k = 0; k < 3; ++k) {
            xyz[3 * k] = vertices[v[k]].x;
            xyz[3 * k + 1] = vertices[v[k]].y;
            xyz[3 * k + 2] = vertices[v[k]].z;
        }
        // The id matches the one mode 0 would give this cell. The sink gets the cell's table slot,
        // or null, to store into.
        sink->addStaticTriangle(this, baseId + a, xyz, cellTable ? &cellTable[a] : nullptr);
        if (visitor) {
            // The visitor gets its own copy, not the buffer passed to the sink.
            float copy[9];
            for (int k = 0; k < 9; ++k) copy[k] = xyz[k];
            visitor->visit(this, baseId + a, copy);
        }
    });
}

int64_t StaticGrid::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // Answering 0 for an existing list keeps any triangle from being registered twice.
    if (triangles.head) return 0; // already expanded
    // No new table is made, but an existing cell table is still filled by the walk.
    return generateTriangles(registry, nullptr, threadIndex, 0, false, nullptr);
}

int64_t StaticGrid::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return kBytesPerCell * unregisterAndFreeAll(triangles, registry, threadIndex);
}

void StaticGrid::getCellVertices(int cell, int out[3]) const {
    // A number that names no cell yields 0, 0, 0, which is an index valid for every level.
    if (!cells().cellVertices(cell, out)) out[0] = out[1] = out[2] = 0;
}

void StaticGrid::getCellVertexPointers(int cell, Vector* out[3]) const {
    int v[3];
    getCellVertices(cell, v);
    // These pointers point into the creator's array, so later edits to it show through them.
    for (int k = 0; k < 3; ++k) out[k] = vertices + v[k];
}

Vector& StaticGrid::getGridCoordinates(Vector& out, const RayRecord* hit) const {
    out = hitWeights(cells(), baseId, hit);
    return out;
}

Vector& StaticGrid::getGridCoordinates(Vector& out, const HitBunch* hits, int lane) const {
    out = hitWeights(cells(), baseId, hits, lane);
    return out;
}

Vector& StaticGrid::getCornerCoordinates(Vector& out, const RayRecord* hit) const {
    // The cell-level weights are first lifted to grid weights and then mixed over the corners.
    out = cornerPoint(corners, hitWeights(cells(), baseId, hit));
    return out;
}

Vector& StaticGrid::getCornerCoordinates(Vector& out, const HitBunch* hits, int lane) const {
    out = cornerPoint(corners, hitWeights(cells(), baseId, hits, lane));
    return out;
}

// --- static grid triangle ------------------------------------------------------------------

StaticGrid* StaticGridTriangle::grid() const { return static_cast<StaticGrid*>(owner); }
// This is the inverse of id = baseId + cell as set in walkCells.
int StaticGridTriangle::cell() const { return id - grid()->baseId; }

namespace {

TriangleCorners cornersOf(const StaticGridTriangle* t) {
    Vector* v[3];
    // Vertices are fetched on each call, so no copy can go stale.
    t->grid()->getCellVertexPointers(t->cell(), v);
    return TriangleCorners{{v[0], v[1], v[2]}};
}

} // namespace

Vector& StaticGridTriangle::getGeomNormalBunch(Vector& out, const RayBunch*, const HitBunch*, uint8_t) {
    out = cornersOf(this).normal();
    return out;
}

Vector& StaticGridTriangle::getGeomNormal(Vector& out, const RayRecord*) {
    out = cornersOf(this).normal();
    return out;
}

int StaticGridTriangle::intersect(RayRecord* ray) {
    // A ray whose skipId equals this triangle's wide id misses without any vertex lookup.
    if (wideId() == ray->skipId) return 0;
    return hitTriangle(cornersOf(this).setup(), this, ray);
}

void StaticGridTriangle::getBBox(StaticBox& out) { out = cornersOf(this).box(); }

void StaticGridTriangle::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    splitTriangleBounds(axis, position, cornersOf(this).p, left, right);
}

uint8_t StaticGridTriangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                           const double* tmax, const uint8_t* lanes, size_t count) {
    // The cell is looked up once per call.
    return hitTriangleLanes(cornersOf(this).setup(), this, rays, hits, tmin, tmax, lanes, count);
}

// --- moving grid ----------------------------------------------------------------------------

MovingGrid::~MovingGrid() {
    freeAll(triangles);
    delete[] cellTable;
}

void MovingGrid::reset() {
    // Like StaticGrid::reset, this leaves triangles, table, corners, bounds, t0 and t1 as they
    // are.
    baseId = -1;
    base = nullptr;
    velocity = nullptr;
    mask = nullptr;
    level = 0;
}

void MovingGrid::resetFrom(const MovingGrid& other) {
    // Only the other grid's level is carried over; its ids, pointers, mask and times are not.
    reset();
    level = other.level;
}

void MovingGrid::makeCellTable() {
    delete[] cellTable;
    // All slots start null, and there are 2S^2 of them, one per id in the range.
    cellTable = new MovingGridTriangle*[size_t(cells().cellRange())]();
}

int64_t MovingGrid::generateTriangles(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode) {
    return walkCells(*this, registry, sink, threadIndex, mode, [&](int a, const int v[3]) {
        float at0[9], at1[9];
        for (int k = 0; k < 3; ++k) {
            // With base x 1, velocity x 2, t0 0.5 and t1 1.5, the vertex's x is 2 at t0 and 4 at
            // t1.
            const Vector p0 = vertexAt(v[k], t0), p1 = vertexAt(v[k], t1);
            at0[3 * k] = p0.x;
            at0[3 * k + 1] = p0.y;
            at0[3 * k + 2] = p0.z;
            at1[3 * k] = p1.x;
            at1[3 * k + 1] = p1.y;
            at1[3 * k + 2] = p1.z;
        }
        sink->addMovingTriangle(this, baseId + a, at0, at1, t0, t1, cellTable ? &cellTable[a] : nullptr);
    });
}

int64_t MovingGrid::generateTriangles(TriangleSink* sink, int threadIndex, bool makeTable) {
    // The table exists before the walk, so the sink receives slots in it. Without the flag, any
    // existing table is passed as is.
    if (makeTable) makeCellTable();
    // The registry is null, so the id range is reserved from the sink.
    return generateTriangles(nullptr, sink, threadIndex, 1);
}

int64_t MovingGrid::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // This is the same guard as the static grid's: an expanded grid answers 0.
    if (triangles.head) return 0; // already expanded
    return generateTriangles(registry, nullptr, threadIndex, 0);
}

int64_t MovingGrid::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return kBytesPerCell * unregisterAndFreeAll(triangles, registry, threadIndex);
}

void MovingGrid::getCellVertices(int cell, int out[3]) const {
    if (!cells().cellVertices(cell, out)) out[0] = out[1] = out[2] = 0;
}

void MovingGrid::getCellVertexPointers(int cell, Vector* baseOut[3], Vector* velocityOut[3]) const {
    int v[3];
    getCellVertices(cell, v);
    for (int k = 0; k < 3; ++k) {
        // Base and velocity are indexed alike, so entry k of each belongs to the same vertex.
        baseOut[k] = base + v[k];
        velocityOut[k] = velocity + v[k];
    }
}

Vector& MovingGrid::getGridCoordinates(Vector& out, const RayRecord* hit) const {
    out = hitWeights(cells(), baseId, hit);
    return out;
}

Vector& MovingGrid::getGridCoordinates(Vector& out, const HitBunch* hits, int lane) const {
    out = hitWeights(cells(), baseId, hits, lane);
    return out;
}

Vector& MovingGrid::getCornerCoordinates(Vector& out, const RayRecord* hit) const {
    out = cornerPoint(corners, hitWeights(cells(), baseId, hit));
    return out;
}

Vector& MovingGrid::getCornerCoordinates(Vector& out, const HitBunch* hits, int lane) const {
    out = cornerPoint(corners, hitWeights(cells(), baseId, hits, lane));
    return out;
}

// --- moving grid triangle -------------------------------------------------------------------

MovingGrid* MovingGridTriangle::grid() const { return static_cast<MovingGrid*>(owner); }
int MovingGridTriangle::cell() const { return id - grid()->baseId; }

namespace {

struct MovingCell {
    const MovingGrid* g;
    int v[3];
    // Vertex indices are resolved once, so at() and normalAt() only evaluate base + velocity *
    // time.
    explicit MovingCell(const MovingGridTriangle* t) : g(t->grid()) { g->getCellVertices(t->cell(), v); }
    TriangleSetup at(float time) const {
        return TriangleSetup(g->vertexAt(v[0], time), g->vertexAt(v[1], time), g->vertexAt(v[2], time));
    }
    Vector normalAt(float time) const {
        return triangleNormal(g->vertexAt(v[0], time), g->vertexAt(v[1], time), g->vertexAt(v[2], time));
    }
};

} // namespace

Vector& MovingGridTriangle::getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch*, uint8_t lane) {
    // The normal is taken at this lane's ray time, as the cell moves.
    out = MovingCell(this).normalAt(rays->time[lane]);
    return out;
}

Vector& MovingGridTriangle::getGeomNormal(Vector& out, const RayRecord* ray) {
    out = MovingCell(this).normalAt(ray->time);
    return out;
}

int MovingGridTriangle::intersect(RayRecord* ray) {
    if (wideId() == ray->skipId) return 0;
    const MovingCell c(this);
    // The span is half-open: a ray at exactly t1 misses. It is tested before any position is
    // evaluated.
    if (!c.g->coversTime(ray->time)) return 0;
    return hitTriangle(c.at(ray->time), this, ray);
}

void MovingGridTriangle::getBBox(MovingBox& out) {
    const MovingCell c(this);
    const Vector* b[3] = {c.g->base + c.v[0], c.g->base + c.v[1], c.g->base + c.v[2]};
    const Vector* r[3] = {c.g->velocity + c.v[0], c.g->velocity + c.v[1], c.g->velocity + c.v[2]};
    // The box spans the grid's whole [t0, t1], built from base and velocity pointers rather than
    // evaluated positions.
    out = movingTriangleBox(b, r, c.g->t0, c.g->t1);
}

void MovingGridTriangle::splitBBox(int axis, float position, MovingBox* left, MovingBox* right) {
    const MovingCell c(this);
    const Vector* b[3] = {c.g->base + c.v[0], c.g->base + c.v[1], c.g->base + c.v[2]};
    const Vector* r[3] = {c.g->velocity + c.v[0], c.g->velocity + c.v[1], c.g->velocity + c.v[2]};
    splitMovingTriangleBounds(axis, position, b, r, c.g->t0, c.g->t1, left, right);
}

uint8_t MovingGridTriangle::intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin,
                                           const double* tmax, const uint8_t* lanes, size_t count) {
    const MovingCell c(this);
    // The first lambda filters each lane's time by coverage; the second builds the triangle at
    // that time from the one MovingCell.
    return hitMovingTriangleLanes(
        this, rays, hits, tmin, tmax, lanes, count, [&](float time) { return c.g->coversTime(time); },
        [&](float time) { return c.at(time); });
}

} // namespace ZkUtils

// Grids: one triangle cut into 4^L cells. Each edge is divided into S = 2^L
// segments; the grid keeps the (S + 1)(S + 2)/2 vertices of the resulting
// triangular mesh (filled in by its creator) and makes one pooled leaf
// primitive per cell when the host expands it, or hands the cells to a
// TriangleSink instead.
//
// Vertex (i, j), i + j <= S, has the weights (1 - (i + j)/S, i/S, j/S) in the
// grid's triangle and the index i + j(2S + 3 - j)/2 (rows of S + 1 - j).
// Cell a < S^2 is upright: i = a mod S, j = a div S, used when i + j <= S - 1,
// vertices (i, j), (i + 1, j), (i, j + 1). Cell a >= S^2 is inverted: h = a -
// S^2, i = h mod S, j = h div S, used when i >= 1 and i + j <= S - 1, vertices
// (i, j + 1), (i - 1, j + 1), (i, j). Both keep the grid's winding. The cell
// with number a has the sub-primitive id base id + a; 2S^2 ids are reserved.
//
// An optional vertex mask (bit n mod 8 of byte n div 8 for vertex n) keeps
// only the cells with at least one marked vertex.
//
// Moving grids keep base positions (extrapolated to time 0) and velocities
// over [t0, t1) in absolute time; a vertex at time t is base + velocity * t.
//
// Memory figures: 32 bytes per cell triangle, on creation and destruction.
// Expanding an expanded grid does nothing (answers 0), so no triangle is ever
// registered twice.
#pragma once

#include "render_geometry/core/host_interfaces.h"
#include "render_geometry/core/primitive.h"

#include <cstdint>

namespace ZkUtils {

class StaticGrid;
class MovingGrid;

class StaticGridTriangle : public BunchPrimitive<StaticBox> {
public:
    StaticGridTriangle* next = nullptr;

    StaticGrid* grid() const;
    int cell() const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_STATIC_GRID_TRIANGLE; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class MovingGridTriangle : public BunchPrimitive<MovingBox> {
public:
    MovingGridTriangle* next = nullptr;

    MovingGrid* grid() const;
    int cell() const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_GRID_TRIANGLE; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

// Index arithmetic shared by both grid kinds.
struct GridCells {
    int level = 0;

    int segments() const { return 1 << level; }
    int cellRange() const { return 2 * segments() * segments(); }
    int vertexCount() const { return (segments() + 1) * (segments() + 2) / 2; }
    int vertexIndex(int i, int j) const { return i + j * (2 * segments() + 3 - j) / 2; }
    // Indices of A, B, C; false for a number that names no cell.
    bool cellVertices(int cell, int out[3]) const;
    bool isCellPresent(int cell, const uint8_t* mask) const;
    // Calls f(cell) in the visiting order: row by row, each row's first
    // upright cell, then inverted and upright cells alternating.
    template <class F>
    void forEachCell(F f) const {
        forEachCellWithVertices([&](int cell, const int*) { f(cell); });
    }
    // The same walk calling f(cell, v), v the cell's vertex indices as
    // cellVertices gives them, counted along the rows.
    template <class F>
    void forEachCellWithVertices(F f) const {
        const int S = segments();
        for (int j = 0; j < S; ++j) {
            const int row = vertexIndex(0, j), above = vertexIndex(0, j + 1);
            const int first[3] = {row, row + 1, above};
            f(j * S, first);
            for (int k = 1; k <= S - 1 - j; ++k) {
                const int inverted[3] = {above + k, above + k - 1, row + k};
                f(S * S + j * S + k, inverted);
                const int upright[3] = {row + k, row + k + 1, above + k};
                f(j * S + k, upright);
            }
        }
    }
    // Whether a cell of the walk with vertices v is kept under the mask.
    static bool isMarked(const int v[3], const uint8_t* mask) {
        if (!mask) return true;
        for (int k = 0; k < 3; ++k)
            if (mask[v[k] >> 3] & (1u << (v[k] & 7))) return true;
        return false;
    }
};

// Weights of a cell's vertices A, B, C in the grid's triangle (r = 1/S in
// single precision), nine floats.
void cellBarycentrics(int cell, float out[9], int segments);

class StaticGrid : public DynamicPrimitive<StaticBox> {
public:
    int32_t baseId = -1;
    PrimitiveList<StaticGridTriangle> triangles;
    StaticBox bounds;
    StaticGridTriangle** cellTable = nullptr; // 2S^2 entries, owned
    Vector corners[3];                        // corner coordinates in an enclosing parametrisation
    Vector* vertices = nullptr;               // owned by the creator
    int level = 0;
    const uint8_t* mask = nullptr;            // owned by the creator

    StaticGrid() = default;
    ~StaticGrid() override;
    StaticGrid(const StaticGrid&) = delete;
    StaticGrid& operator=(const StaticGrid&) = delete;

    void reset();
    GridCells cells() const { return GridCells{level}; }

    // Mode 0: make a triangle per present cell and register them all with
    // `registry` (answers 32 per triangle); mode 1: hand the cells to `sink`
    // (and `visitor`); mode 2: make the triangles for the creator's own use.
    // Modes 0 and 1 reserve the id range once. A new cell table replaces (and
    // frees) an earlier one.
    int64_t generateTriangles(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode,
                              bool makeCellTable, TriangleVisitor* visitor);
    int64_t generateTriangles(TriangleSink* sink, int threadIndex, bool makeCellTable, TriangleVisitor* visitor) {
        return generateTriangles(nullptr, sink, threadIndex, 1, makeCellTable, visitor);
    }
    int64_t generateTriangles(int threadIndex, bool makeCellTable) {
        return generateTriangles(nullptr, nullptr, threadIndex, 2, makeCellTable, nullptr);
    }

    void getCellVertices(int cell, int out[3]) const;
    void getCellVertexPointers(int cell, Vector* out[3]) const;
    bool isCellPresent(int cell) const { return cells().isCellPresent(cell, mask); }
    // Weights of the hit point in the grid's triangle.
    Vector& getGridCoordinates(Vector& out, const RayRecord* hit) const;
    Vector& getGridCoordinates(Vector& out, const HitBunch* hits, int lane) const;
    // The hit point in the corners' parametrisation.
    Vector& getCornerCoordinates(Vector& out, const RayRecord* hit) const;
    Vector& getCornerCoordinates(Vector& out, const HitBunch* hits, int lane) const;

    int isExpandable() override { return 1; }
    int getType() override { return PRIM_STATIC_GRID; }
    void getBBox(StaticBox& out) override { out = bounds; }
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override {
        splitStaticBox(bounds, axis, position, left, right);
    }
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
};

class MovingGrid : public DynamicPrimitive<MovingBox> {
public:
    int32_t baseId = -1;
    PrimitiveList<MovingGridTriangle> triangles;
    MovingBox bounds;
    MovingGridTriangle** cellTable = nullptr;
    Vector corners[3];
    Vector* base = nullptr;      // positions at time 0, owned by the creator
    Vector* velocity = nullptr;  // per unit of time, owned by the creator
    float t0 = 0.0f, t1 = 0.0f;
    int level = 0;
    const uint8_t* mask = nullptr;

    MovingGrid() = default;
    ~MovingGrid() override;
    MovingGrid(const MovingGrid&) = delete;
    MovingGrid& operator=(const MovingGrid&) = delete;

    void reset();
    void resetFrom(const MovingGrid& other);
    GridCells cells() const { return GridCells{level}; }

    int64_t generateTriangles(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode);
    // Mode 1 (the cell table is made first when asked) and mode 2.
    int64_t generateTriangles(TriangleSink* sink, int threadIndex, bool makeCellTable);
    int64_t generateTriangles(int threadIndex) { return generateTriangles(nullptr, nullptr, threadIndex, 2); }

    void getCellVertices(int cell, int out[3]) const;
    void getCellVertexPointers(int cell, Vector* baseOut[3], Vector* velocityOut[3]) const;
    bool isCellPresent(int cell) const { return cells().isCellPresent(cell, mask); }
    Vector vertexAt(int index, float time) const { return base[index] + velocity[index] * time; }
    bool coversTime(float time) const { return t0 <= time && time < t1; }
    Vector& getGridCoordinates(Vector& out, const RayRecord* hit) const;
    Vector& getGridCoordinates(Vector& out, const HitBunch* hits, int lane) const;
    Vector& getCornerCoordinates(Vector& out, const RayRecord* hit) const;
    Vector& getCornerCoordinates(Vector& out, const HitBunch* hits, int lane) const;

    int isExpandable() override { return 1; }
    int getType() override { return PRIM_MOVING_GRID; }
    void getBBox(MovingBox& out) override { out = bounds; }
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override {
        bounds.split(axis, position, left, right);
    }
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;

private:
    void makeCellTable();
};

} // namespace ZkUtils

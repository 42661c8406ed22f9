// Displaced triangles: one mesh triangle whose surface the render host moves
// by a displacement (DisplacementSource), and the pieces it is cut into.
//
// StaticDisplacedTriangle is never hit itself. Expanding it cuts it, in
// barycentric space, by asking the source how many segments each edge wants
// (subdivideDisplaced): a piece whose edges want at most 16 segments becomes
// a StaticDisplacedSubTriangle (a grid of up to 16 segments per edge whose
// vertices are displaced surface points); a piece far too fine for that
// (512 segments and more below six levels of cuts) becomes a deferred
// StaticDisplacedTriangle of its own, expanded in turn when the host asks.
// Whatever the source answers (NaN, infinities, constants that never fall),
// the cuts end: below kMaxCutDepth levels of cuts counted from the root
// triangle (kMaxCutDepthFourWay for four-way splits) a piece becomes a
// sub-triangle whose edge factors are clamped to the 16 its grid holds, so
// a root never yields more than 65,536 pieces over all its generations.
//
// The cut runs once per expansion: the pieces are collected, their ids
// reserved as one range, then made in the order they were found, so the
// count and the pieces always agree.
//
// A sub-triangle's grid vertices glide between the two power-of-two grids
// that bracket the edge factor at the vertex, so two pieces that share an
// edge with different factors agree along it (no cracks).
//
// Displacement d at root barycentric (w, u, v): the point moves by d.z along
// the interpolated normal and by d.x, d.y along the root triangle's edges
// (corner 1 - corner 0, corner 2 - corner 0).
//
// Bounds cover every combination of the source's displacement range (or of
// the range sampled when the source asks for presampling) at the corners, so
// every displaced point lies inside them; they are set by the init and setup
// operations, before anyone can ask for them.
//
// Collapse: a piece's grid triangles are unregistered and freed before the
// piece itself, and a deferred triangle collapses its own pieces first, so
// the host never keeps a pointer to a freed primitive.
//
// Memory figures: 280 bytes per sub-triangle and 248 per deferred triangle
// on expansion and collapse, and a sub-triangle's vertex, mask and shading
// normal bytes when it expands.
#pragma once

#include "render_geometry/triangles/grid.h"
#include "render_geometry/core/host_interfaces.h"
#include "render_geometry/core/primitive.h"

#include <cstdint>
#include <vector>

namespace ZkUtils {

class StaticDisplacedSubTriangle;
class StaticDisplacedTriangle;
class StaticDisplacedSubTriangleTree;
class ThreadManager;

// Flag bits of the displaced kinds.
enum DisplacedFlags : uint32_t {
    DISPLACED_EXPANDED = 0x1,
    DISPLACED_TO_SINK = 0x4,             // pieces went to a TriangleSink (with 0x1)
    DISPLACED_UNREGISTERED = 0x8,        // pieces made without ids or registration (with 0x1)
    DISPLACED_INTERPOLATE_NORMALS = 0x10,
    DISPLACED_FLAT = 0x20,               // the displacement does not vary
    DISPLACED_CENTRAL_DIFFERENCES = 0x40,
    DISPLACED_NORMAL_METHOD = 0x380,     // 3-bit method << 7; 2, 3 and 4 act as 0x40
    DISPLACED_CHANGE_FORM = 0x400,       // moving kind only
    DISPLACED_NORMALS_AT_T0_T1 = 0x800,  // moving kind only
};

// The shading-normal bits an init or setup receives.
inline uint32_t shadingFlags(bool interpolateNormals, int normalMethod, bool centralDifferences) {
    return (uint32_t(normalMethod & 7) << 7) | (interpolateNormals ? DISPLACED_INTERPOLATE_NORMALS : 0u) |
           (centralDifferences ? DISPLACED_CENTRAL_DIFFERENCES : 0u);
}
inline bool normalsByDifferences(uint32_t flags) {
    const uint32_t method = (flags >> 7) & 7;
    return (flags & DISPLACED_CENTRAL_DIFFERENCES) || (method >= 2 && method <= 4);
}

// Finest grid of a sub-triangle: 16 segments per edge.
constexpr int kMaxSubTriangleLevel = 4;
constexpr float kMaxEdgeFactor = 16.0f;
constexpr int kMaxCutDepth = 16;        // bisection
constexpr int kMaxCutDepthFourWay = 8;  // four-way splits

// Receives the pieces of subdivideDisplaced.
class DisplacementSubdivCallback {
public:
    virtual ~DisplacementSubdivCallback() = default;
    // q0, q1, q2: segments wanted along AB, BC, CA; isLeaf 0: a deferred piece.
    virtual void emit(float q0, float q1, float q2, const Vector* A, const Vector* B, const Vector* C,
                      int isLeaf) = 0;
    virtual float edgeSegments(const Vector& p0, const Vector& p1) = 0;

    int splitMode = 0;                  // non-zero: four-way splits
    const Vector* corners = nullptr;    // the triangle's three undisplaced corners
    int startDepth = 0;                 // cuts above the triangle (0 for a root)
    int pieceDepth = 0;                 // depth of the piece being emitted
};

// Cuts the triangle (barycentric points A, B, C at `depth`) as the callback's
// edge answers ask and emits the pieces in a fixed order.
void subdivideDisplaced(DisplacementSubdivCallback* callback, const Vector& A, const Vector& B, const Vector& C,
                        int depth);

// A piece found by the cut.
struct DisplacedPiece {
    float q[3];
    Vector corner[3];
    int isLeaf;
    int depth;
};

// Counts (and keeps) the pieces of a cut.
class CountTrisCb : public DisplacementSubdivCallback {
public:
    CountTrisCb(StaticDisplacedTriangle* triangle, int* counter) : counter(counter), triangle(triangle) {}
    void emit(float q0, float q1, float q2, const Vector* A, const Vector* B, const Vector* C, int isLeaf) override;
    float edgeSegments(const Vector& p0, const Vector& p1) override;

    int* counter;
    StaticDisplacedTriangle* triangle;
    std::vector<DisplacedPiece> pieces; // in emission order
};

// Makes the pieces of a cut.
class EmitTrisCb : public DisplacementSubdivCallback {
public:
    void emit(float q0, float q1, float q2, const Vector* A, const Vector* B, const Vector* C, int isLeaf) override;
    float edgeSegments(const Vector& p0, const Vector& p1) override;
    void emitPiece(const DisplacedPiece& piece);

    StaticDisplacedTriangle* triangle = nullptr;
    int next = 0;
    int threadIndex = 0;
    int mode = 0; // 0 registry, 1 sink, 2 made only
    TriangleSink* sink = nullptr;
    int makeCellTable = 0;
    TriangleVisitor* visitor = nullptr;
};

class StaticDisplacedTriangle final : public DynamicPrimitive<StaticBox>,
                                      public DisplacedTriangleBase,
                                      public EnumerableExpandablePrimitive {
public:
    static constexpr int64_t kSubTriangleBytes = 280;
    static constexpr int64_t kDeferredBytes = 248;

    uint32_t flags = 0;
    int32_t baseId = -1;
    Vector positions[3];
    Vector normals[3];
    Vector rootCoords[3];
    DisplacementSource* source = nullptr;
    PrimitiveList<StaticDisplacedSubTriangle> subTriangles;
    PrimitiveList<StaticDisplacedTriangle> deferred;
    StaticDisplacedTriangle* root = this;
    StaticDisplacedTriangle* copiedFrom = nullptr;
    StaticBox bbox;
    StaticDisplacedSubTriangleTree* subFaceTree = nullptr;
    StaticDisplacedTriangle* next = nullptr;
    int cutDepth = 0;      // cuts between the root and this triangle
    int reservedCount = 0; // ids reserved from baseId on

    StaticDisplacedTriangle() = default;
    ~StaticDisplacedTriangle() override;
    StaticDisplacedTriangle(const StaticDisplacedTriangle&) = delete;
    StaticDisplacedTriangle& operator=(const StaticDisplacedTriangle&) = delete;

    void init(DisplacementSource* src, const Vector pos[3], const Vector nrm[3], int reserved, GenericPrimitive* owner,
              int32_t id, bool interpolateNormals, int normalMethod, bool centralDifferences);
    void initWithCorners(DisplacementSource* src, const Vector pos[3], const Vector nrm[3], const Vector coords[3],
                         int reserved, GenericPrimitive* owner, int32_t id, StaticDisplacedTriangle* rootTriangle,
                         bool interpolateNormals, int normalMethod, bool centralDifferences);
    void initFrom(const StaticDisplacedTriangle& other, GenericPrimitive* owner, int32_t id);

    // The root triangle's face index in its owner (-1 without an owner).
    int rootFaceIndex() const;

    int64_t generate(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode, bool makeCellTable,
                     TriangleVisitor* visitor);
    int64_t generateToSink(TriangleSink* sink, int threadIndex, bool makeCellTable, TriangleVisitor* visitor);
    void generateOnly(int threadIndex, bool makeCellTable);

    // Statistics over the whole tree of pieces.
    bool hasTriangles() const;
    double getArea() const;
    int64_t countTriangles() const;
    int64_t countVertices() const;

    // Hands each sub-triangle's grid to `receiver` (for the host).
    template <class F>
    void passSubTriangles(F receiver);

    void enumerateChildren(PrimitiveVisitor* visitor);

    // Sub-face tree over the pieces (sd_tree.h).
    void buildSubFaceTree(ThreadManager* threads);
    void addSubFaces(StaticDisplacedSubTriangleTree* tree);
    // The sub-triangle whose footprint covers root point g; null before
    // buildSubFaceTree or outside every piece.
    StaticDisplacedSubTriangle* findSubTriangle(const Vector& g) const;

    int isExpandable() override { return 1; }
    int intersect(RayRecord*) override { return 0; }
    int getType() override { return PRIM_STATIC_DISPLACED_TRIANGLE; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    void enumerate(PrimitiveVisitor* visitor) override;

private:
    void computeBounds();
};

// Makes a displaced triangle in its pool at the head of `list`.
StaticDisplacedTriangle* makeStaticDisplacedTriangle(PrimitiveList<StaticDisplacedTriangle>& list,
                                                     GenericPrimitive* owner, int32_t id);

class StaticDisplacedSubTriangle final : public EnumerableExpandablePrimitive, public StaticGrid {
public:
    uint32_t flags = 0;
    Vector positions[3];
    Vector normals[3];
    DisplacementSource* source = nullptr;
    float edgeFactors[3] = {1.0f, 1.0f, 1.0f};
    Vector* shadingNormals = nullptr;
    StaticDisplacedSubTriangle* copiedFrom = nullptr;
    StaticDisplacedSubTriangle* next = nullptr;

    StaticDisplacedSubTriangle() = default;
    ~StaticDisplacedSubTriangle() override;

    // Edge factors that are not numbers count as 1; the rest are clamped to
    // [1, 16].
    void setup(DisplacementSource* src, const float factors[3], const Vector pos[3], const Vector nrm[3],
               const Vector cornerCoords[3], int threadIndex, GenericPrimitive* owner, int32_t id,
               bool interpolateNormals, int normalMethod, bool centralDifferences);
    void setupFrom(const StaticDisplacedSubTriangle& other, GenericPrimitive* owner, int32_t id);

    StaticDisplacedTriangle* displacedOwner() const { return static_cast<StaticDisplacedTriangle*>(owner); }
    const StaticDisplacedTriangle* rootTriangle() const;
    int getRootFaceIndex() const;

    int64_t generate(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode, bool makeCellTable,
                     TriangleVisitor* visitor);
    int64_t generateToSink(TriangleSink* sink, int threadIndex, bool makeCellTable, TriangleVisitor* visitor);
    void generateOnly(int threadIndex, bool makeCellTable);

    // Sampling arithmetic.
    int getLevel() const;
    float edgeFactorAt(float u, float v) const;
    static Vector resampleGrid(const Vector* values, int row, int column, int c, int n);
    Vector evaluateDisplacement(int threadIndex, float u, float v) const;
    Vector displacedPosition(float u, float v, const Vector& d) const;
    int64_t computeShadingNormals(int threadIndex);
    int64_t freeShadingNormals();
    Vector shadingNormalAt(const Vector& g, int threadIndex, float step) const;
    Vector interpolateShadingNormal(int cell, const float w[3]) const;
    Vector normalByDifferences(Vector& base, const Vector& g, int threadIndex, float step) const;

    Vector& getShadeNormal(Vector& out, const RayRecord* ray, float step);
    Vector& getShadeNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane, float step);

    // Queries for the host.
    bool hasTriangles() const;
    int64_t countTriangles() const;
    int64_t maxTriangles() const { return 2LL << (2 * level); }
    int64_t countVertices() const { return cells().vertexCount(); }
    double getArea() const;
    // Cell holding the piece point with corner-1 and corner-2 weights
    // point.y, point.z; always a cell of the grid (points outside the piece
    // are clamped onto it). `local` (optional) gets the in-cell weights.
    int findCell(const Vector& point, Vector* local) const;
    StaticGridTriangle* getTriangleAt(const Vector& point) const;
    Vector& cellToRootBarycentric(const float w[3], int cell, Vector& out) const;
    Vector& getUndisplacedPoint(Vector& out, const GenericPrimitive* hit, const float w[3]) const;
    Vector& rootToLocal(Vector& out, const Vector& rootPoint) const;
    // The cell's three vertices and the root point's weights in that cell.
    void locateInCell(const Vector& rootPoint, int cell, Vector& weights, Vector vertices[3]) const;

    void getBBox(StaticBox& out) override { out = bounds; }
    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int getFaceIndex(GenericPrimitive* hitSubPrimitive) override { return hitSubPrimitive->id - baseId; }
    int getType() override { return PRIM_STATIC_DISPLACED_SUB_TRIANGLE; }
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    void enumerate(PrimitiveVisitor* visitor) override;

private:
    void visitCells(PrimitiveVisitor* visitor, bool withRootCoords);
    void freeVertices();
    bool hasMask_ = false;
};

// The displacement of the piece's root at root point g shifted by
// (offset[0], offset[1]), at undisplaced point + pointOffset.
Vector& displacementAt(Vector& out, const StaticDisplacedSubTriangle& piece, int threadIndex, const Vector& g,
                       const float offset[2], const Vector& point, const Vector& pointOffset);

StaticDisplacedSubTriangle* makeStaticDisplacedSubTriangle(PrimitiveList<StaticDisplacedSubTriangle>& list,
                                                           GenericPrimitive* owner, int32_t id);

// The geometric normal of a hit on a displaced grid: that of the grid
// triangle hit (zero when the record names no other primitive).
Vector& hitGeomNormal(Vector& out, GenericPrimitive* self, const RayRecord* ray);
Vector& hitGeomNormalBunch(Vector& out, GenericPrimitive* self, const RayBunch* rays, const HitBunch* hits,
                           uint8_t lane);

// Level of a grid for edge factors q: the smallest L with 2^L >= the largest
// factor (0 for factors up to 1), at most maxLevel; factors that are not
// numbers count as 1.
int gridLevelForFactors(const float q[3], int maxLevel);
// The edge factor at grid point (1 - u - v, u, v): the factors blended by the
// inverse distances to their edges (q0 edge 0-1, q1 edge 1-2, q2 edge 2-0),
// so that on an edge it is that edge's factor; at least 1.
float blendedEdgeFactor(const float q[3], float u, float v);
// The cell of a grid of n segments holding the point with corner-1 and
// corner-2 weights u and v; always a cell of the grid (points outside are
// taken onto it). `local` (optional) gets the weights in the cell.
int gridCellAt(int n, float u, float v, Vector* local);

// Bounds of a displaced triangle: every corner moved by every combination of
// the displacement range [lo, hi] along its normal and the root edges.
void boundDisplacedCorners(StaticBox& box, const Vector positions[3], const Vector normals[3], const Vector& rootEdge1,
                           const Vector& rootEdge2, const Vector& lo, const Vector& hi);
// Moves each bound outward by (|bound| + 1) * 1e-5.
void widenRelative(StaticBox& box);

template <class F>
void StaticDisplacedTriangle::passSubTriangles(F receiver) {
    for (StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next) receiver(static_cast<StaticGrid*>(s));
}

} // namespace ZkUtils

// What the primitives call on the render host. The host implements these;
// any render thread may call them.
//
// Times: moving triangles, moving grids and the displaced kinds take absolute
// times (their [t0, t1] is an interval of the shutter); mesh-owned moving
// triangles take the interpolation fraction between their owner's start and
// end vertices (see mesh_triangles.h).
#pragma once

#include "foundation/core/vecmath.h"
#include "render_geometry/core/primitive.h"

#include <cstdint>

namespace ZkUtils {

class StaticGridTriangle;
class MovingGridTriangle;

class PrimitiveRegistry {
public:
    virtual ~PrimitiveRegistry() = default;
    // Before `primitive` drops its sub-primitives.
    virtual void beginCollapse(int threadIndex, GenericPrimitive* primitive) = 0;
    // The registry may keep the pointer until removePrimitive.
    virtual void addPrimitive(int threadIndex, GenericPrimitive* primitive, GenericPrimitive* owner, int32_t id) = 0;
    virtual void removePrimitive(int threadIndex, GenericPrimitive* primitive) = 0;
    // First of `count` consecutive ids that no other primitive uses. Throws
    // std::length_error when the 32-bit id space is exhausted.
    virtual int32_t reserveIds(int64_t count) = 0;
};

class TriangleSink {
public:
    virtual ~TriangleSink() = default;
    virtual int32_t reserveIds(int64_t count) = 0;
    virtual void addStaticTriangle(GenericPrimitive* grid, int32_t id, const float vertices[9],
                                   StaticGridTriangle** cellEntry) = 0;
    virtual void addMovingTriangle(GenericPrimitive* grid, int32_t id, const float atT0[9], const float atT1[9], float t0,
                                   float t1, MovingGridTriangle** cellEntry) = 0;
    // Drops everything `primitive` handed over.
    virtual void releaseTriangles(GenericPrimitive* primitive) = 0;
};

class TriangleVisitor {
public:
    virtual ~TriangleVisitor() = default;
    virtual void visit(GenericPrimitive* grid, int32_t id, const float vertices[9]) = 0;
};

// Walks the triangles of an expanded displaced primitive (enumerate). `mode`
// selects what it receives: 0 the sub-primitives (or, when the primitive
// kept only a cell table, its entries), 1 each triangle with its vertex
// shading normals, any other value whole cells with their root coordinates.
// Every operation does nothing unless the host overrides it.
class PrimitiveVisitor {
public:
    virtual ~PrimitiveVisitor() = default;
    int mode = 0;
    virtual void begin(GenericPrimitive* primitive) { (void)primitive; }
    virtual void end(GenericPrimitive* primitive) { (void)primitive; }
    // A static cell: positions, vertex shading normals and root barycentrics
    // of its three vertices; `face` is the root triangle's face index.
    virtual void visitCell(const Vector positions[3], const Vector normals[3], const Vector rootCoords[3], int face) {
        (void)positions, (void)normals, (void)rootCoords, (void)face;
    }
    // A moving cell: its vertices and shading normals at the start and the
    // end of the interval, and its root barycentrics.
    virtual void visitMovingCell(const Vector start[3], const Vector end[3], const Vector startNormals[3],
                                 const Vector endNormals[3], const Vector rootCoords[3], int face) {
        (void)start, (void)end, (void)startNormals, (void)endNormals, (void)rootCoords, (void)face;
    }
    virtual void visitShadedTriangle(const Vector positions[3], const Vector normals[3]) {
        (void)positions, (void)normals;
    }
    virtual void visitTableEntry(StaticGridTriangle* entry) { (void)entry; }
    virtual void visitMovingTableEntry(MovingGridTriangle* entry) { (void)entry; }
    virtual void visitPrimitive(GenericPrimitive* primitive) { (void)primitive; }
    virtual void visitMovingPrimitive(GenericPrimitive* primitive) { (void)primitive; }
};

// A render-host object that keeps a mesh and owns one primitive per face
// (mesh_triangles.h). Face index = primitive id - faceBaseId. The pointers it
// hands out stay valid while it keeps its geometry; the queries must be safe
// from several threads at once.
class MeshOwner : public GenericPrimitive {
public:
    int32_t faceBaseId = 0;
    float t0 = 0.0f, t1 = 1.0f; // interval of the interpolation fraction
    virtual void getFaceVertices(int face, const Vector* out[3]) = 0;
    virtual void getMovingFaceVertices(int face, const Vector* start[3], const Vector* end[3]) = 0;
    int getType() override { return 0; }
};

class DisplacementSource {
public:
    virtual ~DisplacementSource() = default;
    // Offsets along the two root edges (x, y) and the normal (z).
    virtual Vector& getDisplacement(Vector& out, int thread, int face, float u, float v, const Vector& undisplaced) = 0;
    virtual Vector& getNormal(Vector& out, int thread, int face, float u, float v) = 0;
    virtual float getCutoff(int thread) = 0; // a vertex mask when >= -1e10
    // Segments wanted along the edge between two undisplaced points; the
    // same answer for the same points. Any float is taken (NaN, infinities).
    virtual float getEdgeSegments(const Vector& p0, const Vector& p1) = 0;
    virtual bool isAborted() = 0;
    virtual void beginPresampling(const char* text) = 0;
    virtual void endPresampling() = 0;
    virtual bool wantsPresampling() = 0;
    virtual Vector& getMinDisplacement(Vector& out) = 0;
    virtual Vector& getMaxDisplacement(Vector& out) = 0;
    virtual int getSplitMode() = 0; // non-zero: four-way splits
    virtual Vector& getShadingNormal(Vector& out, int thread, int face, const Vector& rootBarycentric, float time) = 0;
};

class MovingDisplacementSource {
public:
    virtual ~MovingDisplacementSource() = default;
    virtual Vector& getDisplacement(Vector& out, int thread, int face, float u, float v, const Vector& undisplaced,
                                    float time) = 0;
    virtual Vector& getNormal(Vector& out, int thread, int face, float u, float v, float time) = 0;
    virtual float getCutoff(int thread) = 0;
    virtual Vector& getShadingNormal(Vector& out, int thread, int face, const Vector& rootBarycentric, float time) = 0;
};

} // namespace ZkUtils

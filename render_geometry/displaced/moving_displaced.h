// Moving displaced triangle: a motion-blurred mesh triangle (vertices and
// vertex normals moving linearly over [t0, t1]) whose surface the host's
// MovingDisplacementSource displaces. Expanding it samples the displacement
// at the vertices of a grid of 2^L segments per edge at t0 and at t1 (the
// triangle's own times), lets every vertex glide between the two grid
// resolutions that bracket its local edge factor (as the static pieces do),
// and lets its MovingGrid make moving grid triangles whose vertices move
// linearly from their t0 to their t1 positions.
//
// Times are absolute in both storage forms: rate form keeps the values at
// time 0 and their change per unit of time, change form (flag 0x400) the
// values at t0 and the whole change over [t0, t1]. The grid's vertices are
// kept as base + velocity * time either way.
//
// The level is clamped to kMaxLevel whatever the edge factors (a factor of
// 1e6 asks for 2^8 segments, not 2^20). Bounds cover every vertex at every
// time of the interval and are set by init and copyFrom.
#pragma once

#include "render_geometry/displaced/displaced_triangle.h"
#include "render_geometry/triangles/grid.h"

namespace ZkUtils {

class MovingDisplacedTriangle final : public MovingGrid,
                                      public EnumerableExpandablePrimitive,
                                      public DisplacedTriangleBase {
public:
    static constexpr int kMaxLevel = 8;

    uint32_t flags = 0;
    Vector p[3], N[3];   // at time 0 (rate form) or at t0 (change form)
    Vector dp[3], dN[3]; // per unit of time (rate form) or over [t0, t1] (change form)
    MovingDisplacementSource* source = nullptr;
    float edgeFactors[3] = {1.0f, 1.0f, 1.0f};
    Vector* shadingNormals = nullptr; // 2g: at the first normal time, then at the second
    MovingDisplacedTriangle* next = nullptr;

    MovingDisplacedTriangle() = default;
    ~MovingDisplacedTriangle() override;

    void init(MovingDisplacementSource* src, const float factors[3], const Vector posT0[3], const Vector nrmT0[3],
              const Vector posT1[3], const Vector nrmT1[3], float t0, float t1, int threadIndex,
              GenericPrimitive* owner, int32_t id, bool smooth, int normalMode, bool finiteDifferences,
              bool changeForm, bool normalsAtT0T1);
    int copyFrom(const MovingDisplacedTriangle& other, GenericPrimitive* owner, int32_t id);

    int64_t generate(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode, bool tableFlag);
    int64_t generateToSink(TriangleSink* sink, int threadIndex, bool tableFlag);
    int64_t generateOnly(int threadIndex, bool tableFlag);
    void releaseSink(TriangleSink* sink);

    // Undisplaced corner k and its normal at absolute time tau.
    Vector positionAt(int k, float tau) const;
    Vector normalAt(int k, float tau) const;
    // The displaced point at (1 - u - v, u, v) for local displacement d at tau.
    Vector displacedPoint(float u, float v, const Vector& d, float tau) const;
    int faceIndex();

    int64_t computeShadingNormals(int threadIndex);
    int64_t freeShadingNormals();
    Vector shadingNormalAt(const Vector& b, int threadIndex, float time, float step);
    Vector interpolateShadingNormal(int cell, const float w[3], float time) const;
    Vector normalByDifferences(const float triangle[9], Vector& base, const Vector& b, int threadIndex, float step,
                               float time);
    Vector& getShadeNormal(Vector& out, const RayRecord* ray, float step);
    Vector& getShadeNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane, float step);
    void visitCell(int cell, int g, PrimitiveVisitor* visitor);

    bool hasTriangles() const;
    double getArea() const;
    int64_t countTriangles() const;
    int64_t maxTriangles() const { return 2LL << (2 * level); }
    int64_t countVertices() const { return cells().vertexCount(); }
    int findCell(const Vector& rootPoint, Vector* local) const;
    Vector& cellToRootBarycentric(const float w[3], int cell, Vector& out) const;
    Vector getUndisplacedPoint(int cell, const float w[3], float time) const;
    void locateInCell(const Vector& rootPoint, int cell, float time, Vector& weights, float triangle[9]) const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    // The shading normal (never throws on a render thread).
    Vector& getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    int getFaceIndex(GenericPrimitive* hitSubPrimitive) override { return hitSubPrimitive->id - baseId; }
    int getType() override { return PRIM_MOVING_DISPLACED_TRIANGLE; }
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    void enumerate(PrimitiveVisitor* visitor) override;

private:
    void computeBounds(int threadIndex);
    void freeVertexBlock();
    float normalTime(int which) const;
    bool hasMask_ = false;
};

// The moving triangle's displacement at root point g shifted by (offset[0],
// offset[1]), at undisplaced point + pointOffset and the given time.
Vector& displacementAt(Vector& out, MovingDisplacedTriangle& triangle, int threadIndex, const Vector& g,
                       const float offset[2], const Vector& point, const Vector& pointOffset, float time);

} // namespace ZkUtils

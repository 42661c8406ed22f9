// Motion-blurred hair: a MovingHairStrand keeps, per point, its position and
// its two cross-section vectors in rate form (value at time 0 and change per
// unit of time) over the closed interval [t0, t1] in absolute time. It expands
// into MovingHairSegmentLine primitives, tested like static segment lines on
// the values at each ray's time. A MovingHairRibbon stands for one segment
// and expands into a closed tube of MovingTriangle pairs built from the
// source's cross-section outline; its triangle ids are reserved with the host
// (two per outline sample), so they never collide with other primitives.
#pragma once

#include "render_geometry/hair/hair_segments.h"
#include "render_geometry/triangles/triangles.h"

namespace ZkUtils {

class MovingHairStrand;

class MovingHairSegmentLine : public BunchPrimitive<MovingBox> {
public:
    MovingHairSegmentLine* next = nullptr;

    MovingHairStrand* strand() const;
    int segment() const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    Vector& getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override; // 2 on a hit
    int getType() override { return PRIM_MOVING_HAIR_SEGMENT_LINE; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;

    float closestParam(const RayRecord* ray) const;
    float closestParamBunch(const RayBunch* rays, const HitBunch* hits, uint8_t lane) const;
    Vector& pointAt(Vector& out, float x, float time) const;
    float strandCoordinate(float x) const;
    Vector& tangentAt(Vector& out, float x, float time) const;
};

class MovingHairStrand : public DynamicPrimitive<MovingBox> {
public:
    PrimitiveList<MovingHairSegmentLine> segments;
    HairStrandSource* source = nullptr;
    float t0 = 0.0f;
    const Vector* points = nullptr; // at time 0
    const Vector* crossA = nullptr;
    const Vector* crossB = nullptr;
    float t1 = 1.0f;
    const Vector* pointRates = nullptr;
    const Vector* aRates = nullptr;
    const Vector* bRates = nullptr;
    int32_t baseId = -1;
    MovingBox bounds;
    int32_t visibleToFlaggedRays = 1;

    MovingHairStrand() = default;
    ~MovingHairStrand() override;
    MovingHairStrand(const MovingHairStrand&) = delete;
    MovingHairStrand& operator=(const MovingHairStrand&) = delete;

    // `id` must be set before init; the arrays must outlive the strand.
    void init(HairStrandSource* src, float time0, const Vector* pts, const Vector* a, const Vector* b, float time1,
              const Vector* ptRates, const Vector* aRate, const Vector* bRate, int visible, const MovingBox* clip);
    int vertexCount() const { return source ? source->getVertexCount(id) : 0; }
    bool coversTime(float time) const { return (time - t1) * (time - t0) <= 0.0f; }
    Vector pointAt(int i, float time) const { return points[i] + pointRates[i] * time; }
    Vector aAt(int i, float time) const { return crossA[i] + aRates[i] * time; }
    Vector bAt(int i, float time) const { return crossB[i] + bRates[i] * time; }

    int isExpandable() override { return 1; }
    int getType() override { return 0; } // the host gives strands their table
    void getBBox(MovingBox& out) override { out = bounds; }
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override {
        bounds.split(axis, position, left, right);
    }
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
};

class MovingHairRibbon : public DynamicPrimitive<MovingBox> {
public:
    PrimitiveList<MovingTriangle> triangles;
    int32_t triangleBaseId = -1; // first of the 2m ids reserved for its triangles

    MovingHairRibbon() = default;
    ~MovingHairRibbon() override;
    MovingHairRibbon(const MovingHairRibbon&) = delete;
    MovingHairRibbon& operator=(const MovingHairRibbon&) = delete;

    // Owner: the strand; id: the strand's base id + segment index.
    MovingHairStrand* strand() const { return static_cast<MovingHairStrand*>(owner); }
    int segment() const { return id - strand()->baseId; }

    int isExpandable() override { return 1; }
    int getType() override { return 0; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override; // the tube's triangles
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    // The tube normal at the hit, from the cross-section at the ray's time.
    Vector& getNormal(Vector& out, const RayRecord* ray) override;
    Vector& getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;

private:
    Vector tubeNormal(const MovingTriangle* hit, float u, float v, float time, bool shade) const;
};

} // namespace ZkUtils

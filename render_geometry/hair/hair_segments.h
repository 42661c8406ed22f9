// Hair strands traced as chains of flat segments that turn their face to the
// ray. A StaticHairStrand stands for one strand in the host's acceleration
// structure; expanded, it makes one pooled StaticHairSegmentLine per pair of
// consecutive points and registers them. A segment is intersected as a
// quadrilateral between its two points, widened at each end across the ray by
// the strand's cross-section there (vectors a[i], b[i]; half width
// sqrt((|a|^2 + |b|^2)/2)), so the strand shows its full width to every ray.
//
// Every segment reports the strand's id as its hit id and compares the ray's
// skip id with it; a single-ray hit answers 2, a bunch lane gets hit flag 2.
// Segment bounds hold both the cross-section corners P +- (a +- b) and the
// facing width in every direction, clipped to the strand's bounds.
#pragma once

#include "render_geometry/core/host_interfaces.h"
#include "render_geometry/core/primitive.h"

namespace ZkUtils {

// What a strand asks of the hair it belongs to.
class HairStrandSource {
public:
    virtual ~HairStrandSource() = default;
    virtual int getVertexCount(int strandId) = 0;
    virtual int getOutlineCount() = 0;
    virtual int isFlat() = 0; // non-zero: the shading normal does not bend across the strand
    // The outline of a strand's cross-section: sample s of point i is
    // P + a w1[s] + b w2[s] (getOutlineCount samples). Shade weights serve
    // bunch normals. Sources without an outline answer null arrays.
    virtual void getOutlineWeights(const float*& w1, const float*& w2) {
        w1 = nullptr;
        w2 = nullptr;
    }
    virtual void getOutlineShadeWeights(const float*& w1, const float*& w2) { getOutlineWeights(w1, w2); }
};

class StaticHairStrand;

class StaticHairSegmentLine : public BunchPrimitive<StaticBox> {
public:
    StaticHairSegmentLine* next = nullptr;
    // The segment's two points and the larger half width of its ends,
    // copied from the strand when it is expanded, so that a ray passing
    // wide of the segment is turned away without reading the strand.
    Vector axis0, axis1;
    float reach = 0.0f;

    StaticHairStrand* strand() const;
    int segment() const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    Vector& getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override; // 2 on a hit
    int getType() override { return PRIM_STATIC_HAIR_SEGMENT_LINE; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;

    // Copies the segment's points and widths from its strand.
    void keepAxis();
    // True only when the ray's line passes so far from the segment that no
    // point of the segment's quadrilateral, for any facing, can be hit
    // (margins cover the rounding of the hit test).
    bool passesWide(const double origin[3], const Vector& r) const;

    // Parameter along the segment of the point nearest to the ray's line.
    float closestParam(const RayRecord* ray) const;
    float closestParamBunch(const RayBunch* rays, int ignored, uint8_t lane) const;
    Vector& pointAt(Vector& out, float x) const;
    // Position along the whole strand, 0 at its first point, 1 at its last.
    float strandCoordinate(float x) const;
    Vector& tangentAt(Vector& out, float x) const;
};

class StaticHairStrand : public DynamicPrimitive<StaticBox> {
public:
    PrimitiveList<StaticHairSegmentLine> segments;
    HairStrandSource* source = nullptr;
    const Vector* points = nullptr;
    const Vector* crossA = nullptr;
    const Vector* crossB = nullptr;
    int32_t baseId = -1;
    StaticBox bounds;
    int32_t visibleToFlaggedRays = 1;

    StaticHairStrand() = default;
    ~StaticHairStrand() override;
    StaticHairStrand(const StaticHairStrand&) = delete;
    StaticHairStrand& operator=(const StaticHairStrand&) = delete;

    // The arrays belong to the caller, must outlive the strand and keep their
    // values while it is expanded (its segments copy their points); `id` must
    // be set (the strand's number in its source) before init.
    void init(HairStrandSource* src, const Vector* pts, const Vector* a, const Vector* b, int visible,
              const StaticBox* clip);
    int vertexCount() const { return source ? source->getVertexCount(id) : 0; }

    int isExpandable() override { return 1; }
    int getType() override { return 0; } // the host gives strands their table
    void getBBox(StaticBox& out) override { out = bounds; }
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override {
        splitStaticBox(bounds, axis, position, left, right);
    }
    int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    Vector& getNormal(Vector& out, const RayRecord* ray) override;
    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
};

// A render-host object that knows the bounds of a group of strands.
class HairGroupHost {
public:
    virtual ~HairGroupHost() = default;
    virtual void getStaticBounds(StaticBox& out) = 0;
    virtual void getMovingBounds(MovingBox& out) = 0;
};

class StaticHairGroup : public DynamicPrimitive<StaticBox> {
public:
    HairGroupHost* host = nullptr;
    int getType() override { return PRIM_STATIC_HAIR_GROUP; }
    void getBBox(StaticBox& out) override { host->getStaticBounds(out); }
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override {
        StaticBox b;
        getBBox(b);
        splitStaticBox(b, axis, position, left, right);
    }
};

class MovingHairGroup : public DynamicPrimitive<MovingBox> {
public:
    HairGroupHost* host = nullptr;
    int getType() override { return PRIM_MOVING_HAIR_GROUP; }
    void getBBox(MovingBox& out) override { host->getMovingBounds(out); }
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override {
        MovingBox b;
        getBBox(b);
        b.split(axis, position, left, right);
    }
};

// StaticHairSegmentLine::passesWide on a copy of a segment's points and
// reach, for a host that keeps them beside its own records of the segment.
bool segmentPassesWide(const Vector& axis0, const Vector& axis1, float reach, const double origin[3], const Vector& r);

// Facing width of an end with cross-section A, B for ray direction r: across
// the strand, perpendicular to the ray, as long as the half width. `s`
// receives (|A|^2 + |B|^2)/2.
Vector facingWidth(const Vector& A, const Vector& B, const Vector& r, float& s);

} // namespace ZkUtils

// Analytic leaf primitives a render host can place beside the mesh
// primitives: indexed and pointer triangles, spheres, discs, rectangles, an
// unbounded plane and a moving axis-aligned box. Nothing in the library makes
// them; their creator fills them (through init where a kind has one) and gives
// them owner and id.
//
// Every kind is identified by its 32-bit id, for single rays and bunches
// alike: a ray or lane whose skip id equals the id misses it, and a hit
// stores the id widened with its sign as the hit id.
//
// Moving kinds interpolate linearly with f = (time - t0)/(t1 - t0) over the
// closed interval [t0, t1] in absolute time (the creator guarantees t1 > t0);
// their bounds are in rate form.
#pragma once

#include "render_geometry/core/primitive.h"

namespace ZkUtils {

// Type ids chosen for the analytic kinds (they have none of their own).
enum AnalyticTypeId : int {
    PRIM_STATIC_INDEXED_TRIANGLE = 0x1100,
    PRIM_MOVING_POINTER_TRIANGLE = 0x1101,
    PRIM_STATIC_SPHERE = 0x1102,
    PRIM_MOVING_SPHERE = 0x1103,
    PRIM_STATIC_DISC = 0x1104,
    PRIM_MOVING_DISC = 0x1105,
    PRIM_STATIC_RECTANGLE = 0x1106,
    PRIM_MOVING_RECTANGLE = 0x1107,
    PRIM_STATIC_PLANE = 0x1108,
    PRIM_MOVING_BOX = 0x1109,
};

// The render-host object that keeps an indexed mesh for StaticIndexedTriangle.
class IndexedTriangleOwner : public GenericPrimitive {
public:
    const float* vertices = nullptr;  // three floats a vertex
    const int32_t* indices = nullptr; // three vertex indices a face
    int getType() override { return 0; }
};

// Face number `id` of its owner's arrays.
class StaticIndexedTriangle : public DynamicPrimitive<StaticBox> {
public:
    void vertices(Vector out[3]) const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_STATIC_INDEXED_TRIANGLE; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
};

// Vertices given by pointers at both ends of [t0, t1] (owned elsewhere).
class MovingPointerTriangle : public DynamicPrimitive<MovingBox> {
public:
    float t0 = 0.0f, t1 = 1.0f;
    const Vector* start[3] = {nullptr, nullptr, nullptr};
    const Vector* end[3] = {nullptr, nullptr, nullptr};

    Vector vertexAt(int k, float time) const;
    bool coversTime(float time) const { return t0 <= time && time <= t1; }

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_POINTER_TRIANGLE; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
};

class StaticSphere : public BunchPrimitive<StaticBox> {
public:
    Vector centre{0, 0, 0};
    float radius = 0.0f;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_STATIC_SPHERE; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class MovingSphere : public BunchPrimitive<MovingBox> {
public:
    float t0 = 0.0f, t1 = 1.0f;
    Vector c0{0, 0, 0}, c1{0, 0, 0};
    float r0 = 0.0f, r1 = 0.0f;

    void init(const Vector& centre0, const Vector& centre1, float radius0, float radius1, float time0, float time1);
    float fraction(float time) const { return (time - t0) / (t1 - t0); }
    bool coversTime(float time) const { return t0 <= time && time <= t1; }

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_SPHERE; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class StaticDisc : public BunchPrimitive<StaticBox> {
public:
    Vector centre{0, 0, 0};
    Vector normal{0, 0, 0}; // unit
    float offset = 0.0f;    // -normal . centre
    float radius2 = 0.0f;

    void init(const Vector& c, const Vector& n, float radius);

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_STATIC_DISC; }
    bool boolQuery() override { return false; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class MovingDisc : public BunchPrimitive<MovingBox> {
public:
    float t0 = 0.0f, t1 = 1.0f;
    Vector c0{0, 0, 0}, c1{0, 0, 0};
    Vector n0{0, 0, 0}, n1{0, 0, 0};
    float r0 = 0.0f, r1 = 0.0f;

    void init(const Vector& centre0, const Vector& centre1, const Vector& normal0, const Vector& normal1,
              float radius0, float radius1, float time0, float time1);
    float fraction(float time) const { return (time - t0) / (t1 - t0); }
    bool coversTime(float time) const { return t0 <= time && time <= t1; }

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_DISC; }
    bool boolQuery() override { return false; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

// O + L a + W b, 0 <= a <= length, |b| <= half width; (W, L, N) right-handed.
struct RectangleEnd {
    Vector W{0, 0, 0}, L{0, 0, 0}, O{0, 0, 0}, N{0, 0, 0};
    float length = 0.0f, halfWidth = 0.0f;

    // A length direction shorter than 1e-6 gives a zero normal (never hit);
    // every field is still set.
    void build(const Vector& origin, const Vector& lengthDir, float len, const Vector& normalHint, float half);
};

class StaticRectangle : public BunchPrimitive<StaticBox> {
public:
    RectangleEnd r;
    float offset = 0.0f; // -N . O

    void init(const Vector& origin, const Vector& lengthDir, float length, const Vector& normalHint, float halfWidth);

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_STATIC_RECTANGLE; }
    bool boolQuery() override { return false; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class MovingRectangle : public BunchPrimitive<MovingBox> {
public:
    float t0 = 0.0f, t1 = 1.0f;
    RectangleEnd e0, e1;

    void init(const Vector& origin0, const Vector& origin1, const Vector& lengthDir0, const Vector& lengthDir1,
              float length0, float length1, const Vector& normalHint0, const Vector& normalHint1, float halfWidth0,
              float halfWidth1, float time0, float time1);
    float fraction(float time) const { return (time - t0) / (t1 - t0); }
    bool coversTime(float time) const { return t0 <= time && time <= t1; }
    RectangleEnd at(float time) const;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_RECTANGLE; }
    bool boolQuery() override { return false; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

// An unbounded plane met by the ray segment [tmin, tmax]; crossings at 1e12
// or farther are not hits. It has no bounds of its own (a host keeps it
// outside its acceleration structure).
class StaticPlane : public GenericPrimitive {
public:
    Vector point{0, 0, 0};
    Vector normal{0, 0, 1};

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_STATIC_PLANE; }
};

// An axis-aligned box moving linearly; a hit reports the entered face (0 -x,
// 1 +x, 2 -y, 3 +y, 4 -z, 5 +z) in the first extra hit word. Uses the ray's
// inverse direction and direction signs.
class MovingBoxPrimitive : public DynamicPrimitive<MovingBox> {
public:
    MovingBox box;

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    Vector& getNormal(Vector& out, const RayRecord* ray) override { return getGeomNormal(out, ray); }
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_BOX; }
    void getBBox(MovingBox& out) override { out = box; }
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override {
        box.split(axis, position, left, right);
    }
};

// Sets a record's inverse direction and direction signs from its direction
// (for the box primitive).
void prepareRayInverse(RayRecord& ray);

} // namespace ZkUtils

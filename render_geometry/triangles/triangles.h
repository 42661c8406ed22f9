// Leaf triangles that carry their vertices in themselves.
//
// MovingTriangle: a motion-blurred triangle whose vertices move linearly over
// [t0, t1) in absolute time; pooled (poolNew/poolDelete). Its vertices are
// kept at t0 with their velocities and evaluated as start + v * (time - t0),
// so a large t0 costs no precision. Its bounds are in rate form (positions
// extrapolated to time 0, widened by their rounding error, and velocities).
// A triangle made with t1 == t0 stands still and is hit at any time.
//
// StaticTriangle: a still triangle; nothing in the library makes one, a
// creator uses it like the other leaves.
#pragma once

#include "render_geometry/core/primitive.h"

namespace ZkUtils {

class MovingTriangle : public BunchPrimitive<MovingBox> {
public:
    float t0 = 0.0f, t1 = 0.0f;
    Vector start[3];     // vertices at t0
    Vector velocity[3];  // change per unit of time
    MovingTriangle* next = nullptr;

    // At `startPos` at time t0 and at `endPos` at time t1.
    void init(const Vector startPos[3], const Vector endPos[3], float timeStart, float timeEnd);

    Vector vertexAt(int k, float time) const { return start[k] + velocity[k] * (time - t0); }
    bool coversTime(float time) const { return t0 <= time && time < t1; }

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return PRIM_MOVING_TRIANGLE; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class StaticTriangle : public BunchPrimitive<StaticBox> {
public:
    // Type id chosen for this kind (it has none of its own).
    static constexpr int kTypeId = 0x500;
    Vector p[3];

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return kTypeId; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

// Rate-form bounds of points `start` at t0 with velocities `rate`: the
// positions are extrapolated to time 0 and the box widened by the rounding
// of that extrapolation, so that start + rate * (t - t0) lies inside
// first + t * second for every t in [t0, t1].
MovingBox rateFormBox(const Vector* start, const Vector* rate, int n, float t0, float t1);

// The split of a triangle given by its vertices at t0 and their velocities,
// in the same widened rate form.
void splitRateFormTriangle(const Vector start[3], const Vector rate[3], float t0, float t1, int axis, float position,
                           MovingBox* left, MovingBox* right);

} // namespace ZkUtils

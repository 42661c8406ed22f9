// Leaf triangles of a mesh kept by a render-host object (MeshOwner). They
// hold no vertex data: every operation asks the owner for the vertices of
// face (id - owner's face base id). Nothing in the library makes them; a host
// that keeps its mesh itself makes one per face.
//
// MovingMeshTriangle takes the interpolation fraction as its time: the vertex
// at time t is start + (end - start) * t, and the owner's [t0, t1) only limits
// which times can hit. Its bounds are in rate form over that fraction.
#pragma once

#include "render_geometry/core/host_interfaces.h"
#include "render_geometry/core/primitive.h"

namespace ZkUtils {

class StaticMeshTriangle : public BunchPrimitive<StaticBox> {
public:
    static constexpr int kTypeId = 0x510; // chosen here: the kind has none of its own

    MeshOwner* meshOwner() const { return static_cast<MeshOwner*>(owner); }
    int face() const { return id - meshOwner()->faceBaseId; }

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return kTypeId; }
    void getBBox(StaticBox& out) override;
    void splitBBox(int axis, float position, StaticBox* left, StaticBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

class MovingMeshTriangle : public BunchPrimitive<MovingBox> {
public:
    static constexpr int kTypeId = 0x511; // chosen here: the kind has none of its own

    MeshOwner* meshOwner() const { return static_cast<MeshOwner*>(owner); }
    int face() const { return id - meshOwner()->faceBaseId; }

    Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) override;
    Vector& getGeomNormal(Vector& out, const RayRecord* ray) override;
    int intersect(RayRecord* ray) override;
    int getType() override { return kTypeId; }
    void getBBox(MovingBox& out) override;
    void splitBBox(int axis, float position, MovingBox* left, MovingBox* right) override;
    uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                           const uint8_t* lanes, size_t count) override;
};

} // namespace ZkUtils

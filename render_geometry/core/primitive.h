// The ray-tracing primitive family that the render host drives.
//
// Every primitive begins with: its table of operations, its owner (the object
// that made it and answers the seven owner queries), a signed 32-bit id (sub-
// primitives take theirs from a range reserved with the host), and a 64-bit
// word that no primitive operation reads. Kinds add their own fields.
//
// The host places primitives in its acceleration structure through getBBox
// and splitBBox, expands expandable ones (grids, displaced triangles) into
// sub-primitives that are registered with its PrimitiveRegistry, collapses
// them again, and intersects leaves with single rays (RayRecord) and bunches
// of up to 64 rays (RayBunch/HitBunch). A primitive writes only the hit
// fields of a record, and only on an accepted hit.
//
// Concurrency: intersection, normal and bounds operations only read the
// primitive; expand and collapse change its sub-primitive list and must not
// run concurrently with each other or with intersections of its
// sub-primitives.
#pragma once

#include "meshfile/ray_records.h"
#include "render_geometry/core/moving_box.h"

#include <cstddef>
#include <cstdint>

namespace ZkUtils {

class PrimitiveRegistry;

enum PrimitiveTypeId : int {
    PRIM_STATIC_GRID_TRIANGLE = 0x300,
    PRIM_STATIC_GRID = 0x301,
    PRIM_MOVING_GRID_TRIANGLE = 0x302,
    PRIM_MOVING_GRID = 0x303,
    PRIM_MOVING_TRIANGLE = 0x501,
    PRIM_STATIC_HAIR_SEGMENT_LINE = 0x920,
    PRIM_STATIC_DISPLACED_TRIANGLE = 0x1000,
    PRIM_STATIC_DISPLACED_SUB_TRIANGLE = 0x1001,
    PRIM_MOVING_DISPLACED_TRIANGLE = 0x1002,
    PRIM_MOVING_HAIR_SEGMENT_LINE = 0x1020,
    PRIM_STATIC_HAIR_GROUP = 0x1330,
    PRIM_MOVING_HAIR_GROUP = 0x1331,
};

class Resource {
public:
    virtual ~Resource() = default;
};

class GeometryGenerator : public Resource {};

// Arguments of the owner queries: their meaning lies with the owner; the
// primitives forward them unchanged.
using OwnerQueryArg = intptr_t;

class GenericPrimitive : public GeometryGenerator {
public:
    GenericPrimitive* owner = nullptr;
    int32_t id = -1;
    uint64_t userWord = 0; // never read by a primitive operation

    virtual int isExpandable() { return 0; }
    // Memory figures are signed byte counts of what the call made or freed.
    virtual int64_t expand(intptr_t ignored, int threadIndex, PrimitiveRegistry* registry);
    virtual int64_t collapse(intptr_t ignored, int threadIndex, PrimitiveRegistry* registry);
    virtual int zeroQuery() { return 0; }
    virtual Vector& getGeomNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
        (void)rays;
        (void)hits;
        (void)lane;
        out = Vector(0, 0, 0);
        return out;
    }
    virtual Vector& getGeomNormal(Vector& out, const RayRecord* ray) {
        (void)ray;
        out = Vector(0, 0, 0);
        return out;
    }
    virtual Vector& getNormalBunch(Vector& out, const RayBunch* rays, const HitBunch* hits, uint8_t lane) {
        return getGeomNormalBunch(out, rays, hits, lane);
    }
    virtual Vector& getNormal(Vector& out, const RayRecord* ray) { return getGeomNormal(out, ray); }
    virtual intptr_t ownerQueryA(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryA(a, b) : 0; }
    virtual intptr_t ownerQueryB(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryB(a, b) : 0; }
    virtual int getFaceIndex(GenericPrimitive* hitSubPrimitive) {
        (void)hitSubPrimitive;
        return -1;
    }
    virtual intptr_t ownerQueryC(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryC(a, b) : 0; }
    virtual intptr_t ownerQueryD(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryD(a, b) : 0; }
    virtual intptr_t ownerQueryE(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryE(a, b) : 0; }
    virtual intptr_t ownerQueryF(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryF(a, b) : 0; }
    virtual intptr_t ownerQueryG(OwnerQueryArg a, OwnerQueryArg b) { return owner ? owner->ownerQueryG(a, b) : 0; }
    // 1 on an accepted hit (the record's hit fields written), else 0.
    virtual int intersect(RayRecord* ray) {
        (void)ray;
        return 0;
    }
    virtual int getType() = 0;
    virtual bool boolQuery() { return true; }
    // Bounds are asked of the typed bases below (DynamicPrimitive<Box>).
    virtual int64_t createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
        (void)registry;
        (void)threadIndex;
        return 0;
    }
    virtual int64_t destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
        (void)registry;
        (void)threadIndex;
        return 0;
    }
    // True for the typed bases with moving bounds; the host asks getBBox of
    // the matching DynamicPrimitive.
    virtual bool hasMovingBounds() const { return false; }
    // Leaves intersect bunches; others answer 0.
    virtual uint8_t intersectBunch(const RayBunch* rays, HitBunch* hits, const double* tmin, const double* tmax,
                                   const uint8_t* lanes, size_t count) {
        (void)rays;
        (void)hits;
        (void)tmin;
        (void)tmax;
        (void)lanes;
        (void)count;
        return 0;
    }

    // Sign-extended id, as compared with a ray's skip id.
    int64_t wideId() const { return int64_t(id); }
};

// A primitive with bounds of type Box (StaticBox or MovingBox).
template <class Box>
class DynamicPrimitive : public GenericPrimitive {
public:
    using BoundsType = Box;
    virtual void getBBox(Box& out) = 0;
    // Bounds of the parts on either side of the plane at `position` on
    // `axis` (for MovingBox: axis & 3 the coordinate, axis >> 2 the box).
    virtual void splitBBox(int axis, float position, Box* left, Box* right) = 0;
    bool hasMovingBounds() const override;
};

template <>
inline bool DynamicPrimitive<StaticBox>::hasMovingBounds() const { return false; }
template <>
inline bool DynamicPrimitive<MovingBox>::hasMovingBounds() const { return true; }

// A leaf that also intersects ray bunches: for list entry i the lane is
// lanes[i], its lower bound tmin[lanes[i]] and its upper bound tmax[i]; a lane
// is tested against these and its stored hit distance only.
template <class Box>
class BunchPrimitive : public DynamicPrimitive<Box> {};

class EnumerableExpandablePrimitive {
public:
    virtual ~EnumerableExpandablePrimitive() = default;
    virtual void enumerate(class PrimitiveVisitor* visitor) = 0;
};

class DisplacedTriangleBase {};

// The pooled primitives of a maker, newest first; the list owns nothing.
// Pooled kinds keep their link in a `next` member.
template <class T>
struct PrimitiveList {
    T* head = nullptr;
    T* tail = nullptr;

    void push(T* p) {
        p->next = head;
        head = p;
        if (!tail) tail = p;
    }
    void clear() { head = tail = nullptr; }
};

} // namespace ZkUtils

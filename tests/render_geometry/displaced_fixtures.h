// Shared pieces of the displaced-triangle tests: an owner that answers face
// indices, root triangles over a square, and vertical rays.
#pragma once

#include "platform/renderhost/displacement_sources.h"
#include "platform/renderhost/render_host.h"
#include "render_geometry/displaced/displaced_triangle.h"
#include "render_geometry/core/primitive_pool.h"

#include <memory>
#include <vector>

namespace dtest {

using ZkUtils::GenericPrimitive;
using ZkUtils::StaticDisplacedSubTriangle;
using ZkUtils::StaticDisplacedTriangle;
using ZkUtils::Vector;

// The mesh object that owns root displaced triangles: face index = id.
struct FaceOwner final : GenericPrimitive {
    int getType() override { return 0; }
    int getFaceIndex(GenericPrimitive* p) override { return p->id; }
};

// Root triangles kept in their pool, freed with the set.
struct RootSet {
    FaceOwner owner;
    ZkUtils::PrimitiveList<StaticDisplacedTriangle> list;
    std::vector<StaticDisplacedTriangle*> roots;

    StaticDisplacedTriangle* add(ZkUtils::DisplacementSource* src, const Vector p[3], const Vector n[3],
                                 bool interpolateNormals = false, int method = 0, bool differences = false) {
        StaticDisplacedTriangle* t = ZkUtils::makeStaticDisplacedTriangle(list, &owner, int32_t(roots.size()));
        t->init(src, p, n, 0, &owner, int32_t(roots.size()), interpolateNormals, method, differences);
        roots.push_back(t);
        return t;
    }
    // The unit square [0, size]^2 at z = 0 as two triangles facing +z.
    void addSquare(ZkUtils::DisplacementSource* src, float size = 1.0f) {
        const Vector up[3] = {Vector(0, 0, 1), Vector(0, 0, 1), Vector(0, 0, 1)};
        const Vector a[3] = {Vector(0, 0, 0), Vector(size, 0, 0), Vector(size, size, 0)};
        const Vector b[3] = {Vector(0, 0, 0), Vector(size, size, 0), Vector(0, size, 0)};
        add(src, a, up);
        add(src, b, up);
    }
    ~RootSet() {
        for (StaticDisplacedTriangle* t = list.head; t;) {
            StaticDisplacedTriangle* next = t->next;
            ZkUtils::poolDelete(t);
            t = next;
        }
    }
};

// A ray straight down onto the plane z = 0 from z = 10 at (x, y).
inline RayRecord downRay(float x, float y) {
    RayRecord r;
    r.origin[0] = x;
    r.origin[1] = y;
    r.origin[2] = 10.0;
    r.direction[0] = 0.0f;
    r.direction[1] = 0.0f;
    r.direction[2] = -1.0f;
    r.tmin = 0.0;
    r.tmax = 1e30;
    return r;
}

} // namespace dtest

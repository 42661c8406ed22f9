// Test makers for every triangle kind: each builds a primitive whose triangle
// at a given time is a given triangle, and keeps what it needs alive.
#pragma once

#include "render_geometry/triangles/grid.h"
#include "render_geometry/triangles/mesh_triangles.h"
#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/triangles/triangles.h"

#include <memory>
#include <string>
#include <vector>

namespace rgtest {

using ZkUtils::GenericPrimitive;
using ZkUtils::Vector;

// Each kind owns what it makes, so pointers returned by make stay valid until the kind is
// destroyed.
struct TriangleKind {
    std::string name;
    bool moving = false;
    float t0 = 0, t1 = 1; // interval of the moving kinds (host time)
    virtual ~TriangleKind() = default;
    // A primitive with id `id` whose triangle at `time` is p.
    virtual GenericPrimitive* make(const Vector p[3], float time, int id) = 0;
    // The time the primitive itself is asked at for host time `time`.
    virtual float primitiveTime(float time) const { return time; }
};

// Per-vertex velocities shared by the moving kinds; they differ per vertex, so the triangle
// deforms as well as moves.
const Vector kVelocity[3] = {{0.3f, -0.2f, 0.1f}, {-0.1f, 0.25f, 0.05f}, {0.2f, 0.1f, -0.3f}};

struct StaticTriangleKind : TriangleKind {
    std::vector<std::unique_ptr<ZkUtils::StaticTriangle>> keep;
    StaticTriangleKind() { name = "StaticTriangle"; }
    // time is ignored; a static triangle is p at every time.
    GenericPrimitive* make(const Vector p[3], float, int id) override {
        keep.push_back(std::make_unique<ZkUtils::StaticTriangle>());
        auto* t = keep.back().get();
        for (int k = 0; k < 3; ++k) t->p[k] = p[k];
        t->id = id;
        return t;
    }
};

// Pool-allocated triangles moving linearly from their start vertices at t0 to their end vertices
// at t1.
struct MovingTriangleKind : TriangleKind {
    // Raw pool pointers, released with poolDelete in the destructor.
    std::vector<ZkUtils::MovingTriangle*> keep;
    MovingTriangleKind(float a, float b) {
        name = "MovingTriangle[" + std::to_string(a) + "," + std::to_string(b) + ")";
        moving = true;
        t0 = a;
        t1 = b;
    }
    ~MovingTriangleKind() override {
        for (auto* t : keep) ZkUtils::poolDelete(t);
    }
    // Start vertices are projected back from the wanted time: s = p - v (time - t0) and e = s + v
    // (t1 - t0), so the straight path passes through p at time. For t0 = 0, t1 = 1 and time 0.5, s
    // = p - 0.5 v.
    GenericPrimitive* make(const Vector p[3], float time, int id) override {
        Vector s[3], e[3];
        for (int k = 0; k < 3; ++k) {
            s[k] = p[k] - kVelocity[k] * (time - t0);
            e[k] = s[k] + kVelocity[k] * (t1 - t0);
        }
        auto* t = ZkUtils::poolNew<ZkUtils::MovingTriangle>();
        t->init(s, e, t0, t1);
        t->id = id;
        keep.push_back(t);
        return t;
    }
};

// Level-0 grid built on the three vertices. Owned keeps grid and vertices together because
// grid.vertices points into the same object.
struct StaticGridTriangleKind : TriangleKind {
    struct Owned {
        ZkUtils::StaticGrid grid;
        Vector v[3];
    };
    std::vector<std::unique_ptr<Owned>> keep;
    StaticGridTriangleKind() { name = "StaticGridTriangle"; }
    GenericPrimitive* make(const Vector p[3], float, int id) override {
        keep.push_back(std::make_unique<Owned>());
        Owned& o = *keep.back();
        for (int k = 0; k < 3; ++k) o.v[k] = p[k];
        o.grid.vertices = o.v;
        o.grid.level = 0;
        o.grid.baseId = id;
        o.grid.generateTriangles(0, false);
        // The first generated triangle stands for the kind's triangle.
        return o.grid.triangles.head;
    }
};

// Grid moving with constant per-vertex velocity over [t0, t1].
struct MovingGridTriangleKind : TriangleKind {
    struct Owned {
        ZkUtils::MovingGrid grid;
        Vector base[3], vel[3];
    };
    std::vector<std::unique_ptr<Owned>> keep;
    MovingGridTriangleKind(float a, float b) {
        name = "MovingGridTriangle";
        moving = true;
        t0 = a;
        t1 = b;
    }
    GenericPrimitive* make(const Vector p[3], float time, int id) override {
        keep.push_back(std::make_unique<Owned>());
        Owned& o = *keep.back();
        for (int k = 0; k < 3; ++k) {
            o.vel[k] = kVelocity[k];
            // The base is taken at time 0, not t0: base + v * time = p at the wanted time.
            o.base[k] = p[k] - kVelocity[k] * time;
        }
        o.grid.base = o.base;
        o.grid.velocity = o.vel;
        o.grid.t0 = t0;
        o.grid.t1 = t1;
        o.grid.level = 0;
        o.grid.baseId = id;
        o.grid.generateTriangles(0);
        return o.grid.triangles.head;
    }
};

// A mesh kept by a render-host object: one face per made triangle.
struct TestMeshOwner : ZkUtils::MeshOwner {
    std::vector<Vector> start, end;
    // Face f uses entries 3f to 3f + 2 of start and end, in the order make pushed them.
    void getFaceVertices(int face, const Vector* out[3]) override {
        for (int k = 0; k < 3; ++k) out[k] = &start[size_t(3 * face + k)];
    }
    void getMovingFaceVertices(int face, const Vector* s[3], const Vector* e[3]) override {
        for (int k = 0; k < 3; ++k) {
            s[k] = &start[size_t(3 * face + k)];
            e[k] = &end[size_t(3 * face + k)];
        }
    }
};

struct StaticMeshTriangleKind : TriangleKind {
    std::unique_ptr<TestMeshOwner> owner = std::make_unique<TestMeshOwner>();
    std::vector<std::unique_ptr<ZkUtils::StaticMeshTriangle>> keep;
    StaticMeshTriangleKind() {
        name = "StaticMeshTriangle";
        // Room for 100000 faces keeps the vector from reallocating while faces are added, so the
        // pointers getFaceVertices hands out stay valid up to that count.
        owner->start.reserve(3 * 100000);
        owner->faceBaseId = 0;
    }
    GenericPrimitive* make(const Vector p[3], float, int id) override {
        const int face = int(keep.size());
        for (int k = 0; k < 3; ++k) owner->start.push_back(p[k]);
        keep.push_back(std::make_unique<ZkUtils::StaticMeshTriangle>());
        auto* t = keep.back().get();
        t->owner = owner.get();
        // The owner's face base is fixed; ids follow the faces.
        if (face == 0) owner->faceBaseId = id;
        t->id = owner->faceBaseId + face;
        return t;
    }
};

// Host time runs over [t0, t1]; the triangle takes the fraction.
struct MovingMeshTriangleKind : TriangleKind {
    std::unique_ptr<TestMeshOwner> owner = std::make_unique<TestMeshOwner>();
    std::vector<std::unique_ptr<ZkUtils::MovingMeshTriangle>> keep;
    MovingMeshTriangleKind(float a, float b) {
        name = "MovingMeshTriangle";
        moving = true;
        t0 = a;
        t1 = b;
        owner->start.reserve(3 * 100000);
        owner->end.reserve(3 * 100000);
        // The owner's own interval is [0, 1]; primitiveTime maps host time onto it.
        owner->t0 = 0.0f;
        owner->t1 = 1.0f;
    }
    // Fraction of the host interval, e.g. t0 = -0.5, t1 = 0.5 and time 0 give 0.5; needs t1 != t0.
    float primitiveTime(float time) const override { return (time - t0) / (t1 - t0); }
    GenericPrimitive* make(const Vector p[3], float time, int id) override {
        const int face = int(keep.size());
        const float f = primitiveTime(time);
        for (int k = 0; k < 3; ++k) {
            // Start is p - v * f and end is start + v, so at fraction f the face sits exactly on
            // p.
            const Vector s = p[k] - kVelocity[k] * f;
            owner->start.push_back(s);
            owner->end.push_back(s + kVelocity[k]);
        }
        keep.push_back(std::make_unique<ZkUtils::MovingMeshTriangle>());
        auto* t = keep.back().get();
        t->owner = owner.get();
        if (face == 0) owner->faceBaseId = id;
        t->id = owner->faceBaseId + face;
        return t;
    }
};

} // namespace rgtest

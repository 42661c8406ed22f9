// Traces the bunches of a voxel of a few still mesh triangles without an
// acceleration structure of its own, answering what the Embree tracer
// (embree_tracer.h) over the same leaves answers.
//
// Embree tests the leaves a ray reaches in an order set by their boxes and
// the packet of rays it traces together, and a triangle takes a lane only
// when it is strictly nearer than the lane's hit so far: of leaves hit at one
// distance, the one tested first wins. Embree also tests a leaf only where
// its single precision ray meets the leaf's box, which can miss a hit on the
// box's face. A bunch is traced here through every leaf in order; a lane
// whose winning triangle is hit inside its box, away from the faces, and
// that no other triangle hits as near or nearly as near, has the answer
// Embree gives. The other lanes take what an Embree tracer over the leaves
// answers to the whole bunch (its packets depend on every lane), made when
// the first such lane comes. Single rays (whose triangles accept against a
// bound that depends on the order) always go through that Embree tracer.
// Where that tracer cannot be made (memory ran out; it is not tried again),
// those lanes go through the leaves in order again, each taking only a
// nearer hit: of equally near leaves, the first.
//
// Only still mesh triangles qualify (usable): their bunch test compares the
// lane's distance, the same whatever the bound, with the lane's hit so far,
// and Embree bounds them without time. Moving voxels keep a scene.
#pragma once

#include "platform/renderhost/embree_tracer.h"
#include "platform/renderhost/render_host.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace renderhost {

class FewLeavesTracer {
public:
    // Most leaves a voxel traced this way holds.
    static constexpr size_t kMostLeaves = 16;

    // Whether the leaves are few enough and all still mesh triangles.
    static bool usable(const std::vector<GenericPrimitive*>& leaves);

    // Over the leaves as SceneRegistry::leaves lists them (usable).
    FewLeavesTracer(std::vector<GenericPrimitive*> leaves, Shutter shutter);
    FewLeavesTracer(const FewLeavesTracer&) = delete;
    FewLeavesTracer& operator=(const FewLeavesTracer&) = delete;

    // As EmbreeTracer::trace and traceBunch.
    int trace(::RayRecord& ray) const;
    int traceBunch(const BunchQuery& q) const;

private:
    std::vector<GenericPrimitive*> leaves_;
    Shutter shutter_;
    // The Embree tracer over the same leaves, made on first need; the lock
    // guards making and tracing it (rare: ties and single rays).
    mutable std::mutex embreeLock_;
    mutable std::unique_ptr<EmbreeTracer> embree_;
    mutable bool embreeFailed_ = false;

    // The Embree tracer, made on first call; null when it could not be made
    // (the caller then answers in leaf order). The caller holds embreeLock_.
    const EmbreeTracer* embree() const;
};

} // namespace renderhost

// A small render host for the render-time primitives: a registry that hands
// out ids, expands expandable primitives into leaves before tracing, and a
// brute-force tracer (every leaf, every ray, nearest hit) that the Embree
// tracer (embree_tracer.h) is compared against.
//
// Times: a ray's time is absolute (the shutter's time). Moving triangles,
// moving grids and the other absolute-time kinds receive it unchanged;
// mesh-owned moving triangles take the fraction of the shutter instead, so
// the tracers hand them (time - shutterStart) / (shutterEnd - shutterStart).
#pragma once

#include "render_geometry/core/host_interfaces.h"
#include "render_geometry/core/primitive.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace renderhost {

using ZkUtils::GenericPrimitive;

class SceneRegistry : public ZkUtils::PrimitiveRegistry {
public:
    // Top-level primitives are borrowed; their ids come from reserveIds.
    void addTopLevel(GenericPrimitive* p) { top_.push_back(p); }
    // Room for n more top-level primitives.
    void reserveTopLevel(size_t n) { top_.reserve(top_.size() + n); }
    // Expands every expandable primitive, and what its expansion makes, until
    // only leaves are left. Answers the summed memory figure.
    int64_t expandAll(int threadIndex = 0);
    // Collapses what expandAll expanded (in reverse order).
    int64_t collapseAll(int threadIndex = 0);
    // Every leaf: non-expandable top-level primitives and registered ones.
    std::vector<GenericPrimitive*> leaves() const;

    void beginCollapse(int threadIndex, GenericPrimitive* primitive) override;
    void addPrimitive(int threadIndex, GenericPrimitive* primitive, GenericPrimitive* owner, int32_t id) override;
    void removePrimitive(int threadIndex, GenericPrimitive* primitive) override;
    // Ids count up in 64 bits; a range that would pass INT32_MAX throws
    // std::length_error instead of wrapping.
    int32_t reserveIds(int64_t count) override;

    size_t registeredCount() const;
    int64_t duplicateRegistrations() const { return duplicates_; }
    void setNextId(int64_t id) { nextId_ = id; }

private:
    mutable std::mutex mutex_;
    std::vector<GenericPrimitive*> top_;
    std::vector<GenericPrimitive*> expanded_;
    std::unordered_map<GenericPrimitive*, size_t> registered_; // primitive -> order of registration
    std::vector<GenericPrimitive*> newlyRegistered_;            // by the expansion under way in expandAll
    size_t order_ = 0;
    int64_t nextId_ = 0;
    int64_t duplicates_ = 0;
};

// The shutter [start, end] in absolute time.
struct Shutter {
    float start = 0.0f, end = 1.0f;
    float fraction(float t) const { return end > start ? (t - start) / (end - start) : 0.0f; }
};

// A bunch to trace: rays, the lane list and the per-lane bounds.
struct BunchQuery {
    const ::RayBunch* rays;
    ::HitBunch* hits;
    const double* tmin;  // per lane
    const double* tmax;  // per list entry
    const uint8_t* lanes;
    size_t count;
};

class BruteForceTracer {
public:
    BruteForceTracer(const SceneRegistry& scene, Shutter shutter = {});
    // Over the scene's leaves as SceneRegistry::leaves lists them.
    BruteForceTracer(std::vector<GenericPrimitive*> leaves, Shutter shutter);
    // Nearest hit inside (tmin, tmax): 1 and the record's hit fields written.
    int trace(::RayRecord& ray) const;
    // Nearest hit per lane; answers 1 when any lane hit.
    int traceBunch(const BunchQuery& q) const;

private:
    std::vector<GenericPrimitive*> leaves_;
    Shutter shutter_;
};

// Whether the primitive takes the shutter fraction as its time.
bool takesShutterFraction(GenericPrimitive* p);

// Runs p's single-ray test with the ray's time converted for p's kind
// (`fraction`: whether p takes the shutter fraction, as takesShutterFraction).
int intersectAtHostTime(GenericPrimitive* p, ::RayRecord& ray, const Shutter& shutter, bool fraction);
inline int intersectAtHostTime(GenericPrimitive* p, ::RayRecord& ray, const Shutter& shutter) {
    return intersectAtHostTime(p, ray, shutter, takesShutterFraction(p));
}
// Runs p's bunch test on the listed lanes with times converted for p's kind.
uint8_t intersectBunchAtHostTime(GenericPrimitive* p, const BunchQuery& q, const Shutter& shutter, bool fraction);
inline uint8_t intersectBunchAtHostTime(GenericPrimitive* p, const BunchQuery& q, const Shutter& shutter) {
    return intersectBunchAtHostTime(p, q, shutter, takesShutterFraction(p));
}

} // namespace renderhost

/*
 * Implements the registry that expands primitives into leaves and hands out ids, the time
 * conversion for primitives that take a shutter fraction, and the brute-force tracer. expandAll
 * runs a work list. Around each expand call it collects what that expansion registered through
 * addPrimitive, so those sub-primitives are expanded in turn. It records each expanded primitive
 * so collapseAll can undo them in reverse. leaves lists what is left to trace in a fixed order,
 * which every tracer built over it shares.
 */
#include "platform/renderhost/render_host.h"

#include "render_geometry/triangles/mesh_triangles.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace renderhost {


// The work list is a stack, so each expansion's products are expanded before older entries.
// newlyRegistered_ holds only what the current expand call registered.
int64_t SceneRegistry::expandAll(int threadIndex) {
    // Leaves alone (plain triangles, spheres): nothing to expand, no work list.
    if (std::none_of(top_.begin(), top_.end(), [](GenericPrimitive* p) { return p->isExpandable(); })) return 0;
    int64_t memory = 0;
    std::vector<GenericPrimitive*> work(top_.begin(), top_.end());
    std::vector<GenericPrimitive*> made;
    while (!work.empty()) {
        GenericPrimitive* p = work.back();
        work.pop_back();
        if (!p->isExpandable()) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Cleared before the call so that only this expansion's registrations are collected
            // afterwards.
            newlyRegistered_.clear();
        }
        memory += p->expand(0, threadIndex, this);
        expanded_.push_back(p);
        // What this expansion registered (and kept) may expand further.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // After the swap, made holds this expansion's list; its old contents move into
            // newlyRegistered_ and are cleared there.
            made.swap(newlyRegistered_);
            newlyRegistered_.clear();
            // The count check drops primitives that the same expansion registered and then removed
            // again.
            for (GenericPrimitive* m : made)
                if (registered_.count(m) && m->isExpandable()) work.push_back(m);
        }
    }
    return memory;
}

int64_t SceneRegistry::collapseAll(int threadIndex) {
    int64_t memory = 0;
    // Reverse order collapses what an expansion made before the primitive that made it.
    for (auto it = expanded_.rbegin(); it != expanded_.rend(); ++it) memory += (*it)->collapse(0, threadIndex, this);
    expanded_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    newlyRegistered_.clear();
    return memory;
}

// Non-expandable top-level primitives come first, in the order added. Registered leaves follow in
// registration order, because unordered_map iteration order is unspecified. For example, A
// registered as order 0 and B as order 1 always come out A, B.
std::vector<GenericPrimitive*> SceneRegistry::leaves() const {
    std::vector<GenericPrimitive*> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(top_.size() + registered_.size());
    for (GenericPrimitive* p : top_)
        if (!p->isExpandable()) out.push_back(p);
    if (registered_.empty()) return out;
    std::vector<std::pair<size_t, GenericPrimitive*>> reg;
    reg.reserve(registered_.size());
    for (const auto& e : registered_)
        if (!e.first->isExpandable()) reg.emplace_back(e.second, e.first);
    // Orders are distinct because order_ only advances on a new registration, so the sort never
    // falls back to comparing pointers.
    std::sort(reg.begin(), reg.end());
    for (const auto& e : reg) out.push_back(e.second);
    return out;
}

void SceneRegistry::beginCollapse(int, GenericPrimitive*) {}

void SceneRegistry::addPrimitive(int, GenericPrimitive* primitive, GenericPrimitive*, int32_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A primitive registered twice keeps its first order and is only counted.
    if (!registered_.emplace(primitive, order_).second) {
        ++duplicates_;
        return;
    }
    ++order_;
    newlyRegistered_.push_back(primitive);
}

void SceneRegistry::removePrimitive(int, GenericPrimitive* primitive) {
    std::lock_guard<std::mutex> lock(mutex_);
    registered_.erase(primitive);
}

int32_t SceneRegistry::reserveIds(int64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // nextId_ + count - 1 is the last id of the range. With nextId_ = INT32_MAX - 1, a count of 2
    // ends at INT32_MAX and passes, while a count of 3 throws.
    if (count < 0 || nextId_ + count - 1 > std::numeric_limits<int32_t>::max())
        throw std::length_error("render host: primitive ids exhausted");
    const int64_t first = nextId_;
    nextId_ += count;
    return int32_t(first);
}

size_t SceneRegistry::registeredCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_.size();
}

bool takesShutterFraction(GenericPrimitive* p) { return p->getType() == ZkUtils::MovingMeshTriangle::kTypeId; }

// The primitive sees the fraction only during its own test; the ray's time is then restored. With
// a shutter of [2, 4], a time of 3 becomes 0.5.
int intersectAtHostTime(GenericPrimitive* p, RayRecord& ray, const Shutter& shutter, bool fraction) {
    if (!fraction) return p->intersect(&ray);
    const float t = ray.time;
    ray.time = shutter.fraction(t);
    const int hit = p->intersect(&ray);
    ray.time = t;
    return hit;
}

uint8_t intersectBunchAtHostTime(GenericPrimitive* p, const BunchQuery& q, const Shutter& shutter, bool fraction) {
    if (!fraction) return p->intersectBunch(q.rays, q.hits, q.tmin, q.tmax, q.lanes, q.count);
    // The times are converted in a copy, so the caller's bunch keeps absolute times; only the
    // listed lanes are converted.
    auto copy = std::make_unique<RayBunch>(*q.rays);
    for (size_t i = 0; i < q.count; ++i) copy->time[q.lanes[i]] = shutter.fraction(q.rays->time[q.lanes[i]]);
    return p->intersectBunch(copy.get(), q.hits, q.tmin, q.tmax, q.lanes, q.count);
}

BruteForceTracer::BruteForceTracer(const SceneRegistry& scene, Shutter shutter)
    : BruteForceTracer(scene.leaves(), shutter) {}

BruteForceTracer::BruteForceTracer(std::vector<GenericPrimitive*> leaves, Shutter shutter)
    : leaves_(std::move(leaves)), shutter_(shutter) {}

int BruteForceTracer::trace(RayRecord& ray) const {
    // The caller's tmax shrinks to each accepted hit, so the last one is the
    // nearest.
    const double tmax = ray.tmax;
    int hit = 0;
    for (GenericPrimitive* p : leaves_) {
        if (intersectAtHostTime(p, ray, shutter_)) {
            hit = 1;
            ray.tmax = ray.hitDistance;
        }
    }
    // The caller's bound is restored, so only the hit fields carry the result.
    ray.tmax = tmax;
    return hit;
}

// Each leaf gets the whole query, and its bunch test works from the hits that earlier leaves left
// in q.hits.
int BruteForceTracer::traceBunch(const BunchQuery& q) const {
    int any = 0;
    for (GenericPrimitive* p : leaves_)
        if (intersectBunchAtHostTime(p, q, shutter_)) any = 1;
    return any;
}

} // namespace renderhost

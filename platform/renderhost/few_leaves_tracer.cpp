#include "platform/renderhost/few_leaves_tracer.h"

#include "render_geometry/triangles/mesh_triangles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace renderhost {

namespace {

// Copies lane l's hit from one bunch to another.
void copyLane(const HitBunch& from, HitBunch& to, int l) {
    to.hitFlag[l] = from.hitFlag[l];
    to.hitDistance[l] = from.hitDistance[l];
    to.hitPrimitive[l] = from.hitPrimitive[l];
    to.hitId[l] = from.hitId[l];
    for (int k = 0; k < 3; ++k) to.barycentrics[k][l] = from.barycentrics[k][l];
    to.hitIndex[l] = from.hitIndex[l];
    for (int k = 0; k < kExtraHitWords; ++k) to.extraHitWords[k][l] = from.extraHitWords[k][l];
}

} // namespace

bool FewLeavesTracer::usable(const std::vector<GenericPrimitive*>& leaves) {
    if (leaves.empty() || leaves.size() > kMostLeaves) return false;
    return std::all_of(leaves.begin(), leaves.end(), [](GenericPrimitive* p) {
        return p->getType() == ZkUtils::StaticMeshTriangle::kTypeId;
    });
}

FewLeavesTracer::FewLeavesTracer(std::vector<GenericPrimitive*> leaves, Shutter shutter)
    : leaves_(std::move(leaves)), shutter_(shutter) {}

const EmbreeTracer* FewLeavesTracer::embree() const {
    // A build that failed is not tried again: each failure keeps a scene's
    // shell (embree_device.h).
    if (!embree_ && !embreeFailed_) {
        try {
            embree_.reset(new EmbreeTracer(leaves_, shutter_));
        } catch (const std::exception&) {
            embreeFailed_ = true;
        }
    }
    return embree_.get();
}

int FewLeavesTracer::trace(RayRecord& ray) const {
    {
        std::lock_guard<std::mutex> lock(embreeLock_);
        if (const EmbreeTracer* tracer = embree()) return tracer->trace(ray);
    }
    // No room for the tracer: every leaf in order, the nearest kept.
    const double tmax = ray.tmax;
    int hit = 0;
    for (GenericPrimitive* p : leaves_) {
        if (!p->intersect(&ray)) continue;
        hit = 1;
        ray.tmax = ray.hitDistance;
    }
    ray.tmax = tmax;
    return hit;
}

int FewLeavesTracer::traceBunch(const BunchQuery& q) const {
    // The listed lanes that can still be hit, as the Embree tracer takes them.
    uint8_t lanes[kRayBunchLanes];
    double tmax[kRayBunchLanes];
    size_t n = 0;
    for (size_t i = 0; i < q.count && n < size_t(kRayBunchLanes); ++i) {
        const int lane = q.lanes[i];
        if (!(std::min(q.tmax[i], q.hits->hitDistance[lane]) > q.tmin[lane])) continue;
        lanes[n] = uint8_t(lane);
        tmax[n++] = q.tmax[i];
    }
    if (n == 0) return 0;
    // The pass in leaf order starts from the lanes' hits so far (only the
    // listed lanes are read).
    HitBunch forward;
    forward.noHit = q.hits->noHit;
    for (size_t k = 0; k < n; ++k) copyLane(*q.hits, forward, lanes[k]);
    for (GenericPrimitive* leaf : leaves_) leaf->intersectBunch(q.rays, &forward, q.tmin, tmax, lanes, n);
    // A lane won by leaf w is tied when a later leaf hits it at the same
    // distance (an earlier one would have won): the later leaves are asked
    // again with room up to that distance itself.
    size_t winner[kRayBunchLanes];
    HitBunch check;
    for (size_t k = 0; k < n; ++k) {
        const int l = lanes[k];
        winner[k] = leaves_.size();
        if (forward.hitDistance[l] == q.hits->hitDistance[l]) continue; // no leaf took it
        winner[k] = size_t(std::find(leaves_.begin(), leaves_.end(), forward.hitPrimitive[l]) - leaves_.begin());
        check.hitFlag[l] = forward.hitFlag[l];
        check.hitDistance[l] = std::nextafter(forward.hitDistance[l], INFINITY);
    }
    for (size_t j = 1; j < leaves_.size(); ++j) {
        uint8_t later[kRayBunchLanes];
        double laterTmax[kRayBunchLanes];
        size_t m = 0;
        for (size_t k = 0; k < n; ++k) {
            if (winner[k] >= j) continue;
            later[m] = lanes[k];
            laterTmax[m++] = tmax[k];
        }
        if (m > 0) leaves_[j]->intersectBunch(q.rays, &check, q.tmin, laterTmax, later, m);
    }
    // Lanes of one nearest leaf take the pass in order; the others go to Embree.
    uint8_t tied[kRayBunchLanes];
    double tiedTmax[kRayBunchLanes];
    size_t ties = 0;
    int any = 0;
    for (size_t k = 0; k < n; ++k) {
        const int l = lanes[k];
        if (winner[k] < leaves_.size() && check.hitDistance[l] <= forward.hitDistance[l]) {
            tied[ties] = uint8_t(l);
            tiedTmax[ties++] = tmax[k];
            continue;
        }
        if (winner[k] < leaves_.size()) any = 1;
        copyLane(forward, *q.hits, l);
    }
    if (!forward.noHit) q.hits->noHit = 0;
    if (ties == 0) return any;
    {
        std::lock_guard<std::mutex> lock(embreeLock_);
        const BunchQuery rest{q.rays, q.hits, q.tmin, tiedTmax, tied, ties};
        if (const EmbreeTracer* tracer = embree()) return tracer->traceBunch(rest) || any;
    }
    // No room for the tracer: the first of the equally near leaves.
    for (size_t k = 0; k < ties; ++k) copyLane(forward, *q.hits, tied[k]);
    return 1;
}

} // namespace renderhost

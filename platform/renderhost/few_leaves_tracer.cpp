#include "platform/renderhost/few_leaves_tracer.h"

#include "platform/renderhost/embree_packets.h"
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

namespace {

// How near, relative to the hit's distance from the world origin, a hit may
// come to a face of its triangle's box, or another triangle's hit to it,
// before the lane is left to Embree: some thirty times what Embree's single
// precision ray and box test can be off by.
constexpr double kNear = 2e-6;

// Whether Embree's single precision box test surely passes the hit point p
// of the ray from o: p lies inside the triangle's box, away from each face of
// some extent (a flat box is crossed where the ray meets its plane).
bool insideWithRoom(const ZkUtils::StaticBox& box, const double o[3], const double p[3]) {
    double scale = 0.0;
    for (int k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(o[k]), std::fabs(p[k])});
    const double room = scale * kNear;
    for (int k = 0; k < 3; ++k) {
        const double lo = ZkUtils::axisOf(box.pmin, k), hi = ZkUtils::axisOf(box.pmax, k);
        if (lo == hi) continue;
        if (!(p[k] - lo > room && hi - p[k] > room)) return false;
    }
    return true;
}

} // namespace

int FewLeavesTracer::traceBunch(const BunchQuery& q) const {
    // The listed lanes that can still be hit, as the Embree tracer takes them
    // (a lane whose ray Embree would refuse meets nothing there).
    uint8_t lanes[kRayBunchLanes];
    double tmax[kRayBunchLanes];
    size_t n = 0;
    for (size_t i = 0; i < q.count && n < size_t(kRayBunchLanes); ++i) {
        const int lane = q.lanes[i];
        const double far = std::min(q.tmax[i], q.hits->hitDistance[lane]);
        if (!(far > q.tmin[lane])) continue;
        const float o[3] = {float(q.rays->origin[0][lane]), float(q.rays->origin[1][lane]),
                            float(q.rays->origin[2][lane])};
        const float d[3] = {q.rays->direction[0][lane], q.rays->direction[1][lane], q.rays->direction[2][lane]};
        const RTCRayHit ray = embreeRay(o, d, std::max(0.0f, -floatAbove(-float(q.tmin[lane]))), embreeFar(far),
                                        std::clamp(shutter_.fraction(q.rays->time[lane]), 0.0f, 1.0f), 0);
        if (!(ray.ray.tfar > -INFINITY)) continue;
        lanes[n] = uint8_t(lane);
        tmax[n++] = q.tmax[i];
    }
    if (n == 0) return 0;
    // One pass in leaf order from the lanes' hits so far (only the listed
    // lanes are read). Once a leaf holds a lane, the next leaves are given
    // room up to just beyond its distance: one that then takes the lane
    // nearly as near, or as near, leaves the lane to Embree (a leaf further
    // away can be no such tie with the winner, which is nearer still).
    const size_t none = leaves_.size();
    HitBunch forward;
    forward.noHit = q.hits->noHit;
    size_t winner[kRayBunchLanes];
    bool toEmbree[kRayBunchLanes];
    double nearest[kRayBunchLanes]; // the winner's distance
    double room[kRayBunchLanes];    // the bound the next leaf is given
    for (size_t k = 0; k < n; ++k) {
        copyLane(*q.hits, forward, lanes[k]);
        winner[k] = none;
        toEmbree[k] = false;
        nearest[k] = room[k] = q.hits->hitDistance[lanes[k]];
    }
    for (size_t j = 0; j < leaves_.size(); ++j) {
        leaves_[j]->intersectBunch(q.rays, &forward, q.tmin, tmax, lanes, n);
        for (size_t k = 0; k < n; ++k) {
            const int l = lanes[k];
            const double t = forward.hitDistance[l];
            if (t == room[k]) continue; // not taken
            if (winner[k] != none && !(t < nearest[k] - std::fabs(nearest[k]) * kNear)) toEmbree[k] = true;
            winner[k] = j;
            nearest[k] = t;
            room[k] = std::max(t + std::fabs(t) * kNear, std::nextafter(t, INFINITY));
            forward.hitDistance[l] = room[k];
        }
    }
    // The winner is Embree's too when its hit lies inside its box with room.
    for (size_t k = 0; k < n; ++k) {
        const int l = lanes[k];
        forward.hitDistance[l] = nearest[k];
        if (winner[k] == none || toEmbree[k]) continue;
        if (forward.hitPrimitive[l] != leaves_[winner[k]]) { // a hit the pass cannot name: Embree's
            toEmbree[k] = true;
            continue;
        }
        double o[3], p[3];
        for (int c = 0; c < 3; ++c) {
            o[c] = q.rays->origin[c][l];
            p[c] = o[c] + nearest[k] * double(q.rays->direction[c][l]);
        }
        ZkUtils::StaticBox box;
        static_cast<ZkUtils::StaticMeshTriangle*>(leaves_[winner[k]])->getBBox(box);
        toEmbree[k] = !insideWithRoom(box, o, p);
    }
    // Lanes left to Embree take what it answers to the whole query (its
    // packets, and so the order it tests the leaves in, depend on every
    // lane), traced into a copy of the hits; the others take the pass.
    std::unique_ptr<HitBunch> viaEmbree;
    if (std::any_of(toEmbree, toEmbree + n, [](bool b) { return b; })) {
        viaEmbree = std::make_unique<HitBunch>(*q.hits);
        std::lock_guard<std::mutex> lock(embreeLock_);
        if (const EmbreeTracer* tracer = embree()) {
            tracer->traceBunch(BunchQuery{q.rays, viaEmbree.get(), q.tmin, q.tmax, q.lanes, q.count});
        } else {
            // No room for the tracer: those lanes through every leaf in
            // order, each taking only a nearer hit (of equally near, the first).
            uint8_t left[kRayBunchLanes];
            double leftTmax[kRayBunchLanes];
            size_t m = 0;
            for (size_t k = 0; k < n; ++k) {
                if (!toEmbree[k]) continue;
                left[m] = lanes[k];
                leftTmax[m++] = tmax[k];
            }
            for (GenericPrimitive* leaf : leaves_) leaf->intersectBunch(q.rays, viaEmbree.get(), q.tmin, leftTmax, left, m);
        }
    }
    int any = 0;
    for (size_t k = 0; k < n; ++k) {
        const int l = lanes[k];
        const HitBunch& from = toEmbree[k] ? *viaEmbree : forward;
        if (from.hitDistance[l] != q.hits->hitDistance[l]) any = 1;
        copyLane(from, *q.hits, l);
    }
    if (!forward.noHit || (viaEmbree && !viaEmbree->noHit)) q.hits->noHit = 0;
    return any;
}

} // namespace renderhost

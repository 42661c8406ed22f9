#include "platform/renderhost/embree_tracer.h"

#include "platform/renderhost/embree_device.h"
#include "platform/renderhost/embree_packets.h"

#include "render_geometry/hair/hair_segments.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace renderhost {

using ZkUtils::GenericPrimitive;

namespace {

// A static hair segment's points and reach, kept beside the tracer's pointer
// to it: most rays that reach a segment's box pass wide of the segment, and
// are turned away without touching the segment itself, which lies elsewhere
// in memory.
struct Capsule {
    ZkUtils::Vector axis0, axis1;
    float reach;
};

struct Geometry {
    std::vector<GenericPrimitive*> prims;
    std::vector<uint8_t> fraction;  // moving geometry: the primitive takes the shutter fraction
    std::vector<Capsule> capsules;  // hair geometry: per primitive
    bool moving = false;
    bool hair = false;  // static hair segments only
    Shutter shutter;
};

// Our intersect context: Embree's, followed by what the callbacks need.
struct Context {
    RTCIntersectContext rtc;
    RayRecord* ray = nullptr;           // single ray
    const BunchQuery* bunch = nullptr;  // or a packet of a bunch's entries
    const size_t* entries = nullptr;    // packet ray id -> entry of the bunch's list
    const RayBunch* fractionRays = nullptr; // the bunch with shutter fractions as times
    const Shutter* shutter = nullptr;
    int hit = 0;
};

void boundsCallback(const RTCBoundsFunctionArguments* args) {
    const Geometry* g = static_cast<const Geometry*>(args->geometryUserPtr);
    GenericPrimitive* p = g->prims[args->primID];
    ZkUtils::StaticBox box;
    if (p->hasMovingBounds()) {
        ZkUtils::MovingBox mb;
        static_cast<ZkUtils::DynamicPrimitive<ZkUtils::MovingBox>*>(p)->getBBox(mb);
        // Mesh-owned triangles measure time as the shutter fraction.
        const bool fraction = g->fraction[args->primID];
        const float ts = fraction ? 0.0f : g->shutter.start, te = fraction ? 1.0f : g->shutter.end;
        box = g->moving ? mb.boxAt(args->timeStep == 0 ? ts : te) : mb.boxOver(ts, te);
    } else {
        static_cast<ZkUtils::DynamicPrimitive<ZkUtils::StaticBox>*>(p)->getBBox(box);
    }
    if (box.isEmpty()) box = ZkUtils::StaticBox(ZkUtils::Vector(0, 0, 0), ZkUtils::Vector(0, 0, 0));
    toEmbreeBounds(box, args->bounds_o);
}

// True when the ray passes too far from the hair segment to hit it (what the
// segment's own test would find first).
bool passesWide(const Capsule& c, const RayRecord& ray) {
    return ZkUtils::segmentPassesWide(c.axis0, c.axis1, c.reach, ray.origin,
                                      ZkUtils::Vector(ray.direction[0], ray.direction[1], ray.direction[2]));
}
bool passesWide(const Capsule& c, const RayBunch& rays, int lane) {
    const double o[3] = {rays.origin[0][lane], rays.origin[1][lane], rays.origin[2][lane]};
    return ZkUtils::segmentPassesWide(
        c.axis0, c.axis1, c.reach, o,
        ZkUtils::Vector(rays.direction[0][lane], rays.direction[1][lane], rays.direction[2][lane]));
}

void intersectCallback(const RTCIntersectFunctionNArguments* args) {
    const Geometry* g = static_cast<const Geometry*>(args->geometryUserPtr);
    const unsigned id = args->primID;
    Context* ctx = reinterpret_cast<Context*>(args->context);
    RTCRayN* ray = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hit = RTCRayHitN_HitN(args->rayhit, args->N);
    const unsigned N = args->N;
    if (ctx->ray) {
        if (!args->valid[0]) return;
        if (g->hair && passesWide(g->capsules[id], *ctx->ray)) return;
        if (!intersectAtHostTime(g->prims[id], *ctx->ray, *ctx->shutter, g->moving && g->fraction[id])) return;
        const double distance = ctx->ray->hitDistance;
        ctx->ray->tmax = distance; // later primitives accept nearer hits only
        ctx->hit = 1;
        RTCRayN_tfar(ray, N, 0) = embreeFar(distance);
        RTCHitN_geomID(hit, N, 0) = args->geomID;
        RTCHitN_primID(hit, N, 0) = args->primID;
        return;
    }
    // The packet's valid rays become one list for the primitive's bunch test.
    const BunchQuery& q = *ctx->bunch;
    uint8_t lanes[kEmbreePacket];
    double tmax[kEmbreePacket];
    unsigned slot[kEmbreePacket];
    double before[kEmbreePacket];
    size_t count = 0;
    for (unsigned i = 0; i < N && count < kEmbreePacket; ++i) {
        if (!args->valid[i]) continue;
        const size_t e = ctx->entries[RTCRayN_id(ray, N, i)];
        if (g->hair && passesWide(g->capsules[id], *q.rays, q.lanes[e])) continue;
        lanes[count] = q.lanes[e];
        tmax[count] = q.tmax[e];
        before[count] = q.hits->hitDistance[q.lanes[e]];
        slot[count++] = i;
    }
    if (count == 0) return;
    const bool fraction = g->moving && g->fraction[id];
    const BunchQuery list{fraction && ctx->fractionRays ? ctx->fractionRays : q.rays, q.hits, q.tmin, tmax, lanes,
                          count};
    if (!g->prims[id]->intersectBunch(list.rays, list.hits, list.tmin, list.tmax, list.lanes, list.count)) return;
    for (size_t k = 0; k < count; ++k) {
        const double distance = q.hits->hitDistance[lanes[k]];
        if (!(distance < before[k])) continue;
        ctx->hit = 1;
        RTCRayN_tfar(ray, N, slot[k]) = embreeFar(distance);
        RTCHitN_geomID(hit, N, slot[k]) = args->geomID;
        RTCHitN_primID(hit, N, slot[k]) = args->primID;
    }
}

} // namespace

struct EmbreeTracer::Impl {
    RTCDevice device = nullptr; // the host's, not released here
    RTCScene scene = nullptr;
    Geometry staticGeom, hairGeom, movingGeom;
    Shutter shutter;
    bool anyFraction = false; // some leaf takes the shutter fraction
    bool packets = false;     // the device traces packets of 16

    ~Impl() {
        if (scene) rtcReleaseScene(scene);
    }

    void attach(Geometry& g, unsigned timeSteps) {
        if (g.prims.empty()) return;
        attachEmbreeGeometry(device, scene,
                             EmbreeUserGeometry{unsigned(g.prims.size()), timeSteps, &g, boundsCallback, intersectCallback});
    }

    float embreeTime(float t) const { return std::clamp(shutter.fraction(t), 0.0f, 1.0f); }

    RTCRayHit embreeRayOf(const double o[3], const float d[3], double tmin, double tmax, float time,
                          unsigned id) const {
        const float origin[3] = {float(o[0]), float(o[1]), float(o[2])};
        return embreeRay(origin, d, std::max(0.0f, -floatAbove(-float(tmin))), embreeFar(tmax), embreeTime(time), id);
    }
};

EmbreeTracer::EmbreeTracer(const SceneRegistry& scene, Shutter shutter) : EmbreeTracer(scene.leaves(), shutter) {}

EmbreeTracer::EmbreeTracer(const std::vector<GenericPrimitive*>& leaves, Shutter shutter) : impl_(new Impl) {
    impl_->shutter = shutter;
    impl_->staticGeom.shutter = impl_->hairGeom.shutter = impl_->movingGeom.shutter = shutter;
    impl_->movingGeom.moving = true;
    impl_->hairGeom.hair = true;
    // Still, hair and moving leaves each go to a geometry of their own; each
    // geometry's lists are sized once, from a first count.
    Geometry* const geometries[3] = {&impl_->staticGeom, &impl_->hairGeom, &impl_->movingGeom};
    auto geometryOf = [](GenericPrimitive* p) {
        if (p->hasMovingBounds()) return 2;
        return p->getType() == ZkUtils::PRIM_STATIC_HAIR_SEGMENT_LINE ? 1 : 0;
    };
    size_t counts[3] = {0, 0, 0};
    for (GenericPrimitive* p : leaves) ++counts[geometryOf(p)];
    for (int k = 0; k < 3; ++k) geometries[k]->prims.reserve(counts[k]);
    impl_->hairGeom.capsules.reserve(counts[1]);
    impl_->movingGeom.fraction.reserve(counts[2]);
    for (GenericPrimitive* p : leaves) {
        Geometry& g = *geometries[geometryOf(p)];
        g.prims.push_back(p);
        if (g.moving) {
            const bool fraction = takesShutterFraction(p);
            impl_->anyFraction = impl_->anyFraction || fraction;
            g.fraction.push_back(fraction ? 1 : 0);
        } else if (g.hair) {
            const auto* segment = static_cast<const ZkUtils::StaticHairSegmentLine*>(p);
            g.capsules.push_back(Capsule{segment->axis0, segment->axis1, segment->reach});
        }
    }
    const RTCDevice device = impl_->device = hostEmbreeDevice();
    impl_->packets = embreeTracesPackets(device);
    impl_->scene = newEmbreeScene(device, RTC_SCENE_FLAG_ROBUST, RTC_BUILD_QUALITY_HIGH);
    impl_->attach(impl_->staticGeom, 1);
    impl_->attach(impl_->hairGeom, 1);
    impl_->attach(impl_->movingGeom, 2);
    commitEmbreeScene(device, impl_->scene);
}

EmbreeTracer::~EmbreeTracer() = default;

int EmbreeTracer::trace(RayRecord& ray) const {
    Context ctx;
    rtcInitIntersectContext(&ctx.rtc);
    ctx.ray = &ray;
    ctx.shutter = &impl_->shutter;
    RTCRayHit rh = impl_->embreeRayOf(ray.origin, ray.direction, ray.tmin, ray.tmax, ray.time, 0);
    const double tmax = ray.tmax;
    rtcIntersect1(impl_->scene, &ctx.rtc, &rh);
    ray.tmax = tmax;
    return ctx.hit;
}

int EmbreeTracer::traceBunch(const BunchQuery& q) const {
    // The listed lanes that can still be hit go in packets; the rays' ids
    // lead the callbacks back to their entries.
    size_t entries[kRayBunchLanes];
    size_t n = 0;
    for (size_t i = 0; i < q.count && n < size_t(kRayBunchLanes); ++i) {
        const int lane = q.lanes[i];
        if (std::min(q.tmax[i], q.hits->hitDistance[lane]) > q.tmin[lane]) entries[n++] = i;
    }
    if (n == 0) return 0;
    // Mesh-owned moving triangles see the lanes' times as shutter fractions.
    std::unique_ptr<RayBunch> fractions;
    if (impl_->anyFraction) {
        fractions = std::make_unique<RayBunch>(*q.rays);
        for (size_t k = 0; k < n; ++k) {
            const int lane = q.lanes[entries[k]];
            fractions->time[lane] = impl_->shutter.fraction(q.rays->time[lane]);
        }
    }
    auto rayOf = [&](size_t e, unsigned id) {
        const int lane = q.lanes[e];
        const double o[3] = {q.rays->origin[0][lane], q.rays->origin[1][lane], q.rays->origin[2][lane]};
        const float d[3] = {q.rays->direction[0][lane], q.rays->direction[1][lane], q.rays->direction[2][lane]};
        return impl_->embreeRayOf(o, d, q.tmin[lane], std::min(q.tmax[e], q.hits->hitDistance[lane]),
                                  q.rays->time[lane], id);
    };
    int any = 0;
    for (size_t first = 0; first < n;) {
        Context ctx;
        rtcInitIntersectContext(&ctx.rtc);
        ctx.rtc.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
        ctx.bunch = &q;
        ctx.fractionRays = fractions.get();
        ctx.entries = entries + first;
        ctx.shutter = &impl_->shutter;
        if (!impl_->packets) {
            RTCRayHit rh = rayOf(entries[first], 0);
            rtcIntersect1(impl_->scene, &ctx.rtc, &rh);
            ++first;
        } else {
            const size_t m = std::min<size_t>(kEmbreePacket, n - first);
            alignas(64) int valid[kEmbreePacket];
            alignas(64) RTCRayHit16 packet;
            for (size_t j = 0; j < size_t(kEmbreePacket); ++j) {
                // Lanes past the last entry repeat it, switched off.
                valid[j] = j < m ? -1 : 0;
                storePacketRay(packet, j, rayOf(entries[first + std::min(j, m - 1)], unsigned(j)));
            }
            rtcIntersect16(valid, impl_->scene, &ctx.rtc, &packet);
            first += m;
        }
        if (ctx.hit) any = 1;
    }
    return any;
}

} // namespace renderhost

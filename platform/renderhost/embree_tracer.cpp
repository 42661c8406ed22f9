#include "platform/renderhost/embree_tracer.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

namespace renderhost {

using ZkUtils::GenericPrimitive;

namespace {

struct Geometry {
    std::vector<GenericPrimitive*> prims;
    std::vector<uint8_t> fraction; // per primitive: takes the shutter fraction
    bool moving = false;
    Shutter shutter;
};

// Our intersect context: Embree's, followed by what the callbacks need.
struct Context {
    RTCIntersectContext rtc;
    RayRecord* ray = nullptr;           // single ray
    const BunchQuery* bunch = nullptr;  // or one lane of a bunch
    uint8_t lane = 0;
    size_t entry = 0;
    const Shutter* shutter = nullptr;
    int hit = 0;
};

void toRtc(const ZkUtils::StaticBox& b, RTCBounds* out) {
    out->lower_x = b.pmin.x;
    out->lower_y = b.pmin.y;
    out->lower_z = b.pmin.z;
    out->upper_x = b.pmax.x;
    out->upper_y = b.pmax.y;
    out->upper_z = b.pmax.z;
}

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
    toRtc(box, args->bounds_o);
}

void intersectCallback(const RTCIntersectFunctionNArguments* args) {
    if (!args->valid[0]) return;
    const Geometry* g = static_cast<const Geometry*>(args->geometryUserPtr);
    GenericPrimitive* p = g->prims[args->primID];
    Context* ctx = reinterpret_cast<Context*>(args->context);
    RTCRayN* ray = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hit = RTCRayHitN_HitN(args->rayhit, args->N);
    double distance;
    if (ctx->ray) {
        if (!intersectAtHostTime(p, *ctx->ray, *ctx->shutter, g->fraction[args->primID])) return;
        distance = ctx->ray->hitDistance;
        ctx->ray->tmax = distance; // later primitives accept nearer hits only
    } else {
        const BunchQuery& q = *ctx->bunch;
        const BunchQuery one{q.rays, q.hits, q.tmin, q.tmax + ctx->entry, &ctx->lane, 1};
        if (!intersectBunchAtHostTime(p, one, *ctx->shutter, g->fraction[args->primID])) return;
        distance = q.hits->hitDistance[ctx->lane];
    }
    ctx->hit = 1;
    // Embree keeps a float distance: round up so that no node holding an
    // equally near hit is culled.
    RTCRayN_tfar(ray, args->N, 0) = std::nextafter(float(distance), INFINITY);
    RTCHitN_geomID(hit, args->N, 0) = args->geomID;
    RTCHitN_primID(hit, args->N, 0) = args->primID;
}

} // namespace

struct EmbreeTracer::Impl {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    Geometry staticGeom, movingGeom;
    Shutter shutter;

    ~Impl() {
        if (scene) rtcReleaseScene(scene);
        if (device) rtcReleaseDevice(device);
    }

    void attach(Geometry& g, unsigned timeSteps) {
        if (g.prims.empty()) return;
        RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(geom, unsigned(g.prims.size()));
        rtcSetGeometryTimeStepCount(geom, timeSteps);
        rtcSetGeometryUserData(geom, &g);
        rtcSetGeometryBoundsFunction(geom, boundsCallback, nullptr);
        rtcSetGeometryIntersectFunction(geom, intersectCallback);
        rtcCommitGeometry(geom);
        rtcAttachGeometry(scene, geom);
        rtcReleaseGeometry(geom);
    }

    float embreeTime(float t) const { return std::clamp(shutter.fraction(t), 0.0f, 1.0f); }

    void setupRay(RTCRayHit& rh, const double o[3], const float d[3], double tmin, double tmax, float time) const {
        rh.ray.org_x = float(o[0]);
        rh.ray.org_y = float(o[1]);
        rh.ray.org_z = float(o[2]);
        rh.ray.dir_x = d[0];
        rh.ray.dir_y = d[1];
        rh.ray.dir_z = d[2];
        rh.ray.tnear = std::max(0.0f, std::nextafter(float(tmin), -INFINITY));
        rh.ray.tfar = float(std::min<double>(tmax, 3.0e38));
        rh.ray.time = embreeTime(time);
        rh.ray.mask = 0xFFFFFFFFu;
        rh.ray.id = 0;
        rh.ray.flags = 0;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    }
};

EmbreeTracer::EmbreeTracer(const SceneRegistry& scene, Shutter shutter) : impl_(new Impl) {
    impl_->shutter = shutter;
    impl_->staticGeom.shutter = impl_->movingGeom.shutter = shutter;
    impl_->movingGeom.moving = true;
    for (GenericPrimitive* p : scene.leaves()) {
        Geometry& g = p->hasMovingBounds() ? impl_->movingGeom : impl_->staticGeom;
        g.prims.push_back(p);
        g.fraction.push_back(takesShutterFraction(p) ? 1 : 0);
    }
    impl_->device = rtcNewDevice("threads=1");
    if (!impl_->device) throw std::runtime_error("render host: cannot create an Embree device");
    impl_->scene = rtcNewScene(impl_->device);
    rtcSetSceneFlags(impl_->scene, RTC_SCENE_FLAG_ROBUST);
    rtcSetSceneBuildQuality(impl_->scene, RTC_BUILD_QUALITY_HIGH);
    impl_->attach(impl_->staticGeom, 1);
    impl_->attach(impl_->movingGeom, 2);
    rtcCommitScene(impl_->scene);
    // A build that failed (memory ran out) leaves a scene that hits nothing.
    const RTCError built = rtcGetDeviceError(impl_->device);
    if (built == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    if (built != RTC_ERROR_NONE) throw std::runtime_error("render host: the Embree scene cannot be built");
}

EmbreeTracer::~EmbreeTracer() = default;

int EmbreeTracer::trace(RayRecord& ray) const {
    Context ctx;
    rtcInitIntersectContext(&ctx.rtc);
    ctx.ray = &ray;
    ctx.shutter = &impl_->shutter;
    RTCRayHit rh;
    impl_->setupRay(rh, ray.origin, ray.direction, ray.tmin, ray.tmax, ray.time);
    const double tmax = ray.tmax;
    rtcIntersect1(impl_->scene, &ctx.rtc, &rh);
    ray.tmax = tmax;
    return ctx.hit;
}

int EmbreeTracer::traceBunch(const BunchQuery& q) const {
    int any = 0;
    for (size_t i = 0; i < q.count; ++i) {
        Context ctx;
        rtcInitIntersectContext(&ctx.rtc);
        ctx.bunch = &q;
        ctx.lane = q.lanes[i];
        ctx.entry = i;
        ctx.shutter = &impl_->shutter;
        const int lane = q.lanes[i];
        const double o[3] = {q.rays->origin[0][lane], q.rays->origin[1][lane], q.rays->origin[2][lane]};
        const float d[3] = {q.rays->direction[0][lane], q.rays->direction[1][lane], q.rays->direction[2][lane]};
        RTCRayHit rh;
        impl_->setupRay(rh, o, d, q.tmin[lane], std::min(q.tmax[i], q.hits->hitDistance[lane]), q.rays->time[lane]);
        rtcIntersect1(impl_->scene, &ctx.rtc, &rh);
        if (ctx.hit) any = 1;
    }
    return any;
}

} // namespace renderhost

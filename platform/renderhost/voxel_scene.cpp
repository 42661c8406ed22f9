// The stand-in host's top-level scene of placed voxels. See voxel_scene.h.
#include "platform/renderhost/voxel_scene.h"

#include "render_geometry/voxels/voxel_render_geometry.h"

#include "platform/renderhost/embree_device.h"
#include "platform/renderhost/embree_packets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace renderhost {

using ZkUtils::StaticBox;
using ZkUtils::Vector;

namespace {

// A ray time as a time of the keys: in [0, 1], not-a-number as 0.
float keyTime(float t) { return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; }

const TransformKey* transformKeys(const MeshVoxel& voxel, int* count) {
    const MeshChannel* ch = voxel.getChannel(CH_TRANSFORMS);
    *count = 0;
    if (!ch || ch->numElements <= 0 || !ch->data || ch->elementSize != int(sizeof(TransformKey))) return nullptr;
    *count = ch->numElements;
    return static_cast<const TransformKey*>(ch->data);
}

bool sameKey(const TransformKey& a, const TransformKey& b) {
    return a.m.a == b.m.a && a.m.b == b.m.b && a.m.c == b.m.c && a.offs[0] == b.offs[0] &&
           a.offs[1] == b.offs[1] && a.offs[2] == b.offs[2];
}

TransformKey identityKey() {
    TransformKey k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.m = Matrix::identity();
    return k;
}

// The world-to-object mapping of one transform, in double precision.
struct Frame {
    double inv[3][3] = {};    // rows of the inverse matrix
    double offs[3] = {};
    double normal[3][3] = {}; // rows of the cofactor matrix: object normals to world normals
    bool ok = false;

    Frame() = default;
    explicit Frame(const TransformKey& k) {
        const double a[3] = {k.m.a.x, k.m.a.y, k.m.a.z}, b[3] = {k.m.b.x, k.m.b.y, k.m.b.z},
                     c[3] = {k.m.c.x, k.m.c.y, k.m.c.z};
        double bc[3], ca[3], ab[3];
        crossD(b, c, bc);
        crossD(c, a, ca);
        crossD(a, b, ab);
        const double det = a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2];
        for (int r = 0; r < 3; ++r) {
            normal[r][0] = bc[r];
            normal[r][1] = ca[r];
            normal[r][2] = ab[r];
            offs[r] = k.offs[r];
        }
        if (!(det != 0.0 && std::isfinite(det))) return;
        for (int r = 0; r < 3; ++r) {
            inv[0][r] = bc[r] / det;
            inv[1][r] = ca[r] / det;
            inv[2][r] = ab[r] / det;
        }
        ok = std::isfinite(offs[0]) && std::isfinite(offs[1]) && std::isfinite(offs[2]);
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) ok = ok && std::isfinite(inv[r][col]);
    }

    static void crossD(const double u[3], const double v[3], double out[3]) {
        out[0] = u[1] * v[2] - u[2] * v[1];
        out[1] = u[2] * v[0] - u[0] * v[2];
        out[2] = u[0] * v[1] - u[1] * v[0];
    }

    void toObject(const double o[3], const float d[3], double oo[3], float od[3]) const {
        const double p[3] = {o[0] - offs[0], o[1] - offs[1], o[2] - offs[2]};
        for (int r = 0; r < 3; ++r) {
            oo[r] = inv[r][0] * p[0] + inv[r][1] * p[1] + inv[r][2] * p[2];
            od[r] = float(inv[r][0] * d[0] + inv[r][1] * d[1] + inv[r][2] * d[2]);
        }
    }
};

// Copies lane l of `rays` into `out`, carried into object space by `frame`
// (null: as it is).
void laneToObject(const Frame* frame, const RayBunch& rays, int l, RayBunch& out) {
    double o[3] = {rays.origin[0][l], rays.origin[1][l], rays.origin[2][l]};
    float d[3] = {rays.direction[0][l], rays.direction[1][l], rays.direction[2][l]};
    if (frame) {
        const double wo[3] = {o[0], o[1], o[2]};
        const float wd[3] = {d[0], d[1], d[2]};
        frame->toObject(wo, wd, o, d);
    }
    for (int k = 0; k < 3; ++k) {
        out.origin[k][l] = o[k];
        out.direction[k][l] = d[k];
    }
    out.time[l] = rays.time[l];
    out.skipId[l] = rays.skipId[l];
    out.farBound[l] = rays.farBound[l];
}

Vector apply(const TransformKey& k, const Vector& p) {
    const Vector m = k.m * p;
    return Vector(float(double(m.x) + k.offs[0]), float(double(m.y) + k.offs[1]), float(double(m.z) + k.offs[2]));
}

// The box of the eight corners of `box` under k.
StaticBox placedBox(const TransformKey& k, const StaticBox& box) {
    StaticBox out;
    for (int i = 0; i < 8; ++i)
        out.expand(apply(k, Vector(i & 1 ? box.pmax.x : box.pmin.x, i & 2 ? box.pmax.y : box.pmin.y,
                                   i & 4 ? box.pmax.z : box.pmin.z)));
    return out;
}

bool finiteBox(const StaticBox& b) {
    return std::isfinite(b.pmin.x) && std::isfinite(b.pmin.y) && std::isfinite(b.pmin.z) &&
           std::isfinite(b.pmax.x) && std::isfinite(b.pmax.y) && std::isfinite(b.pmax.z);
}

// Widens a box by a small part of its size and of its distance from the
// origin, so that rays rounded to single precision still reach it.
StaticBox padded(const StaticBox& b, float fraction) {
    const float size = std::max({b.pmax.x - b.pmin.x, b.pmax.y - b.pmin.y, b.pmax.z - b.pmin.z});
    const float far = std::max({std::fabs(b.pmin.x), std::fabs(b.pmin.y), std::fabs(b.pmin.z), std::fabs(b.pmax.x),
                                std::fabs(b.pmax.y), std::fabs(b.pmax.z)});
    const float pad = size * fraction + far * 1e-6f + 1e-30f;
    return StaticBox(b.pmin - Vector(pad, pad, pad), b.pmax + Vector(pad, pad, pad));
}

// The first transform of a transformed voxel (the one of a voxel that does
// not move) and its mapping.
struct StillTransform {
    TransformKey key;
    Frame frame;
};

// One voxel as the scene traces it; only a transformed voxel holds a
// transform, so that the many voxels already in the world stay small.
struct Placed {
    MeshVoxel* voxel = nullptr;
    bool transformed = false; // keys other than the identity
    bool moves = false;       // keys that differ from one another
    std::unique_ptr<const StillTransform> still; // transformed voxels only
    StaticBox world;          // over the shutter; empty: never hit

    // A transformed voxel's transform at the time.
    TransformKey at(float time) const {
        if (!moves) return still->key;
        TransformKey k;
        return voxel->getTransform(k, keyTime(time)) ? k : still->key;
    }
};

Placed place(const SceneVoxel& s, const Shutter& shutter) {
    Placed p;
    p.voxel = s.voxel;
    int n = 0;
    const TransformKey* keys = s.voxel ? transformKeys(*s.voxel, &n) : nullptr;
    if (n > 0) {
        const TransformKey identity = identityKey();
        p.moves = false;
        p.transformed = !sameKey(keys[0], identity);
        for (int i = 1; i < n; ++i) {
            p.moves = p.moves || !sameKey(keys[i], keys[0]);
            p.transformed = p.transformed || !sameKey(keys[i], identity);
        }
        if (p.transformed) p.still.reset(new StillTransform{keys[0], Frame(keys[0])});
    }
    if (s.bounds.isEmpty() || !s.voxel) return p;
    if (!p.transformed) {
        p.world = s.bounds;
        return p;
    }
    // Every key time inside the shutter and evenly spread samples between.
    const float t0 = keyTime(shutter.start), t1 = keyTime(std::max(shutter.start, shutter.end));
    const int samples = p.moves && t1 > t0 ? movingBoundSamples(n) : 0;
    StaticBox world;
    bool finite = true;
    auto add = [&](float t) {
        const StaticBox b = placedBox(p.at(t), s.bounds);
        finite = finite && finiteBox(b);
        world.expand(b);
    };
    add(t0);
    for (int i = 1; i <= samples; ++i) add(t0 + (t1 - t0) * float(i) / float(samples));
    for (int i = 1; p.moves && i + 1 < n; ++i) {
        const float t = float(i) / float(n - 1);
        if (t > t0 && t < t1) add(t);
    }
    if (finite) p.world = padded(world, p.moves ? 4e-3f : 0.0f);
    return p;
}

} // namespace

int movingBoundSamples(int keyCount) {
    // Samples per key interval; a rotation blended along the shorter arc
    // turns at most half a turn per interval, so the samples lie a few
    // thousandths of the box's size apart at most (the padding of the box
    // covers the arcs between them).
    constexpr int64_t kPerInterval = 64;
    constexpr int64_t kMost = 4096;
    return int(std::min(kMost, kPerInterval * std::max<int64_t>(int64_t(keyCount) - 1, 1)));
}

struct VoxelScene::Impl {
    std::vector<Placed> voxels;
    Shutter shutter;
    TracerKind tracer;
    RTCDevice device = nullptr; // the host's, not released here
    RTCScene scene = nullptr;
    std::vector<int> primitives; // Embree primitive -> voxel
    bool packets = false;

    ~Impl() {
        if (scene) rtcReleaseScene(scene);
    }

    // Traces the listed lanes through voxel v: they are carried into its
    // object space in `object` (whose other lanes get no room for a hit).
    // Lanes with a new hit get v in hitVoxel and are flagged in `changed`.
    void traceVoxel(int v, const RayBunch& rays, HitBunch& hits, int* hitVoxel, const uint8_t* lanes, size_t count,
                    RayBunch& object, bool* changed) const {
        const Placed& p = voxels[size_t(v)];
        const uint32_t n = std::min<uint32_t>(rays.count, kRayBunchLanes);
        object.count = n;
        object.threadIndex = rays.threadIndex;
        std::fill(object.farBound, object.farBound + n, 0.0);
        double before[kRayBunchLanes];
        // Lanes of one time share the transform (a moving voxel's is formed
        // again when the time changes).
        Frame moving;
        float movingTime = NAN;
        size_t traced = 0;
        for (size_t i = 0; i < count; ++i) {
            const int l = lanes[i];
            if (p.transformed && p.moves && !(rays.time[l] == movingTime)) {
                movingTime = rays.time[l];
                moving = Frame(p.at(movingTime));
            }
            const Frame* frame = p.transformed ? (p.moves ? &moving : &p.still->frame) : nullptr;
            if (frame && !frame->ok) continue;
            laneToObject(frame, rays, l, object);
            before[l] = hits.hitFlag[l] ? hits.hitDistance[l] : INFINITY;
            ++traced;
        }
        if (traced == 0) return;
        intersectVoxelRayBunch(p.voxel, &object, &hits, 0);
        for (size_t i = 0; i < count; ++i) {
            const int l = lanes[i];
            if (object.farBound[l] > 0.0 && hits.hitFlag[l] && hits.hitDistance[l] < before[l]) {
                hitVoxel[l] = v;
                changed[i] = true;
            }
        }
    }
};

namespace {

struct TopContext {
    RTCIntersectContext rtc;
    const VoxelScene::Impl* scene = nullptr;
    const RayBunch* rays = nullptr;
    HitBunch* hits = nullptr;
    int* hitVoxel = nullptr;
    const uint8_t* lanes = nullptr; // packet ray id -> lane
    RayBunch* object = nullptr;     // scratch for the object-space lanes
};

void topBounds(const RTCBoundsFunctionArguments* args) {
    const VoxelScene::Impl* s = static_cast<const VoxelScene::Impl*>(args->geometryUserPtr);
    toEmbreeBounds(s->voxels[size_t(s->primitives[args->primID])].world, args->bounds_o);
}

void topIntersect(const RTCIntersectFunctionNArguments* args) {
    const VoxelScene::Impl* s = static_cast<const VoxelScene::Impl*>(args->geometryUserPtr);
    TopContext* ctx = reinterpret_cast<TopContext*>(args->context);
    RTCRayN* ray = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hit = RTCRayHitN_HitN(args->rayhit, args->N);
    const unsigned N = args->N;
    uint8_t lanes[kEmbreePacket];
    unsigned slot[kEmbreePacket];
    size_t count = 0;
    for (unsigned i = 0; i < N && count < size_t(kEmbreePacket); ++i) {
        if (!args->valid[i]) continue;
        lanes[count] = ctx->lanes[RTCRayN_id(ray, N, i)];
        slot[count++] = i;
    }
    if (count == 0) return;
    bool changed[kEmbreePacket] = {};
    s->traceVoxel(s->primitives[args->primID], *ctx->rays, *ctx->hits, ctx->hitVoxel, lanes, count, *ctx->object,
                  changed);
    for (size_t k = 0; k < count; ++k) {
        if (!changed[k]) continue;
        RTCRayN_tfar(ray, N, slot[k]) = embreeFar(ctx->hits->hitDistance[lanes[k]]);
        RTCHitN_geomID(hit, N, slot[k]) = args->geomID;
        RTCHitN_primID(hit, N, slot[k]) = args->primID;
    }
}

// The Embree ray of a lane, as far as the lane's bound or its hit so far.
RTCRayHit laneRay(const RayBunch& rays, const HitBunch& hits, int lane, unsigned id) {
    const float o[3] = {float(rays.origin[0][lane]), float(rays.origin[1][lane]), float(rays.origin[2][lane])};
    const float d[3] = {rays.direction[0][lane], rays.direction[1][lane], rays.direction[2][lane]};
    return embreeRay(o, d, 0.0f, embreeFar(std::min(rays.farBound[lane], hits.hitDistance[lane])), 0.0f, id);
}

} // namespace

VoxelScene::VoxelScene(std::vector<SceneVoxel> voxels, Shutter shutter, TracerKind tracer) : impl_(new Impl) {
    impl_->shutter = shutter;
    impl_->tracer = tracer;
    impl_->voxels.reserve(voxels.size());
    for (size_t i = 0; i < voxels.size(); ++i) {
        impl_->voxels.push_back(place(voxels[i], shutter));
        if (!impl_->voxels.back().world.isEmpty()) impl_->primitives.push_back(int(i));
    }
    if (tracer != TracerKind::Embree || impl_->primitives.empty()) return;
    const RTCDevice device = impl_->device = hostEmbreeDevice();
    impl_->packets = embreeTracesPackets(device);
    impl_->scene = newEmbreeScene(device, RTC_SCENE_FLAG_ROBUST, RTC_BUILD_QUALITY_MEDIUM);
    attachEmbreeGeometry(device, impl_->scene,
                         EmbreeUserGeometry{unsigned(impl_->primitives.size()), 1, impl_.get(), topBounds, topIntersect});
    commitEmbreeScene(device, impl_->scene);
}

VoxelScene::~VoxelScene() = default;

size_t VoxelScene::size() const { return impl_->voxels.size(); }

StaticBox VoxelScene::worldBounds(int index) const { return impl_->voxels[size_t(index)].world; }

void VoxelScene::traceBunch(const RayBunch& rays, HitBunch& hits, int* hitVoxel) const {
    const uint32_t n = std::min<uint32_t>(rays.count, kRayBunchLanes);
    uint8_t lanes[kRayBunchLanes];
    size_t count = 0;
    for (uint32_t l = 0; l < n; ++l)
        if (rays.farBound[l] > 0.0) lanes[count++] = uint8_t(l);
    if (count == 0) return;
    RayBunch object;
    bool changed[kRayBunchLanes];
    if (!impl_->scene) {
        if (impl_->tracer == TracerKind::Embree) return; // nothing to hit
        for (size_t v = 0; v < impl_->voxels.size(); ++v)
            if (!impl_->voxels[v].world.isEmpty())
                impl_->traceVoxel(int(v), rays, hits, hitVoxel, lanes, count, object, changed);
        return;
    }
    TopContext ctx;
    rtcInitIntersectContext(&ctx.rtc);
    ctx.rtc.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    ctx.scene = impl_.get();
    ctx.rays = &rays;
    ctx.hits = &hits;
    ctx.hitVoxel = hitVoxel;
    ctx.object = &object;
    for (size_t first = 0; first < count;) {
        const size_t m = impl_->packets ? std::min<size_t>(kEmbreePacket, count - first) : 1;
        ctx.lanes = lanes + first;
        if (impl_->packets) {
            alignas(64) int valid[kEmbreePacket];
            alignas(64) RTCRayHit16 packet;
            for (size_t j = 0; j < size_t(kEmbreePacket); ++j) {
                // Lanes past the last one listed repeat it, switched off.
                valid[j] = j < m ? -1 : 0;
                storePacketRay(packet, j, laneRay(rays, hits, lanes[first + std::min(j, m - 1)], unsigned(j)));
            }
            rtcIntersect16(valid, impl_->scene, &ctx.rtc, &packet);
        } else {
            RTCRayHit one = laneRay(rays, hits, lanes[first], 0);
            rtcIntersect1(impl_->scene, &ctx.rtc, &one);
        }
        first += m;
    }
}

bool VoxelScene::toObject(int index, const RayBunch& rays, int lane, RayBunch& out) const {
    const Placed& p = impl_->voxels[size_t(index)];
    const Frame frame = p.transformed ? Frame(p.at(rays.time[lane])) : Frame();
    if (p.transformed && !frame.ok) return false;
    laneToObject(p.transformed ? &frame : nullptr, rays, lane, out);
    out.count = std::max(out.count, uint32_t(lane + 1));
    return true;
}

Vector VoxelScene::normalToWorld(int index, const Vector& n, float time) const {
    const Placed& p = impl_->voxels[size_t(index)];
    if (!p.transformed) return n;
    const Frame frame(p.at(time));
    const double v[3] = {n.x, n.y, n.z};
    double w[3];
    for (int r = 0; r < 3; ++r) w[r] = frame.normal[r][0] * v[0] + frame.normal[r][1] * v[1] + frame.normal[r][2] * v[2];
    return Vector(float(w[0]), float(w[1]), float(w[2]));
}

} // namespace renderhost

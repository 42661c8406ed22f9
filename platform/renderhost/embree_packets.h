// What the host's Embree tracers share about Embree's single-precision rays
// and boxes: the far bound of a double-precision distance, the lanes of a
// 16-ray packet and a box's bounds. Included by the tracers' sources only.
#pragma once

#include "foundation/core/vecmath.h"

#include <embree3/rtcore.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace renderhost {

// Lanes of the packets the tracers hand to Embree.
constexpr int kEmbreePacket = 16;

// The next float above f (infinities and not-a-number unchanged).
inline float floatAbove(float f) {
    if (!(f < INFINITY)) return f;
    if (f == 0.0f) return std::numeric_limits<float>::denorm_min();
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    bits = f > 0.0f ? bits + 1 : bits - 1;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Embree keeps a float distance: rounded up, so that no node holding an
// equally near hit is culled.
inline float embreeFar(double distance) { return floatAbove(float(std::fmin(distance, 3.0e38))); }

// Embree refuses a ray whose origin or direction lies beyond its finite range
// or whose bounds or time are not usable numbers.
inline bool embreeTakes(const RTCRay& r) {
    const float large = 1.8e18f;
    return std::fabs(r.org_x) <= large && std::fabs(r.org_y) <= large && std::fabs(r.org_z) <= large &&
           std::fabs(r.dir_x) <= large && std::fabs(r.dir_y) <= large && std::fabs(r.dir_z) <= large &&
           !std::isnan(r.tnear) && !std::isnan(r.tfar) && r.time >= 0.0f && r.time <= 1.0f;
}

// One ray for Embree, its hit empty. A ray Embree would refuse (a damaged
// voxel's transform can make one) becomes one that meets nothing.
inline RTCRayHit embreeRay(const float origin[3], const float direction[3], float tnear, float tfar, float time,
                           unsigned id) {
    RTCRayHit rh;
    RTCRay& r = rh.ray;
    r.org_x = origin[0];
    r.org_y = origin[1];
    r.org_z = origin[2];
    r.tnear = tnear;
    r.dir_x = direction[0];
    r.dir_y = direction[1];
    r.dir_z = direction[2];
    r.time = time;
    r.tfar = tfar;
    r.mask = 0xFFFFFFFFu;
    r.id = id;
    r.flags = 0;
    if (!embreeTakes(r)) {
        r.org_x = r.org_y = r.org_z = r.dir_x = r.dir_y = r.dir_z = 0.0f;
        r.tnear = 0.0f;
        r.tfar = -INFINITY;
        r.time = 0.0f;
    }
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rh;
}

// Copies a ray into lane j of a packet, its hit empty.
inline void storePacketRay(RTCRayHit16& packet, size_t j, const RTCRayHit& rh) {
    RTCRay16& r = packet.ray;
    r.org_x[j] = rh.ray.org_x;
    r.org_y[j] = rh.ray.org_y;
    r.org_z[j] = rh.ray.org_z;
    r.tnear[j] = rh.ray.tnear;
    r.dir_x[j] = rh.ray.dir_x;
    r.dir_y[j] = rh.ray.dir_y;
    r.dir_z[j] = rh.ray.dir_z;
    r.time[j] = rh.ray.time;
    r.tfar[j] = rh.ray.tfar;
    r.mask[j] = rh.ray.mask;
    r.id[j] = rh.ray.id;
    r.flags[j] = rh.ray.flags;
    packet.hit.geomID[j] = RTC_INVALID_GEOMETRY_ID;
    packet.hit.primID[j] = RTC_INVALID_GEOMETRY_ID;
    packet.hit.instID[0][j] = RTC_INVALID_GEOMETRY_ID;
}

inline void toEmbreeBounds(const ZkUtils::StaticBox& b, RTCBounds* out) {
    out->lower_x = b.pmin.x;
    out->lower_y = b.pmin.y;
    out->lower_z = b.pmin.z;
    out->upper_x = b.pmax.x;
    out->upper_y = b.pmax.y;
    out->upper_z = b.pmax.z;
}

} // namespace renderhost

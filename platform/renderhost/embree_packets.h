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

// Writes one ray into lane j of a packet, its hit empty.
inline void storePacketRay(RTCRayHit16& packet, size_t j, const float origin[3], const float direction[3],
                           float tnear, float tfar, float time, unsigned id) {
    RTCRay16& r = packet.ray;
    r.org_x[j] = origin[0];
    r.org_y[j] = origin[1];
    r.org_z[j] = origin[2];
    r.tnear[j] = tnear;
    r.dir_x[j] = direction[0];
    r.dir_y[j] = direction[1];
    r.dir_z[j] = direction[2];
    r.time[j] = time;
    r.tfar[j] = tfar;
    r.mask[j] = 0xFFFFFFFFu;
    r.id[j] = id;
    r.flags[j] = 0;
    packet.hit.geomID[j] = RTC_INVALID_GEOMETRY_ID;
    packet.hit.primID[j] = RTC_INVALID_GEOMETRY_ID;
    packet.hit.instID[0][j] = RTC_INVALID_GEOMETRY_ID;
}

// Embree refuses a ray whose origin or direction lies beyond its finite range
// or whose bounds or time are not usable numbers; such a ray (a damaged
// voxel's transform can make one) becomes one that meets nothing.
inline bool embreeTakes(float ox, float oy, float oz, float dx, float dy, float dz, float tnear, float tfar, float time) {
    const float large = 1.8e18f;
    return std::fabs(ox) <= large && std::fabs(oy) <= large && std::fabs(oz) <= large && std::fabs(dx) <= large &&
           std::fabs(dy) <= large && std::fabs(dz) <= large && !std::isnan(tnear) && !std::isnan(tfar) &&
           time >= 0.0f && time <= 1.0f;
}
inline void keepEmbreeRay(RTCRay& r) {
    if (embreeTakes(r.org_x, r.org_y, r.org_z, r.dir_x, r.dir_y, r.dir_z, r.tnear, r.tfar, r.time)) return;
    r.org_x = r.org_y = r.org_z = r.dir_x = r.dir_y = r.dir_z = 0.0f;
    r.tnear = 0.0f;
    r.tfar = -INFINITY;
    r.time = 0.0f;
}
inline void keepEmbreeLane(RTCRayHit16& p, size_t j) {
    RTCRay16& r = p.ray;
    if (embreeTakes(r.org_x[j], r.org_y[j], r.org_z[j], r.dir_x[j], r.dir_y[j], r.dir_z[j], r.tnear[j], r.tfar[j],
                    r.time[j]))
        return;
    r.org_x[j] = r.org_y[j] = r.org_z[j] = r.dir_x[j] = r.dir_y[j] = r.dir_z[j] = 0.0f;
    r.tnear[j] = 0.0f;
    r.tfar[j] = -INFINITY;
    r.time[j] = 0.0f;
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

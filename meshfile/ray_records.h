// Ray and hit records shared by every ray query of the library.
//
// RayRecord  one ray and its hit.
// RayBunch   up to 64 rays as a structure of arrays, addressed by lane 0..63.
// HitBunch   the hits of a bunch, same lanes.
//
// The render host owns all three; a query writes only the hit fields, and
// only on an accepted hit. Fields are listed in record order; the host may
// keep further fields of its own after them.
//
// Extra hit words are 32-bit slots whose meaning depends on what was hit;
// the sphere tree stores the hit normal as three floats in words 0-2 and the
// point index as an int in word 3. hitWordFloat / setHitWordFloat move a
// float through such a slot bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

constexpr int kRayBunchLanes = 64;
constexpr int kExtraHitWords = 6;

// Ray flags (RayRecord::flags).
enum RayFlags : uint8_t {
    RAY_REJECT_BACK_FACES_A = 0x1,
    RAY_REJECT_BACK_FACES_B = 0x2,
    RAY_IGNORE_HAIR_LINES = 0x8
};

struct RayRecord {
    double origin[3] = {0.0, 0.0, 0.0};
    float direction[3] = {0.0f, 0.0f, 0.0f};   // not necessarily of unit length
    float invDirection[3] = {0.0f, 0.0f, 0.0f};
    int32_t directionSigns[3] = {0, 0, 0};
    double tmin = 0.0;          // the valid segment
    double tmax = 1e30;
    // A second segment, read instead of [tmin, tmax] by sphere trees that
    // hold several sphere sets; its end is further limited by hitDistance.
    double secondTmin = 0.0;
    double secondTmax = 1e30;
    float time = 0.0f;          // for moving primitives
    double hitDistance = 1e30;  // distance of the nearest hit so far
    const void* hitPrimitive = nullptr;  // what was hit (a sphere set's tag for sphere trees)
    float barycentrics[3] = {0.0f, 0.0f, 0.0f};
    int32_t extraHitWords[kExtraHitWords] = {0, 0, 0, 0, 0, 0};
    int64_t hitId = 0;
    int64_t skipId = -1;        // id the ray must not hit
    int32_t threadIndex = 0;    // render thread tracing the ray
    uint8_t flags = 0;          // RayFlags
};

struct RayBunch {
    uint32_t count = 0;                       // lanes 0 .. count-1 are in use
    double origin[3][kRayBunchLanes];         // x, y, z of each lane's origin
    float direction[3][kRayBunchLanes];       // x, y, z of each lane's direction
    double farBound[kRayBunchLanes];          // per-lane upper distance bound
    float time[kRayBunchLanes];
    int64_t skipId[kRayBunchLanes];
    int32_t threadIndex = 0;
};

struct HitBunch {
    uint8_t hitFlag[kRayBunchLanes];          // non-zero once the lane has a hit
    double hitDistance[kRayBunchLanes];       // the lane's nearest hit so far
    const void* hitPrimitive[kRayBunchLanes];
    int64_t hitId[kRayBunchLanes];
    float barycentrics[3][kRayBunchLanes];
    int32_t hitIndex[kRayBunchLanes];         // disk index of a point-cloud hit
    int32_t extraHitWords[kExtraHitWords][kRayBunchLanes];
    uint8_t noHit = 1;                        // cleared by tests that hit any lane

    // Every lane without a hit at distance `far`, and noHit set.
    void clear(double far = 1e30)
    {
        for (int i = 0; i < kRayBunchLanes; ++i) {
            hitFlag[i] = 0;
            hitDistance[i] = far;
            hitPrimitive[i] = nullptr;
            hitId[i] = 0;
            hitIndex[i] = -1;
            for (int k = 0; k < 3; ++k) barycentrics[k][i] = 0.0f;
            for (int k = 0; k < kExtraHitWords; ++k) extraHitWords[k][i] = 0;
        }
        noHit = 1;
    }
};

inline float hitWordFloat(int32_t word)
{
    float f;
    std::memcpy(&f, &word, sizeof f);
    return f;
}

inline void setHitWordFloat(int32_t& word, float f)
{
    std::memcpy(&word, &f, sizeof f);
}

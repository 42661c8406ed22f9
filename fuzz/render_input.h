// The input of the render fuzz target: the voxel (a still, moving or
// displaced mesh, hair, particles or a point-cloud level), the displacement,
// the tracer and the rays, read from the fuzzer's bytes. The same walk writes
// given values as bytes, so the seed writer turns real voxels into inputs
// that read back as those voxels: `describe` is the one place that says
// which value comes after which, for both directions.
//
// The bytes are read as FuzzedDataProvider reads integers: each value from
// the end of the input backwards, in as few bytes as its range needs.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/ray_records.h"

namespace renderinput {

using ZkUtils::Vector;

enum Kind { kStillMesh, kMovingMesh, kDisplacedMesh, kHair, kParticles, kDisks, kLastKind = kDisks };

// The most elements of each kind an input holds: real voxels cut small fit.
constexpr int kMaxPoints = 128;     // mesh vertices, strand points, particles, disks
constexpr int kMaxTriangles = 128;
constexpr int kMaxStrands = 16;
constexpr int kMaxStrandPoints = 64;
constexpr int kSingleRays = 4;

struct Ray {
    Vector origin, direction;
};

struct Input {
    int kind = kStillMesh;
    bool moving = false;          // hair and particles: with velocities
    int shutterQuarters = 0;      // the shutter closes at quarters / 4 when moving
    bool embree = false;          // else the brute-force tracer
    int displacementKind = 0;
    float amplitude = 0.0f;
    float featureSize = 0.5f;
    int segmentThousandths = 1;
    std::vector<Vector> points;   // mesh vertices, strand points or particle positions
    std::vector<int> triangles;   // three vertex indices each
    std::vector<int> strandCounts;
    std::vector<float> widths;
    std::vector<Vector> velocities;
    std::vector<PointDisk> disks;
    Ray rays[kSingleRays];
    std::vector<Ray> bunch;

    bool movingKind() const { return kind == kMovingMesh || ((kind == kHair || kind == kParticles) && moving); }
    float shutterClose() const { return moving ? float(shutterQuarters) * 0.25f : 0.0f; }
};

// Reads values from fuzzer bytes; the given values are ignored.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : in_(data, size) {}
    int range(int lo, int hi, int) { return in_.ConsumeIntegralInRange(lo, hi); }
    bool flag(bool) { return in_.ConsumeBool(); }
    int anyInt(int) { return in_.ConsumeIntegral<int>(); }
    // Mostly small values about the origin, sometimes any bit pattern (huge,
    // infinite, not a number).
    float value(float) {
        if (in_.ConsumeIntegralInRange(0, 7) == 0) {
            const uint32_t bits = in_.ConsumeIntegral<uint32_t>();
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        return float(in_.ConsumeIntegralInRange(-2000, 2000)) / 500.0f;
    }

private:
    FuzzedDataProvider in_;
};

// Writes the given values (clamped to their ranges) as the bytes a Reader
// reads them back from.
class Writer {
public:
    int range(int lo, int hi, int v) {
        v = std::min(std::max(v, lo), hi);
        put(uint64_t(int64_t(v) - lo), uint64_t(int64_t(hi) - lo));
        return v;
    }
    bool flag(bool v) {
        put(v ? 1 : 0, 0xff);
        return v;
    }
    int anyInt(int v) {
        put(uint64_t(int64_t(v) - INT32_MIN), 0xffffffffu);
        return v;
    }
    float value(float v) {
        const float scaled = v * 500.0f;
        if (scaled >= -2000.0f && scaled <= 2000.0f && float(int(scaled)) / 500.0f == v) {
            range(0, 7, 1);
            range(-2000, 2000, int(scaled));
        } else {
            range(0, 7, 0);
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            put(bits, 0xffffffffu);
        }
        return v;
    }
    // The input: the values were written in reading order from the end.
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(consumed_.rbegin(), consumed_.rend()); }

private:
    // An offset within [0, span] in the bytes the span needs, the most
    // significant first, as they are consumed.
    void put(uint64_t offset, uint64_t span) {
        int n = 0;
        while (n < 8 && (span >> (8 * n)) > 0) ++n;
        for (int i = n - 1; i >= 0; --i) consumed_.push_back(uint8_t(offset >> (8 * i)));
    }
    std::vector<uint8_t> consumed_;
};

template <class Io>
Vector point(Io& io, const Vector& p) {
    const float x = io.value(p.x), y = io.value(p.y), z = io.value(p.z);
    return Vector(x, y, z);
}

template <class Io>
void points(Io& io, std::vector<Vector>& p, int n) {
    p.resize(size_t(n));
    for (Vector& v : p) v = point(io, v);
}

// A count that is n, or another one up to n + 1 (a channel one short or long).
template <class Io>
int countLike(Io& io, int n, size_t given) {
    return io.flag(int(given) == n) ? n : io.range(0, n + 1, int(given));
}

// A value that is the default, or any.
template <class Io>
float valueOr(Io& io, float v, float byDefault) {
    return io.flag(v != byDefault) ? io.value(v) : byDefault;
}

template <class Io>
void widths(Io& io, std::vector<float>& w, int n) {
    w.resize(size_t(countLike(io, n, w.size())));
    for (float& x : w) x = valueOr(io, x, 0.05f);
}

template <class Io>
void mesh(Io& io, Input& d) {
    const int n = io.range(0, kMaxPoints, int(d.points.size()));
    points(io, d.points, n);
    d.triangles.resize(3 * size_t(io.range(0, kMaxTriangles, int(d.triangles.size() / 3))));
    for (int& i : d.triangles) i = io.range(-1, n, i);
    if (d.kind == kMovingMesh) points(io, d.velocities, countLike(io, n, d.velocities.size()));
}

template <class Io>
void hair(Io& io, Input& d) {
    const int n = io.range(0, kMaxPoints, int(d.points.size()));
    points(io, d.points, n);
    d.strandCounts.resize(size_t(io.range(0, kMaxStrands, int(d.strandCounts.size()))));
    for (int& c : d.strandCounts) c = io.range(-1, kMaxStrandPoints, c);
    widths(io, d.widths, n);
    if (d.moving) points(io, d.velocities, n);
}

template <class Io>
void particles(Io& io, Input& d) {
    const int n = io.range(0, kMaxPoints, int(d.points.size()));
    points(io, d.points, n);
    widths(io, d.widths, n);
    if (d.moving) points(io, d.velocities, n);
}

template <class Io>
void disks(Io& io, Input& d) {
    d.disks.resize(size_t(io.range(0, kMaxPoints, int(d.disks.size()))));
    for (PointDisk& k : d.disks) {
        k.normal = point(io, k.normal);
        k.centre = point(io, k.centre);
        k.radius = valueOr(io, k.radius, 0.1f);
        k.triangle = io.anyInt(k.triangle);
    }
}

template <class Io>
void rays(Io& io, Input& d) {
    for (Ray& r : d.rays) {
        r.origin = point(io, r.origin);
        r.direction = point(io, r.direction);
    }
    d.bunch.resize(size_t(io.range(0, kRayBunchLanes, int(d.bunch.size()))));
    for (Ray& r : d.bunch) {
        r.origin = point(io, r.origin);
        r.direction = point(io, r.direction);
    }
}

// Reads (Reader) or writes (Writer) the whole input in its order.
template <class Io>
void describe(Io& io, Input& d) {
    d.kind = io.range(0, kLastKind, d.kind);
    d.moving = io.flag(d.moving);
    if (d.moving) d.shutterQuarters = io.range(0, 4, d.shutterQuarters);
    d.embree = io.flag(d.embree);
    d.displacementKind = io.range(0, 2, d.displacementKind);
    d.amplitude = io.value(d.amplitude);
    d.featureSize = valueOr(io, d.featureSize, 0.5f);
    d.segmentThousandths = io.range(1, 1000, d.segmentThousandths);
    switch (d.kind) {
    case kStillMesh:
    case kMovingMesh:
    case kDisplacedMesh: mesh(io, d); break;
    case kHair: hair(io, d); break;
    case kParticles: particles(io, d); break;
    default: disks(io, d); break;
    }
    rays(io, d);
}

} // namespace renderinput

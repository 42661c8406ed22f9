/*
 * Implements the height fields of the procedural displacement sources and the normal lookup they
 * share. Every getDisplacement ignores thread, face and barycentrics and returns (0, 0, height) of
 * the undisplaced point, with time added for the moving wave; the min and max displacements repeat
 * minHeight and maxHeight. Normals blend a face's three corner normals, and getShadingNormal takes
 * its barycentrics from the vector's y and z. Noise blends hashed values at the eight lattice
 * corners around the scaled point.
 */
#include "platform/renderhost/displacement_sources.h"

#include <cmath>

namespace renderhost {

namespace {

Vector interpolatedNormal(const std::vector<std::array<Vector, 3>>& normals, int face, float u, float v) {
    // A negative face, or one past the list, gets (0, 0, 1); while no normals were set, that is
    // every face.
    if (face < 0 || size_t(face) >= normals.size()) return Vector(0, 0, 1);
    const auto& n = normals[size_t(face)];
    // Weights 1 - u - v, u, v: u = v = 0.25 gives 0.5 n0 + 0.25 n1 + 0.25 n2.
    return n[0] * (1.0f - u - v) + n[1] * u + n[2] * v;
}

// Folds x, y, z into h in that order, so the same coordinates and seed always give the same value;
// unsigned arithmetic wraps, which keeps the mixing defined.
uint32_t hash3(int32_t x, int32_t y, int32_t z, uint32_t seed) {
    uint32_t h = seed ^ 0x9e3779b9u;
    for (uint32_t k : {uint32_t(x), uint32_t(y), uint32_t(z)}) {
        h ^= k + 0x7f4a7c15u + (h << 6) + (h >> 2);
        h *= 0x85ebca6bu;
        h ^= h >> 13;
    }
    return h;
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so the blended noise has no
// kinks at lattice planes.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

} // namespace

Vector& ProceduralDisplacement::getDisplacement(Vector& out, int, int, float, float, const Vector& undisplaced) {
    out = Vector(0.0f, 0.0f, height(undisplaced));
    return out;
}

Vector& ProceduralDisplacement::getNormal(Vector& out, int, int face, float u, float v) {
    out = interpolatedNormal(faceNormals_, face, u, v);
    return out;
}

Vector& ProceduralDisplacement::getShadingNormal(Vector& out, int, int face, const Vector& b, float) {
    out = interpolatedNormal(faceNormals_, face, b.y, b.z);
    return out;
}

float ProceduralDisplacement::getEdgeSegments(const Vector& p0, const Vector& p1) {
    // In double: an edge longer than about 1e19 has a squared length beyond
    // float range, and an infinite answer would cut its face to the deepest
    // level whatever segment length the voxel's bound chose.
    return float(std::sqrt(ZkUtils::squaredDistance(p0, p1)) / double(segmentLength));
}

Vector& ProceduralDisplacement::getMinDisplacement(Vector& out) {
    out = Vector(0.0f, 0.0f, minHeight());
    return out;
}

Vector& ProceduralDisplacement::getMaxDisplacement(Vector& out) {
    out = Vector(0.0f, 0.0f, maxHeight());
    return out;
}

float SineDisplacement::height(const Vector& p) const {
    return amplitude_ * std::sin(frequency_ * p.x) * std::sin(frequency_ * p.y) * std::cos(frequency_ * p.z);
}

// A lattice coordinate as an int: those beyond the int range (points far
// away, or a fine lattice) wrap into it.
static int32_t latticeIndex(float f) { return int32_t(int64_t(std::fmod(f, 1073741824.0f))); }

float NoiseDisplacement::height(const Vector& p) const {
    const float x = p.x / scale_, y = p.y / scale_, z = p.z / scale_;
    // A zero or tiny scale, or an infinite point, gives infinity or NaN here; such points get
    // height 0.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return 0.0f;
    const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const int32_t ix = latticeIndex(fx), iy = latticeIndex(fy), iz = latticeIndex(fz);
    const float tx = smooth(x - fx), ty = smooth(y - fy), tz = smooth(z - fz);
    auto value = [&](int dx, int dy, int dz) {
        // The hash's low 16 bits spread over [-1, 1]: 0 gives -1 and 65535 gives 1.
        return float(hash3(ix + dx, iy + dy, iz + dz, seed_) & 0xffffu) / 32767.5f - 1.0f;
    };
    auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    // Blends along x first, then y, then z; on a lattice point every t is 0 and the height is that
    // corner's value times amplitude.
    const float c00 = lerp(value(0, 0, 0), value(1, 0, 0), tx), c10 = lerp(value(0, 1, 0), value(1, 1, 0), tx);
    const float c01 = lerp(value(0, 0, 1), value(1, 0, 1), tx), c11 = lerp(value(0, 1, 1), value(1, 1, 1), tx);
    return amplitude_ * lerp(lerp(c00, c10, ty), lerp(c01, c11, ty), tz);
}

// Speed 2 at time 0.5 shifts the whole wave 1 unit along +x.
float MovingSineDisplacement::height(const Vector& p, float time) const {
    return amplitude_ * std::sin(frequency_ * (p.x - speed_ * time));
}

Vector& MovingSineDisplacement::getDisplacement(Vector& out, int, int, float, float, const Vector& undisplaced,
                                                float time) {
    out = Vector(0.0f, 0.0f, height(undisplaced, time));
    return out;
}

// The time is not read, so normals stay the start-time ones.
Vector& MovingSineDisplacement::getNormal(Vector& out, int, int face, float u, float v, float) {
    out = interpolatedNormal(faceNormals, face, u, v);
    return out;
}

Vector& MovingSineDisplacement::getShadingNormal(Vector& out, int, int face, const Vector& b, float) {
    out = interpolatedNormal(faceNormals, face, b.y, b.z);
    return out;
}

} // namespace renderhost

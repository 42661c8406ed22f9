// Procedural displacement sources of the stand-in render host: a constant
// offset, a sine field and a lattice noise (static), and a travelling sine
// wave (moving). Each displaces along the normal only (d.x = d.y = 0) by a
// height read at the undisplaced world point, so faces that share a point
// agree on its displacement.
//
// Edge segments: the edge's length divided by `segmentLength` (the same
// answer for both orders of the points). The normals handed to getNormal and
// getShadingNormal are the faces' corner normals (setFaceNormals),
// interpolated; (0, 0, 1) for a face without them.
#pragma once

#include "render_geometry/core/host_interfaces.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace renderhost {

using ZkUtils::Vector;

class ProceduralDisplacement : public ZkUtils::DisplacementSource {
public:
    float segmentLength = 0.05f;
    int splitMode = 0;
    float cutoff = -1e30f;       // >= -1e10: vertices below it are masked out
    bool presampling = false;
    std::atomic<int> aborted{0};
    std::atomic<int> presamplingCalls{0};

    // Corner normals of each face, by face index.
    void setFaceNormals(std::vector<std::array<Vector, 3>> normals) { faceNormals_ = std::move(normals); }
    // The height at an undisplaced world point.
    virtual float height(const Vector& p) const = 0;
    // Bounds of height over all points.
    virtual float minHeight() const = 0;
    virtual float maxHeight() const = 0;

    Vector& getDisplacement(Vector& out, int thread, int face, float u, float v, const Vector& undisplaced) override;
    Vector& getNormal(Vector& out, int thread, int face, float u, float v) override;
    float getCutoff(int) override { return cutoff; }
    float getEdgeSegments(const Vector& p0, const Vector& p1) override;
    bool isAborted() override { return aborted.load() != 0; }
    void beginPresampling(const char*) override { ++presamplingCalls; }
    void endPresampling() override {}
    bool wantsPresampling() override { return presampling; }
    Vector& getMinDisplacement(Vector& out) override;
    Vector& getMaxDisplacement(Vector& out) override;
    int getSplitMode() override { return splitMode; }
    Vector& getShadingNormal(Vector& out, int thread, int face, const Vector& rootBarycentric, float time) override;

private:
    std::vector<std::array<Vector, 3>> faceNormals_;
};

class ConstantDisplacement final : public ProceduralDisplacement {
public:
    explicit ConstantDisplacement(float offset) : offset_(offset) {}
    float height(const Vector&) const override { return offset_; }
    float minHeight() const override { return offset_; }
    float maxHeight() const override { return offset_; }

private:
    float offset_;
};

// amplitude * sin(frequency x) * sin(frequency y) * cos(frequency z)
class SineDisplacement final : public ProceduralDisplacement {
public:
    SineDisplacement(float amplitude, float frequency) : amplitude_(amplitude), frequency_(frequency) {}
    float height(const Vector& p) const override;
    float minHeight() const override { return -amplitude_; }
    float maxHeight() const override { return amplitude_; }

private:
    float amplitude_, frequency_;
};

// Smoothly interpolated lattice noise in [-amplitude, amplitude], the lattice
// spaced `scale` apart, its values drawn from `seed`.
class NoiseDisplacement final : public ProceduralDisplacement {
public:
    NoiseDisplacement(float amplitude, float scale, uint32_t seed) : amplitude_(amplitude), scale_(scale), seed_(seed) {}
    float height(const Vector& p) const override;
    float minHeight() const override { return -amplitude_; }
    float maxHeight() const override { return amplitude_; }

private:
    float amplitude_, scale_;
    uint32_t seed_;
};

// A sine wave along x travelling at `speed` per unit of time:
// amplitude * sin(frequency (x - speed time)).
class MovingSineDisplacement final : public ZkUtils::MovingDisplacementSource {
public:
    MovingSineDisplacement(float amplitude, float frequency, float speed)
        : amplitude_(amplitude), frequency_(frequency), speed_(speed) {}
    float cutoff = -1e30f;
    std::vector<std::array<Vector, 3>> faceNormals; // start-time corner normals by face
    float height(const Vector& p, float time) const;

    Vector& getDisplacement(Vector& out, int thread, int face, float u, float v, const Vector& undisplaced,
                            float time) override;
    Vector& getNormal(Vector& out, int thread, int face, float u, float v, float time) override;
    float getCutoff(int) override { return cutoff; }
    Vector& getShadingNormal(Vector& out, int thread, int face, const Vector& rootBarycentric, float time) override;

private:
    float amplitude_, frequency_, speed_;
};

} // namespace renderhost

// Fuzz target over the render path: a voxel is filled channel by channel
// from the input (no file, compression or checksum in between), turned into
// render geometry through the stand-in render host and traced. The voxel is
// a still or moving mesh (plain or displaced), hair, particles, or a
// point-cloud level standing in for a mesh; vertex values, indices, counts,
// widths, velocities and disks are the input's, element sizes and counts
// match the data the voxel holds. A few single rays and one bunch are traced
// through it with either tracer, then it is released. The displaced grids
// are bounded per voxel and per picture as zkrender bounds them, so an input
// must neither crash nor run the memory past the fuzzer's limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "platform/renderhost/voxel_geometry.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tests/render_geometry/voxel_channels.h"

namespace {

using ZkUtils::Vector;

// A float from the input: mostly small values about the origin, sometimes
// any bit pattern (huge, infinite, not a number).
float value(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    return float(in.ConsumeIntegralInRange(-2000, 2000)) / 500.0f;
}

Vector point(FuzzedDataProvider& in) {
    const float x = value(in), y = value(in), z = value(in);
    return Vector(x, y, z);
}

using Channels = testvoxel::VoxelChannels;

std::vector<Vector> points(FuzzedDataProvider& in, int n) {
    std::vector<Vector> p;
    for (int i = 0; i < n; ++i) p.push_back(point(in));
    return p;
}

std::vector<float> widths(FuzzedDataProvider& in, int n) {
    std::vector<float> w;
    for (int i = 0; i < n; ++i) w.push_back(in.ConsumeBool() ? value(in) : 0.05f);
    return w;
}

void fillMesh(FuzzedDataProvider& in, Channels& c, bool moving) {
    const int n = in.ConsumeIntegralInRange(0, 40);
    c.add(CH_VERTICES, points(in, n));
    std::vector<int> faces;
    const int f = in.ConsumeIntegralInRange(0, 40);
    for (int i = 0; i < 3 * f; ++i) faces.push_back(in.ConsumeIntegralInRange(-1, n));
    c.add(CH_FACES, faces, 3);
    if (moving) c.add(CH_VELOCITIES, points(in, in.ConsumeBool() ? n : in.ConsumeIntegralInRange(0, n + 1)));
}

void fillHair(FuzzedDataProvider& in, Channels& c, bool moving) {
    const int n = in.ConsumeIntegralInRange(0, 60);
    c.add(CH_HAIR_VERTICES, points(in, n));
    std::vector<int> counts;
    const int strands = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < strands; ++i) counts.push_back(in.ConsumeIntegralInRange(-1, 12));
    c.add(CH_HAIR_STRANDS, counts);
    c.add(CH_HAIR_WIDTHS, widths(in, in.ConsumeBool() ? n : in.ConsumeIntegralInRange(0, n + 1)));
    if (moving) c.add(CH_HAIR_VELOCITIES, points(in, n));
}

void fillParticles(FuzzedDataProvider& in, Channels& c, bool moving) {
    const int n = in.ConsumeIntegralInRange(0, 40);
    c.add(CH_PARTICLE_POSITIONS, points(in, n));
    c.add(CH_PARTICLE_WIDTHS, widths(in, in.ConsumeBool() ? n : in.ConsumeIntegralInRange(0, n + 1)));
    if (moving) c.add(CH_PARTICLE_VELOCITIES, points(in, n));
}

void fillDisks(FuzzedDataProvider& in, Channels& c) {
    std::vector<PointDisk> disks(size_t(in.ConsumeIntegralInRange(0, 40)));
    for (PointDisk& d : disks) {
        d.normal = point(in);
        d.centre = point(in);
        d.radius = in.ConsumeBool() ? value(in) : 0.1f;
        d.triangle = in.ConsumeIntegral<int>();
    }
    c.add(CH_POINT_LEVEL_DISKS, disks);
}

void trace(FuzzedDataProvider& in, MeshVoxel& v, float t1) {
    for (int r = 0; r < 4; ++r) {
        RayRecord ray;
        const Vector o = point(in), d = point(in);
        ray.origin[0] = o.x, ray.origin[1] = o.y, ray.origin[2] = o.z;
        ray.direction[0] = d.x, ray.direction[1] = d.y, ray.direction[2] = d.z;
        ray.time = t1 * float(r) / 3.0f;
        intersectVoxelRay(&v, &ray, 0);
    }
    RayBunch rays;
    HitBunch hits;
    hits.clear();
    rays.count = uint32_t(in.ConsumeIntegralInRange(0, kRayBunchLanes));
    for (uint32_t l = 0; l < rays.count; ++l) {
        const Vector o = point(in), d = point(in);
        rays.origin[0][l] = o.x, rays.origin[1][l] = o.y, rays.origin[2][l] = o.z;
        rays.direction[0][l] = d.x, rays.direction[1][l] = d.y, rays.direction[2][l] = d.z;
        rays.farBound[l] = 1e30;
        rays.time[l] = t1 * 0.5f;
        rays.skipId[l] = INT64_MIN;
    }
    intersectVoxelRayBunch(&v, &rays, &hits, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange(0, 5);  // still, moving, displaced mesh; hair; particles; disks
    const bool moving = in.ConsumeBool();
    const float t1 = moving ? float(in.ConsumeIntegralInRange(0, 4)) * 0.25f : 0.0f;
    const renderhost::TracerKind tracer =
        in.ConsumeBool() ? renderhost::TracerKind::Embree : renderhost::TracerKind::BruteForce;

    renderhost::DisplacementBudget picture(int64_t(1) << 18);
    renderhost::DisplacementSettings displacement;
    displacement.kind = renderhost::DisplacementKind(in.ConsumeIntegralInRange(0, 2));
    displacement.amplitude = value(in);
    displacement.featureSize = in.ConsumeBool() ? value(in) : 0.5f;
    displacement.segmentLength = float(in.ConsumeIntegralInRange(1, 1000)) * 1e-3f;
    displacement.voxelTriangles = int64_t(1) << 16;
    displacement.picture = &picture;
    renderhost::VoxelGeometryFactory factory = kind == 2 ? renderhost::VoxelGeometryFactory(tracer, displacement)
                                                         : renderhost::VoxelGeometryFactory(tracer);

    Channels c;
    switch (kind) {
    case 0: fillMesh(in, c, false); break;
    case 1: fillMesh(in, c, true); break;
    case 2: fillMesh(in, c, false); break;
    case 3: fillHair(in, c, moving); break;
    case 4: fillParticles(in, c, moving); break;
    default: fillDisks(in, c); break;
    }
    MeshVoxel v;
    c.into(v);
    v.renderData->factory = &factory;
    if (kind == 5) {
        v.useLevel = true;
        v.chosenLevel = 0;
        v.pointLevelState = new PointLevelState;
        v.pointLevelState->factory = &factory;
    }
    const int motion = kind == 1 || ((kind == 3 || kind == 4) && moving) ? RENDER_MOVING : RENDER_STATIC;
    acquireRenderGeometry(&v, nullptr, motion, 0.0f, t1);
    trace(in, v, t1);
    releaseRenderGeometry(&v);
    return 0;
}

// Fuzz target over the render path: a voxel is filled channel by channel
// from the input (no file, compression or checksum in between), turned into
// render geometry through the stand-in render host and traced. The voxel is
// a still or moving mesh (plain or displaced), hair, particles, or a
// point-cloud level standing in for a mesh; vertex values, indices, counts,
// widths, velocities and disks are the input's, element sizes and counts
// match the data the voxel holds. A few single rays and one bunch are traced
// through it with either tracer, then it is released. The displaced grids
// are bounded per voxel and per picture as zkrender bounds them, so an input
// must neither crash nor run the memory past the fuzzer's limit. The input's
// layout is render_input.h's; fuzz_render_corpus writes voxels of real files
// in it as seeds.
#include <cstdint>

#include "fuzz/render_input.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "platform/renderhost/voxel_geometry.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tests/render_geometry/voxel_channels.h"

namespace {

using renderinput::Input;

void fill(const Input& d, testvoxel::VoxelChannels& c) {
    switch (d.kind) {
    case renderinput::kStillMesh:
    case renderinput::kMovingMesh:
    case renderinput::kDisplacedMesh:
        c.add(CH_VERTICES, d.points);
        c.add(CH_FACES, d.triangles, 3);
        if (d.kind == renderinput::kMovingMesh) c.add(CH_VELOCITIES, d.velocities);
        break;
    case renderinput::kHair:
        c.add(CH_HAIR_VERTICES, d.points);
        c.add(CH_HAIR_STRANDS, d.strandCounts);
        c.add(CH_HAIR_WIDTHS, d.widths);
        if (d.moving) c.add(CH_HAIR_VELOCITIES, d.velocities);
        break;
    case renderinput::kParticles:
        c.add(CH_PARTICLE_POSITIONS, d.points);
        c.add(CH_PARTICLE_WIDTHS, d.widths);
        if (d.moving) c.add(CH_PARTICLE_VELOCITIES, d.velocities);
        break;
    default:
        c.add(CH_POINT_LEVEL_DISKS, d.disks);
        break;
    }
}

void trace(const Input& d, MeshVoxel& v) {
    const float t1 = d.shutterClose();
    for (int r = 0; r < renderinput::kSingleRays; ++r) {
        RayRecord ray;
        const renderinput::Ray& in = d.rays[r];
        ray.origin[0] = in.origin.x, ray.origin[1] = in.origin.y, ray.origin[2] = in.origin.z;
        ray.direction[0] = in.direction.x, ray.direction[1] = in.direction.y, ray.direction[2] = in.direction.z;
        ray.time = t1 * float(r) / float(renderinput::kSingleRays - 1);
        intersectVoxelRay(&v, &ray, 0);
    }
    RayBunch rays;
    HitBunch hits;
    hits.clear();
    rays.count = uint32_t(d.bunch.size());
    for (uint32_t l = 0; l < rays.count; ++l) {
        const renderinput::Ray& in = d.bunch[l];
        rays.origin[0][l] = in.origin.x, rays.origin[1][l] = in.origin.y, rays.origin[2][l] = in.origin.z;
        rays.direction[0][l] = in.direction.x, rays.direction[1][l] = in.direction.y, rays.direction[2][l] = in.direction.z;
        rays.farBound[l] = 1e30;
        rays.time[l] = t1 * 0.5f;
        rays.skipId[l] = INT64_MIN;
    }
    intersectVoxelRayBunch(&v, &rays, &hits, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input d;
    renderinput::Reader reader(data, size);
    renderinput::describe(reader, d);
    const renderhost::TracerKind tracer = d.embree ? renderhost::TracerKind::Embree : renderhost::TracerKind::BruteForce;

    renderhost::DisplacementBudget picture(int64_t(1) << 18);
    renderhost::DisplacementSettings displacement;
    displacement.kind = renderhost::DisplacementKind(d.displacementKind);
    displacement.amplitude = d.amplitude;
    displacement.featureSize = d.featureSize;
    displacement.segmentLength = float(d.segmentThousandths) * 1e-3f;
    displacement.voxelTriangles = int64_t(1) << 16;
    displacement.picture = &picture;
    renderhost::VoxelGeometryFactory factory = d.kind == renderinput::kDisplacedMesh
                                                   ? renderhost::VoxelGeometryFactory(tracer, displacement)
                                                   : renderhost::VoxelGeometryFactory(tracer);

    testvoxel::VoxelChannels c;
    fill(d, c);
    MeshVoxel v;
    c.into(v);
    v.renderData->factory = &factory;
    if (d.kind == renderinput::kDisks) {
        v.useLevel = true;
        v.chosenLevel = 0;
        v.pointLevelState = new PointLevelState;
        v.pointLevelState->factory = &factory;
    }
    const float t1 = d.shutterClose();
    acquireRenderGeometry(&v, nullptr, d.movingKind() ? RENDER_MOVING : RENDER_STATIC, 0.0f, t1);
    trace(d, v);
    releaseRenderGeometry(&v);
    return 0;
}

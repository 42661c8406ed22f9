// The stand-in host's scene of voxels: one top-level structure over every
// voxel a picture traces, each placed in the world by its transform keys.
//
// Placement: a voxel's geometry stays in its object space. A ray at time t
// meets it through MeshVoxel::getTransform at t clamped into [0, 1] (the
// keys of channel 47 spread evenly over the frame interval; t is in frames,
// as the velocities are); a voxel without keys, or whose keys are all the
// identity, is in the world already. A lane is carried into object space
// with the inverse transform in double precision (origin and direction; the
// direction is not normalised), so a hit distance along the object-space
// ray is the distance along the world ray and hits of different voxels
// compare as they are. A transform that cannot be inverted at a lane's time
// hides the voxel from that lane.
//
// Tracing: the Embree scene holds one user primitive per voxel, bounded by
// the voxel's world box over the shutter, and takes the bunch in packets of
// 16 lanes; each voxel a packet reaches traces the packet's lanes through
// intersectVoxelRayBunch (its own tracer, in packets too). The brute-force
// scene hands every bunch to every voxel. Both answer the nearest hit per
// lane; the voxels must stay acquired while the scene traces them.
#pragma once

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/ray_records.h"
#include "platform/renderhost/render_host.h"
#include "platform/renderhost/voxel_geometry.h"

#include <memory>
#include <vector>

namespace renderhost {

// Times sampled evenly over the shutter, besides its ends and the key times,
// when the world box of a voxel moving through keyCount transform keys is
// gathered: 64 per key interval, 4096 at most.
int movingBoundSamples(int keyCount);

// A voxel to trace and the box of its geometry in its object space.
struct SceneVoxel {
    MeshVoxel* voxel = nullptr;
    ZkUtils::StaticBox bounds;
};

class VoxelScene {
public:
    VoxelScene(std::vector<SceneVoxel> voxels, Shutter shutter, TracerKind tracer);
    ~VoxelScene();
    VoxelScene(const VoxelScene&) = delete;
    VoxelScene& operator=(const VoxelScene&) = delete;

    // Nearest hits of lanes 0 .. count - 1 over every voxel, written into
    // `hits` as intersectVoxelRayBunch writes them (id base 0); hitVoxel[lane]
    // becomes the index of the voxel hit for every lane with a new hit.
    void traceBunch(const RayBunch& rays, HitBunch& hits, int* hitVoxel) const;
    // Lane `lane` of `rays` carried into the object space of voxel `index`
    // (origin, direction, time, skip id and far bound), into the same lane of
    // `out`; false when the transform cannot be inverted at the lane's time.
    bool toObject(int index, const RayBunch& rays, int lane, RayBunch& out) const;
    // A surface normal of voxel `index` in its object space, carried into
    // the world at `time` (not normalised).
    ZkUtils::Vector normalToWorld(int index, const ZkUtils::Vector& normal, float time) const;
    // The voxel's world box over the shutter (empty when it cannot be placed).
    ZkUtils::StaticBox worldBounds(int index) const;
    size_t size() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace renderhost

// Point-cloud acceleration: rays against the disks of a loaded point level.
//
// When a reader loads a point-cloud level of a voxel instead of its mesh,
// the render side asks for a PointCloudAccel: the level's disks become one
// sphere set of oriented disks (centres, radii, normals) in a sphere tree,
// and rays are intersected with the disks through it. The accelerator hangs
// off the voxel's level state (PointLevelState), which owns it.
//
// A ray query starts one disk radius along the ray (tmin = radius / |d|), so
// that a ray leaving a disk of the level does not hit the disks within one
// radius of its origin; all disks of a level share one radius.
#pragma once

#include <cstdint>

#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/ray_records.h"
#include "meshfile/pointclouds/sphere_tree.h"

namespace ZkUtils {
class ThreadManager;
}

// The result of a point-cloud ray query.
struct PointCloudHit {
    double t = 1e30;
    ZkUtils::Vector position{0.0f, 0.0f, 0.0f};  // origin + direction * t
    ZkUtils::Vector normal{0.0f, 0.0f, 0.0f};    // the disk's normal
    int32_t diskIndex = -1;
    const PointDisk* disk = nullptr;
};

class PointCloudAccel {
public:
    int count = 0;                    // disks
    ZkUtils::SDSphereTree tree;
    ParticleRenderData source;        // the tree's only set: kind 2, arrays owned here
    const PointDisk* disks = nullptr; // the level's channel data, not owned

    PointCloudAccel() = default;
    PointCloudAccel(const PointCloudAccel&) = delete;
    PointCloudAccel& operator=(const PointCloudAccel&) = delete;

    // Nearest disk hit by a copy of the ray (the caller's ray is unchanged).
    // 0 without a hit, else the tree's result (1).
    int intersect(const RayRecord* ray, PointCloudHit& out, int idBase) const;
    // Every lane 0 .. count-1, from one disk radius up to the lane's far
    // bound (and its hit so far). Each lane hit gets the disk index also in
    // its hit index and its first extra hit word. 1 when a lane was hit and
    // the bunch's no-hit flag is clear, else 0.
    int intersectBunch(const RayBunch* rays, HitBunch* hits, int idBase) const;
};

// Keeps the disks and fills the accelerator's set from them (centres, radii,
// normals; kind 2) and registers it with the tree (tag, base id -1). What the
// accelerator held before is dropped. No disks: nothing is registered.
void initDiskSpheres(PointCloudAccel* accel, int count, const PointDisk* disks, uint64_t tag);

// Replaces the state's accelerator by a new one over the disks, built on the
// thread manager (null: on this thread) without progress. `unused` is not
// read. Returns the build's result (1; 0 when cancelled); 0 without a state.
int buildPointCloudAccel(PointLevelState* state, int count, const PointDisk* disks,
                         const void* unused, ZkUtils::ThreadManager* threads, uint64_t tag);

// Frees the state's accelerator, when it has one, and clears the pointer.
void releasePointCloudAccel(PointLevelState* state);
// Bytes held by the state's accelerator tree; 0 without one.
uint64_t getPointCloudAccelMemUsage(const PointLevelState* state);

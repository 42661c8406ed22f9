// Use-counted render geometry of a voxel and its ray queries, for meshes,
// hair and particles and for point-cloud levels. See voxel_render_geometry.h.
#include "render_geometry/voxels/voxel_render_geometry.h"

#include "foundation/os/locks.h"
#include "meshfile/pointclouds/pointcloud_accel.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace {

using ZkUtils::Vector;

// Byte counts above INT32_MAX clamp instead of wrapping: 3,000,000,000 bytes answer 2147483647.
int32_t memoryFigure(uint64_t bytes) { return bytes > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(bytes); }

// False when the velocity channel holds only zero vectors (not-a-number
// components count as zero) or nothing; a voxel with none of the three
// velocity channels does not move either.
bool voxelMoves(const MeshVoxel* voxel) {
    // Only the first velocity channel found is scanned, so an all-zero mesh channel hides any hair
    // or particle one.
    const MeshChannel* ch = voxel->getChannel(CH_VELOCITIES);
    if (!ch) ch = voxel->getChannel(CH_HAIR_VELOCITIES);
    if (!ch) ch = voxel->getChannel(CH_PARTICLE_VELOCITIES);
    if (!ch || ch->numElements <= 0 || !ch->data || ch->elementSize != int(sizeof(Vector))) return false;
    const float* f = static_cast<const float*>(ch->data);
    // The float count is taken in 64 bits so numElements * 3 cannot overflow int.
    const int64_t n = int64_t(ch->numElements) * 3;
    for (int64_t i = 0; i < n; ++i)
        if (f[i] != 0.0f && f[i] == f[i]) return true;
    return false;
}

const PointDisk* levelDisks(const MeshVoxel* voxel, int* count) {
    // Each level has its own disk channel, offset from CH_POINT_LEVEL_DISKS by chosenLevel.
    const MeshChannel* ch = voxel->getChannel(CH_POINT_LEVEL_DISKS + voxel->chosenLevel);
    if (!ch || !ch->data || ch->elementSize != int(sizeof(PointDisk)) || ch->numElements <= 0) {
        *count = 0;
        return nullptr;
    }
    *count = ch->numElements;
    return static_cast<const PointDisk*>(ch->data);
}

// Polar coordinates of a hit point on a disk: angle from the reference axis
// (signed by the normal), distance from the centre, and +-1 for the axis
// used (-1: the x axis, for a normal along y). The angle is 0 at the centre.
void diskPolar(const PointDisk& disk, const Vector& hitPoint, bool doubleSign, float out[3]) {
    const Vector& n = disk.normal;
    const Vector d = hitPoint - disk.centre;
    const float dist = ZkUtils::length(d);
    Vector u(-n.z, 0.0f, n.x);
    const float ulen = ZkUtils::length(u);
    out[2] = 1.0f;
    // In effect ulen below 1e-10: u is the cross product of n with (0, 1, 0), so a normal along y,
    // such as (0, 1, 0), leaves u at zero and the x axis is used.
    if (ulen < std::fmax(ulen * 1e-10f, 1e-10f)) {
        u = Vector(1.0f, 0.0f, 0.0f);
        out[2] = -1.0f;
    }
    float angle = 0.0f;
    if (dist > 0.0f) {
        const Vector c = ZkUtils::cross(u, d);
        // u need not be unit length: both atan2 arguments scale by the same length of u, so the
        // angle in [0, pi] is unchanged.
        angle = std::atan2(ZkUtils::length(c) / dist, ZkUtils::dot(u, d) / dist);
        // The bunch path sums the sign test in double, the single-ray path in float; sides near
        // zero can come out with different signs.
        const double side = doubleSign ? double(c.x) * n.x + double(c.y) * n.y + double(c.z) * n.z
                                       : double(ZkUtils::dot(c, n));
        if (side < 0.0) angle = -angle;
    }
    out[0] = angle;
    out[1] = dist;
}

} // namespace

int32_t acquireRenderGeometry(MeshVoxel* voxel, ZkUtils::ThreadManager* threads, int motion, float t0, float t1) {
    VoxelRenderData& rd = *voxel->renderData;
    ScopedLock lock(rd.lock);
    // The use is counted before anything can fail, so every acquire, even one answering 0, needs
    // its release.
    ++voxel->renderUseCount;
    if (voxel->useLevel) {
        PointLevelState* state = voxel->pointLevelState;
        // No level state, or an accelerator already built by an earlier acquire: only counted.
        if (!state || state->accelerator) return 0;
        int count = 0;
        const PointDisk* disks = levelDisks(voxel, &count);
        buildPointCloudAccel(state, count, disks, nullptr, threads,
                             uint64_t(reinterpret_cast<uintptr_t>(voxel->pointCloudOwner)));
        return memoryFigure(getPointCloudAccelMemUsage(state));
    }
    if (rd.geometry) return 0;
    voxel->renderVertices = static_cast<Vector*>(voxel->getVertexData());
    voxel->renderFaces = static_cast<int*>(voxel->getFaceData());
    // Moving geometry is made only when some velocity is nonzero.
    if (motion == RENDER_MOVING && !voxelMoves(voxel)) motion = RENDER_STATIC;
    rd.geometry = createRenderGeometry(voxel, motion, t0, t1);
    // A failed make or a missing tree answers 0 with the use still counted.
    if (!rd.geometry) return 0;
    ZkUtils::GeomTreeBase* tree = rd.geometry->getTree();
    if (!tree) return 0;
    tree->build(nullptr, threads);
    return memoryFigure(tree->getMemUsage());
}

int32_t releaseRenderGeometry(MeshVoxel* voxel) {
    VoxelRenderData& rd = *voxel->renderData;
    ScopedLock lock(rd.lock);
    if (voxel->renderUseCount <= 0) return 0;
    // Only the use that takes the count to zero frees anything.
    if (--voxel->renderUseCount > 0) return 0;
    if (voxel->useLevel) {
        // Memory is measured before the release, while the accelerator still exists.
        const int32_t bytes = memoryFigure(getPointCloudAccelMemUsage(voxel->pointLevelState));
        releasePointCloudAccel(voxel->pointLevelState);
        return bytes;
    }
    if (!rd.geometry) return 0;
    int32_t bytes = 0;
    if (ZkUtils::GeomTreeBase* tree = rd.geometry->getTree()) {
        bytes = memoryFigure(tree->getMemUsage());
        // The tree's memory is freed first, then the geometry itself.
        tree->freeMem();
    }
    rd.releaseGeometry();
    return bytes;
}

int intersectVoxelRay(MeshVoxel* voxel, RayRecord* ray, int idBase) {
    if (!voxel->useLevel) {
        RenderGeometry* g = voxel->renderData->geometry;
        return g ? g->intersect(ray, idBase, 0) : 0;
    }
    const PointLevelState* state = voxel->pointLevelState;
    if (!state || !state->accelerator) return 0;
    PointCloudHit hit;
    hit.t = double(1e30f);
    const int result = state->accelerator->intersect(ray, hit, idBase);
    if (!result) return 0;
    ray->hitDistance = hit.t;
    // The hit disk's index goes in the first extra hit word.
    ray->extraHitWords[0] = hit.diskIndex;
    int count = 0;
    const PointDisk* disks = levelDisks(voxel, &count);
    // Polar coordinates are written only for an index inside the level's disk channel.
    if (disks && hit.diskIndex >= 0 && hit.diskIndex < count)
        diskPolar(disks[hit.diskIndex], hit.position, false, ray->barycentrics);
    // idBase is shifted as an unsigned 64-bit value, so a negative idBase shifts without undefined
    // behaviour.
    ray->hitId = int64_t((uint64_t(int64_t(idBase)) << 16) ^ uint64_t(reinterpret_cast<uintptr_t>(hit.disk)));
    return result;
}

void intersectVoxelRayBunch(MeshVoxel* voxel, RayBunch* rays, HitBunch* hits, int idBase) {
    if (!voxel->useLevel) {
        if (RenderGeometry* g = voxel->renderData->geometry) g->intersectBunch(rays, hits, idBase);
        return;
    }
    const PointLevelState* state = voxel->pointLevelState;
    if (!state || !state->accelerator) return;
    // Only the lanes this level hits get its polar coordinates: a lane hit
    // before by another voxel keeps what that voxel wrote.
    const uint32_t lanes = rays->count < uint32_t(kRayBunchLanes) ? rays->count : uint32_t(kRayBunchLanes);
    double before[kRayBunchLanes];
    // Unhit lanes record -1; afterwards a flagged lane whose distance changed is taken as hit by
    // this level.
    for (uint32_t lane = 0; lane < lanes; ++lane) before[lane] = hits->hitFlag[lane] ? hits->hitDistance[lane] : -1.0;
    state->accelerator->intersectBunch(rays, hits, idBase);
    if (hits->noHit) return;
    int count = 0;
    const PointDisk* disks = levelDisks(voxel, &count);
    for (uint32_t lane = 0; lane < lanes; ++lane) {
        // An unchanged distance means an earlier voxel's hit still stands.
        if (!hits->hitFlag[lane] || hits->hitDistance[lane] == before[lane]) continue;
        const int index = hits->hitIndex[lane];
        if (!disks || index < 0 || index >= count) continue;
        const float t = float(hits->hitDistance[lane]);
        // The hit point is rebuilt in single precision as origin + direction * distance.
        const Vector origin(float(rays->origin[0][lane]), float(rays->origin[1][lane]),
                            float(rays->origin[2][lane]));
        const Vector dir(rays->direction[0][lane], rays->direction[1][lane], rays->direction[2][lane]);
        float polar[3];
        diskPolar(disks[index], origin + dir * t, true, polar);
        for (int k = 0; k < 3; ++k) hits->barycentrics[k][lane] = polar[k];
    }
}

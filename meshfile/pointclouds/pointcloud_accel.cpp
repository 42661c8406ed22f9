// Point-cloud acceleration: a point level's disks as one set of oriented
// disks in a sphere tree. See pointcloud_accel.h.
#include "meshfile/pointclouds/pointcloud_accel.h"

#include <algorithm>
#include <cmath>

// Destroying a level state also frees its accelerator, so the tree and its copied disk arrays last
// only as long as the state that owns them.
PointLevelState::~PointLevelState() { releasePointCloudAccel(this); }

// Counts only the sphere tree's nodes, leaf lists and sphere records; the centre, radius and
// normal arrays in `source` are not included.
uint64_t PointLevelState::getMemUsage() const
{
    return accelerator ? accelerator->tree.getMemUsage() : 0;
}

void initDiskSpheres(PointCloudAccel* accel, int count, const PointDisk* disks, uint64_t tag)
{
    // The tree is emptied first because its registered set points into `source`; the arrays are
    // freed only after that registration has gone.
    accel->tree.freeMem();
    accel->source.positions.freeMem();
    accel->source.radii.freeMem();
    accel->source.normals.freeMem();
    accel->source.mapValues.freeMem();
    accel->source.tag = ZkUtils::SPHERE_KIND_ORIENTED_DISKS;
    // With no disks the kind is still set but nothing is registered, so a later buildTree finds no
    // valid spheres, leaves an empty root and returns 1.
    if (!disks || count <= 0) {
        accel->disks = nullptr;
        accel->count = 0;
        return;
    }
    accel->disks = disks;
    accel->count = count;
    ParticleRenderData& s = accel->source;
    s.positions.allocate(count);
    s.radii.allocate(count);
    s.normals.allocate(count);
    // The arrays are filled in disk order, so a point index reported by the tree is also the index
    // into `disks`.
    for (int i = 0; i < count; ++i) {
        s.positions.data[i] = disks[i].centre;
        s.radii.data[i] = disks[i].radius;
        s.normals.data[i] = disks[i].normal;
    }
    // Registering one set with base id -1 makes buildTree treat the tree as single-system, so
    // queries read the ray's tmin and tmax and report ids as idBase plus the disk index.
    accel->tree.addParticleSystem(tag, -1, &s);
}

int buildPointCloudAccel(PointLevelState* state, int count, const PointDisk* disks,
                         const void* unused, ZkUtils::ThreadManager* threads, uint64_t tag)
{
    (void)unused;
    if (!state) return 0;
    // Any earlier accelerator is freed before the new one is attached, so a state never holds two
    // accelerators.
    releasePointCloudAccel(state);
    PointCloudAccel* accel = new PointCloudAccel;
    state->accelerator = accel;
    initDiskSpheres(accel, count, disks, tag);
    // The accelerator stays attached even when the build returns 0; a cancelled build leaves it
    // with an empty tree, so queries return no hit.
    return accel->tree.buildTree(nullptr, threads);
}

void releasePointCloudAccel(PointLevelState* state)
{
    if (!state || !state->accelerator) return;
    PointCloudAccel* accel = state->accelerator;
    // The pointer is cleared before the delete, so the state never refers to a freed accelerator.
    state->accelerator = nullptr;
    delete accel;
}

uint64_t getPointCloudAccelMemUsage(const PointLevelState* state)
{
    return state ? state->getMemUsage() : 0;
}

namespace {

// Distance at which a query along `dir` starts: one disk radius.
double startDistance(const PointCloudAccel& accel, const float dir[3])
{
    const double len = std::sqrt(double(dir[0]) * dir[0] + double(dir[1]) * dir[1] +
                                 double(dir[2]) * dir[2]);
    // tmin is measured in units of the direction vector. For example, a radius of 0.5 with |dir| =
    // 2 gives tmin 0.25, which is 0.5 in world units.
    return double(accel.disks[0].radius) / len;
}

} // namespace

int PointCloudAccel::intersect(const RayRecord* ray, PointCloudHit& out, int idBase) const
{
    if (count <= 0 || !disks) return 0;
    RayRecord copy = *ray;
    // The caller's tmin is replaced, not combined with it; the single-system tree reads `tmin`, so
    // every query starts at least one radius along the ray.
    copy.tmin = startDistance(*this, copy.direction);
    const int result = tree.intersectRay(&copy, idBase);
    if (!result) return 0;
    // The tree stores the disk's point index in the fourth extra word, and because of the fill
    // order this is the index into `disks`.
    const int index = copy.extraHitWords[3];
    out.t = copy.hitDistance;
    out.position = ZkUtils::Vector(float(copy.origin[0] + copy.direction[0] * copy.hitDistance),
                                   float(copy.origin[1] + copy.direction[1] * copy.hitDistance),
                                   float(copy.origin[2] + copy.direction[2] * copy.hitDistance));
    out.normal = ZkUtils::Vector(hitWordFloat(copy.extraHitWords[0]), hitWordFloat(copy.extraHitWords[1]),
                                 hitWordFloat(copy.extraHitWords[2]));
    out.diskIndex = index;
    out.disk = disks + index;
    return result;
}

int PointCloudAccel::intersectBunch(const RayBunch* rays, HitBunch* hits, int idBase) const
{
    if (count <= 0 || !disks) return 0;
    // The count is capped at the bunch width, so the arrays below, sized to kRayBunchLanes, are
    // never overrun.
    const int lanes = int(std::min<uint32_t>(rays->count, kRayBunchLanes));
    double tmin[kRayBunchLanes];
    uint8_t list[kRayBunchLanes];
    for (int lane = 0; lane < lanes; ++lane) {
        const float dir[3] = {rays->direction[0][lane], rays->direction[1][lane],
                              rays->direction[2][lane]};
        tmin[lane] = startDistance(*this, dir);
        // The lane list is the identity, so the tree's list position i equals the lane, and the
        // tree's tmax[i] reads this lane's far bound.
        list[lane] = uint8_t(lane);
    }
    uint64_t hitLanes = 0;
    const int result = tree.intersectBunch(rays, hits, tmin, rays->farBound, list, lanes, idBase,
                                           &hitLanes);
    // Returns 0 when no lane was hit, and also when the no-hit flag is still set after the query.
    if (!result || hits->noHit) return 0;
    for (int lane = 0; lane < lanes; ++lane) {
        // Only lanes that this query hit are rewritten; lanes carrying hits from earlier queries
        // keep their words.
        if (!(hitLanes >> lane & 1)) continue;
        hits->hitIndex[lane] = hits->extraHitWords[3][lane];
        hits->extraHitWords[0][lane] = hits->extraHitWords[3][lane];
    }
    return 1;
}

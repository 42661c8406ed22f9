/*
 * Builds a point-cloud accelerator either from a flat square of disks or from the finest point
 * level of a wavy grid mesh, then fires rays at it. Single rays are checked for hit distance,
 * position, normal and disk index. Bunches of rays are checked lane by lane against single rays
 * cast the same way. The last test covers build, rebuild and release, memory accounting, null and
 * empty input, and the voxel freeing its level state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "foundation/threads/threads.h"
#include "tests/meshfile/grid_meshes.h"
#include "meshfile/pointclouds/pointcloud.h"
#include "meshfile/pointclouds/pointcloud_accel.h"

using ZkUtils::Vector;

namespace {

// A level of disks on the plane z = 0: n x n disks one unit apart, radius
// 0.75, facing +z.
std::vector<PointDisk> planeDisks(int n)
{
    // Disk (i, j) sits at (i, j, 0) and gets j*n+i as its last value, its own place in the vector.
    // For n = 20 the disks cover x and y from -0.75 to 19.75.
    std::vector<PointDisk> disks;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            disks.push_back(PointDisk{Vector(0, 0, 1), Vector(float(i), float(j), 0.0f), 0.75f,
                                      j * n + i});
    return disks;
}

// The direction is not normalised. The tests read t in units of the direction's length: from z = 5
// with dz = -2 the plane is reached at t = 5/2 = 2.5.
RayRecord rayFrom(double x, double y, double z, float dx, float dy, float dz)
{
    RayRecord r;
    r.origin[0] = x, r.origin[1] = y, r.origin[2] = z;
    r.direction[0] = dx, r.direction[1] = dy, r.direction[2] = dz;
    r.tmin = 0.0;
    // A far bound large enough that only the level limits the hit.
    r.tmax = 1e30;
    return r;
}

float distance(const Vector& a, const Vector& b) { return ZkUtils::length(a - b); }

TEST(PointCloudAccel, RaysHitTheDisksOfALevel)
{
    const std::vector<PointDisk> disks = planeDisks(20);
    PointLevelState state;
    ASSERT_EQ(buildPointCloudAccel(&state, int(disks.size()), disks.data(), nullptr, nullptr, 42), 1);
    ASSERT_NE(state.accelerator, nullptr);
    const PointCloudAccel& accel = *state.accelerator;

    RayRecord ray = rayFrom(3.2, 4.1, 5.0, 0.0f, 0.0f, -2.0f);
    const RayRecord before = ray;
    PointCloudHit hit;
    ASSERT_EQ(accel.intersect(&ray, hit, 0), 1);
    EXPECT_DOUBLE_EQ(hit.t, 2.5);
    EXPECT_FLOAT_EQ(hit.position.x, 3.2f);
    EXPECT_FLOAT_EQ(hit.position.y, 4.1f);
    EXPECT_FLOAT_EQ(hit.position.z, 0.0f);
    EXPECT_EQ(hit.normal, Vector(0, 0, 1));
    // The hit disk must be an element of the caller's array, not a copy. Its centre is checked
    // against the hit point below: (3.2, 4.1) is about 0.22 from the centre at (3, 4).
    ASSERT_GE(hit.diskIndex, 0);
    EXPECT_EQ(hit.disk, &disks[size_t(hit.diskIndex)]);
    EXPECT_LE(distance(hit.disk->centre, hit.position), 0.75f);
    EXPECT_EQ(std::memcmp(&ray, &before, sizeof ray), 0);  // the caller's ray is unchanged

    // Off the level: a miss.
    RayRecord away = rayFrom(-5.0, -5.0, 5.0, 0.0f, 0.0f, -1.0f);
    // The nearest disk centre, (0, 0), is about 7.07 from (-5, -5) in the plane, far beyond the
    // 0.75 radius.
    EXPECT_EQ(accel.intersect(&away, hit, 0), 0);
}

TEST(PointCloudAccel, ARayLeavingADiskSkipsOneRadius)
{
    const std::vector<PointDisk> disks = planeDisks(5);
    PointLevelState state;
    buildPointCloudAccel(&state, int(disks.size()), disks.data(), nullptr, nullptr, 1);
    PointCloudHit hit;
    // Starting on a disk centre, or within one radius above the plane: the
    // level's own disks are not hit.
    RayRecord onDisk = rayFrom(2.0, 2.0, 0.0, 0.0f, 0.0f, -1.0f);
    EXPECT_EQ(state.accelerator->intersect(&onDisk, hit, 0), 0);
    // With dz = -4 the plane lies at t = 0.125, but the origin is within one radius (0.75) of it,
    // so nothing is hit.
    RayRecord near = rayFrom(2.0, 2.0, 0.5, 0.0f, 0.0f, -4.0f);
    EXPECT_EQ(state.accelerator->intersect(&near, hit, 0), 0);
    // From z = 1, beyond one radius, the plane is at t = 1/4.
    RayRecord beyond = rayFrom(2.0, 2.0, 1.0, 0.0f, 0.0f, -4.0f);
    ASSERT_EQ(state.accelerator->intersect(&beyond, hit, 0), 1);
    EXPECT_DOUBLE_EQ(hit.t, 0.25);
}

TEST(PointCloudAccel, BunchAgreesWithSingleRays)
{
    const std::vector<PointDisk> disks = planeDisks(12);
    ZkUtils::ThreadManager* threads = createThreadManager();
    PointLevelState state;
    buildPointCloudAccel(&state, int(disks.size()), disks.data(), nullptr, threads, 5);
    const PointCloudAccel& accel = *state.accelerator;

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 14.0f);
    RayBunch bunch;
    bunch.count = 40;
    HitBunch hits;
    hits.clear();
    std::vector<RayRecord> rays;
    for (int lane = 0; lane < 40; ++lane) {
        // Origins run from -2 to 14, past the disks' reach of -0.75 to 11.75, so some lanes miss
        // at the side. Heights are 3 to 6 with dz = -1, so the plane is at t between about 3 and
        // 6.
        RayRecord r = rayFrom(u(rng), u(rng), 3.0 + lane % 4, u(rng) * 0.05f, u(rng) * 0.05f, -1.0f);
        // A far bound of 1.0 is short of every plane crossing (t of 3 or more), so these lanes
        // cannot hit.
        r.tmax = lane % 5 == 0 ? 1.0 : 1e30;  // some lanes end before the plane
        rays.push_back(r);
        for (int k = 0; k < 3; ++k) {
            bunch.origin[k][lane] = r.origin[k];
            bunch.direction[k][lane] = r.direction[k];
        }
        bunch.farBound[lane] = r.tmax;
        // -1 is set in every used lane.
        bunch.skipId[lane] = -1;
    }
    ASSERT_EQ(accel.intersectBunch(&bunch, &hits, 0), 1);
    EXPECT_EQ(hits.noHit, 0);
    int lanesHit = 0;
    // The bunch has 64 lanes. Only the first 40 are filled, and the rest must report no hit.
    for (int lane = 0; lane < 64; ++lane) {
        if (lane >= 40) {
            EXPECT_EQ(hits.hitFlag[lane], 0);
            continue;
        }
        PointCloudHit hit;
        const int r = accel.intersect(&rays[size_t(lane)], hit, 0);
        ASSERT_EQ(hits.hitFlag[lane], r) << lane;
        if (!r) continue;
        ++lanesHit;
        EXPECT_EQ(hits.hitDistance[lane], hit.t);
        EXPECT_EQ(hits.hitIndex[lane], hit.diskIndex);
        EXPECT_EQ(hits.extraHitWords[0][lane], hit.diskIndex);
        // The bunch reports as its primitive the last argument given to the build, 5.
        EXPECT_EQ(hits.hitPrimitive[lane], reinterpret_cast<const void*>(uintptr_t(5)));
    }
    // Both bounds must hold: lanes that end early or fall off the side are misses, and the rest
    // hit.
    EXPECT_GT(lanesHit, 10);
    EXPECT_LT(lanesHit, 40);

    // Nothing hit: 0, and the no-hit flag stays.
    HitBunch none;
    none.clear();
    // A far bound of 0.5 ends every lane before the plane, which lies at t of 3 or more.
    for (int lane = 0; lane < 40; ++lane) bunch.farBound[lane] = 0.5;
    EXPECT_EQ(accel.intersectBunch(&bunch, &none, 0), 0);
    EXPECT_EQ(none.noHit, 1);
    deleteThreadManager(threads);
}

TEST(PointCloudAccel, BuildReplacesAndReleaseClears)
{
    const std::vector<PointDisk> disks = planeDisks(10);
    MeshVoxel voxel;
    voxel.pointLevelState = new PointLevelState;
    PointLevelState* state = voxel.pointLevelState;
    const uint64_t bare = voxel.getMemUsage();

    releasePointCloudAccel(state);  // nothing to release
    EXPECT_EQ(state->accelerator, nullptr);
    buildPointCloudAccel(state, int(disks.size()), disks.data(), nullptr, nullptr, 1);
    const PointCloudAccel* first = state->accelerator;
    ASSERT_NE(first, nullptr);
    EXPECT_GT(getPointCloudAccelMemUsage(state), 0u);
    EXPECT_EQ(voxel.getMemUsage(), bare + getPointCloudAccelMemUsage(state));
    // A second build replaces the first (the leak checker sees the rest).
    buildPointCloudAccel(state, 4, disks.data(), nullptr, nullptr, 2);
    ASSERT_NE(state->accelerator, nullptr);
    EXPECT_EQ(state->accelerator->count, 4);
    releasePointCloudAccel(state);
    EXPECT_EQ(state->accelerator, nullptr);
    EXPECT_EQ(getPointCloudAccelMemUsage(state), 0u);
    // Releasing twice, or releasing a null state, must be harmless.
    releasePointCloudAccel(state);
    releasePointCloudAccel(nullptr);
    // A null state is refused with 0.
    EXPECT_EQ(buildPointCloudAccel(nullptr, 4, disks.data(), nullptr, nullptr, 2), 0);

    // No disks: an accelerator that misses everything.
    buildPointCloudAccel(state, 0, nullptr, nullptr, nullptr, 3);
    ASSERT_NE(state->accelerator, nullptr);
    RayRecord ray = rayFrom(1.0, 1.0, 1.0, 0.0f, 0.0f, -1.0f);
    PointCloudHit hit;
    EXPECT_EQ(state->accelerator->intersect(&ray, hit, 0), 0);
    // The voxel frees the state with its accelerator.
    buildPointCloudAccel(state, int(disks.size()), disks.data(), nullptr, nullptr, 1);
    voxel.freeChannels();
    EXPECT_EQ(voxel.pointLevelState, nullptr);
}

TEST(PointCloudAccel, LevelsOfAMeshVoxelAreHitWhereTheMeshIs)
{
    MeshVoxel voxel;
    grid::GridSpec spec;
    spec.nx = spec.ny = 16;
    spec.wavy = true;
    grid::buildGrid(voxel, spec);
    makePointCloud(&voxel, 0.5f);
    const int levels = getNumPointLevels(&voxel);
    ASSERT_GT(levels, 1);
    // The disks given to the build come from this one channel of the voxel.
    const MeshChannel* finest = voxel.getChannel(CH_POINT_LEVEL_DISKS);
    ASSERT_NE(finest, nullptr);
    PointLevelState state;
    buildPointCloudAccel(&state, finest->numElements, static_cast<const PointDisk*>(finest->data),
                         nullptr, nullptr, 9);
    // Straight down onto the wavy grid: every hit lies within one disk radius
    // of the surface height there.
    const float r = static_cast<const PointDisk*>(finest->data)[0].radius;
    int hits = 0;
    // 225 rays (i and j from 1 to 15), all inside the 16 by 16 grid, which spans 0 to 16. More
    // than 200 of them must hit.
    for (int i = 1; i < 16; ++i)
        for (int j = 1; j < 16; ++j) {
            const float x = float(i) + 0.3f, y = float(j) + 0.6f;
            RayRecord ray = rayFrom(x, y, 10.0, 0.0f, 0.0f, -1.0f);
            PointCloudHit hit;
            if (!state.accelerator->intersect(&ray, hit, 0)) continue;
            ++hits;
            EXPECT_NEAR(hit.position.z, grid::gridZ(spec, x, y), 2.0f * r);
        }
    EXPECT_GT(hits, 200);
}

} // namespace

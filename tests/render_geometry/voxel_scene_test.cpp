// The host's scene of voxels: voxels placed by their transform keys at the
// rays' times (still, moving, rotating, with velocities, clamped times,
// transforms that cannot be inverted), nearest hits across voxels, and
// normals carried into the world; Embree and brute force alike.
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "platform/renderhost/voxel_geometry.h"
#include "platform/renderhost/voxel_scene.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tests/render_geometry/voxel_channels.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ZkUtils::Vector;
using renderhost::TracerKind;
using testvoxel::VoxelChannels;

TransformKey key(const Matrix& m, double x, double y, double z) {
    TransformKey k;
    // Zeroes every field and any padding before m and the offsets are set.
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.m = m;
    k.offs[0] = x, k.offs[1] = y, k.offs[2] = z;
    return k;
}

Matrix rotationZ(double degrees) {
    // The cosine and sine are computed in double and then rounded to float.
    const float c = float(std::cos(degrees * M_PI / 180.0)), s = float(std::sin(degrees * M_PI / 180.0));
    return Matrix(Vector(c, s, 0), Vector(-s, c, 0), Vector(0, 0, 1));
}

const Matrix I = Matrix::identity();

// The unit square [0, 1]^2 on z = 0, with keys and velocities when given.
void square(MeshVoxel& v, const std::vector<TransformKey>& keys, Vector velocity = Vector(0, 0, 0)) {
    VoxelChannels c;
    c.add<Vector>(CH_VERTICES, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    // perElement 3 stores the six ints as two faces of three indices.
    c.add<int>(CH_FACES, {0, 1, 2, 0, 2, 3}, 3);
    // Velocity and transform channels are added only when given.
    if (velocity != Vector(0, 0, 0)) c.add<Vector>(CH_VELOCITIES, std::vector<Vector>(4, velocity));
    if (!keys.empty()) c.add<TransformKey>(CH_TRANSFORMS, keys);
    c.into(v);
}

// Rays straight down from z = 5 through the given points, at one time.
void downRays(RayBunch& b, HitBunch& h, const std::vector<std::pair<double, double>>& points, float time) {
    // Each ray falls from z = 5, so a hit on the untransformed square lies at distance 5.
    h.clear();
    b.count = uint32_t(points.size());
    for (size_t l = 0; l < points.size(); ++l) {
        b.origin[0][l] = points[l].first;
        b.origin[1][l] = points[l].second;
        b.origin[2][l] = 5.0;
        b.direction[0][l] = b.direction[1][l] = 0.0f;
        b.direction[2][l] = -1.0f;
        b.farBound[l] = 1e30;
        b.time[l] = time;
        // skipId is INT64_MIN on every lane.
        b.skipId[l] = INT64_MIN;
    }
}

renderhost::SceneVoxel sceneVoxel(MeshVoxel& v) {
    const renderhost::VoxelGeometryCounts* c = renderhost::voxelGeometryCounts(v.renderData->geometry);
    // Falls back to a default StaticBox when the geometry reports no counts.
    return {&v, c ? c->bounds : ZkUtils::StaticBox()};
}

TEST(VoxelScene, VoxelsArePlacedByTheirKeysAtTheRayTime) {
    struct Case {
        const char* what;
        std::vector<TransformKey> keys;
        Vector velocity;
        float time;
        std::vector<std::pair<double, double>> in, out;
        double distance;
    };
    const Vector none(0, 0, 0);
    const Matrix scaleZ(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 2));
    const Matrix zero(Vector(0, 0, 0), Vector(0, 0, 0), Vector(0, 0, 0));
    // `in` points must hit and `out` points must miss. For example, "translating, middle" places
    // the square at offset 2 at time 0.5, spanning x 2 to 3, so 2.5 hits and 0.5 misses.
    // "Velocities under moving keys" shifts y by 1 through the keys and x by 0.5 through the
    // velocity, so (1.2, 1.5) hits. "Scaled and raised" puts the square at z = 1, a distance of 4.
    const Case cases[] = {
        {"no keys", {}, none, 0.0f, {{0.5, 0.5}}, {{1.5, 0.5}}, 5.0},
        {"identity keys", {key(I, 0, 0, 0), key(I, 0, 0, 0)}, none, 0.5f, {{0.5, 0.5}}, {{1.5, 0.5}}, 5.0},
        {"still translation", {key(I, 10, 0, 0), key(I, 10, 0, 0)}, none, 0.0f, {{10.5, 0.5}}, {{0.5, 0.5}}, 5.0},
        {"translating, start", {key(I, 0, 0, 0), key(I, 4, 0, 0)}, none, 0.0f, {{0.5, 0.5}}, {{4.5, 0.5}}, 5.0},
        {"translating, middle", {key(I, 0, 0, 0), key(I, 4, 0, 0)}, none, 0.5f, {{2.5, 0.5}}, {{0.5, 0.5}}, 5.0},
        {"translating, end", {key(I, 0, 0, 0), key(I, 4, 0, 0)}, none, 1.0f, {{4.5, 0.5}}, {{2.5, 0.5}}, 5.0},
        {"after the frame: the last key", {key(I, 0, 0, 0), key(I, 4, 0, 0)}, none, 3.0f, {{4.5, 0.5}},
         {{0.5, 0.5}}, 5.0},
        {"rotating, middle", {key(I, 0, 0, 0), key(rotationZ(90), 0, 0, 0)}, none, 0.5f, {{-0.3, 0.9}},
         {{0.9, 0.1}}, 5.0},
        {"rotating, end", {key(I, 0, 0, 0), key(rotationZ(90), 0, 0, 0)}, none, 1.0f, {{-0.5, 0.5}}, {{0.5, 0.5}},
         5.0},
        {"three keys", {key(I, 0, 0, 0), key(I, 2, 0, 0), key(I, 2, 2, 0)}, none, 0.75f, {{2.5, 1.5}},
         {{2.5, 0.5}, {0.5, 0.5}}, 5.0},
        {"velocities under moving keys", {key(I, 0, 0, 0), key(I, 0, 2, 0)}, Vector(1, 0, 0), 0.5f, {{1.2, 1.5}},
         {{0.3, 1.5}, {1.2, 0.5}}, 5.0},
        {"scaled and raised", {key(scaleZ, 0, 0, 1), key(scaleZ, 0, 0, 1)}, none, 0.0f, {{0.5, 0.5}}, {}, 4.0},
        {"singular", {key(zero, 0, 0, 0), key(zero, 0, 0, 0)}, none, 0.0f, {}, {{0.5, 0.5}, {0, 0}}, 0.0},
        {"not a number", {key(I, NAN, 0, 0), key(I, 0, 0, 0)}, none, 0.0f, {}, {{0.5, 0.5}}, 0.0},
    };
    // Every case runs under both tracers.
    for (TracerKind tracer : {TracerKind::Embree, TracerKind::BruteForce}) {
        renderhost::VoxelGeometryFactory factory(tracer);
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + (tracer == TracerKind::Embree ? " (Embree)" : " (brute)");
            MeshVoxel v;
            square(v, c.keys, c.velocity);
            setGeometryFactory(&v, &factory);
            // Acquired as moving over [0, 1], matching the scene's shutter.
            acquireRenderGeometry(&v, nullptr, RENDER_MOVING, 0.0f, 1.0f);
            const renderhost::VoxelScene scene({sceneVoxel(v)}, renderhost::Shutter{0.0f, 1.0f}, tracer);
            std::vector<std::pair<double, double>> points = c.in;
            points.insert(points.end(), c.out.begin(), c.out.end());
            RayBunch b;
            HitBunch h;
            downRays(b, h, points, c.time);
            int hitVoxel[kRayBunchLanes];
            // Lanes that hit nothing keep -1; a hit records the index of the voxel that was hit.
            std::fill(hitVoxel, hitVoxel + kRayBunchLanes, -1);
            scene.traceBunch(b, h, hitVoxel);
            for (size_t l = 0; l < points.size(); ++l) {
                const bool in = l < c.in.size();
                EXPECT_EQ(in, h.hitFlag[l] != 0) << what << ", point " << points[l].first << " " << points[l].second;
                EXPECT_EQ(in ? 0 : -1, hitVoxel[l]) << what;
                if (in) {
                    EXPECT_NEAR(c.distance, h.hitDistance[l], 1e-5) << what;
                }
            }
            // Released per case, so each case builds fresh geometry.
            releaseRenderGeometry(&v);
        }
    }
}

// A point-cloud level of one disk about the origin, facing z.
void diskVoxel(MeshVoxel& v, const std::vector<TransformKey>& keys) {
    VoxelChannels c;
    c.add<TransformKey>(CH_TRANSFORMS, keys);
    testvoxel::pointLevelVoxel(v, {PointDisk{Vector(0, 0, 1), Vector(0, 0, 0), 0.5f, 0}}, c);
}

TEST(VoxelScene, TheNearestPlacedVoxelWinsAndNormalsFollowTheTransform) {
    for (TracerKind tracer : {TracerKind::Embree, TracerKind::BruteForce}) {
        renderhost::VoxelGeometryFactory factory(tracer);
        // Doubles x, so the raised square spans x from 0 to 2.
        const Matrix stretch(Vector(2, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
        MeshVoxel ground, raised, disk;
        square(ground, {});
        // At z = 2, a distance of 3 from the rays' origin.
        square(raised, {key(stretch, 0, 0, 2)});
        // At (5, 0, 3), a distance of 2.
        diskVoxel(disk, {key(I, 5, 0, 3)});
        // Only the squares get the factory.
        for (MeshVoxel* v : {&ground, &raised}) setGeometryFactory(v, &factory);
        for (MeshVoxel* v : {&ground, &raised, &disk}) acquireRenderGeometry(v, nullptr, RENDER_STATIC, 0, 0);
        ZkUtils::StaticBox diskBox(Vector(-0.5f, -0.5f, 0), Vector(0.5f, 0.5f, 0));
        // Either order: the raised square (distance 3) hides the ground; the
        // disk lies over x = 5 only.
        for (bool raisedFirst : {true, false}) {
            std::vector<renderhost::SceneVoxel> voxels = {sceneVoxel(ground), sceneVoxel(raised),
                                                          {&disk, diskBox}};
            // Swapping the order checks that the nearest hit wins regardless of voxel order.
            if (raisedFirst) std::swap(voxels[0], voxels[1]);
            const int raisedIndex = raisedFirst ? 0 : 1, groundIndex = 1 - raisedIndex;
            const renderhost::VoxelScene scene(voxels, renderhost::Shutter{}, tracer);
            RayBunch b;
            HitBunch h;
            // Lane 0 lies over both squares, lane 1 over the stretched one only, lane 2 over the
            // disk, and lane 3 over nothing.
            downRays(b, h, {{0.5, 0.5}, {1.5, 0.5}, {5.2, 0.1}, {0.2, -0.1}}, 0.0f);
            int hitVoxel[kRayBunchLanes];
            std::fill(hitVoxel, hitVoxel + kRayBunchLanes, -1);
            scene.traceBunch(b, h, hitVoxel);
            EXPECT_EQ(raisedIndex, hitVoxel[0]);
            EXPECT_DOUBLE_EQ(3.0, h.hitDistance[0]);
            EXPECT_EQ(raisedIndex, hitVoxel[1]); // stretched to x = 2
            EXPECT_EQ(2, hitVoxel[2]);
            EXPECT_DOUBLE_EQ(2.0, h.hitDistance[2]);
            EXPECT_EQ(-1, hitVoxel[3]);

            // A lane in object space, and a normal back in the world: the
            // stretch along x halves the x part of a normal (up to scale).
            RayBunch object;
            // Lane 1 mapped into the raised square's object space: x 1.5 undoes the stretch to
            // 0.75, and z 5 less the raise of 2 gives 3.
            ASSERT_TRUE(scene.toObject(raisedIndex, b, 1, object));
            EXPECT_DOUBLE_EQ(0.75, object.origin[0][1]);
            EXPECT_DOUBLE_EQ(3.0, object.origin[2][1]);
            // The normal (1, 1, 0) comes back as a multiple of (0.5, 1, 0), so y = 2x.
            const Vector n = scene.normalToWorld(raisedIndex, Vector(1, 1, 0), 0.0f);
            EXPECT_FLOAT_EQ(2.0f * n.x, n.y);
            EXPECT_EQ(0.0f, n.z);
            const Vector same = scene.normalToWorld(groundIndex, Vector(1, 1, 0), 0.0f);
            EXPECT_EQ(Vector(1, 1, 0), same);
            // The object box transformed into the world reaches x = 2 and starts at z = 2.
            const ZkUtils::StaticBox world = scene.worldBounds(raisedIndex);
            EXPECT_NEAR(2.0f, world.pmax.x, 1e-4f);
            EXPECT_NEAR(2.0f, world.pmin.z, 1e-4f);
        }
        for (MeshVoxel* v : {&ground, &raised, &disk}) releaseRenderGeometry(v);
    }
}

TEST(VoxelScene, MovingBoundSamplesTakeAnyKeyCount) {
    const struct {
        int keys, samples;
    } cases[] = {
        {0, 64},       {1, 64},       {2, 64},       {3, 128},      {64, 4032},   {65, 4096},
        {66, 4096},    {33554433, 4096}, {33554434, 4096}, {67108866, 4096}, {INT_MAX, 4096},
    };
    // The table fits 64 samples per interval between keys, bounded to the range 64–4096. For
    // example, 3 keys give 128 and 64 keys give 4032. From 33554433 keys, (keys - 1)·64 no longer
    // fits an int, and the count must still come out at 4096.
    for (const auto& c : cases) EXPECT_EQ(c.samples, renderhost::movingBoundSamples(c.keys)) << c.keys << " keys";
}

} // namespace

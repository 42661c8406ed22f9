/*
 * Tests making, tracing and freeing render geometry for voxels. Each test fills a MeshVoxel from
 * channels, gives it a geometry factory, acquires geometry, traces single rays or ray bunches, and
 * then releases it. The first acquire builds the geometry and returns a positive figure, and later
 * acquires only raise renderUseCount. The release that ends the last use returns that figure and
 * frees the geometry, so every acquire here is paired with a release. Hit ids are offset by the id
 * base given at trace time. Point-level voxels report polar coordinates and an id mixed from the
 * disk record's address.
 */
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "platform/renderhost/voxel_geometry.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tests/render_geometry/voxel_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using ZkUtils::Vector;
using testvoxel::VoxelChannels;

// Two triangles of the unit square on z = 0 and one on z = -1 below it.
VoxelChannels squareMesh() {
    // Faces 0 and 1 split the unit square along its diagonal from (0,0) to (1,1): face 0 where x
    // >= y, face 1 where x <= y. Face 2 is the half where x + y <= 1, one unit lower.
    VoxelChannels c;
    c.add<Vector>(CH_VERTICES, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, -1}, {1, 0, -1}, {0, 1, -1}});
    // The trailing 3 groups the nine indices into three faces; twelve indices give four faces in
    // the next test.
    c.add<int>(CH_FACES, {0, 1, 2, 0, 2, 3, 4, 5, 6}, 3);
    return c;
}

// Starts at height 5 with only the z of the direction set, so a hit on z = 0 lies at distance 5
// and one on z = -1 at distance 6.
RayRecord downRay(double x, double y, float time = 0.0f) {
    RayRecord r;
    r.origin[0] = x;
    r.origin[1] = y;
    r.origin[2] = 5.0;
    r.direction[2] = -1.0f;
    r.time = time;
    return r;
}

// A factory that records which creator ran and forwards to the stand-in's.
struct RecordingFactory : RenderGeometryFactory {
    // The atomic counters let tests check which creator acquire chose, even from several threads.
    renderhost::VoxelGeometryFactory real{renderhost::TracerKind::BruteForce};
    std::atomic<int> statics{0}, movings{0};
    RenderGeometry* createStaticGeometry(const void* d, int kind, const MeshVoxel& v) override {
        ++statics;
        return real.createStaticGeometry(d, kind, v);
    }
    RenderGeometry* createMovingGeometry(const void* d, float t0, float t1, int kind, const MeshVoxel& v) override {
        ++movings;
        return real.createMovingGeometry(d, t0, t1, kind, v);
    }
};

TEST(VoxelRenderGeometry, MeshAcquireTraceRelease) {
    RecordingFactory factory;
    MeshVoxel v;
    squareMesh().into(v);
    setGeometryFactory(&v, &factory);

    // The first acquire builds the geometry through the factory; the second only counts a use and
    // returns 0.
    const int32_t held = acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0);
    EXPECT_GT(held, 0);
    EXPECT_EQ(0, acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0)); // only counts
    EXPECT_EQ(2, v.renderUseCount);
    EXPECT_EQ(1, factory.statics);
    ASSERT_NE(nullptr, v.renderData->geometry);
    // A faceCount of 3 shows every face reached the built geometry.
    EXPECT_EQ(3, renderhost::voxelGeometryCounts(v.renderData->geometry)->faceCount);

    // (0.25, 0.75) has x < y, so it is over face 1, and it also lies on face 2's edge x + y = 1.
    // The nearer hit is face 1 at distance 5.
    RayRecord r = downRay(0.25, 0.75);
    ASSERT_NE(0, intersectVoxelRay(&v, &r, 1000));
    EXPECT_DOUBLE_EQ(5.0, r.hitDistance);
    EXPECT_EQ(1001, r.hitId); // face 1, numbered from the id base

    // The ray's skip id (in the same numbering) passes face 1 to the one below.
    RayRecord skip = downRay(0.25, 0.75);
    // Skipping 1001 passes over face 1, so the ray goes on to face 2 at distance 6 and id 1000 +
    // 2.
    skip.skipId = 1001;
    ASSERT_NE(0, intersectVoxelRay(&v, &skip, 1000));
    EXPECT_DOUBLE_EQ(6.0, skip.hitDistance);
    EXPECT_EQ(1002, skip.hitId);

    // A bunch answers as single rays do, lane by lane.
    RayBunch bunch;
    HitBunch hits;
    hits.clear();
    bunch.count = 3;
    // Lane 0 is over face 1 (id 1001), lane 1 at (0.75, 0.25) has x > y and hits face 0 (id 1000),
    // and lane 2 at (2, 2) lies outside the square.
    const double xs[3] = {0.25, 0.75, 2.0}, ys[3] = {0.75, 0.25, 2.0};
    for (int i = 0; i < 3; ++i) {
        bunch.origin[0][i] = xs[i];
        bunch.origin[1][i] = ys[i];
        bunch.origin[2][i] = 5.0;
        bunch.direction[0][i] = bunch.direction[1][i] = 0.0f;
        bunch.direction[2][i] = -1.0f;
        bunch.farBound[i] = 1e30;
        bunch.time[i] = 0.0f;
        // -1 names no face, since ids here start at the id base 1000.
        bunch.skipId[i] = -1;
    }
    intersectVoxelRayBunch(&v, &bunch, &hits, 1000);
    EXPECT_EQ(1001, hits.hitId[0]);
    EXPECT_EQ(1000, hits.hitId[1]);
    EXPECT_FALSE(hits.hitFlag[2]);
    EXPECT_EQ(-1, bunch.skipId[0]); // the caller's skip ids are left as they were

    // Two acquires need two releases. Only the last one returns the acquire's figure and frees the
    // geometry.
    EXPECT_EQ(0, releaseRenderGeometry(&v));
    EXPECT_EQ(held, releaseRenderGeometry(&v));
    EXPECT_EQ(nullptr, v.renderData->geometry);
    EXPECT_EQ(0, releaseRenderGeometry(&v)); // no use left: nothing counted
    EXPECT_EQ(0, v.renderUseCount);
    RayRecord after = downRay(0.25, 0.75);
    // Once the geometry is freed, a trace reports no hit.
    EXPECT_EQ(0, intersectVoxelRay(&v, &after, 0));
}

TEST(VoxelRenderGeometry, FaceIndicesAreCheckedAgainstTheVoxel) {
    renderhost::VoxelGeometryFactory factory(renderhost::TracerKind::BruteForce);
    MeshVoxel v;
    VoxelChannels c;
    c.add<Vector>(CH_VERTICES, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {NAN, 0, 0}});
    // Face 1 names vertex 7 of 5, face 2 a vertex that is not a number.
    c.add<int>(CH_FACES, {0, 1, 2, 0, 2, 7, 0, 2, 4, 0, 2, 3}, 3);
    // The test expects all four faces to be counted as primitives and the two bad ones as left
    // out.
    c.into(v);
    setGeometryFactory(&v, &factory);
    acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0);
    const renderhost::VoxelGeometryCounts* counts = renderhost::voxelGeometryCounts(v.renderData->geometry);
    ASSERT_NE(nullptr, counts);
    EXPECT_EQ(4, counts->primitives);
    EXPECT_EQ(2, counts->leftOut);
    RayRecord r = downRay(0.25, 0.75);
    ASSERT_NE(0, intersectVoxelRay(&v, &r, 0));
    // The ray hits face 3 (0, 2, 3) with id base 0, so it reports id 3. Faces keep their index
    // even when earlier faces are dropped.
    EXPECT_EQ(3, r.hitId);
    releaseRenderGeometry(&v);
}

TEST(VoxelRenderGeometry, MovingMeshFollowsItsVelocities) {
    RecordingFactory factory;
    MeshVoxel v;
    VoxelChannels c = squareMesh();
    // One velocity per vertex, all (2, 0, 0), so between times 0 and 1 the whole mesh moves 2 in
    // x.
    c.add<Vector>(CH_VELOCITIES, std::vector<Vector>(7, Vector(2, 0, 0)));
    c.into(v);
    setGeometryFactory(&v, &factory);
    ASSERT_GT(acquireRenderGeometry(&v, nullptr, RENDER_MOVING, 0.0f, 1.0f), 0);
    EXPECT_EQ(1, factory.movings);
    // At time 1 the square lies over x in [2, 3].
    for (float time : {0.0f, 0.5f, 1.0f}) {
        // At time t the square covers x in [2t, 1 + 2t]. The hit ray at 0.5 + 2t stays inside it,
        // and the miss ray one unit to the left stays outside.
        RayRecord hit = downRay(0.5 + 2.0 * time, 0.75, time);
        EXPECT_NE(0, intersectVoxelRay(&v, &hit, 0)) << time;
        RayRecord miss = downRay(0.5 + 2.0 * time - 1.0, 0.75, time);
        EXPECT_EQ(0, intersectVoxelRay(&v, &miss, 0)) << time;
    }
    releaseRenderGeometry(&v);

    // Zero velocities (a NaN counts as zero) or none: static geometry.
    for (bool withChannel : {true, false}) {
        RecordingFactory still;
        MeshVoxel w;
        VoxelChannels d = squareMesh();
        // Velocities of 0, NaN and -0 count as no motion, so a RENDER_MOVING acquire still takes
        // the static creator.
        if (withChannel) d.add<Vector>(CH_VELOCITIES, std::vector<Vector>(7, Vector(0, NAN, -0.0f)));
        d.into(w);
        setGeometryFactory(&w, &still);
        acquireRenderGeometry(&w, nullptr, RENDER_MOVING, 0.0f, 1.0f);
        EXPECT_EQ(1, still.statics);
        EXPECT_EQ(0, still.movings);
        releaseRenderGeometry(&w);
    }
}

TEST(VoxelRenderGeometry, NoGeometryWithoutKindFactoryOrKnownMotion) {
    RecordingFactory factory;
    MeshVoxel v;
    squareMesh().into(v);
    setGeometryFactory(&v, &factory);
    // The test expects motion kind 3 to make no geometry. The use is still counted, and its
    // release returns 0.
    EXPECT_EQ(0, acquireRenderGeometry(&v, nullptr, 3, 0, 1));
    EXPECT_EQ(1, v.renderUseCount);
    EXPECT_EQ(nullptr, v.renderData->geometry);
    EXPECT_EQ(0, releaseRenderGeometry(&v));

    MeshVoxel none; // no factory
    squareMesh().into(none);
    // Without a factory, acquire returns 0 and tracing finds nothing. The release still undoes the
    // counted use.
    EXPECT_EQ(0, acquireRenderGeometry(&none, nullptr, RENDER_STATIC, 0, 0));
    RayRecord r = downRay(0.5, 0.5);
    EXPECT_EQ(0, intersectVoxelRay(&none, &r, 0));
    releaseRenderGeometry(&none);
}

TEST(VoxelRenderGeometry, HairAndParticleGeometryIsMadeAndReleased) {
    renderhost::VoxelGeometryFactory factory(renderhost::TracerKind::BruteForce);
    MeshVoxel hair;
    VoxelChannels h;
    // The third strand holds a point that is not a number: left out, so that
    // it reaches no bound.
    h.add<Vector>(CH_HAIR_VERTICES, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {NAN, 0, 0}, {1, 2, 0}});
    // Strand lengths 3, 2 and 2 split the seven points into strands 0..2, 3..4 and 5..6; the last
    // one holds the NaN point.
    h.add<int>(CH_HAIR_STRANDS, {3, 2, 2});
    h.add<float>(CH_HAIR_WIDTHS, std::vector<float>(7, 0.2f));
    h.add<Vector>(CH_MAP_VERTICES + 1, std::vector<Vector>(7, Vector(1, 2, 3)));
    h.add<Vector>(CH_HAIR_VELOCITIES, std::vector<Vector>(7, Vector(0, 0, 1)));
    h.into(hair);
    setGeometryFactory(&hair, &factory);
    for (int motion : {RENDER_STATIC, RENDER_MOVING}) {
        ASSERT_GT(acquireRenderGeometry(&hair, nullptr, motion, 0.0f, 1.0f), 0) << motion;
        const renderhost::VoxelGeometryCounts* counts = renderhost::voxelGeometryCounts(hair.renderData->geometry);
        EXPECT_EQ(3, counts->primitives);
        EXPECT_EQ(1, counts->leftOut);
        EXPECT_TRUE(std::isfinite(counts->bounds.pmin.x) && std::isfinite(counts->bounds.pmax.x));
        // -0.1 is the strand along y = 0 less half its 0.2 width.
        EXPECT_EQ(-0.1f, counts->bounds.pmin.y);
        EXPECT_EQ(0, hair.renderData->hairData[0].mapValues.count); // hair geometry never takes map values
        // (1.5, 0) lies over the first strand's second segment, from (1, 0) to (2, 0).
        RayRecord r = downRay(1.5, 0.0);
        EXPECT_NE(0, intersectVoxelRay(&hair, &r, 0)) << motion;
        // In each turn the single acquire is the only use, so its release is the last and returns
        // a positive figure.
        EXPECT_GT(releaseRenderGeometry(&hair), 0);
    }

    MeshVoxel particles;
    VoxelChannels p;
    // The third particle's infinite z leaves it out, as the leftOut count of 1 checks.
    p.add<Vector>(CH_PARTICLE_POSITIONS, {{0, 0, 0}, {3, 0, 0}, {6, 0, INFINITY}});
    p.add<float>(CH_PARTICLE_WIDTHS, {0.5f, 0.5f, 0.5f});
    // Map ids 5 and then 1 are added, so taking id 1's data shows the choice goes by id, not by
    // the order added.
    p.add<Vector>(CH_MAP_VERTICES + 5, std::vector<Vector>(3, Vector(5, 5, 5)));
    p.add<Vector>(CH_MAP_VERTICES + 1, std::vector<Vector>(3, Vector(1, 1, 1)));
    p.into(particles);
    particles.particleTag = 7;
    setGeometryFactory(&particles, &factory);
    ASSERT_GT(acquireRenderGeometry(&particles, nullptr, RENDER_STATIC, 0, 0), 0);
    const ParticleRenderData& pd = particles.renderData->particleData[0];
    EXPECT_EQ(particles.getChannel(CH_MAP_VERTICES + 1)->data, pd.mapValues.data); // the smallest map id
    EXPECT_EQ(7, pd.tag);
    EXPECT_EQ(1, renderhost::voxelGeometryCounts(particles.renderData->geometry)->leftOut);
    // x = 3 meets the second particle, whose width 0.5 acts as its radius here: 5 - 0.5 = 4.5. Its
    // id is base 10 plus index 1.
    RayRecord r = downRay(3.0, 0.0);
    ASSERT_NE(0, intersectVoxelRay(&particles, &r, 10));
    EXPECT_DOUBLE_EQ(4.5, r.hitDistance);
    EXPECT_EQ(11, r.hitId);
    EXPECT_GT(releaseRenderGeometry(&particles), 0);
}

// ---------------------------------------------------------------- point clouds

using testvoxel::pointLevelVoxel;

TEST(VoxelRenderGeometry, PointCloudLevelHitsInPolarCoordinates) {
    MeshVoxel v;
    pointLevelVoxel(v, {PointDisk{Vector(0, 0, 1), Vector(0, 0, 0), 1.0f, 0},
                        PointDisk{Vector(0, 1, 0), Vector(5, 0, 0), 1.0f, 1}});
    ASSERT_GT(acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0), 0);
    // As with meshes, a second acquire only counts a use.
    EXPECT_EQ(0, acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0));

    struct Case {
        double x, y, z;
        float dx, dy, dz;
        // angle and distance are the expected first two barycentrics. axis is the expected third,
        // 1 or -1 by the disk's reference axis.
        float angle, distance, axis;
    };
    const float quarter = float(M_PI / 2);
    const Case cases[] = {
        // Disk 0 faces z; its reference axis is n x y = (-1, 0, 0).
        {-0.5, 0, 5, 0, 0, -1, 0.0f, 0.5f, 1.0f},
        {0, 0.5, 5, 0, 0, -1, -quarter, 0.5f, 1.0f},
        {0, 0, 5, 0, 0, -1, 0.0f, 0.0f, 1.0f}, // the centre: angle 0, not NaN
        // Disk 1 faces y: the x axis, third barycentric -1.
        {5.5, 5, 0, 0, -1, 0, 0.0f, 0.5f, -1.0f},
        {5, 5, 0.5, 0, -1, 0, -quarter, 0.5f, -1.0f},
    };
    for (const Case& c : cases) {
        // A negative base checks that its sign survives the shift into the id.
        for (int idBase : {3, -3}) {
            RayRecord r;
            r.origin[0] = c.x, r.origin[1] = c.y, r.origin[2] = c.z;
            r.direction[0] = c.dx, r.direction[1] = c.dy, r.direction[2] = c.dz;
            ASSERT_NE(0, intersectVoxelRay(&v, &r, idBase)) << c.x << " " << c.y;
            EXPECT_NEAR(c.angle, r.barycentrics[0], 1e-5f) << c.x << " " << c.y << " " << c.z;
            EXPECT_NEAR(c.distance, r.barycentrics[1], 1e-5f);
            EXPECT_EQ(c.axis, r.barycentrics[2]);
            // extraHitWords[0] carries the index of the disk that was hit.
            const int disk = r.extraHitWords[0];
            const PointDisk* record = static_cast<const PointDisk*>(v.getChannel(CH_POINT_LEVEL_DISKS)->data) + disk;
            // The id base, sign-extended to 64 bits, is shifted left 16 and XORed with the disk
            // record's address. Base 3 gives 3 << 16 = 196608 before the XOR, and base -3 sets
            // every high bit.
            const uint64_t want = (uint64_t(int64_t(idBase)) << 16) ^ uint64_t(reinterpret_cast<uintptr_t>(record));
            EXPECT_EQ(int64_t(want), r.hitId);

            // A bunch lane at the same place reports the same coordinates.
            RayBunch b;
            HitBunch h;
            h.clear();
            b.count = 1;
            for (int k = 0; k < 3; ++k) {
                b.origin[k][0] = r.origin[k];
                b.direction[k][0] = r.direction[k];
            }
            b.farBound[0] = 1e30;
            b.time[0] = 0;
            b.skipId[0] = -1;
            intersectVoxelRayBunch(&v, &b, &h, idBase);
            ASSERT_TRUE(h.hitFlag[0]);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.barycentrics[k], h.barycentrics[k][0], 1e-5f);
        }
    }
    EXPECT_EQ(0, releaseRenderGeometry(&v));
    // The second release ends the last use and frees the point-level accelerator.
    EXPECT_GT(releaseRenderGeometry(&v), 0);
    EXPECT_EQ(nullptr, v.pointLevelState->accelerator);
}

TEST(VoxelRenderGeometry, PointCloudCountsPairWithoutALevelState) {
    MeshVoxel v;
    pointLevelVoxel(v, {PointDisk{Vector(0, 0, 1), Vector(0, 0, 0), 1.0f, 0}});
    // A release with no acquire counts nothing.
    EXPECT_EQ(0, releaseRenderGeometry(&v));
    EXPECT_EQ(0, v.renderUseCount);
    // Without a level state, acquire counts no use and reports nothing. The releases that follow
    // keep renderUseCount at 0 and do not take it below.
    delete v.pointLevelState;
    v.pointLevelState = nullptr;
    EXPECT_EQ(0, acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0));
    EXPECT_EQ(0, releaseRenderGeometry(&v));
    EXPECT_EQ(0, releaseRenderGeometry(&v));
    EXPECT_EQ(0, v.renderUseCount);
}

// Eight threads acquire, trace and release the same voxels; the memory figure
// is read while the geometry is held.
// Displaced grids stay bounded: a face with a vertex far away (up to the
// edge of float range) would ask for
// grids beyond any memory, and is cut coarser to fit the voxel's bound or
// what is left of the picture's budget; faces within the bounds are cut as
// the settings ask, whatever the bounds. Every case still draws the square.
TEST(VoxelRenderGeometry, DisplacedGridsFitTheVoxelAndPictureBounds) {
    struct Drawn {
        int64_t bytes;
        bool hit;
    };
    // Builds an Embree-traced mesh displaced by 0.01 and cut into 0.02 segments. It has the square
    // plus a third face from vertices 1 and 2 to vertex 4 at farX. voxelBound caps this voxel's
    // triangles and picture is the shared budget (null for none). Returns acquire's figure and
    // whether the square is still hit.
    auto draw = [](float farX, int64_t voxelBound, renderhost::DisplacementBudget* picture) {
        renderhost::DisplacementSettings s;
        s.kind = renderhost::DisplacementKind::Constant;
        s.amplitude = 0.01f;
        s.segmentLength = 0.02f;
        s.voxelTriangles = voxelBound;
        s.picture = picture;
        renderhost::VoxelGeometryFactory factory(renderhost::TracerKind::Embree, s);
        VoxelChannels c;
        c.add<Vector>(CH_VERTICES, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {farX, 0.5f, -1}});
        c.add<int>(CH_FACES, {0, 1, 2, 0, 2, 3, 1, 4, 2}, 3);
        MeshVoxel v;
        c.into(v);
        setGeometryFactory(&v, &factory);
        const int64_t bytes = acquireRenderGeometry(&v, nullptr, RENDER_STATIC, 0, 0);
        RayRecord r = downRay(0.25, 0.75);
        // The 0.05 tolerance allows for the 0.01 displacement of the surface at distance 5.
        const bool hit = intersectVoxelRay(&v, &r, 0) && std::fabs(r.hitDistance - 5.0) < 0.05;
        releaseRenderGeometry(&v);
        return Drawn{bytes, hit};
    };
    const int64_t big = int64_t(1) << 22;
    const Drawn honest = draw(2.0f, big, nullptr);
    renderhost::DisplacementBudget plenty(int64_t(1) << 24);
    const Drawn honestInPicture = draw(2.0f, big, &plenty);
    // Vertex 4 at x = 2 keeps every face within bounds, so a roomy picture budget must give the
    // same figure as none.
    EXPECT_EQ(honest.bytes, honestInPicture.bytes);
    EXPECT_TRUE(honest.hit);
    EXPECT_TRUE(honestInPicture.hit);

    // A budget of 0 is already spent; 1 << 14 leaves a little.
    renderhost::DisplacementBudget spent(0);
    renderhost::DisplacementBudget some(int64_t(1) << 14);
    const struct {
        int64_t voxelBound;
        renderhost::DisplacementBudget* picture;
        int64_t maxBytes;
    } bounded[] = {
        {int64_t(1) << 16, nullptr, int64_t(64) << 20},
        {big, &some, int64_t(16) << 20},
        {big, &spent, int64_t(1) << 20},
    };
    // Far, and so far that an edge's squared length is beyond float range.
    for (const float farX : {1e6f, 1e25f, 3e38f})
        for (const auto& b : bounded) {
            // Each far case must stay under its byte ceiling, still build some geometry, and still
            // draw the square.
            const Drawn far = draw(farX, b.voxelBound, b.picture);
            EXPECT_LT(far.bytes, b.maxBytes) << farX << " " << b.voxelBound;
            EXPECT_GT(far.bytes, 0);
            EXPECT_TRUE(far.hit) << farX << " " << b.voxelBound;
        }
}

TEST(VoxelRenderGeometryThreads, AcquireAndReleaseTheSameVoxels) {
    renderhost::VoxelGeometryFactory factory(renderhost::TracerKind::BruteForce);
    constexpr int kVoxels = 4;
    MeshVoxel meshes[kVoxels];
    MeshVoxel levels[kVoxels];
    for (int i = 0; i < kVoxels; ++i) {
        squareMesh().into(meshes[i]);
        setGeometryFactory(&meshes[i], &factory);
        pointLevelVoxel(levels[i], {PointDisk{Vector(0, 0, 1), Vector(0.5f, 0.5f, 0), 1.0f, 0}});
    }
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // An odd round + t takes a mesh voxel and an even one a point-level voxel. The
                // different index formulas make threads meet on the same voxels in changing pairs.
                MeshVoxel* v = (round + t) % 2 ? &meshes[(round + t) % kVoxels] : &levels[(round * 3 + t) % kVoxels];
                acquireRenderGeometry(v, nullptr, RENDER_STATIC, 0, 0);
                // (0.5, 0.6) has x < y, so it is over mesh face 1. It is also 0.1 from the disk
                // centre (0.5, 0.5), inside radius 1.
                RayRecord r = downRay(0.5, 0.6);
                if (!intersectVoxelRay(v, &r, 0)) ++misses;
                releaseRenderGeometry(v);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, misses);
    // Every acquire met its release, so each use count is back to 0 and each geometry and
    // accelerator is freed.
    for (int i = 0; i < kVoxels; ++i) {
        EXPECT_EQ(0, meshes[i].renderUseCount);
        EXPECT_EQ(nullptr, meshes[i].renderData->geometry);
        EXPECT_EQ(0, levels[i].renderUseCount);
        EXPECT_EQ(nullptr, levels[i].pointLevelState->accelerator);
    }
}

} // namespace

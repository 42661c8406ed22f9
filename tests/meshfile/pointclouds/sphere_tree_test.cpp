/*
 * Tests SDSphereTree, a ray-intersection tree over sets of spheres and disks, mostly by comparing
 * it with bruteForce, a direct loop over every sphere. Random sets of three kinds (tags 0, 1 and
 * 2, the last being disks that need normals) are added with addParticleSystem and built with
 * buildTree, with or without a thread manager. The tree is then queried through intersectRay with
 * a RayRecord, or intersectBunch with a RayBunch and HitBunch. Further tests cover agreement
 * between threaded and single-threaded builds, a failing allocation during a threaded build,
 * degenerate input, several sets with their ids and second segment, cancellation and progress
 * reports, deep trees, split bounds and freeing memory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include "foundation/threads/recording_progress.h"
#include "foundation/threads/threads.h"
#include "meshfile/pointclouds/sphere_tree.h"
#include "tests/failing_allocations.h"

using ZkUtils::SDSphereTree;
using ZkUtils::Vector;

namespace {

// A set of spheres (or disks) with random centres in [0, 10]^3.
void fillRandom(ParticleRenderData& set, int kind, int count, unsigned seed, float rmin, float rmax)
{
    // A fixed seed makes each set, and so each test, repeatable.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 10.0f), rad(rmin, rmax), unit(-1.0f, 1.0f);
    set.tag = kind;
    set.positions.allocate(count);
    set.radii.allocate(count);
    set.normals.allocate(count);
    for (int i = 0; i < count; ++i) {
        set.positions.data[i] = Vector(pos(rng), pos(rng), pos(rng));
        set.radii.data[i] = rad(rng);
        Vector n(unit(rng), unit(rng), unit(rng));
        const float len = ZkUtils::length(n);
        // A random vector of length 1e-3 or less falls back to +z, so the division stays finite
        // and every normal is a unit vector.
        set.normals.data[i] = len > 1e-3f ? n * (1.0f / len) : Vector(0.0f, 0.0f, 1.0f);
    }
}

// toRecord copies the double origin and float direction into a RayRecord.
struct Ray {
    double o[3];
    float d[3];
};

Ray randomRay(std::mt19937& rng)
{
    std::uniform_real_distribution<float> pos(-2.0f, 12.0f), unit(-1.0f, 1.0f);
    Ray r;
    for (int k = 0; k < 3; ++k) r.o[k] = pos(rng);
    Vector target(pos(rng), pos(rng), pos(rng));
    // The direction is the full vector to a random target, not normalised, so t = 1 reaches the
    // target and distances are in units of its length.
    r.d[0] = float(target.x - r.o[0]);
    r.d[1] = float(target.y - r.o[1]);
    r.d[2] = float(target.z - r.o[2]);
    return r;
}

// The default tmax of 1e30 leaves the ray in effect unbounded.
RayRecord toRecord(const Ray& r, double tmin = 0.0, double tmax = 1e30)
{
    RayRecord rec;
    for (int k = 0; k < 3; ++k) {
        rec.origin[k] = r.o[k];
        rec.direction[k] = r.d[k];
    }
    rec.tmin = tmin;
    rec.tmax = tmax;
    return rec;
}

// Nearest hit over every sphere of one set, written from the definitions of
// the three kinds (own sphere: the one whose point index is `skip`).
struct BruteHit {
    double t = 1e300;
    int index = -1;
};

BruteHit bruteForce(const ParticleRenderData& set, const Ray& ray, double tmin, double tmax, int skip = -1)
{
    BruteHit best;
    const double d[3] = {ray.d[0], ray.d[1], ray.d[2]};
    for (int i = 0; i < set.positions.count; ++i) {
        const float r = set.radii.data[i];
        const Vector& c = set.positions.data[i];
        // Spheres with a NaN or infinite radius, a radius below 1e-15, or a non-finite centre are
        // left out, as the tree must leave them out; !(r >= 1e-15) also rejects a NaN radius.
        if (!std::isfinite(r) || !(r >= 1e-15f) || !std::isfinite(c.x) || !std::isfinite(c.y) ||
            !std::isfinite(c.z))
            continue;
        const double oc[3] = {c.x - ray.o[0], c.y - ray.o[1], c.z - ray.o[2]};
        double t = -1.0;
        bool hit = false;
        // Kind 2, a disk: the hit is where the ray meets the disk's plane, if that point lies
        // within r of the centre; rays within 1e-6 of parallel never hit.
        if (set.tag == 2) {
            const Vector& n = set.normals.data[i];
            const double nd = n.x * d[0] + n.y * d[1] + n.z * d[2];
            if (std::fabs(nd) < 1e-6) continue;
            t = (n.x * oc[0] + n.y * oc[1] + n.z * oc[2]) / nd;
            double q2 = 0.0;
            for (int k = 0; k < 3; ++k) q2 += (t * d[k] - oc[k]) * (t * d[k] - oc[k]);
            // |t·d − oc| is the distance from the plane point to the centre.
            hit = t >= tmin && t < tmax && q2 <= double(r) * r;
        } else {
            // |o + t·d − c| = r becomes a·t² − 2b·t + cc = 0 with b = oc·d, so the roots are (b ±
            // √(b² − a·cc))/a.
            const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            const double b = oc[0] * d[0] + oc[1] * d[1] + oc[2] * d[2];
            const double cc = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - double(r) * r;
            const double disc = b * b - a * cc;
            if (disc < 0.0) continue;
            if (set.tag == 1) {
                // Kind 1 hits at the ray's closest approach to the centre, t = b/a, whenever the
                // ray passes within r.
                t = b / a;
                hit = t >= tmin && t < tmax;
            } else {
                const double entry = (b - std::sqrt(disc)) / a, exit = (b + std::sqrt(disc)) / a;
                // On the skipped sphere only leaving counts: its exit, and only when the centre is
                // not behind the origin (b ≥ 0).
                if (i == skip) {
                    t = exit;
                    hit = b >= 0.0 && exit > tmin && exit < tmax;
                } else if (entry >= tmin && entry < tmax) {
                    t = entry, hit = true;
                } else if (entry < tmin) {
                    // Origin inside the sphere (entry before tmin): the exit is the hit, strictly
                    // past tmin.
                    t = exit, hit = exit > tmin && exit < tmax;
                }
            }
        }
        // A strict < keeps the lowest index among exact ties.
        if (hit && t < best.t) best.t = t, best.index = i;
    }
    return best;
}

// Builds over one set and compares every ray with the brute-force loop.
void expectMatchesBruteForce(const ParticleRenderData& set, ZkUtils::ThreadManager* threads,
                             int numRays, unsigned seed)
{
    SDSphereTree tree;
    // Primitive 7 with base id -1; both calls report success with 1.
    ASSERT_EQ(tree.addParticleSystem(7, -1, &set), 1);
    ASSERT_EQ(tree.buildTree(nullptr, threads), 1);
    std::mt19937 rng(seed);
    int hits = 0;
    for (int i = 0; i < numRays; ++i) {
        const Ray ray = randomRay(rng);
        // tmin 0.05 for both tree and loop, so hits at the very origin do not count.
        RayRecord rec = toRecord(ray, 0.05, 1e30);
        const BruteHit want = bruteForce(set, ray, 0.05, 1e30);
        const int got = tree.intersectRay(&rec, 0);
        ASSERT_EQ(got != 0, want.index >= 0) << "ray " << i;
        if (!got) continue;
        ++hits;
        // intersectRay returns 2 for a kind 1 hit and 1 for the other kinds.
        EXPECT_EQ(got, set.tag == 1 ? 2 : 1);
        // Distances must agree within 1e-9 relative to 1 + t.
        EXPECT_NEAR(rec.hitDistance, want.t, 1e-9 * (1.0 + want.t)) << "ray " << i;
        // extraHitWords[3] holds the hit point's index within its set.
        if (rec.extraHitWords[3] != want.index) {
            // Only an exact tie may pick another sphere.
            const BruteHit other = bruteForce(set, ray, rec.hitDistance - 1e-9, rec.hitDistance + 1e-9);
            // A different index passes only if some sphere is also hit within 1e-9 of the reported
            // distance.
            EXPECT_GE(other.index, 0) << "ray " << i;
        }
        // With base id -1, hitId equals that point index.
        EXPECT_EQ(rec.hitId, rec.extraHitWords[3]);
        EXPECT_EQ(rec.hitPrimitive, reinterpret_cast<const void*>(uintptr_t(7)));
    }
    // Between a tenth and all of the rays must hit, so both hits and misses get compared.
    EXPECT_GT(hits, numRays / 10);
    EXPECT_LT(hits, numRays);
}

TEST(SphereTree, MatchesBruteForceForEveryKind)
{
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        ParticleRenderData set;
        fillRandom(set, kind, 3000, 11 + kind, 0.02f, 0.3f);
        expectMatchesBruteForce(set, nullptr, 3000, 100 + kind);
    }
}

TEST(SphereTree, OwnSphereIsOnlyLeft)
{
    ParticleRenderData set;
    fillRandom(set, 0, 500, 3, 0.2f, 0.5f);
    SDSphereTree tree;
    tree.addParticleSystem(1, -1, &set);
    tree.buildTree(nullptr, nullptr);
    std::mt19937 rng(9);
    for (int i = 0; i < 300; ++i) {
        // From inside sphere s, outwards: the first hit is leaving s or a
        // neighbour, never s's own surface from the inside at entry.
        const int s = i % 500;
        const Vector& c = set.positions.data[s];
        Ray ray = randomRay(rng);
        ray.o[0] = c.x, ray.o[1] = c.y, ray.o[2] = c.z;
        RayRecord rec = toRecord(ray);
        rec.skipId = s;
        // Brute force with the same skip and tmin 0.
        const BruteHit want = bruteForce(set, ray, 0.0, 1e30, s);
        const int got = tree.intersectRay(&rec, 0);
        ASSERT_EQ(got != 0, want.index >= 0);
        if (got) {
            EXPECT_NEAR(rec.hitDistance, want.t, 1e-9 * (1.0 + want.t));
        }
    }
}

TEST(SphereTree, ThreadedBuildAnswersLikeSingleThreaded)
{
    ParticleRenderData set;
    fillRandom(set, 2, 40000, 5, 0.01f, 0.08f);
    ZkUtils::ThreadManager* threads = createThreadManager();
    SDSphereTree single, threaded;
    single.addParticleSystem(3, -1, &set);
    threaded.addParticleSystem(3, -1, &set);
    ASSERT_EQ(single.buildTree(nullptr, nullptr), 1);
    ASSERT_EQ(threaded.buildTree(nullptr, threads), 1);
    // Same node, leaf, entry and depth counts: the threaded build must give the same tree, not
    // merely the same answers.
    EXPECT_EQ(single.numNodes(), threaded.numNodes());
    EXPECT_EQ(single.numLeaves(), threaded.numLeaves());
    EXPECT_EQ(single.numLeafEntries(), threaded.numLeafEntries());
    EXPECT_EQ(single.maxDepthReached(), threaded.maxDepthReached());
    std::mt19937 rng(77);
    for (int i = 0; i < 2000; ++i) {
        const Ray ray = randomRay(rng);
        RayRecord a = toRecord(ray), b = toRecord(ray);
        const int ra = single.intersectRay(&a, 0);
        ASSERT_EQ(ra, threaded.intersectRay(&b, 0));
        if (!ra) continue;
        // Distances and indices must match exactly, not within a tolerance.
        EXPECT_EQ(a.hitDistance, b.hitDistance);
        EXPECT_EQ(a.extraHitWords[3], b.extraHitWords[3]);
    }
    // A second threaded build over the same tree gives the same tree again.
    ASSERT_EQ(threaded.buildTree(nullptr, threads), 1);
    EXPECT_EQ(single.numLeafEntries(), threaded.numLeafEntries());
    deleteThreadManager(threads);
}

// In a child (a build that hangs ends it by the alarm): one failed
// allocation at each point of a threaded build, on whichever thread it
// falls. The build either gives the tree of a build without failures or
// throws, after which the next build gives that tree again.
void failEachAllocationOfAThreadedBuild()
{
    // alarm ends a hung child after 60 seconds with SIGALRM, which fails the exit-code
    // expectation.
    alarm(60);
    ParticleRenderData set;
    fillRandom(set, 0, 4000, 9, 0.01f, 0.08f);
    ZkUtils::ThreadManager* threads = createThreadManager();
    SDSphereTree tree;
    tree.addParticleSystem(3, -1, &set);
    long allocations = 0;
    {
        // A first pass whose failing index is LONG_MAX counts the allocations one threaded build
        // makes.
        failing_allocations::Armed counting(LONG_MAX, false);
        if (tree.buildTree(nullptr, threads) != 1) exit(10);
        allocations = failing_allocations::counted();
    }
    const int entries = tree.numLeafEntries();
    // Fails at each counted allocation in turn, plus eight indices past the count.
    for (long first = 0; first < allocations + 8; ++first) {
        bool threw = false;
        try {
            failing_allocations::Armed failing(first, false);
            // Distinct exit codes tell the steps apart: 10 the counting build, 11 a build that
            // returned without 1, 12 the rebuild after a throw, 13 a tree whose entry count
            // changed.
            if (tree.buildTree(nullptr, threads) != 1) exit(11);
        } catch (...) {
            threw = true;
        }
        // After a throw the tree must rebuild without failures before its entries are compared.
        if (threw && tree.buildTree(nullptr, threads) != 1) exit(12);
        if (tree.numLeafEntries() != entries) exit(13);
    }
    deleteThreadManager(threads);
    exit(0);
}

TEST(SphereTreeDeathTest, AFailedAllocationOnABuildThreadIsThrownNeverHung)
{
    // The threadsafe style re-runs the test binary for the child, so the child starts with only
    // its own threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if the child reaches exit(0).
    EXPECT_EXIT(failEachAllocationOfAThreadedBuild(), testing::ExitedWithCode(0), "");
}

TEST(SphereTree, ThreadedBuildMatchesBruteForce)
{
    ParticleRenderData set;
    fillRandom(set, 0, 20000, 21, 0.01f, 0.05f);
    ZkUtils::ThreadManager* threads = createThreadManager();
    expectMatchesBruteForce(set, threads, 1500, 22);
    deleteThreadManager(threads);
}

TEST(SphereTree, BunchAgreesWithSingleRaysLaneByLane)
{
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        ParticleRenderData set;
        fillRandom(set, kind, 2000, 31 + kind, 0.05f, 0.3f);
        SDSphereTree tree;
        tree.addParticleSystem(9, -1, &set);
        tree.buildTree(nullptr, nullptr);
        std::mt19937 rng(40 + kind);
        RayBunch bunch;
        HitBunch hits;
        hits.clear();
        bunch.count = 64;
        double tmin[kRayBunchLanes], tmax[kRayBunchLanes];
        uint8_t lanes[kRayBunchLanes];
        std::vector<Ray> rays;
        for (int lane = 0; lane < 64; ++lane) {
            const Ray r = randomRay(rng);
            rays.push_back(r);
            for (int k = 0; k < 3; ++k) {
                bunch.origin[k][lane] = r.o[k];
                bunch.direction[k][lane] = r.d[k];
            }
            bunch.skipId[lane] = -1;
            tmin[lane] = 0.01;
            // lanes lists which lane to trace at each position; position i names lane 63 − i.
            lanes[lane] = uint8_t(63 - lane);  // listed in reverse
        }
        // tmax is indexed by list position, not lane: position i gets 0.5 when lanes[i] is a
        // multiple of 3, and the reference ray reads it the same way.
        for (int i = 0; i < 64; ++i) tmax[i] = (lanes[i] % 3 == 0) ? 0.5 : 1e30;
        uint64_t mask = 0;
        const int any = tree.intersectBunch(&bunch, &hits, tmin, tmax, lanes, 64, 0, &mask);
        int lanesHit = 0;
        for (int i = 0; i < 64; ++i) {
            const int lane = lanes[i];
            // Reference ray for this lane: tmin read by lane (all 0.01), tmax by position i.
            RayRecord rec = toRecord(rays[lane], tmin[lane], tmax[i]);
            const int r = tree.intersectRay(&rec, 0);
            ASSERT_EQ(hits.hitFlag[lane], r) << "lane " << lane;
            // The returned mask has bit lane set exactly when that lane hit.
            ASSERT_EQ((mask >> lane) & 1, uint64_t(r != 0));
            if (!r) continue;
            ++lanesHit;
            EXPECT_EQ(hits.hitDistance[lane], rec.hitDistance);
            EXPECT_EQ(hits.hitId[lane], rec.hitId);
            EXPECT_EQ(hits.hitPrimitive[lane], rec.hitPrimitive);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(hits.extraHitWords[k][lane], rec.extraHitWords[k]);
        }
        EXPECT_GT(lanesHit, 0);
        // intersectBunch returns 1 when some lane hit, and noHit stays 0.
        EXPECT_EQ(any, 1);
        EXPECT_EQ(hits.noHit, 0);
    }
}

TEST(SphereTree, DegenerateInput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Ray down{{0.0, 0.0, 10.0}, {0.0f, 0.0f, -1.0f}};

    {   // Radius 0 only: nothing valid, every ray misses.
        ParticleRenderData set;
        // rmin = rmax = 0: all ten spheres have radius 0 and none is valid, yet the build still
        // succeeds.
        fillRandom(set, 0, 10, 1, 0.0f, 0.0f);
        SDSphereTree tree;
        tree.addParticleSystem(1, -1, &set);
        EXPECT_EQ(tree.buildTree(nullptr, nullptr), 1);
        EXPECT_EQ(tree.numValidSpheres(), 0);
        RayRecord rec = toRecord(down);
        EXPECT_EQ(tree.intersectRay(&rec, 0), 0);
    }
    {   // No set at all.
        SDSphereTree tree;
        EXPECT_EQ(tree.buildTree(nullptr, nullptr), 1);
        RayRecord rec = toRecord(down);
        EXPECT_EQ(tree.intersectRay(&rec, 0), 0);
        ParticleRenderData empty;
        // Empty sets, a null set and disk sets without normals are refused with 0.
        EXPECT_EQ(tree.addParticleSystem(1, -1, &empty), 0);
        EXPECT_EQ(tree.addParticleSystem(1, -1, nullptr), 0);
        empty.tag = 2;
        empty.positions.allocate(1);
        empty.radii.allocate(1);
        EXPECT_EQ(tree.addParticleSystem(1, -1, &empty), 0);  // disks without normals
    }
    {   // One sphere; and NaN / infinite radii and centres are left out.
        ParticleRenderData set;
        set.tag = 0;
        set.positions.allocate(4);
        set.radii.allocate(4);
        set.positions.data[0] = Vector(0, 0, 0);
        set.radii.data[0] = 1.0f;
        set.positions.data[1] = Vector(0, 0, 3);
        set.radii.data[1] = nan;
        set.positions.data[2] = Vector(0, 0, 4);
        set.radii.data[2] = inf;
        set.positions.data[3] = Vector(nan, 0, 5);
        set.radii.data[3] = 1.0f;
        SDSphereTree tree;
        tree.addParticleSystem(1, -1, &set);
        tree.buildTree(nullptr, nullptr);
        EXPECT_EQ(tree.numValidSpheres(), 1);
        ASSERT_NE(tree.root(), nullptr);
        EXPECT_TRUE(tree.root()->isLeaf());
        RayRecord rec = toRecord(down);
        // From z = 10 straight down, the unit sphere's top at z = 1 is 9 away.
        ASSERT_EQ(tree.intersectRay(&rec, 0), 1);
        EXPECT_DOUBLE_EQ(rec.hitDistance, 9.0);
        EXPECT_EQ(rec.extraHitWords[3], 0);
        EXPECT_FLOAT_EQ(hitWordFloat(rec.extraHitWords[2]), 1.0f);
    }
    {   // Every sphere at one point: hits the sphere surface, any of them.
        ParticleRenderData set;
        set.tag = 0;
        set.positions.allocate(3000);
        set.radii.allocate(3000);
        for (int i = 0; i < 3000; ++i) {
            set.positions.data[i] = Vector(1, 1, 1);
            set.radii.data[i] = 0.5f;
        }
        SDSphereTree tree;
        tree.addParticleSystem(1, -1, &set);
        tree.buildTree(nullptr, nullptr);
        // Direction length 2: the surface at z = 1.5 is 8.5 away, so t = 4.25.
        RayRecord rec = toRecord(Ray{{1.0, 1.0, 10.0}, {0.0f, 0.0f, -2.0f}});
        ASSERT_EQ(tree.intersectRay(&rec, 0), 1);
        EXPECT_NEAR(rec.hitDistance, 4.25, 1e-12);
        // An offset of 0.6 in y from the shared centre exceeds the 0.5 radius: a miss.
        RayRecord past = toRecord(Ray{{1.0, 1.6, 10.0}, {0.0f, 0.0f, -1.0f}});
        EXPECT_EQ(tree.intersectRay(&past, 0), 0);
    }
    {   // Three spheres: the root is a leaf; four or more get split.
        ParticleRenderData set;
        fillRandom(set, 0, 3, 2, 0.1f, 0.2f);
        SDSphereTree tree;
        tree.addParticleSystem(1, -1, &set);
        tree.buildTree(nullptr, nullptr);
        // Three spheres leave the root a leaf; the same seed with four splits it.
        EXPECT_TRUE(tree.root()->isLeaf());
        ParticleRenderData more;
        fillRandom(more, 0, 4, 2, 0.1f, 0.2f);
        SDSphereTree split;
        split.addParticleSystem(1, -1, &more);
        split.buildTree(nullptr, nullptr);
        EXPECT_FALSE(split.root()->isLeaf());
    }
}

TEST(SphereTree, DisksParallelToTheRayMiss)
{
    ParticleRenderData set;
    set.tag = 2;
    set.positions.allocate(1);
    set.radii.allocate(1);
    set.normals.allocate(1);
    set.positions.data[0] = Vector(0, 0, 0);
    set.radii.data[0] = 1.0f;
    set.normals.data[0] = Vector(0, 0, 1);
    SDSphereTree tree;
    tree.addParticleSystem(1, -1, &set);
    tree.buildTree(nullptr, nullptr);
    // A ray in the disk's own plane never hits it.
    RayRecord along = toRecord(Ray{{-5.0, 0.0, 0.0}, {1.0f, 0.0f, 0.0f}});
    EXPECT_EQ(tree.intersectRay(&along, 0), 0);
    // 0.5 from the centre, inside radius 1, from z = 2 down: t = 2.
    RayRecord across = toRecord(Ray{{0.5, 0.0, 2.0}, {0.0f, 0.0f, -1.0f}});
    ASSERT_EQ(tree.intersectRay(&across, 0), 1);
    EXPECT_DOUBLE_EQ(across.hitDistance, 2.0);
}

TEST(SphereTree, TwoSetsUseBaseIdsAndTheSecondSegment)
{
    ParticleRenderData a, b;
    a.tag = 0;
    b.tag = 1;
    for (ParticleRenderData* s : {&a, &b}) {
        s->positions.allocate(2);
        s->radii.allocate(2);
    }
    a.positions.data[0] = Vector(0, 0, 0), a.positions.data[1] = Vector(0, 0, -10);
    b.positions.data[0] = Vector(0, 0, 5), b.positions.data[1] = Vector(0, 0, -20);
    for (int i = 0; i < 2; ++i) a.radii.data[i] = b.radii.data[i] = 1.0f;
    SDSphereTree tree;
    // Primitives 100 and 200, with base ids 1000 and 2000.
    tree.addParticleSystem(100, 1000, &a);
    tree.addParticleSystem(200, 2000, &b);
    tree.buildTree(nullptr, nullptr);

    RayRecord rec = toRecord(Ray{{0.0, 0.0, 10.0}, {0.0f, 0.0f, -1.0f}});
    rec.tmin = 100.0;  // ignored with two sets
    rec.tmax = 0.0;
    rec.secondTmin = 0.0;
    rec.secondTmax = 1e30;
    rec.hitDistance = 1e30;
    // b's point at z = 5 is the ray's closest approach at t = 5; hitId is base 2000 plus index 0.
    ASSERT_EQ(tree.intersectRay(&rec, 0), 2);  // the facing disk of set b at z = 5
    EXPECT_DOUBLE_EQ(rec.hitDistance, 5.0);
    EXPECT_EQ(rec.hitId, 2000);
    EXPECT_EQ(rec.hitPrimitive, reinterpret_cast<const void*>(uintptr_t(200)));
    EXPECT_FLOAT_EQ(hitWordFloat(rec.extraHitWords[2]), 1.0f);  // facing the ray

    rec.secondTmin = 6.0;  // past b's disk: a's sphere at the origin
    rec.hitDistance = 1e30;
    ASSERT_EQ(tree.intersectRay(&rec, 0), 1);
    // a's unit sphere at the origin is entered at z = 1, t = 9, before its sphere at z = -10;
    // hitId is 1000 plus index 0.
    EXPECT_DOUBLE_EQ(rec.hitDistance, 9.0);
    EXPECT_EQ(rec.hitId, 1000);

    rec.secondTmin = 6.0;  // the hit so far limits the segment
    rec.hitDistance = 8.5;
    // hitDistance 8.5 already caps the search, and a's sphere at 9 lies beyond it.
    EXPECT_EQ(tree.intersectRay(&rec, 0), 0);
}

TEST(SphereTree, MoreThan65536SetsAreToldApart)
{
    // Three sets past 65536, one sphere each.
    const int n = 65536 + 3;
    std::unique_ptr<ParticleRenderData[]> sets(new ParticleRenderData[n]);
    SDSphereTree tree;
    for (int i = 0; i < n; ++i) {
        sets[i].tag = 0;
        sets[i].positions.allocate(1);
        sets[i].radii.allocate(1);
        // 256 spheres a row, 3 apart with radius 1, so no two touch and each vertical ray hits
        // just one.
        sets[i].positions.data[0] = Vector(float(i % 256) * 3.0f, float(i / 256) * 3.0f, 0.0f);
        sets[i].radii.data[0] = 1.0f;
        ASSERT_EQ(tree.addParticleSystem(uint64_t(i) + 1, i * 10, &sets[i]), 1);
    }
    ASSERT_EQ(tree.buildTree(nullptr, nullptr), 1);
    // Indices on both sides of 65536, plus the first and last.
    for (int i : {0, 1, 65535, 65536, 65537, n - 1}) {
        const Vector& c = sets[i].positions.data[0];
        RayRecord rec = toRecord(Ray{{c.x, c.y, 10.0}, {0.0f, 0.0f, -1.0f}});
        rec.secondTmin = 0.0;
        rec.secondTmax = 1e30;
        ASSERT_EQ(tree.intersectRay(&rec, 0), 1) << i;
        EXPECT_EQ(rec.hitPrimitive, reinterpret_cast<const void*>(uintptr_t(i + 1))) << i;
        EXPECT_EQ(rec.hitId, int64_t(i) * 10) << i;
    }
}

TEST(SphereTree, CancelledBuildAnswersNoHitAndStillReports)
{
    ParticleRenderData set;
    fillRandom(set, 0, 5000, 8, 0.05f, 0.1f);
    for (int after : {10, 5000 + 20}) {  // while collecting, then while splitting
        SCOPED_TRACE(after);
        ZkUtils::RecordingProgress progress;
        progress.cancelAfterPolls = after;
        SDSphereTree tree;
        tree.addParticleSystem(1, -1, &set);
        // A cancelled build returns 0 and leaves a tree that answers no hit.
        EXPECT_EQ(tree.buildTree(&progress, nullptr), 0);
        std::mt19937 rng(1);
        for (int i = 0; i < 200; ++i) {
            RayRecord rec = toRecord(randomRay(rng));
            EXPECT_EQ(tree.intersectRay(&rec, 0), 0);
        }
        const auto stats = progress.textsAt(20000);
        // Statistics are still reported: eleven texts recorded under 20000, starting with the
        // header.
        ASSERT_EQ(stats.size(), 11u);
        EXPECT_EQ(stats[0], "SDSphereTree statistics:\n");
    }
    // Not cancelled: the statistics of a real tree.
    ZkUtils::RecordingProgress progress;
    SDSphereTree tree;
    tree.addParticleSystem(1, -1, &set);
    EXPECT_EQ(tree.buildTree(&progress, nullptr), 1);
    const auto stats = progress.textsAt(20000);
    ASSERT_EQ(stats.size(), 11u);
    EXPECT_EQ(stats[3], "  Number of particle systems : 1");
    EXPECT_EQ(stats[4], "  Total number of spheres stored: 5000 (0 MB)");
    EXPECT_EQ(progress.textsAt(30000).front(), "Initializing sphere build data.\n");
    // No progress call came from another thread.
    EXPECT_EQ(progress.foreignThreadCalls.load(), 0);
}

TEST(SphereTree, ThreadedBuildTalksToProgressOnlyFromTheCallingThread)
{
    ParticleRenderData set;
    fillRandom(set, 2, 30000, 12, 0.01f, 0.05f);
    ZkUtils::ThreadManager* threads = createThreadManager();
    // -1 never cancels; with 30000 the build may finish or not, so its result is only checked when
    // not cancelling.
    for (int cancel : {-1, 30000}) {
        ZkUtils::RecordingProgress progress;
        progress.cancelAfterPolls = cancel;
        SDSphereTree tree;
        tree.addParticleSystem(1, -1, &set);
        const int built = tree.buildTree(&progress, threads);
        if (cancel < 0) {
            EXPECT_EQ(built, 1);
        }
        EXPECT_EQ(progress.foreignThreadCalls.load(), 0);
        const auto steps = progress.textsAt(30000);
        ASSERT_GE(steps.size(), 2u);
        // The last step text is releasing thread resources, cancelled or not.
        EXPECT_EQ(steps.back(), "Releasing thread resources.\n");
        // A cancelled build answers no hit; a finished one hits some rays.
        std::mt19937 rng(2);
        int hits = 0;
        for (int i = 0; i < 200; ++i) {
            RayRecord rec = toRecord(randomRay(rng));
            hits += tree.intersectRay(&rec, 0) != 0;
        }
        if (built) {
            EXPECT_GT(hits, 0);
        } else {
            EXPECT_EQ(hits, 0);
        }
    }
    deleteThreadManager(threads);
}

TEST(SphereTree, DeepTreesKeepTheTraversalStackInBounds)
{
    // Spheres at growing gaps along the diagonal: each split on x cuts off
    // the farthest sphere, and the empty space it leaves on y and z is cut
    // off by empty-space cuts, which deepen the tree without raising the
    // split level.
    const int n = 120;
    ParticleRenderData set;
    set.tag = 0;
    set.positions.allocate(n);
    set.radii.allocate(n);
    for (int i = 0; i < n; ++i) {
        // Centres at 2^i on each axis with radius 0.1 × 2^i, so gaps double each step; the largest
        // centre, 2^119, still fits a float.
        const float x = std::ldexp(1.0f, i);
        set.positions.data[i] = Vector(x, x, x);
        set.radii.data[i] = 0.1f * x;
    }
    SDSphereTree tree;
    tree.maxDepth = 500;
    tree.leafFactor = 0.0f;
    tree.addParticleSystem(1, -1, &set);
    tree.buildTree(nullptr, nullptr);
    // Deeper than the stack kept on the caller's stack.
    EXPECT_GT(tree.maxRecursionReached() + 5, SDSphereTree::kLocalStackEntries);
    EXPECT_GT(tree.maxRecursionReached(), tree.maxDepthReached());
    // Along the line, both ways: every level is pushed. The direction is as
    // long as the sphere's distance, so that t stays below 1.
    for (int i : {n - 1, n / 2, 0}) {
        const double c = set.positions.data[i].x, r = set.radii.data[i];
        // From 1.5c back along the diagonal the centre is 0.5c√3 away and the surface r closer;
        // dividing by |d| = c√3 gives t, e.g. i = 0 (c = 1, r = 0.1): (0.866 − 0.1)/1.732 ≈ 0.442.
        const double want = (0.5 * c * std::sqrt(3.0) - r) / (c * std::sqrt(3.0));
        const float d = float(c);
        RayRecord back = toRecord(Ray{{1.5 * c, 1.5 * c, 1.5 * c}, {-d, -d, -d}});
        ASSERT_EQ(tree.intersectRay(&back, 0), 1) << i;
        EXPECT_EQ(back.extraHitWords[3], i);
        EXPECT_NEAR(back.hitDistance, want, 1e-9);
        // From between sphere i-1 (reaching 0.55 c) and sphere i.
        RayRecord forth = toRecord(Ray{{0.7 * c, 0.7 * c, 0.7 * c}, {d, d, d}});
        ASSERT_EQ(tree.intersectRay(&forth, 0), 1) << i;
        EXPECT_EQ(forth.extraHitWords[3], i);
        // Same formula from 0.7c with the centre 0.3c√3 ahead: i = 0 gives (0.520 − 0.1)/1.732 ≈
        // 0.242.
        EXPECT_NEAR(forth.hitDistance, (0.3 * c * std::sqrt(3.0) - r) / (c * std::sqrt(3.0)), 1e-9);
    }
}

TEST(SphereTree, SplitBoundsOfSpheresAndDisks)
{
    // A sphere cut through its centre: two half boxes.
    auto s = ZkUtils::splitSphereBounds(Vector(0, 0, 0), 1.0f, 0, nullptr, 0, 0.0f);
    // Arguments as used here: centre, radius, kind (0 sphere, 2 disk), the disk's normal or null,
    // the cut axis and the cut position.
    EXPECT_FLOAT_EQ(s.belowMin[0], -1.0f);
    EXPECT_FLOAT_EQ(s.belowMax[0], 0.0f);
    EXPECT_FLOAT_EQ(s.aboveMin[0], 0.0f);
    EXPECT_FLOAT_EQ(s.aboveMax[0], 1.0f);
    EXPECT_FLOAT_EQ(s.aboveMax[1], 1.0f);
    // Cut near its top: the cap above is narrow.
    s = ZkUtils::splitSphereBounds(Vector(0, 0, 0), 1.0f, 0, nullptr, 2, 0.8f);
    // The plane z = 0.8 meets the unit sphere in a circle of radius √(1 − 0.64) = 0.6, which
    // bounds the cap above on x and y.
    EXPECT_NEAR(s.aboveMax[0], 0.6f, 1e-6f);
    EXPECT_NEAR(s.aboveMin[1], -0.6f, 1e-6f);
    // The part below still spans the sphere's full width.
    EXPECT_FLOAT_EQ(s.belowMax[0], 1.0f);
    // A disk in the xy plane: no extent along z; a plane beyond its radius
    // leaves the far part inverted.
    const Vector n(0, 0, 1);
    s = ZkUtils::splitSphereBounds(Vector(0, 0, 0), 1.0f, 2, &n, 0, 0.5f);
    EXPECT_FLOAT_EQ(s.belowMin[2], 0.0f);
    EXPECT_FLOAT_EQ(s.belowMax[2], 0.0f);
    EXPECT_FLOAT_EQ(s.aboveMax[0], 1.0f);
    s = ZkUtils::splitSphereBounds(Vector(0, 0, 0), 1.0f, 2, &n, 2, 1.5f);
    // Nothing of the disk at z = 0 lies above z = 1.5, shown as a minimum above the maximum.
    EXPECT_GT(s.aboveMin[2], s.aboveMax[2]);
}

TEST(SphereTree, MemoryIsReportedAndFreed)
{
    ParticleRenderData set;
    fillRandom(set, 0, 1000, 4, 0.05f, 0.1f);
    SDSphereTree tree;
    tree.addParticleSystem(1, -1, &set);
    tree.buildTree(nullptr, nullptr);
    // At least 8 bytes per sphere are reported.
    EXPECT_GE(tree.getMemUsage(), 1000u * 8u);
    tree.freeMem();
    EXPECT_EQ(tree.getMemUsage(), 0u);
    // freeMem also drops the added sets, after which every ray misses.
    EXPECT_EQ(tree.numSystems(), 0);
    RayRecord rec = toRecord(Ray{{5.0, 5.0, 20.0}, {0.0f, 0.0f, -1.0f}});
    EXPECT_EQ(tree.intersectRay(&rec, 0), 0);
}

} // namespace

/*
 * Checks SDTree, a tree over triangle faces, by comparing its ray answers with a brute-force loop
 * over intersectSubFace. makeFace stores each face as a corner, two edges and an unnormalised
 * normal computed in double. Faces are added with addFace, and build must run before intersect can
 * find them. Builds are tried single-threaded, with real workers, and with a manager whose workers
 * never start. A child process fails each allocation of a threaded build in turn. Other cases
 * cover refused faces, distance and side limits, very deep trees, and findSubTriangle on generated
 * displaced triangles.
 */
#include "tests/render_geometry/displaced_fixtures.h"

#include "foundation/threads/threads.h"
#include "render_geometry/displaced/displaced_surface.h"
#include "render_geometry/displaced/sd_tree.h"
#include "tests/failing_allocations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>

namespace {

using ZkUtils::SDTree;
using ZkUtils::SDTreeHit;
using ZkUtils::SubFace;
using ZkUtils::Vector;

// Builds a new distribution on each call and draws one value in [a, b).
float unif(std::mt19937& rng, float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }

SubFace makeFace(const Vector& a, const Vector& b, const Vector& c, int id) {
    SubFace f;
    f.id = id;
    const Vector e1 = b - a, e2 = c - a;
    f.p[0] = a.x, f.p[1] = a.y, f.p[2] = a.z;
    f.e1[0] = e1.x, f.e1[1] = e1.y, f.e1[2] = e1.z;
    f.e2[0] = e2.x, f.e2[1] = e2.y, f.e2[2] = e2.z;
    // The normal is e1 x e2 computed in double; for e1 = (1, 0, 0) and e2 = (0, 1, 0) it is (0, 0,
    // 1).
    f.n[0] = double(e1.y) * e2.z - double(e1.z) * e2.y;
    f.n[1] = double(e1.z) * e2.x - double(e1.x) * e2.z;
    f.n[2] = double(e1.x) * e2.y - double(e1.y) * e2.x;
    return f;
}

// Nearest hit by testing every face.
int bruteForce(const std::vector<SubFace>& faces, const double o[3], const float d[3], SDTreeHit& hit) {
    // skipId -1 skips no face, and tmax 1e30 matches the far limit the tree queries use.
    ZkUtils::SDTreeRay r{};
    for (int k = 0; k < 3; ++k) r.origin[k] = o[k], r.direction[k] = d[k];
    r.tmin = 0.0;
    r.tmax = 1e30;
    r.skipId = -1;
    r.hit = &hit;
    int any = 0;
    // Every face is tested with one shared ray record and hit; any is nonzero if at least one face
    // reported a hit.
    for (const SubFace& f : faces) any |= ZkUtils::intersectSubFace(&f, &r, nullptr);
    return any;
}

// Clusters of small triangles far apart: mostly empty space.
std::vector<SubFace> clusteredScene(unsigned seed, int clusters, int perCluster) {
    // A fixed seed makes the scene the same on every run.
    std::mt19937 rng(seed);
    std::vector<SubFace> faces;
    for (int c = 0; c < clusters; ++c) {
        // Centres are spread over a cube of side 1000, while each triangle lies within a few units
        // of its centre, so most of the space is empty.
        const Vector centre(unif(rng, -500, 500), unif(rng, -500, 500), unif(rng, -500, 500));
        for (int n = 0; n < perCluster; ++n) {
            const Vector a = centre + Vector(unif(rng, -3, 3), unif(rng, -3, 3), unif(rng, -3, 3));
            faces.push_back(makeFace(a, a + Vector(unif(rng, -1, 1), unif(rng, -1, 1), unif(rng, -1, 1)),
                                     a + Vector(unif(rng, -1, 1), unif(rng, -1, 1), unif(rng, -1, 1)),
                                     int(faces.size())));
        }
    }
    return faces;
}

// A thread manager whose workers never start.
struct NoWorkers final : ZkUtils::ThreadManager {
    void terminate(bool) override {}
    // The build cannot hand work to this manager, yet the first test still expects every face to
    // be built.
    int run(int, ZkUtils::MultiThreaded*, ZkUtils::ProgressCallback*, bool) override { return kRunStartFailed; }
    void setLowPriority(int) override {}
    int runProcedure(ZkUtils::ThreadProcedure*, void*) override { return -1; }
    void setStackSize(int) override {}
    int getThreadIndex() override { return -1; }
};

void compareWithBruteForce(const SDTree& tree, const std::vector<SubFace>& faces, unsigned seed, int rays) {
    std::mt19937 rng(seed);
    for (int n = 0; n < rays; ++n) {
        // Half the rays aim at a face, half go anywhere.
        const SubFace& f = faces[size_t(rng() % faces.size())];
        // Weights of 0.3 and 0.3 sum to 0.6, below 1, so the target lies inside the face.
        const Vector target = n % 2 ? Vector(f.p[0] + 0.3f * f.e1[0] + 0.3f * f.e2[0],
                                             f.p[1] + 0.3f * f.e1[1] + 0.3f * f.e2[1],
                                             f.p[2] + 0.3f * f.e1[2] + 0.3f * f.e2[2])
                                    : Vector(unif(rng, -600, 600), unif(rng, -600, 600), unif(rng, -600, 600));
        const double o[3] = {unif(rng, -900, 900), unif(rng, -900, 900), unif(rng, -900, 900)};
        // The direction is left unnormalised, so t is measured in units of this vector.
        const Vector dir = target - Vector(float(o[0]), float(o[1]), float(o[2]));
        const float d[3] = {dir.x, dir.y, dir.z};
        SDTreeHit expected, got;
        const int e = bruteForce(faces, o, d, expected);
        // The trailing arguments are the side mode, skip id and id offset, set here so that no
        // face is excluded.
        const int g = tree.intersect(o, d, 0.0, 1e30, &got, 0, -1, 0);
        ASSERT_EQ(e, g) << "ray " << n;
        if (e) {
            // The tolerance is relative: 1e-9 times t, but never less than 1e-9.
            EXPECT_NEAR(expected.t, got.t, 1e-9 * std::max(1.0, expected.t)) << "ray " << n;
        }
    }
}

TEST(SDTree, SingleThreadedThreadedAndInlineBuildsAnswerLikeBruteForce) {
    // 12 clusters of 700 faces gives 8400 faces.
    const std::vector<SubFace> faces = clusteredScene(5, 12, 700);
    ZkUtils::ThreadManager* workers = createThreadManager();
    NoWorkers none;
    ZkUtils::ThreadManager* managers[] = {nullptr, workers, &none};
    for (ZkUtils::ThreadManager* m : managers) {
        SDTree tree;
        for (const SubFace& f : faces) ASSERT_NE(nullptr, tree.addFace(f));
        // build returns the number of faces it placed in the tree.
        EXPECT_EQ(int(faces.size()), tree.build(nullptr, m, true));
        // More than one leaf, so traversal really descends the tree.
        EXPECT_GT(tree.leafCount(), 1);
        compareWithBruteForce(tree, faces, 9, 600);
    }
    deleteThreadManager(workers);
}

// In a child (a build that hangs ends it by the alarm): one failed
// allocation at each point of a threaded build, on whichever thread it
// falls. The build either gives the tree of a build without failures or
// throws and leaves an empty tree, after which the next build gives that
// tree again.
void failEachAllocationOfAThreadedBuild() {
    // If the alarm fires, SIGALRM's default action ends the child, which EXPECT_EXIT reports as
    // not exiting with code 0.
    alarm(60);
    const std::vector<SubFace> faces = clusteredScene(5, 4, 500);
    ZkUtils::ThreadManager* workers = createThreadManager();
    SDTree tree;
    for (const SubFace& f : faces)
        if (!tree.addFace(f)) exit(9);
    long allocations = 0;
    {
        // The first failure is set at an index no run reaches, so this pass only counts
        // allocations.
        failing_allocations::Armed counting(LONG_MAX, false);
        if (tree.build(nullptr, workers, true) != int(faces.size())) exit(10);
        allocations = failing_allocations::counted();
    }
    const int leaves = tree.leafCount();
    const double o[3] = {-900, 0, 0};
    const float d[3] = {1, 0, 0};
    // The loop runs eight past the counted total, so a few passes in which no allocation fails are
    // included too.
    for (long first = 0; first < allocations + 8; ++first) {
        bool threw = false;
        try {
            // failing is destroyed while the exception unwinds, before the catch runs, so the
            // rebuild after a throw is not armed.
            failing_allocations::Armed failing(first, false);
            if (tree.build(nullptr, workers, true) != int(faces.size())) exit(11);
        } catch (...) {
            threw = true;
        }
        if (threw) {
            SDTreeHit hit;
            // After a throw the tree must be empty: no leaves, and a ray along +x from -900 hits
            // nothing.
            if (tree.leafCount() != 0 || tree.intersect(o, d, 0.0, 1e30, &hit, 0, -1, 0) != 0) exit(12);
            if (tree.build(nullptr, workers, true) != int(faces.size())) exit(13);
        }
        // Every pass, whether it threw or not, must end with the leaf count of the counted build.
        if (tree.leafCount() != leaves) exit(14);
    }
    deleteThreadManager(workers);
    exit(0);
}

TEST(SDTreeDeathTest, AFailedAllocationOnABuildThreadIsThrownNeverHung) {
    // The threadsafe style re-runs the test binary for the child, so the build threads start in a
    // fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any stderr output; only the exit code is checked.
    EXPECT_EXIT(failEachAllocationOfAThreadedBuild(), testing::ExitedWithCode(0), "");
}

TEST(SDTree, FacesAndLimits) {
    SDTree tree;
    SDTreeHit hit;
    const double o[3] = {0.2, 0.2, -1.0};
    const float up[3] = {0, 0, 1};
    // An unbuilt, empty tree reports no hit even with a far limit of 1e40.
    EXPECT_EQ(0, tree.intersect(o, up, 0.0, 1e40, &hit, 0, -1, 0));
    // hit.t comes back as 1e30, not as the 1e40 passed in.
    EXPECT_EQ(1e30, hit.t);
    // Building with no faces places 0.
    EXPECT_EQ(0, tree.build(nullptr, nullptr, true));
    // Degenerate and non-finite faces are refused.
    EXPECT_EQ(nullptr, tree.addFace(makeFace(Vector(0, 0, 0), Vector(1, 1, 1), Vector(2, 2, 2), 0)));
    EXPECT_EQ(nullptr, tree.addFace(makeFace(Vector(0, 0, 0), Vector(INFINITY, 0, 0), Vector(0, 1, 0), 0)));
    // This face lies in z = 0 with normal (0, 0, 1).
    ASSERT_NE(nullptr, tree.addFace(makeFace(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), 4)));
    EXPECT_EQ(1, tree.build(nullptr, nullptr, true));
    EXPECT_EQ(1, tree.leafCount());
    EXPECT_EQ(1, tree.intersect(o, up, 0.0, 1e30, &hit, 0, -1, 0));
    // The ray goes from z = -1 straight up with unit speed, so it meets the plane at t = 1; u is
    // 0.2, the x offset along e1.
    EXPECT_DOUBLE_EQ(1.0, hit.t);
    EXPECT_FLOAT_EQ(0.2f, hit.u);
    // Skip id (id + offset), the distance bounds and the face sides.
    EXPECT_EQ(0, tree.intersect(o, up, 0.0, 1e30, &hit, 0, 5, 1));
    // A hit exactly at tmax = 1 is rejected, and so is one exactly at tmin = 1 in the next call.
    EXPECT_EQ(0, tree.intersect(o, up, 0.0, 1.0, &hit, 0, -1, 0));
    EXPECT_EQ(0, tree.intersect(o, up, 1.0, 5.0, &hit, 0, -1, 0));
    // Side mode 1 refuses this ray, which travels along the normal, while mode 2 accepts it.
    EXPECT_EQ(0, tree.intersect(o, up, 0.0, 5.0, &hit, 1, -1, 0)); // the face's normal points along +z
    EXPECT_EQ(1, tree.intersect(o, up, 0.0, 5.0, &hit, 2, -1, 0));

    // Faces that every plane would cut in two stay together in one leaf
    // (splitting them would only double the records per level).
    SDTree same;
    // 300 identical faces with ids 0 to 299.
    for (int i = 0; i < 300; ++i) same.addFace(makeFace(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 1), i));
    same.build(nullptr, nullptr, true);
    EXPECT_EQ(1, same.leafCount());
    EXPECT_EQ(1, same.intersect(o, up, 0.0, 1e30, &hit, 0, -1, 0));
}

// Faces spaced at halving distances make a chain of cuts far deeper than a
// fixed traversal stack: the traversal follows the tree's real depth.
TEST(SDTree, DeepTreesAreTraversedWholly) {
    std::vector<SubFace> faces;
    for (int i = 0; i < 75; ++i) {
        // x runs from 2^60 down to 2^-14. Each face covers [x, 1.1x], so the faces never overlap
        // and every halving needs one more cut.
        const float x = std::ldexp(1.0f, 60 - i), s = 0.1f * x;
        faces.push_back(makeFace(Vector(x, 0, 0), Vector(x + s, 0, 0), Vector(x, s, 0.5f * s), i));
    }
    SDTree tree;
    tree.leafFactor = 0.01f;
    // These settings allow the build to reach the depth asserted below.
    tree.maxDepth = 400;
    for (const SubFace& f : faces) tree.addFace(f);
    tree.build(nullptr, nullptr, true);
    EXPECT_GT(tree.depthReached(), 100);
    for (const SubFace& f : faces) {
        // The origin lies under the face point with weights 0.2 and 0.2 (f.p[1] is 0) and starts
        // below the plane at z = -1.
        const double o[3] = {f.p[0] + 0.2 * f.e1[0], f.p[1] + 0.2 * f.e2[1], -1.0};
        const float up[3] = {0, 0, 1};
        SDTreeHit hit;
        // The far limit is 1e38 because the largest faces lie near x = 2^60.
        ASSERT_EQ(1, tree.intersect(o, up, 0.0, 1e38, &hit, 0, -1, 0)) << f.id;
        // The hit must be the face that was aimed at, not a neighbour.
        EXPECT_EQ(f.id, hit.face->id);
    }
}

TEST(SDTree, FindSubTriangleAnswersThePieceThatCoversThePoint) {
    renderhost::NoiseDisplacement src(0.05f, 0.2f, 3);
    src.segmentLength = 0.02f;
    for (int split = 0; split < 2; ++split) {
        // Both split modes of the source are checked.
        src.splitMode = split;
        dtest::RootSet roots;
        roots.addSquare(&src);
        ZkUtils::StaticDisplacedTriangle* t = roots.roots[0];
        // Before generation there are no pieces, so the lookup returns null.
        EXPECT_EQ(nullptr, t->findSubTriangle(Vector(0.4f, 0.3f, 0.3f)));
        t->generateOnly(0, false);
        ZkUtils::ThreadManager* workers = createThreadManager();
        t->buildSubFaceTree(workers);
        deleteThreadManager(workers);
        std::mt19937 rng(1);
        for (int n = 0; n < 2000; ++n) {
            // u is drawn from [0, 1) and v from [0, 1 - u), so g = (1 - u - v, u, v) lies inside
            // the root triangle.
            const float u = unif(rng, 0, 1), v = unif(rng, 0, 1 - u);
            const Vector g(1 - u - v, u, v);
            ZkUtils::StaticDisplacedSubTriangle* s = t->findSubTriangle(g);
            ASSERT_NE(nullptr, s) << u << " " << v;
            Vector w;
            const float c[9] = {s->corners[0].x, s->corners[0].y, s->corners[0].z, s->corners[1].x, s->corners[1].y,
                                s->corners[1].z, s->corners[2].x, s->corners[2].y, s->corners[2].z};
            // If g lies in the piece, none of its clamped weights may fall below -1e-4.
            ZkUtils::clampedPlaneBarycentric(c, g, w);
            EXPECT_GE(std::min(w.x, std::min(w.y, w.z)), -1e-4f);
        }
    }
}

} // namespace

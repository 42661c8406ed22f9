// A voxel of a few still triangles traced without a scene of its own answers
// as the Embree tracer over the same triangles, hit for hit, also where two
// triangles are hit at exactly the same distance; which voxels qualify; and
// what ties get when no Embree tracer can be made.
#include "primitive_kinds.h"

#include "platform/renderhost/embree_device.h"
#include "platform/renderhost/embree_tracer.h"
#include "platform/renderhost/few_leaves_tracer.h"
#include "platform/renderhost/render_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace rgtest;
using renderhost::BunchQuery;
using renderhost::FewLeavesTracer;

// Still mesh triangles registered as top-level leaves.
struct Leaves {
    StaticMeshTriangleKind kind;
    renderhost::SceneRegistry registry;

    // Each triangle becomes its own top-level leaf at time 0, with one id reserved from the
    // registry for it.
    explicit Leaves(const std::vector<std::array<Vector, 3>>& triangles) {
        for (const auto& t : triangles) registry.addTopLevel(kind.make(t.data(), 0.0f, registry.reserveIds(1)));
    }
    // Both tracers in a test are built from this same list, so they see the leaves in one order;
    // the tie test relies on list[0] and list[1] being the first and second triangles given.
    std::vector<GenericPrimitive*> list() const { return registry.leaves(); }
};

// Triangles whose corners lie on a coarse lattice, so that they share
// corners, edges and planes; some are repeated exactly.
std::vector<std::array<Vector, 3>> latticeTriangles(std::mt19937& rng, size_t count) {
    // x and y take steps of 0.5 over [0, 2], and z is coord % 2, so 0 or 1; for example, coord 3
    // gives 1.5 for x and 1 for z.
    std::uniform_int_distribution<int> coord(0, 4);
    auto corner = [&] { return Vector(float(coord(rng)) * 0.5f, float(coord(rng)) * 0.5f, float(coord(rng) % 2)); };
    std::vector<std::array<Vector, 3>> out;
    while (out.size() < count) {
        // Once a triangle exists, about one draw in four copies an earlier one exactly, so rays
        // meet both copies at the same distance.
        if (!out.empty() && rng() % 4 == 0) {
            out.push_back(out[rng() % out.size()]);
            continue;
        }
        out.push_back({corner(), corner(), corner()});
    }
    return out;
}

// A unit square cut once each way (8 triangles around its centre), and the
// same square lying twice on itself.
std::vector<std::array<Vector, 3>> cutSquare() {
    std::vector<std::array<Vector, 3>> out;
    const Vector c(0.5f, 0.5f, 0.0f);
    const Vector ring[8] = {{0, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}, {1, 0.5f, 0},
                            {1, 1, 0}, {0.5f, 1, 0}, {0, 1, 0}, {0, 0.5f, 0}};
    // A fan around the centre: at i = 7, ring[(i + 1) % 8] wraps to ring[0] and closes the fan, so
    // neighbouring triangles share an edge out from the centre.
    for (int i = 0; i < 8; ++i) out.push_back({c, ring[i], ring[(i + 1) % 8]});
    return out;
}

std::vector<std::array<Vector, 3>> doubledSquare() {
    const Vector a(0, 0, 0), b(1, 0, 0), c(1, 1, 0), d(0, 1, 0);
    // Entries 0 and 2 are the same triangle, as are 1 and 3, so every ray that reaches the square
    // meets two copies at one distance.
    return {{a, b, c}, {a, c, d}, {a, b, c}, {a, c, d}};
}

// 64 lanes aimed at lattice points (corners, edge middles) and at random
// points, from above; some lanes hold an earlier hit, some a short bound.
struct Bunch {
    RayBunch rays;
    HitBunch start;
    // Indexed by lane, unlike tmax, which follows the list in lanes.
    double tmin[kRayBunchLanes];
    // tmax[i] belongs to lane lanes[i], not to lane i; the single-ray checks read it by position.
    double tmax[kRayBunchLanes];
    uint8_t lanes[kRayBunchLanes];
    size_t count = 0;

    explicit Bunch(std::mt19937& rng) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        start.clear();
        rays.count = kRayBunchLanes;
        for (int l = 0; l < kRayBunchLanes; ++l) {
            // Two lanes in three aim at multiples of 0.25 over [0, 2] with z of 0 or 1, which are
            // corners and edge middles of the 0.5 lattice.
            const Vector target = l % 3 == 2 ? Vector(unit(rng) * 2, unit(rng) * 2, unit(rng))
                                             : Vector(float(rng() % 9) * 0.25f, float(rng() % 9) * 0.25f,
                                                      float(rng() % 2));
            // Every fourth lane looks straight down from z = 6; the others start at random above
            // the triangles, between z = 4 and z = 8.
            const Vector origin = l % 4 == 0 ? Vector(target.x, target.y, 6.0f)
                                             : Vector(unit(rng) * 8 - 4, unit(rng) * 8 - 4, 4 + unit(rng) * 4);
            // The direction is left unscaled, so the ray reaches its target at distance 1; this is
            // why tmin 0.99 starts just before the target and tmax 0.999 stops just short of it.
            const Vector d = target - origin;
            for (int c = 0; c < 3; ++c) {
                rays.origin[c][l] = ZkUtils::axisOf(origin, c);
                rays.direction[c][l] = ZkUtils::axisOf(d, c);
            }
            rays.time[l] = 0.0f;
            rays.skipId[l] = l % 11 == 5 ? 0 : -1; // some lanes skip the first triangle
            tmin[l] = l % 13 == 7 ? 0.99 : 0.0;
            // These lanes start with a hit that neither tracer made, at a distance from 0.5 to
            // 1.5, so only a nearer triangle may replace it; its id of -5 keeps it out of the hit
            // count.
            if (l % 7 == 3) {
                start.hitFlag[l] = 1;
                start.hitDistance[l] = 0.5 + unit(rng);
                start.hitId[l] = -5;
            }
        }
        // Lanes with l % 9 == 4 are left out, so positions and lanes part after lane 4: lane 5
        // takes position 4.
        for (int l = 0; l < kRayBunchLanes; ++l) {
            if (l % 9 == 4) continue; // not listed
            tmax[count] = l % 5 == 1 ? 0.999 : 1e30;
            lanes[count++] = uint8_t(l);
        }
    }
};

// Only listed lanes are compared, and distances and barycentrics must be exactly equal, not just
// near; the hit flag is asserted first because the other fields matter only when the flags agree.
void expectSameHits(const HitBunch& want, const HitBunch& got, const Bunch& b, const std::string& where) {
    for (size_t i = 0; i < b.count; ++i) {
        const int l = b.lanes[i];
        SCOPED_TRACE(where + ", lane " + std::to_string(l));
        ASSERT_EQ(want.hitFlag[l], got.hitFlag[l]);
        EXPECT_EQ(want.hitDistance[l], got.hitDistance[l]);
        EXPECT_EQ(want.hitPrimitive[l], got.hitPrimitive[l]);
        EXPECT_EQ(want.hitId[l], got.hitId[l]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(want.barycentrics[k][l], got.barycentrics[k][l]);
    }
    EXPECT_EQ(want.noHit, got.noHit);
}

TEST(FewLeavesTracer, AnswersAsTheEmbreeTracerHitForHit) {
    std::mt19937 rng(7);
    struct Case {
        std::string name;
        std::vector<std::array<Vector, 3>> triangles;
    };
    std::vector<Case> cases = {{"cut square", cutSquare()}, {"doubled square", doubledSquare()}};
    // One generator runs through all cases, so each case gets other triangles and bunches, but
    // seed 7 fixes the whole sequence.
    for (size_t n : {1, 2, 5, 16}) cases.push_back({"lattice of " + std::to_string(n), latticeTriangles(rng, n)});
    int hits = 0;
    for (const Case& c : cases) {
        const Leaves leaves(c.triangles);
        ASSERT_TRUE(FewLeavesTracer::usable(leaves.list())) << c.name;
        const FewLeavesTracer few(leaves.list(), renderhost::Shutter{});
        const renderhost::EmbreeTracer embree(leaves.list(), renderhost::Shutter{});
        for (int round = 0; round < 40; ++round) {
            const auto b = std::make_unique<Bunch>(rng);
            // Both results start as copies of the planted hits, so each tracer must keep or beat
            // the same earlier hits.
            auto want = std::make_unique<HitBunch>(b->start), got = std::make_unique<HitBunch>(b->start);
            const int wantAny = embree.traceBunch(BunchQuery{&b->rays, want.get(), b->tmin, b->tmax, b->lanes, b->count});
            const int gotAny = few.traceBunch(BunchQuery{&b->rays, got.get(), b->tmin, b->tmax, b->lanes, b->count});
            EXPECT_EQ(wantAny, gotAny) << c.name;
            expectSameHits(*want, *got, *b, c.name);
            // Only real hits count: the planted ones carry id -5.
            for (size_t i = 0; i < b->count; ++i) hits += want->hitId[b->lanes[i]] >= 0 && want->hitFlag[b->lanes[i]];
            // Single rays, lane by lane.
            for (size_t i = 0; i < b->count; i += 3) {
                const int l = b->lanes[i];
                RayRecord r;
                for (int k = 0; k < 3; ++k) {
                    r.origin[k] = b->rays.origin[k][l];
                    r.direction[k] = b->rays.direction[k][l];
                }
                r.skipId = b->rays.skipId[l];
                // The single ray takes the bound of the list position i; tmin is not carried over.
                r.tmax = b->tmax[i];
                // The copy gives both tracers the same ray, since each writes its hit into the
                // record it gets.
                RayRecord s = r;
                ASSERT_EQ(embree.trace(r), few.trace(s)) << c.name << ", ray " << l;
                EXPECT_EQ(r.hitDistance, s.hitDistance);
                EXPECT_EQ(r.hitId, s.hitId);
            }
        }
    }
    EXPECT_GT(hits, 2000); // most lanes reach a triangle
}

TEST(FewLeavesTracer, OnlyAFewStillMeshTrianglesQualify) {
    std::mt19937 rng(3);
    // The limit itself must qualify and one more must not.
    const Leaves most(latticeTriangles(rng, FewLeavesTracer::kMostLeaves));
    const Leaves tooMany(latticeTriangles(rng, FewLeavesTracer::kMostLeaves + 1));
    const Vector p[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    StaticTriangleKind plain;
    MovingMeshTriangleKind moving(0.0f, 1.0f);
    std::vector<GenericPrimitive*> mixed = most.list();
    // Dropping one leaf before adding another keeps the list at kMostLeaves, so only the added
    // triangle's kind can make it unusable.
    mixed.pop_back();
    std::vector<GenericPrimitive*> withMoving = mixed;
    // Ids are given outright here, not reserved from a registry.
    mixed.push_back(plain.make(p, 0.0f, 100));
    withMoving.push_back(moving.make(p, 0.0f, 101));
    struct Case {
        const char* name;
        std::vector<GenericPrimitive*> leaves;
        bool usable;
    };
    const Case cases[] = {{"none", {}, false},
                          {"the most", most.list(), true},
                          {"one too many", tooMany.list(), false},
                          {"a triangle of another kind", mixed, false},
                          {"a moving mesh triangle", withMoving, false}};
    for (const Case& c : cases) EXPECT_EQ(c.usable, FewLeavesTracer::usable(c.leaves)) << c.name;
}

// Rays straight down at the points, in one bunch.
void downRays(RayBunch& rays, const std::vector<std::pair<double, double>>& points) {
    // Each ray starts at z = 3 heading straight down, so it meets the square at z = 0 at a
    // distance of exactly 3.
    rays.count = uint32_t(points.size());
    for (size_t l = 0; l < points.size(); ++l) {
        rays.origin[0][l] = points[l].first;
        rays.origin[1][l] = points[l].second;
        rays.origin[2][l] = 3.0;
        rays.direction[0][l] = rays.direction[1][l] = 0.0f;
        rays.direction[2][l] = -1.0f;
        rays.time[l] = 0.0f;
        rays.skipId[l] = -1;
    }
}

TEST(FewLeavesTracer, HitsAwayFromEdgesAndTiesMakeNoScene) {
    const Leaves leaves(cutSquare());
    const FewLeavesTracer few(leaves.list(), renderhost::Shutter{});
    std::mt19937 rng(5);
    // The range keeps points off the square's outer edges.
    std::uniform_real_distribution<double> inside(0.02, 0.98);
    std::vector<std::pair<double, double>> points;
    while (points.size() < size_t(kRayBunchLanes)) {
        const double x = inside(rng), y = inside(rng);
        // Away from the cuts through the centre and its diagonals.
        if (std::fabs(x - 0.5) > 0.02 && std::fabs(y - 0.5) > 0.02 && std::fabs(x - y) > 0.02 &&
            std::fabs(x + y - 1) > 0.02)
            points.push_back({x, y});
    }
    auto rays = std::make_unique<RayBunch>();
    auto hits = std::make_unique<HitBunch>();
    downRays(*rays, points);
    hits->clear();
    double tmin[kRayBunchLanes] = {}, tmax[kRayBunchLanes];
    uint8_t lanes[kRayBunchLanes];
    for (int l = 0; l < kRayBunchLanes; ++l) {
        tmax[l] = 1e30;
        lanes[l] = uint8_t(l);
    }
    // The device is made before counting starts, so making it is not counted as a call.
    renderhost::hostEmbreeDevice();
    // Call 0 with no error only counts calls; the 0 read back below shows that hits without ties
    // make no Embree call.
    renderhost::startFailingEmbreeCall(0, RTC_ERROR_NONE);
    EXPECT_EQ(1, few.traceBunch(BunchQuery{rays.get(), hits.get(), tmin, tmax, lanes, size_t(kRayBunchLanes)}));
    EXPECT_EQ(0, renderhost::stopFailingEmbreeCall());
    for (int l = 0; l < kRayBunchLanes; ++l) EXPECT_EQ(3.0, hits->hitDistance[l]) << "lane " << l;
}

TEST(FewLeavesTracer, TiesWithoutRoomForTheirTracerTakeTheFirstTriangleAndTryOnce) {
    const Leaves leaves(doubledSquare());
    const FewLeavesTracer few(leaves.list(), renderhost::Shutter{});
    // Straight down onto the square: both copies are hit at one distance.
    auto rays = std::make_unique<RayBunch>();
    auto hits = std::make_unique<HitBunch>();
    // (0.7, 0.2) lies below the diagonal x = y, in a, b, c, and (0.2, 0.7) lies above it, in a, c,
    // d; each point also lies in that triangle's copy.
    downRays(*rays, {{0.7, 0.2}, {0.2, 0.7}});
    double tmin[2] = {0, 0}, tmax[2] = {1e30, 1e30};
    const uint8_t lanes[2] = {0, 1};
    renderhost::hostEmbreeDevice();
    // The first Embree call runs out of memory, so the tracer for the ties cannot be built.
    renderhost::startFailingEmbreeCall(1, RTC_ERROR_OUT_OF_MEMORY);
    // The second round shows the same answer without a fresh try at the build.
    for (int round = 0; round < 2; ++round) {
        hits->clear();
        // The failed build does not end the trace: every lane still gets a hit.
        EXPECT_EQ(1, few.traceBunch(BunchQuery{rays.get(), hits.get(), tmin, tmax, lanes, 2}));
        const std::vector<GenericPrimitive*> list = leaves.list();
        EXPECT_EQ(list[0], hits->hitPrimitive[0]); // (0.7, 0.2) lies in the first triangle
        EXPECT_EQ(list[1], hits->hitPrimitive[1]); // (0.2, 0.7) in the second
        EXPECT_EQ(3.0, hits->hitDistance[0]);
    }
    // The failed build was the one Embree call: the tracer is not tried again.
    EXPECT_EQ(1, renderhost::stopFailingEmbreeCall());
}

} // namespace

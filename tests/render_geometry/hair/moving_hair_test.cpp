/*
 * Tests moving hair segments and ribbons. A fixture builds a MovingHairStrand whose four points,
 * cross-section vectors and their per-unit-time rates are given over the time interval [1, 2]. It
 * expands the strand into segment lines and traces rays at chosen times by walking the segment
 * list, lowering tmax after each hit. The tests check where segments sit at the ray time, and that
 * skipping one segment id spares the others. They also check that moving bounds hold the hits,
 * that zero rates answer exactly like a static strand, and that a ribbon over one segment builds
 * tube triangles with ids reserved from the registry.
 */
#include "platform/renderhost/render_host.h"
#include "render_geometry/hair/moving_hair.h"
#include "render_geometry/core/normalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace ZkUtils;

// Outline samples per cross-section; the ribbon test also counts its triangles from it (2 per
// sample).
constexpr int kSamples = 8;

// The outline weights are the cosines and sines of kSamples equally spaced angles over a full
// turn; the ribbon test treats the resulting tube as an octagon.
struct Source : HairStrandSource {
    int count = 0;
    float w1[kSamples], w2[kSamples];
    Source() {
        for (int s = 0; s < kSamples; ++s) {
            w1[s] = std::cos(6.2831853f * float(s) / kSamples);
            w2[s] = std::sin(6.2831853f * float(s) / kSamples);
        }
    }
    int getVertexCount(int) override { return count; }
    int getOutlineCount() override { return kSamples; }
    int isFlat() override { return 0; }
    // Hands out pointers into the source's own arrays, which stay valid while the source lives.
    void getOutlineWeights(const float*& a, const float*& b) override {
        a = w1;
        b = w2;
    }
};

// A strand along x from 0 to 3, moving by (0, 0, 1) per unit of time over
// [1, 2], cross-section radius 0.1 (+ growth per unit of time).
struct MovingFixture {
    Source source;
    std::vector<Vector> pts, a, b, pr, ar, br;
    MovingHairStrand strand;
    renderhost::SceneRegistry registry;

    // speed is each point's z velocity; growth is added per unit of time to both cross-section
    // vectors.
    explicit MovingFixture(float speed, float growth = 0.0f) {
        for (int i = 0; i < 4; ++i) {
            pts.push_back(Vector(float(i), 0, 0));
            a.push_back(Vector(0, 0.1f, 0));
            b.push_back(Vector(0, 0, 0.1f));
            pr.push_back(Vector(0, 0, speed));
            ar.push_back(Vector(0, growth, 0));
            br.push_back(Vector(0, 0, growth));
        }
        source.count = 4;
        strand.id = 7;
        // Registry ids start at 100, away from the strand id 7.
        registry.setNextId(100);
        // Points and cross-sections are given at time 1; time 2 closes the interval over which the
        // rates pr, ar and br apply.
        strand.init(&source, 1.0f, pts.data(), a.data(), b.data(), 2.0f, pr.data(), ar.data(), br.data(), 1, nullptr);
        strand.expand(0, 0, &registry);
    }
    ~MovingFixture() { strand.collapse(0, 0, &registry); }

    // Same nearest-hit walk as the static fixture: 2 on any hit, with tmax lowered after each one.
    int trace(RayRecord& r) {
        int hit = 0;
        for (MovingHairSegmentLine* s = strand.segments.head; s; s = s->next)
            if (s->intersect(&r)) {
                hit = 2;
                r.tmax = r.hitDistance;
            }
        return hit;
    }
};

// Ray from z = 10 straight down at the given time; skipId -1000 matches no id here.
RayRecord down(float x, float y, float time) {
    RayRecord r;
    r.origin[0] = x;
    r.origin[1] = y;
    r.origin[2] = 10;
    r.direction[2] = -1;
    r.time = time;
    r.skipId = -1000;
    return r;
}

TEST(MovingHair, SegmentsAtTheRayTime) {
    MovingFixture f(1.0f);
    for (float t : {1.0f, 1.5f, 2.0f}) { // closed interval
        RayRecord r = down(1.5f, 0.0f, t);
        ASSERT_EQ(2, f.trace(r)) << t;
        EXPECT_NEAR(10.0 - t, r.hitDistance, 1e-5); // the strand is at z = t
        EXPECT_EQ(7, r.hitId);
    }
    // Just past the interval's end there is no strand to hit.
    RayRecord r = down(1.5f, 0.0f, 2.001f);
    EXPECT_EQ(0, f.trace(r));
    // A ray skipping the segment's own id misses that segment only.
    r = down(1.5f, 0.0f, 1.5f);
    // Segment ids run from baseId, so baseId + 1 is the second segment, the only one under x =
    // 1.5; skipping it leaves no hit. x = 0.5 lies over the first segment, which still answers.
    r.skipId = f.strand.baseId + 1;
    EXPECT_EQ(0, f.trace(r));
    r = down(0.5f, 0.0f, 1.5f);
    r.skipId = f.strand.baseId + 1;
    EXPECT_EQ(2, f.trace(r));
    // The single-ray facing normal grows with |D|^2.
    r = down(1.5f, 0.0f, 1.5f);
    ASSERT_EQ(2, f.trace(r));
    auto* seg = static_cast<MovingHairSegmentLine*>(const_cast<GenericPrimitive*>(
        static_cast<const GenericPrimitive*>(r.hitPrimitive)));
    Vector g;
    // getGeomNormal is not normalised; its length is |D|^2, and with unit segments that is 1.
    seg->getGeomNormal(g, &r);
    EXPECT_NEAR(1.0f, length(g), 1e-5f); // |D| = 1
    // Moving bounds hold the hit points at their times.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0, 1);
    // Random points along the strand and across its width (y in [-0.1, 0.1]) at random times in
    // [1, 2]; misses are skipped.
    for (int n = 0; n < 200; ++n) {
        const float t = 1 + u(rng);
        RayRecord q = down(3 * u(rng), 0.2f * u(rng) - 0.1f, t);
        if (!f.trace(q)) continue;
        auto* s = static_cast<MovingHairSegmentLine*>(const_cast<GenericPrimitive*>(
            static_cast<const GenericPrimitive*>(q.hitPrimitive)));
        MovingBox mb;
        s->getBBox(mb);
        // boxAt(t) gives the static box of the moving bounds at the ray's time.
        const StaticBox b = mb.boxAt(t);
        // The ray starts at z = 10 and runs straight down, so the hit height is 10 minus the
        // distance.
        const float z = float(10 - q.hitDistance);
        EXPECT_TRUE(z >= b.pmin.z - 1e-4f && z <= b.pmax.z + 1e-4f);
    }
}

TEST(MovingHair, StillRatesAnswerLikeStaticSegments) {
    // Zero speed and growth: the moving strand stays at its time-1 shape.
    MovingFixture moving(0.0f);
    Source src;
    src.count = 4;
    StaticHairStrand still;
    still.id = 7;
    // The static strand reads the same point and cross-section arrays as the moving one.
    still.init(&src, moving.pts.data(), moving.a.data(), moving.b.data(), 1, nullptr);
    renderhost::SceneRegistry reg;
    still.expand(0, 0, &reg);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n = 0; n < 500; ++n) {
        RayRecord r;
        // Targets lie up to 0.15 from the axis, past the 0.1 radius, so both hits and misses
        // occur.
        const Vector target(1.5f + 1.5f * u(rng), 0.15f * u(rng), 0.15f * u(rng));
        const Vector d = normalizeVector(Vector(u(rng), u(rng), u(rng)));
        for (int c = 0; c < 3; ++c) r.origin[c] = axisOf(target, c) - 3.0 * axisOf(d, c);
        r.direction[0] = d.x;
        r.direction[1] = d.y;
        r.direction[2] = d.z;
        // Any time inside [1, 2] must agree, since nothing moves.
        r.time = 1.25f;
        r.skipId = -1000;
        RayRecord s = r;
        int hs = 0;
        for (StaticHairSegmentLine* seg = still.segments.head; seg; seg = seg->next)
            if (seg->intersect(&s)) {
                hs = 2;
                s.tmax = s.hitDistance;
            }
        ASSERT_EQ(hs, moving.trace(r)) << n;
        if (hs) {
            // Exact equality: still rates must give the static segment's distance bit for bit.
            EXPECT_EQ(s.hitDistance, r.hitDistance);
        }
    }
    still.collapse(0, 0, &reg);
}

TEST(MovingHair, RibbonTubeTriangles) {
    // Speed 1 and growth 0.1: the test expects the strand at z = t with tube radius 0.1 + 0.1 * t.
    MovingFixture f(1.0f, 0.1f);
    MovingHairRibbon ribbon;
    ribbon.owner = &f.strand;
    // The ribbon takes the id of the segment it covers.
    ribbon.id = f.strand.baseId + 1; // segment 1
    // One id is reserved before expanding, so the ribbon's own reservation must start after it.
    const int32_t before = f.registry.reserveIds(1);
    const int64_t mem = ribbon.expand(0, 0, &f.registry);
    // Two triangles per outline sample at 112 each: 2 * 8 * 112 = 1792.
    EXPECT_EQ(2 * kSamples * 112, mem);
    EXPECT_GT(ribbon.triangleBaseId, before); // ids reserved with the host
    for (MovingTriangle* t = ribbon.triangles.head; t; t = t->next) {
        EXPECT_GE(t->id, ribbon.triangleBaseId);
        // The 16 triangle ids are consecutive from triangleBaseId.
        EXPECT_LT(t->id, ribbon.triangleBaseId + 2 * kSamples);
    }
    // Tube normals point away from the axis at the ray's time; the radius
    // grows, so the outline at time 2 is wider than at time 1.
    for (float t : {1.0f, 1.9f}) {
        // y = 0.03 is off the axis but well inside the radius.
        RayRecord r = down(1.5f, 0.03f, t);
        int hit = 0;
        for (MovingTriangle* tri = ribbon.triangles.head; tri; tri = tri->next)
            if (tri->intersect(&r)) {
                hit = 1;
                r.tmax = r.hitDistance;
            }
        ASSERT_EQ(1, hit) << t;
        const float radius = 0.1f + 0.1f * t;
        // For t = 1.9 the radius is 0.29, so the tube top is hit at 10 - 1.9 - 0.29 = 7.81. The 8%
        // tolerance allows for facets lying inside the circle.
        EXPECT_NEAR(10.0 - t - radius, r.hitDistance, 0.08 * radius); // octagon facets lie inside the circle
        Vector n;
        ribbon.getNormal(n, &r);
        EXPECT_GT(n.z, 0.0f);
        // The normal is not unit length: it points up and has about the radius's length.
        EXPECT_NEAR(radius, length(n), 0.2f * radius);
    }
    MovingBox mb;
    ribbon.getBBox(mb);
    const StaticBox at2 = mb.boxAt(2.0f);
    // At time 2 the top of the tube is at z = 2 + 0.3.
    EXPECT_GE(at2.pmax.z, 2.0f + 0.3f - 1e-4f);
    // collapse returns the same memory expand reported.
    EXPECT_EQ(2 * kSamples * 112, ribbon.collapse(0, 0, &f.registry));
}

} // namespace

/*
 * Tests the static hair segment primitives. A fixture builds a StaticHairStrand from points and
 * per-point cross-section vectors a and b, expands it into a linked list of segment lines
 * registered with a SceneRegistry, and collapses it again when destroyed. Rays are traced by
 * walking that list and lowering tmax after each hit, so the record ends up describing the nearest
 * hit. The tests check hit distances, barycentrics, normals, skip ids, the visible flag for single
 * rays and bunches, and that id reservation survives re-expansion. They also check that hits stay
 * inside width and bounds, and that turning wide rays away never changes an answer.
 */
#include "platform/renderhost/render_host.h"
#include "render_geometry/hair/hair_segments.h"
#include "render_geometry/core/normalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace ZkUtils;

// Strand source for these tests: every strand reports `count` vertices and two outline samples.
// `flat` is read again on each shading call, so a test can switch flat shading after the hit.
struct Source : HairStrandSource {
    int count = 0;
    int flat = 0;
    // The strand index argument is ignored; the fixture sets count to its number of points.
    int getVertexCount(int) override { return count; }
    int getOutlineCount() override { return 2; }
    int isFlat() override { return flat; }
};

// Owns every array passed to init, so the pointers the strand was given stay valid for the
// fixture's lifetime.
struct StrandFixture {
    Source source;
    std::vector<Vector> pts, a, b;
    StaticHairStrand strand;
    renderhost::SceneRegistry registry;

    // Every point gets the same cross-section vectors A and B; four points give three segments,
    // which is what the straight-strand test expects in the registry. Id 42 is what hits report as
    // hitId.
    StrandFixture(std::vector<Vector> points, Vector A, Vector B, int visible = 1) : pts(std::move(points)) {
        a.assign(pts.size(), A);
        b.assign(pts.size(), B);
        source.count = int(pts.size());
        strand.id = 42;
        strand.init(&source, pts.data(), a.data(), b.data(), visible, nullptr);
        strand.expand(0, 0, &registry);
    }
    // Collapses with the same registry the constructor expanded into, before any member is
    // destroyed.
    ~StrandFixture() { strand.collapse(0, 0, &registry); }

    // Returns 2 on any hit and 0 otherwise, the same value the bunch test reads from hitFlag.
    // Setting tmax to each hit distance lets a later segment replace the record only with a nearer
    // hit.
    int trace(RayRecord& r) {
        int hit = 0;
        for (StaticHairSegmentLine* s = strand.segments.head; s; s = s->next)
            if (s->intersect(&r)) {
                hit = 2;
                r.tmax = r.hitDistance;
            }
        return hit;
    }
};

// Ray from height z = 5 pointing straight down; only the z component of the direction is set. A
// skipId of -1000 matches no id used here, so nothing is skipped.
RayRecord down(float x, float y) {
    RayRecord r;
    r.origin[0] = x;
    r.origin[1] = y;
    r.origin[2] = 5;
    r.direction[2] = -1;
    r.skipId = -1000;
    return r;
}

TEST(HairSegments, StraightStrandHitsAndNormals) {
    StrandFixture f({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {0, 0.1f, 0}, {0, 0, 0.1f});
    EXPECT_EQ(3u, f.registry.registeredCount());
    // x = 1.5 is halfway along the second segment (points 1 to 2), so the along-segment
    // barycentric is 0.5. The strand lies at z = 0, five units below the origin.
    RayRecord r = down(1.5f, 0.0f);
    ASSERT_EQ(2, f.trace(r));
    EXPECT_NEAR(5.0, r.hitDistance, 1e-6);
    // barycentrics[0] is the offset across the width: 0 on the axis, reaching ±1 at the half width
    // 0.1 (see the 0.0999 case below).
    EXPECT_NEAR(0.0f, r.barycentrics[0], 1e-5f);
    EXPECT_NEAR(0.5f, r.barycentrics[1], 1e-5f);
    EXPECT_EQ(42, r.hitId); // the strand's id
    // hitPrimitive is a const void* to the segment that was hit; it is cast back to call its
    // shading helpers.
    auto* seg = static_cast<StaticHairSegmentLine*>(const_cast<void*>(r.hitPrimitive));
    Vector n, g;
    seg->getNormal(n, &r);
    seg->getGeomNormal(g, &r);
    const Vector gn = normalizeVector(g);
    EXPECT_NEAR(gn.z, n.z, 1e-5f); // middle of the width: the facing normal
    EXPECT_GT(n.z, 0.99f);
    // Near the edge of the width the normal bends towards the width direction.
    r = down(1.5f, 0.0999f);
    ASSERT_EQ(2, f.trace(r));
    // 0.0999 / 0.1 = 0.999, inside the 2e-3 tolerance of an edge value of ±1.
    EXPECT_NEAR(1.0f, std::fabs(r.barycentrics[0]), 2e-3f);
    seg = static_cast<StaticHairSegmentLine*>(const_cast<void*>(r.hitPrimitive));
    seg->getNormal(n, &r);
    EXPECT_GT(std::fabs(n.y), 0.9f);
    // The flag is changed after the hit, so the same segment and record answer again with flat
    // shading.
    f.source.flat = 1; // flat shading does not bend
    seg->getNormal(n, &r);
    EXPECT_NEAR(0.0f, n.y, 1e-5f);
    // y = 0.11 lies beyond the half width 0.1, so every segment misses.
    r = down(1.5f, 0.11f);
    EXPECT_EQ(0, f.trace(r));
    // Skip id of the strand misses every segment.
    r = down(1.5f, 0.0f);
    r.skipId = 42;
    EXPECT_EQ(0, f.trace(r));
    // Helpers along the segment.
    r = down(1.25f, 0.0f);
    ASSERT_EQ(2, f.trace(r));
    seg = static_cast<StaticHairSegmentLine*>(const_cast<void*>(r.hitPrimitive));
    // x = 1.25 lies a quarter of the way from point 1 to point 2, which closestParam recovers from
    // the hit.
    EXPECT_NEAR(0.25f, seg->closestParam(&r), 1e-5f);
    // strandCoordinate maps the segment parameter onto the whole strand: (1 segment + 0.25) over 3
    // unit segments gives 1.25 / 3.
    EXPECT_NEAR(1.25f / 3.0f, seg->strandCoordinate(0.25f), 1e-6f);
    Vector p, t;
    seg->pointAt(p, 0.25f);
    EXPECT_NEAR(1.25f, p.x, 1e-6f);
    // A straight strand along x has the unit x tangent at every parameter.
    seg->tangentAt(t, 0.5f);
    EXPECT_NEAR(1.0f, t.x, 1e-6f);
}

TEST(HairSegments, VisibilityBunchesAndIds) {
    // Runs once for an invisible strand and once for a visible one.
    for (int visible : {0, 1}) {
        StrandFixture f({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 0.1f, 0}, {0, 0, 0.1f}, visible);
        RayRecord r = down(0.5f, 0.0f);
        r.flags = RAY_IGNORE_HAIR_LINES;
        // With RAY_IGNORE_HAIR_LINES set, the single-ray answer follows the strand's visible flag:
        // a visible strand still answers 2, an invisible one 0.
        EXPECT_EQ(visible ? 2 : 0, f.trace(r));
        auto rays = std::make_unique<RayBunch>();
        auto hits = std::make_unique<HitBunch>();
        // The test expects noHit to stay 1 after clear when nothing hits, and to drop to 0 once a
        // lane hits.
        hits->clear();
        rays->count = 2;
        for (int l = 0; l < 2; ++l) {
            // Lanes start at x = 0.5 and 1.5, above the middles of the first and second segments.
            rays->origin[0][l] = 0.5 + l;
            rays->origin[1][l] = 0;
            rays->origin[2][l] = 5;
            rays->direction[0][l] = 0;
            rays->direction[1][l] = 0;
            rays->direction[2][l] = -1;
            // -1 matches no id used here, so no lane skips the strand.
            rays->skipId[l] = -1;
            rays->time[l] = 0;
        }
        // Per-lane ray interval; 1e30 acts as unbounded.
        const double tmin[2] = {0, 0}, tmax[2] = {1e30, 1e30};
        // The lane list names which lanes to test; here both, in order.
        const uint8_t lanes[2] = {0, 1};
        uint8_t any = 0;
        for (StaticHairSegmentLine* s = f.strand.segments.head; s; s = s->next)
            any |= s->intersectBunch(rays.get(), hits.get(), tmin, tmax, lanes, 2);
        EXPECT_EQ(visible, int(any));
        EXPECT_EQ(visible ? 2 : 0, int(hits->hitFlag[0]));
        EXPECT_EQ(visible ? 0 : 1, int(hits->noHit));
        if (visible) {
            // Lane 1 hits the second segment yet reports the strand's id 42, as single rays do.
            EXPECT_EQ(42, hits->hitId[1]);
            EXPECT_NEAR(5.0, hits->hitDistance[1], 1e-6);
        }
    }
    // Ids are reserved once across expansions.
    StrandFixture f({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 0.1f, 0}, {0, 0, 0.1f});
    // baseId is the first id reserved for the strand's segments; re-expansion must hand back the
    // same base.
    const int32_t base = f.strand.baseId;
    f.strand.collapse(0, 0, &f.registry);
    // expand returns the memory it built: two segments for three points, 32 each.
    EXPECT_EQ(2 * 32, f.strand.expand(0, 0, &f.registry));
    EXPECT_EQ(base, f.strand.baseId);
    EXPECT_EQ(0, f.strand.expand(0, 0, &f.registry)); // already expanded
}

// Hits lie within the half width of the segment, and the segment's bounds
// hold every hit point, also for cross-sections with |a| != |b|.
TEST(HairSegments, RandomRaysStayWithinWidthAndBounds) {
    // Fixed seed, so the hit count checked at the end is reproducible.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<Vector> pts;
    // Six points 0.5 apart along x give five segments.
    for (int i = 0; i < 6; ++i) pts.push_back(Vector(float(i) * 0.5f, 0, 0));
    // Half width ~0.71 but only 0.01 thick in z: rays along y see the full
    // width in z, beyond the cross-section's corners.
    StrandFixture f(pts, {0, 1.0f, 0}, {0, 0, 0.01f});
    int hits = 0;
    // Targets cycle through the five segment starts (n % 5), jittered by up to 0.5 along x and up
    // to 1 in y and z.
    for (int n = 0; n < 4000; ++n) {
        const Vector target = pts[size_t(n % 5)] + Vector(u(rng) * 0.5f, u(rng), u(rng));
        // Odd n take any direction; even n run mostly along y, with x and z at most 0.3 before
        // normalising.
        const Vector d = n % 2 ? normalizeVector(Vector(u(rng), u(rng), u(rng)))
                               : normalizeVector(Vector(0.3f * u(rng), 1, 0.3f * u(rng)));
        RayRecord r;
        // The origin sits four units back from the target along the unit direction.
        for (int c = 0; c < 3; ++c) r.origin[c] = axisOf(target, c) - 4.0 * axisOf(d, c);
        r.direction[0] = d.x;
        r.direction[1] = d.y;
        r.direction[2] = d.z;
        r.skipId = -1000;
        // Misses are skipped; only hits are checked.
        if (!f.trace(r)) continue;
        ++hits;
        // Hit point as origin + d * hitDistance; d is unit length, so the distance is in world
        // units.
        const Vector H(float(r.origin[0] + d.x * r.hitDistance), float(r.origin[1] + d.y * r.hitDistance),
                       float(r.origin[2] + d.z * r.hitDistance));
        auto* seg = static_cast<StaticHairSegmentLine*>(const_cast<void*>(r.hitPrimitive));
        Vector p0, p1;
        seg->pointAt(p0, 0);
        seg->pointAt(p1, 1);
        const Vector D = p1 - p0;
        // x is H's projection onto the segment, clamped to [0, 1], so the measured distance is to
        // the nearest point of the segment, ends included.
        const float x = std::clamp(dot(H - p0, D) / dot(D, D), 0.0f, 1.0f);
        // The allowed distance is the half width 0.71 plus 1% and an absolute 1e-3.
        EXPECT_LE(length(H - (p0 + D * x)), 0.71f * 1.01f + 1e-3f);
        StaticBox b;
        seg->getBBox(b);
        EXPECT_TRUE(H.x >= b.pmin.x - 1e-4f && H.x <= b.pmax.x + 1e-4f && H.y >= b.pmin.y - 1e-4f &&
                    H.y <= b.pmax.y + 1e-4f && H.z >= b.pmin.z - 1e-4f && H.z <= b.pmax.z + 1e-4f)
            << "hit outside the segment bounds";
        StaticBox l, rr;
        // Splits the segment's box across z at 0.2 into a lower box l and an upper box rr; the hit
        // must lie inside the half that holds its z.
        seg->splitBBox(2, 0.2f, &l, &rr);
        const StaticBox& side = H.z <= 0.2f ? l : rr; // split across the thin direction
        EXPECT_TRUE(H.z >= side.pmin.z - 1e-4f && H.z <= side.pmax.z + 1e-4f && H.y >= side.pmin.y - 1e-4f &&
                    H.y <= side.pmax.y + 1e-4f);
    }
    // At least 300 of the 4000 rays must hit, so the checks above are not vacuous.
    EXPECT_GT(hits, 300);
}

// Turning away rays that pass wide of a segment never changes a result: each
// ray gets the same answer and distance as with the turn-away disabled, for
// short and wide, long and thin, twisted and far-off segments, with rays
// skimming the width's edge and rays almost along the segment.
TEST(HairSegments, WideRaysTurnedAwayKeepEveryHit) {
    // The segment's two end points, the cross-section vectors at each end, and how far back the
    // ray origins sit.
    struct Shape {
        Vector p0, p1, a0, b0, a1, b1;
        double distance; // of the ray origins
    };
    // In order: a tiny segment, a long thin one whose cross-section shrinks and turns between its
    // ends, one with skewed cross-sections, and a unit segment far from the origin with distant
    // ray origins.
    const Shape shapes[] = {
        {{0, 0, 0}, {0.05f, 0.01f, 0}, {0, 0.004f, 0}, {0, 0, 0.004f}, {0, 0.004f, 0}, {0, 0, 0.004f}, 4},
        {{0, 0, 0}, {10, 1, -2}, {0, 1e-3f, 0}, {0, 0, 2e-3f}, {0, 2e-3f, 0}, {0, 0, 1e-4f}, 20},
        {{1, 2, 3}, {1.2f, 2.1f, 3.3f}, {0.01f, 0, 0}, {0, 0.02f, 0}, {0, 0, 0.01f}, {0.03f, 0.01f, 0}, 2},
        {{900, -400, 50}, {901, -400, 50}, {0, 0.01f, 0}, {0, 0, 0.01f}, {0, 0.01f, 0}, {0, 0, 0.01f}, 3000},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1), unit(0, 1);
    int turned = 0, hits = 0;
    for (const Shape& sh : shapes) {
        Source source;
        source.count = 2;
        const Vector pts[2] = {sh.p0, sh.p1}, a[2] = {sh.a0, sh.a1}, b[2] = {sh.b0, sh.b1};
        StaticHairStrand strand;
        strand.id = 7;
        strand.init(&source, pts, a, b, 1, nullptr);
        renderhost::SceneRegistry registry;
        strand.expand(0, 0, &registry);
        StaticHairSegmentLine* seg = strand.segments.head;
        ASSERT_NE(nullptr, seg);
        // Saved so it can be restored after each reference pass below.
        const float reach = seg->reach;
        const Vector D = sh.p1 - sh.p0;
        for (int n = 0; n < 20000; ++n) {
            // A point near the edge of the width (0.9 to 1.1 half widths
            // from the axis) or a little beyond an end.
            Vector d = normalizeVector(Vector(u(rng), u(rng), u(rng)));
            if (n % 3 == 0) d = normalizeVector(normalizeVector(D) + d * (n % 2 ? 1e-3f : 0.05f)); // almost along
            // Across the view, where the width shows in full.
            const Vector side = normalizeVector(cross(D, d));
            // One ray in four aims near the far end (0.9 to 1.1 along D); the rest aim anywhere
            // along the segment.
            const float along = n % 4 == 0 ? 1.0f + 0.1f * u(rng) : unit(rng);
            const Vector target = sh.p0 + D * along + side * (reach * (1.0f + 0.1f * u(rng)));
            RayRecord r;
            // Origin placed sh.distance back along d from the target.
            for (int c = 0; c < 3; ++c) r.origin[c] = double(axisOf(target, c)) - sh.distance * axisOf(d, c);
            r.direction[0] = d.x;
            r.direction[1] = d.y;
            r.direction[2] = d.z;
            r.skipId = -1000;
            // Copied before intersect writes into r, so both passes start from the same record.
            RayRecord reference = r;
            const int got = seg->intersect(&r);
            // Counts the rays the turn-away test rejects, to show that path is exercised.
            turned += seg->passesWide(r.origin, d);
            seg->reach = std::numeric_limits<float>::infinity(); // never turned away
            const int want = seg->intersect(&reference);
            // Restored so the next ray runs with the real turn-away again.
            seg->reach = reach;
            ASSERT_EQ(want, got) << "ray " << n;
            if (want) {
                ++hits;
                // Exact equality: the turn-away must not change the arithmetic of any hit it lets
                // through.
                EXPECT_EQ(reference.hitDistance, r.hitDistance);
                EXPECT_EQ(reference.barycentrics[0], r.barycentrics[0]);
            }
        }
        strand.collapse(0, 0, &registry);
    }
    // Over four shapes × 20000 rays, more than 10000 must be turned away and more than 10000 must
    // hit.
    EXPECT_GT(turned, 10000);
    EXPECT_GT(hits, 10000);
}

} // namespace

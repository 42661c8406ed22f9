#include "render_geometry/hair/hair_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace ZkUtils;

// A description over its own data: strands of the given points, width 0.1,
// map values (k, 0, 0) for point k.
struct HairSet {
    HairRenderData data;
    HairRenderDesc desc;

    explicit HairSet(const std::vector<std::vector<Vector>>& strands) {
        int total = 0;
        for (const auto& s : strands) total += int(s.size());
        data.points.allocate(total);
        data.widths.allocate(total);
        data.mapValues.allocate(total);
        data.strandCounts.allocate(int(strands.size()));
        int k = 0;
        for (size_t i = 0; i < strands.size(); ++i) {
            data.strandCounts.data[i] = int(strands[i].size());
            for (const Vector& p : strands[i]) {
                data.points.data[k] = p;
                data.widths.data[k] = 0.1f;
                data.mapValues.data[k] = Vector(float(k), 0, 0);
                ++k;
            }
        }
        data.computeStrandOffsets();
        desc.data = &data;
        desc.points = data.points;
        desc.refresh();
    }
    int count(int strand) const { return data.strandCounts.data[strand]; }
};

std::vector<Vector> line(int n, float step = 1.0f, float z = 0.0f) {
    std::vector<Vector> p;
    for (int i = 0; i < n; ++i) p.push_back(Vector(float(i) * step, 0.0f, z));
    return p;
}

// Camera at the origin looking at points around z = 100: one unit there
// costs 0.01 per unit of angleToCost.
HairProcessParams viewParams(float angleToCost) {
    HairProcessParams p;
    p.view.cameraPosition = Vector(0, 0, 0);
    p.view.angleToCost = angleToCost;
    p.view.costFactor = 1.0f;
    return p;
}

bool allFinite(const RefArray<Vector>& a) {
    for (int i = 0; i < a.count; ++i)
        if (!std::isfinite(a.data[i].x) || !std::isfinite(a.data[i].y) || !std::isfinite(a.data[i].z)) return false;
    return true;
}

TEST(HairProcessing, FixedModeSpansAndSteps) {
    struct Case {
        float steps;
        int want;      // points of a 5-point strand, two descriptions in step
        int wantSets;  // the same through the many-set form (spans of one segment)
    };
    for (const Case& c : {Case{3.0f, 7, 13}, Case{1.0f, 3, 5}, Case{0.0f, 3, 5}}) {
        HairProcessParams p = viewParams(1.0f);
        p.view.fixedMode = 1;
        p.view.fixedSteps = c.steps;
        HairSet a({line(5)}), b({line(5, 1.0f, 1.0f)});
        processHairStrands(&a.desc, &a.data, &b.desc, &b.data, &p);
        EXPECT_EQ(c.want, a.count(0)) << c.steps;
        EXPECT_EQ(c.want, b.count(0));
        EXPECT_EQ(c.want, a.data.points.count);
        EXPECT_EQ(0, a.desc.points.count); // fixed mode: the data carries the points
        EXPECT_EQ(0, a.desc.tangents.count);
        EXPECT_EQ(Vector(4, 0, 0), a.data.points.data[c.want - 1]);
        EXPECT_EQ(Vector(4, 0, 1), b.data.points.data[c.want - 1]);

        HairSet s0({line(5)}), s1({line(5, 1.0f, 1.0f)});
        HairRenderDesc* descs[2] = {&s0.desc, &s1.desc};
        HairRenderData* datas[2] = {&s0.data, &s1.data};
        processHairStrandSets(descs, datas, 2, &p);
        EXPECT_EQ(c.wantSets, s0.count(0));
        EXPECT_EQ(c.wantSets, s1.count(0));
    }
}

TEST(HairProcessing, SpansFollowTheOnScreenCost) {
    // Segments of length 1 at distance 100: cost 0.01 * angleToCost each.
    struct Case {
        float angleToCost;
        int want;
    };
    // 20: all four segments cost 0.8 in sum: one span, the end points only.
    // 60: spans close after two segments (1.2 > 1), one curve step each:
    //     0-2 and 2-4 with 1 step: points 0, 2, 4.
    // 250: each segment alone costs 2.5: four spans of two steps: 4 * 2 + 1.
    for (const Case& c : {Case{20.0f, 2}, Case{60.0f, 3}, Case{250.0f, 9}}) {
        const HairProcessParams p = viewParams(c.angleToCost);
        HairSet s({line(5, 1.0f, 100.0f)});
        processHairStrands(&s.desc, &s.data, nullptr, nullptr, &p);
        ASSERT_EQ(c.want, s.count(0)) << c.angleToCost;
        EXPECT_EQ(c.want, s.desc.points.count);
        EXPECT_EQ(s.desc.points.data, s.data.points.data); // shared with the data
        EXPECT_EQ(Vector(0, 0, 100), s.data.points.data[0]);
        EXPECT_EQ(Vector(4, 0, 100), s.data.points.data[c.want - 1]);
        EXPECT_EQ(c.want, s.data.widths.count);
        EXPECT_EQ(c.want, s.data.mapValues.count);
        EXPECT_EQ(c.want, s.desc.tangents.count);
    }
    // Curve points lie on the straight strand, their values blended.
    const HairProcessParams p = viewParams(250.0f);
    HairSet s({line(5, 1.0f, 100.0f)});
    processHairStrands(&s.desc, &s.data, nullptr, nullptr, &p);
    EXPECT_GT(s.data.points.data[1].x, 0.3f);
    EXPECT_LT(s.data.points.data[1].x, 0.7f);
    EXPECT_EQ(0.0f, s.data.points.data[1].y);
    EXPECT_NEAR(0.5f, s.data.mapValues.data[1].x, 1e-6f);
}

struct ConstantWeight : HairSimplifyWeight {
    float w;
    explicit ConstantWeight(float weight) : w(weight) {}
    float weightAt(const Vector&) override { return w; }
};

TEST(HairProcessing, SimplifyWeightDividesTheCost) {
    struct Case {
        float weight;
        int want;
    };
    // Without weight angleToCost 250 gives 9 points; a weight of 3/7 or more
    // divides each segment's 2.5 by 4 (0.625: spans of two, one step); 0 or
    // less leaves the cost as it is.
    for (const Case& c : {Case{3.0f / 7.0f, 3}, Case{1.0f, 3}, Case{0.0f, 9}, Case{-2.0f, 9}}) {
        ConstantWeight weight(c.weight);
        HairProcessParams p = viewParams(250.0f);
        p.view.simplifyWeight = &weight;
        HairSet s({line(5, 1.0f, 100.0f)});
        processHairStrands(&s.desc, &s.data, nullptr, nullptr, &p);
        EXPECT_EQ(c.want, s.count(0)) << c.weight;
    }
}

TEST(HairProcessing, TransformBringsPointsIntoCameraSpace) {
    // The strand at the camera's place is moved 100 units away first.
    HairProcessParams p = viewParams(20.0f);
    p.hasTransform = 1;
    p.objectToCamera.offs[2] = 100.0;
    HairSet s({line(5)});
    processHairStrands(&s.desc, &s.data, nullptr, nullptr, &p);
    EXPECT_EQ(2, s.count(0));
    EXPECT_EQ(Vector(0, 0, 0), s.data.points.data[0]); // written back untransformed
}

TEST(HairProcessing, DegenerateStrandsStayFinite) {
    // Zero-length end chords, a camera on a point, a cost near 1e12, a
    // strand of one point and an empty strand.
    const std::vector<std::vector<Vector>> strands = {
        {{0, 0, 100}, {0, 0, 100}, {1, 0, 100}, {2, 0, 100}, {2, 0, 100}},
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
        {{0, 0, 1e-6f}, {1e6f, 0, 1e-6f}, {2e6f, 0, 1e-6f}},
        {{5, 5, 5}},
        {},
    };
    for (int endMode : {0, 1}) {
        HairProcessParams p = viewParams(1e6f);
        p.view.tangentEndMode = endMode;
        HairSet s(strands);
        processHairStrands(&s.desc, &s.data, nullptr, nullptr, &p);
        EXPECT_TRUE(allFinite(s.data.points)) << endMode;
        EXPECT_TRUE(allFinite(s.desc.tangents));
        int total = 0;
        for (int i = 0; i < 5; ++i) {
            EXPECT_LE(s.count(i), 4 * kMaxSpanSteps + 1);
            total += s.count(i);
        }
        EXPECT_EQ(1, s.count(3));
        EXPECT_EQ(0, s.count(4));
        EXPECT_EQ(total, s.data.points.count);
        EXPECT_EQ(s.data.strandOffsets.data[4], total); // offsets follow the new counts
    }
}

TEST(HairProcessing, MirroredEndTangents) {
    Vector t[4];
    const Vector p[4] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}};
    computeCurveTangents(0, p, 4, t);
    // (p2 - p0) * 0.4 = (0.8, 0.4) mirrored about the x axis.
    EXPECT_NEAR(0.8f, t[0].x, 1e-6f);
    EXPECT_NEAR(-0.4f, t[0].y, 1e-6f);
    EXPECT_EQ(Vector(1, 0.5f, 0), t[1]);
    computeCurveTangents(1, p, 4, t);
    EXPECT_EQ(Vector(1, 0, 0), t[0]);
    EXPECT_EQ(Vector(1, 0, 0), t[3]);
    // A zero-length chord: the tangent is not mirrored, and is finite.
    const Vector q[3] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 0}};
    computeCurveTangents(0, q, 3, t);
    EXPECT_NEAR(0.4f, t[0].x, 1e-6f);
    EXPECT_NEAR(0.4f, t[0].y, 1e-6f);
}

TEST(HairProcessing, ShorterEndStrandIsNotReadPastItsEnd) {
    HairProcessParams p = viewParams(250.0f);
    HairSet a({line(5, 1.0f, 100.0f), line(2, 1.0f, 100.0f)});
    HairSet b({line(3, 1.0f, 100.0f), line(2, 1.0f, 100.0f)}); // strand 0 shorter at the end
    processHairStrands(&a.desc, &a.data, &b.desc, &b.data, &p);
    EXPECT_EQ(a.count(0), b.count(0));
    EXPECT_EQ(a.count(1), b.count(1));
    EXPECT_EQ(Vector(2, 0, 100), b.data.points.data[b.count(0) - 1]);
    EXPECT_EQ(0, strandCountsDiffer(&a.data, &b.data));
}

TEST(HairProcessing, ResampleAndMinimumWidth) {
    const std::vector<Vector> src = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {7, 7, 7}};
    const float widths[4] = {1, 2, 3, 9};
    const int oldCounts[3] = {3, 1, 0};
    RefArray<int> newCounts;
    newCounts.allocate(3);
    newCounts.data[0] = 5;
    newCounts.data[1] = 1;
    newCounts.data[2] = 2;
    RefArray<Vector> points;
    RefArray<float> w;
    ResampleContext c;
    c.sourcePoints = src.data();
    c.destPoints = &points;
    c.sourceWidths = widths;
    c.destWidths = &w;
    c.newCounts = &newCounts;
    c.oldCounts = oldCounts;
    c.totalNewPoints = 8;
    resampleStrands(c);
    ASSERT_EQ(8, points.count);
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(0.5f * float(j), points.data[j].x, 1e-6f);
    EXPECT_NEAR(2.5f, w.data[3], 1e-6f);
    EXPECT_EQ(Vector(7, 7, 7), points.data[5]); // one point: the first, no division by zero
    EXPECT_EQ(9.0f, w.data[5]);
    EXPECT_EQ(Vector(0, 0, 0), points.data[6]); // no source points: zeros
    EXPECT_TRUE(allFinite(points));

    const Vector at[3] = {{0, 0, 10}, {0, 0, 10}, {0, 0, 10}};
    Vector widthVectors[3] = {{0, 0, 0}, {1e-6f, 0, 0}, {5, 0, 0}};
    applyMinPixelWidth(3, at, widthVectors, 2.0f, Vector(0, 0, 0), 1.0f, 100);
    EXPECT_EQ(Vector(0, 0, 0), widthVectors[0]);
    EXPECT_NEAR(10.0f * std::tan(0.005f) * 2.0f, widthVectors[1].x, 1e-6f);
    EXPECT_EQ(Vector(5, 0, 0), widthVectors[2]); // never shortened
}

} // namespace

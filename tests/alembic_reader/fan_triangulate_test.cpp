// Fan triangulation and face information of polygon samples.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "alembic_reader/voxels/fan_triangulate.h"

using namespace ZkUtils;

namespace {

// Runs fanTriangulate and copies the output table into a vector of ints; `ok` receives its return
// value. With useCorners false the corner pointer is null, and only the corner array's length is
// still passed.
std::vector<int> tris(const std::vector<int32_t>& corners, const std::vector<int32_t>& counts, bool* ok = nullptr,
                      bool useCorners = true)
{
    Table<int32_t> out(-1);
    const bool r = fanTriangulate(useCorners ? corners.data() : nullptr, int64_t(corners.size()), counts.data(),
                                  int64_t(counts.size()), out);
    if (ok) *ok = r;
    return std::vector<int>(out.data, out.data + out.count);
}

// Fills one FaceInfo per triangle with default material 5, no per-polygon ids and no
// first-triangle table. It checks that `reserved` is 0 and the material is 5 on each, and returns
// each triangle's edgeVisibility.
std::vector<int> edges(const std::vector<int32_t>& counts, int numTriangles)
{
    std::vector<FaceInfo> info(static_cast<size_t>(numTriangles));
    fillFaceInfo(info.data(), numTriangles, counts.data(), int64_t(counts.size()), nullptr, 5, nullptr);
    std::vector<int> out;
    for (const FaceInfo& f : info) {
        EXPECT_EQ(f.reserved, 0);
        EXPECT_EQ(f.materialId, 5);
        out.push_back(f.edgeVisibility);
    }
    return out;
}

} // namespace

TEST(FanTriangulate, PolygonsAndTheirEdges)
{
    using V = std::vector<int>;
    const int a = 10, b = 11, c = 12, d = 13, e = 14;
    // The fan starts at the polygon's last corner and runs in reverse: quad a,b,c,d gives (d,c,b)
    // then (d,b,a).
    EXPECT_EQ(tris({a, b, c, d}, {4}), V({d, c, b, d, b, a}));
    // A lone triangle gets 7, a fan's first triangle 3, its last 6, and each inner triangle 2, as
    // the pentagon below shows.
    EXPECT_EQ(edges({4}, 2), V({3, 6}));
    EXPECT_EQ(tris({a, b, c}, {3}), V({c, b, a}));
    EXPECT_EQ(edges({3}, 1), V({7}));
    EXPECT_EQ(tris({a, b, c, d, e}, {5}), V({e, d, c, e, c, b, e, b, a}));
    EXPECT_EQ(edges({5}, 3), V({3, 2, 6}));
    // Without corners the corners are numbered through the mesh.
    EXPECT_EQ(tris({0, 0, 0, 0, 0, 0, 0}, {3, 4}, nullptr, false), V({2, 1, 0, 6, 5, 4, 6, 4, 3}));
    // A two-corner polygon uses its corners and makes no triangle.
    EXPECT_EQ(tris({a, b, a, b, c}, {2, 3}), V({c, b, a}));
    EXPECT_EQ(edges({2, 3}, 1), V({7}));
    // A corner array too short for the sizes: the polygons that fit.
    EXPECT_EQ(tris({a, b, c, d, e}, {3, 4}), V({c, b, a}));
    EXPECT_EQ(edges({3, 4}, 1), V({7}));
}

TEST(FanTriangulate, RefusedCounts)
{
    bool ok = true;
    // One negative count refuses the whole mesh: the output stays empty and the call returns
    // false. An empty mesh returns false as well.
    EXPECT_TRUE(tris({0, 1, 2}, {3, -1}, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(tris({}, {}, &ok).empty());
    EXPECT_FALSE(ok);
    // Triangle totals that do not fit an int channel.
    const std::vector<int32_t> huge{INT_MAX, INT_MAX};
    // Each polygon of n corners adds n-2 triangles and a one-corner polygon adds none, so {4,3,1}
    // gives 2+1+0 = 3. Twice INT_MAX-2 exceeds an int, giving -1.
    EXPECT_EQ(countFanTriangles(huge.data(), 2), -1);
    EXPECT_EQ(countFanTriangles(std::vector<int32_t>{4, 3, 1}.data(), 3), 3);
}

TEST(FanTriangulate, CornersAndFaceSets)
{
    const std::vector<int32_t> tri{0, 1, 2, 2, 1, 3};
    // Every corner must lie in [0, numPoints): the largest corner here is 3, so 4 points pass and
    // 3 fail. A negative corner fails too.
    EXPECT_TRUE(checkCorners(tri.data(), 6, 4));
    EXPECT_FALSE(checkCorners(tri.data(), 6, 3));
    EXPECT_FALSE(checkCorners(std::vector<int32_t>{0, -1, 2}.data(), 3, 4));

    // Polygons: quad, triangle, quad, with per-polygon ids; then face sets.
    const std::vector<int32_t> counts{4, 3, 4};
    const std::vector<int32_t> ids{7, 8, 9};
    std::vector<FaceInfo> info(5);
    Table<int> first(-1);
    // Triangles follow their polygons: the quad takes 0–1, the triangle takes 2 and the last quad
    // takes 3–4, each with its polygon's id. `first` records 0, 2, 3.
    fillFaceInfo(info.data(), 5, counts.data(), 3, ids.data(), 0, &first);
    EXPECT_EQ(info[0].materialId, 7);
    EXPECT_EQ(info[2].materialId, 8);
    EXPECT_EQ(info[4].materialId, 9);
    ASSERT_EQ(first.count, 3);
    EXPECT_EQ(first[2], 3);
    const std::vector<int32_t> members{2, 0, 99, -4};   // out-of-range members ignored
    // Members 2 and 0 give triangles 3–4 and 0–1 material 6. Members 99 and -4 are outside the 3
    // polygons and change nothing, so triangle 2 keeps 8.
    assignPolygonMaterial(info.data(), 5, counts.data(), first, members.data(), 4, 6);
    for (int t : {0, 1, 3, 4})
        EXPECT_EQ(info[size_t(t)].materialId, 6) << t;
    EXPECT_EQ(info[2].materialId, 8);
}

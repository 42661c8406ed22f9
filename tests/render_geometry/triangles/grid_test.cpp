/*
 * Tests the numbering of a triangle subdivided at a level into segments() squared cells, and
 * StaticGrid, which turns such a grid into registered triangles. Walk order, per-cell vertex
 * lookup and the vertex-carrying walk are checked against each other, and the cells' barycentric
 * areas must add up to the whole triangle. StaticGrid is then taken through expand, coordinate
 * queries, collapse and re-expand against a registry, and in sink mode it must hand over only the
 * cells its mask keeps.
 */
#include "platform/renderhost/render_host.h"
#include "render_geometry/triangles/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using ZkUtils::GridCells;
using ZkUtils::StaticGrid;
using ZkUtils::Vector;

TEST(GridCells, OrderAndVertices) {
    // Level 0 is a single cell, numbered 0, using the three corner vertices.
    GridCells g0{0};
    std::vector<int> order;
    g0.forEachCell([&](int a) { order.push_back(a); });
    EXPECT_EQ(std::vector<int>{0}, order);
    int v[3];
    ASSERT_TRUE(g0.cellVertices(0, v));
    EXPECT_EQ(0, v[0]);
    EXPECT_EQ(1, v[1]);
    EXPECT_EQ(2, v[2]);
    EXPECT_EQ(2, g0.cellRange());

    GridCells g1{1};
    order.clear();
    g1.forEachCell([&](int a) { order.push_back(a); });
    // Cell numbers are not contiguous: at level 1 the walk yields 0, 5, 1, 2, and 3, 4, 6 and 7
    // name no cell.
    EXPECT_EQ((std::vector<int>{0, 5, 1, 2}), order);
    ASSERT_TRUE(g1.cellVertices(5, v));
    EXPECT_EQ(4, v[0]);
    EXPECT_EQ(3, v[1]);
    EXPECT_EQ(1, v[2]);
    for (int unused : {3, 4, 6, 7}) EXPECT_FALSE(g1.cellVertices(unused, v)) << unused;
    // With bit 4 set in this mask the test expects cell 0 to drop out while the walk order of the
    // rest is kept.
    const uint8_t mask[1] = {1u << 4};
    std::vector<int> kept;
    g1.forEachCell([&](int a) {
        if (g1.isCellPresent(a, mask)) kept.push_back(a);
    });
    EXPECT_EQ((std::vector<int>{5, 1, 2}), kept);

    // The walk with vertices counts them along the rows as cellVertices
    // computes them from the cell's number.
    for (int level = 0; level <= 5; ++level) {
        const GridCells g{level};
        std::vector<int> cells;
        g.forEachCell([&](int a) { cells.push_back(a); });
        size_t at = 0;
        g.forEachCellWithVertices([&](int a, const int w[3]) {
            ASSERT_LT(at, cells.size());
            EXPECT_EQ(cells[at++], a);
            int want[3];
            ASSERT_TRUE(g.cellVertices(a, want));
            EXPECT_TRUE(want[0] == w[0] && want[1] == w[1] && want[2] == w[2]) << level << " " << a;
        });
        EXPECT_EQ(cells.size(), at);
        EXPECT_EQ(size_t(g.segments() * g.segments()), cells.size());
    }
}

// At every level the cells tile the grid's triangle: their areas add up to
// it, every vertex index is in range and each cell keeps the winding.
TEST(GridCells, TileTheTriangle) {
    for (int level = 0; level <= 5; ++level) {
        const GridCells g{level};
        const int S = g.segments();
        int count = 0;
        double area = 0;
        std::set<int> seen;
        g.forEachCell([&](int a) {
            int v[3];
            ASSERT_TRUE(g.cellVertices(a, v));
            // Level 2 has S = 4, so vertexCount is (S+1)(S+2)/2 = 15.
            for (int k : v) ASSERT_LT(k, g.vertexCount());
            float b[9];
            // Fills nine floats, three weight triples for the cell's vertices A, B and C in that
            // order.
            ZkUtils::cellBarycentrics(a, b, S);
            // Signed area in (u, v) = (weight 1, weight 2).
            const double cross = (double(b[4]) - b[1]) * (double(b[8]) - b[2]) - (double(b[5]) - b[2]) * (double(b[7]) - b[1]);
            EXPECT_GT(cross, 0) << level << " " << a;
            area += cross / 2;
            EXPECT_TRUE(seen.insert(a).second);
            ++count;
        });
        EXPECT_EQ(S * S, count);
        EXPECT_NEAR(0.5, area, 1e-9);
    }
}

TEST(StaticGrid, ExpandCollapseAndCoordinates) {
    StaticGrid grid;
    grid.reset();
    grid.level = 2;
    std::vector<Vector> verts(size_t(grid.cells().vertexCount()));
    const int S = 4;
    for (int j = 0; j <= S; ++j)
        for (int i = 0; i + j <= S; ++i) verts[size_t(grid.cells().vertexIndex(i, j))] = Vector(float(i), float(j), 0);
    grid.vertices = verts.data();
    grid.corners[0] = Vector(0, 0, 0);
    grid.corners[1] = Vector(10, 0, 0);
    grid.corners[2] = Vector(0, 10, 0);
    renderhost::SceneRegistry reg;
    reg.setNextId(100);
    // Level 2 gives 16 cells; ids start at 100, the registry's next id, and 16 entries are
    // registered.
    EXPECT_EQ(16 * 32, grid.expand(0, 0, &reg));
    EXPECT_EQ(100, grid.baseId);
    EXPECT_EQ(16u, reg.registeredCount());
    // Expanding again registers nothing twice.
    EXPECT_EQ(0, grid.expand(0, 0, &reg));
    EXPECT_EQ(0, reg.duplicateRegistrations());
    // A hit at barycentrics (1, 0, 0) answers the weights of the cell's A.
    for (ZkUtils::StaticGridTriangle* t = grid.triangles.head; t; t = t->next) {
        RayRecord hit;
        hit.hitPrimitive = t;
        hit.barycentrics[0] = 1;
        Vector g;
        grid.getGridCoordinates(g, &hit);
        float b[9];
        ZkUtils::cellBarycentrics(t->cell(), b, S);
        EXPECT_EQ(Vector(b[0], b[1], b[2]), g);
        Vector c;
        grid.getCornerCoordinates(c, &hit);
        // The corners span 10 along x and y, so the corner-space x is 10 times the second weight.
        EXPECT_NEAR(10 * b[1], c.x, 1e-5f);
        // A lane hit at (0, 0, 1) answers the weights of the cell's C.
        HitBunch hits{};
        hits.hitPrimitive[3] = t;
        // Lane 3 is used so the bunch query must read the given lane, not lane 0.
        hits.barycentrics[2][3] = 1;
        grid.getGridCoordinates(g, &hits, 3);
        EXPECT_EQ(Vector(b[6], b[7], b[8]), g);
        grid.getCornerCoordinates(c, &hits, 3);
        EXPECT_NEAR(10 * b[8], c.y, 1e-5f);
    }
    // Collapse returns the same count expand did and leaves nothing registered.
    EXPECT_EQ(16 * 32, grid.collapse(0, 0, &reg));
    EXPECT_EQ(0u, reg.registeredCount());
    // The id range is kept; a cell table made twice replaces the first.
    EXPECT_EQ(16 * 32, grid.expand(0, 0, &reg));
    EXPECT_EQ(100, grid.baseId);
    grid.generateTriangles(nullptr, nullptr, 0, 2, true, nullptr);
    grid.generateTriangles(nullptr, nullptr, 0, 2, true, nullptr);
    grid.collapse(0, 0, &reg);
}

// Records ids in hand-over order; reserveIds gives out consecutive blocks starting at 50.
struct RecordingSink : ZkUtils::TriangleSink {
    std::vector<int32_t> ids;
    int32_t next = 50;
    int32_t reserveIds(int64_t count) override {
        const int32_t first = next;
        next += int32_t(count);
        return first;
    }
    void addStaticTriangle(ZkUtils::GenericPrimitive*, int32_t id, const float v[9],
                           ZkUtils::StaticGridTriangle** entry) override {
        ids.push_back(id);
        EXPECT_TRUE(entry != nullptr);
        (void)v;
    }
    void addMovingTriangle(ZkUtils::GenericPrimitive*, int32_t id, const float*, const float*, float, float,
                           ZkUtils::MovingGridTriangle**) override {
        ids.push_back(id);
    }
    void releaseTriangles(ZkUtils::GenericPrimitive*) override {}
};

TEST(StaticGrid, SinkModeHandsOverPresentCells) {
    StaticGrid grid;
    grid.level = 1;
    std::vector<Vector> verts(6, Vector(0, 0, 0));
    grid.vertices = verts.data();
    const uint8_t mask[1] = {1u << 4};
    grid.mask = mask;
    RecordingSink sink;
    EXPECT_EQ(0, grid.generateTriangles(&sink, 0, true, nullptr));
    // The ids are 50 plus the kept cell numbers 5, 1, 2 in walk order, with masked cell 0 skipped.
    EXPECT_EQ((std::vector<int32_t>{55, 51, 52}), sink.ids);
}

} // namespace

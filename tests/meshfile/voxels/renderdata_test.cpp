/*
 * Tests the per-voxel render record and the hair helpers built on it. It covers the initial state
 * of the record, strand offsets as running sums, channel records whose arrays are
 * reference-counted, and tangents that refresh derives from points, strand counts and widths. It
 * also covers how the voxel's hair selectors fall back from the second slot to the first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/voxels/renderdata.h"

namespace {

using ZkUtils::Vector;

TEST(VoxelRenderData, NewRecordIsEmpty)
{
    MeshVoxel v;
    const VoxelRenderData& r = *v.renderData;
    EXPECT_EQ(r.geometry, nullptr);
    EXPECT_EQ(r.factory, nullptr);
    EXPECT_EQ(r.bulkBlock, nullptr);
    EXPECT_EQ(r.lock.spinCount(), 2000);
    for (int i = 0; i < 2; ++i) {
        // Each of the two hair slots has a description whose data points at the matching data
        // record.
        EXPECT_EQ(r.hairDesc[i].data, &r.hairData[i]);
        EXPECT_EQ(r.hairDesc[i].userIndex, -1);
        EXPECT_EQ(r.hairData[i].points.data, nullptr);
        EXPECT_EQ(r.hairData[i].channels.count, 0);
        EXPECT_EQ(r.hairData[i].channels.step, 100);
        EXPECT_EQ(r.hairData[i].channels.data, nullptr);
        EXPECT_EQ(r.particleData[i].positions.data, nullptr);
    }
    // With nothing allocated, every hair selector returns null; slot index 2 is also null.
    EXPECT_EQ(v.getHairCountsData(), nullptr);
    EXPECT_EQ(v.getHairPointsData(1), nullptr);
    EXPECT_EQ(v.getHairPointsData(2), nullptr);
}

TEST(HairRenderData, StrandOffsetsAreRunningSums)
{
    HairRenderData d;
    d.strandCounts.allocate(3);
    const int counts[3] = {3, 0, 2};
    for (int i = 0; i < 3; ++i) d.strandCounts.data[i] = counts[i];
    // Offsets are exclusive running sums: counts 3, 0, 2 give 0, 3, 3, so a zero-count strand
    // shares its offset with the strand after it.
    d.computeStrandOffsets();
    ASSERT_EQ(d.strandOffsets.count, 3);
    EXPECT_EQ(d.strandOffsets.data[0], 0);
    EXPECT_EQ(d.strandOffsets.data[1], 3);
    EXPECT_EQ(d.strandOffsets.data[2], 3);

    // A voxel hands out the first record's arrays.
    MeshVoxel v;
    // Assignment makes the voxel's arrays hold the same buffers, so the data pointers compare
    // equal.
    v.renderData->hairData[0].strandCounts = d.strandCounts;
    v.renderData->hairData[0].strandOffsets = d.strandOffsets;
    EXPECT_EQ(v.getHairOffsetsData(), d.strandOffsets.data);
    EXPECT_EQ(v.getHairCountsData(), d.strandCounts.data);
}

TEST(HairRenderData, FreeBuffersReleasesChannelRecords)
{
    HairRenderData d;
    HairChannelRecord rec;
    rec.id = 19;
    rec.values.allocate(4);
    d.channels.append(rec);
    // Appending copies the record into the table, and that copy shares the array.
    EXPECT_EQ(rec.values.counter->refcount, 2);  // shared with the table's copy
    // freeBuffers empties the table and drops the table's reference, leaving only the local
    // record's.
    d.freeBuffers();
    EXPECT_EQ(d.channels.count, 0);
    EXPECT_EQ(rec.values.counter->refcount, 1);
}

// Counts are per strand and widths per point.
void setStrands(HairRenderData& d, const std::vector<int>& counts, const std::vector<float>& widths)
{
    d.strandCounts.allocate(int(counts.size()));
    for (size_t i = 0; i < counts.size(); ++i) d.strandCounts.data[i] = counts[i];
    d.widths.allocate(int(widths.size()));
    for (size_t i = 0; i < widths.size(); ++i) d.widths.data[i] = widths[i];
}

void expectVec(const Vector& got, float x, float y, float z, const char* what)
{
    EXPECT_NEAR(got.x, x, 1e-6f) << what;
    EXPECT_NEAR(got.y, y, 1e-6f) << what;
    EXPECT_NEAR(got.z, z, 1e-6f) << what;
}

TEST(HairRenderDesc, RefreshMakesWidthScaledTangents)
{
    HairRenderData d;
    // Strand 0: four points with a repeated point; strand 1: a single point;
    // strand 2: two points.
    setStrands(d, {4, 1, 2}, {2.0f, 1.0f, 0.5f, 0.0f, 1.0f, 3.0f, 3.0f});
    HairRenderDesc desc;
    desc.data = &d;
    const Vector pts[7] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 2, 0},
                           {5, 5, 5}, {0, 0, 0}, {0, 0, -4}};
    desc.points.allocate(7);
    for (int i = 0; i < 7; ++i) desc.points.data[i] = pts[i];
    // Each tangent is the unit direction times that point's width, a zero width becoming 1e-6.
    // Ends use the one neighbouring segment and interior points use p[i+1] - p[i-1]. Examples:
    // t[0] is (1,0,0) × 2; t[2] is the unit of (0,2,0) × 0.5; t[5] and t[6] are the unit of
    // (0,0,-4) × 3.
    desc.refresh();
    ASSERT_EQ(desc.tangents.count, 7);
    const Vector* t = desc.tangents.data;
    expectVec(t[0], 2.0f, 0, 0, "first point: forward difference times width 2");
    expectVec(t[1], 1.0f, 0, 0, "interior: central difference p2 - p0");
    expectVec(t[2], 0.0f, 0.5f, 0, "interior: p3 - p1, width 0.5");
    expectVec(t[3], 0, 1e-6f, 0, "last point: width 0 becomes 1e-6");
    expectVec(t[4], 0, 0, 0, "single point strand");
    expectVec(t[5], 0, 0, -3.0f, "two point strand");
    expectVec(t[6], 0, 0, -3.0f, "two point strand, end");

    // A zero-length segment at a strand's end gives a zero tangent.
    HairRenderData flat;
    setStrands(flat, {2}, {1.0f, 1.0f});
    HairRenderDesc fd;
    fd.data = &flat;
    fd.points.allocate(2);
    fd.points.data[0] = fd.points.data[1] = Vector{1, 1, 1};
    // Two equal points have no direction, so both tangents stay zero instead of dividing by a zero
    // length.
    fd.refresh();
    expectVec(fd.tangents.data[0], 0, 0, 0, "zero-length segment");

    HairRenderDesc none;
    none.points.allocate(2);
    // Without a data record there are no strand counts or widths, so no tangents are allocated.
    none.refresh();  // no data: nothing
    EXPECT_EQ(none.tangents.data, nullptr);
}

TEST(HairRenderDesc, StrandsLongerThanThePointsStopAtTheEnd)
{
    HairRenderData d;
    // The counts ask for 7 points but only 3 exist: the first strand takes points 0 and 1, and the
    // second is cut to point 2 alone.
    setStrands(d, {2, 5}, {1, 1, 1});
    HairRenderDesc desc;
    desc.data = &d;
    desc.points.allocate(3);
    desc.points.data[0] = Vector{0, 0, 0};
    desc.points.data[1] = Vector{0, 1, 0};
    desc.points.data[2] = Vector{0, 2, 0};
    desc.refresh();
    expectVec(desc.tangents.data[1], 0, 1, 0, "first strand end");
    expectVec(desc.tangents.data[2], 0, 0, 0, "cut strand of one point");
}

TEST(MeshVoxel, HairPointSelectorsFallBackToTheFirstDescription)
{
    MeshVoxel v;
    VoxelRenderData& r = *v.renderData;
    // Slot 1 falls back to slot 0 while its own points are unallocated; index -1 has no slot and
    // gives null.
    r.hairDesc[0].points.allocate(1);
    EXPECT_EQ(v.getHairPointsData(0), r.hairDesc[0].points.data);
    EXPECT_EQ(v.getHairPointsData(1), r.hairDesc[0].points.data);
    r.hairDesc[1].points.allocate(1);
    EXPECT_EQ(v.getHairPointsData(1), r.hairDesc[1].points.data);
    EXPECT_EQ(v.getHairPointsData(-1), nullptr);
    // Tangents follow the same fallback, because slot 1 has no tangents of its own.
    r.hairDesc[0].tangents.allocate(1);
    EXPECT_EQ(v.getHairTangentsData(1), r.hairDesc[0].tangents.data);
}

} // namespace

/*
 * Tests the default behaviour of the mesh-source base class through a subclass that supplies only
 * boxes and one shared voxel. It checks the whole-source box as the union of voxel boxes, the
 * fixed box given when there are no voxels, and the default frame, type, view, sample and material
 * calls. It also checks that releasing an owned voxel drops its channels.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "meshfile/voxels/meshinterface.h"

namespace {

using ZkUtils::StaticBox;
using ZkUtils::Vector;

// A source with boxes only; every voxel is the same object.
class BoxSource : public ZkUtils::MeshInterface {
public:
    std::vector<StaticBox> boxes;
    MeshVoxel voxel;
    int lastIndex = -1;

    int getNumVoxels() override { return int(boxes.size()); }
    StaticBox& getVoxelBBox(StaticBox& out, int i) override
    {
        out = boxes[size_t(i)];
        return out;
    }
    uint32_t getVoxelFlags(int) override { return VF_MESH; }
    MeshVoxel* getVoxel(int i, uint64_t*) override
    {
        // Records the index so a test can see which voxel the base class's getVoxelView asked for.
        lastIndex = i;
        return &voxel;
    }
    void releaseVoxel(MeshVoxel*, uint64_t*) override {}
};

StaticBox box(Vector a, Vector b)
{
    StaticBox r;
    r.pmin = a;
    r.pmax = b;
    return r;
}

uint32_t bitsOf(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Compares bit patterns rather than values, so only the exact coordinates used for an empty box
// pass; the max pattern is the min pattern with the sign bit set.
void expectEmpty(const StaticBox& b)
{
    for (float f : {b.pmin.x, b.pmin.y, b.pmin.z}) EXPECT_EQ(bitsOf(f), 0x60AD78ECu);
    for (float f : {b.pmax.x, b.pmax.y, b.pmax.z}) EXPECT_EQ(bitsOf(f), 0xE0AD78ECu);
}

TEST(MeshInterface, BoundingBoxIsTheUnionOfVoxelBoxes)
{
    BoxSource s;
    StaticBox out = box({1, 1, 1}, {2, 2, 2});
    // With no voxels, getBBox overwrites the caller's box with the empty box rather than leaving
    // it, and returns that same box.
    expectEmpty(s.getBBox(out));

    s.boxes.push_back(box({-1, 2, 3}, {4, 5, 6}));
    s.getBBox(out);
    EXPECT_EQ(out.pmin, (Vector{-1, 2, 3}));
    EXPECT_EQ(out.pmax, (Vector{4, 5, 6}));

    s.boxes.push_back(box({0, -7, 4}, {9, 1, 5}));
    s.getBBox(out);
    // Per axis, min(-1, 0) = -1, min(2, -7) = -7, min(3, 4) = 3 and max(4, 9) = 9, max(5, 1) = 5,
    // max(6, 5) = 6.
    EXPECT_EQ(out.pmin, (Vector{-1, -7, 3}));
    EXPECT_EQ(out.pmax, (Vector{9, 5, 6}));
}

TEST(MeshInterface, BaseBehaviours)
{
    BoxSource s;
    s.boxes.push_back(box({0, 0, 0}, {1, 1, 1}));
    EXPECT_EQ(s.getNumFrames(), 1);
    s.setCurrentFrame(3.0f);
    EXPECT_EQ(s.getNumFrames(), 1);
    EXPECT_EQ(s.getType(), 0);

    // By default a view is the voxel that getVoxel returns for the same index.
    EXPECT_EQ(s.getVoxelView(0, nullptr, nullptr), &s.voxel);
    EXPECT_EQ(s.lastIndex, 0);
    EXPECT_EQ(s.getVoxelSample(0, 0x00020001u, nullptr, nullptr), nullptr);
    StaticBox out = box({1, 1, 1}, {2, 2, 2});
    expectEmpty(s.getVoxelBBoxSample(out, 0, 0));
    s.releaseVoxelByIndex(0, nullptr);

    MaterialBinding binding;
    binding.value = 5;
    // The default clears a binding the caller filled in: value 5 becomes 0 and the text ends up
    // empty.
    s.getMaterialBinding(binding, 0, 3);
    EXPECT_EQ(binding.value, 0);
    EXPECT_TRUE(binding.text.isEmpty());
}

TEST(MeshInterface, OwnedVoxelReleaseFreesChannels)
{
    MeshVoxel v;
    v.channels = new MeshChannel[1];
    v.numChannels = 1;
    v.channels[0].init(4, 4, CH_HAIR_WIDTHS, 15, CHF_PER_VERTEX, true);
    // Releasing frees the channel array and its owned data and leaves the voxel with no channels.
    ZkUtils::releaseOwnedVoxel(&v, nullptr);
    EXPECT_EQ(v.numChannels, 0);
    EXPECT_EQ(v.channels, nullptr);
}

} // namespace

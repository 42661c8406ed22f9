// Crease edges and corners through the voxelizer's cut and merge: a cube
// with every edge creased and every corner pinned, cut into pieces of a few
// faces (or merged with a second cube), subdivides as the whole cube does at
// every vertex the pieces share with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "meshfile/cutting/mesh_subdivider.h"
#include "meshfile/cutting/voxel_merge.h"
#include "meshfile/voxels/meshinterface.h"
#include "tests/subdivision/voxel_fixture.h"

using namespace subdiv_test;
using ZkUtils::StaticBox;

namespace {

// The cube moved by dx, its 12 edges creased and 8 corners pinned (sharpness
// 10: sharp through the first refinement step).
void creasedCube(MeshVoxel& voxel, float dx)
{
    PolyMesh m = cube();
    for (Vector& v : m.vertices) v.x += dx;
    std::set<std::pair<int, int>> edges;
    for (const std::vector<int>& poly : m.polygons)
        for (size_t k = 0; k < poly.size(); ++k) {
            const int a = poly[k], b = poly[(k + 1) % poly.size()];
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    std::vector<int> pairs;
    for (const auto& e : edges) pairs.insert(pairs.end(), {e.first, e.second});
    VoxelBuilder b;
    addMesh(b, m);
    b.add(CH_CREASE_EDGES, 0, 0, pairs);
    b.add(CH_CREASE_WEIGHTS, 0, 0, std::vector<float>(edges.size(), 10.0f));
    b.add(CH_CORNER_VERTICES, 0, 0, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7});
    b.add(CH_CORNER_WEIGHTS, 0, 0, std::vector<float>(8, 10.0f));
    b.build(voxel);
}

// Channel 0 after one Catmull-Clark step of the voxel (changed in place).
std::vector<Vector> refined(MeshVoxel& voxel)
{
    VoxelSubdivSettings s;
    s.level = 1;
    const ErrorChain err = MeshVoxel::subdivide(voxel, s, nullptr);
    EXPECT_FALSE(err);
    const MeshChannel* v = voxel.getChannel(CH_VERTICES);
    if (!v) return {};
    const Vector* p = static_cast<const Vector*>(v->data);
    return std::vector<Vector>(p, p + v->numElements);
}

// Positions of `part` that no position of `whole` matches within rounding.
int unmatched(const std::vector<Vector>& part, const std::vector<Vector>& whole)
{
    int missing = 0;
    for (const Vector& p : part) {
        bool found = false;
        for (const Vector& q : whole)
            found = found || (std::fabs(p.x - q.x) < 1e-5f && std::fabs(p.y - q.y) < 1e-5f &&
                              std::fabs(p.z - q.z) < 1e-5f);
        missing += found ? 0 : 1;
    }
    return missing;
}

// Two mesh voxels given out as they are.
class TwoVoxels : public ZkUtils::MeshInterface {
public:
    MeshVoxel voxels[2];
    int getNumVoxels() override { return 2; }
    StaticBox& getVoxelBBox(StaticBox& out, int) override { return out = StaticBox(); }
    uint32_t getVoxelFlags(int) override { return VF_MESH; }
    MeshVoxel* getVoxel(int index, uint64_t*) override { return &voxels[index]; }
    void releaseVoxel(MeshVoxel*, uint64_t*) override {}
};

} // namespace

TEST(CutCreases, PiecesSubdivideAsTheWholeCubeDoes)
{
    MeshVoxel whole;
    creasedCube(whole, 0.0f);
    MeshVoxel source;
    creasedCube(source, 0.0f);
    const std::vector<Vector> want = refined(whole);
    ASSERT_EQ(want.size(), 26u);   // 8 corners, 12 edge points, 6 face points

    ZkUtils::VoxelSubdivider cut;
    cut.subdivide(&source, 4);     // the face at x = 1, and the five others
    ASSERT_GE(cut.getNumVoxels(), 2);
    int shared = 0, creasedPieces = 0;
    for (int i = 0; i < cut.getNumVoxels(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        MeshVoxel* piece = cut.getVoxel(i, nullptr);
        const MeshChannel* weights = piece->getChannel(CH_CREASE_WEIGHTS);
        const MeshChannel* corners = piece->getChannel(CH_CORNER_VERTICES);
        ASSERT_TRUE(weights && corners);
        // Every edge and corner of the piece's quads stays sharp, renumbered.
        EXPECT_EQ(piece->getChannel(CH_CREASE_EDGES)->numElements, 2 * weights->numElements);
        EXPECT_EQ(corners->numElements, piece->getChannel(CH_VERTICES)->numElements);
        creasedPieces += weights->numElements > 4 ? 1 : 0;   // more than one quad's edges
        const std::vector<Vector> got = refined(*piece);
        EXPECT_EQ(unmatched(got, want), 0);
        shared += int(got.size());
        cut.releaseVoxel(piece, nullptr);
    }
    EXPECT_GT(creasedPieces, 0) << "no piece has an inner edge to keep sharp";
    EXPECT_GE(shared, int(want.size()));
}

TEST(CutCreases, MergedCubesSubdivideAsEachCubeDoes)
{
    TwoVoxels source;
    creasedCube(source.voxels[0], 0.0f);
    creasedCube(source.voxels[1], 3.0f);
    std::vector<Vector> want;
    for (float dx : {0.0f, 3.0f}) {
        MeshVoxel one;
        creasedCube(one, dx);
        const std::vector<Vector> r = refined(one);
        want.insert(want.end(), r.begin(), r.end());
    }

    VoxelMerge merge(&source, nullptr);
    merge.merge(VF_MESH);
    ASSERT_EQ(merge.getNumVoxels(), 1);
    MeshVoxel* merged = merge.getVoxel(0, nullptr);
    const MeshChannel* edges = merged->getChannel(CH_CREASE_EDGES);
    const MeshChannel* corners = merged->getChannel(CH_CORNER_VERTICES);
    ASSERT_TRUE(edges && corners && merged->getChannel(CH_CREASE_WEIGHTS) && merged->getChannel(CH_CORNER_WEIGHTS));
    EXPECT_EQ(edges->numElements, 48);
    ASSERT_EQ(corners->numElements, 16);
    EXPECT_EQ(static_cast<const int*>(corners->data)[15], 15);   // the second cube's vertices follow the first's
    const std::vector<Vector> got = refined(*merged);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(unmatched(got, want), 0);
    EXPECT_EQ(unmatched(want, got), 0);
    merge.releaseVoxel(merged, nullptr);
}

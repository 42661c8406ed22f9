// The exporter's mesh adapter over host scenes: voxel kinds and boxes,
// material ids and set names, the world matrix, the level channels in
// multiresolution order, map coordinates and colour sets, channel 51 and the
// three preview builders.
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "meshfile/format/meshsets.h"
#include "meshfile/format/objectinfo.h"
#include "mudbox_exporter/mudbox2zkmesh.h"
#include "mudbox_exporter/level_triangles.h"
#include "mudbox_exporter/mudbox_mesh_interface.h"
#include "mudbox_exporter/mudbox_mesh_levels.h"
#include "platform/mudbox/scene_builder.h"

using mudbox::MeshData;
using ZkUtils::Vector;

namespace {

// The fields follow MudboxMeshInterface's constructor arguments in order. The defaults are preview
// builder 0, 10000 preview faces, world space, and no lower level, colour sets or level stack.
struct AdapterOptions {
    int previewType = 0;
    int previewFaces = 10000;
    bool worldSpace = true;
    bool lowerLevel = false;
    int levelIndex = 0;
    bool colorSets = false;
    bool lodSet = false;
};

// Each test gets its own scene and exporter. Geometry must be added before adapter() is called,
// because the meshes are handed over there.
class AdapterTest : public testing::Test {
protected:
    mudbox::Scene scene;
    ZKMESHExporter exporter;

    // Hands the scene's highest levels to the exporter, as the host does.
    void handMeshes()
    {
        // Only each geometry's highest level is handed to the exporter; lower levels are reached
        // from it.
        std::vector<mudbox::Mesh*> m = scene.HighestLevelMeshes();
        exporter.SetMeshCount(int(m.size()));
        for (size_t i = 0; i < m.size(); ++i) exporter.SetMesh(int(i), m[i]);
    }
    std::unique_ptr<MudboxMeshInterface> adapter(const AdapterOptions& o)
    {
        handMeshes();
        return std::make_unique<MudboxMeshInterface>(&exporter, o.previewType, o.previewFaces, o.worldSpace,
                                                     o.lowerLevel, o.levelIndex, o.colorSets, o.lodSet);
    }
};

// Ids are collected in storage order, so comparing the vectors checks the channel order as well.
std::vector<int> channelIds(const MeshVoxel* v)
{
    std::vector<int> ids;
    for (int i = 0; i < v->numChannels; ++i) ids.push_back(v->channels[i].id);
    return ids;
}

// Throwing instead of returning null makes a missing channel fail the test with its id, rather
// than crash on a null dereference.
const MeshChannel& channel(const MeshVoxel* v, int id)
{
    const MeshChannel* c = v->getChannel(id);
    if (!c) throw std::runtime_error("missing channel " + std::to_string(id));
    return *c;
}

// The element type is not checked; the caller must name the type the channel holds.
template <class T>
const T* dataOf(const MeshVoxel* v, int id)
{
    return static_cast<const T*>(channel(v, id).data);
}

// Builds n triangles over n + 2 vertices in two rows, vertex i at (i / 2, i % 2). Odd triangles
// swap their last two corners so all keep one winding; for n = 2 this gives {0, 1, 2} and {1, 3,
// 2}.
MeshData triangleStrip(unsigned n)
{
    MeshData d;
    d.sides = 3;
    for (unsigned i = 0; i < n + 2; ++i) d.positions.push_back({float(i / 2), float(i % 2), 0.0f});
    for (unsigned i = 0; i < n; ++i) {
        const unsigned t[3] = {i, i % 2 ? i + 2 : i + 1, i % 2 ? i + 1 : i + 2};
        d.faces.insert(d.faces.end(), t, t + 3);
    }
    return d;
}

ZkUtils::DefaultMeshSetsData parseSets(const MeshVoxel* preview)
{
    ZkUtils::DefaultMeshSetsData sets;
    const MeshChannel& c = channel(preview, CH_SETS_DATA);
    // EXPECT rather than ASSERT: a failed parse is reported, but the sets are still returned for
    // the checks that follow.
    EXPECT_FALSE(sets.parse(static_cast<const uint8_t*>(c.data), c.elementSize).isError());
    return sets;
}

// Compares each component within an absolute tolerance.
bool near(const Vector& a, const Vector& b, float eps = 1e-4f)
{
    return std::fabs(a.x - b.x) < eps && std::fabs(a.y - b.y) < eps && std::fabs(a.z - b.z) < eps;
}

}  // namespace

// Three meshes give mesh voxels 0 to 2 with empty boxes. The preview follows at index 3, and its
// box must equal the bounds of its own vertices.
TEST_F(AdapterTest, MeshVoxelsThenPreviewWithBoxesAndKinds)
{
    scene.AddGeometry("a", MeshData::Grid(2, 2), 1);
    scene.AddGeometry("b", MeshData::Cube(), 2);
    scene.AddGeometry("c", triangleStrip(4), 1);
    auto a = adapter({});
    ASSERT_EQ(a->getNumVoxels(), 4);
    for (int i = 0; i < 3; ++i) {
        ZkUtils::StaticBox box;
        a->getVoxelBBox(box, i);
        EXPECT_TRUE(box.isEmpty());
        EXPECT_EQ(a->getVoxelFlags(i), uint32_t(VF_MESH));
    }
    EXPECT_EQ(a->getVoxelFlags(3), uint32_t(VF_PREVIEW));
    ZkUtils::StaticBox box;
    a->getVoxelBBox(box, 3);
    MeshVoxel* preview = a->getVoxel(3, nullptr);
    ZkUtils::StaticBox expected;
    const MeshChannel& v = channel(preview, CH_VERTICES);
    ASSERT_GT(v.numElements, 0);
    for (int k = 0; k < v.numElements; ++k) expected.expand(static_cast<const Vector*>(v.data)[k]);
    EXPECT_EQ(box.pmin, expected.pmin);
    EXPECT_EQ(box.pmax, expected.pmax);
    a->releaseVoxel(preview, nullptr);
}

// Both materials named "Skin" share one set and id 1. "Cloth" gets 0, and the mesh without a
// material gets -1 on every face.
TEST_F(AdapterTest, MaterialIdsAreGivenOutWhenTheAdapterIsMade)
{
    mudbox::Material* skin1 = scene.AddMaterial("Skin");
    mudbox::Material* skin2 = scene.AddMaterial("Skin");
    mudbox::Material* cloth = scene.AddMaterial("Cloth");
    scene.AddGeometry("a", MeshData::Grid(1, 1), 1, nullptr, cloth);
    scene.AddGeometry("b", MeshData::Grid(1, 1), 1, nullptr, skin1);
    scene.AddGeometry("c", MeshData::Grid(1, 1), 1, nullptr, skin2);
    scene.AddGeometry("d", MeshData::Grid(1, 1), 1);  // no material
    auto a = adapter({});

    // The voxelizer asks for the preview first: it already names them all.
    ZkUtils::DefaultMeshSetsData sets = parseSets(a->getVoxel(4, nullptr));
    ASSERT_EQ(sets.getNumSets(ZkUtils::SET_MATERIAL), 2);
    EXPECT_STREQ(sets.getSetName(ZkUtils::SET_MATERIAL, 0), "Cloth");
    EXPECT_STREQ(sets.getSetName(ZkUtils::SET_MATERIAL, 1), "Skin");

    const int expectedIds[4] = {0, 1, 1, -1};
    for (int i = 0; i < 4; ++i) {
        MeshVoxel* v = a->getVoxel(i, nullptr);
        const MeshChannel& info = channel(v, CH_FACE_INFO);
        // Grid(1, 1) is one quad, split into two triangles.
        ASSERT_EQ(info.numElements, 2);
        for (int t = 0; t < 2; ++t)
            EXPECT_EQ(static_cast<const FaceInfo*>(info.data)[t].materialId, expectedIds[i]) << i;
        // Object ids start at 1, in mesh order.
        EXPECT_EQ(*dataOf<int>(v, CH_OBJECT_ID), i + 1);
        a->releaseVoxel(v, nullptr);
    }
}

TEST_F(AdapterTest, PreviewChannelsAndObjectInfos)
{
    // first is Grid(2, 1) with 3 levels, second is the cube with 2; voxel 2 is their preview.
    scene.AddGeometry("first", MeshData::Grid(2, 1), 3);
    scene.AddGeometry("second", MeshData::Cube(), 2);
    struct Case {
        bool lodSet, lowerLevel;
        std::vector<int> ids;
    } cases[] = {
        {false, false, {0, 1, 12, 8, 6}},
        {true, false, {0, 1, 12, 8, 6, 51}},
        {true, true, {0, 1, 12, 8, 6, 51, 1000, 2000}},
    };
    for (const Case& c : cases) {
        AdapterOptions o;
        o.lodSet = c.lodSet;
        o.lowerLevel = c.lowerLevel;
        // A level index of 1 only matters when the preview is built from a lower level.
        o.levelIndex = 1;
        auto a = adapter(o);
        MeshVoxel* p = a->getVoxel(2, nullptr);
        EXPECT_EQ(channelIds(p), c.ids);
        EXPECT_EQ(p->index, 2);

        ObjectInfoList infos;
        const MeshChannel& blob = channel(p, CH_OBJECT_INFOS);
        ASSERT_FALSE(infos.parse(static_cast<const uint8_t*>(blob.data), blob.elementSize).isError());
        ASSERT_EQ(infos.getNumObjects(), 2);
        EXPECT_STREQ(infos.get(0).name.cStr(), "first");
        EXPECT_STREQ(infos.get(1).name.cStr(), "second");
        EXPECT_EQ(infos.get(0).id, 1);
        EXPECT_EQ(infos.get(1).id, 2);
        EXPECT_EQ(infos.getPreviewFaceCount(), channel(p, CH_FACES).numElements);
        // The ranges come out of the preview's face count. For example, 2 quads × 4 × 2 = 16 for
        // first, and 6 × 4 × 2 = 48 for second, giving 16 to 64.
        if (c.lowerLevel) {
            // Level 1 of both: 8 quads and 24 quads, two triangles each.
            EXPECT_EQ(infos.get(0).previewFaceBegin, 0);
            EXPECT_EQ(infos.get(0).previewFaceEnd, 16);
            EXPECT_EQ(infos.get(1).previewFaceBegin, 16);
            EXPECT_EQ(infos.get(1).previewFaceEnd, 64);
        }
        a->releaseVoxel(p, nullptr);
    }
}

TEST_F(AdapterTest, LevelTriangleCountsFollowTheExportedLevels)
{
    // Counts add both meshes' triangles per level. A mesh with fewer levels repeats its highest
    // one. For example, level 2 is (160 + 24) × 2 = 368 and level 3 is (640 + 24) × 2 = 1328.
    scene.AddGeometry("a", MeshData::Grid(10, 1), 4);  // quads 10, 40, 160, 640
    scene.AddGeometry("b", MeshData::Grid(6, 1), 2);   // quads 6, 24
    struct Case {
        int levelIndex;
        std::vector<int> counts;
    } cases[] = {
        {0, {32, 128, 368, 1328}},
        {2, {368, 1328}},  // a exports levels 2 and 3, b its highest level
        {9, {1328}},       // past every mesh's levels: each exports its highest
    };
    for (const Case& c : cases) {
        AdapterOptions o;
        o.lodSet = true;
        o.levelIndex = c.levelIndex;
        auto a = adapter(o);
        MeshVoxel* p = a->getVoxel(2, nullptr);
        const MeshChannel& ch = channel(p, CH_LEVEL_TRIANGLE_COUNTS);
        // Apart from the ownership bit, the counts channel carries CHF_WHOLE alone.
        EXPECT_EQ(ch.flags & ~uint32_t(CHF_OWNS_DATA), uint32_t(CHF_WHOLE));
        std::vector<int> got(static_cast<const int*>(ch.data), static_cast<const int*>(ch.data) + ch.numElements);
        EXPECT_EQ(got, c.counts) << "level index " << c.levelIndex;
        // The mesh voxels carry as many levels as counted.
        MeshVoxel* v = a->getVoxel(0, nullptr);
        // Mesh a's vertex channel records as many levels as it exports. That is the count's
        // length, up to its own 4 levels: 4, 2 and 1 for the three cases.
        EXPECT_EQ(levelOfFlags(channel(v, CH_VERTICES).flags), std::min(int(c.counts.size()), 4));
        a->releaseVoxel(v, nullptr);
        a->releaseVoxel(p, nullptr);
    }
}

TEST_F(AdapterTest, TriangleBaseLevelIsLeftOutOfTheLevelStack)
{
    // Each of the 5 triangles subdivides into 3 quads, 15 in all, and then into 60. The stack
    // starts at the first quad level: 15 × 2 = 30 and 60 × 2 = 120 triangles.
    scene.AddGeometry("t", triangleStrip(5), 3);  // triangles 5, then quads 15, 60
    AdapterOptions o;
    o.lodSet = true;
    auto a = adapter(o);
    MeshVoxel* p = a->getVoxel(1, nullptr);
    const MeshChannel& ch = channel(p, CH_LEVEL_TRIANGLE_COUNTS);
    ASSERT_EQ(ch.numElements, 2);
    EXPECT_EQ(static_cast<const int*>(ch.data)[0], 30);
    EXPECT_EQ(static_cast<const int*>(ch.data)[1], 120);
    MeshVoxel* v = a->getVoxel(0, nullptr);
    // The level count sits from bit 26 up; here it is 2, since the triangle base level is not
    // counted.
    EXPECT_EQ(channel(v, CH_VERTICES).flags, (2u << 26) | CHF_PER_VERTEX | CHF_OWNS_DATA);
    EXPECT_EQ(channel(v, CH_FACES).numElements, 30);
    EXPECT_EQ(channel(v, CH_LEVEL_BASE + 64 + 1).numElements, 120);
}

TEST_F(AdapterTest, WorldMatrixAppliesTheObjectFirstThenItsParents)
{
    // Only the top-left 2 × 2 block is changed, giving a quarter turn about z.
    mudbox::Matrix rotateZ;  // x -> y, y -> -x
    rotateZ(0, 0) = 0; rotateZ(0, 1) = 1;
    rotateZ(1, 0) = -1; rotateZ(1, 1) = 0;
    mudbox::Transformation* root = scene.AddTransformation("root", rotateZ);
    mudbox::TreeNode* group = scene.AddGroup("group", root);
    mudbox::Transformation* child =
        scene.AddTransformation("child", mudbox::Matrix::Translation(1, 0, 0), group);
    MeshData quad = MeshData::Grid(1, 1);  // corners (0,0,0) (1,0,0) (1,1,0) (0,1,0)
    mudbox::Geometry* g = scene.AddGeometry("obj", quad, 1, child);

    float m[12];
    getMeshWorldMatrix(g->HighestLevel(), m);
    // Nine rotation values followed by the translation. The child's (1, 0, 0) is turned into (0,
    // 1, 0); the group, which is not a transformation, adds nothing.
    const float expected[12] = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(m[i], expected[i]) << i;

    for (bool world : {true, false}) {
        AdapterOptions o;
        o.worldSpace = world;
        auto a = adapter(o);
        MeshVoxel* v = a->getVoxel(0, nullptr);
        const Vector* p = dataOf<Vector>(v, CH_VERTICES);
        // (1,0,0) moves to (2,0,0), then turns to (0,2,0).
        EXPECT_TRUE(near(p[1], world ? Vector(0, 2, 0) : Vector(1, 0, 0)));
        // (0, 0, 0) moves to (1, 0, 0) and turns to (0, 1, 0).
        EXPECT_TRUE(near(p[0], world ? Vector(0, 1, 0) : Vector(0, 0, 0)));
        // The normal (0,0,1) stays a unit normal of the moved quad.
        const Vector* n = dataOf<Vector>(v, CH_NORMALS);
        // The turn is about z and translation leaves normals alone, so the normal stays (0, 0, 1)
        // in both spaces.
        EXPECT_TRUE(near(n[0], Vector(0, 0, 1)));
        a->releaseVoxel(v, nullptr);
    }
}

// The quad lies in the plane x = z, with a normal along (1, 0, -1). Scaled by 3 in x, its plane
// becomes z = x / 3. The inverse transpose gives (1/3, 0, -1), which is perpendicular, while the
// scale itself would give (3, 0, -1), which is not.
TEST_F(AdapterTest, NormalsFollowAScaleByTheInverseTranspose)
{
    // A slanted quad scaled in x: the normal must stay perpendicular.
    MeshData d;
    d.sides = 4;
    d.positions = {{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 0}};
    d.faces = {0, 1, 2, 3};
    mudbox::Transformation* t = scene.AddTransformation("t", mudbox::Matrix::Scale(3, 1, 1));
    scene.AddGeometry("s", d, 1, t);
    auto a = adapter({});
    MeshVoxel* v = a->getVoxel(0, nullptr);
    const Vector* p = dataOf<Vector>(v, CH_VERTICES);
    const Vector n = dataOf<Vector>(v, CH_NORMALS)[0];
    EXPECT_NEAR(ZkUtils::length(n), 1.0f, 1e-5f);
    EXPECT_NEAR(ZkUtils::dot(n, p[1] - p[0]), 0.0f, 1e-5f);
    EXPECT_NEAR(ZkUtils::dot(n, p[3] - p[0]), 0.0f, 1e-5f);
}

// e and f are where the two triangles of quad q go at level 1. The first four quads fill positions
// 0 to 7, and the next four are expected 8 further on (4 quads × 2 triangles).
TEST(MultiresolutionOrder, QuadsOfOneBlockAtLevelOne)
{
    const int64_t expected[4][2] = {{0, 4}, {1, 2}, {5, 6}, {3, 7}};
    for (uint32_t q = 0; q < 4; ++q) {
        int64_t e, f;
        multiresTrianglePositions(q, 1, &e, &f);
        EXPECT_EQ(e, expected[q][0]) << q;
        EXPECT_EQ(f, expected[q][1]) << q;
        multiresTrianglePositions(q + 4, 1, &e, &f);
        EXPECT_EQ(e, expected[q][0] + 8) << q;
    }
}

TEST_F(AdapterTest, LevelChannelIdsWithAndWithoutTheLodSet)
{
    // With the level stack and level index 1, levels 1 to 3 are exported, so the vertex flags
    // record 3 levels; without the stack they record 1.
    scene.AddGeometry("g", MeshData::Grid(2, 2), 4);
    struct Case {
        bool lodSet;
        int levelIndex;
        std::vector<int> ids;
    } cases[] = {
        {false, 0, {0, 1, 6, 4, 5, 9, 1000, 2000}},
        {true, 1, {0, 1, 6, 4, 5, 30001, 30065, 30257, 30129, 30193, 30002, 30066, 30258, 30130, 30194,
                   9, 30000, 1000, 2000, 30641, 30642}},
    };
    for (const Case& c : cases) {
        AdapterOptions o;
        o.lodSet = c.lodSet;
        o.levelIndex = c.levelIndex;
        auto a = adapter(o);
        MeshVoxel* v = a->getVoxel(0, nullptr);
        EXPECT_EQ(channelIds(v), c.ids);
        const uint32_t levels = c.lodSet ? 3 : 1;
        EXPECT_EQ(channel(v, CH_VERTICES).flags & ~uint32_t(CHF_OWNS_DATA), (levels << 26) | CHF_PER_VERTEX);
        a->releaseVoxel(v, nullptr);
        // Releasing empties the voxel's channels, and the test expects the voxel itself to stay
        // readable.
        EXPECT_EQ(v->numChannels, 0);
    }
}

// Every level's triangles are the host level's quads split 0-1-2 / 0-2-3,
// each once, and the triangles of one lowest-level quad lie in one block.
TEST_F(AdapterTest, LevelTrianglesComeInMultiresolutionBlocks)
{
    // Grid(3, 2) with 3 levels.
    mudbox::Geometry* g = scene.AddGeometry("g", MeshData::Grid(3, 2), 3);
    AdapterOptions o;
    o.lodSet = true;
    auto a = adapter(o);
    MeshVoxel* v = a->getVoxel(0, nullptr);
    for (int L = 0; L < 3; ++L) {
        const mudbox::SubdivisionLevel* host = g->Level(unsigned(L));
        // Level 0's triangles are in CH_FACES, and each higher level L in CH_LEVEL_BASE + 64 + L.
        const MeshChannel& tris = channel(v, L == 0 ? CH_FACES : CH_LEVEL_BASE + 64 + L);
        ASSERT_EQ(tris.numElements, int(2 * host->FaceCount()));
        EXPECT_EQ(levelOfFlags(tris.flags), L);
        // The key keeps corner order, so a triangle with its corners rotated counts as a mismatch.
        std::map<std::vector<int>, unsigned> quadOf;  // triangle -> host quad
        for (unsigned q = 0; q < host->FaceCount(); ++q) {
            const int c[4] = {int(host->QuadIndex(q, 0)), int(host->QuadIndex(q, 1)), int(host->QuadIndex(q, 2)),
                              int(host->QuadIndex(q, 3))};
            quadOf[{c[0], c[1], c[2]}] = q;
            quadOf[{c[0], c[2], c[3]}] = q;
        }
        const int* t = static_cast<const int*>(tris.data);
        // A block is 2 × 4^L triangles, for example 8 at level 1 and 32 at level 2. Shifting a
        // quad's index right by 2L is expected to give its lowest-level quad, which must equal the
        // triangle's block.
        const int block = 2 << (2 * L);
        std::set<std::vector<int>> seen;
        for (int i = 0; i < tris.numElements; ++i) {
            std::vector<int> key(t + 3 * i, t + 3 * i + 3);
            auto it = quadOf.find(key);
            ASSERT_NE(it, quadOf.end()) << "level " << L << " triangle " << i;
            EXPECT_TRUE(seen.insert(key).second);
            EXPECT_EQ(int(it->second >> (2 * L)), i / block) << "level " << L << " triangle " << i;
        }
        // Face info follows: polygon sides visible, the diagonal not.
        const MeshChannel& info = channel(v, L == 0 ? CH_FACE_INFO : CH_LEVEL_BASE + 4 * 64 + L);
        for (int i = 0; i < info.numElements; ++i) {
            const int bits = static_cast<const FaceInfo*>(info.data)[i].edgeVisibility;
            // Triangle (0, 1, 2) hides its edge 2-0 and shows bits 0 and 1, which is 3. Triangle
            // (0, 2, 3) hides 0-2 and shows bits 1 and 2, which is 6.
            EXPECT_TRUE(bits == 3 || bits == 6) << bits;
        }
    }
}

TEST_F(AdapterTest, MapValuesEqualTheHostsAtEveryCornerOfEveryLevel)
{
    // The cube's faces each have their own map corners: every side a seam.
    mudbox::Geometry* cube = scene.AddGeometry("cube", MeshData::Cube(), 3);
    mudbox::Geometry* grid = scene.AddGeometry("grid", MeshData::Grid(2, 3), 3);
    AdapterOptions o;
    o.lodSet = true;
    auto a = adapter(o);
    for (int i = 0; i < 2; ++i) {
        mudbox::Geometry* g = i ? grid : cube;
        MeshVoxel* v = a->getVoxel(i, nullptr);
        const MeshChannel& values = channel(v, CH_MAP_VERTICES);
        // One map vertex list, the highest level's, serves every level.
        EXPECT_EQ(values.numElements, int(g->HighestLevel()->TCCount()));
        const Vector* uv = static_cast<const Vector*>(values.data);
        for (int L = 0; L < 3; ++L) {
            const mudbox::SubdivisionLevel* host = g->Level(unsigned(L));
            const MeshChannel& mt = channel(v, L == 0 ? CH_MAP_FACES : CH_LEVEL_BASE + 10 * 64 + L);
            ASSERT_EQ(mt.numElements, int(2 * host->FaceCount()));
            const int* t = static_cast<const int*>(mt.data);
            for (unsigned q = 0; q < host->FaceCount(); ++q) {
                int64_t e, f;
                // At every level, the triangle at position e takes corners 0, 1, 2 of quad q and
                // the one at f takes 0, 2, 3. Each resulting map index must point at the host's
                // coordinates for that corner.
                multiresTrianglePositions(q, L, &e, &f);
                const unsigned corners[2][3] = {{0, 1, 2}, {0, 2, 3}};
                for (int half = 0; half < 2; ++half)
                    for (int k = 0; k < 3; ++k) {
                        const int idx = t[3 * (half ? f : e) + k];
                        ASSERT_GE(idx, 0);
                        ASSERT_LT(idx, values.numElements);
                        const mudbox::TC tc = host->VertexTC(host->QuadTCI(q, corners[half][k]));
                        EXPECT_TRUE(near(uv[idx], Vector(tc.u, tc.v, 0))) << "object " << i << " level " << L;
                    }
            }
        }
        a->releaseVoxel(v, nullptr);
    }
}

TEST_F(AdapterTest, VertexMetricIsTheMeanSegmentLengthAndZeroWhenUnused)
{
    MeshData d = MeshData::Grid(1, 1);  // quad (0, 1, 3, 2), unit square
    d.positions.push_back({5, 5, 5});   // used by no quad
    d.tcs.push_back({0, 0});
    scene.AddGeometry("g", d, 2);
    AdapterOptions o;
    o.lodSet = true;
    auto a = adapter(o);
    MeshVoxel* v = a->getVoxel(0, nullptr);
    // The metric has one value per base vertex, including the unused fifth.
    const MeshChannel& metric = channel(v, CH_LEVEL_BASE);
    ASSERT_EQ(metric.numElements, 5);
    const float* m = static_cast<const float*>(metric.data);
    // The quad (0, 1, 3, 2) splits along 0-3. Vertices 0 and 3 average two unit sides and the √2
    // diagonal. Vertices 1 and 2 average two unit sides, which is 1. The unused vertex gets 0.
    const float diagonalEnd = (2.0f + std::sqrt(2.0f)) / 3.0f;
    EXPECT_NEAR(m[0], diagonalEnd, 1e-5f);
    EXPECT_NEAR(m[1], 1.0f, 1e-5f);
    EXPECT_NEAR(m[2], 1.0f, 1e-5f);
    EXPECT_NEAR(m[3], diagonalEnd, 1e-5f);
    EXPECT_EQ(m[4], 0.0f);
}

TEST_F(AdapterTest, ColourSetsSamplePaintedLayers)
{
    mudbox::Material* mat = scene.AddMaterial("Mat");
    mudbox::LayeredTexturePool* diffuse = scene.AddTexturePool(mat, "Diffuse");
    scene.AddPaintLayer(diffuse, "Base");
    mudbox::PaintLayer* red = scene.AddPaintLayer(diffuse, "Red", 8, qRgb(255, 0, 0));
    mudbox::PaintLayer* split = scene.AddPaintLayer(diffuse, "Split");
    // The single-layer pool, the pool with no layers and the non-container pool add no colour set.
    // Only Red and Split are expected, named "material:layer".
    scene.AddPaintLayer(scene.AddTexturePool(mat, "Single"), "Only");  // one layer: no set
    scene.AddTexturePool(mat, "Empty");                                  // no layers at all
    mudbox::TexturePool plain;                                           // not a layer container
    mat->AddTexturePool(&plain);
    (void)red;
    QImage picture(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) picture.setPixel(x, y, x < 32 ? qRgb(0, 255, 0) : qRgb(0, 0, 255));
    // The Split tiles at u = -1, 0 and 1 are each green on their left half and blue on their
    // right.
    for (int u = -1; u <= 1; ++u) split->SetTile(u, 0, picture);

    MeshData d = MeshData::Grid(1, 1);  // map corners 0..3 at (0,0) (1,0) (0,1) (1,1)
    d.tcs = {{-0.25f, 0.5f}, {0.25f, 0.5f}, {0.75f, 0.5f}, {1.25f, 0.5f}};
    scene.AddGeometry("g", d, 1, nullptr, mat);
    AdapterOptions o;
    o.colorSets = true;
    auto a = adapter(o);

    ZkUtils::DefaultMeshSetsData sets = parseSets(a->getVoxel(1, nullptr));
    ASSERT_EQ(sets.getNumSets(ZkUtils::SET_COLOR), 2);
    EXPECT_STREQ(sets.getSetName(ZkUtils::SET_COLOR, 0), "Mat:Red");
    EXPECT_STREQ(sets.getSetName(ZkUtils::SET_COLOR, 1), "Mat:Split");
    ASSERT_EQ(sets.getNumSets(ZkUtils::SET_MAP), 1);
    EXPECT_STREQ(sets.getSetName(ZkUtils::SET_MAP, 0), "uvmap1");

    MeshVoxel* v = a->getVoxel(0, nullptr);
    // The two colour sets add channels 1001 and 1002, in set order.
    EXPECT_EQ(channelIds(v), (std::vector<int>{0, 1, 6, 4, 5, 9, 1000, 2000, 1001, 1002}));
    const Vector* r = dataOf<Vector>(v, 1001);
    // The Red layer's fill gives full red, on a 0 to 1 scale, at every corner.
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(r[k], Vector(1, 0, 0))) << k;
    // The tile under u covers [floor(u), floor(u) + 1): -0.25 lies 0.75 into
    // its tile (blue half), 1.25 lies 0.25 into its own (green half).
    const Vector* s = dataOf<Vector>(v, 1002);
    const Vector green(0, 1, 0), blue(0, 0, 1);
    // Corner u = 0.25 and u = 1.25 fall 0.25 into their tile (x < 32, green); -0.25 and 0.75 fall
    // 0.75 in (blue).
    EXPECT_TRUE(near(s[0], blue));
    EXPECT_TRUE(near(s[1], green));
    EXPECT_TRUE(near(s[2], blue));
    EXPECT_TRUE(near(s[3], green));
    a->releaseVoxel(v, nullptr);
}

// The grids have 30000 and 10000 quads. The preview is capped at their total of 40000 faces. Each
// object gets its share in proportion: 10000 × 30000 / 40000 = 7500 for big. A target of 0 leaves
// the box empty.
TEST_F(AdapterTest, FaceSkippingPicksEvenlyInProportion)
{
    scene.AddGeometry("big", MeshData::Grid(300, 100), 1);
    scene.AddGeometry("small", MeshData::Grid(100, 100), 1);
    struct Case {
        int target, faces, firstEnd;
    } cases[] = {{10000, 10000, 7500}, {40000, 40000, 30000}, {1000000, 40000, 30000}, {0, 0, 0}};
    for (const Case& c : cases) {
        AdapterOptions o;
        o.previewFaces = c.target;
        auto a = adapter(o);
        EXPECT_EQ(a->previewFaceCount, c.faces);
        // Preview vertices are not shared: three per face.
        EXPECT_EQ(a->previewVertexCount, 3 * c.faces);
        EXPECT_EQ(a->objectInfos.get(0).previewFaceEnd, c.firstEnd);
        EXPECT_EQ(a->objectInfos.get(1).previewFaceBegin, c.firstEnd);
        EXPECT_EQ(a->objectInfos.get(1).previewFaceEnd, c.faces);
        EXPECT_EQ(a->previewBox.isEmpty(), c.faces == 0);
        // Each triangle's three edge bits sit in word t / 10, shifted by 3 × (t % 10); all three
        // edges must be visible.
        for (int t = 0; t < c.faces; ++t) ASSERT_EQ(a->edgeBits[t / 10] >> (3 * (t % 10)) & 7, 7);
    }
}

TEST_F(AdapterTest, LowerLevelPreviewTakesTheLevelOrTheHighest)
{
    // A level index of 5 is past every mesh's levels. The strips give their 13 and 4 triangles,
    // and the grid its highest level: 16 quads, or 32 triangles.
    scene.AddGeometry("strip", triangleStrip(13), 1);
    scene.AddGeometry("strip2", triangleStrip(4), 1);
    const mudbox::Geometry* grid = scene.AddGeometry("grid", MeshData::Grid(1, 1), 3);
    AdapterOptions o;
    o.lowerLevel = true;
    o.levelIndex = 5;
    auto a = adapter(o);
    EXPECT_EQ(a->previewFaceCount, 13 + 4 + 2 * 16);
    EXPECT_EQ(a->objectInfos.get(1).previewFaceBegin, 13);
    EXPECT_EQ(a->objectInfos.get(2).previewFaceBegin, 17);
    // Triangle 13 sits in word 1, group 3.
    EXPECT_EQ((a->edgeBits[1] >> 9) & 7, 7);
    MeshVoxel* p = a->getVoxel(3, nullptr);
    const FaceInfo* info = dataOf<FaceInfo>(p, CH_FACE_INFO);
    // Strip triangles show all three edges, while the grid's split quads show 3 and 6. No mesh
    // here has a material, so ids are -1.
    EXPECT_EQ(info[13].edgeVisibility, 7);
    EXPECT_EQ(info[17].edgeVisibility, 3);
    EXPECT_EQ(info[18].edgeVisibility, 6);
    EXPECT_EQ(info[17].materialId, -1);
    // Each quad as (0, 1, 2) and (0, 2, 3), its vertices after the strips' 15 + 6.
    const mudbox::Mesh* top = grid->Level(2);
    const int* tri = dataOf<int>(p, CH_FACES) + 3 * 17;
    const int corners[6] = {0, 1, 2, 0, 2, 3};
    // The grid's vertices follow the strips' 13 + 2 and 4 + 2, an offset of 21.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(tri[k], 21 + int(top->QuadIndex(0, unsigned(corners[k])))) << k;
    const int* mapTri = dataOf<int>(p, CH_MAP_FACES) + 3 * 17;
    // Its map indices follow the strips' one shared map vertex each, an offset of 2.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(mapTri[k], 2 + int(top->QuadTCI(0, unsigned(corners[k])))) << k;
    // Meshes without map coordinates share one (0, 0) each.
    const MeshChannel& mapFaces = channel(p, CH_MAP_FACES);
    const int* mf = static_cast<const int*>(mapFaces.data);
    for (int k = 0; k < 3 * mapFaces.numElements; ++k) ASSERT_LT(mf[k], channel(p, CH_MAP_VERTICES).numElements);
    a->releaseVoxel(p, nullptr);
}

// Builders 1 to 3, with a target of 60, give fewer faces than the full 2 × 900 + 2 × 96 triangles.
// They mix objects, so no per-object ranges are kept, and every edge is marked visible.
TEST_F(AdapterTest, SimplifiedPreviewHasNoObjectRangesAndEveryEdgeVisible)
{
    scene.AddGeometry("a", MeshData::Grid(30, 30), 1);
    scene.AddGeometry("b", MeshData::Cube(), 3);
    for (int type : {1, 2, 3}) {
        AdapterOptions o;
        o.previewType = type;
        o.previewFaces = 60;
        auto a = adapter(o);
        EXPECT_GT(a->previewFaceCount, 0) << type;
        EXPECT_LT(a->previewFaceCount, 2 * 900 + 2 * 96) << type;
        EXPECT_EQ(a->previewVertexCount, 3 * a->previewFaceCount);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(a->objectInfos.get(i).previewFaceBegin, 0);
            EXPECT_EQ(a->objectInfos.get(i).previewFaceEnd, 0);
        }
        for (int t = 0; t < a->previewFaceCount; ++t) ASSERT_EQ(a->edgeBits[t / 10] >> (3 * (t % 10)) & 7, 7);
    }
}

TEST_F(AdapterTest, UnusualHostDataDoesNotBreakTheVoxels)
{
    mudbox::Material* mat = scene.AddMaterial("M");
    scene.AddTexturePool(mat, "NoLayers");
    mudbox::TexturePool plain;
    mat->AddTexturePool(&plain);
    scene.AddGeometry("a", MeshData::Grid(2, 2), 2, nullptr, mat);
    scene.AddGeometry("b", triangleStrip(3), 1);  // no material, one level
    for (int preview : {0, 1}) {
        AdapterOptions o;
        o.lodSet = true;
        // Builder 0 is run as the lower-level preview, with a level index past every mesh's
        // levels.
        o.lowerLevel = preview == 0;
        o.previewType = preview;
        o.levelIndex = 1000;
        o.colorSets = true;
        auto a = adapter(o);
        // Voxels are fetched from the preview down, the order in which the voxelizer asks for
        // them.
        for (int i = 2; i >= 0; --i) {
            MeshVoxel* v = a->getVoxel(i, nullptr);
            ASSERT_GT(v->numChannels, 0);
            a->releaseVoxel(v, nullptr);
        }
    }
}

TEST_F(AdapterTest, EmptyPreviewsHaveNoGeometryAndTheEmptyBox)
{
    // No meshes at all, or a preview of 0 faces, with every builder.
    struct Case {
        bool withMesh;
        bool lowerLevel;
        int previewType;
        int previewFaces;
    } cases[] = {
        {false, true, 0, 100},  {false, false, 0, 100}, {false, false, 1, 100}, {false, false, 2, 100},
        {false, false, 3, 100}, {true, false, 0, 0},
    };
    scene.AddGeometry("a", MeshData::Grid(2, 2), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.withMesh << c.lowerLevel << c.previewType << c.previewFaces);
        AdapterOptions o;
        o.lowerLevel = c.lowerLevel;
        o.previewType = c.previewType;
        o.previewFaces = c.previewFaces;
        // The interface is built here rather than through adapter(), so the mesh count can be cut
        // to 0 between handing the meshes over and construction.
        handMeshes();
        if (!c.withMesh) exporter.SetMeshCount(0);
        MudboxMeshInterface a(&exporter, o.previewType, o.previewFaces, o.worldSpace, o.lowerLevel, o.levelIndex,
                              o.colorSets, o.lodSet);
        // The preview always comes after the mesh voxels, so its index equals the number of
        // meshes.
        const int previewIndex = c.withMesh ? 1 : 0;
        ASSERT_EQ(a.getNumVoxels(), previewIndex + 1);
        ZkUtils::StaticBox box;
        a.getVoxelBBox(box, previewIndex);
        EXPECT_TRUE(box.isEmpty());
        MeshVoxel* p = a.getVoxel(previewIndex, nullptr);
        EXPECT_EQ(channel(p, CH_VERTICES).numElements, 0);
        EXPECT_EQ(channel(p, CH_FACES).numElements, 0);
        EXPECT_EQ(channel(p, CH_FACE_INFO).numElements, 0);
        a.releaseVoxel(p, nullptr);
    }
}

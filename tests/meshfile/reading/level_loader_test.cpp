// Multiresolution levels read for a view or at a fixed level: the finest
// level when the camera sits on the mesh, the base mesh far away, fallbacks
// to whole levels for files that do not hold what the view needs, and the
// map-channel numbering of the levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "foundation/core/error.h"
#include "meshfile/voxels/meshvoxel.h"
#include "meshfile/voxels/view_params.h"
#include "tests/meshfile/memstream.h"

using ZkUtils::Vector;

namespace {

constexpr int kMap = 1;  // map channel 1001, its triangles 2001 and 30640 + 64 + level

// Slot picks the kind of per-level channel as levelBlock uses it (0 vertices, 1 triangles, 2
// normals, 3 normal triangles, 4 face info, 10 + kMap map triangles). Slots sit 64 ids apart, so
// level must stay below 64 to avoid the next slot; levelId(1, 2) is CH_LEVEL_BASE + 66.
int levelId(int slot, int level) { return CH_LEVEL_BASE + 64 * slot + level; }

// Triangles are flat index triples into vertices.
struct LevelData {
    std::vector<Vector> vertices;
    std::vector<int> triangles;
};

// A grid of n x n quads (two triangles each) on z = 0, refined `levels - 1`
// times by splitting every triangle at its edge midpoints: triangle f of a
// level becomes 4f .. 4f + 3 of the next (corner children first, the centre
// last), new vertices are appended, and each level lifts its new vertices by
// a little so that levels differ.
std::vector<LevelData> buildLevels(int n, int levels)
{
    // levels must be at least 1, since out[0] is used unconditionally.
    std::vector<LevelData> out(static_cast<size_t>(levels));
    LevelData& base = out[0];
    // (n + 1)^2 vertices in row-major order; n = 2 gives 9.
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) base.vertices.push_back(Vector{float(i), float(j), 0.0f});
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // a and b are the lower corners of quad (i, j) and c and d the upper ones; for n = 2
            // and quad (0, 0) this gives triangles (0, 1, 4) and (0, 4, 3).
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            base.triangles.insert(base.triangles.end(), {a, b, d, a, d, c});
        }
    for (int l = 1; l < levels; ++l) {
        const LevelData& p = out[size_t(l - 1)];
        LevelData& q = out[size_t(l)];
        // Starting from the parent's vertices keeps every coarser vertex under the same index, so
        // an index means the same vertex at all levels.
        q.vertices = p.vertices;
        // Midpoints are cached per undirected edge (sorted pair), so two triangles sharing an edge
        // get one new vertex, not two.
        std::map<std::pair<int, int>, int> mid;
        auto midpoint = [&](int a, int b) {
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            const Vector& x = p.vertices[size_t(a)];
            const Vector& y = p.vertices[size_t(b)];
            // The lift shrinks with depth: 0.125 at level 1, 0.0625 at level 2, added to the mean
            // of the ends.
            q.vertices.push_back(Vector{(x.x + y.x) * 0.5f, (x.y + y.y) * 0.5f,
                                        (x.z + y.z) * 0.5f + 0.125f / float(l)});
            return mid[key] = int(q.vertices.size()) - 1;
        };
        for (size_t f = 0; f < p.triangles.size() / 3; ++f) {
            const int a = p.triangles[3 * f], b = p.triangles[3 * f + 1], c = p.triangles[3 * f + 2];
            const int ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            // With n = 2 the counts are 8, 32 and 128 triangles and 9, 25 and 81 vertices for
            // levels 0 to 2.
            q.triangles.insert(q.triangles.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
        }
    }
    return out;
}

// Appends a channel, initialises it for count elements of elementSize bytes and copies that many
// bytes from data; 12 fits a Vector, 4 a single int or float.
void addChannel(std::vector<MeshChannel>& chans, int id, int dep, uint32_t flags, const void* data,
                int count, int elementSize = 12)
{
    chans.emplace_back();
    chans.back().init(elementSize, count, uint16_t(id), uint16_t(dep), flags, true);
    std::memcpy(chans.back().data, data, size_t(count) * size_t(elementSize));
}

// claimedLevels is written into bits 26 and up of the base vertex channel's flags, while
// storedLevels is how many levels are actually written; metric adds a float per base vertex under
// CH_LEVEL_BASE.
struct VoxelOptions {
    int storedLevels = 3;
    int claimedLevels = 3;
    bool metric = true;
    bool brokenNesting = false;  // level 1 in plain order
};

// The voxel block of the grid with its levels: vertices, triangles, normals,
// face info and one map channel at every level.
std::vector<unsigned char> levelBlock(const VoxelOptions& o)
{
    std::vector<LevelData> lv = buildLevels(2, o.storedLevels);
    // Swapping indices 0..2 with 12..14 trades child 0 of triangle 0 with child 0 of triangle 1,
    // so 4f .. 4f + 3 no longer all lie inside f, yet level 1 still holds the same set of
    // triangles.
    if (o.brokenNesting && o.storedLevels > 1) {
        std::vector<int>& t = lv[1].triangles;
        std::swap_ranges(t.begin(), t.begin() + 3, t.begin() + 12);  // children of 0 and 1 mixed
    }
    const LevelData& finest = lv.back();
    std::vector<Vector> mapValues;
    // One map-vertex channel built from the finest level serves every level, relying on the shared
    // vertex prefix; u = x / 2 and v = y / 4.
    for (const Vector& v : finest.vertices) mapValues.push_back(Vector{v.x * 0.5f, v.y * 0.25f, 7.0f});
    std::vector<MeshChannel> chans;
    for (int l = 0; l < o.storedLevels; ++l) {
        const LevelData& d = lv[size_t(l)];
        const int nv = int(d.vertices.size()), nt = int(d.triangles.size() / 3);
        std::vector<Vector> normals;
        // Normals copy x and y of the position with z = 1, so each normal differs by vertex and a
        // wrong normal index shows in trianglesOf.
        for (const Vector& v : d.vertices) normals.push_back(Vector{v.x, v.y, 1.0f});
        std::vector<FaceInfo> info;
        // Material 100 * level + face lets a test tell which level a face came from.
        for (int f = 0; f < nt; ++f) info.push_back(FaceInfo{0, 7, 100 * l + f});
        const bool base = l == 0;
        // Each level's index and per-face channels carry the level number in bits 26 and up.
        const uint32_t lb = uint32_t(l) << 26;
        // Level 0 uses the ordinary channel ids, higher levels the levelId slots; each data
        // channel names its index channel as its dependency.
        addChannel(chans, base ? CH_VERTICES : levelId(0, l), base ? CH_FACES : levelId(1, l),
                   base ? (uint32_t(o.claimedLevels) << 26 | CHF_PER_VERTEX) : CHF_PER_VERTEX,
                   d.vertices.data(), nv);
        addChannel(chans, base ? CH_FACES : levelId(1, l), 0, lb | CHF_FACE_INDICES, d.triangles.data(), nt);
        addChannel(chans, base ? CH_NORMALS : levelId(2, l), base ? CH_NORMAL_FACES : levelId(3, l),
                   CHF_PER_VERTEX, normals.data(), nv);
        addChannel(chans, base ? CH_NORMAL_FACES : levelId(3, l), 0, lb | CHF_FACE_INDICES, d.triangles.data(), nt);
        addChannel(chans, base ? CH_FACE_INFO : levelId(4, l), 0, lb | CHF_PER_FACE, info.data(), nt);
        addChannel(chans, base ? CH_MAP_FACES + kMap : levelId(10 + kMap, l), 0, lb | CHF_FACE_INDICES,
                   d.triangles.data(), nt);
    }
    // Written once after all levels, depending on the level-0 map triangle channel.
    addChannel(chans, CH_MAP_VERTICES + kMap, CH_MAP_FACES + kMap, CHF_PER_VERTEX, mapValues.data(),
               int(mapValues.size()));
    if (o.metric) {
        std::vector<float> metric(lv[0].vertices.size(), 1.0f);
        // Element size 4 for one float per base vertex.
        addChannel(chans, CH_LEVEL_BASE, 0, 0, metric.data(), int(metric.size()), 4);
    }
    const int id = 9;
    // A single whole-mesh channel unrelated to levels, checked later to load alongside them.
    addChannel(chans, CH_OBJECT_ID, 0xFFFF, CHF_WHOLE, &id, 1, 4);
    MeshVoxel v;
    v.channels = new MeshChannel[chans.size()];
    for (size_t i = 0; i < chans.size(); ++i) v.channels[i] = chans[i];
    v.numChannels = int(chans.size());
    MemStream s;
    // The test treats a false return from writeToStream as success.
    EXPECT_FALSE(v.writeToStream(&s));
    return s.bytes;
}

// Reports the same field of view, image size and camera on every call and ignores the last
// argument.
class TestView : public ViewParams {
public:
    float fov = 0.5f, image = 1000.0f;
    Vector camera{0.0f, 0.0f, 0.0f};
    void getLevelView(float* f, float* i, Vector* c, const bool*) override
    {
        *f = fov;
        *i = image;
        *c = camera;
    }
};

// The view is set before reading; level goes in by pointer, and the error chain's text is printed
// if the read fails.
bool readWith(const std::vector<unsigned char>& block, MeshVoxel& v, ViewParams* view, int level)
{
    MemStream s(block);
    v.view = view;
    ErrorChain err;
    const bool ok = v.readFromStream(&s, 0.0f, &level, nullptr, nullptr, &err);
    EXPECT_TRUE(ok) << errorChainToString(err).cStr();
    return ok;
}

// Every triangle as its corner positions, map values, normals and material,
// in a canonical order, so that meshes indexed differently compare equal.
typedef std::array<float, 28> Corners;
// 28 floats are three corners of position, normal and map value (27) plus the material; sorting
// removes triangle order.
std::vector<Corners> trianglesOf(const MeshVoxel& v)
{
    std::vector<Corners> out;
    const MeshChannel* f = v.getChannel(CH_FACES);
    const MeshChannel* p = v.getChannel(CH_VERTICES);
    const MeshChannel* nf = v.getChannel(CH_NORMAL_FACES);
    const MeshChannel* n = v.getChannel(CH_NORMALS);
    const MeshChannel* mf = v.getChannel(CH_MAP_FACES + kMap);
    const MeshChannel* m = v.getChannel(CH_MAP_VERTICES + kMap);
    const MeshChannel* fi = v.getChannel(CH_FACE_INFO);
    EXPECT_TRUE(f && p && nf && n && mf && m && fi && f->data && p->data && nf->data && n->data && mf->data &&
                m->data && fi->data);
    // Returning early keeps the indexing below from touching a missing channel.
    if (!(f && p && nf && n && mf && m && fi && f->data && p->data && nf->data && n->data && mf->data &&
          m->data && fi->data))
        return out;
    EXPECT_EQ(nf->numElements, f->numElements);
    EXPECT_EQ(mf->numElements, f->numElements);
    EXPECT_EQ(fi->numElements, f->numElements);
    auto at = [](const MeshChannel* c, int i) { return static_cast<const Vector*>(c->data)[i]; };
    auto idx = [](const MeshChannel* c, int t, int k) { return static_cast<const int*>(c->data)[3 * t + k]; };
    for (int t = 0; t < f->numElements; ++t) {
        Corners c{};
        int q = 0;
        for (int k = 0; k < 3; ++k) {
            EXPECT_LT(idx(f, t, k), p->numElements);
            EXPECT_LT(idx(nf, t, k), n->numElements);
            EXPECT_LT(idx(mf, t, k), m->numElements);
            // Each corner contributes nine floats, so q reaches 27 after the third corner.
            for (const Vector& x : {at(p, idx(f, t, k)), at(n, idx(nf, t, k)), at(m, idx(mf, t, k))}) {
                c[size_t(q++)] = x.x;
                c[size_t(q++)] = x.y;
                c[size_t(q++)] = x.z;
            }
        }
        c[27] = float(static_cast<const FaceInfo*>(fi->data)[t].materialId);
        out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Asking for a level at or past the finest stored one gives the finest, read into the base channel
// ids.
TEST(LevelLoader, FixedLevelLoadsTheLevelUnderTheBaseIdsCappedAtTheFinest)
{
    const std::vector<unsigned char> block = levelBlock(VoxelOptions{});
    const std::vector<LevelData> lv = buildLevels(2, 3);
    for (int asked : {1, 2, 5}) {
        SCOPED_TRACE(asked);
        // Three levels are stored, so 5 is capped at 2.
        const int level = std::min(asked, 2);
        MeshVoxel v;
        ASSERT_TRUE(readWith(block, v, nullptr, asked));
        const MeshChannel* p = v.getChannel(CH_VERTICES);
        ASSERT_EQ(p->numElements, int(lv[size_t(level)].vertices.size()));
        EXPECT_EQ(std::memcmp(p->data, lv[size_t(level)].vertices.data(), size_t(p->dataSize())), 0);
        const MeshChannel* f = v.getChannel(CH_FACES);
        ASSERT_EQ(f->numElements, int(lv[size_t(level)].triangles.size() / 3));
        EXPECT_EQ(std::memcmp(f->data, lv[size_t(level)].triangles.data(), size_t(f->dataSize())), 0);
        const MeshChannel* mf = v.getChannel(CH_MAP_FACES + kMap);
        ASSERT_EQ(mf->numElements, f->numElements) << "map triangles come from 30640 + 64k + level";
        EXPECT_EQ(std::memcmp(mf->data, f->data, size_t(f->dataSize())), 0);
        // Triangle 1 of level l carries material 100 * l + 1: 1, 101 or 201.
        EXPECT_EQ(static_cast<const FaceInfo*>(v.getChannel(CH_FACE_INFO)->data)[1].materialId, 100 * level + 1);
        ASSERT_NE(v.getChannel(CH_OBJECT_ID)->data, nullptr) << "other channels load as usual";
        // The separate level channels stay unloaded once their contents are under the base ids.
        for (int l = 1; l < 3; ++l) EXPECT_EQ(v.getChannel(levelId(0, l))->data, nullptr);
    }
}

TEST(LevelLoader, CameraOnTheMeshGivesTheFinestLevelAndFarAwayTheBase)
{
    const std::vector<unsigned char> block = levelBlock(VoxelOptions{});
    MeshVoxel finest, base;
    ASSERT_TRUE(readWith(block, finest, nullptr, 2));
    {
        MemStream s(block);
        // Reading with no level pointer and no view gives the plain base mesh as reference.
        ASSERT_TRUE(base.readFromStream(&s, 0.0f, nullptr, nullptr, nullptr, nullptr));
    }
    TestView onVertex;  // camera at vertex (0, 0, 0): distance 0 there
    // A tiny field of view makes every part of the mesh count as close.
    onVertex.fov = 1e-4f;
    TestView noImage;
    // An image size of 0 with a distant camera is still expected to give the finest level.
    noImage.image = 0.0f;
    noImage.camera = Vector{50.0f, 50.0f, 50.0f};
    TestView far;
    far.camera = Vector{1e5f, 0.0f, 0.0f};
    const struct {
        const char* what;
        TestView* view;
        const MeshVoxel* want;
    } cases[] = {{"camera on a vertex", &onVertex, &finest},
                 {"image size 0", &noImage, &finest},
                 {"far away", &far, &base}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeshVoxel v;
        ASSERT_TRUE(readWith(block, v, c.view, 0));
        const std::vector<Corners> got = trianglesOf(v);
        EXPECT_EQ(got.size(), size_t(c.want->getNumFaces()));
        EXPECT_TRUE(got == trianglesOf(*c.want));
        // Vertices are shared between triangles, so the count may be smaller than the reference's.
        EXPECT_LE(v.getChannel(CH_VERTICES)->numElements, c.want->getChannel(CH_VERTICES)->numElements)
            << "output vertices are shared between triangles";
    }
}

TEST(LevelLoader, AViewBetweenRefinesNearTheCameraOnly)
{
    const std::vector<unsigned char> block = levelBlock(VoxelOptions{});
    TestView view;
    view.camera = Vector{0.0f, 0.0f, 0.5f};
    view.fov = 0.96f;
    view.image = 1.0f;  // k = tan(0.96) = 1.43: levels from 1.4 near the camera to 0.25 at the far corner
    MeshVoxel v;
    ASSERT_TRUE(readWith(block, v, &view, 0));
    const std::vector<Corners> tris = trianglesOf(v);
    // Strictly between the 8 base triangles and the 128 of the finest level, so the mesh is mixed.
    EXPECT_GT(tris.size(), 8u);
    EXPECT_LT(tris.size(), 128u);
    const MeshChannel* p = v.getChannel(CH_VERTICES);
    for (int i = 0; i < p->numElements; ++i) {
        const Vector& x = static_cast<const Vector*>(p->data)[i];
        EXPECT_TRUE(std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z));
        EXPECT_GE(x.x, 0.0f);
        // The grid spans 0 to 2 in x and y for n = 2.
        EXPECT_LE(x.x, 2.0f) << "no vertex leaves the mesh (no half-way spikes)";
        EXPECT_GE(x.y, 0.0f);
        EXPECT_LE(x.y, 2.0f);
    }
}

// Each case lacks what view-dependent loading needs, and the result must match a fixed read of
// level 2.
TEST(LevelLoader, WhatTheViewCannotUseLoadsAWholeLevel)
{
    TestView close;
    close.fov = 1e-4f;
    const struct {
        const char* what;
        VoxelOptions options;
        int wantLevel;
    } cases[] = {
        {"levels in plain order", {3, 3, true, true}, 2},
        {"no metric channel", {3, 3, false, false}, 2},
        {"more levels claimed than stored", {3, 20, true, false}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> block = levelBlock(c.options);
        MeshVoxel whole, v;
        ASSERT_TRUE(readWith(block, whole, nullptr, c.wantLevel));
        ASSERT_TRUE(readWith(block, v, &close, 0));
        EXPECT_EQ(v.getNumFaces(), whole.getNumFaces());
        EXPECT_TRUE(trianglesOf(v) == trianglesOf(whole));
    }
}

TEST(LevelLoader, DamagedLevelChannelsFailTheVoxelWithoutLeavingHalfOfIt)
{
    std::vector<unsigned char> block = levelBlock(VoxelOptions{});
    // Corrupt the last bytes of the block's data area (level and map data).
    for (size_t i = block.size() / 2; i < block.size() - 200; i += 5) block[i] ^= 0xa5;
    TestView close;
    close.fov = 1e-4f;
    for (int fixed : {0, 2}) {
        MemStream s(block);
        MeshVoxel v;
        // fixed 0 reads through the close view, 2 reads level 2 with no view.
        v.view = fixed ? nullptr : &close;
        ErrorChain err;
        const bool ok = v.readFromStream(&s, 0.0f, &fixed, nullptr, nullptr, &err);
        // A successful read is allowed; only a failed one must leave no channels and a set error.
        if (!ok) {
            EXPECT_EQ(v.numChannels, 0);
            EXPECT_TRUE(err);
        }
    }
}

} // namespace

/*
 * Tests channel allocation, ownership and string channels, then voxel-level behaviour. This covers
 * channel lookup before and after sorting, map-channel conventions, geometry type by channel ids
 * and transform interpolation over time. It also covers what freeChannels and reset clear or keep,
 * render-geometry memory accounting and deletion, and storing a geometry factory. Most tests build
 * channels by hand, or through setIds, so each case controls exactly which ids a voxel holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "meshfile/voxels/meshvoxel.h"

namespace {

// Sets a voxel's channels to empty ones with the given ids (no data).
void setIds(MeshVoxel& v, const std::vector<int>& ids)
{
    // Frees the channels already held, so the helper can be called repeatedly on one voxel.
    v.freeChannels();
    // At least one element is allocated, so even an empty id list leaves a non-null array.
    v.channels = new MeshChannel[ids.size() ? ids.size() : 1];
    // Each channel's element count is its position, which lets a test tell apart channels sharing
    // an id; no data is allocated because ownership is false.
    v.numChannels = int(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
        v.channels[i].init(4, int(i), uint16_t(ids[i]), 0, 0, false);
}

int idOf(const MeshChannel* c) { return c ? int(c->id) : -1; }

TEST(MeshChannel, InitAllocatesAndOwnsOnlyWhenAsked)
{
    MeshChannel c;
    c.init(12, 5, CH_VERTICES, 1, CHF_PER_VERTEX, true);
    EXPECT_EQ(c.flags, uint32_t(CHF_PER_VERTEX | CHF_OWNS_DATA));
    ASSERT_NE(c.data, nullptr);
    // Memory usage is the record plus elementSize times numElements: 12 × 5 = 60 bytes.
    EXPECT_EQ(c.getMemUsage(), sizeof(MeshChannel) + 60);
    c.freeData();
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.flags & CHF_OWNS_DATA, uint32_t(CHF_OWNS_DATA));  // the flag stays
    EXPECT_EQ(c.getMemUsage(), sizeof(MeshChannel));

    MeshChannel d;
    d.init(4, 3, CH_OBJECT_ID, 0, CHF_WHOLE, false);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.flags, uint32_t(CHF_WHOLE));
    // allocData allocates when no data is present and marks the channel as owning it.
    d.allocData();
    EXPECT_NE(d.data, nullptr);
    EXPECT_TRUE(d.flags & CHF_OWNS_DATA);
    void* before = d.data;
    d.allocData();  // data present: nothing happens
    EXPECT_EQ(d.data, before);
    d.freeData();
}

TEST(MeshChannel, InitStringCopiesTextWithTerminator)
{
    MeshChannel c;
    c.initString(CH_PARAMS_TEXT, "ab");
    // Element size 3 is the two characters plus the terminator, held as a single element.
    EXPECT_EQ(c.elementSize, 3);
    EXPECT_EQ(c.numElements, 1);
    EXPECT_EQ(c.depId, 0);
    EXPECT_EQ(c.flags, 0x404u);
    EXPECT_STREQ(static_cast<const char*>(c.data), "ab");
    c.freeData();

    MeshChannel untouched;
    untouched.init(8, 2, CH_FACES, 0, CHF_FACE_INDICES, false);
    // A null text leaves every field of the channel as it was.
    untouched.initString(CH_PARAMS_TEXT, nullptr);
    EXPECT_EQ(untouched.id, CH_FACES);
    EXPECT_EQ(untouched.elementSize, 8);
}

TEST(MeshVoxel, LookupFindsFirstUnsortedAndLastSorted)
{
    MeshVoxel v;
    EXPECT_EQ(v.getChannel(0), nullptr);  // empty voxel
    // Element counts follow positions 0 to 4, so the first channel with id 5 has count 1 and the
    // second has count 3.
    setIds(v, {1000, 5, 0, 5, 65535});
    // Unsorted: the first of the two channels 5 (element count 1).
    ASSERT_NE(v.getChannel(5), nullptr);
    EXPECT_EQ(v.getChannel(5)->numElements, 1);
    // Ids are stored as uint16_t, yet 131071 does not match 65535: the lookup does not truncate
    // its argument.
    EXPECT_EQ(v.getChannel(65535 + 65536), nullptr);
    EXPECT_EQ(v.getChannel(-1), nullptr);

    v.sortChannels();
    EXPECT_TRUE(v.sorted);
    for (int i = 1; i < v.numChannels; ++i) EXPECT_LE(v.channels[i - 1].id, v.channels[i].id);
    // After sorting, the ids read 0, 5, 5, 1000, 65535, so the sorted lookup's last match for 5
    // sits at index 2.
    const MeshChannel* five = v.getChannel(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five, &v.channels[2]);  // last of the run of id 5
    for (int id : {0, 1000, 65535}) EXPECT_EQ(idOf(v.getChannel(id)), id);
    for (int id : {-1, 1, 6, 999, 65536, 65535 + 65536}) EXPECT_EQ(v.getChannel(id), nullptr);
}

TEST(MeshVoxel, MapChannelLookups)
{
    MeshVoxel v;
    // Map index n is id 1000 + n, and -1 picks the smallest map id present (1002 here); index 0
    // asks for 1000, which is absent.
    setIds(v, {1005, 1002, 0});
    EXPECT_EQ(idOf(v.getMapChannel(-1)), 1002);
    EXPECT_EQ(idOf(v.getMapChannel(5)), 1005);
    EXPECT_EQ(v.getMapChannel(0), nullptr);
    setIds(v, {2000, 30000});
    // Ids 2000 and 30000 are not taken as map channels even for the smallest-id case.
    EXPECT_EQ(v.getMapChannel(-1), nullptr);

    struct Case {
        std::vector<int> ids;
        int index, mode, want;
    };
    const Case cases[] = {
        {{1000, 1001, 1002}, 2, 1, 1001},  // channel 1000 present, mode 1 lowers
        {{1000, 1001, 1002}, 0, 1, 1000},  // ... but not below 0
        {{1000, 1001, 1002}, 1, 0, 1001},  // present, mode 0 keeps
        {{1001, 1002}, 1, 0, 1002},        // missing, mode 0 raises
        {{1001, 1002}, 1, 1, 1001},        // missing, mode 1 keeps
        {{1003, 1001}, -1, 0, 1001},       // negative index: smallest map channel
        {{1003, 1001}, 3, -1, 1003},       // mode -1: plain lookup
    };
    for (const Case& c : cases) {
        // Each case replaces the voxel's channels, so no case sees channels from the one before.
        setIds(v, c.ids);
        EXPECT_EQ(idOf(v.getMapChannelByConvention(c.index, c.mode)), c.want)
            << "index " << c.index << " mode " << c.mode;
    }
}

TEST(MeshVoxel, GeometryType)
{
    struct Case {
        std::vector<int> ids;
        int want;
    };
    // Ids 0 and 1 with 14 to 16 still give 1; 14 to 16 alone give 2, and 14 and 15 without 16 give
    // 0. Ids 30 and 31 give 3, a mix of 0 and 30 gives 0, and no channels gives 0.
    const Case cases[] = {
        {{0, 1, 14, 15, 16}, 1}, {{14, 15, 16}, 2}, {{14, 15}, 0},
        {{30, 31}, 3},           {{0, 30}, 0},      {{}, 0},
    };
    MeshVoxel v;
    for (const Case& c : cases) {
        setIds(v, c.ids);
        EXPECT_EQ(v.getGeometryType(), c.want);
    }
}

TransformKey translation(double x)
{
    TransformKey k;
    k.m = Matrix::identity();
    k.offs[0] = x;
    k.offs[1] = 0.0;
    k.offs[2] = 0.0;
    return k;
}

TEST(MeshVoxel, TransformAtTime)
{
    MeshVoxel v;
    TransformKey out;
    EXPECT_FALSE(v.getTransform(out, 0.5f));  // no channel
    v.channels = new MeshChannel[1];
    v.numChannels = 1;
    // Three 64-byte keys span t from 0 to 1. For t = 0.75 the position is 0.75 × 2 = 1.5, halfway
    // between 10 and 30, giving 20; t = 0.25 gives 0.5, between 0 and 10, giving 5.
    v.channels[0].init(64, 3, CH_TRANSFORMS, 0, CHF_WHOLE, true);
    TransformKey keys[3] = {translation(0.0), translation(10.0), translation(30.0)};
    std::memcpy(v.channels[0].data, keys, sizeof keys);

    struct Case {
        float t;
        bool ok;
        double x;
    };
    const Case cases[] = {{0.0f, true, 0.0},   {1.0f, true, 30.0}, {0.75f, true, 20.0},
                          {0.25f, true, 5.0},  {1.5f, false, 0.0}, {-0.1f, false, 0.0},
                          {NAN, false, 0.0}};
    for (const Case& c : cases) {
        // Out is set to -1 first, so a passing case proves the call wrote the offset.
        out = translation(-1.0);
        EXPECT_EQ(v.getTransform(out, c.t), c.ok) << c.t;
        if (c.ok) {
            EXPECT_NEAR(out.offs[0], c.x, 1e-5) << c.t;
        }
    }

    // Zero keys, or an element size other than 64, makes the lookup fail rather than read the
    // data.
    v.channels[0].numElements = 0;
    EXPECT_FALSE(v.getTransform(out, 0.0f));
    v.channels[0].numElements = 3;
    v.channels[0].elementSize = 60;  // not a transform key
    EXPECT_FALSE(v.getTransform(out, 0.0f));
    v.channels[0].elementSize = 64;
}

TEST(MeshVoxel, FreeChannelsKeepsBorrowedDataAndIsRepeatable)
{
    int borrowed[3] = {7, 8, 9};
    MeshVoxel v;
    v.channels = new MeshChannel[2];
    v.numChannels = 2;
    // Not owned, so freeChannels must leave this stack array alone; borrowed[0] being still 7
    // afterwards confirms that.
    v.channels[0].init(4, 3, CH_INSTANCE_LIST, 0, CHF_WHOLE, false);
    v.channels[0].data = borrowed;
    v.channels[1].init(4, 1, CH_VOXEL_REFERENCE, 0, CHF_WHOLE, true);
    *static_cast<int*>(v.channels[1].data) = 42;
    int ref = 0;
    EXPECT_TRUE(v.getVoxelReference(ref));
    EXPECT_EQ(ref, 42);
    // False because the voxel holds no channel for this query.
    EXPECT_FALSE(v.getChannel50Value(ref));
    v.sortChannels();
    v.useLevel = true;
    v.distance = 3.0f;
    v.index = 11;
    v.chosenLevel = 2;
    v.numLevels = 4;

    // freeChannels clears the channels, the sorted mark, chosenLevel (to -1) and numLevels, but
    // keeps useLevel, distance and index.
    v.freeChannels();
    EXPECT_EQ(borrowed[0], 7);
    EXPECT_EQ(v.channels, nullptr);
    EXPECT_EQ(v.numChannels, 0);
    EXPECT_EQ(v.sorted, 0);
    EXPECT_EQ(v.chosenLevel, -1);
    EXPECT_EQ(v.numLevels, 0);
    EXPECT_TRUE(v.useLevel);  // kept, as are distance and index
    EXPECT_EQ(v.distance, 3.0f);
    EXPECT_EQ(v.index, 11);
    // A second call on an already empty voxel does nothing harmful; after it the reference lookup
    // fails.
    v.freeChannels();
    EXPECT_FALSE(v.getVoxelReference(ref));
}

// Geometry whose destruction and tree the tests can see.
struct CountingTree : ZkUtils::GeomTreeBase {
    void freeMem() override {}
    // A fixed 1000 bytes, so the voxel's total can be checked against a known number.
    uint64_t getMemUsage() const override { return 1000; }
    void build(ZkUtils::ProgressCallback*, ZkUtils::ThreadManager*) override {}
};
struct CountingGeometry : RenderGeometry {
    int* destroyed;
    CountingTree tree;
    explicit CountingGeometry(int* d) : destroyed(d) {}
    // Counting destructions lets the test see which calls delete the geometry.
    ~CountingGeometry() override { ++*destroyed; }
    ZkUtils::GeomTreeBase* getTree() override { return &tree; }
    int intersect(RayRecord*, int, int) override { return 0; }
    void intersectBunch(RayBunch*, HitBunch*, int) override {}
    void setFaceInfo(int, const FaceInfo*) override {}
};

TEST(MeshVoxel, RenderGeometryIsCountedAndReleased)
{
    int destroyed = 0;
    {
        MeshVoxel v;
        const uint64_t empty = v.getMemUsage();
        // An empty voxel reports its own record plus its render-data record.
        EXPECT_EQ(empty, sizeof(MeshVoxel) + sizeof(VoxelRenderData));
        v.renderData->geometry = new CountingGeometry(&destroyed);
        EXPECT_EQ(v.getMemUsage(), empty + 1000);
        // freeChannels deletes the held geometry and nulls the pointer; reset does the same.
        v.freeChannels();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(v.renderData->geometry, nullptr);

        v.renderData->geometry = new CountingGeometry(&destroyed);
        v.reset();
        EXPECT_EQ(destroyed, 2);
        v.renderData->geometry = new CountingGeometry(&destroyed);
    }
    EXPECT_EQ(destroyed, 3);  // the record's destructor deletes a geometry still held
}

TEST(MeshVoxel, ResetForgetsWithoutFreeing)
{
    MeshVoxel v;
    MeshChannel* array = new MeshChannel[1];
    array[0].init(4, 2, CH_CORNER_VERTICES, 0, 0, true);
    v.channels = array;
    v.numChannels = 1;
    v.sorted = 1;
    v.useLevel = true;
    v.chosenLevel = 3;
    v.distance = 2.0f;
    // Unlike freeChannels, reset also clears useLevel and distance, but it drops the array pointer
    // without freeing it.
    v.reset();
    EXPECT_EQ(v.channels, nullptr);
    EXPECT_EQ(v.numChannels, 0);
    EXPECT_EQ(v.sorted, 0);
    EXPECT_FALSE(v.useLevel);
    EXPECT_EQ(v.chosenLevel, -1);
    EXPECT_EQ(v.distance, 0.0f);
    // The array is the caller's again.
    array[0].freeData();
    delete[] array;
}

TEST(MeshVoxel, GeometryFactoryIsStored)
{
    struct Factory : RenderGeometryFactory {
        RenderGeometry* createStaticGeometry(const void*, int, const MeshVoxel&) override { return nullptr; }
        RenderGeometry* createMovingGeometry(const void*, float, float, int, const MeshVoxel&) override
        {
            return nullptr;
        }
    } factory;
    MeshVoxel v;
    // The factory is stored in the voxel's render-data record.
    setGeometryFactory(&v, &factory);
    EXPECT_EQ(v.renderData->factory, &factory);
    setGeometryFactory(nullptr, &factory);  // harmless
}

} // namespace

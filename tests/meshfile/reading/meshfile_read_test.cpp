// Reading voxel blocks: level choice, velocities, the bulk block, and files
// that are truncated, corrupt or hostile; writing to streams that fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meshfile/format/meshfile_format.h"
#include "meshfile/pointclouds/pointcloud_accel.h"
#include "tests/meshfile/memstream.h"
#include "tests/meshfile/voxel_fixtures.h"
#include "tests/sanitized.h"

namespace {

using Bytes = std::vector<unsigned char>;
using fixtures::VectorSource;

void set32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t u32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Writes one voxel block for a voxel of the given channels.
struct ChannelShape {
    int elementSize, numElements, id;
};

Bytes block(MeshVoxel& v)
{
    MemStream s;
    ErrorChain err = v.writeToStream(&s);
    EXPECT_FALSE(err);
    return s.bytes;
}

void makeChannels(MeshVoxel& v, const std::vector<ChannelShape>& shapes)
{
    v.freeChannels();
    v.channels = new MeshChannel[shapes.size()];
    v.numChannels = int(shapes.size());
    for (size_t i = 0; i < shapes.size(); ++i) {
        MeshChannel& c = v.channels[i];
        c.init(shapes[i].elementSize, shapes[i].numElements, uint16_t(shapes[i].id), 0, 0, true);
        std::memset(c.data, int(i + 1), size_t(c.dataSize()));
    }
}

bool readBlock(const Bytes& b, MeshVoxel& v, float distance = 0.0f, float timeOffset = 0.0f,
               std::string* why = nullptr)
{
    MemStream s(b);
    v.distance = distance;
    ErrorChain err;
    const bool ok = v.readFromStream(&s, timeOffset, nullptr, nullptr, nullptr, &err);
    if (why) *why = errorChainToString(err).cStr();
    return ok;
}

bool hasData(const MeshVoxel& v, int id)
{
    const MeshChannel* c = v.getChannel(id);
    return c && c->data;
}

// ------------------------------------------------------------ level choice

TEST(MeshVoxelRead, PointLevelChosenByDistance)
{
    MeshVoxel src;
    makeChannels(src, {{12, 3, CH_VERTICES}, {12, 1, CH_FACES}, {28, 3, CH_POINT_LEVELS},
                       {32, 2, 100}, {32, 2, 101}, {32, 2, 102}, {12, 2, 201}, {12, 3, 1000},
                       {48, 2, 3000 + 1}, {48, 2, 3000 + 2}});
    PointLevelInfo* lv = static_cast<PointLevelInfo*>(src.getChannel(CH_POINT_LEVELS)->data);
    lv[0].levelMetric = 4.0f;
    lv[1].levelMetric = 16.0f;
    lv[2].levelMetric = 64.0f;
    const Bytes b = block(src);

    struct Case {
        float distance;
        int level;
        bool useLevel;
    };
    const Case cases[] = {{0.5f, -1, false}, {4.0f, 1, true}, {10.0f, 1, true}, {100.0f, 2, true}};
    for (const Case& c : cases) {
        MeshVoxel v;
        ASSERT_TRUE(readBlock(b, v, c.distance)) << c.distance;
        EXPECT_EQ(v.chosenLevel, c.level) << c.distance;
        EXPECT_EQ(v.useLevel, c.useLevel) << c.distance;
        EXPECT_EQ(v.numLevels, 3);
        EXPECT_EQ(hasData(v, CH_VERTICES), !c.useLevel) << c.distance;
        EXPECT_EQ(hasData(v, 1000), !c.useLevel) << c.distance;
        if (c.useLevel) {
            // Only the chosen level's channels are loaded (one map: n = 1).
            EXPECT_EQ(hasData(v, 100 + c.level), true);
            EXPECT_EQ(hasData(v, 100 + (c.level + 1) % 3), false);
            EXPECT_EQ(hasData(v, 3000 + c.level), true);
            EXPECT_EQ(hasData(v, 201), c.level == 1);
            ASSERT_NE(v.pointLevelState, nullptr);
            EXPECT_EQ(v.pointLevelState->mapCount, 1);
            EXPECT_NE(v.getLevelDiskData(), nullptr);
            EXPECT_EQ(v.getNumLevelDisks(), 2);
        } else {
            EXPECT_EQ(v.pointLevelState, nullptr);
            for (int id : {100, 101, 102, 201}) EXPECT_TRUE(hasData(v, id));
        }
    }

    // Without vertices, a distance that would choose the full mesh loads level 0.
    MeshVoxel noMesh;
    makeChannels(noMesh, {{28, 3, CH_POINT_LEVELS}, {32, 2, 100}, {32, 2, 101}});
    std::memcpy(noMesh.getChannel(CH_POINT_LEVELS)->data, lv, 3 * sizeof(PointLevelInfo));
    MeshVoxel v;
    ASSERT_TRUE(readBlock(block(noMesh), v, 0.5f));
    EXPECT_EQ(v.chosenLevel, 0);
    EXPECT_TRUE(v.useLevel);
    EXPECT_TRUE(hasData(v, 100));
    EXPECT_FALSE(hasData(v, 101));
}

TEST(MeshVoxelRead, VelocitiesMoveVerticesByTheTimeOffset)
{
    MeshVoxel src;
    makeChannels(src, {{12, 1, CH_VERTICES}, {12, 1, CH_VELOCITIES}});
    const float origin[3] = {0, 0, 0}, velocity[3] = {2, 0, 0};
    std::memcpy(src.channels[0].data, origin, 12);
    std::memcpy(src.channels[1].data, velocity, 12);
    const Bytes b = block(src);
    struct Case {
        float offset, x;
    };
    for (const Case& c : {Case{0.5f, 1.0f}, Case{1e-7f, 0.0f}, Case{-1.0f, -2.0f}}) {
        MeshVoxel v;
        ASSERT_TRUE(readBlock(b, v, 0.0f, c.offset));
        const float* p = static_cast<const float*>(v.getVertexData());
        EXPECT_EQ(p[0], c.x) << c.offset;
        EXPECT_EQ(p[1], 0.0f);
    }
}

TEST(MeshVoxelRead, ChannelsShareOneBlockInEightByteSteps)
{
    MeshVoxel src;
    makeChannels(src, {{3, 3, 40}, {3, 3, 41}, {1, 0, 42}, {4, 1, 43}});
    MeshVoxel v;
    ASSERT_TRUE(readBlock(block(src), v));
    const unsigned char* base = static_cast<unsigned char*>(v.renderData->bulkBlock);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(v.getChannel(40)->data, base);
    EXPECT_EQ(v.getChannel(41)->data, base + 16);  // 9 bytes rounded up to 16
    EXPECT_EQ(v.getChannel(42)->data, nullptr);    // empty channel
    EXPECT_EQ(v.getChannel(43)->data, base + 32);
    EXPECT_EQ(static_cast<unsigned char*>(v.getChannel(41)->data)[8], 2);
}

TEST(MeshVoxelRead, UncompressedChannelsFromOtherWriters)
{
    // Count 1, header with CHF_COMPRESSED clear, 6 raw bytes, checksum.
    Bytes b(4 + 16 + 6 + 4, 0);
    set32(b, 0, 1);
    set32(b, 4, 2);
    set32(b, 8, 3);
    b[12] = 41;
    set32(b, 16, CHF_OWNS_DATA);
    for (int i = 0; i < 6; ++i) b[20 + size_t(i)] = uint8_t(10 + i);
    MeshVoxel v;
    ASSERT_TRUE(readBlock(b, v));
    const MeshChannel* c = v.getChannel(41);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags, 0u);  // owned-data cleared on read
    EXPECT_EQ(static_cast<const unsigned char*>(c->data)[5], 15);
    b.resize(b.size() - 5);  // raw bytes cut short
    EXPECT_FALSE(readBlock(b, v));
}

// ------------------------------------------------------------ damaged files

struct Loaded {
    std::vector<MeshVoxel*> voxels;
    ~Loaded()
    {
        for (MeshVoxel* v : voxels) delete v;
    }
};

bool loadAll(const Bytes& file, Loaded& out, std::string* why)
{
    MemStream s(file);
    VoxelTableList tables;
    ErrorChain err;
    auto failed = [&]() {
        *why = errorChainToString(err).cStr();
        return false;
    };
    if (!readMeshFileTables(&s, tables, &err)) return failed();
    for (int f = 0; f < tables.frames.count; ++f) {
        const VoxelTable& t = *tables.frames.data[f];
        for (int i = 0; i < t.count; ++i) {
            MeshVoxel* v = new MeshVoxel;
            out.voxels.push_back(v);
            EXPECT_EQ(s.seek(int64_t(t.data[i].offset)), 0);
            if (!v->readFromStream(&s, 0.0f, nullptr, nullptr, nullptr, &err)) {
                EXPECT_EQ(v->numChannels, 0);
                return failed();
            }
        }
    }
    return true;
}

Bytes smallFile()
{
    MemStream s;
    VectorSource src;
    IncrementalSaveState* st = src.incrementalSave_begin(&s, 0);
    for (int seed : {1, 2}) {
        MeshVoxel v;
        fixtures::fillVoxel(v, seed, 3);
        ZkUtils::StaticBox box;
        src.incrementalSave_addVoxel(&v, box, VF_MESH, st);
        if (seed == 1) src.incrementalSave_nextFrame(st);
    }
    src.incrementalSave_end(st);
    return s.bytes;
}

TEST(MeshFileDamage, EveryTruncationFailsCleanlyOrKeepsWholeFrames)
{
    const Bytes full = smallFile();
    const uint64_t tables = uint64_t(u32(full, 11));
    Loaded ref;
    std::string why;
    ASSERT_TRUE(loadAll(full, ref, &why)) << why;
    ASSERT_EQ(ref.voxels.size(), 2u);
    for (size_t len = 0; len < full.size(); ++len) {
        Loaded l;
        const Bytes cut(full.begin(), full.begin() + long(len));
        if (!loadAll(cut, l, &why)) {
            EXPECT_FALSE(why.empty()) << len;
            continue;
        }
        // The end of the file also ends the table list: a cut between two
        // frame tables keeps the frames before it, each voxel whole.
        EXPECT_GE(len, tables + 4 + 36) << len;
        ASSERT_GE(l.voxels.size(), 1u) << len;
        for (size_t i = 0; i < l.voxels.size(); ++i)
            fixtures::expectSameChannels(*ref.voxels[i], *l.voxels[i]);
    }
}

TEST(MeshFileDamage, HostileValuesAreRejected)
{
    const Bytes good = smallFile();
    const uint64_t tables = uint64_t(u32(good, 11)) | uint64_t(u32(good, 15)) << 32;
    const size_t block = 19;                // first voxel block
    const size_t header0 = block + 4;       // its first channel header (vertices)
    const uint32_t n = u32(good, block);
    const size_t data0 = header0 + 16 * n;  // compressed size of channel 0
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"table offset 0", 11, 0},
        {"table offset past the end", 11, uint32_t(good.size() + 1)},
        {"table offset high word", 15, 1},
        {"table count huge", size_t(tables), 0xFFFFFFFFu},
        {"table count negative", size_t(tables), 0x80000000u},
        {"table count one too many", size_t(tables), 2},
        {"entry offset past the end", size_t(tables) + 4, uint32_t(good.size())},
        {"entry offset inside the header", size_t(tables) + 4, 3},
        {"channel count huge", block, 0xFFFFFFFFu},
        {"channel count negative", block, 0x80000000u},
        {"channel count too many", block, n + 1},
        {"element size huge", header0, 0x7FFFFFFFu},
        {"element size negative", header0, 0xFFFFFFFFu},
        {"element count negative", header0 + 4, 0x80000000u},
        {"channel of 2^31 bytes", header0 + 4, (1u << 31) / 12 + 1},
        {"element count larger than the data", header0 + 4, 4},
        {"element count zeroed in front of the data", header0 + 4, 0},
        {"vertex element size", header0, 8},
        {"compressed size huge", data0, 0xFFFFFFFFu},
        {"compressed size past the end", data0, uint32_t(good.size())},
        {"compressed size short", data0, 5},
        {"zlib stream corrupt", data0 + 6, 0xDEADBEEFu},
        {"compression flag cleared", header0 + 12, CHF_PER_VERTEX},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        set32(bad, c.at, c.value);
        Loaded l;
        std::string why;
        EXPECT_FALSE(loadAll(bad, l, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// A block of free-form channels, each one element of `first` bytes holding
// `second` compressed.
Bytes compressedBlock(const std::vector<std::pair<uint32_t, Bytes>>& channels)
{
    Bytes b(4 + 16 * channels.size());
    set32(b, 0, uint32_t(channels.size()));
    for (size_t i = 0; i < channels.size(); ++i) {
        set32(b, 4 + 16 * i, 1);
        set32(b, 8 + 16 * i, channels[i].first);
        b[12 + 16 * i] = uint8_t(41 + i);  // free-form channels
        set32(b, 16 + 16 * i, CHF_COMPRESSED);
    }
    for (const auto& c : channels) {
        uLongf packed = compressBound(uLong(c.second.size()));
        std::unique_ptr<unsigned char[]> z(new unsigned char[packed]);
        EXPECT_EQ(compress2(z.get(), &packed, c.second.data(), uLong(c.second.size()), Z_BEST_SPEED), Z_OK);
        Bytes size(4);
        set32(size, 0, uint32_t(packed));
        b.insert(b.end(), size.begin(), size.end());
        b.insert(b.end(), z.get(), z.get() + packed);
    }
    b.resize(b.size() + 4 * channels.size());  // checksums
    return b;
}

// A block whose channels each claim almost 2 GiB, each plausible for its own
// compressed bytes, is refused without the claims ever being allocated: large
// claims inflate into buffers that grow with their real output. A large
// channel that holds what it claims still loads.
TEST(MeshFileDamage, LargeClaimsAreNotTrustedBeforeTheyInflate)
{
    // 2.1 MB that does not compress: its stream could hold up to 2.2 GB.
    Bytes noise(2100000);
    uint32_t x = 1;
    for (auto& c : noise) c = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    MeshVoxel v;
    std::string why;
    EXPECT_FALSE(readBlock(compressedBlock({{0x7FFFFFFFu, noise}, {0x7FFFFFFFu, noise}}), v, 0, 0, &why));
    EXPECT_NE(why.find("does not inflate to its size"), std::string::npos) << why;
    EXPECT_EQ(v.numChannels, 0);

    const Bytes zeros((size_t(16) << 20) + 4096, 0);  // just above what is allocated on trust
    ASSERT_TRUE(
        readBlock(compressedBlock({{uint32_t(zeros.size()), zeros}, {uint32_t(noise.size()), noise}}), v, 0, 0, &why))
        << why;
    ASSERT_EQ(v.numChannels, 2);
    EXPECT_EQ(v.channels[0].numElements, int(zeros.size()));
    EXPECT_EQ(std::memcmp(v.channels[1].data, noise.data(), noise.size()), 0);
    const unsigned char* big = static_cast<const unsigned char*>(v.channels[0].data);
    EXPECT_TRUE(std::all_of(big, big + zeros.size(), [](unsigned char c) { return c == 0; }));
}

// An empty channel's stream must inflate to nothing: a stream of no bytes,
// or of one byte, behind a zero element count is not a stream of an empty
// channel and is refused, as a count zeroed in front of real data is; the
// empty stream a writer stores reads.
TEST(MeshFileDamage, AnEmptyChannelTakesOnlyAnEmptyStream)
{
    uLongf packed = compressBound(0);
    unsigned char empty[64];
    ASSERT_EQ(compress(empty, &packed, empty, 0), Z_OK);
    const struct {
        const char* what;
        Bytes stream;
        bool reads;
    } cases[] = {
        {"no bytes", {}, false},
        {"one byte", {0x78}, false},
        {"an empty stream", Bytes(empty, empty + packed), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(4 + 16 + 4);
        set32(b, 0, 1);
        set32(b, 4, 4);  // element size 4, no elements
        b[12] = 41;
        set32(b, 16, CHF_COMPRESSED);
        set32(b, 20, uint32_t(c.stream.size()));
        b.insert(b.end(), c.stream.begin(), c.stream.end());
        b.resize(b.size() + 4);  // checksum
        MeshVoxel v;
        std::string why;
        EXPECT_EQ(readBlock(b, v, 0, 0, &why), c.reads) << why;
        EXPECT_EQ(why.find("channel 41: data does not inflate to its size") != std::string::npos, !c.reads) << why;
    }
}

// A channel whose buffer cannot be had as it inflates is memory running
// out, not damage: the read says "out of memory".
TEST(MeshFileDamageDeathTest, MemoryRunningOutWhileInflatingSaysSo)
{
#ifdef ZK_SANITIZED
    GTEST_SKIP() << "sanitizer allocators do not return null";
#else
    const Bytes zeros(size_t(64) << 20, 0);
    const Bytes b = compressedBlock({{uint32_t(zeros.size()), zeros}});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Room for what the process already has, not for the channel.
            FILE* f = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (!f || std::fscanf(f, "%lu", &pages) != 1) _exit(3);
            std::fclose(f);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = rlim_t(pages) * 4096 + (8u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            MeshVoxel v;
            std::string why;
            const bool read = readBlock(b, v, 0, 0, &why);
            std::fprintf(stderr, "%s\n", why.c_str());
            _exit(!read && why.find("channel 41: out of memory") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
#endif
}

// ------------------------------------------------------------ failing writes

TEST(MeshFileWrite, EveryShortWriteFailsTheSave)
{
    VectorSource src;
    src.add(1);
    src.add(2, VF_PREVIEW);
    MemStream whole;
    ASSERT_EQ(src.saveToStream(&whole), 1);
    const int64_t size = int64_t(whole.bytes.size());
    for (int64_t limit = 0; limit < size; limit += 7) {
        MemStream s;
        s.writeLimit = limit;
        EXPECT_EQ(src.saveToStream(&s), 0) << limit;
    }

    // Incremental: a failed block fails the voxel, and every later step.
    for (int64_t limit : {int64_t(0), int64_t(11), int64_t(19), int64_t(60), size - 50}) {
        MemStream s;
        s.writeLimit = limit;
        IncrementalSaveState* st = src.incrementalSave_begin(&s, 0);
        if (!st) continue;  // the header itself could not be written
        for (MeshVoxel* v : src.voxels) src.incrementalSave_addVoxel(v, {}, VF_MESH, st);
        EXPECT_EQ(src.incrementalSave_end(st), 0) << limit;
    }
    MemStream unflushed;
    unflushed.flushResult = -1;
    IncrementalSaveState* st = src.incrementalSave_begin(&unflushed, 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(src.incrementalSave_end(st), 0);
}

TEST(MeshFileWrite, ChannelWithoutDataFailsNamingIt)
{
    MeshVoxel v;
    fixtures::fillVoxel(v, 1);
    MeshChannel& normals = *v.getChannel(CH_NORMALS);
    normals.freeData();
    MemStream s;
    ErrorChain err = v.writeToStream(&s);
    ASSERT_TRUE(err);
    const std::string text = errorChainToString(err).cStr();
    EXPECT_NE(text.find("channel 4 "), std::string::npos) << text;
    EXPECT_TRUE(s.bytes.empty());  // checked before the first byte

    // Through the incremental save: the voxel and the save fail.
    VectorSource src;
    MemStream f;
    IncrementalSaveState* st = src.incrementalSave_begin(&f, 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(src.incrementalSave_addVoxel(&v, {}, VF_MESH, st), 0);
    EXPECT_TRUE(st->failed);
    EXPECT_NE(std::string(errorChainToString(st->error).cStr()).find("channel 4 "),
              std::string::npos);
    EXPECT_EQ(src.incrementalSave_end(st), 0);

    // Sizes the format cannot hold are refused before anything is written.
    const struct {
        int elementSize, numElements;
        const char* what;
    } sizes[] = {{1 << 16, 1 << 15, "2^31 bytes"}, {-12, 3, "negative element size"},
                 {12, -1, "negative count"}};
    for (const auto& c : sizes) {
        MeshVoxel big;
        big.channels = new MeshChannel[1];
        big.numChannels = 1;
        big.channels[0].init(c.elementSize, c.numElements, CH_SETS_DATA, 0, 0, false);
        unsigned char byte = 0;
        big.channels[0].data = &byte;  // borrowed, never read
        MemStream out;
        ErrorChain e = big.writeToStream(&out);
        ASSERT_TRUE(e) << c.what;
        EXPECT_NE(std::string(errorChainToString(e).cStr()).find("channel 8 "), std::string::npos)
            << c.what;
        EXPECT_TRUE(out.bytes.empty()) << c.what;
    }

    // An empty channel without data is fine.
    normals.numElements = 0;
    MemStream ok;
    EXPECT_FALSE(v.writeToStream(&ok));
}

TEST(MeshFileWrite, InterruptedAppendLeavesTheOldFileReadable)
{
    const Bytes old = smallFile();
    Loaded ref;
    std::string why;
    ASSERT_TRUE(loadAll(old, ref, &why)) << why;

    // Append two voxels with the stream failing after `limit` bytes, or with
    // the process gone before the end (no end call reaches the file).
    for (int64_t limit : {int64_t(0), int64_t(5), int64_t(40), int64_t(200), int64_t(-1)}) {
        MemStream s(old);
        s.writeLimit = limit;
        VectorSource src;
        src.add(5);
        src.add(6);
        IncrementalSaveState* st = src.incrementalSave_begin(&s, 1);
        ASSERT_NE(st, nullptr);
        for (MeshVoxel* v : src.voxels) src.incrementalSave_addVoxel(v, {}, VF_MESH, st);
        Bytes afterCrash = s.bytes;  // what the file holds if the process dies here
        src.incrementalSave_end(st);
        for (const Bytes* file : {&afterCrash, limit >= 0 ? &s.bytes : &afterCrash}) {
            Loaded l;
            ASSERT_TRUE(loadAll(*file, l, &why)) << limit << ": " << why;
            ASSERT_EQ(l.voxels.size(), 2u) << limit;
            for (size_t i = 0; i < 2; ++i) fixtures::expectSameChannels(*ref.voxels[i], *l.voxels[i]);
        }
    }
}

} // namespace

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/streams/stream.h"
#include "meshfile/format/meshfile_format.h"
#include "tests/meshfile/memstream.h"
#include "tests/meshfile/voxel_fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;
using fixtures::VectorSource;

uint32_t u32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint64_t u64(const Bytes& b, size_t at) { return u32(b, at) | uint64_t(u32(b, at + 4)) << 32; }
void set32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void set64(Bytes& b, size_t at, uint64_t v)
{
    set32(b, at, uint32_t(v));
    set32(b, at + 4, uint32_t(v >> 32));
}
float f32(const Bytes& b, size_t at)
{
    const uint32_t u = u32(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Reads the tables and every voxel of a file; false (with a message) on the
// first failure. voxelsOut receives the loaded voxels frame by frame.
struct Loaded {
    int frames = 0;
    std::vector<std::vector<VoxelTableEntry>> entries;
    std::vector<MeshVoxel*> voxels;
    ~Loaded()
    {
        for (MeshVoxel* v : voxels) delete v;
    }
};

bool loadAll(const Bytes& file, Loaded& out, std::string* why = nullptr)
{
    MemStream s(file);
    VoxelTableList tables;
    ErrorChain err;
    if (!readMeshFileTables(&s, tables, &err)) {
        if (why) *why = errorChainToString(err).cStr();
        return false;
    }
    out.frames = tables.frames.count;
    for (int f = 0; f < tables.frames.count; ++f) {
        const VoxelTable& t = *tables.frames.data[f];
        out.entries.emplace_back(t.data, t.data + t.count);
        for (int i = 0; i < t.count; ++i) {
            MeshVoxel* v = new MeshVoxel;
            out.voxels.push_back(v);
            if (s.seek(int64_t(t.data[i].offset)) != 0) return false;
            if (!v->readFromStream(&s, 0.0f, nullptr, nullptr, nullptr, &err)) {
                if (why) *why = errorChainToString(err).cStr();
                EXPECT_EQ(v->numChannels, 0);  // nothing of a failed voxel stays loaded
                EXPECT_EQ(v->renderData->bulkBlock, nullptr);
                return false;
            }
        }
    }
    return true;
}

Bytes wholeFile(VectorSource& src)
{
    MemStream s;
    EXPECT_EQ(src.saveToStream(&s), 1);
    return s.bytes;
}

// An incremental file: frames[f] lists the seeds of frame f's voxels.
Bytes incrementalFile(const std::vector<std::vector<int>>& frames, Bytes start = {},
                      bool append = false)
{
    MemStream s(std::move(start));
    VectorSource src;
    IncrementalSaveState* state = src.incrementalSave_begin(&s, append ? 1 : 0);
    EXPECT_NE(state, nullptr);
    if (!state) return {};
    for (size_t f = 0; f < frames.size(); ++f) {
        if (f > 0) {
            EXPECT_EQ(src.incrementalSave_nextFrame(state), 1);
        }
        for (int seed : frames[f]) {
            MeshVoxel v;
            fixtures::fillVoxel(v, seed);
            if (seed % 2) fixtures::addOtherKinds(v, seed);
            ZkUtils::StaticBox box;
            box.pmin = ZkUtils::Vector{float(seed), 0, 0};
            box.pmax = ZkUtils::Vector{float(seed) + 1, 1, 1};
            EXPECT_EQ(src.incrementalSave_addVoxel(&v, box, VF_MESH, state), 1);
        }
    }
    EXPECT_EQ(src.incrementalSave_end(state), 1);
    return s.bytes;
}

void expectVoxelSeed(const MeshVoxel& got, int seed)
{
    // Odd seeds also carry hair, particle, transform and point-level channels.
    MeshVoxel want;
    fixtures::fillVoxel(want, seed);
    if (seed % 2) fixtures::addOtherKinds(want, seed);
    fixtures::expectSameChannels(want, got);
}

// ------------------------------------------------------------ byte layout

TEST(MeshFileFormat, ChannelChecksum)
{
    // Header values (flags with CHF_COMPRESSED, 16) + the data's int32 words
    // + its remaining bytes, wrapping.
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        int elementSize, numElements;
        uint16_t id, depId;
        uint32_t want;
    } cases[] = {
        {1, 5, 2, 0, 2 + 0 + 16 + 1 + 5 + 0x04030201u + 5},    // the worked example: 67306014
        {1, 5, 2, 7, 2 + 7 + 16 + 1 + 5 + 0x04030201u + 5},    // the dependency id counts
        {2, 3, 1000, 40, 1000 + 40 + 16 + 2 + 3 + 0x04030201u + 5 + 6},
        {4, 2, 3, 1, 3 + 1 + 16 + 4 + 2 + 0x04030201u + 0x08070605u},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "dep " << k.depId << ", " << k.elementSize << " x " << k.numElements);
        MeshChannel c;
        c.init(k.elementSize, k.numElements, k.id, k.depId, CHF_COMPRESSED, false);
        c.data = const_cast<unsigned char*>(bytes);
        EXPECT_EQ(c.checksum(), k.want);
        c.data = nullptr;
        EXPECT_EQ(c.checksum(), 0u);
    }
}

TEST(MeshFileFormat, EmptyIncrementalFileIs27Bytes)
{
    const Bytes file = incrementalFile({{}});
    const Bytes want = {'z', 'k', 'm', 'e', 's', 'h', 0, 0x00, 0x10, 0, 0, 19, 0, 0, 0,
                        0,   0,   0,   0,   0,   0,   0, 0,    0,    0, 0, 0};
    EXPECT_EQ(file, want);
    Loaded l;
    ASSERT_TRUE(loadAll(file, l));
    EXPECT_EQ(l.frames, 0);
}

TEST(MeshFileFormat, WholeFileLayout)
{
    VectorSource src;
    MeshVoxel* v = src.add(3, VF_PREVIEW);
    const Bytes file = wholeFile(src);

    ASSERT_GE(file.size(), 19u);
    EXPECT_EQ(0, std::memcmp(file.data(), "zkmesh\0", 7));
    EXPECT_EQ(u32(file, 7), 4096u);
    const uint64_t tables = u64(file, 11);

    // The block at 19: count, all headers, then size + zlib data per channel.
    size_t at = 19;
    const uint32_t n = u32(file, at);
    ASSERT_EQ(n, uint32_t(v->numChannels));
    at += 4;
    for (uint32_t i = 0; i < n; ++i, at += 16) {
        const MeshChannel& c = v->channels[i];
        EXPECT_EQ(u32(file, at), uint32_t(c.elementSize));
        EXPECT_EQ(u32(file, at + 4), uint32_t(c.numElements));
        EXPECT_EQ(uint32_t(file[at + 8] | file[at + 9] << 8), c.id);
        EXPECT_EQ(uint32_t(file[at + 10] | file[at + 11] << 8), c.depId);
        // Flags as held: compressed set, and owned-data present for owned channels.
        EXPECT_EQ(u32(file, at + 12), c.flags);
        EXPECT_TRUE(c.flags & CHF_COMPRESSED);
        EXPECT_TRUE(c.flags & CHF_OWNS_DATA);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const MeshChannel& c = v->channels[i];
        const uint32_t packed = u32(file, at);
        at += 4;
        Bytes plain(c.dataSize() + 1);
        uLongf len = uLongf(plain.size());
        ASSERT_EQ(uncompress(plain.data(), &len, file.data() + at, packed), Z_OK);
        plain.resize(len);
        EXPECT_EQ(plain, fixtures::bytesOf(c)) << "channel " << c.id;
        // Default-level zlib output, byte for byte.
        Bytes again(compressBound(uLong(c.dataSize())));
        uLongf againLen = uLongf(again.size());
        const Bytef* srcBytes = c.dataSize() ? static_cast<const Bytef*>(c.data) : plain.data();
        ASSERT_EQ(compress(again.data(), &againLen, srcBytes, uLong(c.dataSize())), Z_OK);
        EXPECT_EQ(Bytes(file.begin() + long(at), file.begin() + long(at + packed)),
                  Bytes(again.begin(), again.begin() + long(againLen)));
        at += packed;
    }
    for (uint32_t i = 0; i < n; ++i, at += 4) EXPECT_EQ(u32(file, at), v->channels[i].checksum());

    // One table without a terminator, at the recorded offset, ending the file.
    EXPECT_EQ(tables, at);
    EXPECT_EQ(u32(file, at), 1u);
    EXPECT_EQ(u64(file, at + 4), 19u);
    EXPECT_EQ(f32(file, at + 12), 3.0f);   // min x
    EXPECT_EQ(f32(file, at + 24), 4.0f);   // max x
    EXPECT_EQ(f32(file, at + 32), 3.5f);   // max z
    EXPECT_EQ(u32(file, at + 36), uint32_t(VF_PREVIEW));
    EXPECT_EQ(file.size(), at + 40);
}

TEST(MeshFileFormat, HeaderCheck)
{
    struct Case {
        Bytes bytes;
        bool ok;
        const char* what;
    };
    auto hdr = [](uint32_t version) {
        Bytes b = {'z', 'k', 'm', 'e', 's', 'h', 0, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) b[7 + size_t(i)] = uint8_t(version >> (8 * i));
        return b;
    };
    const Case cases[] = {
        {hdr(4096), true, "current version"},
        {hdr(0), true, "version 0"},
        {hdr(4097), false, "newer version"},
        {hdr(0xFFFFFFFF), false, "version compared unsigned"},
        {{'z', 'e', 'l', 'k'}, true, "legacy magic, nothing behind"},
        {{'z', 'e', 'l', 'k', 0xFF, 0xFF}, true, "legacy magic, anything behind"},
        {{'z', 'k', 'm', 'e', 's', 'h', 'x', 0, 0x10, 0, 0}, false, "no zero byte"},
        {{'z', 'k', 'm', 'e', 's', 'h', 0, 0x00, 0x10}, false, "short version"},
        {{'z', 'k', 'm'}, false, "short magic"},
        {{}, false, "empty"},
    };
    for (const Case& c : cases) {
        MemStream s(c.bytes);
        EXPECT_EQ(checkMeshFileHeader(&s), c.ok) << c.what;
    }
}

// Every channel stored in the file is the stream zlib's compress() makes of
// its bytes, whichever writer wrote it and whatever it compressed before.
void expectEveryChannelAsCompress(const Bytes& file)
{
    MemStream s(file);
    VoxelTableList tables;
    ErrorChain err;
    ASSERT_TRUE(readMeshFileTables(&s, tables, &err)) << errorChainToString(err).cStr();
    for (int f = 0; f < tables.frames.count; ++f) {
        const VoxelTable& t = *tables.frames.data[f];
        for (int v = 0; v < t.count; ++v) {
            size_t at = size_t(t.data[v].offset);
            const uint32_t n = u32(file, at);
            std::vector<uint64_t> sizes;
            for (uint32_t i = 0; i < n; ++i)
                sizes.push_back(uint64_t(u32(file, at + 4 + 16 * i)) * u32(file, at + 8 + 16 * i));
            at += 4 + 16 * size_t(n);
            for (uint32_t i = 0; i < n; ++i) {
                SCOPED_TRACE(testing::Message() << "frame " << f << ", voxel " << v << ", channel " << i);
                const uint32_t packed = u32(file, at);
                Bytes plain(size_t(sizes[i]) + 1);
                uLongf len = uLongf(plain.size());
                ASSERT_EQ(uncompress(plain.data(), &len, file.data() + at + 4, packed), Z_OK);
                ASSERT_EQ(len, sizes[i]);
                Bytes again(compressBound(len));
                uLongf againLen = uLongf(again.size());
                ASSERT_EQ(compress(again.data(), &againLen, plain.data(), len), Z_OK);
                again.resize(againLen);
                EXPECT_EQ(Bytes(file.begin() + long(at + 4), file.begin() + long(at + 4 + packed)), again);
                at += 4 + packed;
            }
        }
    }
}

TEST(MeshFileFormat, SavesStoreTheStreamsOfCompressWhateverCameBefore)
{
    // Channels of a voxel from about 360 KB down to nothing, large and small
    // voxels in turn, in the whole-file save and across the frames of an
    // incremental one.
    const int verts[] = {30000, 3, 0, 12000, 9, 20000, 6, 0, 3};
    VectorSource src;
    for (int i = 0; i < int(sizeof verts / sizeof verts[0]); ++i) {
        MeshVoxel* v = src.add(i);
        fixtures::fillVoxel(*v, i, verts[i]);
        if (i % 2) fixtures::addOtherKinds(*v, i);
    }
    expectEveryChannelAsCompress(wholeFile(src));

    MemStream s;
    IncrementalSaveState* state = src.incrementalSave_begin(&s, 0);
    ASSERT_NE(state, nullptr);
    for (size_t i = 0; i < src.voxels.size(); ++i) {
        if (i == 4) {
            EXPECT_EQ(src.incrementalSave_nextFrame(state), 1);
        }
        EXPECT_EQ(src.incrementalSave_addVoxel(src.voxels[i], src.boxes[i], VF_MESH, state), 1);
    }
    ASSERT_EQ(src.incrementalSave_end(state), 1);
    expectEveryChannelAsCompress(s.bytes);
}

// ------------------------------------------------------------ round trips

TEST(MeshFileFormat, WholeFileRoundTrip)
{
    VectorSource src;
    src.add(1);
    fixtures::addOtherKinds(*src.add(2, VF_HAIR), 2);
    src.add(3, VF_PREVIEW);
    const Bytes file = wholeFile(src);
    EXPECT_EQ(src.released, 3);

    Loaded l;
    std::string why;
    ASSERT_TRUE(loadAll(file, l, &why)) << why;
    ASSERT_EQ(l.frames, 1);
    ASSERT_EQ(l.voxels.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        fixtures::expectSameChannels(*src.voxels[i], *l.voxels[i]);
        EXPECT_EQ(l.entries[0][i].flags, src.kinds[i]);
        EXPECT_EQ(l.entries[0][i].box.pmin, src.boxes[i].pmin);
        EXPECT_EQ(l.entries[0][i].box.pmax, src.boxes[i].pmax);
        EXPECT_TRUE(l.voxels[i]->sorted);
    }
    // A read voxel holds its channels in one block and owns none of them.
    const MeshVoxel& r = *l.voxels[1];
    EXPECT_NE(r.renderData->bulkBlock, nullptr);
    for (int i = 0; i < r.numChannels; ++i) EXPECT_FALSE(r.channels[i].flags & CHF_OWNS_DATA);
    EXPECT_EQ(r.chosenLevel, -1);  // near enough for the full mesh
    EXPECT_FALSE(r.useLevel);
}

TEST(MeshFileFormat, SaveToFile)
{
    VectorSource src;
    src.add(2);
    src.add(3, VF_PREVIEW);
    const std::string path = ::testing::TempDir() + "meshfile_save_to_file.zkmesh";
    ASSERT_TRUE(src.saveToFile(path.c_str()));
    Bytes file;
    {
        PFileStream in;
        ASSERT_EQ(in.openFile(path.c_str(), PFileStream::ACCESS_READ, 1, 0), 0);
        file.resize(size_t(in.size()));
        int got = 0;
        ASSERT_EQ(in.read(file.data(), int(file.size()), &got), 0);
        ASSERT_EQ(got, int(file.size()));
    }
    std::remove(path.c_str());
    EXPECT_EQ(file, wholeFile(src));  // the same bytes as the stream save

    EXPECT_FALSE(src.saveToFile((::testing::TempDir() + "no/such/folder/x.zkmesh").c_str()));
}

TEST(MeshFileFormat, IncrementalFramesRoundTrip)
{
    const Bytes file = incrementalFile({{1, 2}, {3}, {4, 5, 6}});
    Loaded l;
    std::string why;
    ASSERT_TRUE(loadAll(file, l, &why)) << why;
    ASSERT_EQ(l.frames, 3);
    const std::vector<std::vector<int>> seeds = {{1, 2}, {3}, {4, 5, 6}};
    size_t k = 0;
    for (size_t f = 0; f < 3; ++f) {
        ASSERT_EQ(l.entries[f].size(), seeds[f].size());
        for (size_t i = 0; i < seeds[f].size(); ++i, ++k) {
            expectVoxelSeed(*l.voxels[k], seeds[f][i]);
            EXPECT_EQ(l.entries[f][i].box.pmin.x, float(seeds[f][i]));
        }
    }
    // Blocks lie back to back from offset 19 in the order they were added.
    EXPECT_EQ(l.entries[0][0].offset, 19u);
    EXPECT_LT(l.entries[0][1].offset, l.entries[1][0].offset);

    // The tables follow the last block: per frame a count and 36-byte entries,
    // then a count of 0 that ends the file.
    size_t at = size_t(u64(file, 11));
    EXPECT_GT(at, size_t(l.entries[2][2].offset));
    for (size_t f = 0; f < 3; ++f) {
        ASSERT_EQ(u32(file, at), uint32_t(seeds[f].size()));
        for (size_t i = 0; i < seeds[f].size(); ++i)
            EXPECT_EQ(u64(file, at + 4 + 36 * i), l.entries[f][i].offset);
        at += 4 + 36 * seeds[f].size();
    }
    EXPECT_EQ(u32(file, at), 0u);
    EXPECT_EQ(file.size(), at + 4);

    // An empty middle frame ends the list: the file reads as one frame.
    Loaded cut;
    ASSERT_TRUE(loadAll(incrementalFile({{1}, {}, {2}}), cut));
    EXPECT_EQ(cut.frames, 1);
}

TEST(MeshFileFormat, AppendAddsAFrameOrJoinsTheSingleTable)
{
    // Incremental file of 2 frames: the appended voxels form a third.
    const Bytes twoFrames = incrementalFile({{1}, {2, 3}});
    const Bytes appended = incrementalFile({{7, 8}}, twoFrames, true);
    Loaded a;
    std::string why;
    ASSERT_TRUE(loadAll(appended, a, &why)) << why;
    ASSERT_EQ(a.frames, 3);
    ASSERT_EQ(a.voxels.size(), 5u);
    const int seeds[5] = {1, 2, 3, 7, 8};
    for (int i = 0; i < 5; ++i) expectVoxelSeed(*a.voxels[size_t(i)], seeds[i]);
    // The old bytes before the old tables are untouched.
    const uint64_t oldTables = u64(twoFrames, 11);
    EXPECT_TRUE(std::equal(twoFrames.begin() + 19, twoFrames.begin() + long(oldTables),
                           appended.begin() + 19));

    // Whole-file save: one table holding old and new voxels.
    VectorSource src;
    src.add(4);
    const Bytes whole = wholeFile(src);
    Loaded b;
    ASSERT_TRUE(loadAll(incrementalFile({{9}}, whole, true), b, &why)) << why;
    ASSERT_EQ(b.frames, 1);
    ASSERT_EQ(b.voxels.size(), 2u);
    expectVoxelSeed(*b.voxels[0], 4);
    expectVoxelSeed(*b.voxels[1], 9);

    // Appending twice keeps every voxel.
    Loaded c;
    ASSERT_TRUE(loadAll(incrementalFile({{10}}, appended, true), c, &why)) << why;
    EXPECT_EQ(c.frames, 4);
    expectVoxelSeed(*c.voxels.back(), 10);
}

TEST(MeshFileFormat, LegacyHeaderFilesAreReadAndAppendedTo)
{
    // An old writer's file: "zelk", the table offset, blocks and one table.
    VectorSource src;
    src.add(4);
    src.add(6);
    Bytes file = wholeFile(src);
    file.erase(file.begin(), file.begin() + 7);
    std::memcpy(file.data(), "zelk", 4);
    const uint64_t tables = u64(file, 4) - 7;
    set64(file, 4, tables);
    for (size_t e = 0; e < 2; ++e) {
        const size_t at = size_t(tables) + 4 + 36 * e;
        set64(file, at, u64(file, at) - 7);
    }
    Loaded l;
    std::string why;
    ASSERT_TRUE(loadAll(file, l, &why)) << why;
    ASSERT_EQ(l.voxels.size(), 2u);
    expectVoxelSeed(*l.voxels[0], 4);
    expectVoxelSeed(*l.voxels[1], 6);

    // Appending keeps the old header form and patches its offset at 4.
    const Bytes appended = incrementalFile({{7}}, file, true);
    EXPECT_EQ(0, std::memcmp(appended.data(), "zelk", 4));
    Loaded a;
    ASSERT_TRUE(loadAll(appended, a, &why)) << why;
    ASSERT_EQ(a.voxels.size(), 3u);
    expectVoxelSeed(*a.voxels[2], 7);
}

TEST(MeshFileFormat, AppendRejectsFilesItCannotContinue)
{
    Bytes unfinished = incrementalFile({{1}});
    set64(unfinished, 11, 0);  // the table offset of a save that never ended
    Bytes cutTables = incrementalFile({{1, 2}});
    cutTables.resize(cutTables.size() - 20);  // inside the entries
    const struct {
        Bytes bytes;
        const char* what;
    } cases[] = {
        {{}, "empty file"},
        {{'n', 'o', 'p', 'e', 's', 'h', 0, 0, 0x10, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0}, "wrong magic"},
        {unfinished, "table offset 0"},
        {cutTables, "tables cut short"},
    };
    for (const auto& c : cases) {
        MemStream s(c.bytes);
        VectorSource src;
        EXPECT_EQ(src.incrementalSave_begin(&s, 1), nullptr) << c.what;
        EXPECT_EQ(s.bytes, c.bytes) << c.what;  // nothing written
    }
}

} // namespace

// A frame's table receives its entries one at a time, as the voxels are
// written: it must grow by doubling, so that a frame of many small voxels is
// not copied over again every few entries.
TEST(MeshFileFormat, AFrameTableOfManyVoxelsGrowsByDoubling)
{
    VoxelTableList tables;
    VoxelTable* t = tables.addFrame();
    int moves = 0;
    const VoxelTableEntry* before = t->data;
    for (int i = 0; i < 50000; ++i) {
        VoxelTableEntry e;
        e.offset = uint64_t(i);
        t->append(e);
        if (t->data != before) ++moves;
        before = t->data;
    }
    ASSERT_EQ(t->count, 50000);
    EXPECT_EQ(t->data[49999].offset, 49999u);
    EXPECT_LE(moves, 17) << "the table was reallocated " << moves << " times for 50,000 entries";
}

// DefMeshFile: opening files written by the voxelizer and damaged copies of
// them, frames, loading and releasing voxels (also from many threads at once),
// closing while voxels are held, preview masks, visibility, material bindings
// and the frame offset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "meshfile/reading/meshfile.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/cutting/voxelizer.h"
#include "tests/meshfile/scene_source.h"
#include "tests/meshfile/memstream.h"
#include "tests/meshfile/voxel_fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The process id in the name keeps test processes that run at the same time from sharing files.
std::string tempPath(const char* name)
{
    return testing::TempDir() + "meshfile_reader_" + name + "_" + std::to_string(::getpid()) + ".zkmesh";
}

Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty byte vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Set once the scene file below is written; the remover at exit looks at it
// so that it never writes the file only to remove it.
bool sceneFileMade = false;

// The voxelizer's file of the test scene: two frames of cut meshes, hair,
// particles, point clouds and a preview.
const std::string& sceneFile()
{
    // The file is written once per process, on first use, and every later test reuses it.
    static const std::string path = [] {
        const std::string p = tempPath("scene");
        SceneSource scene;
        const SubdivideParams params{1, 20, 40, 100, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &scene, p.c_str(), &params, nullptr, 0, 1, 0.4f);
        EXPECT_FALSE(result.isError()) << errorChainToString(result).cStr();
        sceneFileMade = true;
        return p;
    }();
    return path;
}

// Its destructor runs at process exit. tempPath gives the same path again because the process id
// is unchanged.
struct FileRemover {
    ~FileRemover()
    {
        if (sceneFileMade) std::remove(tempPath("scene").c_str());
    }
};
FileRemover removeSceneFileAtExit;

// Bit i goes to byte i>>3, at position i&7 from the low end. The byte count bits/8+1 always leaves
// at least one byte: 8 bits take 2 bytes, 0 bits take 1. calloc leaves every bit that is not kept
// at zero.
BitMask makeMask(int bits, bool (*keep)(int))
{
    BitMask m;
    m.numBits = bits;
    m.numBytes = bits / 8 + 1;
    m.bits = static_cast<uint8_t*>(std::calloc(size_t(m.numBytes), 1));
    for (int i = 0; i < bits; ++i)
        if (keep(i)) m.bits[i >> 3] |= uint8_t(1u << (i & 7));
    return m;
}

bool sameBox(const ZkUtils::StaticBox& a, const ZkUtils::StaticBox& b)
{
    // The comparison is exact because the boxes come unchanged from the tables.
    return a.pmin.x == b.pmin.x && a.pmin.y == b.pmin.y && a.pmin.z == b.pmin.z &&
           a.pmax.x == b.pmax.x && a.pmax.y == b.pmax.y && a.pmax.z == b.pmax.z;
}

// Same channels, with data where the other has data, and the same bytes.
void expectSameVoxel(const MeshVoxel& want, const MeshVoxel& got)
{
    // Channels are compared by position, so their order must match too.
    ASSERT_EQ(want.numChannels, got.numChannels);
    for (int i = 0; i < want.numChannels; ++i) {
        const MeshChannel& w = want.channels[i];
        const MeshChannel& g = got.channels[i];
        ASSERT_EQ(w.id, g.id);
        EXPECT_EQ(w.numElements, g.numElements) << "channel " << w.id;
        // Whether data is present must agree. Bytes are compared only where there is data, over
        // want's size.
        ASSERT_EQ(w.data == nullptr, g.data == nullptr) << "channel " << w.id;
        if (w.data) {
            EXPECT_EQ(std::memcmp(w.data, g.data, size_t(w.dataSize())), 0) << "channel " << w.id;
        }
    }
}

// ------------------------------------------------------------ opening

TEST(DefMeshFile, OpensTheVoxelizersFileAndLoadsEveryVoxelAsTheBlockReaderDoes)
{
    PFileStream raw;
    // A stream opened directly on the file reads the tables independently. It is the reference for
    // what DefMeshFile reports.
    ASSERT_EQ(raw.openFile(sceneFile().c_str(), PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0), 0);
    VoxelTableList tables;
    ASSERT_TRUE(readMeshFileTables(&raw, tables, nullptr));

    DefMeshFile file;
    ErrorChain err;
    ASSERT_TRUE(file.open(sceneFile().c_str(), &err)) << errorChainToString(err).cStr();
    EXPECT_EQ(file.getType(), 1);
    ASSERT_EQ(file.getNumFrames(), 2);
    uint32_t kinds = 0;
    for (int f = 0; f < 2; ++f) {
        // An integer frame selects the table of that frame.
        file.setCurrentFrame(float(f));
        const VoxelTable& t = *tables.frames[f];
        ASSERT_EQ(file.getNumVoxels(), t.count);
        for (int i = 0; i < t.count; ++i) {
            ZkUtils::StaticBox box;
            EXPECT_TRUE(sameBox(file.getVoxelBBox(box, i), t.data[i].box));
            EXPECT_EQ(file.getVoxelFlags(i), t.data[i].flags);
            // Flags are collected over both frames. The check below requires every kind of voxel
            // to appear in the scene.
            kinds |= t.data[i].flags;
            uint64_t mem = 0;
            MeshVoxel* v = file.getVoxel(i, &mem);
            ASSERT_NE(v, nullptr);
            // mem reports what this get loaded, so the first get of a voxel reports more than 0.
            EXPECT_GT(mem, 0u);
            EXPECT_EQ(v->index, i);
            EXPECT_FALSE(file.getVoxelError(i));
            MeshVoxel direct;
            ASSERT_EQ(raw.seek(int64_t(t.data[i].offset)), 0);
            // The same voxel is read again through the block reader, from its table offset, with
            // no time offset.
            ASSERT_TRUE(direct.readFromStream(&raw, 0.0f, nullptr, nullptr, nullptr, nullptr));
            expectSameVoxel(direct, *v);
            uint64_t freed = 0;
            file.releaseVoxel(v, &freed);
            // The last release frees exactly what loading reported.
            EXPECT_EQ(freed, mem);
        }
    }
    EXPECT_EQ(kinds, uint32_t(VF_MESH | VF_HAIR | VF_PARTICLES | VF_PREVIEW));
    ZkUtils::StaticBox all;
    EXPECT_FALSE(file.getBBox(all).isEmpty());
}

TEST(DefMeshFile, FilesWithoutFramesAndBadNamesOpenAsTheyShould)
{
    // A new incremental file ended without voxels: no frames.
    const std::string empty = tempPath("empty");
    {
        PFileStream out;
        ASSERT_EQ(out.create(empty.c_str(), 0), 0);
        fixtures::VectorSource none;
        IncrementalSaveState* st = none.incrementalSave_begin(&out, 0);
        ASSERT_NE(st, nullptr);
        // Ending the save with no voxels still succeeds and gives a file of no frames.
        ASSERT_EQ(none.incrementalSave_end(st), 1);
        out.close();
    }
    DefMeshFile file;
    ASSERT_EQ(file.open(empty.c_str()), 1);
    EXPECT_EQ(file.getNumFrames(), 0);
    EXPECT_EQ(file.getNumVoxels(), 0);
    // Index 0 is out of range with no voxels: the voxel is null and its box is empty.
    EXPECT_EQ(file.getVoxel(0, nullptr), nullptr);
    ZkUtils::StaticBox box;
    EXPECT_TRUE(file.getVoxelBBox(box, 0).isEmpty());
    file.setCurrentFrame(3.5f);  // no frames: refused
    EXPECT_EQ(file.getCurrentFrame(), 0);
    std::remove(empty.c_str());

    ErrorChain err;
    // A failed open reports "cannot open". Null and empty names return 0 and leave no frames.
    EXPECT_FALSE(file.open("/nonexistent/dir/x.zkmesh", &err));
    EXPECT_NE(std::string(errorChainToString(err).cStr()).find("cannot open"), std::string::npos);
    EXPECT_EQ(file.open(nullptr), 0);
    EXPECT_EQ(file.open(""), 0);
    EXPECT_EQ(file.getNumFrames(), 0);
}

TEST(DefMeshFile, DamagedCopiesFailToOpenOrGiveEmptyVoxelsWithAnError)
{
    const Bytes good = readBytes(sceneFile());
    ASSERT_GT(good.size(), 1000u);
    uint64_t tableOffset = 0;
    // The table offset is an 8-byte little-endian value at byte 11.
    for (int i = 0; i < 8; ++i) tableOffset |= uint64_t(good[11 + size_t(i)]) << (8 * i);
    const std::string path = tempPath("damaged");

    // Cut inside the tables: the first frame's table is incomplete.
    writeBytes(path, Bytes(good.begin(), good.begin() + long(tableOffset + 20)));
    DefMeshFile file;
    // The file is cut 20 bytes past the start of the tables, so the first table cannot be read
    // whole and the open fails.
    EXPECT_EQ(file.open(path.c_str()), 0);
    EXPECT_EQ(file.getNumFrames(), 0);

    // A table offset past the end, and a file that is not a proxy-mesh file.
    Bytes bad = good;
    // Setting the top byte of the 64-bit table offset puts it far past the end of the file.
    bad[11 + 7] = 0x7f;
    writeBytes(path, bad);
    EXPECT_EQ(file.open(path.c_str()), 0);
    writeBytes(path, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'm', 'e', 's', 'h'});
    EXPECT_EQ(file.open(path.c_str()), 0);

    // Voxel data overwritten: the tables still open; voxels that cannot be
    // read come back empty with their error, the others whole.
    bad = good;
    // Every seventh byte from the first voxel block up to the tables is flipped. The voxel data is
    // damaged while the tables stay intact.
    for (uint64_t i = 19; i < tableOffset; i += 7) bad[i] ^= 0x5a;
    writeBytes(path, bad);
    ASSERT_EQ(file.open(path.c_str()), 1);
    int failed = 0;
    for (int i = 0; i < file.getNumVoxels(); ++i) {
        MeshVoxel* v = file.getVoxel(i, nullptr);
        ASSERT_NE(v, nullptr);
        ErrorChain err = file.getVoxelError(i);
        if (err) {
            ++failed;
            // A voxel that cannot be read is handed out empty. Its error names readFromStream.
            EXPECT_EQ(v->numChannels, 0);
            EXPECT_NE(std::string(errorChainToString(err).cStr()).find("readFromStream"), std::string::npos);
        }
        file.releaseVoxel(v, nullptr);
        EXPECT_FALSE(file.getVoxelError(i)) << "the error goes with the voxel";
    }
    // At least one voxel must fail; otherwise the damage checked nothing.
    EXPECT_GT(failed, 0);
    file.close();
    std::remove(path.c_str());
}

// Writers give a voxel without elements an empty box: such a voxel reads as
// empty. A mesh, hair or particle voxel whose block holds no geometry under a
// real box has lost its channels and cannot be read; so has a preview that
// holds no channel at all (one whose budgets keep no geometry still holds
// its object infos under the objects' box). The preview goes last: a frame's
// preview is its last voxel of that kind.
TEST(DefMeshFile, AVoxelWithoutGeometryReadsOnlyUnderAnEmptyBox)
{
    const struct {
        uint32_t flags;
        // Fields: the voxel's flags; whether it keeps the source's box or gets an empty one;
        // whether it holds one object-id channel; and whether it should read without error.
        bool realBox, objectId, reads;
    } cases[] = {
        {VF_MESH, false, false, true},      {VF_HAIR, false, true, true},   {VF_PARTICLES, false, false, true},
        {VF_MESH, true, true, false},       {VF_HAIR, true, false, false},  {VF_PARTICLES, true, false, false},
        {VF_PREVIEW, false, false, true},   {VF_PREVIEW, true, true, true}, {VF_PREVIEW, true, false, false},
    };
    // A file for each: a frame holds one preview.
    const std::string path = tempPath("no_geometry");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + (c.realBox ? " under a real box" : " under an empty box") +
                     (c.objectId ? " with a channel" : ""));
        fixtures::VectorSource src;
        MeshVoxel* v = src.add(1, c.flags);
        // All channels are dropped, so any voxel here holds no geometry.
        v->freeChannels();
        if (c.objectId) {
            v->channels = new MeshChannel[1];
            v->numChannels = 1;
            v->channels[0].init(4, 1, CH_OBJECT_ID, 0, CHF_WHOLE, true);
            std::memset(v->channels[0].data, 7, 4);
        }
        // When the box is real, it is the source's box for seed 1, which the expected message
        // spells out.
        if (!c.realBox) src.boxes.back() = ZkUtils::StaticBox();
        ASSERT_TRUE(src.saveToFile(path.c_str()));
        DefMeshFile file;
        ASSERT_EQ(file.open(path.c_str()), 1);
        ASSERT_EQ(file.getNumVoxels(), 1);
        v = file.getVoxel(0, nullptr);
        ASSERT_NE(v, nullptr);
        ErrorChain err = file.getVoxelError(0);
        const std::string why = err ? errorChainToString(err).cStr() : "";
        if (c.reads) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(v->numChannels, c.objectId ? 1 : 0);
        } else {
            // The preview's message says it holds no channels; the others say they hold no
            // geometry. An object-id channel under a real box is enough for a preview but not for
            // a mesh voxel.
            const std::string holds = c.flags & VF_PREVIEW ? "voxel 0, the preview, holds no channels"
                                                           : "voxel 0 holds no geometry";
            EXPECT_NE(why.find(holds + ", though its table entry gives it the box (1, 0, -1) - (2, 2, 3.5)"),
                      std::string::npos)
                << why;
            EXPECT_EQ(v->numChannels, 0);
        }
        file.releaseVoxel(v, nullptr);
        file.close();
    }
    std::remove(path.c_str());
}

TEST(DefMeshFile, LegacyHeaderFilesOpen)
{
    fixtures::VectorSource src;
    src.add(1);
    src.add(2, VF_PREVIEW);
    MemStream s;
    ASSERT_EQ(src.saveToStream(&s), 1);
    // "zelk" and the table offset, then the blocks moved 7 bytes closer.
    Bytes legacy{'z', 'e', 'l', 'k'};
    legacy.insert(legacy.end(), s.bytes.begin() + 11, s.bytes.end());
    uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) offset |= uint64_t(legacy[4 + size_t(i)]) << (8 * i);
    offset -= 7;
    for (int i = 0; i < 8; ++i) legacy[4 + size_t(i)] = uint8_t(offset >> (8 * i));
    for (int e = 0; e < 2; ++e) {
        // Each entry starts with its voxel's 8-byte offset, after the table's 4-byte count.
        const size_t at = size_t(offset) + 4 + size_t(e) * MESH_FILE_TABLE_ENTRY_SIZE;
        uint64_t o = 0;
        for (int i = 0; i < 8; ++i) o |= uint64_t(legacy[at + size_t(i)]) << (8 * i);
        o -= 7;
        for (int i = 0; i < 8; ++i) legacy[at + size_t(i)] = uint8_t(o >> (8 * i));
    }
    const std::string path = tempPath("legacy");
    writeBytes(path, legacy);
    DefMeshFile file;
    ASSERT_EQ(file.open(path.c_str()), 1);
    ASSERT_EQ(file.getNumVoxels(), 2);
    MeshVoxel* v = file.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(file.getVoxelError(0));
    // Only the first voxel is compared with its source.
    fixtures::expectSameChannels(*src.voxels[0], *v);
    file.releaseVoxel(v, nullptr);
    std::remove(path.c_str());
}

// ------------------------------------------------------------ frames

TEST(DefMeshFile, FrameNumbersWrapAroundTheFrameCount)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    const struct {
        float frame;
        int current;
        float fraction;
    } cases[] = {{0.0f, 0, 0.0f}, {1.5f, 1, 0.5f}, {5.25f, 1, 0.25f}, {4.0f, 0, 0.0f},
                 {-0.5f, 1, 0.5f}, {-3.0f, 1, 0.0f}, {-1e-9f, 0, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        file.setCurrentFrame(c.frame);
        EXPECT_EQ(file.getCurrentFrame(), c.current);
        EXPECT_FLOAT_EQ(file.getFrameFraction(), c.fraction);
    }
    file.setCurrentFrame(1.0f);
    // A NaN frame is ignored and leaves frame 1 current.
    file.setCurrentFrame(std::nanf(""));
    EXPECT_EQ(file.getCurrentFrame(), 1) << "a frame that is not a number changes nothing";
    // Out-of-range indices are answered, never followed.
    ZkUtils::StaticBox box;
    for (int index : {-1, file.getNumVoxels(), 1 << 30}) {
        EXPECT_TRUE(file.getVoxelBBox(box, index).isEmpty());
        EXPECT_EQ(file.getVoxelFlags(index), 0u);
        EXPECT_EQ(file.getVoxel(index, nullptr), nullptr);
        // Releasing an index out of range does nothing.
        file.releaseVoxelByIndex(index, nullptr);
    }
}

// ------------------------------------------------------------ use counts

TEST(DefMeshFile, VoxelsAreSharedWhileUsedAndReadAgainAfterTheLastRelease)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    uint64_t mem1 = 0, mem2 = 0, freed = 0;
    MeshVoxel* a = file.getVoxel(0, &mem1);
    MeshVoxel* b = file.getVoxel(0, &mem2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_GT(mem1, 0u);
    // The second get shares the loaded voxel and reports no new memory.
    EXPECT_EQ(mem2, 0u) << "already loaded";
    file.releaseVoxel(b, &freed);
    EXPECT_EQ(freed, 0u) << "one user is left";
    file.releaseVoxelByIndex(0, &freed);
    EXPECT_EQ(freed, mem1);
    // With no users left, a further release frees nothing and does not go below zero.
    file.releaseVoxelByIndex(0, &freed);  // one release too many changes nothing
    EXPECT_EQ(freed, 0u);
    MeshVoxel* c = file.getVoxel(0, &mem2);
    // After the last release the voxel is read again and costs the same as before.
    EXPECT_EQ(mem2, mem1) << "read from the file again";
    file.releaseVoxel(c, nullptr);
}

TEST(DefMeshFile, AVoxelIsReleasedToItsOwnFrameAfterTheFrameChanged)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    MeshVoxel* first = file.getVoxel(0, nullptr);
    file.setCurrentFrame(1.0f);
    MeshVoxel* second = file.getVoxel(0, nullptr);
    // Voxel 0 of frame 0 and voxel 0 of frame 1 are different objects. Each is released to its own
    // frame, even though frame 1 is current, and each release frees memory.
    ASSERT_NE(first, second);
    uint64_t freed = 0;
    file.releaseVoxel(first, &freed);
    EXPECT_GT(freed, 0u);
    file.releaseVoxel(second, &freed);
    EXPECT_GT(freed, 0u);
}

TEST(DefMeshFile, ClosingOrReopeningLeavesHeldVoxelsToTheirUsers)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    MeshVoxel* held = file.getVoxel(1, nullptr);
    file.getVoxel(1, nullptr);  // a second user
    ASSERT_NE(held, nullptr);
    const int channels = held->numChannels;
    // The open closes the file first. The held voxel keeps its two users and is not freed.
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);  // closes first, frames are not added
    EXPECT_EQ(file.getNumFrames(), 2);
    EXPECT_EQ(held->numChannels, channels) << "the held voxel is intact";
    uint64_t freed = 0;
    file.releaseVoxel(held, &freed);
    // One user is still left, so nothing is freed.
    EXPECT_EQ(freed, 0u);
    file.close();
    file.releaseVoxel(held, &freed);
    EXPECT_GT(freed, 0u) << "freed at its last release";
    // Held at destruction: freed with the reader (checked by the leak checker).
    DefMeshFile other;
    ASSERT_EQ(other.open(sceneFile().c_str()), 1);
    ASSERT_NE(other.getVoxel(0, nullptr), nullptr);
}

// Eight threads take and give back the voxels of both frames in different
// orders; every voxel a thread holds stays whole until it gives it back.
TEST(DefMeshFileThreads, EightThreadsLoadAndReleaseTheSameVoxels)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    const int n = file.getNumVoxels();
    ASSERT_GT(n, 4);
    // Channel counts are recorded single-threaded, as the reference each thread checks against.
    std::vector<int> channelCount(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        MeshVoxel* v = file.getVoxel(i, nullptr);
        channelCount[size_t(i)] = v->numChannels;
        file.releaseVoxel(v, nullptr);
    }
    std::atomic<int> loads{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread runs its own sequence of numbers, so threads ask for voxels in different
            // orders.
            uint32_t seed = 12345u + uint32_t(t) * 7919u;
            std::vector<MeshVoxel*> held;
            for (int round = 0; round < 400; ++round) {
                seed = seed * 1664525u + 1013904223u;
                const int i = int((seed >> 8) % uint32_t(n));
                uint64_t mem = 0;
                MeshVoxel* v = file.getVoxel(i, &mem);
                // loads counts only gets that really read from the file.
                if (mem) loads.fetch_add(1);
                if (!v || v->index != i || v->numChannels != channelCount[size_t(i)] || file.getVoxelError(i))
                    wrong.fetch_add(1);
                held.push_back(v);
                // A thread holds between 2 and 5 voxels before it gives them all back. It uses
                // either release call, chosen by the low bit of the seed.
                if (held.size() > size_t(1 + (seed >> 20) % 4)) {
                    for (MeshVoxel* h : held) {
                        // A voxel this thread still holds must never be emptied by another
                        // thread's release.
                        if (h->numChannels == 0) wrong.fetch_add(1);
                        if (seed & 1)
                            file.releaseVoxel(h, nullptr);
                        else
                            file.releaseVoxelByIndex(h->index, nullptr);
                    }
                    held.clear();
                }
            }
            // Whatever is still held is given back, so every use count returns to zero.
            for (MeshVoxel* h : held) file.releaseVoxel(h, nullptr);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(loads.load(), 0);
    // Every voxel was given back: the next get loads it again.
    for (int i = 0; i < n; ++i) {
        uint64_t mem = 0;
        MeshVoxel* v = file.getVoxel(i, &mem);
        EXPECT_GT(mem, 0u) << "voxel " << i;
        file.releaseVoxel(v, nullptr);
    }
}

// ------------------------------------------------------------ options

TEST(DefMeshFile, PreviewMasksThinTheLoadedPreview)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    MeshVoxel* whole = file.getPreviewVoxel();
    ASSERT_NE(whole, nullptr);
    const int faces = whole->getNumFaces();
    ASSERT_GT(faces, 2);
    file.releaseVoxel(whole, nullptr);

    // Keeping the even faces leaves (faces+1)/2 of them, for example 3 of 5.
    file.setPreviewFaceMask(makeMask(faces, [](int i) { return i % 2 == 0; }));
    MeshVoxel* thin = file.getPreviewVoxel();
    EXPECT_EQ(thin->getNumFaces(), (faces + 1) / 2);
    file.releaseVoxel(thin, nullptr);

    // A mask one bit short of the face count is ignored, even though it keeps no face.
    file.setPreviewFaceMask(makeMask(faces - 1, [](int) { return false; }));
    MeshVoxel* short_ = file.getPreviewVoxel();
    EXPECT_EQ(short_->getNumFaces(), faces) << "a mask shorter than the triangles leaves them whole";
    file.releaseVoxel(short_, nullptr);
}

TEST(DefMeshFile, VisibilityIsTheReadersOwnAndNeverWrittenBack)
{
    fixtures::VectorSource src;
    for (int i = 0; i < 5; ++i) src.add(i);
    const std::string path = tempPath("visible");
    ASSERT_TRUE(src.saveToFile(path.c_str()));
    DefMeshFile file;
    ASSERT_EQ(file.open(path.c_str()), 1);
    std::remove(path.c_str());
    const int n = file.getNumVoxels();
    // A mask one bit short of the voxel count is ignored, so no voxel is hidden.
    file.setVoxelVisibility(makeMask(n - 1, [](int) { return false; }));
    for (int i = 0; i < n; ++i) EXPECT_EQ(file.getVoxelFlags(i) & VF_HIDDEN, 0u);
    // Voxels whose bit is cleared, here every third, report VF_HIDDEN.
    file.setVoxelVisibility(makeMask(n, [](int i) { return i % 3 != 0; }));
    for (int i = 0; i < n; ++i) EXPECT_EQ((file.getVoxelFlags(i) & VF_HIDDEN) != 0, i % 3 == 0);

    MemStream saved;
    // The saved tables carry no hidden flag, so visibility stays with this reader.
    ASSERT_EQ(file.saveToStream(&saved), 1);
    VoxelTableList tables;
    ASSERT_TRUE(readMeshFileTables(&saved, tables, nullptr));
    ASSERT_EQ(tables.frames[0]->count, n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(tables.frames[0]->data[i].flags & VF_HIDDEN, 0u);
}

class NameResolver : public MaterialResolver {
public:
    int calls = 0;
    void resolve(MaterialBinding& out, const CharString& name) override
    {
        ++calls;
        // The value is 1000 plus the length of the name: "red" gives 1003 and "green" gives 1005.
        out.value = 1000 + int(std::string(name.cStr()).size());
    }
};

TEST(DefMeshFile, MaterialBindingsComeFromThePreviewsSetsData)
{
    // A preview with sets data naming materials 0 and 1, and a frame offset.
    fixtures::VectorSource src;
    MeshVoxel* preview = src.add(3, VF_PREVIEW);
    ZkUtils::DefaultMeshSetsData sets;
    sets.addMaterialName(0, "red");
    sets.addMaterialName(1, "green");
    int size = 0;
    // The first call with no buffer only reports the size. The channel is then sized in 1-byte
    // elements and filled by the second call.
    sets.serialize(nullptr, &size);
    MeshChannel* ch = preview->getChannel(CH_SETS_DATA);
    ch->freeData();
    // The sets data replaces the source's own sets channel and keeps its CH_SETS_DATA id.
    ch->init(1, size, CH_SETS_DATA, 0, CHF_SETS, true);
    sets.serialize(static_cast<uint8_t*>(ch->data), &size);
    MeshChannel* offset = preview->getChannel(CH_CREASE_EDGES);  // reused as channel 45
    offset->freeData();
    offset->init(4, 1, CH_FRAME_OFFSET, 0, CHF_WHOLE, true);
    *static_cast<float*>(offset->data) = 12.5f;
    const std::string path = tempPath("sets");
    ASSERT_TRUE(src.saveToFile(path.c_str()));

    DefMeshFile file;
    ASSERT_EQ(file.open(path.c_str()), 1);
    MaterialBinding b;
    EXPECT_EQ(file.getMaterialBinding(b, 0, 1).value, 0) << "no resolver";
    NameResolver resolver;
    file.setMaterialResolver(&resolver);
    EXPECT_EQ(file.getMaterialBinding(b, 0, 1).value, 0) << "read once per frame";
    file.setCurrentFrame(0.0f);
    // The bindings are read when the frame is set, and the resolver is asked only then.
    EXPECT_EQ(file.getMaterialBinding(b, 0, 1).value, 1005);
    EXPECT_EQ(file.getMaterialBinding(b, 0, 0).value, 1003);
    EXPECT_EQ(file.getMaterialBinding(b, 0, 7).value, 0);
    // Material 7 is not named, so it gives 0 without a resolver call. Only the two named materials
    // were resolved.
    EXPECT_EQ(resolver.calls, 2);

    float frameOffset = -1.0f;
    MeshFileParams params;
    file.setParams(&params);  // no output: nothing happens
    params.frameOffsetOut = &frameOffset;
    file.setParams(&params);
    // The offset comes from the preview's frame-offset channel, which was written as 12.5.
    EXPECT_EQ(frameOffset, 12.5f);
    std::remove(path.c_str());
}

class CentreDistance : public DistanceProvider {
public:
    // Each axis has its own weight, so a distance taken at the wrong point or from the wrong axis
    // would differ.
    float getDistance(const ZkUtils::Vector& p) override { return p.x + 2 * p.y + 4 * p.z; }
};

TEST(DefMeshFile, DistancesGoToTheLoadedVoxels)
{
    DefMeshFile file;
    ASSERT_EQ(file.open(sceneFile().c_str()), 1);
    CentreDistance provider;
    // Distances are given before the voxel is loaded. The loaded voxel gets the provider's value
    // at the centre of its box.
    file.computeVoxelDistances(&provider);
    ZkUtils::StaticBox box;
    file.getVoxelBBox(box, 0);
    MeshVoxel* v = file.getVoxel(0, nullptr);
    const float cx = (box.pmin.x + box.pmax.x) * 0.5f, cy = (box.pmin.y + box.pmax.y) * 0.5f,
                cz = (box.pmin.z + box.pmax.z) * 0.5f;
    EXPECT_FLOAT_EQ(v->distance, cx + 2 * cy + 4 * cz);
    file.releaseVoxel(v, nullptr);
}

} // namespace

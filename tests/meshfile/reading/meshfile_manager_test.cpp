// The mesh-file manager on a host, the kind of a file name and the factory,
// frame mapping of animated files, and instance voxels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshfile/reading/frame_mapping.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/reading/meshfile_factory.h"
#include "meshfile/reading/meshfile_manager.h"
#include "tests/meshfile/voxel_fixtures.h"

using ZkUtils::ManagedMeshFile;
using ZkUtils::MeshFile;
using ZkUtils::MeshFileManager;

namespace {

// A mesh file that counts its closes and deletions.
class CountingFile : public DefMeshFile {
public:
    // The counters live outside the file, so the test can still read them after the manager has
    // deleted the file.
    int* closes;
    int* deletes;
    CountingFile(int* c, int* d) : closes(c), deletes(d) {}
    // Deletions are counted in the destructor, so a count here shows the object was destroyed and
    // not only closed.
    ~CountingFile() override { ++*deletes; }
    void close() override
    {
        ++*closes;
        // The base close still runs, so the file's own state is torn down as usual.
        DefMeshFile::close();
    }
};

// Records every callback the manager makes. Entries are shared by tag: init stores the client in
// the entry, and matches compares that client's tag with its own. So a and b (both tag 1) share an
// entry, and other (tag 2) gets its own.
class Client : public ZkUtils::MeshFileClient {
public:
    int tag;
    int opens = 0, releases = 0, closes = 0, deletes = 0, inits = 0;
    // By default these point at this client's own counters. The second test points them at locals
    // because its client is deleted before its files are.
    int* fileCloses = &closes;  // where its files count (may outlive the client)
    int* fileDeletes = &deletes;
    std::vector<ManagedMeshFile*> attached;
    explicit Client(int t) : tag(t) {}
    void init(ManagedMeshFile* e) override
    {
        ++inits;
        // matches reads this back, so init must have run on an entry before matches is asked about
        // it.
        e->clientData = this;
    }
    void attach(ManagedMeshFile* e) override { attached.push_back(e); }
    bool matches(ManagedMeshFile* e) override { return static_cast<Client*>(e->clientData)->tag == tag; }
    MeshFile* openFile(const char* name) override
    {
        // A name of "missing" makes the open fail with a null file. This drives the manager's -1
        // result.
        if (std::string(name) == "missing") return nullptr;
        ++opens;
        // Each file takes the counter pointers the client holds at the moment it is opened.
        return new CountingFile(fileCloses, fileDeletes);
    }
    void releaseFile(MeshFile* f) override
    {
        ++releases;
        // Counted separately from closes. The first test checks that tearing down the manager
        // never comes through here: releases stays 0.
        deleteMeshFile(f);
    }
};

TEST(MeshFileManager, FilesAreSharedByNameAndReopenedAfterTheLastRelease)
{
    PluginBase host;
    MeshFileManager* m = ZkUtils::getMeshFileManager(&host);
    ASSERT_NE(m, nullptr);
    // Each get adds a reference. With two gets here, two releases are needed at the end before
    // findMeshFileManager returns null.
    EXPECT_EQ(ZkUtils::getMeshFileManager(&host), m);
    EXPECT_EQ(ZkUtils::findMeshFileManager(&host), m);
    EXPECT_EQ(m->getId(), 2014041177u);
    EXPECT_STREQ(m->getName(), "EXT_MESH_FILE_MANAGER");

    Client a(1), b(1), other(2);
    // openFile returns 1 for a fresh open, 0 when an existing entry is shared, and -1 when the
    // open fails.
    EXPECT_EQ(m->openFile(CharString("scene.zkmesh"), &a), 1);
    EXPECT_EQ(m->openFile(CharString("scene.zkmesh"), &b), 0) << "shared";
    ManagedMeshFile* entry = a.attached.back();
    EXPECT_EQ(b.attached.back(), entry);
    // refCount counts the users of the entry: a and b.
    EXPECT_EQ(entry->refCount, 2);
    EXPECT_EQ(m->openFile(CharString("scene.zkmesh"), &other), 1) << "a client that does not match gets its own";
    EXPECT_NE(other.attached.back(), entry);
    // The shared name is opened only once across both clients.
    EXPECT_EQ(a.opens + b.opens, 1);

    m->releaseFile(entry);
    EXPECT_EQ(a.closes, 0);
    // The second release brings refCount to 0. The file is closed and handed to a's releaseFile,
    // since a opened it.
    m->releaseFile(entry);
    EXPECT_EQ(a.closes, 1) << "closed at the second release";
    EXPECT_EQ(a.releases, 1);
    // The entry outlives its file. Only the file pointer is cleared.
    EXPECT_EQ(entry->file, nullptr);
    m->releaseFile(entry);  // no user left: nothing
    // Reopening the same name reuses the kept entry. The new file is counted against b, which
    // opened it.
    EXPECT_EQ(m->openFile(CharString("scene.zkmesh"), &b), 1) << "opened again";
    EXPECT_EQ(b.attached.back(), entry);
    EXPECT_EQ(b.inits, 0) << "the entry was kept";

    // An empty name still returns 1 but attaches no entry.
    EXPECT_EQ(m->openFile(CharString(), &a), 1);
    EXPECT_EQ(a.attached.back(), nullptr);
    EXPECT_EQ(m->openFile(CharString("missing"), &a), -1) << "a failed open is reported";
    // A failed open still attaches an entry, with no file and no users.
    EXPECT_EQ(a.attached.back()->file, nullptr);
    EXPECT_EQ(a.attached.back()->refCount, 0);

    ZkUtils::releaseMeshFileManager(&host);
    EXPECT_EQ(ZkUtils::findMeshFileManager(&host), m) << "one reference left";
    // Deleting the manager closes and deletes the open files itself.
    ZkUtils::releaseMeshFileManager(&host);
    EXPECT_EQ(ZkUtils::findMeshFileManager(&host), nullptr);
    // Two files are still open: b's reopened scene and other's. The manager closes and deletes
    // them itself, without calling either client's releaseFile.
    EXPECT_EQ(b.releases + other.releases, 0);
    EXPECT_EQ(b.closes + other.closes, 2);
    EXPECT_EQ(b.deletes + other.deletes, 2);
    ZkUtils::releaseMeshFileManager(&host);  // none: nothing
    // Both release and get accept a null host and do nothing.
    ZkUtils::releaseMeshFileManager(nullptr);
    EXPECT_EQ(ZkUtils::getMeshFileManager(nullptr), nullptr);
}

// The client is deleted while a.zkmesh still has one user and b.zkmesh has one. Tearing down the
// manager must then close and delete both files without any call into the client.
TEST(MeshFileManager, DeletingTheManagerNeverCallsAClientThatIsGone)
{
    int closes = 0, deletes = 0;
    PluginBase host;
    MeshFileManager* m = ZkUtils::getMeshFileManager(&host);
    ASSERT_NE(m, nullptr);
    {
        auto* gone = new Client(1);
        gone->fileCloses = &closes;
        gone->fileDeletes = &deletes;
        ASSERT_EQ(m->openFile(CharString("a.zkmesh"), gone), 1);
        // This second open shares a.zkmesh, so one release leaves one user.
        ASSERT_EQ(m->openFile(CharString("a.zkmesh"), gone), 0);
        m->releaseFile(gone->attached.back());  // one user left
        ASSERT_EQ(m->openFile(CharString("b.zkmesh"), gone), 1);
        delete gone;  // before the last release: a call into it is a use after free
    }
    ZkUtils::releaseMeshFileManager(&host);
    EXPECT_EQ(ZkUtils::findMeshFileManager(&host), nullptr);
    // Both files are closed and deleted once, counted in the locals the client set up.
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(deletes, 2);
}

TEST(MeshFileKind, ExtensionAbcInAnyCaseIsACacheFile)
{
    const struct {
        const char* name;
        int kind;
    } cases[] = {{nullptr, -1}, {"", -1}, {"a.ABC", 1}, {"dir.x/y.Abc", 1}, {".abc", 1},
                 {"a.abc.zkmesh", 0}, {"abc", 0}, {"a.bc", 0}, {"a.abcd", 0}, {"a.zkmesh", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(getMeshFileKind(c.name), c.kind);
    }
    MeshFile* proxy = makeMeshFile("x.zkmesh");
    ASSERT_NE(proxy, nullptr);
    // A proxy file reports type 1, although the kind of its name is 0.
    EXPECT_EQ(proxy->getType(), 1);
    EXPECT_EQ(proxy->getNumFrames(), 0) << "not opened";
    deleteMeshFile(proxy);
    deleteMeshFile(nullptr);
    EXPECT_EQ(makeMeshFile(""), nullptr);
    EXPECT_EQ(makeMeshFile("x.abc"), nullptr) << "no cache reader registered";
    // The cache kind has a maker only while one is registered. The registration is global, so it
    // is removed again at the end, leaving no cache reader for other tests.
    registerMeshFileMaker(MESH_FILE_CACHE, [] { return static_cast<MeshFile*>(new DefMeshFile); });
    MeshFile* cache = makeMeshFile("x.abc");
    EXPECT_NE(cache, nullptr);
    deleteMeshFile(cache);
    registerMeshFileMaker(MESH_FILE_CACHE, nullptr);
    EXPECT_EQ(makeMeshFile("x.abc"), nullptr);
}

// Examples from the table: looping 10 frames, 12.5 gives 2.5 and -0.5 wraps to 9.5. Once clamps to
// 0..9. Ping-pong at 12 reflects to 6 with the speed negated. Still holds the offset, clamped to
// the last frame 9.
TEST(FrameMapping, ModesMapTimesToFrames)
{
    const struct {
        double time;
        int mode, start, count;
        double offset, speed, want, wantSpeed;
    } cases[] = {
        {12.5, ANIM_LOOP, 0, 10, 0, 1, 2.5, 1},      {-0.5, ANIM_LOOP, 0, 10, 0, 1, 9.5, 1},
        {13.0, ANIM_LOOP, 10, 5, 0, 1, 13.0, 1},     {12.5, ANIM_ONCE, 0, 10, 0, 1, 9, 1},
        {-4.0, ANIM_ONCE, 0, 10, 0, 1, 0, 1},        {12.0, ANIM_PING_PONG, 0, 10, 0, 1, 6, -1},
        {5.0, ANIM_PING_PONG, 0, 10, 0, 1, 5, 1},    {12.0, ANIM_PING_PONG, 10, 4, 0, 2, 12, -2},
        {7.0, ANIM_STILL, 0, 10, 3, 1, 3, 0},        {7.0, ANIM_STILL, 0, 10, 30, 1, 9, 0},
        // Animations too short for their mode stay on the start frame.
        {3.0, ANIM_LOOP, 4, 0, 0, 1, 4, 1},          {3.0, ANIM_PING_PONG, 4, 1, 0, 1, 4, 1},
        {3.0, ANIM_ONCE, 4, 0, 0, 1, 4, 1},          {3.0, ANIM_STILL, 4, -2, 0, 1, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " time " << c.time);
        // The speed starts at 99, so a case where the function left it unwritten fails.
        double speed = 99;
        EXPECT_DOUBLE_EQ(mapAnimationFrame(c.time, c.mode, c.start, c.count, c.offset, c.speed, &speed), c.want);
        EXPECT_DOUBLE_EQ(speed, c.wantSpeed);
        // A null speed pointer gives the same frame, so the output is optional.
        EXPECT_DOUBLE_EQ(mapAnimationFrame(c.time, c.mode, c.start, c.count, c.offset, c.speed, nullptr), c.want);
    }
}

TEST(FollowVoxelReference, InstanceVoxelsAreReplacedByTheVoxelTheyName)
{
    fixtures::VectorSource src;
    src.add(1);
    MeshVoxel* instance = src.add(2);
    src.add(3);
    // The first call turns the instance's crease-edge channel into a one-element 4-byte
    // voxel-reference channel. Later calls find it under its new id and rewrite the target index.
    auto refer = [&](int target) {
        MeshChannel* ch = instance->getChannel(CH_CREASE_EDGES);
        if (!ch) ch = instance->getChannel(CH_VOXEL_REFERENCE);
        ch->freeData();
        ch->init(4, 1, CH_VOXEL_REFERENCE, 0, CHF_WHOLE, true);
        *static_cast<int*>(ch->data) = target;
    };
    MeshVoxel* v = src.voxels[0];
    // A voxel without a reference channel succeeds as itself, and nothing is given back to the
    // source.
    EXPECT_EQ(followVoxelReference(&src, &v, nullptr, nullptr), 1);
    EXPECT_EQ(v, src.voxels[0]) << "no channel 48: unchanged";
    EXPECT_EQ(src.released, 0);

    refer(2);
    v = instance;
    // The reference to index 2 swaps in the source's third voxel and releases the instance to the
    // source.
    EXPECT_EQ(followVoxelReference(&src, &v, nullptr, nullptr), 1);
    EXPECT_EQ(v, src.voxels[2]);
    EXPECT_EQ(src.released, 1) << "the instance is given back";

    // Only indices 0..2 exist. Anything outside fails with 0 and nulls the voxel, including a huge
    // index.
    for (int bad : {-1, 3, 1 << 30}) {
        refer(bad);
        v = instance;
        EXPECT_EQ(followVoxelReference(&src, &v, nullptr, nullptr), 0) << bad;
        EXPECT_EQ(v, nullptr);
    }
    // A null source fails, and so does a null voxel.
    EXPECT_EQ(followVoxelReference(nullptr, &v, nullptr, nullptr), 0);
    v = nullptr;
    EXPECT_EQ(followVoxelReference(&src, &v, nullptr, nullptr), 0);
}

} // namespace

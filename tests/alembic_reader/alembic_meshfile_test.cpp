// The Alembic mesh file over stand-in readers: the object-path walk,
// instancing in the final reader order, id numbering, sets data, material
// bindings, refused indices, readers that fail or throw (and a file that
// changed under them meanwhile), and many threads on the cache through the
// file. The real geometry readers are tested over
// the shared archives in alembic_mesh_reader_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/object_path.h"
#include "foundation/os/mapped_inputs.h"
#include "meshfile/reading/meshfile_factory.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/voxels/view_params.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// A reader made from an object's metadata: "fake=mesh|hair|particles",
// "faceSets=a,b", "fail=build|box|count|note|make" (note: a build that
// leaves something out and says so in the reader's note).
class FakeReader : public AlembicVoxel {
public:
    FakeReader(AlembicMeshFile* file, const ArchiveObject& o) : AlembicVoxel(file), name_(o.name().c_str()),
        fullName_(o.fullName().c_str())
    {
        const std::string_view kind = o.metadata().get("fake");
        kind_ = kind == "hair" ? VF_HAIR : kind == "particles" ? VF_PARTICLES : VF_MESH;
        fail_ = std::string(o.metadata().get("fail"));
        std::string sets(o.metadata().get("faceSets"));
        for (size_t start = 0; !sets.empty() && start <= sets.size();) {
            size_t comma = sets.find(',', start);
            if (comma == std::string::npos) comma = sets.size();
            faceSets_.push_back(sets.substr(start, comma - start));
            start = comma + 1;
        }
        if (o.metadata().get("uv") == "2") {
            uvSetNames.append("uv");
            uvSetNames.append("uvB");
        }
        std::string colors(o.metadata().get("colors"));
        if (!colors.empty()) colorSetNames.append(colors.c_str());
    }
    uint32_t getFlags() const override { return kind_ | extraFlags; }
    void getBBox(StaticBox& out, double t, float) const override
    {
        if (fail_ == "box") throw std::runtime_error("damaged bounds");
        out = StaticBox();
        out.expand(Vector{float(t), 0, 0});
    }
    MeshVoxel* readVoxel(int index, double t, float dt) override
    {
        ++builds;
        if (fail_ == "build") throw std::runtime_error("damaged sample");
        if (fail_ == "null") return nullptr;
        if (fail_ == "note" && !leftOutNote) makeError(leftOutNote, nullptr, -1, "a parameter left out");
        Table<MeshChannel> ch(100);
        ch.setCount(1);
        makeTransformChannel(ch[0], t, dt);
        MeshChannel extra;
        if (makeReferenceChannel(extra)) ch.append(extra);
        if (makeInstanceListChannel(extra)) ch.append(extra);
        MeshVoxel* v = new MeshVoxel;
        v->index = index;
        v->numChannels = ch.count;
        v->channels = new MeshChannel[ch.count];
        for (int i = 0; i < ch.count; ++i)
            v->channels[i] = ch[i];
        v->sortChannels();
        return v;
    }
    int getNumMaterialIds() const override { return faceSets_.empty() ? 1 : int(faceSets_.size()); }
    int getPrimitiveCount(double) const override
    {
        if (fail_ == "count") throw std::runtime_error("damaged count");
        return 10;
    }
    CharString getName() const override { return name_; }
    CharString getFullName() const override { return fullName_; }
    int getNumFaceSets() const override { return int(faceSets_.size()); }
    CharString getFaceSetName(int i) const override { return faceSets_[size_t(i)].c_str(); }

    std::atomic<int> builds{0};

private:
    uint32_t kind_;
    std::string fail_;
    CharString name_, fullName_;
    std::vector<std::string> faceSets_;
};

class FakeFile : public AlembicMeshFile {
public:
    // Runs before a reader that cannot be made throws, when set.
    std::function<void()> beforeMakeFails;

protected:
    AlembicVoxel* createGeometryReader(const ArchiveObject& o, ErrorChain*) override
    {
        if (o.metadata().get("fake").empty()) return nullptr;
        if (o.metadata().get("fail") == "make") {
            if (beforeMakeFails) beforeMakeFails();
            throw std::runtime_error("bad schema");
        }
        editOptions().widenTimeRange(0.0, 1.0);
        return new FakeReader(this, o);
    }
};

class Binder : public MaterialResolver {
public:
    std::vector<std::string> asked;
    void resolve(MaterialBinding& out, const CharString& name) override
    {
        asked.push_back(name.cStr());
        out.text = name;
        out.value = int(asked.size()) * 10;
    }
};

// Objects carry one property whose name decides their digest.
ObjectSpec node(const std::string& name, const std::string& metadata, const std::string& digestKey,
                std::vector<ObjectSpec> kids = {})
{
    ObjectSpec o;
    o.name = name;
    o.metadata = metadata;
    o.properties.push_back(scalarProperty(digestKey, ZkUtils::PodType::Int32, 1, {valueBytes(std::vector<int32_t>{1})}));
    o.children = std::move(kids);
    return o;
}

class AlembicMeshFileTest : public TempDirTest {
protected:
    std::string write(std::vector<ObjectSpec> top)
    {
        ArchiveSpec spec;
        spec.top.children = std::move(top);
        const std::vector<uint8_t> bytes = buildArchive(spec);
        const std::string file = path("scene.abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }

    // group { box (mesh, face sets a,b), hair1, hair2 (same digest) }, solo mesh,
    // b_twin and a_twin (same digest as each other).
    std::string scene()
    {
        return write({
            node("group", "", "xf",
                 {node("box", "fake=mesh;faceSets=a,b;uv=2;colors=Cd", "shape"),
                  node("hair1", "fake=hair", "strands"), node("hair2", "fake=hair", "strands")}),
            node("b_twin", "fake=mesh", "twin"),
            node("a_twin", "fake=mesh;colors=Cd", "twin"),
        });
    }
};

std::vector<std::string> tokens(const char* path)
{
    ObjectPathTokens t(path);
    std::vector<std::string> out;
    std::string_view s;
    while (t.next(s))
        out.emplace_back(s);
    return out;
}

} // namespace

TEST(AlembicObjectPath, Tokens)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(tokens(""), V({"ABC"}));
    EXPECT_EQ(tokens("ABC/group/mesh"), V({"ABC", "group", "mesh"}));
    EXPECT_EQ(tokens("group/mesh"), V({"ABC", "group", "mesh"}));
    EXPECT_EQ(tokens("group|mesh"), V({"ABC", "group", "mesh"}));
    EXPECT_EQ(tokens("/group//\"mesh\"/"), V({"ABC", "group", "mesh"}));
    EXPECT_EQ(tokens("abc/x"), V({"ABC", "abc", "x"}));   // the prefix is case-sensitive
}

TEST_F(AlembicMeshFileTest, ObjectPaths)
{
    const std::string file = scene();
    struct Case {
        const char* path;
        int readers;
    } cases[] = {{"", 5}, {"group", 3}, {"ABC/group/box", 1}, {"group/box", 1}, {"group|hair2", 1},
                 {"group/nothing", 0}, {"nothing/box", 0}};
    for (const Case& c : cases) {
        FakeFile f;
        ErrorChain err;
        EXPECT_EQ(f.openObjectPath(file.c_str(), c.path, &err), c.readers > 0) << c.path;
        EXPECT_EQ(f.getNumVoxels(), c.readers > 0 ? c.readers + 1 : 0) << c.path;   // readers and the preview
        if (c.readers == 0) {
            EXPECT_TRUE(err.isError()) << c.path;
        }
    }
}

// 18 levels, each instancing the next twice: 2^18 leaves from 57 stored
// objects. The walk is refused where it would start on more objects than
// the bound, with the count and the path, and goes ahead below it.
TEST_F(AlembicMeshFileTest, InstancesShowingTooManyObjectsAreRefusedBeforeTheWalk)
{
    const std::string file = write(doublingInstances(18, node("leaf", "fake=mesh", "shape")));
    struct Case {
        const char* path;
        int readers;        // 0: refused
        const char* text;   // of the refusal
    } cases[] = {
        {"", 0, "instances make \"/\" show 1572843 objects, more than the 57 the archive stores and than the 65536"},
        {"l3", 0, "instances make \"/l3\" show 98303 objects"},
        {"l12", 64, nullptr},
        {"l0/a/b/a/b/a/a/b/a/b/a/a/b/a", 32, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FakeFile f;
        ErrorChain err;
        EXPECT_EQ(f.openObjectPath(file.c_str(), c.path, &err), c.readers > 0) << errorText(err);
        EXPECT_EQ(f.getNumVoxels(), c.readers > 0 ? c.readers + 1 : 0);
        if (c.text) {
            EXPECT_NE(errorText(err).find(c.text), std::string::npos) << errorText(err);
        }
    }
}

TEST_F(AlembicMeshFileTest, IdsSetsDataAndBindings)
{
    FakeFile f;
    Binder binder;
    f.setMaterialResolver(&binder);
    ASSERT_TRUE(f.open(scene().c_str()));
    ASSERT_EQ(f.getNumVoxels(), 6);
    EXPECT_EQ(f.getVoxelFlags(5), uint32_t(VF_PREVIEW));
    // Walk order: box, hair1, hair2, b_twin, a_twin; instancing off by default.
    const AlembicVoxel* box = f.getReader(0);
    EXPECT_EQ(box->objectId, 1);
    EXPECT_EQ(box->firstMaterialId, 0);
    EXPECT_EQ(f.getReader(3)->objectId, 2);
    EXPECT_EQ(f.getReader(3)->firstMaterialId, 2);
    EXPECT_EQ(f.getReader(4)->firstMaterialId, 3);
    EXPECT_EQ(f.getReader(1)->objectId, 4);        // hair after every mesh
    EXPECT_EQ(f.getReader(1)->firstMaterialId, 4);
    EXPECT_EQ(f.meshCount, 3);
    EXPECT_EQ(f.hairCount, 2);

    DefaultMeshSetsData sets = f.getSetsData();
    const char* names[] = {"boxa", "boxb", "b_twin", "a_twin", "hair1", "hair2"};
    ASSERT_EQ(sets.getNumSets(2), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(sets.getSetName(2, i), names[i]) << i;
    ASSERT_EQ(sets.getNumSets(0), 2);                // uvmap1, uvmap2
    ASSERT_EQ(sets.getNumSets(1), 1);                // Cd registered once
    EXPECT_STREQ(sets.getSetName(1, 0), "Cd");
    EXPECT_EQ(f.findColorSetIndex("Cd"), 2);         // after the two UV sets

    ASSERT_EQ(binder.asked.size(), 6u);
    MaterialBinding b;
    f.getMaterialBinding(b, 0, 1);
    EXPECT_EQ(b.value, 20);
    EXPECT_TRUE(b.text.isEmpty());                   // a copy carries the value only
    f.getMaterialBinding(b, 0, 6);
    EXPECT_EQ(b.value, 0);
    EXPECT_EQ(f.countPrimitives(VF_MESH, 0.0), 30);
}

TEST_F(AlembicMeshFileTest, FaceSetsOffGiveOneMaterialPerMesh)
{
    FakeFile f;
    f.setSplitByFaceSets(0);
    f.setUseFullNames(1);
    ASSERT_TRUE(f.open(scene().c_str()));
    DefaultMeshSetsData sets = f.getSetsData();
    EXPECT_STREQ(sets.getSetName(2, 0), "/group/box");
    EXPECT_EQ(f.getReader(3)->firstMaterialId, 1);
}

TEST_F(AlembicMeshFileTest, InstancesPointAtEarlierSourcesAfterSorting)
{
    for (int sortByName : {0, 1}) {
        FakeFile f;
        MeshFileParams p;
        p.version = 263;
        p.sortByName = sortByName;
        p.instancing = 1;
        p.noHairInstancing = 1;
        f.setParams(&p);
        ASSERT_TRUE(f.open(scene().c_str()));
        // Sorted: /a_twin, /b_twin, /group/box, /group/hair1, /group/hair2.
        const int first = sortByName ? 0 : 3, second = sortByName ? 1 : 4;
        const AlembicVoxel* src = f.getReader(first);
        const AlembicVoxel* inst = f.getReader(second);
        EXPECT_FALSE(src->isInstance()) << sortByName;
        EXPECT_EQ(inst->instanceOf, first) << sortByName;
        EXPECT_EQ(f.getVoxelFlags(second), uint32_t(VF_MESH) | VF_INSTANCE);
        ASSERT_EQ(src->instanceList.count, 1);
        EXPECT_EQ(src->instanceList[0], second);
        EXPECT_EQ(inst->objectId, src->objectId);
        EXPECT_EQ(inst->firstMaterialId, src->firstMaterialId);
        EXPECT_GT(src->objectId, 0);
        for (int i = 0; i < f.getNumVoxels(); ++i)   // hair never instances with noHairInstancing
            if (f.getVoxelFlags(i) & VF_HAIR) {
                EXPECT_FALSE(f.getReader(i)->isInstance());
            }
        // Counted once per instance, instances themselves skipped.
        EXPECT_EQ(f.countPrimitives(VF_MESH, 0.0), 30);

        MeshVoxel* v = f.getVoxel(second, nullptr);
        ASSERT_NE(v, nullptr);
        int ref = -1;
        EXPECT_TRUE(v->getVoxelReference(ref));
        EXPECT_EQ(ref, first);
        f.releaseVoxel(v, nullptr);
        v = f.getVoxel(first, nullptr);
        MeshChannel* list = v->getChannel(CH_INSTANCE_LIST);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(static_cast<int*>(list->data)[0], second);
        f.releaseVoxel(v, nullptr);
    }
}

TEST_F(AlembicMeshFileTest, RefusedIndicesAndFailingReaders)
{
    FakeFile f;
    ASSERT_TRUE(f.open(write({node("ok", "fake=mesh", "a"), node("bad", "fake=mesh;fail=make", "b"),
                              node("throws", "fake=mesh;fail=build", "c"),
                              node("boxless", "fake=mesh;fail=box", "d"),
                              node("empty", "fake=mesh;fail=null", "e")})
                            .c_str()));
    ASSERT_EQ(f.getNumVoxels(), 5);                  // "bad" skipped, with a message; the preview
    EXPECT_TRUE(f.openMessages().isError());
    for (int index : {-1, 5, 1 << 30}) {
        StaticBox box;
        f.getVoxelBBox(box, index);
        EXPECT_GT(box.pmin.x, box.pmax.x) << index;
        EXPECT_EQ(f.getVoxelFlags(index), 0u) << index;
        EXPECT_EQ(f.getVoxel(index, nullptr), nullptr) << index;
    }
    StaticBox box;
    f.getVoxelBBox(box, 2);                          // its reader throws: the empty box
    EXPECT_GT(box.pmin.x, box.pmax.x);
    f.getVoxelBBox(box, 0);
    EXPECT_LE(box.pmin.x, box.pmax.x);

    auto* thrower = static_cast<FakeReader*>(f.getReader(1));
    EXPECT_EQ(f.getVoxel(1, nullptr), nullptr);
    EXPECT_EQ(f.getVoxel(1, nullptr), nullptr);
    EXPECT_EQ(thrower->builds.load(), 2);            // a throw is retried
    auto* empty = static_cast<FakeReader*>(f.getReader(3));
    EXPECT_EQ(f.getVoxel(3, nullptr), nullptr);
    EXPECT_EQ(f.getVoxel(3, nullptr), nullptr);
    EXPECT_EQ(empty->builds.load(), 1);              // a null is remembered

    BitMask shortMask;                                // fewer bits than readers: no change
    f.setVoxelVisibility(shortMask);
    EXPECT_EQ(f.getVoxelFlags(0), uint32_t(VF_MESH));
}

// Each read of the archive that fails (a voxel, a box, a count, a build
// that leaves something out, an object skipped at open) looks at the file:
// while it is as mapped the failure is the reader's, as before ("kept
// going"); once it changed (here: gone, with the test's folder, so that the
// child leaves nothing behind) a program that catches the faults of mapped
// inputs ends as a fault in the mapping ends it, exit code 1.
TEST_F(AlembicMeshFileTest, AReadThatFailsOnAFileChangedMeanwhileEndsTheProgramInWords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = write({node("ok", "fake=mesh", "a"), node("throws", "fake=mesh;fail=build", "b"),
                                    node("boxless", "fake=mesh;fail=box", "c"),
                                    node("uncounted", "fake=mesh;fail=count", "d"),
                                    node("noted1", "fake=mesh;fail=note", "e"),
                                    node("noted2", "fake=mesh;fail=note", "f"),
                                    node("unmade", "fake=mesh;fail=make", "g")});
    // Voxels: ok 0, throws 1, boxless 2, uncounted 3, noted1 4, noted2 5 (a
    // build notes once per reader: another reader for the second round).
    const struct {
        const char* what;
        bool atOpen;  // the file changes while it is opened (else before the read)
        std::function<void(FakeFile&, int round)> fail;
    } cases[] = {
        {"a voxel", false, [](FakeFile& f, int) { f.getVoxel(1, nullptr); }},
        {"a box", false, [](FakeFile& f, int) { StaticBox box; f.getVoxelBBox(box, 2); }},
        {"a count", false, [](FakeFile& f, int) { f.countPrimitives(VF_MESH, 0.0); }},
        {"a note", false, [](FakeFile& f, int round) { f.releaseVoxel(f.getVoxel(4 + round, nullptr), nullptr); }},
        {"an object skipped", true,
         [&file](FakeFile& f, int) {
             FakeFile again;
             again.beforeMakeFails = f.beforeMakeFails;
             again.open(file.c_str());
         }},
    };
    const auto failTwice = [&](const auto& c, bool caught) {
        if (caught) catchMappedInputFaults();
        FakeFile f;
        if (!f.open(file.c_str()) || f.getNumVoxels() != 7) std::_Exit(3);
        c.fail(f, 0);
        std::fputs("kept going\n", stderr);
        if (c.atOpen)
            f.beforeMakeFails = [this] { TearDown(); };
        else
            TearDown();
        c.fail(f, 1);
        std::fputs("returned\n", stderr);
        std::_Exit(4);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(failTwice(c, true), testing::ExitedWithCode(1), "kept going\n.*scene.abc changed while it was read\n");
    }
    // Without the catch the program goes on: the failure is the reader's.
    EXPECT_EXIT(failTwice(cases[0], false), testing::ExitedWithCode(4), "kept going\nreturned\n");
}

TEST_F(AlembicMeshFileTest, FilesThatDoNotOpen)
{
    registerAlembicMeshFile();
    for (const char* name : {"x.ABC", "x.Abc"}) {
        MeshFile* m = makeMeshFile(name);
        EXPECT_NE(dynamic_cast<AlembicMeshFile*>(m), nullptr) << name;
        deleteMeshFile(m);
    }
    MeshFile* proxy = makeMeshFile("x.abc.zkmesh");
    EXPECT_EQ(dynamic_cast<AlembicMeshFile*>(proxy), nullptr);
    deleteMeshFile(proxy);

    put(path("text.abc"), "not an archive at all");
    struct Case {
        std::string file;
        int core;
    } cases[] = {{path("missing.abc"), AlembicMeshFile::CORE_NONE},
                 {path("text.abc"), AlembicMeshFile::CORE_NONE},
                 {dataPath("core/prman-cube.abc"), AlembicMeshFile::CORE_HDF5}};
    for (const Case& c : cases) {
        AlembicMeshFile f;
        ErrorChain err;
        EXPECT_FALSE(f.openObjectPath(c.file.c_str(), "", &err)) << c.file;
        EXPECT_TRUE(err.isError()) << c.file;
        EXPECT_EQ(f.getCoreType(), c.core) << c.file;
        EXPECT_EQ(f.getNumVoxels(), 0);
    }
}

TEST_F(AlembicMeshFileTest, MalformedArchivesFailCleanly)
{
    for (const std::string& file : archivesIn("malformed")) {
        AlembicMeshFile f;
        ErrorChain err;
        if (!f.openObjectPath(file.c_str(), "", &err)) {
            EXPECT_TRUE(err.isError()) << file;
        }
        for (int i = 0; i < f.getNumVoxels(); ++i) {
            StaticBox box;
            f.getVoxelBBox(box, i);
            f.releaseVoxel(f.getVoxel(i, nullptr), nullptr);
        }
    }
}

TEST_F(AlembicMeshFileTest, AlembicMeshFileThreadsShareVoxels)
{
    FakeFile f;
    std::vector<ObjectSpec> objects;
    for (int i = 0; i < 6; ++i)
        objects.push_back(node("m" + std::to_string(i), "fake=mesh", "p" + std::to_string(i)));
    ASSERT_TRUE(f.open(write(objects).c_str()));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < 300; ++r) {
                const int index = r % 2 ? 0 : (t + r) % 6;
                const SubframeKey key = r % 5 == 0 ? 0x30001u : 0u;
                MeshVoxel* v = f.getVoxelSample(index, key, nullptr, nullptr);
                StaticBox box;
                f.getVoxelBBoxSample(box, index, key);
                if (!v || v->index != index || v->sampleKey != key || f.getVoxelFlags(index) != VF_MESH) ++bad;
                f.releaseVoxel(v, nullptr);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

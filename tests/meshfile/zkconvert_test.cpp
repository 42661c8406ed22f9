// The zkconvert program on proxy-mesh files: the written file read back and
// compared with its source, frame selection, and failures with their exit
// codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/files.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/cutting/frame_account.h"
#include "meshfile/cutting/voxelizer.h"
#include "damaged_scene.h"
#include "frame_summary.h"
#include "scene_source.h"
#include "tests/own_device.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

#ifdef ZKCONVERT_PATH

namespace {

using program_run::has;
using program_run::ProgramRun;

ProgramRun zkconvert(const std::string& args) { return program_run::run(ZKCONVERT_PATH, args); }

using frame_summary::expectSameFrame;
using frame_summary::FrameSummary;

// Every frame of a proxy-mesh file.
std::vector<FrameSummary> summarize(const std::string& path)
{
    DefMeshFile file;
    ErrorChain err;
    EXPECT_TRUE(file.open(path.c_str(), &err)) << errorChainToString(err).cStr();
    return frame_summary::summarize(file);
}

// A file that holds text; false when it cannot be written.
bool writeText(const std::string& path, const char* text)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fputs(text, f) >= 0;
    return std::fclose(f) == 0 && written;
}

class ZkConvert : public program_run::ProgramTest {
protected:
    std::string source;

    void SetUp() override
    {
        ProgramTest::SetUp();
        source = dir + "/scene.zkmesh";
        ASSERT_EQ(writeSceneFile(source, SubdivideParams{1, 20000, 64000, 64000, 0, 0}), "");
    }
};

TEST_F(ZkConvert, RoundTripKeepsEveryFrameAndCutsToTheVoxelLimit)
{
    const std::string out = dir + "/out";  // ".zkmesh" is added
    const ProgramRun r = zkconvert(source + " " + out + " --voxel-faces 20 --voxel-segments 16 --voxel-particles 90");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* text : {"frames: 2", "voxels: ", "triangles: ", "strands: ", "bytes: ", "time: "})
        EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;

    const std::vector<FrameSummary> a = summarize(source), b = summarize(out + ".zkmesh");
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (size_t f = 0; f < a.size(); ++f) {
        SCOPED_TRACE(f);
        expectSameFrame(a[f], b[f]);
        EXPECT_GE(b[f].meshVoxels, int(b[f].triangles / 20));  // cut to at most 20 triangles each
    }
    EXPECT_EQ(a[0].triangles, kFacesA + kFacesB);
    const std::string counts = "triangles: " + std::to_string(a[0].triangles + a[1].triangles) +
                               ", strands: " + std::to_string(a[0].strands + a[1].strands);
    EXPECT_TRUE(has(r, counts)) << r.output;
    // The bytes of the file written, as it is on disk.
    const std::string bytes = "  bytes: " + std::to_string(std::filesystem::file_size(out + ".zkmesh")) + "\n";
    EXPECT_TRUE(has(r, bytes)) << "missing \"" << bytes << "\" in\n" << r.output;
}

// Every object of every frame as the preview lists it: name, voxel range and
// counts.
std::vector<std::string> objectRanges(const std::string& path)
{
    DefMeshFile file;
    ErrorChain err;
    EXPECT_TRUE(file.open(path.c_str(), &err)) << errorChainToString(err).cStr();
    std::vector<std::string> out;
    for (int f = 0; f < file.getNumFrames(); ++f) {
        file.setCurrentFrame(float(f));
        ZkUtils::StaticBox box;
        MeshVoxel* preview = nullptr;
        findPreviewVoxel(&file, box, &preview);
        for (int id : {CH_OBJECT_INFOS, CH_HAIR_OBJECT_INFOS, CH_PARTICLE_OBJECT_INFOS}) {
            ObjectInfoList list;
            if (!readObjectInfosFromChannel(preview, &list, id)) continue;
            for (int k = 0; k < list.getNumObjects(); ++k) {
                const ObjectInfo o = list.get(k);
                out.push_back(std::string(o.name.cStr()) + " " + std::to_string(o.voxelBegin) + "-" +
                              std::to_string(o.voxelEnd) + " " + std::to_string(o.numFaces) + " " +
                              std::to_string(o.numVertices));
            }
        }
        if (preview) file.releaseVoxel(preview, nullptr);
    }
    return out;
}

// A file cut before keeps its objects when converted again: each object's
// pieces are found by the voxel ranges the file gives, not by their order.
TEST_F(ZkConvert, ConvertingACutFileKeepsEachObjectsVoxels)
{
    const std::string cut = dir + "/cut.zkmesh", again = dir + "/again.zkmesh";
    const std::string limits = " --voxel-faces 20 --voxel-segments 16 --voxel-particles 90";
    ProgramRun r = zkconvert(source + " " + cut + limits);
    ASSERT_EQ(r.status, 0) << r.output;
    r = zkconvert(cut + " " + again + limits);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> want = objectRanges(cut);
    ASSERT_EQ(want.size(), 8u);  // meshA, meshB, hairA and dust in each of two frames
    EXPECT_EQ(want[0].rfind("meshA 0-12 ", 0), 0u) << want[0];  // more than one voxel
    EXPECT_EQ(objectRanges(again), want);
}

TEST_F(ZkConvert, WritesOnlyTheChosenFrames)
{
    const std::string out = dir + "/one.zkmesh";
    const ProgramRun r = zkconvert(source + " " + out + " --frames 1 --point-clouds");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<FrameSummary> a = summarize(source), b = summarize(out);
    ASSERT_EQ(b.size(), 1u);
    expectSameFrame(a[1], b[0]);
    EXPECT_TRUE(has(r, "frames: 1")) << r.output;
}

TEST_F(ZkConvert, FailuresGiveAReasonAndAnExitCode)
{
    const std::string out = dir + "/fail.zkmesh";
    {
        std::FILE* f = std::fopen((dir + "/junk.zkmesh").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("not a mesh file at all, just text long enough to be read", f);
        std::fclose(f);
    }
    const own_device::Device device = own_device::make(dir, "null");
    if (device.path.empty()) GTEST_SKIP() << device.why;
    ASSERT_TRUE(own_device::makeSocket(dir, "socket"));
    const struct {
        const char* what;
        std::string args;
        int status;
        std::string text;
    } cases[] = {
        {"missing input", dir + "/none.zkmesh " + out, 1, "no such file"},
        {"not a proxy-mesh file", dir + "/junk.zkmesh " + out, 1, "junk.zkmesh: "},
        {"frame outside the file", source + " " + out + " --frames 2", 2, "frame 2 is not in"},
        {"bad frame list", source + " " + out + " --frames 3-x", 2, "bad frame list"},
        {"bad number", source + " " + out + " --voxel-faces 0", 2, "bad value \"0\" for --voxel-faces"},
        {"missing value", source + " " + out + " --fps", 2, "--fps needs a value"},
        {"unknown option", source + " " + out + " --levels 3", 2, "unknown option --levels"},
        {"one file only", source, 2, "usage"},
        {"missing value before an option", source + " " + out + " --fps --frames 0", 2, "--fps needs a value"},
        {"needs another option", source + " " + out + " --point-size 3", 2, "--point-size needs --point-clouds"},
        {"needs motion samples", source + " " + out + " --shutter 2", 2, "--shutter needs --motion-samples"},
        {"output is a folder", source + " " + dir + "/sub.zkmesh", 2, "is a folder"},
        {"output is a folder without the extension", source + " " + dir + "/sub", 2, "sub is a folder"},
        {"output names a folder", source + " " + dir + "/sub/", 2, "names a folder"},
        {"output is a device", source + " " + device.path, 2, device.path + " is not a regular file (" + device.kind + ")"},
        {"output is a pipe", source + " " + dir + "/fifo", 2, "fifo is not a regular file (a pipe)"},
        {"output is a socket", source + " " + dir + "/socket", 2, "socket is not a regular file (a socket)"},
        {"input is a socket", dir + "/socket " + out, 2, "socket is not a regular file (a socket)"},
        {"output is the input", source + " " + dir + "/same.zkmesh", 2, "is the input file"},
        {"input is a folder", dir + "/sub.abc " + out, 1, "sub.abc is a folder"},
    };
    ASSERT_EQ(system(("mkdir -p " + dir + "/sub.zkmesh " + dir + "/sub " + dir + "/sub.abc && mkfifo " + dir +
                      "/fifo && ln -s scene.zkmesh " + dir + "/same.zkmesh")
                         .c_str()),
              0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = zkconvert(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(has(r, c.text)) << r.output;
    }
    EXPECT_FALSE(fileExists(out.c_str()));
    EXPECT_FALSE(fileExists((device.path + ".zkmesh").c_str()));
    EXPECT_FALSE(fileExists((dir + "/sub.zkmesh.zkmesh").c_str()));
}

// A voxel whose elements cannot all be written (indices or strands past
// their points, particles without widths, numbers that are not finite,
// channels whose layout the pieces would not carry) or whose block cannot be
// read (one that would read as empty) fails the conversion rather than vanish
// from it: the message names the input, its frame, the voxel, the object and
// the reason, and OUT stays as it was.
TEST_F(ZkConvert, DamagedVoxelsFailTheConversion)
{
    const std::string in = dir + "/damaged.zkmesh", out = dir + "/out.zkmesh";
    for (const damaged_scene::Damage& d : damaged_scene::damages()) {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(damaged_scene::writeDamaged(in, d));
        ASSERT_TRUE(writeText(out, "an earlier file"));
        const ProgramRun r = zkconvert(in + " " + out);
        EXPECT_EQ(r.status, 1) << r.output;
        std::string place = "voxel " + std::to_string(d.fileVoxel) + " of frame 1 of \"" + in + "\"";
        if (d.object) place += std::string(" (object \"") + d.object + "\")";
        EXPECT_TRUE(has(r, place)) << "missing \"" << place << "\" in\n" << r.output;
        EXPECT_TRUE(has(r, d.reason)) << r.output;
        EXPECT_FALSE(has(r, "triangles: ")) << r.output;
        EXPECT_EQ(replaced_files::readBytes(out), "an earlier file");
    }
}

// The scene with frame 1 changed as a file on disk may hold it: voxel kMeshB
// of another kind, or its geometry twice; written voxel by voxel as it is
// (no cut), the preview last in each frame.
class ChangedScene : public SceneSource {
public:
    uint32_t meshBFlags = VF_MESH;  // in frame 1
    bool twice = false;             // frame 1 lists meshB again, as a second preview

    int getNumVoxels() override { return frame == 1 && twice ? 6 : 5; }
    uint32_t getVoxelFlags(int i) override
    {
        if (frame == 1 && i == kMeshB) return meshBFlags;
        return i == 5 ? uint32_t(VF_PREVIEW) : SceneSource::getVoxelFlags(i);
    }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int i) override
    {
        return SceneSource::getVoxelBBox(out, i == 5 ? kMeshB : i);
    }
    MeshVoxel* getVoxel(int i, uint64_t* mem) override
    {
        if (i != 5) return SceneSource::getVoxel(i, mem);
        extra_.freeChannels();
        build(extra_, kMeshB);
        ++outstanding;
        return &extra_;
    }

    bool write(const std::string& path)
    {
        PFileStream stream;
        if (stream.create(path.c_str(), 0) != 0) return false;
        IncrementalSaveState* state = incrementalSave_begin(&stream, 0);
        bool ok = state != nullptr;
        for (int f = 0; ok && f < getNumFrames(); ++f) {
            if (f > 0) ok = incrementalSave_nextFrame(state) != 0;
            setCurrentFrame(float(f));
            std::vector<int> order = {kMeshA, kMeshB, kHair, kParticles};
            if (getNumVoxels() > 5) order.push_back(5);
            order.push_back(3);
            for (const int i : order) {
                ZkUtils::StaticBox box;
                getVoxelBBox(box, i);
                MeshVoxel* v = getVoxel(i, nullptr);
                ok = ok && incrementalSave_addVoxel(v, box, getVoxelFlags(i), state) != 0;
                releaseVoxel(v, nullptr);
            }
        }
        if (state) ok = incrementalSave_end(state) != 0 && ok;
        return stream.close() == 0 && ok;
    }

private:
    MeshVoxel extra_;
};

// Voxels a conversion would not write fail it, and OUT stays as it was: one
// of a kind the format does not define (the failure names its kind), a
// second preview (the failure names the voxel and the frame's preview, as
// zkinfo --load-all does). Both are refused as they are read, before the
// account of what was written (frame_account_test.cpp) would name them.
TEST_F(ZkConvert, WhatTheWriteWouldLoseFailsTheConversion)
{
    const std::string in = dir + "/changed.zkmesh", out = dir + "/out.zkmesh";
    const struct {
        const char* what;
        uint32_t meshBFlags;
        bool twice;
        std::string lost;
    } cases[] = {
        {"a voxel of kind 8", 8, false, "kind 8"},
        {"a second preview", VF_MESH, true,
         "voxel 4 of frame 1 of \"" + in + "\""},
        {"a second preview", VF_MESH, true,
         "its table entry gives it kind 2, the preview, but voxel 5 after it is its frame's preview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChangedScene scene;
        scene.meshBFlags = c.meshBFlags;
        scene.twice = c.twice;
        ASSERT_TRUE(scene.write(in));
        ASSERT_TRUE(writeText(out, "an earlier file"));
        const ProgramRun r = zkconvert(in + " " + out);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r, c.lost)) << r.output;
        EXPECT_FALSE(has(r, "triangles: ")) << r.output;
        EXPECT_EQ(replaced_files::readBytes(out), "an earlier file");
    }
}

// A file whose frame table is empty holds nothing to convert: zkconvert and
// zkinfo --load-all refuse it alike, with the same words.
TEST_F(ZkConvert, AFileWithoutFramesIsRefusedAsZkinfoRefusesIt)
{
    const std::string in = dir + "/empty.zkmesh", out = dir + "/out.zkmesh";
    {
        // The header, its table offset pointing at a count of 0.
        std::string bytes("zkmesh\0", 7);
        for (const uint32_t v : {4096u, 19u, 0u, 0u}) bytes.append(reinterpret_cast<const char*>(&v), 4);
        ASSERT_TRUE(replaced_files::writeBytes(in, bytes));
    }
    const std::string verdict = in + ": holds no frames (its frame table is empty): nothing to load or convert";
    const ProgramRun converted = zkconvert(in + " " + out);
    EXPECT_EQ(converted.status, 1) << converted.output;
    EXPECT_TRUE(has(converted, "zkconvert: " + verdict)) << converted.output;
    EXPECT_FALSE(fileExists(out.c_str()));
#ifdef ZKINFO_PATH
    const ProgramRun checked = program_run::run(ZKINFO_PATH, "--load-all " + in);
    EXPECT_EQ(checked.status, 1) << checked.output;
    EXPECT_TRUE(has(checked, "zkinfo: " + verdict)) << checked.output;
    EXPECT_FALSE(has(checked, "every voxel of every frame loads")) << checked.output;
#endif
}

// What one frame of the file at path holds by (kind, channel id).
ZkUtils::FrameAccount accountOf(const std::string& path, int frame)
{
    std::vector<ZkUtils::FrameAccount> frames;
    ErrorChain why;
    EXPECT_TRUE(ZkUtils::accountWrittenFile(path.c_str(), frames, why)) << errorChainToString(why).cStr();
    return size_t(frame) < frames.size() ? frames[size_t(frame)] : ZkUtils::FrameAccount();
}

bool holds(const ZkUtils::FrameAccount& a, uint32_t kind, int id) { return a.channels.count({kind, id}) > 0; }
int64_t elementsOf(const ZkUtils::FrameAccount& a, uint32_t kind, int id)
{
    const auto it = a.channels.find({kind, id});
    return it == a.channels.end() ? 0 : it->second.elements;
}

// Point-cloud levels of IN are built anew with --point-clouds; without it
// they are left out, and zkconvert says so and which option builds them.
TEST_F(ZkConvert, PointCloudLevelsAreBuiltAnewOrNamedAsLeftOut)
{
    const std::string in = dir + "/points.zkmesh", out = dir + "/out.zkmesh";
    {
        SceneSource scene;
        ErrorChain result;
        const SubdivideParams params{1, 20000, 64000, 64000, 0, 0};
        ZkUtils::subdivideMeshToFile(result, &scene, in.c_str(), &params, nullptr, 0, 1, 0.5f);
        ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
        ASSERT_TRUE(accountOf(in, 1).pointLevels);
    }
    const std::string note = "its point-cloud levels are left out (--point-clouds builds them for the voxels written)";
    ProgramRun r = zkconvert(in + " " + out + " --voxel-faces 50");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "zkconvert: " + in + ": " + note)) << r.output;
    EXPECT_FALSE(accountOf(out, 1).pointLevels);
    r = zkconvert(in + " " + out + " --voxel-faces 50 --point-clouds --point-size 0.5");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r, note)) << r.output;
    EXPECT_TRUE(accountOf(out, 1).pointLevels);
}

// Every channel of an id the format defines goes through the cut (a sets
// blob and a frame offset without flags are copied into every piece); a
// channel of an id the format does not define goes through it by its layout
// (whole-voxel data copied into every piece, per-face data cut), and one of
// no layout the cut carries is left out and named.
TEST_F(ZkConvert, DefinedChannelsAreCutAndOthersNamed)
{
    const std::string in = dir + "/extra.zkmesh", out = dir + "/out.zkmesh";
    const damaged_scene::Damage extra{"extra channels", kMeshA, damaged_scene::kFileMeshA, "meshA",
                                      [](MeshVoxel& v) {
                                          damaged_scene::addZeroed(v, CH_SETS_DATA, 0, CHF_SETS, 7, 1);
                                          damaged_scene::addZeroed(v, CH_FRAME_OFFSET, 0, 0, 4, 1);
                                          damaged_scene::addZeroed(v, 99, 0, 0, 4, 3);
                                          damaged_scene::addZeroed(v, 98, 0, CHF_WHOLE, 4, 3);
                                          damaged_scene::addZeroed(v, 97, 0, CHF_PER_FACE, 4, kFacesA);
                                      },
                                      ""};
    ASSERT_TRUE(damaged_scene::writeDamaged(in, extra));
    const ProgramRun r = zkconvert(in + " " + out + " --voxel-faces 20");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "zkconvert: " + in + ": channel 99 is not one the format defines: left out")) << r.output;
    const ZkUtils::FrameAccount written = accountOf(out, 1);
    // One blob in each of meshA's pieces: 160 triangles, at most 20 a piece.
    EXPECT_GE(elementsOf(written, VF_MESH, CH_SETS_DATA), kFacesA / 20);
    EXPECT_TRUE(holds(written, VF_MESH, CH_FRAME_OFFSET));
    EXPECT_FALSE(holds(written, VF_MESH, 99));
    EXPECT_GE(elementsOf(written, VF_MESH, 98), 3 * (kFacesA / 20));
    EXPECT_EQ(elementsOf(written, VF_MESH, 97), kFacesA);
    EXPECT_FALSE(has(r, "channel 98")) << r.output;
    EXPECT_FALSE(has(r, "channel 97")) << r.output;
}

// ".zkmesh" is added only to a name that names nothing yet: an existing file
// is replaced under its own name.
TEST_F(ZkConvert, AnExistingOutputKeepsItsName)
{
    const std::string out = dir + "/out.bin";
    ASSERT_TRUE(writeText(out, "old"));
    const ProgramRun r = zkconvert(source + " " + out);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fileExists((out + ".zkmesh").c_str()));
    EXPECT_EQ(summarize(out).size(), 2u);
}

} // namespace

#endif

// The zkconvert program on proxy-mesh files: the written file read back and
// compared with its source, frame selection, and failures with their exit
// codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/files/files.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/cutting/voxelizer.h"
#include "damaged_scene.h"
#include "frame_summary.h"
#include "scene_source.h"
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
    const struct {
        const char* what;
        std::string args;
        int status;
        const char* text;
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
        {"output is a device", source + " /dev/null", 2, "/dev/null is not a regular file"},
        {"output is a pipe", source + " " + dir + "/fifo", 2, "fifo is not a regular file"},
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
    EXPECT_FALSE(fileExists("/dev/null.zkmesh"));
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

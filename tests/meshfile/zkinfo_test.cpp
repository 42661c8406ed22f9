// The zkinfo program on a good file, damaged copies and names that are not
// files: its output and its exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "meshfile/cutting/voxelizer.h"
#include "tests/program_run.h"
#include "damaged_scene.h"
#include "scene_source.h"

#ifdef ZKINFO_PATH

namespace {

using program_run::has;
using program_run::ProgramRun;

ProgramRun zkinfo(const std::string& args) { return program_run::run(ZKINFO_PATH, args); }

class ZkInfo : public program_run::ProgramTest {
protected:
    std::string good;

    void SetUp() override
    {
        ProgramTest::SetUp();
        good = dir + "/scene.zkmesh";
        ASSERT_EQ(writeSceneFile(good, SubdivideParams{1, 20, 40, 100, 0, 0}), "");
    }

    std::string copyWith(const char* name, size_t keep, bool scramble)
    {
        std::ifstream in(good, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (scramble) {  // the voxel blocks, not the tables
            uint64_t tables = 0;
            for (int i = 0; i < 8; ++i) tables |= uint64_t(uint8_t(b[11 + size_t(i)])) << (8 * i);
            for (size_t i = 40; i < tables; i += 3) b[i] = char(b[i] ^ 0x5a);
        }
        b.resize(std::min(keep, b.size()));
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(b.data(), std::streamsize(b.size()));
        return path;
    }
};

TEST_F(ZkInfo, DescribesAGoodFile)
{
    ProgramRun r = zkinfo(good);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* text : {"proxy-mesh file", "2 frames", "frame 0:", "frame 1:", "mesh ", "preview",
                             "hair", "particles", "triangles", "strands", "multiresolution levels: 2",
                             "mesh objects: 2", "meshA [id 1]", "meshB [id 2]", "hair objects: 1", "hairA",
                             "particle objects: 1", "dust", "channels: 0 vertices, 1 triangles", "box: ("})
        EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;
    // Voxel ranges count both ends: 16 mesh, 4 hair and 8 particle voxels,
    // then the preview (28), which belongs to no object.
    for (const char* text : {"meshA [id 1]: voxels 0-11,", "meshB [id 2]: voxels 12-15,",
                             "hairA [id 1]: voxels 16-19,", "dust [id 1]: voxels 20-27,"})
        EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;

    r = zkinfo("--voxels --load-all " + good);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "    [0] mesh (")) << r.output;
    EXPECT_TRUE(has(r, "every voxel of every frame loads")) << r.output;
}

TEST_F(ZkInfo, FailuresAreReportedWithTheirReason)
{
    const struct {
        const char* what;
        std::string args;
        int status;
        const char* text;
    } cases[] = {
        {"truncated", copyWith("cut.zkmesh", 5000, false), 1, "not a readable proxy-mesh file"},
        {"damaged voxels", copyWith("bad.zkmesh", size_t(-1), true), 1, "cannot be read"},
        {"a folder", dir, 1, "is a folder"},
        {"a folder named as an archive", dir + "/folder.abc", 1, "folder.abc is a folder"},
        {"no such file", dir + "/none.zkmesh", 1, "none.zkmesh: no such file"},
        {"cache file", dir + "/x.abc", 1, "x.abc: "},
        {"bad option", "--frames " + good, 2, "unknown option"},
        {"no file", "", 2, "usage"},
    };
    ASSERT_EQ(system(("mkdir " + dir + "/folder.abc").c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = zkinfo(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(has(r, c.text)) << r.output;
    }
    // A good file among bad ones is still described; the exit code tells.
    const ProgramRun r = zkinfo(good + " " + dir + "/none.zkmesh");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r, "2 frames"));
}

// --load-all refuses what a conversion refuses (a voxel that cannot be read,
// or cannot be converted), naming the frame, the voxel, its object and the
// reason; without it only the first frame is loaded, and
// the box covers every frame.
TEST_F(ZkInfo, LoadAllRefusesTheVoxelsAConversionRefuses)
{
    const std::string in = dir + "/damaged.zkmesh";
    for (const damaged_scene::Damage& d : damaged_scene::damages()) {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(damaged_scene::writeDamaged(in, d));
        ProgramRun r = zkinfo("--load-all " + in);
        EXPECT_EQ(r.status, 1) << r.output;
        std::string line = "frame 1 voxel " + std::to_string(d.fileVoxel);
        if (d.object) line += std::string(" (object \"") + d.object + "\")";
        line += damaged_scene::refusedOnStoredRead(d) ? " cannot be read: " : " cannot be converted: ";
        EXPECT_TRUE(has(r, line)) << "missing \"" << line << "\" in\n" << r.output;
        EXPECT_TRUE(has(r, d.reason)) << r.output;
        EXPECT_FALSE(has(r, "every voxel of every frame loads")) << r.output;

        r = zkinfo(in);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(has(r, "cannot be")) << r.output;
    }
}

// The box is the box of every frame: the scene moves by 20 along x from frame
// 0 (up to x = 49.95) to frame 1.
TEST_F(ZkInfo, TheBoxCoversEveryFrame)
{
    const ProgramRun r = zkinfo(good);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "box: (-0.05, -2.05, -1) - (69.95, 7, 5)\n")) << r.output;
}

} // namespace

#endif

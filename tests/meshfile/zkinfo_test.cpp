// The zkinfo program on a good file, damaged copies and names that are not
// files: its output and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "meshfile/cutting/voxelizer.h"
#include "meshfile/reading/meshfile.h"
#include "tests/program_run.h"
#include "damaged_scene.h"
#include "scene_source.h"

#ifdef ZKINFO_PATH

namespace {

using program_run::has;
using program_run::ProgramRun;

ProgramRun zkinfo(const std::string& args) { return program_run::run(ZKINFO_PATH, args); }

std::vector<char> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where a proxy-mesh file's tables start, from its header (bytes 11-18).
uint64_t tablesOffset(const std::vector<char>& b)
{
    uint64_t tables = 0;
    for (int i = 0; i < 8; ++i) tables |= uint64_t(uint8_t(b[11 + size_t(i)])) << (8 * i);
    return tables;
}

// The bytes of every row of counts by kind ("    mesh  16 voxels ... 1234
// bytes"), added up.
int64_t rowBytes(const std::string& output)
{
    std::istringstream lines(output);
    int64_t sum = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t end = line.rfind(" bytes");
        if (line.compare(0, 4, "    ") != 0 || line[4] == ' ' || line[4] == '[' || end == std::string::npos) continue;
        sum += std::stoll(line.substr(line.rfind(' ', end - 1) + 1));
    }
    return sum;
}

// The offsets of the blocks of every voxel of every frame of a proxy-mesh
// file, from its tables.
std::vector<uint64_t> blockOffsets(const std::string& path)
{
    std::vector<uint64_t> out;
    DefMeshFile file;
    if (!file.open(path.c_str())) return out;
    for (int f = 0; f < file.getNumFrames(); ++f) {
        file.setCurrentFrame(float(f));
        for (int i = 0; i < file.getNumVoxels(); ++i) out.push_back(file.getVoxelOffset(i));
    }
    return out;
}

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
        std::vector<char> b = fileBytes(good);
        if (scramble)  // the voxel blocks, not the tables
            for (size_t i = 40; i < tablesOffset(b); i += 3) b[i] = char(b[i] ^ 0x5a);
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
    EXPECT_FALSE(has(r, "not read")) << r.output;

    // The figures in bytes, against the file itself: its size, and the
    // blocks of every frame, which run from the first block up to the
    // tables (the last one's size is the distance to the tables).
    const std::vector<char> bytes = fileBytes(good);
    EXPECT_TRUE(has(r, "proxy-mesh file, " + std::to_string(bytes.size()) + " bytes, 2 frames")) << r.output;
    const std::vector<uint64_t> blocks = blockOffsets(good);
    ASSERT_FALSE(blocks.empty());
    const uint64_t first = *std::min_element(blocks.begin(), blocks.end());
    const uint64_t last = *std::max_element(blocks.begin(), blocks.end());
    ASSERT_LT(last, tablesOffset(bytes));
    EXPECT_EQ(rowBytes(r.output), int64_t(tablesOffset(bytes) - first)) << r.output;
    const std::string lastRow = ", " + std::to_string(tablesOffset(bytes) - last) + " bytes\n";
    EXPECT_TRUE(has(r, lastRow)) << "missing \"" << lastRow << "\" in\n" << r.output;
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

// A voxel of frame 0 that cannot be read (its block's channel count made
// larger than the file could hold) is named, fails
// the run, and is left out of the figures only where the figure says so:
// its own row says "not read" (its bytes stay, they are the table's), the
// row of its kind "(1 not read)" beside the voxel count, the levels, the
// channels and, for the preview, the object lists say what cannot be had.
TEST_F(ZkInfo, AVoxelNotReadIsSaidWhereverItIsLeftOut)
{
    // The good file's frame 0: its mesh voxels and their triangles, the
    // triangles of voxel 0, and the preview, its last voxel.
    DefMeshFile file;
    ASSERT_TRUE(file.open(good.c_str()));
    file.setCurrentFrame(0.0f);
    const int preview = file.getNumVoxels() - 1;
    ASSERT_TRUE(file.getVoxelFlags(preview) & VF_PREVIEW);
    int meshVoxels = 0;
    int64_t triangles = 0, firstTriangles = 0;
    for (int i = 0; i < file.getNumVoxels(); ++i) {
        if (!(file.getVoxelFlags(i) & VF_MESH)) continue;
        MeshVoxel* v = file.getVoxel(i, nullptr);
        ASSERT_NE(v, nullptr);
        const int64_t n = v->getChannel(CH_FACES)->numElements;
        if (i == 0) firstTriangles = n;
        triangles += n;
        ++meshVoxels;
        file.releaseVoxel(v, nullptr);
    }
    ASSERT_TRUE(file.getVoxelFlags(0) & VF_MESH);
    char meshRow[128];
    std::snprintf(meshRow, sizeof meshRow, "    mesh      %6d voxels (1 not read)  %10lld triangles", meshVoxels,
                  static_cast<long long>(triangles - firstTriangles));

    const struct {
        const char* what;
        int voxel;
        std::vector<std::string> said, notSaid;
    } cases[] = {
        {"a mesh voxel",
         0,
         {"frame 0 voxel 0 (object \"meshA\") cannot be read: ", "    [0] mesh (", ") not read, ", meshRow,
          "  multiresolution levels: 2 or more (1 voxel not read; triangles by level in frame 0 cannot be had)\n",
          "  mesh objects: 2\n", " (of the voxels read; 1 not read)\n"},
         {"preview        1 voxel (", "objects: cannot be had"}},
        {"the preview",
         preview,
         {"frame 0 voxel " + std::to_string(preview) + " cannot be read: ",
          "    preview        1 voxel (1 not read)           0 triangles",
          "  multiresolution levels: 2 or more (1 voxel not read; triangles by level in frame 0: ",
          "  objects: cannot be had (the preview cannot be read)\n", " (of the voxels read; 1 not read)\n"},
         {"mesh objects:", "voxels (1 not read)"}},
    };
    const std::string in = dir + "/unread.zkmesh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> b = fileBytes(good);
        const uint64_t block = file.getVoxelOffset(c.voxel);
        for (int i = 0; i < 4; ++i) b[block + uint64_t(i)] = char(i == 3 ? 0x7f : 0xff);
        {
            std::ofstream out(in, std::ios::binary);
            out.write(b.data(), std::streamsize(b.size()));
        }
        const ProgramRun r = zkinfo("--voxels " + in);
        EXPECT_EQ(r.status, 1) << r.output;
        for (const std::string& text : c.said) EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;
        for (const std::string& text : c.notSaid) EXPECT_FALSE(has(r, text)) << "\"" << text << "\" in\n" << r.output;
    }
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
        // Only a voxel not read is left out of its row's figures, and said so.
        EXPECT_EQ(has(r, " (1 not read)  "), damaged_scene::refusedOnStoredRead(d)) << r.output;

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

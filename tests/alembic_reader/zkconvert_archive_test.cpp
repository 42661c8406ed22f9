// zkconvert on the shared Alembic archives: each written file read back and
// compared with the voxels the archive gives (triangles, strands and
// particles, boxes, object infos), frame by frame; archives that cannot be
// converted, with their message and exit code; and zkinfo on an archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "foundation/system/files.h"
#include "meshfile/reading/meshfile.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/meshfile/frame_summary.h"
#include "tests/program_run.h"

#ifdef ZKCONVERT_PATH

namespace {

using program_run::has;
using program_run::ProgramRun;
using frame_summary::FrameSummary;
using ZkUtils::AlembicMeshFile;

ProgramRun zkconvert(const std::string& args) { return program_run::run(ZKCONVERT_PATH, args); }

struct Conversion {
    const char* archive;   // below the shared Alembic test data
    std::string options;   // zkconvert's options
    std::vector<int> frames;
    MeshFileParams params;  // the same options for the archive read here
};

class ZkConvertArchive : public program_run::ProgramTest {
protected:
    // Converts c.archive and compares the written file with the archive.
    void convertAndCompare(const Conversion& c, int64_t minTriangles)
    {
        SCOPED_TRACE(c.archive);
        const std::string in = abctest::dataPath(c.archive);
        ASSERT_TRUE(fileExists(in.c_str())) << "missing test archive " << in;
        const std::string out = dir + "/out.zkmesh";
        const ProgramRun r = zkconvert(in + " " + out + " " + c.options);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r, "frames: " + std::to_string(c.frames.size()))) << r.output;

        AlembicMeshFile source;
        MeshFileParams params = c.params;
        source.setParams(&params);
        ErrorChain err;
        ASSERT_TRUE(source.openObjectPath(in.c_str(), "", &err)) << abctest::errorText(err);
        const std::vector<FrameSummary> want = frame_summary::summarize(source, c.frames);

        DefMeshFile written;
        ASSERT_TRUE(written.open(out.c_str(), &err)) << abctest::errorText(err);
        ASSERT_EQ(written.getNumFrames(), int(c.frames.size()));
        const std::vector<FrameSummary> got = frame_summary::summarize(written);

        int64_t total = 0;
        for (size_t f = 0; f < want.size(); ++f) {
            SCOPED_TRACE("frame " + std::to_string(c.frames[f]));
            EXPECT_GE(want[f].triangles, minTriangles);
            EXPECT_FALSE(want[f].objects.empty());  // from the archive's preview
            frame_summary::expectSameFrame(want[f], got[f]);
            total += want[f].triangles;
        }
        EXPECT_TRUE(has(r, "triangles: " + std::to_string(total) + ",")) << r.output;
    }
};

TEST_F(ZkConvertArchive, NestedInstancesAreWrittenWithTheirOwnGeometry)
{
    Conversion c{"usd/nestedInstancing.abc", "--frames 0", {0}, {}};
    convertAndCompare(c, 12 * 12);  // 12 meshes of 12 triangles, instances expanded
}

TEST_F(ZkConvertArchive, AnimatedMeshOverSeveralFrames)
{
    Conversion c{"usd/testUsdAbcIsConstant.abc", "--frames \"0;100-102;239\" --voxel-faces 200",
                 {0, 100, 101, 102, 239}, {}};
    convertAndCompare(c, 528);
}

TEST_F(ZkConvertArchive, SubdivisionSurfaceSubdivided)
{
    Conversion c{"usd/testUsdAbcP_OldEncoding.abc", "--subdivide loop --subdivision-level 2", {0}, {}};
    c.params.version = 259;
    c.params.subdivisionEnable = 1;
    c.params.subdivisionSettings.scheme = 1;
    c.params.subdivisionSettings.level = 2;
    convertAndCompare(c, 81);  // more than the 80 stored triangles
}

TEST_F(ZkConvertArchive, ArchivesThatCannotBeConverted)
{
    const std::string out = dir + "/fail.zkmesh";
    const struct {
        const char* what;
        std::string in;
        std::string options;
        int status;
        const char* text;
    } cases[] = {
        {"missing archive", dir + "/none.abc", "", 1, "none.abc: no such file"},
        {"HDF5 archive", abctest::dataPath("core/prman-cube.abc"), "", 1,
         "HDF5-based Alembic archives are not supported; re-export with the Ogawa back end"},
        {"malformed archive", abctest::dataPath("malformed/AbcCoreOgawa-badver.abc"), "", 1,
         "unsupported Ogawa version"},
        {"no geometry", abctest::dataPath("usd/testAbcCamera.abc"), "", 1, "No geometry in"},
        {"frame past the end", abctest::dataPath("usd/testUsdAbcP_OldEncoding.abc"), "--frames 1", 2,
         "frame 1 is not in"},
        {"unknown scheme", abctest::dataPath("usd/testUsdAbcP_OldEncoding.abc"), "--subdivide cubic", 2,
         "bad value \"cubic\" for --subdivide"},
        {"shutter without samples", abctest::dataPath("usd/testUsdAbcP_OldEncoding.abc"), "--shutter 0.5", 2,
         "--shutter needs --motion-samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = zkconvert(c.in + " " + out + " " + c.options);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(has(r, c.text)) << r.output;
        EXPECT_FALSE(fileExists(out.c_str()));
    }
}

#ifdef ZKINFO_PATH
TEST_F(ZkConvertArchive, ZkinfoDescribesAnArchive)
{
    const ProgramRun r = program_run::run(ZKINFO_PATH, "--load-all " + abctest::dataPath("usd/nestedInstancing.abc"));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* text : {"cache file", "25 frames", "frame 0: 13 voxels", "mesh          12 voxels",
                             "144 triangles", "preview        1 voxel", "mesh objects: 12", "aMesh [id 1]",
                             "cMesh [id 12]", "every voxel of every frame loads"})
        EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;
    const ProgramRun bad = program_run::run(ZKINFO_PATH, abctest::dataPath("core/prman-cube.abc"));
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_TRUE(has(bad, "HDF5-based Alembic archives are not supported")) << bad.output;
}
#endif

} // namespace

#endif

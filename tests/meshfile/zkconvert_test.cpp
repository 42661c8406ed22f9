// The zkconvert program on proxy-mesh files: the written file read back and
// compared with its source, frame selection, and failures with their exit
// codes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "meshfile/meshfile.h"
#include "meshfile/objectinfo.h"
#include "meshfile/voxelizer.h"
#include "scene_source.h"
#include "tests/program_run.h"

#ifdef ZKCONVERT_PATH

namespace {

using program_run::has;
using program_run::ProgramRun;

ProgramRun zkconvert(const std::string& args) { return program_run::run(ZKCONVERT_PATH, args); }

// What one frame of a proxy-mesh file holds, summed over its voxels.
struct FrameSummary {
    int64_t triangles = 0, strands = 0, particles = 0;
    int meshVoxels = 0;
    ZkUtils::StaticBox box;
    std::vector<std::string> objects;  // of the preview's mesh, hair and particle lists
};

std::vector<FrameSummary> summarize(const std::string& path)
{
    std::vector<FrameSummary> out;
    DefMeshFile file;
    ErrorChain err;
    EXPECT_TRUE(file.open(path.c_str(), &err)) << errorChainToString(err).cStr();
    for (int f = 0; f < file.getNumFrames(); ++f) {
        file.setCurrentFrame(float(f));
        FrameSummary s;
        for (int i = 0; i < file.getNumVoxels(); ++i) {
            const uint32_t flags = file.getVoxelFlags(i);
            if (flags & VF_PREVIEW) continue;
            MeshVoxel* v = file.getVoxel(i, nullptr);
            EXPECT_FALSE(file.getVoxelError(i).isError()) << path << " voxel " << i;
            if (!v) continue;
            auto count = [&](int id) {
                const MeshChannel* ch = v->getChannel(id);
                return ch ? int64_t(ch->numElements) : 0;
            };
            if (flags & VF_HAIR) s.strands += count(CH_HAIR_STRANDS);
            else if (flags & VF_PARTICLES) s.particles += count(CH_PARTICLE_POSITIONS);
            else if (flags & VF_MESH) {
                s.triangles += count(CH_FACES);
                ++s.meshVoxels;
            }
            file.releaseVoxel(v, nullptr);
            ZkUtils::StaticBox b;
            s.box.expand(file.getVoxelBBox(b, i));
        }
        if (MeshVoxel* preview = file.getPreviewVoxel()) {
            for (int id : {CH_OBJECT_INFOS, CH_HAIR_OBJECT_INFOS, CH_PARTICLE_OBJECT_INFOS}) {
                ObjectInfoList list;
                if (!readObjectInfosFromChannel(preview, &list, id)) continue;
                for (int k = 0; k < list.getNumObjects(); ++k) s.objects.push_back(list.get(k).name.cStr());
            }
            file.releaseVoxel(preview, nullptr);
        }
        out.push_back(s);
    }
    return out;
}

void expectSameFrame(const FrameSummary& a, const FrameSummary& b)
{
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(a.strands, b.strands);
    EXPECT_EQ(a.particles, b.particles);
    EXPECT_EQ(a.objects, b.objects);
    const float got[6] = {b.box.pmin.x, b.box.pmin.y, b.box.pmin.z, b.box.pmax.x, b.box.pmax.y, b.box.pmax.z};
    const float want[6] = {a.box.pmin.x, a.box.pmin.y, a.box.pmin.z, a.box.pmax.x, a.box.pmax.y, a.box.pmax.z};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], 1e-4f) << "box coordinate " << k;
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
        {"output is a folder", source + " " + dir + "/sub.zkmesh", 2, "is a folder"},
        {"output names a folder", source + " " + dir + "/sub/", 2, "names a folder"},
    };
    ASSERT_EQ(system(("mkdir -p " + dir + "/sub.zkmesh").c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = zkconvert(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(has(r, c.text)) << r.output;
    }
    EXPECT_FALSE(fileExists(out.c_str()));
}

} // namespace

#endif

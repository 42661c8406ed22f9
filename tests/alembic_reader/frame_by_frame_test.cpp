// Reading an archive frame by frame through the mesh file: an object that is
// empty at one time gives no voxel at that time only, in any order of
// frames, and a sample that cannot be read gives no voxel with its reason
// while the good frames around it still read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "tests/alembic_reader/ogawa_builder.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

class FrameByFrame : public TempDirTest {
protected:
    std::string write(ObjectSpec object)
    {
        const std::vector<uint8_t> bytes = buildArchive(archiveOf({std::move(object)}, threeFrames()));
        const std::string file = path("frames.abc");
        put(file, std::string(bytes.begin(), bytes.end()));
        return file;
    }
};

// Elements of the voxel at frame f (particles or triangles); 0 for no voxel;
// -1 for a voxel that cannot be read (its reason in why).
int readFrame(AlembicMeshFile& f, int frame, int channel, std::string& why)
{
    f.setCurrentFrame(float(frame));
    MeshVoxel* v = f.getVoxel(0, nullptr);
    const ErrorChain err = f.getVoxelError(0);
    why = err ? errorChainToString(err).cStr() : "";
    int n = err ? -1 : 0;
    if (v) {
        EXPECT_FALSE(err) << why;
        const MeshChannel* ch = v->getChannel(channel);
        n = ch ? ch->numElements : 0;
        f.releaseVoxel(v, nullptr);
    }
    return n;
}

} // namespace

TEST_F(FrameByFrame, EachFrameReadsItsOwnSample)
{
    const std::vector<int32_t> good{0, 1, 2, 3}, damaged{0, 1, 2, 9};
    struct Case {
        const char* what;
        ObjectSpec object;
        int channel;
        std::vector<int> want;   // per frame, as readFrame counts
    } cases[] = {
        {"empty first sample", growingPoints({0, 3, 9}), CH_PARTICLE_POSITIONS, {0, 3, 9}},
        {"empty middle sample", growingPoints({3, 0, 9}), CH_PARTICLE_POSITIONS, {3, 0, 9}},
        {"failed build, then good frames", quadWithCorners({damaged, good, good}), CH_FACES, {-1, 2, 2}},
        {"good frame, then a failed build", quadWithCorners({good, damaged, good}), CH_FACES, {2, -1, 2}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlembicMeshFile f;
        ErrorChain err;
        ASSERT_TRUE(f.openObjectPath(write(c.object).c_str(), "", &err)) << errorText(err);
        ASSERT_EQ(f.getNumFrames(), 3);
        // Forwards, backwards, and each frame twice in a row.
        for (const std::vector<int>& order : {std::vector<int>{0, 1, 2}, {2, 1, 0}, {1, 1, 0, 0, 2, 2}}) {
            for (int frame : order) {
                SCOPED_TRACE("frame " + std::to_string(frame));
                std::string why;
                EXPECT_EQ(readFrame(f, frame, c.channel, why), c.want[size_t(frame)]) << why;
                if (c.want[size_t(frame)] < 0) {
                    for (const std::string& text : {std::string("\"/quad\" at frame ") + std::to_string(frame),
                                                    std::string("face index 9 at corner 3 is outside the 4 points")})
                        EXPECT_NE(why.find(text), std::string::npos) << why;
                }
            }
        }
    }
}

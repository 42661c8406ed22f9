// Reading an archive frame by frame through the mesh file: an object that is
// empty at one time gives no voxel at that time only, in any order of
// frames, and a sample that cannot be read gives no voxel with its reason
// while the good frames around it still read; every change of time (frame,
// frame rate, shutter) makes requests read the new time, also while a voxel
// of the old time is still held.
#include <gtest/gtest.h>

#include <functional>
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

// Particles of a held voxel (-1 without one).
int particles(const MeshVoxel* v)
{
    const MeshChannel* ch = v ? v->getChannel(CH_PARTICLE_POSITIONS) : nullptr;
    return ch ? ch->numElements : -1;
}

// Samples 0, 1 and 2 hold 0, 1 and 8 particles. Each way of moving the file
// to sample i: the empty sample 0 is remembered there, the next time reads
// its own sample, and a voxel held across the change keeps its particles
// while the new time builds its own; the holder's release frees it.
TEST_F(FrameByFrame, EveryChangeOfTimeReadsTheNewTimeEvenWhileAVoxelIsHeld)
{
    auto shutter = [](AlembicMeshFile& f, int i) {
        MeshFileParams p;
        p.version = 262;
        p.motionBlur = 1;
        p.shutterCenter = 0.5f + float(i);   // the shutter opens at frame 0 + i
        f.setParams(&p);
    };
    struct Case {
        const char* what;
        std::function<void(AlembicMeshFile&, int)> moveTo;
    } cases[] = {
        {"frame", [](AlembicMeshFile& f, int i) { f.setCurrentFrame(float(i)); }},
        {"frame rate", [](AlembicMeshFile& f, int i) {
             f.setCurrentFrame(2);
             f.setFps(i == 0 ? 1000.0f : 48.0f / float(i));   // frame 2 at 2/1000, 1/24, 2/24 s
         }},
        {"shutter", [&](AlembicMeshFile& f, int i) {
             f.setCurrentFrame(0);
             shutter(f, i);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlembicMeshFile f;
        ErrorChain err;
        ASSERT_TRUE(f.openObjectPath(write(growingPoints({0, 1, 8})).c_str(), "", &err)) << errorText(err);
        c.moveTo(f, 0);
        EXPECT_EQ(f.getVoxel(0, nullptr), nullptr);
        EXPECT_EQ(f.getVoxel(0, nullptr), nullptr);

        c.moveTo(f, 1);
        uint64_t heldMem = 0, mem = 0, freed = 0;
        MeshVoxel* held = f.getVoxel(0, &heldMem);
        EXPECT_EQ(particles(held), 1) << "the empty answer of another time";

        c.moveTo(f, 2);
        MeshVoxel* now = f.getVoxel(0, &mem);
        EXPECT_EQ(particles(now), 8) << "a held voxel of another time";
        EXPECT_GT(mem, 0u);
        EXPECT_EQ(particles(held), 1);
        f.releaseVoxel(held, &freed);
        EXPECT_EQ(freed, heldMem);
        f.releaseVoxel(now, &freed);
        EXPECT_EQ(freed, mem);
    }
}

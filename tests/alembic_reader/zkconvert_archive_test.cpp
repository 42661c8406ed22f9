// zkconvert on the shared Alembic archives: each written file read back and
// compared with the voxels the archive gives (triangles, strands and
// particles, boxes, object infos), frame by frame; archives that cannot be
// converted, with their message and exit code; and zkinfo on an archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "foundation/files/files.h"
#include "meshfile/reading/meshfile.h"
#include "tests/alembic_reader/schema_fixtures.h"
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

std::string bytesText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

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
        const std::string bytes = "  bytes: " + std::to_string(std::filesystem::file_size(out)) + "\n";
        EXPECT_TRUE(has(r, bytes)) << "missing \"" << bytes << "\" in\n" << r.output;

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

    // py-curves1.abc (five samples of its default time sampling: period 1 from
    // time 0) with the two high bytes of the period and of the start time set,
    // written to path; empty when the sampling is not where it was.
    static std::string withTiming(const std::string& path, uint8_t periodHigh[2], uint8_t startHigh[2])
    {
        std::string bytes = contents(abctest::dataPath("core/py-curves1.abc"));
        const std::string record("\x05\0\0\0\0\0\0\0\0\0\xf0\x3f\x01\0\0\0\0\0\0\0\0\0\0\0", 24);
        const size_t at = bytes.find(record);
        if (at == std::string::npos || bytes.find(record, at + 1) != std::string::npos) return "";
        for (int i = 0; i < 2; ++i) {
            bytes[at + 10 + size_t(i)] = char(periodHigh[i]);
            bytes[at + 22 + size_t(i)] = char(startHigh[i]);
        }
        put(path, bytes);
        return path;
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

// The preview of an archive with curves keeps its strand counts under the
// face-index flag, as the format has it for the preview: the converted file's
// every voxel loads.
TEST_F(ZkConvertArchive, AConvertedPreviewWithStrandsLoads)
{
    const std::string in = abctest::dataPath("usd/testUsdAbcXformPrimCollapsing.abc");
    ASSERT_TRUE(fileExists(in.c_str())) << "missing test archive " << in;
    const std::string out = dir + "/hair.zkmesh";
    const ProgramRun r = zkconvert(in + " " + out);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(has(r, "2 preview")) << r.output;
    const ProgramRun info = program_run::run(ZKINFO_PATH, "--load-all " + out);
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_TRUE(has(info, "15 hair strands")) << info.output;
    EXPECT_TRUE(has(info, "every voxel of every frame loads")) << info.output;
}

TEST_F(ZkConvertArchive, ArchivesThatCannotBeConverted)
{
    const std::string out = dir + "/fail.zkmesh";
    // Four bytes changed: a period and a start time of about 2.7e306.
    uint8_t far[2] = {0x8F, 0x7F}, huge[2] = {0xEF, 0x7F}, days[2] = {0xF8, 0x40}, years[2] = {0x02, 0x42},
            zero[2] = {0, 0};
    const std::string farOut = withTiming(dir + "/far_out.abc", far, far);
    ASSERT_FALSE(farOut.empty()) << "no default time sampling in core/py-curves1.abc";
    // 18 levels, each instancing the next twice: a quad 2^18 times.
    const std::string nested = dir + "/nested.abc";
    put(nested, bytesText(abctest::buildArchive(abctest::archiveOf(abctest::doublingInstances(
                    18, abctest::meshObject("quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {4}, {0, 1, 2, 3}))))));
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
        // Time ranges no archive of that size can hold, also when few frames
        // are asked.
        {"time sampling far out", farOut, "--frames 0-2", 1, "span more frames than can be counted"},
        {"more frames than can be named", withTiming(dir + "/long.abc", years, zero), "", 1,
         "more than the 16777216 frames a file can name"},
        {"times past the numbers", withTiming(dir + "/past.abc", far, huge), "", 1,
         "a sample time is not a finite number"},
        {"far more frames than samples", withTiming(dir + "/days.abc", days, zero), "", 1,
         "span 9437185 frames at 24 frames per second, far more than the"},
        // Instances that expand far past the objects stored, refused before
        // they are walked.
        {"instances nested 18 levels", nested, "--frames 0", 1,
         "instances make \"/\" show 1572843 objects, more than the 57 the archive stores and than the 65536 an "
         "archive may show through instances"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = zkconvert(c.in + " " + out + " " + c.options);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(has(r, c.text)) << r.output;
        EXPECT_FALSE(fileExists(out.c_str()));
    }
#ifdef ZKINFO_PATH
    // zkinfo refuses them at once too, rather than count their frames or
    // walk their instances.
    const ProgramRun info = program_run::run(ZKINFO_PATH, farOut);
    EXPECT_EQ(info.status, 1) << info.output;
    EXPECT_TRUE(has(info, "span more frames than can be counted")) << info.output;
    const ProgramRun instances = program_run::run(ZKINFO_PATH, "--load-all " + nested);
    EXPECT_EQ(instances.status, 1) << instances.output;
    EXPECT_TRUE(has(instances, "instances make \"/\" show 1572843 objects")) << instances.output;
#endif
}

TEST_F(ZkConvertArchive, VoxelsThatCannotBeReadFailTheConversion)
{
    // A proxy-mesh file with 100 bytes flipped inside its first mesh voxel.
    const std::string good = dir + "/good.zkmesh";
    const ProgramRun made = zkconvert(abctest::dataPath("usd/nestedInstancing.abc") + " " + good + " --frames 0");
    ASSERT_EQ(made.status, 0) << made.output;
    std::string damagedBlock = contents(good);
    {
        DefMeshFile file;
        ErrorChain err;
        ASSERT_TRUE(file.open(good.c_str(), &err)) << abctest::errorText(err);
        ASSERT_EQ(file.getVoxelFlags(0), uint32_t(VF_MESH));
        const size_t at = size_t(file.getVoxelOffset(0)) + 64;
        ASSERT_LT(at + 100, damagedBlock.size());
        for (size_t i = at; i < at + 100; ++i) damagedBlock[i] = char(~damagedBlock[i]);
    }
    put(dir + "/damaged.zkmesh", damagedBlock);

    // Two quads whose 8 uv values are indexed past their end ("8" last).
    abctest::ObjectSpec quads = abctest::meshObject(
        "quads", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0}, {4, 4}, {0, 1, 2, 3, 1, 4, 5, 2});
    quads.properties[0].children.push_back(
        abctest::indexedParam("uv", 2, std::vector<float>(16, 0.25f), {0, 1, 2, 3, 1, 4, 5, 8}, "vector"));
    put(dir + "/uv_past_the_values.abc", bytesText(abctest::buildArchive(abctest::archiveOf({quads}))));

    // An archive whose positions claim more bytes than the file holds.
    const std::vector<float> quadPoints{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    std::vector<uint8_t> archive = abctest::buildArchive(
        abctest::archiveOf({abctest::meshObject("quad", quadPoints, {4}, {0, 1, 2, 3})}));
    ASSERT_TRUE(abctest::claimDataBlockSize(archive, abctest::valueBytes(quadPoints), uint64_t(archive.size()) * 4));
    put(dir + "/past_the_end.abc", bytesText(archive));

    // Three curves of one strand each; the basis block of "b" (told apart
    // by its last byte) claims 2^32 bytes.
    const std::vector<std::vector<float>> strand{{0, 0, 0, 1, 0, 0}};
    std::vector<uint8_t> curves = abctest::buildArchive(abctest::archiveOf(
        {abctest::curvesObject("a", strand, {2}), abctest::curvesObject("b", strand, {2}, {}, {1, 0, 0, 77}),
         abctest::curvesObject("c", strand, {2})}));
    ASSERT_TRUE(abctest::claimDataBlockSize(curves, {1, 0, 0, 77}, uint64_t(1) << 32));
    put(dir + "/curves.abc", bytesText(curves));

    const struct {
        const char* what;
        std::string in;
        std::vector<std::string> texts;
    } cases[] = {
        {"damaged proxy-mesh block", dir + "/damaged.zkmesh",
         {"Cannot read voxel 0 of frame 0 of \"" + dir + "/damaged.zkmesh\" (object \"aMesh\")",
          "[MeshVoxel::readFromStream]"}},
        {"damaged archive sample", abctest::dataPath("core/py-polyMesh1.abc"),
         {"Cannot read voxel 0 of frame 0 of \"" + abctest::dataPath("core/py-polyMesh1.abc") + "\" (object \"meshy\")",
          "Cannot read \"/meshy\" at frame 0", "face index 7 at corner 7 is outside the 7 points"}},
        {"sizes past the end", dir + "/past_the_end.abc",
         {"Cannot read voxel 0 of frame 0 of \"" + dir + "/past_the_end.abc\" (object \"quad\")",
          "Cannot read \"/quad\" at frame 0", "past the end of the file"}},
        {"uv index past the values", dir + "/uv_past_the_values.abc",
         {"Cannot read voxel 0 of frame 0 of \"" + dir + "/uv_past_the_values.abc\" (object \"quads\")",
          "Cannot read \"/quads\" at frame 0", "parameter uv sample 0: index 8 at position 7 is not below the 8 values"}},
        {"curves whose basis cannot be read", dir + "/curves.abc",
         {"Cannot read voxel 1 of frame 0 of \"" + dir + "/curves.abc\" (object \"b\")",
          "Cannot read \"/b\" at frame 0", "curveBasisAndType", "past the end of the file"}},
    };
    const std::string out = dir + "/out.zkmesh";
    const std::string before = "an earlier file";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(out, before);
        const ProgramRun r = zkconvert(c.in + " " + out);
        EXPECT_EQ(r.status, 1) << r.output;
        for (const std::string& text : c.texts) EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;
        EXPECT_EQ(contents(out), before);
    }
#ifdef ZKINFO_PATH
    // zkinfo gives the same verdict on the curves.
    const ProgramRun info = program_run::run(ZKINFO_PATH, "--load-all " + dir + "/curves.abc");
    EXPECT_EQ(info.status, 1) << info.output;
    EXPECT_TRUE(has(info, "frame 0 voxel 1 (object \"b\") cannot be read")) << info.output;
#endif
}

// The values of channel id of a voxel, as bytes; empty without it.
std::string channelBytes(const MeshVoxel& v, int id)
{
    const MeshChannel* ch = v.getChannel(id);
    if (!ch || !ch->data) return "";
    return std::string(static_cast<const char*>(ch->data), size_t(ch->elementSize) * size_t(ch->numElements));
}

// Per-point values of curves and points (UV and colour sets) and the
// velocity map channel, converted whole and cut: every voxel written holds
// each set its object carries, value for value the positions (or the
// velocities) that go with it, and what cannot run over the points is left
// out and named by zkconvert and zkinfo alike.
TEST_F(ZkConvertArchive, PointSetsGoWithTheirPointsIntoEveryVoxelOrAreNamed)
{
    using abctest::ObjectSpec;
    using abctest::arbGeomParams;
    using abctest::curvesObject;
    using abctest::floatArray;
    using abctest::pointsObject;
    // Two linear strands of three points; their x, y and z, also as a colour
    // (Cd) and as three scalars (one colour set), and (x, y) as a UV set.
    const std::vector<float> strands{0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 5, 0, 1, 5, 0, 2, 5, 0};
    std::vector<float> xs, ys, zs, uvs;
    for (size_t i = 0; i < strands.size(); i += 3) {
        xs.push_back(strands[i]), ys.push_back(strands[i + 1]), zs.push_back(strands[i + 2]);
        uvs.insert(uvs.end(), {strands[i], strands[i + 1]});
    }
    const std::vector<float> dots{0, 0, 0, 3, 0, 0, 0, 3, 0, 3, 3, 0};
    const auto width = [] { return floatArray("width", 1, {std::vector<float>(6, 0.1f)}, "geoScope=vtx"); };
    const auto rgb = [](const std::vector<float>& v) {
        return floatArray("Cd", 3, {v}, "geoScope=vtx;interpretation=rgb");
    };
    const auto moving = [](size_t points) {
        return floatArray(".velocities", 3, {std::vector<float>(3 * points, 2.0f)}, "interpretation=vector");
    };
    ObjectSpec quad = abctest::meshObject("quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {4}, {0, 1, 2, 3});
    quad.properties[0].children.push_back(moving(4));
    // Cubic Bezier curves of four points: two varying values each.
    const std::vector<float> cubic{0, 0, 0, 1, 1, 0, 2, 1, 0, 3, 0, 0, 0, 4, 0, 1, 5, 0, 2, 5, 0, 3, 4, 0};
    const std::vector<uint8_t> bezier{0, 0, 1, 0};
    ObjectSpec shadedQuad = abctest::meshObject("quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {4}, {0, 1, 2, 3});
    shadedQuad.properties[0].children.push_back(
        floatArray(".velocities", 3, {{0, 0, 0, 24, 0, 0, 24, 48, 0, 0, 48, 0}}, "interpretation=vector"));
    shadedQuad.properties[0].children.push_back(
        arbGeomParams({floatArray("Cd", 3, {{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}}, "geoScope=vtx;interpretation=rgb")}));
    ObjectSpec shortIndices = abctest::meshObject("quad", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {4}, {0, 1, 2, 3});
    shortIndices.properties[0].children.push_back(
        abctest::indexedParam("uv", 2, std::vector<float>(10, 0.5f), {0, 1, 2}, "vector"));
    ObjectSpec countless = curvesObject("countless", {strands}, {3, 3});
    abctest::schemaProperty(countless, "nVertices")->samples.clear();

    const uint32_t hair = VF_HAIR, particles = VF_PARTICLES, mesh = VF_MESH;
    const struct {
        const char* what;
        std::vector<ObjectSpec> objects;
        std::vector<std::pair<std::string, uint32_t>> carried;  // set name, kinds of voxel that hold it
        std::string leftOut;  // what zkconvert and zkinfo name; empty: nothing
        std::string refused;  // why zkconvert and zkinfo refuse the archive; empty: they do not
        std::string options;  // zkconvert's, besides the cut
    } rows[] = {
        {"colour sets of curves, per point",
         {curvesObject("curves", {strands}, {3, 3},
                       {width(), arbGeomParams({rgb(strands), floatArray("px", 1, {xs}, "geoScope=vtx"),
                                                floatArray("py", 1, {ys}, "geoScope=vtx"),
                                                floatArray("pz", 1, {zs}, "geoScope=vtx")})}),
          pointsObject("dots", {dots})},
         {{"Cd", hair}, {"r_px; g_py; b_pz; ", hair}},
         "",
         "",
         ""},
        {"colour set of points", {pointsObject("dots", {dots}, {arbGeomParams({rgb(dots)})})}, {{"Cd", particles}}, "", "", ""},
        {"velocity map channels",
         {curvesObject("curves", {strands}, {3, 3}, {width(), moving(6)}), pointsObject("dots", {dots}, {moving(4)}),
          quad},
         {{"velocity", hair | particles | mesh}},
         "",
         "",
         ""},
        {"UV sets of curves, per point and per curve",
         {curvesObject("curves", {strands}, {3, 3},
                       {width(), floatArray("uv", 2, {uvs}, "geoScope=vtx"),
                        floatArray("uvCurve", 2, {{0.25f, 0.5f, 0.75f, 1.0f}}, "geoScope=uni")})},
         {{"uv", hair}},
         "/curves: UV set \"uvCurve\" holds 2 values, not one for each of the 6 points: left out",
         "",
         ""},
        {"UV set of cubic curves, per varying vertex",
         {curvesObject("cubic", {cubic}, {4, 4}, {floatArray("uv", 2, {std::vector<float>(8, 0.5f)}, "geoScope=var")},
                       bezier)},
         {},
         "/cubic: UV set \"uv\" holds 4 values, not one for each of the 8 points: left out",
         "",
         ""},
        {"widths of cubic curves, per varying vertex",
         {curvesObject("cubic", {cubic}, {4, 4}, {floatArray("width", 1, {{0.1f, 0.2f, 0.3f, 0.4f}}, "geoScope=var")},
                       bezier)},
         {},
         "/cubic: width parameter \"width\" holds 4 values, not one for each of the 8 points: left out, every point "
         "takes the radius 1",
         "",
         ""},
        {"UV set of a mesh whose indices are short",
         {shortIndices, pointsObject("dots", {dots})},
         {},
         "/quad: UV set \"uv\" holds 3 indices, not one for each of the 4 corners: left out",
         "",
         ""},
        // Counts without a sample leave points no strand holds: refused alike.
        {"curves whose counts hold no sample", {countless}, {}, "",
         "Cannot read \"/countless\" at frame 0: its voxel's channels disagree | [ZkUtils::checkVoxelChannels] "
         "channel 14 hair points follows channel 15, which the voxel does not hold",
         ""},
        // Refined, the velocity map channel and the colour hold one value
        // per refined vertex, as the velocities do.
        {"velocity map channel of a subdivided mesh", {shadedQuad}, {{"velocity", mesh}}, "", "",
         "--subdivide loop --voxel-faces 4"},
    };
    int files = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> bytes = abctest::buildArchive(abctest::archiveOf(row.objects));
        const std::string in = dir + "/sets" + std::to_string(++files) + ".abc";
        put(in, bytesText(bytes));

        // The map channel of each set the row carries, by the archive's numbering.
        AlembicMeshFile source;
        ErrorChain err;
        ASSERT_TRUE(source.openObjectPath(in.c_str(), "", &err)) << abctest::errorText(err);
        std::vector<std::pair<int, uint32_t>> maps;
        for (const auto& set : row.carried) {
            int id = source.findColorSetIndex(set.first.c_str());
            for (int j = 0; id < 0 && j < source.getReader(0)->uvSetNames.count; ++j)
                if (set.first == source.getReader(0)->uvSetNames[j].cStr()) id = j;
            ASSERT_GE(id, 0) << set.first;
            maps.push_back({CH_MAP_VERTICES + id, set.second});
        }

#ifdef ZKINFO_PATH
        const ProgramRun info = program_run::run(ZKINFO_PATH, "--load-all " + in);
        EXPECT_EQ(info.status, row.refused.empty() ? 0 : 1) << info.output;
        EXPECT_TRUE(has(info, row.refused.empty() ? "every voxel of every frame loads" : row.refused)) << info.output;
        EXPECT_EQ(has(info, "left out"), !row.leftOut.empty()) << info.output;
        EXPECT_TRUE(has(info, row.leftOut)) << info.output;
#endif
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(cut ? "cut" : "whole");
            const std::string out = dir + "/sets.zkmesh";
            const ProgramRun r = zkconvert(in + " " + out + " " + row.options +
                                           (cut ? " --voxel-segments 1 --voxel-particles 1" : ""));
            if (!row.refused.empty()) {
                EXPECT_EQ(r.status, 1) << r.output;
                EXPECT_TRUE(has(r, row.refused)) << r.output;
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(has(r, "left out"), !row.leftOut.empty()) << r.output;
            EXPECT_TRUE(row.leftOut.empty() || has(r, in + ": " + row.leftOut)) << r.output;

            DefMeshFile written;
            ASSERT_TRUE(written.open(out.c_str(), &err)) << abctest::errorText(err);
            std::vector<int> holding(maps.size(), 0);
            int voxels = 0;
            for (int i = 0; i < written.getNumVoxels(); ++i) {
                const uint32_t kind = written.getVoxelFlags(i) & (VF_MESH | VF_HAIR | VF_PARTICLES | VF_PREVIEW);
                if (kind == VF_PREVIEW) continue;
                MeshVoxel* v = written.getVoxel(i, nullptr);
                ASSERT_NE(v, nullptr) << i;
                ++voxels;
                const int positions = kind == VF_HAIR ? CH_HAIR_VERTICES : kind == VF_PARTICLES ? CH_PARTICLE_POSITIONS
                                                                                                : CH_VERTICES;
                const int velocities = kind == VF_HAIR        ? CH_HAIR_VELOCITIES
                                       : kind == VF_PARTICLES ? CH_PARTICLE_VELOCITIES
                                                              : CH_VELOCITIES;
                // A cut piece holds one strand or one particle.
                if (cut && kind != VF_MESH) {
                    const int element = kind == VF_HAIR ? CH_HAIR_STRANDS : CH_PARTICLE_POSITIONS;
                    EXPECT_EQ(v->getChannel(element)->numElements, 1) << "voxel " << i;
                }
                for (size_t k = 0; k < maps.size(); ++k) {
                    if (!(maps[k].second & kind)) continue;
                    const bool isVelocity = row.carried[k].first == "velocity";
                    const std::string values = channelBytes(*v, maps[k].first);
                    EXPECT_FALSE(values.empty()) << "voxel " << i << " lacks set " << row.carried[k].first;
                    EXPECT_TRUE(values == channelBytes(*v, isVelocity ? velocities : positions))
                        << "voxel " << i << ", set " << row.carried[k].first;
                    holding[k] += !values.empty();
                }
                // Only the sets carried are written (and the colour of the
                // subdivided mesh, whose values are refined on their own).
                for (int c = 0; c < v->numChannels; ++c) {
                    const int id = v->channels[c].id;
                    if (id < CH_MAP_VERTICES || id >= CH_MAP_FACES) continue;
                    bool known = !row.options.empty() && id == CH_MAP_VERTICES + source.findColorSetIndex("Cd");
                    for (const auto& m : maps) known = known || m.first == id;
                    EXPECT_TRUE(known) << "voxel " << i << " holds map channel " << id;
                }
                written.releaseVoxel(v, nullptr);
            }
            EXPECT_GE(voxels, cut ? 2 : 1);
            for (size_t k = 0; k < maps.size(); ++k) EXPECT_GT(holding[k], 0) << row.carried[k].first;
        }
    }
}

// Widths that differ from point to point go with their points, whole and
// cut one strand or particle to a voxel: each written width is the stored
// diameter of the point at its position, halved. A width that is not a
// finite number of 0 or more is refused by zkconvert and zkinfo alike.
TEST_F(ZkConvertArchive, WidthsThatVaryPerPointGoWithTheirPoints)
{
    using abctest::curvesObject;
    using abctest::floatArray;
    using abctest::pointsObject;
    const std::vector<float> strands{0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 5, 0, 1, 5, 0, 2, 5, 0};
    const std::vector<float> dots{0, 0, 0, 3, 0, 0, 0, 3, 0, 3, 3, 0};
    const std::vector<float> strandWidths{0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.2f}, dotWidths{0.5f, 1.5f, 2.5f, 3.5f};
    const auto scene = [&](float strandWidth5, float dotWidth2) {
        std::vector<float> sw = strandWidths, dw = dotWidths;
        sw[5] = strandWidth5, dw[2] = dotWidth2;
        return abctest::buildArchive(abctest::archiveOf(
            {curvesObject("curves", {strands}, {3, 3}, {floatArray("width", 1, {sw}, "geoScope=vtx")}),
             pointsObject("dots", {dots}, {floatArray(".widths", 1, {dw}, "geoScope=vtx")})}));
    };
    // The radius of each point by its position, for hair and for particles.
    std::map<std::vector<float>, float> radius[2];
    for (size_t i = 0; i < strandWidths.size(); ++i)
        radius[0][{strands[3 * i], strands[3 * i + 1], strands[3 * i + 2]}] = strandWidths[i] / 2;
    for (size_t i = 0; i < dotWidths.size(); ++i)
        radius[1][{dots[3 * i], dots[3 * i + 1], dots[3 * i + 2]}] = dotWidths[i] / 2;

    const std::string in = dir + "/widths.abc", out = dir + "/widths.zkmesh";
    put(in, bytesText(scene(strandWidths[5], dotWidths[2])));
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        const ProgramRun r = zkconvert(in + " " + out + (cut ? " --voxel-segments 1 --voxel-particles 1" : ""));
        ASSERT_EQ(r.status, 0) << r.output;
        DefMeshFile written;
        ErrorChain err;
        ASSERT_TRUE(written.open(out.c_str(), &err)) << abctest::errorText(err);
        int points = 0;
        for (int i = 0; i < written.getNumVoxels(); ++i) {
            const uint32_t kind = written.getVoxelFlags(i) & (VF_HAIR | VF_PARTICLES | VF_PREVIEW);
            if (kind != VF_HAIR && kind != VF_PARTICLES) continue;
            MeshVoxel* v = written.getVoxel(i, nullptr);
            ASSERT_NE(v, nullptr) << i;
            const MeshChannel* p = v->getChannel(kind == VF_HAIR ? CH_HAIR_VERTICES : CH_PARTICLE_POSITIONS);
            const MeshChannel* w = v->getChannel(kind == VF_HAIR ? CH_HAIR_WIDTHS : CH_PARTICLE_WIDTHS);
            ASSERT_TRUE(p && w && p->data && w->data) << i;
            ASSERT_EQ(w->numElements, p->numElements) << i;
            const auto& byPosition = radius[kind == VF_HAIR ? 0 : 1];
            for (int k = 0; k < p->numElements; ++k, ++points) {
                const float* at = static_cast<const float*>(p->data) + 3 * k;
                const auto it = byPosition.find({at[0], at[1], at[2]});
                ASSERT_NE(it, byPosition.end()) << at[0] << ", " << at[1] << ", " << at[2];
                EXPECT_FLOAT_EQ(static_cast<const float*>(w->data)[k], it->second) << "voxel " << i << ", point " << k;
            }
            written.releaseVoxel(v, nullptr);
        }
        EXPECT_EQ(points, 6 + 4);
    }

    const struct {
        const char* what;
        float strandWidth5, dotWidth2;
        const char* said;
    } refused[] = {
        {"a width that is not a number", strandWidths[5], NAN, "a width that is not finite (channel 31, element 2: nan)"},
        {"a negative width", -0.5f, dotWidths[2], "a width that is negative (channel 16, element 5: -0.25)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        put(in, bytesText(scene(c.strandWidth5, c.dotWidth2)));
        const ProgramRun r = zkconvert(in + " " + out);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r, c.said)) << r.output;
#ifdef ZKINFO_PATH
        const ProgramRun info = program_run::run(ZKINFO_PATH, "--load-all " + in);
        EXPECT_EQ(info.status, 1) << info.output;
        EXPECT_TRUE(has(info, c.said)) << info.output;
#endif
    }
}

// Curves under a transform whose translation is not a finite number: the
// voxel's transform keys hold it, and zkconvert and zkinfo refuse it alike,
// not a number as an infinity.
TEST_F(ZkConvertArchive, ATransformThatIsNotFiniteIsRefused)
{
    const std::string in = dir + "/moved.abc", out = dir + "/moved.zkmesh";
    for (const double x : {double(NAN), double(INFINITY)}) {
        SCOPED_TRACE(x);
        abctest::ObjectSpec moved = abctest::schemaObject(
            "moved", "AbcGeom_Xform_v3", ".xform",
            {abctest::scalarProperty(".inherits", ZkUtils::PodType::Bool, 1, {{1}}),
             abctest::scalarProperty(".ops", ZkUtils::PodType::Uint8, 1, {{0x10}}),
             abctest::scalarProperty(".vals", ZkUtils::PodType::Float64, 3, {abctest::valueBytes<double>({x, 0, 0})})});
        moved.children.push_back(abctest::curvesObject("curves", {{0, 0, 0, 1, 0, 0, 2, 0, 0}}, {3}, {}));
        put(in, bytesText(abctest::buildArchive(abctest::archiveOf({moved}))));
        put(out, "an earlier file");
        const std::string said = std::string("a transform key that is not finite (channel 47, key 0: axes (1, 0, 0), "
                                             "(0, 1, 0), (0, 0, 1), offset (") +
                                 (std::isnan(x) ? "nan" : "inf");
        const ProgramRun r = zkconvert(in + " " + out);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r, said)) << r.output;
        EXPECT_EQ(contents(out), "an earlier file");
#ifdef ZKINFO_PATH
        const ProgramRun info = program_run::run(ZKINFO_PATH, "--load-all " + in);
        EXPECT_EQ(info.status, 1) << info.output;
        EXPECT_TRUE(has(info, said)) << info.output;
#endif
    }
}

TEST_F(ZkConvertArchive, TheSameArchiveGivesTheSameBytes)
{
    const std::string in = abctest::dataPath("usd/nestedInstancing.abc");
    ASSERT_TRUE(fileExists(in.c_str())) << "missing test archive " << in;
    const std::string first = dir + "/first.zkmesh", second = dir + "/second.zkmesh";
    for (const std::string* out : {&first, &second}) {
        const ProgramRun r = zkconvert(in + " " + *out);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    EXPECT_TRUE(contents(first) == contents(second));

    // Two runs may agree by chance: the four bytes between the matrix and
    // the offset of every transform key are written as 0.
    DefMeshFile written;
    ErrorChain err;
    ASSERT_TRUE(written.open(first.c_str(), &err)) << abctest::errorText(err);
    int keys = 0;
    bool moved = false;
    for (int i = 0; i < written.getNumVoxels(); ++i) {
        MeshVoxel* v = written.getVoxel(i, nullptr);
        ASSERT_NE(v, nullptr) << i;
        if (const MeshChannel* ch = v->getChannel(CH_TRANSFORMS)) {
            ASSERT_EQ(ch->elementSize, 64);
            const unsigned char* bytes = static_cast<const unsigned char*>(ch->data);
            for (int k = 0; k < ch->numElements; ++k, ++keys) {
                const unsigned char* key = bytes + 64 * k;
                EXPECT_EQ(key[36] | key[37] | key[38] | key[39], 0) << "voxel " << i << " key " << k;
                double offset[3];
                std::memcpy(offset, key + 40, sizeof offset);
                moved = moved || offset[0] != 0.0 || offset[1] != 0.0 || offset[2] != 0.0;
            }
        }
        written.releaseVoxel(v, nullptr);
    }
    EXPECT_GT(keys, 0);
    EXPECT_TRUE(moved);   // the archive's transforms are not all the identity
}

TEST_F(ZkConvertArchive, EmptyFramesAndUnopenedObjectsLeaveTheRest)
{
    // Particles that start with none, as particle caches do: 0, 3, 9; and an
    // instance of an object that does not exist, which cannot be opened.
    const std::vector<uint8_t> archive = abctest::buildArchive(abctest::archiveOf(
        {abctest::growingPoints({0, 3, 9}), abctest::instanceObject("ghost", "/nowhere")}, abctest::threeFrames()));
    const std::string in = dir + "/particles.abc";
    put(in, bytesText(archive));
    const struct {
        const char* options;
        std::vector<const char*> texts;
    } cases[] = {
        {"", {"frames: 3", "particles: 12"}},
        // Between samples the points, and the ids checked against them, are
        // the earlier sample's: 0, 0, 3, 3, 9.
        {"--fps 48", {"frames: 5", "particles: 15"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const ProgramRun r = zkconvert(in + " " + dir + "/out.zkmesh " + c.options);
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<const char*> texts = c.texts;
        texts.insert(texts.end(), {"ghost", "objects left out: 1"});
        for (const char* text : texts) EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << r.output;
    }
#ifdef ZKINFO_PATH
    const ProgramRun info = program_run::run(ZKINFO_PATH, "--load-all " + in);
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_FALSE(has(info, "cannot be read")) << info.output;
    // The box covers the frames that hold particles.
    EXPECT_FALSE(has(info, "box: empty")) << info.output;
    EXPECT_TRUE(has(info, "box: (")) << info.output;
#endif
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
    EXPECT_FALSE(has(r, "not read")) << r.output;
    const ProgramRun bad = program_run::run(ZKINFO_PATH, abctest::dataPath("core/prman-cube.abc"));
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_TRUE(has(bad, "HDF5-based Alembic archives are not supported")) << bad.output;
    // A voxel that cannot be read is named with its object, frame and reason.
    const ProgramRun damaged = program_run::run(ZKINFO_PATH, abctest::dataPath("core/py-polyMesh1.abc"));
    EXPECT_EQ(damaged.status, 1) << damaged.output;
    EXPECT_TRUE(has(damaged, "frame 0 voxel 0 (object \"meshy\") cannot be read: [AlembicMeshFile] Cannot read \"/meshy\" at frame 0: "
                             "[MeshSchema::readTopology] /meshy sample 0: face index 7 at corner 7 is outside the 7 points"))
        << damaged.output;
    // The preview and the object list, made from the objects as they are
    // read, leave it out and say so, in every row that would count it.
    for (const std::string& args : {std::string(), std::string("--voxels "), std::string("--load-all ")}) {
        SCOPED_TRACE(args);
        const ProgramRun rows = program_run::run(ZKINFO_PATH, args + abctest::dataPath("core/py-polyMesh1.abc"));
        EXPECT_EQ(rows.status, 1) << rows.output;
        for (const char* text : {"    mesh           1 voxel (1 not read)           0 triangles",
                                 "    preview        1 voxel (leaves out 1 object not read)           0 triangles",
                                 "\n    meshy [id 1]: voxel 0, not read\n"})
            EXPECT_TRUE(has(rows, text)) << "missing \"" << text << "\" in\n" << rows.output;
        EXPECT_FALSE(has(rows, "0 faces")) << rows.output;
        EXPECT_EQ(has(rows, "] preview ("), args == "--voxels ") << rows.output;
        if (args == "--voxels ") {
            EXPECT_TRUE(has(rows, " 0 triangles, 0 vertices (leaves out 1 object not read)\n")) << rows.output;
        }
    }
}
#endif

} // namespace

#endif

// zkexport's options as a user gives them: values missing, out of range or
// needing another option, plug-ins and outputs it refuses, a display that
// does not answer, a cancel that left nothing out, the LOD set; and the three
// writing programs interrupted by a signal while they write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/own_device.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

using program_run::has;
using program_run::ProgramRun;

ProgramRun zkexport(const std::string& args, const std::string& env = "QT_QPA_PLATFORM=offscreen")
{
    return program_run::run(env + " " + ZK_ZKEXPORT_PATH, args);
}

class ZkExportOptions : public program_run::ProgramTest {};

TEST_F(ZkExportOptions, RefusedOptionsAndOutputs)
{
    const std::string out = dir + "/x.zkmesh";
    ASSERT_EQ(::mkdir((dir + "/folder.zkmesh").c_str(), 0777), 0);
    // OBJ text under a name the export would write.
    ASSERT_TRUE(replaced_files::writeBytes(dir + "/in.zkmesh", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    const own_device::Device device = own_device::make(dir, "null");
    if (device.path.empty()) GTEST_SKIP() << device.why;
    const struct {
        std::string args;
        std::string text;
    } cases[] = {
        {"--levels -o " + out, "--levels needs a value"},
        {"-o " + out + " --levels", "--levels needs a value"},
        {"-o " + out + " --levels 9", "--levels takes a whole number from 1 to 8, not \"9\""},
        {"-o " + out + " --preview lowest", "--preview takes lower, clustering, refined or skipping"},
        {"-o " + out + " --point-size 3", "--point-size needs --point-clouds"},
        {"-o " + out + " --point-clouds --point-size 0", "--point-size takes a number from 0.01 to 10000"},
        {"-o " + out + " --levels 2 --preview-level 2", "--preview-level takes a level from 0 to 1"},
        {"-o " + out + " --lod-set --preview-level 5", "--preview-level takes a level from 0 to 1"},
        {"-o " + out + " --overwrite maybe", "--overwrite takes ok or cancel"},
        {"-o " + out + " --bogus", "unknown option --bogus"},
        {"-o " + out + " --plugin " + dir + "/none.so", "cannot load the plug-in " + dir + "/none.so: "},
        {"-o " + dir + "/folder.zkmesh", "is a folder"},
        {"-o " + dir + "/", "names a folder"},
        {"-o " + device.path, device.path + " is not a regular file (" + device.kind + ")"},
        {dir + "/in.zkmesh -o " + dir + "/in.zkmesh", "is the input file"},
        {dir + "/in.zkmesh -o " + dir + "/in", "is the input file"},
        {"-o \"\"", "-o: no output file name given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramRun r = zkexport(c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_TRUE(has(r, c.text)) << r.output;
    }
    EXPECT_EQ(::access(out.c_str(), F_OK), -1);
}

// The "output is the input" check compares the file really written: "-o
// w2" writes w2.zkmesh, beside an input named w2.
TEST_F(ZkExportOptions, AnOutputNamedLikeTheInputWithoutTheExtensionIsWritten)
{
    const std::string input = dir + "/w2";
    ASSERT_TRUE(replaced_files::writeBytes(input, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    const std::string before = replaced_files::readBytes(input);
    const ProgramRun r = zkexport("--batch " + input + " -o " + input);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(replaced_files::readBytes(input), before);
    EXPECT_EQ(replaced_files::readBytes(input + ".zkmesh").rfind("zkmesh", 0), 0u);
}

// Where no display answers, the program never needs one: with --batch, and
// without it (the dialog is then answered from the options, said once).
TEST_F(ZkExportOptions, ADisplayThatDoesNotAnswer)
{
    const std::string env = "env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=:12345";
    ProgramRun r = zkexport("--batch -o " + dir + "/a.zkmesh", env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r, "no display answers")) << r.output;
    r = zkexport("-o " + dir + "/b.zkmesh", env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "no display answers at DISPLAY=:12345")) << r.output;
    EXPECT_EQ(replaced_files::readBytes(dir + "/a.zkmesh"), replaced_files::readBytes(dir + "/b.zkmesh"));
}

// With --separate-files every object's file gets the checks of -o before
// the first file is written: a pipe (directly or through a link), a device,
// a folder, a link into a folder that does not exist; the first object's
// file as well as the last one's. The refusal names the file, exits 2 and
// writes nothing: the other objects' old files stay as they were. Nothing
// opens the pipe (it would hold the program up).
TEST_F(ZkExportOptions, EveryObjectsFileGetsTheChecksOfTheOutput)
{
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0666), 0);
    const own_device::Device device = own_device::make(dir, "null");
    if (device.path.empty()) GTEST_SKIP() << device.why;
    // The demo's objects, in the order they are written.
    const char* const objects[] = {"Crate", "Floor", "Pyramid", "Ribbon"};
    const struct {
        const char* name;
        std::string make;  // shell commands that make the spoiled file, named SPOILED
        const char* text;
    } cases[] = {
        {"a pipe", "mkfifo SPOILED", "is not a regular file (a pipe)"},
        {"a link to a pipe", "ln -s " + dir + "/pipe SPOILED", "is not a regular file (a pipe)"},
        {"a link to a character device", "ln -s " + device.path + " SPOILED", "is not a regular file"},
        {"a folder", "mkdir SPOILED", "is a folder"},
        {"a link into a missing folder", "ln -s " + dir + "/missing/r.zkmesh SPOILED", "is a link to nothing"},
    };
    for (const char* spoiled : {objects[0], objects[3]}) {
        const std::string file = dir + "/" + spoiled + ".zkmesh";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(spoiled) + ": " + c.name);
            for (const char* object : objects) {
                if (object != spoiled) {
                    ASSERT_TRUE(replaced_files::writeBytes(dir + "/" + object + ".zkmesh", "old"));
                }
            }
            std::string make = c.make;
            make.replace(make.find("SPOILED"), 7, file);
            ASSERT_EQ(std::system(("rm -rf " + file + " && " + make).c_str()), 0);
            const ProgramRun r = zkexport("--batch --separate-files -o " + dir + "/x.zkmesh",
                                          "timeout -s KILL 60 env QT_QPA_PLATFORM=offscreen");
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_TRUE(has(r, "--separate-files: " + file + " " + c.text)) << r.output;
            for (const char* object : objects) {
                if (object != spoiled) {
                    EXPECT_EQ(replaced_files::readBytes(dir + "/" + object + ".zkmesh"), "old") << object;
                }
            }
            EXPECT_EQ(::access((dir + "/x.zkmesh").c_str(), F_OK), -1);
            EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
        }
        ASSERT_EQ(std::system(("rm -rf " + file).c_str()), 0);
    }
}

// On the demo scene every object is one piece: a cancel at the first polls
// comes after the last piece of each object and leaves nothing out, which is
// what the program says (exit 0, the whole file). Where pieces were left
// out, the cancel is reported (exit 3).
TEST_F(ZkExportOptions, ACancelIsReportedOnlyWhereItLeftSomethingOut)
{
    ASSERT_EQ(zkexport("-o " + dir + "/full.zkmesh --batch").status, 0);
    const std::string full = replaced_files::readBytes(dir + "/full.zkmesh");
    for (const char* n : {"0", "1", "2"}) {
        SCOPED_TRACE(n);
        const std::string out = dir + "/c" + n + ".zkmesh";
        const ProgramRun r = zkexport(std::string("--batch --cancel-after ") + n + " -o " + out);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(has(r, "nothing was left out")) << r.output;
        EXPECT_FALSE(has(r, "hold only the part")) << r.output;
        EXPECT_EQ(replaced_files::readBytes(out), full);
    }
    const ProgramRun r = zkexport("--batch --cancel-after 0 --separate-files -o " + dir + "/sep.zkmesh");
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_TRUE(has(r, "hold only the part")) << r.output;
    EXPECT_TRUE(has(r, "Total: 1 file")) << r.output;
}

// A set of one level is no set: the program says so.
TEST_F(ZkExportOptions, TheLodSetExportsTheLevelsFromThePreviewLevelUp)
{
    const struct {
        const char* args;
        std::vector<const char*> texts;
    } cases[] = {
        {"--levels 3 --lod-set", {"at the highest of 3 levels"}},
        {"--levels 3 --lod-set --preview-level 1", {"at the highest of 2 levels"}},
        {"--levels 3 --lod-set --preview-level 2",
         {"1680 triangles, ", "--lod-set: the LOD set holds level 2 alone (--preview-level 2 of 3 levels), so the "
                              "file has no multiresolution levels\n"}},
        {"--levels 1 --lod-set",
         {"--lod-set: the LOD set holds level 0 alone (--levels 1), so the file has no multiresolution levels\n"}},
        {"--levels 1 --lod-set --preview clustering", {"the LOD set holds level 0 alone (--levels 1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramRun r = zkexport(std::string("--batch ") + c.args + " -o " + dir + "/lod.zkmesh");
        EXPECT_EQ(r.status, 0) << r.output;
        for (const char* text : c.texts) EXPECT_TRUE(has(r, text)) << text << "\n" << r.output;
    }
    const ProgramRun r = zkexport("--batch --levels 2 --lod-set -o " + dir + "/lod.zkmesh");
    EXPECT_FALSE(has(r, "alone")) << r.output;

    // An object whose lowest level is triangles starts its set one level
    // higher: a set of one level that way is no set either, for the object
    // (the demo's pyramid beside quad objects), the file (a triangle mesh
    // alone) or its own file.
    const std::string tri = dir + "/tri.obj";
    ASSERT_TRUE(replaced_files::writeBytes(tri, "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n"));
    const std::string pyramid = "Object Pyramid: its lowest level is triangles, so its LOD set holds level 1 only, one "
                                "above --preview-level 0 (the set's levels subdivide a lowest level of quads)";
    const struct {
        std::string args, text;
    } oneLevel[] = {
        {"--levels 2", pyramid + ", so the object has no multiresolution levels\n"},
        {"--levels 3", "Object Pyramid: its lowest level is triangles, so its LOD set holds levels 1 to 2, one above "
                       "--preview-level 0 (the set's levels subdivide a lowest level of quads)\n"},
        {"--levels 3 --preview-level 1", "holds level 2 only, one above --preview-level 1 (the set's levels "
                                         "subdivide a lowest level of quads), so the object has no"},
        {"--levels 2 " + tri, "Object tri: its lowest level is triangles, so its LOD set holds level 1 only, one "
                              "above --preview-level 0 (the set's levels subdivide a lowest level of quads), so the "
                              "file has no multiresolution levels\n"},
        {"--levels 2 --separate-files", pyramid + ", so its file has no multiresolution levels\n"},
    };
    for (const auto& c : oneLevel) {
        SCOPED_TRACE(c.args);
        const ProgramRun one = zkexport("--batch --lod-set " + c.args + " -o " + dir + "/one.zkmesh");
        EXPECT_EQ(one.status, 0) << one.output;
        EXPECT_TRUE(has(one, c.text)) << c.text << "\n" << one.output;
    }
}

// Summaries and messages say "1 triangle", not "1 triangles": zkexport,
// zkinfo and zkrender on an export of one triangle.
TEST_F(ZkExportOptions, CountsOfOneAreSingular)
{
    const std::string obj = dir + "/one.obj", out = dir + "/one.zkmesh";
    ASSERT_TRUE(std::ofstream(obj) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2\n");
    const struct {
        std::string command;
        std::vector<const char*> texts;
    } cases[] = {
        {std::string("QT_QPA_PLATFORM=offscreen ") + ZK_ZKEXPORT_PATH + " --batch --levels 1 " + obj + " -o " + out,
         {"1 face dropped: 1 with", "object one, 1 triangle\n", "2 voxels (1 mesh, 1 preview), 1 triangle, ",
          "Total: 1 file, 2 voxels, 1 triangle, "}},
        {std::string(ZKINFO_PATH) + " --voxels " + out,
         {"1 frame\n", "frame 0: 2 voxels\n", ") 1 triangle, 3 vertices, ", "mesh           1 voxel            1 triangle ",
          "voxel 0, 1 face, 3 vertices\n"}},
        {std::string(ZKRENDER_PATH) + " " + out + " -o " + dir + "/one.png --size 8x8", {"8x8, 1 voxel, 64 rays"}},
        {std::string(ZKRENDER_PATH) + " " + out + " -o " + dir + "/one.png --frame 1", {"(the file has 1 frame)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const ProgramRun r = program_run::run(c.command, "");
        for (const char* text : c.texts) EXPECT_TRUE(has(r, text)) << text << "\n" << r.output;
    }
}

// SIGINT, SIGTERM and SIGHUP while a program writes (held in its write to
// the temporary file, so the signal comes during the write however fast the
// program runs): no temporary file left, the old output as it was, what was
// printed to a redirected stdout written out, the interrupt said on stderr,
// and the program ended by the signal itself (so a shell loop stops).
TEST_F(ZkExportOptions, InterruptedProgramsRemoveTheirTemporaryFiles)
{
    const std::string source = dir + "/source.zkmesh";
    ProgramRun r = zkexport("--batch -o " + source);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string old = dir + "/old.zkmesh";
    const struct {
        const char* name;
        std::vector<std::string> argv;
        int sig;
        const char* printed;  // printed to stdout before the write, or null
    } cases[] = {
        {"zkexport", {ZK_ZKEXPORT_PATH, "--batch", "--point-clouds", "-o", old}, SIGTERM, "Demo scene: "},
        {"zkexport", {ZK_ZKEXPORT_PATH, "--batch", "--point-clouds", "-o", old}, SIGHUP, "Demo scene: "},
        {"zkconvert", {ZKCONVERT_PATH, source, old, "--voxel-faces", "500", "--point-clouds"}, SIGINT, nullptr},
        {"zkconvert", {ZKCONVERT_PATH, source, old, "--voxel-faces", "500", "--point-clouds"}, SIGTERM, nullptr},
        {"zkrender", {ZKRENDER_PATH, source, "-o", old, "--size", "300x300", "--quiet"}, SIGHUP, nullptr},
    };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " signal " + std::to_string(c.sig));
        ASSERT_TRUE(replaced_files::writeBytes(old, "the old file"));
        bool early = false;
        const program_run::Ended e =
            program_run::signalWhileWriting(c.argv, ZK_HELD_WRITES_PATH, dir, c.sig, dir + "/printed.txt", early);
        ASSERT_FALSE(early) << "the program ended without writing a temporary file: " << e.output;
        EXPECT_EQ(e.signal, c.sig) << "exit " << e.status << ": " << e.output;
        EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
        EXPECT_EQ(replaced_files::readBytes(old), "the old file");
        EXPECT_NE(e.output.find(std::string(c.name) + ": interrupted by SIG"), std::string::npos) << e.output;
        EXPECT_NE(e.output.find("old output kept"), std::string::npos) << e.output;
        if (c.printed) {
            EXPECT_NE(e.output.find(c.printed), std::string::npos) << e.output;
        }
    }
}

} // namespace

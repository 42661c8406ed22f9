// Names from files, and file names given on the command line, reach the
// terminal escaped in all four programs: an OBJ object named to clear the
// screen and retitle the window, in a file named the same, exported, listed,
// read damaged, converted and drawn. Written names keep their bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/printable_text.h"
#include "meshfile/reading/meshfile.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

#if defined(ZKINFO_PATH) && defined(ZKCONVERT_PATH) && defined(ZKRENDER_PATH)

namespace {

using program_run::has;
using program_run::ProgramRun;
using replaced_files::readBytes;
using replaced_files::writeBytes;

// ESC [2J clears the screen, ESC ]0;...BEL retitles the window.
const std::string kHostile = "\x1b[2J\x1b]0;TITLE\x07 evil";
const std::string kShown = "\\x1b[2J\\x1b]0;TITLE\\x07 evil";

// An object of 8 x 8 quads, enough for a voxel block that can be damaged.
std::string objGrid(const std::string& name)
{
    std::string text = "o " + name + "\n";
    for (int y = 0; y <= 8; ++y)
        for (int x = 0; x <= 8; ++x) text += "v " + std::to_string(x) + " " + std::to_string(y) + " 0\n";
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int a = y * 9 + x + 1;
            text += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + 10) + " " +
                    std::to_string(a + 9) + "\n";
        }
    return text;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

using PrintedNames = program_run::ProgramTest;

TEST_F(PrintedNames, NamesFromFilesAreEscapedInEveryProgram)
{
    const std::string base = dir + "/" + kHostile, shownBase = dir + "/" + kShown;
    ASSERT_TRUE(writeBytes(base + ".obj", objGrid(kHostile)));
    ASSERT_TRUE(writeBytes(base + "-bad.obj", "o x\nv 0 0 " + kHostile.substr(0, 14) + "\n"));
    // A name outside ASCII, stored as Latin-1: shown as its text by both.
    const std::string accented = "ok-\xc3\xa9t\xc3\xa9";
    ASSERT_TRUE(writeBytes(dir + "/accented.obj", objGrid(accented)));
    const std::string zkexport = "QT_QPA_PLATFORM=offscreen " ZK_ZKEXPORT_PATH " --batch --levels 1 ";

    // A copy of the export with 100 bytes flipped inside its mesh voxel.
    const ProgramRun made = program_run::run(zkexport + quoted(base + ".obj") + " -o " + dir + "/made.zkmesh", "");
    ASSERT_EQ(made.status, 0) << printableText(made.output);
    std::string damaged = readBytes(dir + "/made.zkmesh");
    {
        DefMeshFile file;
        ErrorChain err;
        ASSERT_TRUE(file.open((dir + "/made.zkmesh").c_str(), &err));
        ASSERT_EQ(file.getVoxelFlags(0) & VF_PREVIEW, 0u);
        const size_t at = size_t(file.getVoxelOffset(0)) + 64;
        ASSERT_LT(at + 100, size_t(file.getVoxelOffset(1)));
        for (size_t i = at; i < at + 100; ++i) damaged[i] = char(~damaged[i]);
    }
    ASSERT_TRUE(writeBytes(base + "-damaged.zkmesh", damaged));
    const std::string object = "(object \"" + kShown + "\")";

    const struct {
        const char* what;
        std::string command;
        int status;
        std::vector<std::string> texts;  // each printed, escaped
    } cases[] = {
        // Without -o the output is named after the input (byte for byte, as
        // zkinfo and zkrender find it below).
        {"zkexport naming the file and its object", zkexport + quoted(base + ".obj"), 0,
         {shownBase + ".obj: object " + kShown + ", 64 quads", shownBase + ".zkmesh: "}},
        {"zkexport naming a word of a bad line", zkexport + quoted(base + "-bad.obj") + " -o " + dir + "/bad", 2,
         {shownBase + "-bad.obj", "\"\\x1b[2J\\x1b]0;TITLE\\x07\""}},
        {"zkinfo's listing", ZKINFO_PATH " " + quoted(base + ".zkmesh"), 0,
         {shownBase + ".zkmesh\n", "    " + kShown + " [id "}},
        {"zkexport naming an accented object", zkexport + dir + "/accented.obj", 0,
         {": object " + accented + ", 64 quads"}},
        {"zkinfo naming it alike", ZKINFO_PATH " " + dir + "/accented.zkmesh", 0, {"    " + accented + " [id "}},
        {"zkinfo --load-all", ZKINFO_PATH " --load-all " + quoted(base + "-damaged.zkmesh"), 1,
         {shownBase + "-damaged.zkmesh: frame 0 voxel 0 " + object + " cannot be read"}},
        {"zkconvert", ZKCONVERT_PATH " " + quoted(base + "-damaged.zkmesh") + " " + dir + "/out.zkmesh", 1,
         {"of \"" + shownBase + "-damaged.zkmesh\" " + object}},
        {"zkrender's message", ZKRENDER_PATH " " + quoted(base + "-damaged.zkmesh") + " -o " + dir + "/out.png", 1,
         {"zkrender: " + shownBase + "-damaged.zkmesh: frame 0 voxel 0 " + object + " cannot be read"}},
        {"zkrender's summary", ZKRENDER_PATH " " + quoted(base + ".zkmesh") + " --size 32x32 -o " + quoted(base + ".png"),
         0, {shownBase + ".png: 32x32"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = program_run::run(c.command, "");
        const std::string shown = printableText(r.output);  // this test's own output stays safe too
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_FALSE(program_run::hasRawControl(r.output)) << shown;
        for (const std::string& text : c.texts)
            EXPECT_TRUE(has(r, text)) << "missing \"" << printableText(text) << "\" in\n" << shown;
    }
    // The picture is written under its name as given.
    EXPECT_FALSE(readBytes(base + ".png").empty());
}

} // namespace

#endif

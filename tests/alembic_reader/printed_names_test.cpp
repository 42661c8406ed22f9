// Names from an archive reach the terminal escaped in zkinfo and zkconvert:
// object names and paths, property names and instance sources that would
// clear the screen, retitle the window or start an 8-bit control sequence,
// in the listing, in the messages of voxels that cannot be read and in the
// objects named as left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/printable_text.h"
#include "tests/alembic_reader/schema_fixtures.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

#if defined(ZKINFO_PATH) && defined(ZKCONVERT_PATH)

namespace {

using namespace abctest;
using program_run::has;
using program_run::ProgramRun;

using PrintedArchiveNames = program_run::ProgramTest;

TEST_F(PrintedArchiveNames, NamesFromAnArchiveAreEscaped)
{
    // A quad; a mesh whose colour parameter cannot be read (its block
    // claims more than the file holds); an instance of nothing.
    const std::string quad = "\x1b[2J\x1b]0;TITLE\x07 evil", broken = "\x1b]0;T\x07 broken",
                      parameter = "\x1b[2J mask", ghost = "\x9b" "2J ghost";
    const std::vector<float> points{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const std::vector<float> mask{401.0f, 401.125f, 401.25f, 401.5f};
    ObjectSpec withMask = meshObject(broken, points, {4}, {0, 1, 2, 3});
    PropertySpec values = arrayProperty(parameter, ZkUtils::PodType::Float32, 1, {valueBytes(mask)});
    values.metadata = "geoScope=vtx";
    withMask.properties[0].children.push_back(compoundProperty(".arbGeomParams", "", {values}));
    std::vector<uint8_t> bytes = buildArchive(archiveOf(
        {meshObject(quad, points, {4}, {0, 1, 2, 3}), withMask, instanceObject(ghost, "/nowhere\x07")}));
    ASSERT_TRUE(claimDataBlockSize(bytes, valueBytes(mask), uint64_t(1) << 32));
    const std::string in = dir + "/names.abc";
    ASSERT_TRUE(replaced_files::writeBytes(in, std::string(bytes.begin(), bytes.end())));

    const std::string brokenShown = "\\x1b]0;T\\x07 broken", ghostShown = "\\x9b2J ghost";
    const struct {
        const char* what;
        std::string command;
        std::vector<std::string> texts;  // each printed, escaped
    } cases[] = {
        {"zkinfo --load-all", ZKINFO_PATH " --load-all " + in,
         {"    \\x1b[2J\\x1b]0;TITLE\\x07 evil [id ", "(object \"" + brokenShown + "\") cannot be read",
          "\\x1b[2J mask", ghostShown, "/nowhere\\x07"}},
        {"zkconvert", ZKCONVERT_PATH " " + in + " " + dir + "/out.zkmesh",
         {"(object \"" + brokenShown + "\")", "\"/" + brokenShown + "\"", "\\x1b[2J mask", ghostShown,
          "/nowhere\\x07"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun r = program_run::run(c.command, "");
        const std::string shown = printableText(r.output);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_FALSE(program_run::hasRawControl(r.output)) << shown;
        EXPECT_FALSE(has(r, "\x9b" "2J")) << shown;
        for (const std::string& text : c.texts) EXPECT_TRUE(has(r, text)) << "missing \"" << text << "\" in\n" << shown;
    }
}

} // namespace

#endif

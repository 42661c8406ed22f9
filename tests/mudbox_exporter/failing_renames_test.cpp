// A file for each object (zkexport --separate-files) whose replacement of
// an old file fails: the library preloaded into the program
// (failing_allocations/) makes its N-th rename fail as on a device that
// fails (EIO). The export ends with exit 1 and the reason, naming the files
// it replaced before the failure; those are new, the file that failed keeps
// its old bytes, and no temporary file is left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/mudbox_exporter/failure_runs.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

#ifdef ZK_FAILING_ALLOCATIONS_PATH

using failure_runs::Outcome;
using failure_runs::runWith;
using replaced_files::readBytes;
using replaced_files::writeBytes;

class FailingRenames : public program_run::ProgramTest {};

// Four objects; the first, a middle and the last rename fails. The commit
// stops at the rename that failed: the files before it are new and named,
// it and those after it keep their old bytes.
TEST_F(FailingRenames, AFileThatCannotReplaceItsOldOneEndsTheExportWithItsReason)
{
    const std::string objects = dir + "/objects", quads = dir + "/quads.obj";
    ASSERT_EQ(::mkdir(objects.c_str(), 0777), 0);
    const int kObjects = 4;
    ASSERT_TRUE(writeBytes(quads, failure_runs::manyQuadsObj(kObjects)));
    const std::vector<std::string> argv = {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads,
                                           "-o", objects + "/x.zkmesh"};
    std::vector<std::string> files;
    for (int i = 0; i < kObjects; ++i) files.push_back(objects + "/q" + std::to_string(i) + ".zkmesh");
    auto quoted = [&](int i) { return "\"" + files[size_t(i)] + "\""; };
    const struct {
        int failing;        // the rename that fails, from 1
        std::string named;  // what follows the reason
    } cases[] = {
        {1, ""},
        {2, "; 1 file was replaced before the failure: " + quoted(0)},
        {3, "; 2 files were replaced before the failure: " + quoted(0) + " and " + quoted(1) +
                " (in the order of the objects)"},
        {4, "; 3 files were replaced before the failure: " + quoted(0) + " to " + quoted(2) +
                " (in the order of the objects)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        for (const std::string& f : files) ASSERT_TRUE(writeBytes(f, "old"));
        const Outcome o = runWith(argv,
                                  failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 2, "",
                                                                 {"ZK_FAIL_RENAME=" + std::to_string(c.failing)}),
                                  dir + "/run.log", std::chrono::seconds(60));
        EXPECT_EQ(o.status, 1) << o.output;
        // The reason ends the line: the message names no other file.
        EXPECT_NE(o.output.find("Cannot replace file " + quoted(c.failing - 1) + " | Input/output error" + c.named +
                                "\n"),
                  std::string::npos)
            << o.output;
        EXPECT_EQ(o.output.find("replaced before the failure") != std::string::npos, !c.named.empty()) << o.output;
        for (int k = 0; k < kObjects; ++k) {
            const std::string bytes = readBytes(files[size_t(k)]);
            if (k < c.failing - 1)
                EXPECT_EQ(bytes.compare(0, 6, "zkmesh"), 0) << files[size_t(k)];
            else
                EXPECT_TRUE(bytes == "old") << files[size_t(k)] << " holds " << bytes.size() << " bytes";
        }
        EXPECT_EQ(replaced_files::temporaryFiles(objects), 0);
    }
}

#endif

}  // namespace

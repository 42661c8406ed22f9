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

TEST_F(FailingRenames, AFileThatCannotReplaceItsOldOneEndsTheExportWithItsReason)
{
    const std::string objects = dir + "/objects", quads = dir + "/quads.obj";
    ASSERT_EQ(::mkdir(objects.c_str(), 0777), 0);
    ASSERT_TRUE(writeBytes(quads, failure_runs::manyQuadsObj(3)));
    const std::vector<std::string> argv = {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads,
                                           "-o", objects + "/x.zkmesh"};
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(objects + "/q" + std::to_string(i) + ".zkmesh");
        ASSERT_TRUE(writeBytes(files.back(), "old"));
    }
    // The last rename, that of the last object's file, fails.
    const Outcome o = runWith(argv,
                              failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 2, "", {"ZK_FAIL_RENAME=3"}),
                              dir + "/run.log", std::chrono::seconds(60));
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("Cannot replace file \"" + files[2] + "\" | Input/output error; 2 files were replaced "
                            "before the failure: \"" + files[0] + "\" and \"" + files[1] + "\""),
              std::string::npos)
        << o.output;
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(readBytes(files[k]).compare(0, 6, "zkmesh"), 0) << files[k];
    EXPECT_EQ(readBytes(files[2]), "old");
    EXPECT_EQ(replaced_files::temporaryFiles(objects), 0);
}

#endif

}  // namespace

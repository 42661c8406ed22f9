// A file for each object (zkexport --separate-files) whose replacement of
// an old file fails: the library preloaded into the program
// (failing_allocations/) makes its N-th rename fail as on a device that
// fails (EIO). The export ends with exit 1 and the reason, naming the files
// it replaced before the failure; those are new, the file that failed and
// those after it keep their old bytes, and no temporary file is left.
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
    std::vector<std::string> files, fresh;
    for (int i = 0; i < 3; ++i) files.push_back(objects + "/q" + std::to_string(i) + ".zkmesh");
    const auto run = [&](int failingRename) {
        const std::vector<std::string> extra = {"ZK_FAIL_RENAME=" + std::to_string(failingRename)};
        return runWith(argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 2, "", extra),
                       dir + "/run.log", std::chrono::seconds(60));
    };
    const Outcome clean = run(0);
    ASSERT_EQ(clean.status, 0) << clean.output;
    for (const std::string& f : files) fresh.push_back(readBytes(f));
    // The first file's rename failing, and the last's.
    const struct {
        int failing;  // the rename that fails: that of files[failing - 1]
        std::string replaced;
    } cases[] = {
        {1, ""},
        {3, "; 2 files were replaced before the failure: \"" + files[0] + "\" and \"" + files[1] + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        for (const std::string& f : files) ASSERT_TRUE(writeBytes(f, "old"));
        const Outcome o = run(c.failing);
        EXPECT_EQ(o.status, 1) << o.output;
        const std::string& failed = files[size_t(c.failing - 1)];
        EXPECT_NE(o.output.find("Cannot replace file \"" + failed + "\" | Input/output error"), std::string::npos)
            << o.output;
        if (c.replaced.empty())
            EXPECT_EQ(o.output.find("replaced before the failure"), std::string::npos) << o.output;
        else
            EXPECT_NE(o.output.find(c.replaced), std::string::npos) << o.output;
        for (size_t k = 0; k < files.size(); ++k)
            EXPECT_TRUE(readBytes(files[k]) == (int(k) < c.failing - 1 ? fresh[k] : "old")) << files[k];
        EXPECT_EQ(replaced_files::temporaryFiles(objects), 0);
    }
}

#endif

}  // namespace

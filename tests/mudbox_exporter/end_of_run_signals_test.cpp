// A signal that comes at the very end of a writing program's run (zkconvert,
// zkrender, and zkexport writing a file for each object): the
// library preloaded into the program (failing_allocations/) sends it right
// after the final rename (the new file in place), right after a rename that
// failed, or as main returns (the program's end over, before its exit),
// also with memory gone from the final rename on. Whatever exit code the run
// earned, the program says it was interrupted and ends by the signal, never
// by its exit; the files are whole, new or old as the renames left them, and
// no temporary file is left. At one thread and at several. A signal sent
// just before the final rename, its clean-up begun before the rename is
// made, lets the replacement finish: one message says so.
#include <gtest/gtest.h>

#include <signal.h>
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
using replaced_files::readBytes;
using replaced_files::writeBytes;

// The scene both tests write: kObjects quads exported to `source`, the
// files converted, drawn, and exported once for each object (in `objects`).
class EndOfRunSignals : public program_run::ProgramTest {
protected:
    static constexpr int kObjects = 3;

    void SetUp() override
    {
        program_run::ProgramTest::SetUp();
        objects = dir + "/objects";
        quads = dir + "/quads.obj";
        source = dir + "/source.zkmesh";
        converted = dir + "/converted.zkmesh";
        picture = dir + "/picture.png";
        ASSERT_EQ(::mkdir(objects.c_str(), 0777), 0);
        ASSERT_TRUE(writeBytes(quads, failure_runs::manyQuadsObj(kObjects)));
        const program_run::ProgramRun made =
            program_run::run(std::string(ZK_ZKEXPORT_PATH) + " --batch --levels 1 " + quads + " -o " + source, "");
        ASSERT_EQ(made.status, 0) << made.output;
        for (int i = 0; i < kObjects; ++i) perObject.push_back(objects + "/q" + std::to_string(i) + ".zkmesh");
    }

    std::string objects, quads, source, converted, picture;
    std::vector<std::string> perObject;
};

TEST_F(EndOfRunSignals, ASignalAtTheEndOfARunEndsItByTheSignal)
{
    const std::string term = "ZK_SIGNAL=" + std::to_string(SIGTERM);
    const std::string asTheRunEnded = ": interrupted by SIGTERM as the run ended: the run was finished first, and "
                                      "would have ended with exit code ";
    enum Files { New, Old, NewUpToTheFailure };
    const struct {
        const char* what;
        const char* program;
        std::vector<std::string> argv;
        std::vector<std::string> files;
        std::vector<std::string> env;
        Files left;
        std::vector<std::string> said;  // besides "PROGRAM: interrupted by SIGTERM"
    } cases[] = {
        {"zkconvert, after the final rename", "zkconvert", {ZKCONVERT_PATH, source, converted}, {converted},
         {term, "ZK_SIGNAL_AFTER_RENAME=1"}, New, {}},
        {"zkconvert, after a rename that failed", "zkconvert", {ZKCONVERT_PATH, source, converted}, {converted},
         {term, "ZK_FAIL_RENAME=1", "ZK_SIGNAL_AFTER_RENAME=1"}, Old, {}},
        {"zkconvert, as main returns", "zkconvert", {ZKCONVERT_PATH, source, converted}, {converted},
         {term, "ZK_SIGNAL_AT_END=1"}, New, {"zkconvert" + asTheRunEnded + "0\n"}},
        {"zkconvert, as main returns without memory", "zkconvert", {ZKCONVERT_PATH, source, converted}, {converted},
         {term, "ZK_SIGNAL_AT_END=1", "ZK_FAIL_ALLOCATIONS_AFTER_RENAME=1"}, New,
         {"zkconvert: done, but the summary is left out: out of memory\n", "zkconvert" + asTheRunEnded + "0\n"}},
        {"zkrender, after the final rename", "zkrender", {ZKRENDER_PATH, source, "-o", picture, "--size", "8x8"},
         {picture}, {term, "ZK_SIGNAL_AFTER_RENAME=1"}, New, {}},
        {"zkrender, as main returns", "zkrender", {ZKRENDER_PATH, source, "-o", picture, "--size", "8x8"}, {picture},
         {term, "ZK_SIGNAL_AT_END=1"}, New, {"zkrender" + asTheRunEnded + "0\n"}},
        {"zkexport, after the final rename", "zkexport",
         {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads, "-o", objects + "/x.zkmesh"},
         perObject, {term, "ZK_SIGNAL_AFTER_RENAME=" + std::to_string(kObjects)}, New, {}},
        {"zkexport, after a rename that failed", "zkexport",
         {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads, "-o", objects + "/x.zkmesh"},
         perObject, {term, "ZK_FAIL_RENAME=2", "ZK_SIGNAL_AFTER_RENAME=2"}, NewUpToTheFailure, {}},
        {"zkexport, as main returns", "zkexport",
         {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads, "-o", objects + "/x.zkmesh"},
         perObject, {term, "ZK_SIGNAL_AT_END=1"}, New, {"zkexport" + asTheRunEnded + "0\n"}},
        {"zkexport, a failed run as main returns", "zkexport",
         {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads, "-o", objects + "/x.zkmesh"},
         perObject, {term, "ZK_FAIL_RENAME=2", "ZK_SIGNAL_AT_END=1"}, NewUpToTheFailure,
         {"zkexport" + asTheRunEnded + "1\n"}},
    };
    for (const auto& c : cases) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            for (const std::string& f : c.files) ASSERT_TRUE(writeBytes(f, "old"));
            const std::vector<std::string> env =
                failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, threads, "", c.env);
            const Outcome o = failure_runs::runWith(c.argv, env, dir + "/run.log", std::chrono::seconds(60));
            EXPECT_EQ(o.signal, SIGTERM) << "exit " << o.status << ": " << o.output;
            EXPECT_NE(o.output.find(std::string(c.program) + ": interrupted by SIGTERM"), std::string::npos)
                << o.output;
            for (const std::string& said : c.said) EXPECT_NE(o.output.find(said), std::string::npos) << o.output;
            if (c.left == New) {
                EXPECT_EQ(o.output.find("old output kept"), std::string::npos) << o.output;
            }
            for (size_t k = 0; k < c.files.size(); ++k) {
                const std::string bytes = readBytes(c.files[k]);
                const std::string magic = std::string(c.program) == "zkrender" ? "\x89PNG" : "zkmesh";
                if (c.left == New || (c.left == NewUpToTheFailure && k == 0))
                    EXPECT_EQ(bytes.compare(0, magic.size(), magic), 0) << c.files[k];
                else
                    EXPECT_TRUE(bytes == "old") << c.files[k] << " holds " << bytes.size() << " bytes";
            }
            EXPECT_EQ(replaced_files::temporaryFiles(dir) + replaced_files::temporaryFiles(objects), 0);
        }
    }
}

// The signal comes just before the final rename and the interrupt's
// clean-up has begun when the rename is made (the library holds the rename
// until then): the clean-up waits for the replacement under way and removes
// nothing under it. The program ends by the signal with one message on
// stderr, that the new files were written; they hold the bytes of a run
// without the signal, and no temporary file is left. When that rename fails,
// the message says the last file was not written (the program's own report
// of the failure may come too), and that file is old.
TEST_F(EndOfRunSignals, ASignalJustBeforeTheFinalRenameLetsTheReplacementFinish)
{
    const std::string oneFile = ": interrupted by SIGTERM while the new file replaced the old one: the replacement "
                                "was finished first, and the new file was ";
    const std::string files = ": interrupted by SIGTERM while the new files replaced the old ones: the replacement "
                              "was finished first, and ";
    const struct {
        const char* program;
        std::vector<std::string> argv;
        std::vector<std::string> files;
        int finalRename;
        std::string written, notWritten;  // the message, the final rename made or failed
    } cases[] = {
        {"zkconvert", {ZKCONVERT_PATH, source, converted}, {converted}, 1, "zkconvert" + oneFile + "written\n",
         "zkconvert" + oneFile + "not written (the replacement failed; the old file was kept)\n"},
        {"zkrender", {ZKRENDER_PATH, source, "-o", picture, "--size", "8x8"}, {picture}, 1,
         "zkrender" + oneFile + "written\n",
         "zkrender" + oneFile + "not written (the replacement failed; the old file was kept)\n"},
        {"zkexport",
         {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", quads, "-o", objects + "/x.zkmesh"},
         perObject, kObjects, "zkexport" + files + "all 3 new files were written\n",
         "zkexport" + files + "2 of the 3 new files were written (a replacement failed; the others kept their old "
                              "content)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The new bytes, from a run without the signal.
        std::vector<std::string> fresh;
        {
            const Outcome o =
                failure_runs::runWith(c.argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, ""),
                                      dir + "/run.log", std::chrono::seconds(60), dir + "/errors.log");
            ASSERT_EQ(o.status, 0) << o.output << o.errors;
            for (const std::string& f : c.files) fresh.push_back(readBytes(f));
        }
        for (const bool fails : {false, true})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(fails ? "the rename fails" : "the rename is made") + ", threads " +
                             std::to_string(threads));
                for (const std::string& f : c.files) ASSERT_TRUE(writeBytes(f, "old"));
                const std::string last = std::to_string(c.finalRename);
                std::vector<std::string> signalled = {"ZK_SIGNAL=" + std::to_string(SIGTERM),
                                                      "ZK_SIGNAL_BEFORE_RENAME=" + last};
                if (fails) signalled.push_back("ZK_FAIL_RENAME=" + last);
                const Outcome o = failure_runs::runWith(
                    c.argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, threads, "", signalled),
                    dir + "/run.log", std::chrono::seconds(180), dir + "/errors.log");
                EXPECT_EQ(o.signal, SIGTERM) << "exit " << o.status << ": " << o.errors;
                if (!fails) {
                    EXPECT_EQ(o.errors, c.written);
                } else {
                    // Besides the message, the program's own report of the
                    // failure may come, before or after it: one line with the
                    // rename's reason.
                    const size_t at = o.errors.find(c.notWritten);
                    EXPECT_NE(at, std::string::npos) << o.errors;
                    const std::string rest = at == std::string::npos
                                                 ? ""
                                                 : o.errors.substr(0, at) + o.errors.substr(at + c.notWritten.size());
                    EXPECT_TRUE(rest.empty() || (rest.rfind(std::string(c.program) + ": ", 0) == 0 &&
                                                 rest.find("Input/output error") != std::string::npos &&
                                                 rest.find('\n') == rest.size() - 1))
                        << o.errors;
                }
                for (size_t k = 0; k < c.files.size(); ++k) {
                    if (fails && k + 1 == c.files.size())
                        EXPECT_EQ(readBytes(c.files[k]), "old") << c.files[k];
                    else
                        EXPECT_TRUE(readBytes(c.files[k]) == fresh[k]) << c.files[k] << " is not the new file";
                }
                EXPECT_EQ(replaced_files::temporaryFiles(dir) + replaced_files::temporaryFiles(objects), 0);
            }
    }
}

#endif

}  // namespace

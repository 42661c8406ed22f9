// A signal that comes at the very end of a writing program's run (zkconvert,
// zkrender, and zkexport writing a file for each object): the
// library preloaded into the program (failing_allocations/) sends it right
// after the final rename (the new file in place), right after a rename that
// failed, or as main returns (the program's end over, before its exit),
// also with memory gone from the final rename on. Whatever exit code the run
// earned, the program says it was interrupted and ends by the signal, never
// by its exit; the files are whole, new or old as the renames left them, and
// no temporary file is left. At one thread and at several.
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

class EndOfRunSignals : public program_run::ProgramTest {};

TEST_F(EndOfRunSignals, ASignalAtTheEndOfARunEndsItByTheSignal)
{
    const std::string objects = dir + "/objects", quads = dir + "/quads.obj", source = dir + "/source.zkmesh";
    ASSERT_EQ(::mkdir(objects.c_str(), 0777), 0);
    const int kObjects = 3;
    ASSERT_TRUE(writeBytes(quads, failure_runs::manyQuadsObj(kObjects)));
    const program_run::ProgramRun made =
        program_run::run(std::string(ZK_ZKEXPORT_PATH) + " --batch --levels 1 " + quads + " -o " + source, "");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string converted = dir + "/converted.zkmesh", picture = dir + "/picture.png";
    std::vector<std::string> perObject;
    for (int i = 0; i < kObjects; ++i) perObject.push_back(objects + "/q" + std::to_string(i) + ".zkmesh");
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

#endif

}  // namespace

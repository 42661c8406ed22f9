// The interrupt watch, in a program of its own: a signal removes the
// temporary files from every folder one was made in (also the folder a
// symbolic link leads to) and nothing else, also those made while it cleans
// up; what the program printed is written out, the interrupt is said, and
// the program ends by the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/temp_dir.h"
#include "tests/program_run.h"

namespace {

class InterruptCleanup : public TempDirTest {
protected:
    // Files of the program `pid` named as its temporary files, in `folder`.
    static int temporaryFilesOf(pid_t pid, const std::string& folder)
    {
        const std::string mine = ".zktmp-" + std::to_string(pid) + "-";
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            n += e.path().filename().string().rfind(mine, 0) == 0;
        return n;
    }
};

TEST_F(InterruptCleanup, SignalRemovesTheTemporaryFilesAndEndsTheProgramByTheSignal)
{
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0777), 0);
    put(path(".zktmp-1-not-mine"), "x");
    put(path("other"), "x");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        put(path("old"), "old bytes");
        put(path("elsewhere/target"), "target bytes");
        ::unlink(path("link").c_str());
        ASSERT_EQ(::symlink(path("elsewhere/target").c_str(), path("link").c_str()), 0);
        program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, path("old"), path("link")}, path("printed"));
        ASSERT_TRUE(helper.waitForTemporaryFile(path("elsewhere")));
        ASSERT_TRUE(helper.waitForTemporaryFile(dir_));
        helper.send(sig);
        const program_run::Ended e = helper.wait();
        EXPECT_EQ(e.signal, sig) << e.status << " " << e.output;
        EXPECT_EQ(e.output.rfind("started\n", 0), 0u) << e.output;
        EXPECT_NE(e.output.find("interrupted by SIG"), std::string::npos) << e.output;
        EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_) + temporaryFilesOf(helper.pid(), path("elsewhere")), 0);
        EXPECT_EQ(contents(path(".zktmp-1-not-mine")), "x");
        EXPECT_EQ(contents(path("other")), "x");
        EXPECT_EQ(contents(path("old")), "old bytes");
        EXPECT_EQ(contents(path("elsewhere/target")), "target bytes");
    }
}

// Threads that keep making temporary files while the clean-up runs: none of
// their files outlives the program, however the timing falls; also when the
// files are made by a second copy of the library in the process (as the
// exporter plug-in carries one), which shares nothing with the copy that
// runs the watch but the process's gate.
TEST_F(InterruptCleanup, NoTemporaryFileMadeDuringTheCleanUpSurvives)
{
    const struct {
        const char* name;
        std::vector<std::string> maker;
    } makers[] = {{"the watch's copy", {}}, {"a second copy", {"--maker", ZK_INTERRUPT_MAKER_PATH}}};
    for (const auto& m : makers) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(m.name) + ", round " + std::to_string(round));
            std::vector<std::string> argv = {ZK_INTERRUPT_HELPER_PATH, "--churn"};
            argv.insert(argv.end(), m.maker.begin(), m.maker.end());
            argv.push_back(path("out"));
            program_run::Started helper(argv, path("printed"));
            ASSERT_TRUE(helper.waitForTemporaryFile(dir_));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            helper.send(SIGINT);
            const program_run::Ended e = helper.wait();
            EXPECT_EQ(e.signal, SIGINT) << e.status << " " << e.output;
            ASSERT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
        }
    }
}

// A signal the process ignores when the watch starts (as nohup ignores
// SIGHUP) stays ignored; the others still end it and clean up.
TEST_F(InterruptCleanup, AnIgnoredSignalStaysIgnored)
{
    program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, "--ignore-hup", path("out")}, path("printed"));
    ASSERT_TRUE(helper.waitForTemporaryFile(dir_));
    helper.send(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(helper.running());
    helper.send(SIGTERM);
    const program_run::Ended e = helper.wait();
    EXPECT_EQ(e.signal, SIGTERM) << e.status << " " << e.output;
    EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
}

} // namespace

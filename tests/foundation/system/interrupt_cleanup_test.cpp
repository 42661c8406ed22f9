// The interrupt watch, in a child process: a signal removes the temporary
// files of the registered outputs' folders (also the folder a symbolic link
// leads to) and nothing else, and the process ends with 128 + the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/streams/stream.h"
#include "foundation/system/interrupt_cleanup.h"
#include "tests/foundation/temp_dir.h"

namespace {

class InterruptCleanup : public TempDirTest {};

TEST_F(InterruptCleanup, SignalRemovesTheTemporaryFilesAndEndsWith128PlusTheSignal)
{
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0777), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        put(path("old"), "old bytes");
        put(path("elsewhere/target"), "target bytes");
        ::unlink(path("link").c_str());
        ASSERT_EQ(::symlink(path("elsewhere/target").c_str(), path("link").c_str()), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The signals' default actions, whatever the test runner set.
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            char prefix[32];
            temporaryFilePrefix(prefix, sizeof prefix);
            if (!startInterruptCleanup(prefix)) ::_exit(90);
            cleanUpForOutput(path("old").c_str());
            cleanUpForOutput(path("link").c_str());
            for (const std::string& name : {path(std::string(prefix) + "a"), path("elsewhere/" + std::string(prefix) + "b"),
                                            path(".zktmp-1-not-mine"), path("other")})
                put(name, "x");
            ::kill(::getpid(), sig);
            ::sleep(60);
            ::_exit(91);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        // Only this child's temporary files went; the old files are as they were.
        int left = 0;
        for (const std::string& folder : {dir_, path("elsewhere")}) {
            const std::string mine = ".zktmp-" + std::to_string(child) + "-";
            for (const auto& name : {"a", "b"})
                left += ::access((folder + "/" + mine + name).c_str(), F_OK) == 0;
        }
        EXPECT_EQ(left, 0);
        EXPECT_EQ(contents(path(".zktmp-1-not-mine")), "x");
        EXPECT_EQ(contents(path("other")), "x");
        EXPECT_EQ(contents(path("old")), "old bytes");
        EXPECT_EQ(contents(path("elsewhere/target")), "target bytes");
    }
}

// A signal the process ignores when the watch starts (as nohup ignores
// SIGHUP) stays ignored; the others still end it and clean up.
TEST_F(InterruptCleanup, AnIgnoredSignalStaysIgnored)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const int s : {SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
        ::signal(SIGHUP, SIG_IGN);
        char prefix[32];
        temporaryFilePrefix(prefix, sizeof prefix);
        if (!startInterruptCleanup(prefix)) ::_exit(90);
        cleanUpForOutput(path("out").c_str());
        put(path(std::string(prefix) + "a"), "x");
        ::kill(::getpid(), SIGHUP);
        ::sleep(1); // a watched SIGHUP would end the process here
        put(path("survived"), "x");
        ::kill(::getpid(), SIGTERM);
        ::sleep(60);
        ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(contents(path("survived")), "x");
    EXPECT_NE(::access((dir_ + "/.zktmp-" + std::to_string(child) + "-a").c_str(), F_OK), 0);
}

} // namespace

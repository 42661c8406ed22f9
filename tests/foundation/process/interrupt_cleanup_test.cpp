// The interrupt watch, in a program of its own: a signal removes the
// temporary files from every folder one was made in (also the folder a
// symbolic link leads to, and a folder whose path ends another's) and
// nothing else (not those of a process whose id starts with this one's),
// also those made while it cleans up; a child forked meanwhile does not hold
// it up; what the program printed is written out, the interrupt is said as
// it went, and the program ends by the signal. The gate carries the name
// every copy of the library looks for. A maker that cannot look for
// the gate fails.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/foundation/temp_dir.h"
#include "tests/program_run.h"
#include "tests/sanitized.h"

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

    // What the open files of the program `pid` lead to that are anonymous
    // files ("/memfd:NAME (deleted)").
    static std::vector<std::string> anonymousFilesOf(pid_t pid)
    {
        std::vector<std::string> out;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds)) {
            std::error_code failed;
            const std::string target = std::filesystem::read_symlink(e.path(), failed).string();
            if (!failed && target.rfind("/memfd:", 0) == 0) out.push_back(target);
        }
        return out;
    }
};

TEST_F(InterruptCleanup, SignalRemovesTheTemporaryFilesAndEndsTheProgramByTheSignal)
{
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0777), 0);
    // A folder whose full path ends in this folder's full path, recorded
    // first: this folder's record is a separate one.
    char* real = ::realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string nested = dir_ + real;
    ::free(real);
    ASSERT_TRUE(std::filesystem::create_directories(nested));
    put(path(".zktmp-1-not-mine"), "x");
    put(path("other"), "x");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        put(path("old"), "old bytes");
        put(path("elsewhere/target"), "target bytes");
        ::unlink(path("link").c_str());
        ASSERT_EQ(::symlink(path("elsewhere/target").c_str(), path("link").c_str()), 0);
        program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, nested + "/deep", path("old"), path("link")},
                                    path("printed"));
        ASSERT_TRUE(helper.waitForTemporaryFile(path("elsewhere")));
        ASSERT_TRUE(helper.waitForTemporaryFile(dir_));
        // Every copy of the library in the process (a plug-in's too, built
        // apart) finds the gate by this name, its id ended by the dash.
        const std::regex gateName("/memfd:zelk-temporary-files-" + std::to_string(helper.pid()) +
                                  "-[0-9a-f]+ \\(deleted\\)");
        const std::vector<std::string> anonymous = anonymousFilesOf(helper.pid());
        EXPECT_EQ(std::count_if(anonymous.begin(), anonymous.end(),
                                [&](const std::string& name) { return std::regex_match(name, gateName); }),
                  1)
            << ::testing::PrintToString(anonymous);
        // A file of a process whose id starts with the helper's.
        const std::string longerId = path(".zktmp-" + std::to_string(helper.pid()) + "7-not-mine");
        put(longerId, "x");
        helper.send(sig);
        const program_run::Ended e = helper.wait();
        EXPECT_EQ(e.signal, sig) << e.status << " " << e.output;
        EXPECT_EQ(e.output.rfind("started\n", 0), 0u) << e.output;
        EXPECT_NE(e.output.find("interrupted by SIG"), std::string::npos) << e.output;
        EXPECT_NE(e.output.find("the temporary files were removed and the old output kept"), std::string::npos)
            << e.output;
        EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_) + temporaryFilesOf(helper.pid(), path("elsewhere")) +
                      temporaryFilesOf(helper.pid(), nested),
                  0);
        EXPECT_EQ(contents(path(".zktmp-1-not-mine")), "x");
        EXPECT_EQ(contents(longerId), "x");
        EXPECT_EQ(contents(path("other")), "x");
        EXPECT_EQ(contents(path("old")), "old bytes");
        EXPECT_EQ(contents(path("elsewhere/target")), "target bytes");
        ::unlink(longerId.c_str());
    }
}

// A child forked without exec while the gate was passed lives on; the
// clean-up does not wait for it.
TEST_F(InterruptCleanup, AForkedChildDoesNotHoldTheCleanUp)
{
    program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, "--fork", "--ready", path("ready"), path("out")},
                                path("printed"));
    ASSERT_TRUE(helper.waitForFile(path("ready")));
    helper.send(SIGINT);
    const program_run::Ended e = helper.wait(std::chrono::seconds(30));
    EXPECT_EQ(e.signal, SIGINT) << e.status << " " << e.output;
    EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
}

// An interrupt before any temporary file was made says so.
TEST_F(InterruptCleanup, AnInterruptBeforeAnyTemporaryFileSaysNoneWasWritten)
{
    program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, "--ready", path("ready")}, path("printed"));
    ASSERT_TRUE(helper.waitForFile(path("ready")));
    helper.send(SIGTERM);
    const program_run::Ended e = helper.wait();
    EXPECT_EQ(e.signal, SIGTERM) << e.status << " " << e.output;
    EXPECT_NE(e.output.find("interrupted by SIGTERM: no temporary file was being written\n"), std::string::npos)
        << e.output;
    EXPECT_EQ(e.output.find("removed"), std::string::npos) << e.output;
}

// Memory that runs out never aborts the interrupt: gone when the signal
// comes, it leaves the clean-up short and says so; gone only once the
// clean-up has finished (from the watch's flush of stdout on), it changes
// nothing of it: the temporary file is removed and the message is whole.
// Either way the program ends by the signal.
TEST_F(InterruptCleanup, MemoryThatRunsOutIsSaidAndTheProgramEndsByTheSignal)
{
    const struct {
        const char* option;
        const char* said;  // after "started\n"
        bool removed;      // the temporary file
    } cases[] = {
        {"--watch-without-memory",
         "zk_interrupt_helper: interrupted by SIGTERM: out of memory during the clean-up: temporary files may stay\n",
         false},
        {"--memory-gone-after-cleanup",
         "zk_interrupt_helper: interrupted by SIGTERM: the temporary file was removed and the old output kept\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        ::unlink(path("ready").c_str());
        program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, c.option, "--ready", path("ready"), path("out")},
                                    path("printed"));
        ASSERT_TRUE(helper.waitForFile(path("ready")));
        helper.send(SIGTERM);
        const program_run::Ended e = helper.wait();
        EXPECT_EQ(e.signal, SIGTERM) << e.status << " " << e.output;
        EXPECT_EQ(e.output, std::string("started\n") + c.said);
        if (c.removed) {
            EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
        }
    }
}

// A signal that comes as the program ends, whatever exit code its run
// earned: taken by the watch before the end (the end waits for the watch to
// end the program), pending when the end begins, or sent once the watch has
// ended (taken on the ending thread): the program says it was interrupted,
// after what it printed, and ends by the signal, never by its exit.
TEST_F(InterruptCleanup, ASignalAsTheProgramEndsEndsItByTheSignal)
{
    const std::string asTheRunEnded = "as the run ended: the run was finished first, and would have ended with exit "
                                      "code ";
    const struct {
        const char* what;
        std::vector<std::string> options;
        bool output;  // a temporary file made, to be removed by the watch
        int signal;
        std::vector<std::string> said;  // one of these
    } cases[] = {
        {"after the end", {"--end", "0", "--signal-after-end", std::to_string(SIGTERM)}, false, SIGTERM,
         {"interrupted by SIGTERM " + asTheRunEnded + "0\n"}},
        {"after the end of a failed run", {"--end", "1", "--signal-after-end", std::to_string(SIGINT)}, false, SIGINT,
         {"interrupted by SIGINT " + asTheRunEnded + "1\n"}},
        {"taken by the watch", {"--end", "0", "--signal-before-end", std::to_string(SIGTERM)}, true, SIGTERM,
         {"interrupted by SIGTERM: the temporary file was removed and the old output kept\n"}},
        {"pending", {"--end", "2", "--signal-before-end", std::to_string(SIGHUP)}, false, SIGHUP,
         {"interrupted by SIGHUP: no temporary file was being written\n",
          "interrupted by SIGHUP " + asTheRunEnded + "2\n"}},
    };
    for (const auto& c : cases) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            ::unlink(path("ready").c_str());
            std::vector<std::string> argv = {ZK_INTERRUPT_HELPER_PATH};
            if (threads > 1)
                for (const std::string& a : {std::string("--idle-threads"), std::to_string(threads - 1)})
                    argv.push_back(a);
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            argv.push_back("--ready");
            argv.push_back(path("ready"));
            if (c.output) argv.push_back(path("out"));
            program_run::Started helper(argv, path("printed"));
            const program_run::Ended e = helper.wait();
            EXPECT_EQ(e.signal, c.signal) << e.status << " " << e.output;
            EXPECT_EQ(e.output.rfind("started\n", 0), 0u) << e.output;
            EXPECT_TRUE(std::any_of(c.said.begin(), c.said.end(),
                                    [&](const std::string& s) {
                                        return e.output.find("zk_interrupt_helper: " + s) != std::string::npos;
                                    }))
                << e.output;
            EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
        }
    }
}

// What became of the temporary file is said: removed (one, in the
// singular); not removed, naming it, its name made printable (here a folder
// under a temporary file's name); or not looked for, when its folder cannot
// be looked in (here the folder moved away and a file put in its place):
// never "removed" for a file that stays.
TEST_F(InterruptCleanup, WhatBecameOfTheTemporaryFileIsSaid)
{
    enum class Case { Removed, NotRemoved, NotLookedFor };
    for (const Case c : {Case::Removed, Case::NotRemoved, Case::NotLookedFor}) {
        SCOPED_TRACE(int(c));
        ASSERT_TRUE(std::filesystem::create_directories(path("out")));
        put(path("out/old"), "old bytes");
        program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, path("out/old")}, path("printed"));
        ASSERT_TRUE(helper.waitForTemporaryFile(path("out")));
        const std::string odd = path("out/.zktmp-" + std::to_string(helper.pid()) + "-\x1b]0;title\x07");
        if (c == Case::NotRemoved) {
            ASSERT_EQ(::mkdir(odd.c_str(), 0777), 0);
        }
        if (c == Case::NotLookedFor) {
            ASSERT_EQ(::rename(path("out").c_str(), path("moved").c_str()), 0);
            put(path("out"), "a file");
        }
        helper.send(SIGTERM);
        const program_run::Ended e = helper.wait();
        EXPECT_EQ(e.signal, SIGTERM) << e.status << " " << e.output;
        const std::string said = c == Case::Removed ? "interrupted by SIGTERM: the temporary file was removed and the "
                                                      "old output kept\n"
                                 : c == Case::NotRemoved ? "title\\x07 could not be removed (Is a directory); the old "
                                                           "output kept\n"
                                                         : "out could not be looked for (Not a directory); the old "
                                                           "output kept\n";
        EXPECT_NE(e.output.find(said), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find('\x1b'), std::string::npos) << e.output;
        std::filesystem::remove_all(path("out"));
        std::filesystem::remove_all(path("moved"));
    }
}

// Where the process's open files cannot be listed, nobody can tell whether
// the gate exists: the maker fails with the system's reason (no file could
// be made that the clean-up does not know of).
TEST_F(InterruptCleanup, AMakerThatCannotLookForTheGateFails)
{
    const program_run::ProgramRun r =
        program_run::run(ZK_INTERRUPT_HELPER_PATH, "--pass-without-descriptors " + dir_);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("pass error " + std::to_string(EMFILE) + "\n"), std::string::npos) << r.output;
}

// Threads that keep making temporary files while the clean-up runs (the
// signal sent once both have made one): none of their files outlives the
// program, however the timing falls; also when the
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
            std::vector<std::string> argv = {ZK_INTERRUPT_HELPER_PATH, "--churn", "--ready", path("ready")};
            argv.insert(argv.end(), m.maker.begin(), m.maker.end());
            argv.push_back(path("out"));
            ::unlink(path("ready").c_str());
            program_run::Started helper(argv, path("printed"));
            ASSERT_TRUE(helper.waitForFile(path("ready")));
            helper.send(SIGINT);
            const program_run::Ended e = helper.wait();
            EXPECT_EQ(e.signal, SIGINT) << e.status << " " << e.output;
            ASSERT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
        }
    }
}

// A signal the process ignores when the watch starts (as nohup ignores
// SIGHUP) stays ignored; the others still end it and clean up. SIGTERM
// follows SIGHUP at once: a SIGHUP that acted would come first either way
// (a watch takes the lower signal first, and the default action ends the
// process as it is sent), so the end tells, whatever the timing.
TEST_F(InterruptCleanup, AnIgnoredSignalStaysIgnored)
{
    program_run::Started helper({ZK_INTERRUPT_HELPER_PATH, "--ignore-hup", path("out")}, path("printed"));
    ASSERT_TRUE(helper.waitForTemporaryFile(dir_));
    helper.send(SIGHUP);
    helper.send(SIGTERM);
    const program_run::Ended e = helper.wait();
    EXPECT_EQ(e.signal, SIGTERM) << e.status << " " << e.output;
    EXPECT_NE(e.output.find("interrupted by SIGTERM"), std::string::npos) << e.output;
    EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
}

} // namespace

// An input that is cut shorter while it is mapped: the read past its new end
// ends the program with the input's name and exit code 1, after the
// interrupt's clean-up when the watch runs (and without it, in the handler,
// when only the catch runs); the old output kept, no temporary file left. A
// fault in a mapping nobody recorded, and a SIGBUS sent by another program,
// still end the program by the signal (a crash, its temporary file left).
// A read that fails without a fault (a cut inside the last page mapped
// reads as zeros) asks whether the file changed: the same end when it is
// shorter, another file or gone, and none while it is as mapped (the helper
// asks once before it is ready).
TEST_F(InterruptCleanup, AMappedInputCutShorterIsSaidAndFailsTheRun)
{
    enum How { Cut, CutInLastPage, Replace, Remove, Send };
    const struct {
        const char* what;
        std::vector<std::string> options;
        How how;     // what the test does to the input once the helper is ready
        int signal;  // the end by a signal, or 0 for exit code 1
        const char* said;
    } cases[] = {
        {"watch", {}, Cut, 0, "changed while it was read: the temporary file was removed and the old output kept\n"},
        {"catch alone", {"--no-watch"}, Cut, 0, "changed while it was read\n"},
        {"unrecorded mapping", {"--unrecorded"}, Cut, SIGBUS, ""},
        {"sent", {}, Send, SIGBUS, ""},
        {"asked, cut in its last page", {"--ask"}, CutInLastPage, 0,
         "changed while it was read: the temporary file was removed and the old output kept\n"},
        {"asked, catch alone", {"--no-watch", "--ask"}, CutInLastPage, 0, "changed while it was read\n"},
        {"asked, another file in its place", {"--ask"}, Replace, 0,
         "changed while it was read: the temporary file was removed and the old output kept\n"},
        {"asked, removed", {"--ask"}, Remove, 0,
         "changed while it was read: the temporary file was removed and the old output kept\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = path("in \x1b name.abc");
        put(input, std::string(64 * 1024, 'x'));
        put(path("old"), "old bytes");
        ::unlink(path("ready").c_str());
        std::vector<std::string> argv = {ZK_INTERRUPT_HELPER_PATH};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        for (const std::string& a : {std::string("--mapped"), input, std::string("--ready"), path("ready")})
            argv.push_back(a);
        if (c.options.empty() || c.options[0] != "--no-watch") argv.push_back(path("old"));
        program_run::Started helper(argv, path("printed"));
        ASSERT_TRUE(helper.waitForFile(path("ready")));
        switch (c.how) {
        case Cut: ASSERT_EQ(::truncate(input.c_str(), 1000), 0); break;
        case CutInLastPage: ASSERT_EQ(::truncate(input.c_str(), 64 * 1024 - 100), 0); break;
        case Replace:
            put(path("other"), std::string(64 * 1024, 'x'));
            ASSERT_EQ(::rename(path("other").c_str(), input.c_str()), 0);
            break;
        case Remove: ASSERT_EQ(::unlink(input.c_str()), 0); break;
        case Send: helper.send(SIGBUS); break;
        }
        const program_run::Ended e = helper.wait();
#ifdef ZK_SANITIZED
        // The sanitizer's own handler takes the crash: its report, exit 1.
        if (c.signal != 0 && e.output.find("Sanitizer:DEADLYSIGNAL") != std::string::npos) continue;
#endif
        EXPECT_EQ(e.signal, c.signal) << e.status << " " << e.output;
        if (c.signal == 0) {
            EXPECT_EQ(e.status, 1) << e.output;
            EXPECT_NE(e.output.find("interrupt_helper: " + dir_ + "/in \\x1b name.abc " + c.said), std::string::npos)
                << e.output;
        } else {
            EXPECT_EQ(e.output.find("changed while"), std::string::npos) << e.output;
        }
        EXPECT_EQ(e.output.find("read "), std::string::npos) << e.output;
        EXPECT_EQ(e.output.find("returned"), std::string::npos) << e.output;
        if (c.signal == 0) {
            EXPECT_EQ(temporaryFilesOf(helper.pid(), dir_), 0);
        }
        EXPECT_EQ(contents(path("old")), "old bytes");
        // A crash leaves its temporary file, as before.
        for (const auto& f : std::filesystem::directory_iterator(dir_))
            if (f.path().filename().string().rfind(".zktmp-", 0) == 0) std::filesystem::remove(f.path());
    }
}

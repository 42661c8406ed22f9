// Runs a program with a shell command line and keeps its output (stdout and
// stderr together) and exit code, for end-to-end tests of the tools; runs
// one and signals it while it writes; and the fixture those tests share.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/temp_dir.h"

namespace program_run {

struct ProgramRun {
    int status = -1;      // exit code; -1 when the program did not exit normally
    std::string output;   // stdout and stderr
};

// `program` is run with `args` appended as they are (the caller quotes them).
inline ProgramRun run(const std::string& program, const std::string& args)
{
    ProgramRun r;
    const std::string cmd = program + " " + args + " 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool has(const ProgramRun& r, const std::string& text) { return r.output.find(text) != std::string::npos; }

// Runs `argv` (output thrown away, the signals' default actions) and sends
// it `sig` as soon as a temporary file (".zktmp-*") shows in `folder`. The
// program's exit code, -1 when it did not exit normally, or -2 when it ended
// before any temporary file showed (the test then needs a longer write).
inline int signalWhileWriting(const std::vector<std::string>& argv, const std::string& folder, int sig)
{
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
        if (std::FILE* null = std::freopen("/dev/null", "w", stdout)) (void)null;
        if (std::FILE* null = std::freopen("/dev/null", "w", stderr)) (void)null;
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, WNOHANG) == child) return -2;
        bool seen = false;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().rfind(".zktmp-", 0) == 0) seen = true;
        if (seen) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, sig);
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program's end-to-end test: a fresh folder `dir` for each test, removed
// with everything in it afterwards.
class ProgramTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        dir = dir_;
    }

    std::string dir;
};

} // namespace program_run

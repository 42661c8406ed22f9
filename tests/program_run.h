// Runs a program with a shell command line and keeps its output (stdout and
// stderr together) and exit code, for end-to-end tests of the tools; starts
// one to signal it while it writes; and the fixture those tests share.
#pragma once

#include <fcntl.h>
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

// True when the output holds a control character other than the line end
// (ESC, BEL, ...) or DEL: bytes that speak to a terminal.
inline bool hasRawControl(const std::string& output)
{
    for (const char c : output)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return true;
    return false;
}

// How a program that was signalled ended, and what it printed.
struct Ended {
    int status = -1;    // exit code; -1 when the program did not exit normally
    int signal = 0;     // the signal that ended it, 0 when it exited
    std::string output; // stdout and stderr
};

// A program started with `argv` (the signals' default actions), its stdout
// and stderr going to the file `outputFile`. Only calls that are safe in a
// child of a process with threads run between the fork and the exec.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::string& outputFile) : outputFile_(outputFile)
    {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started()
    {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Waits until a temporary file (".zktmp-*") shows in `folder`; false when
    // the program ended first (the test then needs a longer write) or none
    // showed within `limit`.
    bool waitForTemporaryFile(const std::string& folder, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!running() || std::chrono::steady_clock::now() > deadline) return false;
            for (const auto& e : std::filesystem::directory_iterator(folder))
                if (e.path().filename().string().rfind(".zktmp-", 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    void send(int sig) { ::kill(pid_, sig); }

    // True while the program has not ended.
    bool running()
    {
        if (ended_) return false;
        if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
        ended_ = true;
        return false;
    }

    // Waits for the program's end; one still running after `limit` is ended
    // by SIGKILL (a hang then fails the test instead of holding it up).
    Ended wait(std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!ended_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        ended_ = true;
        Ended e;
        e.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        e.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
        if (std::FILE* f = std::fopen(outputFile_.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) e.output.append(buf, n);
            std::fclose(f);
        }
        return e;
    }

private:
    std::string outputFile_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// Runs `argv` and sends it `sig` as soon as a temporary file (".zktmp-*")
// shows in `folder`; its output goes to `outputFile`. `early` is set when
// the program ended before any temporary file showed.
inline Ended signalWhileWriting(const std::vector<std::string>& argv, const std::string& folder, int sig,
                                const std::string& outputFile, bool& early)
{
    Started program(argv, outputFile);
    early = !program.waitForTemporaryFile(folder);
    if (!early) program.send(sig);
    return program.wait();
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

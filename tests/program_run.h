// Runs a program with a shell command line and keeps its output (stdout and
// stderr together) and exit code, for end-to-end tests of the tools; starts
// one to signal it while it writes (held in its write by a preloaded test
// library, so the signal comes during the write at any load); and the
// fixture those tests share.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    std::string output; // stdout and stderr (those of them going to the output file)
};

// What a Started program gets as its stdout and stderr, besides the output
// file: a descriptor of this process handed on as the stream (kept here; a
// full device, a pipe whose reader is gone, a file of its own), or the
// stream closed.
struct Streams {
    static constexpr int kOutputFile = -2, kClosed = -1;
    int out = kOutputFile;
    int err = kOutputFile;
    bool ignorePipe = false;  // SIGPIPE ignored, as the program is started
};

// A program started with `argv` (the signals' default actions), its stdout
// and stderr going to the file `outputFile` (or as `streams` says), with
// this process's environment and the variables `env` ("NAME=VALUE", in
// place of any of the same name). Only calls that are safe in a child of a
// process with threads run between the fork and the exec.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::string& outputFile,
            const std::vector<std::string>& env = {}, const Streams& streams = Streams())
        : outputFile_(outputFile)
    {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> vars;
        for (char** v = environ; *v; ++v) {
            bool replaced = false;
            for (const std::string& e : env)
                replaced = replaced || std::strncmp(*v, e.c_str(), e.find('=') + 1) == 0;
            if (!replaced) vars.push_back(*v);
        }
        for (const std::string& e : env) vars.push_back(const_cast<char*>(e.c_str()));
        vars.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
            if (streams.ignorePipe) ::signal(SIGPIPE, SIG_IGN);
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0) ::_exit(126);
            const int given[] = {streams.out, streams.err};
            for (const int fd : {1, 2}) {
                const int from = given[fd - 1] == Streams::kOutputFile ? out : given[fd - 1];
                if (from == Streams::kClosed ? ::close(fd) < 0 && errno != EBADF : ::dup2(from, fd) < 0)
                    ::_exit(126);
            }
            ::execve(args[0], args.data(), vars.data());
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

    // Waits until a temporary file (".zktmp-*") shows in `folder`, for a
    // program that keeps its temporary files until it is signalled (a test's
    // helper; a writing program only when it is held in its write, see
    // holdingWrites); false when the program ended first, or none showed
    // within `limit` (a hung run).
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

    // Waits until `file` exists (a state that lasts once reached, such as
    // the file holdingWrites makes); false when the program ended first, or
    // it did not show within `limit` (a hung run).
    bool waitForFile(const std::string& file, std::chrono::seconds limit = std::chrono::seconds(300))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::access(file.c_str(), F_OK) != 0) {
            // Looked for once more after the end: the program may have made
            // it just before it ended.
            if (!running()) return ::access(file.c_str(), F_OK) == 0;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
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

// The sanitizer runtime this test program runs with (AddressSanitizer's or
// ThreadSanitizer's, which must come first among the libraries of a program
// built alike), or an empty text.
inline std::string sanitizerRuntime()
{
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            const char* name = info->dlpi_name ? info->dlpi_name : "";
            const char* slash = std::strrchr(name, '/');
            const char* last = slash ? slash + 1 : name;
            if (std::strncmp(last, "libasan.so", 10) != 0 && std::strncmp(last, "libtsan.so", 10) != 0) return 0;
            *static_cast<std::string*>(out) = name;
            return 1;
        },
        &found);
    return found;
}

// The variables (for Started) that hold a program in its first write to a
// temporary file (".zktmp-*") until it ends: `library` (the held-writes
// test library, tests/mudbox_exporter/held_writes/) preloaded, after the
// sanitizer's runtime in a sanitized build, and the file `said` made once
// the write is under way (removed here first).
inline std::vector<std::string> holdingWrites(const std::string& library, const std::string& said)
{
    ::unlink(said.c_str());
    const std::string runtime = sanitizerRuntime();
    return {"LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + library, "ZK_HOLD_WRITES_TO=.zktmp-",
            "ZK_HOLD_WRITES_SAY=" + said};
}

// Runs `argv` held in its first write to a temporary file (holdingWrites,
// through `library`; the file that says so made in `folder`) and sends it
// `sig` once that write is under way; its output goes to `outputFile`.
// `early` is set when the program ended without such a write.
inline Ended signalWhileWriting(const std::vector<std::string>& argv, const std::string& library,
                                const std::string& folder, int sig, const std::string& outputFile, bool& early)
{
    const std::string said = folder + "/write-held";
    Started program(argv, outputFile, holdingWrites(library, said));
    early = !program.waitForFile(said);
    if (!early) program.send(sig);
    const Ended e = program.wait();
    ::unlink(said.c_str());
    return e;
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

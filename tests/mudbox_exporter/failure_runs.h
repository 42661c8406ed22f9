// Runs of the programs with the test library of failing_allocations/
// preloaded, for the sweeps of failures (memory running out, reads that
// fail): a run with exactly its environment, how it ended and what it
// printed; what a run without failures counted; the inputs the sweeps make
// as OBJ text; and the sweep itself, which runs a program once for each
// failure point and reports every run that breaks its promise with the
// variables that replay it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/replaced_files.h"

namespace failure_runs {

// How a run ended.
struct Outcome {
    int status = -1;     // exit code; -1 when it did not exit
    int signal = 0;      // the signal that ended it
    bool hung = false;   // still running at the time limit (then killed)
    std::string output;  // stdout and stderr (stdout alone with an errorFile)
    std::string errors;  // stderr, with an errorFile
};

// Runs argv with exactly the environment `env` (no other variable), its
// stdout and stderr going to `outputFile` (stderr to `errorFile` when one is
// given); a run still going after `limit` is killed.
inline Outcome runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& outputFile, std::chrono::seconds limit, const std::string& errorFile = "")
{
    std::vector<char*> args, vars;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    Outcome o;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err =
            errorFile.empty() ? out : ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    if (pid < 0) return o;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            o.hung = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !o.hung) o.signal = WTERMSIG(status);
    o.output = replaced_files::readBytes(outputFile);
    if (!errorFile.empty()) o.errors = replaced_files::readBytes(errorFile);
    return o;
}

// What a run without failures counted: its allocations, the runs of them
// made inside spared libraries, and its reads of regular files.
struct Count {
    long total = 0;
    std::vector<std::pair<long, long>> spared;  // first and last of each run
    long reads = 0;

    // The allocation that is the `k`-th (from 1) outside the spared runs.
    long outsideSpared(long k) const
    {
        long n = k;
        for (const auto& run : spared)
            if (run.first <= n) n += run.second - run.first + 1;
        return n;
    }
    long outsideTotal() const
    {
        long n = total;
        for (const auto& run : spared) n -= run.second - run.first + 1;
        return n;
    }
};

// The environment of every run of a sweep, the same whatever is asked: the
// library at `library` preloaded, `threads` threads, `extra` variables, and
// with `countFile` not empty the count written there.
inline std::vector<std::string> sweepEnvironment(const char* library, int threads, const std::string& countFile,
                                                 const std::vector<std::string>& extra = {})
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                    "ZELK_NUM_THREADS=" + std::to_string(threads)};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    env.push_back(std::string("LD_PRELOAD=") + library);
    env.insert(env.end(), extra.begin(), extra.end());
    if (!countFile.empty()) env.push_back("ZK_COUNT_ALLOCATIONS=" + countFile);
    return env;
}

inline bool readCount(const std::string& file, Count& c)
{
    std::ifstream in(file);
    std::string word;
    while (in >> word) {
        if (word == "spared") {
            std::pair<long, long> run;
            in >> run.first >> run.second;
            c.spared.push_back(run);
        } else if (word == "reads") {
            in >> c.reads;
        } else if (word == "count") {
            long spared = 0;
            in >> c.total >> spared;
            return c.total > 0;
        }
    }
    return false;
}

// A one-quad object for each of `count` cells of a 20-wide field.
inline std::string manyQuadsObj(int count)
{
    std::ostringstream obj;
    for (int i = 0; i < count; ++i) {
        const int x = 2 * (i % 20), y = 2 * (i / 20);
        obj << "o q" << i << "\n";
        obj << "v " << x << " " << y << " 0\nv " << x + 1 << " " << y << " 0\nv " << x + 1 << " " << y + 1
            << " 0\nv " << x << " " << y + 1 << " 0\n";
        obj << "f " << 4 * i + 1 << " " << 4 * i + 2 << " " << 4 * i + 3 << " " << 4 * i + 4 << "\n";
    }
    return obj.str();
}

// An n x n grid of quads with a little relief, its heights of `kinds`
// different values (more kinds: data that compresses less).
inline std::string gridObj(int n, int kinds = 3)
{
    std::ostringstream obj;
    obj << "o grid\n";
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) obj << "v " << i << " " << j << " " << 0.1 * ((i * j) % kinds) << "\n";
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i + 1;
            obj << "f " << a << " " << a + 1 << " " << a + n + 2 << " " << a + n + 1 << "\n";
        }
    return obj.str();
}

// What broke the promise of a run that ended as `o`, or an empty text.
using Judge = std::function<std::string(const Outcome&)>;

// Runs `argv` once for each point, with `env` and the point's variables
// (those that choose the failure), `prepare` run before each; a run that
// hangs or ends by a signal, that `judge` finds at fault, or that leaves a
// temporary file in `folder`, is reported with `env`'s variables named in
// `replay` and the point's (what replays it) and the end of its output. Stops
// after a few reports.
inline void sweepPoints(const std::string& name, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const std::vector<std::string>& replay,
                        const std::vector<std::vector<std::string>>& points, const std::function<void()>& prepare,
                        const Judge& judge, const std::string& folder, const std::string& log)
{
    const auto limit = std::chrono::seconds(60);
    int failures = 0;
    for (const std::vector<std::string>& point : points) {
        prepare();
        std::vector<std::string> vars = env;
        vars.insert(vars.end(), point.begin(), point.end());
        const Outcome o = runWith(argv, vars, log, limit);
        std::string broken;
        if (o.hung)
            broken = "still running after " + std::to_string(limit.count()) + " s";
        else if (o.signal)
            broken = "ended by signal " + std::to_string(o.signal);
        else
            broken = judge(o);
        if (broken.empty() && replaced_files::temporaryFiles(folder) > 0) broken = "a temporary file left";
        if (!broken.empty()) {
            ++failures;
            std::string how;
            for (const std::string& v : env)
                for (const std::string& r : replay)
                    if (v.rfind(r + "=", 0) == 0) how += v + " ";
            for (const std::string& v : point) how += v + " ";
            ADD_FAILURE() << name << ", " << how << ": " << broken << "\n"
                          << o.output.substr(o.output.size() > 2000 ? o.output.size() - 2000 : 0);
        }
        // Each run starts clean.
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().rfind(".zktmp-", 0) == 0) std::filesystem::remove(e.path());
        if (failures >= 8) break;  // enough to go on
    }
}

}  // namespace failure_runs

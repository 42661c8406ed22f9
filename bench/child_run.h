// One program run as a child process, for benchmarks that set a whole run's
// time and peak memory against a floor: the wall time from start to exit and
// the child's own peak resident set (wait4), which a run inside the
// benchmark's process could not tell apart from the benchmark's own.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace child_run {

struct Result {
    bool ok = false;        // exited with status 0
    double seconds = 0;     // wall time from fork to exit
    long peakKb = 0;        // the child's peak resident set, in KB
};

// Runs argv[0] (a path) with the arguments given, its output thrown away;
// on the processors of `cpus` when given (as taskset would), else on those
// of this process.
inline Result run(const std::vector<std::string>& argv, const cpu_set_t* cpus = nullptr)
{
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Result r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(126);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage use{};
    if (wait4(pid, &status, 0, &use) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakKb = use.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The processors this process may run on, and the first of them alone.
inline cpu_set_t allProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_SET(0, &set);
    return set;
}

inline cpu_set_t firstProcessor()
{
    const cpu_set_t all = allProcessors();
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    return one;
}

// This program's own path, to run itself as the child.
inline std::string selfPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace child_run

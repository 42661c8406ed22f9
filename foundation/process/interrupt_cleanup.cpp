// The interrupt watch: a thread in sigwait for SIGINT, SIGTERM and SIGHUP
// that removes this process's temporary files from the folders its
// temporary-file gate recorded and ends it by the signal. The work runs on
// an ordinary thread, not in a signal handler, so it may lock, list folders
// and allocate.
#include "foundation/process/interrupt_cleanup.h"

#include "foundation/os/output_files.h"
#include "foundation/os/temporary_file_gate.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Watch {
    std::mutex lock;
    std::string prefix;
    int gate = -1;  // the temporary-file gate, open until the process ends
    bool started = false;
};

// Made once and never destroyed: the watching thread may still use it while
// the process ends.
Watch& watch()
{
    static Watch* w = new Watch;
    return *w;
}

// SIGINT, SIGTERM and SIGHUP, less those the process ignores (nohup ignores
// SIGHUP): a blocked signal is kept for sigwait even when it is ignored, so
// watching it would end a process that asked not to be ended by it.
sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

// Shuts the gate (no temporary file is made in this process from then on)
// and removes the temporary files of every folder one was made in.
void removeTemporaries(Watch& w)
{
    std::string prefix;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        prefix = w.prefix;
    }
    bool held = false;
    const std::vector<std::string> folders = shutTemporaryFileGate(w.gate, held);
    if (prefix.empty()) return;
    for (const std::string& folder : folders) {
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        while (const dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
}

// Writes out what stdout holds, unless another thread keeps it locked (it may
// be stopped inside a write that never ends): a few tries, then it is left.
void flushStdout()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::ftrylockfile(stdout) == 0) {
            ::fflush_unlocked(stdout);
            ::funlockfile(stdout);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// Says on stderr, in one write that takes no lock of stderr's, why the
// program ends.
void sayInterrupted(int sig)
{
    char text[256];
    const int n = std::snprintf(text, sizeof text,
                                "%s: interrupted by %s: the temporary file was removed and the old output kept\n",
                                program_invocation_short_name, signalName(sig));
    if (n > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, std::min(size_t(n), sizeof text - 1));
        (void)written;
    }
}

void waitForSignals(sigset_t set)
{
    // A flush into a pipe nobody reads fails here instead of ending the
    // process by SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    removeTemporaries(watch());
    flushStdout();
    sayInterrupted(sig);
    // Ends by the signal itself: its default action, unblocked on this thread.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

} // namespace

bool startInterruptCleanup(const char* temporaryPrefix)
{
    Watch& w = watch();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        char own[32];
        temporaryFilePrefix(own, sizeof own);
        w.prefix = temporaryPrefix ? temporaryPrefix : own;
        if (w.started) return true;
    }
    // Another copy of the library in this process runs the watch.
    if (temporaryFileGateExists()) return true;
    const int gate = makeTemporaryFileGate();
    if (gate < 0) return false;
    ::signal(SIGXFSZ, SIG_IGN);
    const sigset_t set = watchedSignals();
    sigset_t old;
    if (::pthread_sigmask(SIG_BLOCK, &set, &old) != 0) {
        ::close(gate);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.gate = gate;
    }
    try {
        std::thread(waitForSignals, set).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        std::lock_guard<std::mutex> hold(w.lock);
        w.gate = -1;
        ::close(gate);
        return false;
    }
    std::lock_guard<std::mutex> hold(w.lock);
    w.started = true;
    return true;
}

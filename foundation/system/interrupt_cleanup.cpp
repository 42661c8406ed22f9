// The interrupt watch: a thread in sigwait for SIGINT, SIGTERM and SIGHUP
// that removes the registered folders' temporary files of this process and
// ends it. The work runs on an ordinary thread, not in a signal handler, so
// it may lock, list folders and allocate.
#include "foundation/system/interrupt_cleanup.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Watch {
    std::mutex lock;
    std::string prefix;
    std::vector<std::string> folders;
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

void removeTemporaries(Watch& w)
{
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.prefix.empty()) return;
    for (const std::string& folder : w.folders) {
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        while (const dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, w.prefix.c_str(), w.prefix.size()) == 0)
                ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
}

void waitForSignals(sigset_t set)
{
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    removeTemporaries(watch());
    ::_exit(128 + sig);
}

} // namespace

bool startInterruptCleanup(const char* temporaryPrefix)
{
    Watch& w = watch();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.prefix = temporaryPrefix ? temporaryPrefix : "";
        if (w.started) return true;
    }
    const sigset_t set = watchedSignals();
    sigset_t old;
    if (::pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return false;
    try {
        std::thread(waitForSignals, set).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    std::lock_guard<std::mutex> hold(w.lock);
    w.started = true;
    return true;
}

void cleanUpForOutput(const char* target)
{
    if (!target || !*target) return;
    std::string path = target;
    struct stat info;
    if (::lstat(target, &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* real = ::realpath(target, nullptr)) {
            path = real;
            std::free(real);
        }
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                          : path.substr(0, slash);
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    for (const std::string& f : w.folders)
        if (f == folder) return;
    w.folders.push_back(folder);
}

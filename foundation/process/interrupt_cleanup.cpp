// The interrupt watch: a thread in sigwait for SIGINT, SIGTERM and SIGHUP
// that removes this process's temporary files from the folders its
// temporary-file gate recorded and ends it by the signal. The work runs on
// an ordinary thread, not in a signal handler, so it may lock, list folders
// and allocate (its message does not: memory may be gone by then). At the
// program's end the watch is stopped (woken by a SIGBUS sent to it alone)
// and a signal is then taken by a handler on the ending thread, which only
// writes a message made beforehand and ends the process by the signal.
#include "foundation/process/interrupt_cleanup.h"

#include "foundation/os/mapped_inputs.h"
#include "foundation/os/output_files.h"
#include "foundation/os/system_handles.h"
#include "foundation/os/temporary_file_gate.h"
#include "foundation/text/printable_text.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
    TemporaryFileGate gate;  // kept until the process ends
    bool started = false;
    sigset_t signals;   // the signals watched, once started
    pthread_t thread;   // the watching thread, once started
    // The program's end (endInterruptWatch) asks the watch to stop taking
    // signals and waits until it has.
    std::mutex endLock;
    std::condition_variable stoppedChanged;
    bool ending = false, stopAsked = false, stopped = false;
};

// Made once and never destroyed: the watching thread may still use it while
// the process ends.
Watch& watch()
{
    static Watch* w = new Watch;
    return *w;
}

// Set once this copy of the library has started the watch: the program's
// end looks here, so that it makes no Watch (memory may be gone by then).
std::atomic<bool> watchStarted{false};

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

// What the clean-up did, for the message that ends the program.
struct CleanUp {
    int shut = 0;          // 0, or why the gate could not be shut
    int removed = 0;       // temporary files removed
    int failed = 0;        // temporary files that could not be removed
    int failure = 0;       // the first one's reason
    std::string failedName;  // and its full path, made printable
    bool failedFolder = false;  // the first is a folder that could not be looked in
    ReplacementsWaitedFor waited;  // the replacements under way, finished first
};

// Shuts the gate (no temporary file is made in this process from then on)
// and removes the temporary files of every folder one was made in.
CleanUp removeTemporaries(Watch& w)
{
    CleanUp done;
    std::string prefix;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        prefix = w.prefix;
    }
    std::vector<std::string> folders;
    done.shut = shutTemporaryFileGate(w.gate, folders, &done.waited);
    if (prefix.empty()) return done;
    for (const std::string& folder : folders) {
        const ListingHandle d(::opendir(folder.c_str()));
        if (!d) {
            // A folder that is gone holds no temporary file; one that cannot
            // be looked in may.
            if (errno != ENOENT && done.failed++ == 0) {
                done.failure = errno;
                done.failedName = printableText(folder);
                done.failedFolder = true;
            }
            continue;
        }
        while (const dirent* e = ::readdir(d.get())) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
            if (::unlinkat(::dirfd(d.get()), e->d_name, 0) == 0) {
                ++done.removed;
            } else if (errno != ENOENT && done.failed++ == 0) {
                done.failure = errno;
                done.failedName = printableText(folder + "/" + e->d_name);
            }
        }
    }
    return done;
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

// A message made in a buffer of its own (room for a path made printable, up
// to four bytes for each of its bytes, and the words around it; cut short
// when longer): made without allocating, so that memory that runs out once
// the clean-up is done changes nothing of it.
struct MessageText {
    char text[4 * 4096 + 1024];
    size_t used = 0;

    MessageText& operator<<(const char* part)
    {
        for (; *part && used + 1 < sizeof text; ++part) text[used++] = *part;
        return *this;
    }
    MessageText& operator<<(unsigned long long n)
    {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%llu", n);
        return *this << digits;
    }
};

// Says on stderr, in one write that takes no lock of stderr's, why the
// program ends ("interrupted by SIGINT", or a mapped input's fault) and
// what became of its temporary files. Allocates nothing.
void sayEnded(const char* why, const CleanUp& done)
{
    const char* const name = program_invocation_short_name;
    char reason[256];
    MessageText m;
    if (done.shut != 0)
        m << name << ": the making of temporary files could not be stopped for the clean-up ("
          << ::strerror_r(done.shut, reason, sizeof reason) << "): one made meanwhile may stay\n";
    // Files under way to replace their outputs when the signal came were
    // all renamed first: the output is then new, not old.
    const unsigned long long files = done.waited.files, replaced = done.waited.replaced;
    m << name << ": " << why;
    if (files == 1 && replaced == 1)
        m << " while the new file replaced the old one: the replacement was finished first, and the new file was "
             "written";
    else if (files == 1)
        m << " while the new file replaced the old one: the replacement was finished first, and the new file was "
             "not written (the replacement failed; the old file was kept)";
    else if (files > 0 && replaced == files)
        m << " while the new files replaced the old ones: the replacement was finished first, and all " << files
          << " new files were written";
    else if (files > 0)
        m << " while the new files replaced the old ones: the replacement was finished first, and " << replaced
          << " of the " << files << " new files were written (a replacement failed; the others kept their old "
                                    "content)";
    m << (files > 0 ? (done.failed > 0 || done.removed > 0 ? "; " : "") : ": ");
    const char* const kept = files > 0 ? "" : "the old output kept";
    if (done.failed > 0) {
        m << (done.failedFolder ? "the temporary files in " : "the temporary file ") << done.failedName.c_str()
          << (done.failedFolder ? " could not be looked for (" : " could not be removed (")
          << ::strerror_r(done.failure, reason, sizeof reason) << ")";
        if (done.failed > 1) m << " nor " << static_cast<unsigned long long>(done.failed - 1) << " more";
        if (files == 0) m << "; " << kept;
        m << "\n";
    } else if (done.removed > 0) {
        const bool one = done.removed == 1;
        if (files > 0)
            m << (one ? "another temporary file was removed\n" : "the other temporary files were removed\n");
        else
            m << (one ? "the temporary file was removed and " : "the temporary files were removed and ") << kept
              << "\n";
    } else {
        m << (files > 0 ? "\n" : "no temporary file was being written\n");
    }
    const ssize_t written = ::write(STDERR_FILENO, m.text, m.used);
    (void)written;
}

// Says on stderr why the program ends and `rest`, in one write, without
// allocating.
void sayWithoutMemory(const char* why, const char* rest)
{
    char text[4096 + 256];
    const int n = std::snprintf(text, sizeof text, "%s: %s%s", program_invocation_short_name, why, rest);
    if (n <= 0) return;
    const ssize_t written = ::write(STDERR_FILENO, text, std::min(size_t(n), sizeof text - 1));
    (void)written;
}

// Ends the process by the signal itself: its default action, unblocked on
// this thread.
[[noreturn]] void endBySignal(int sig)
{
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

// What a watched signal that comes as the run ends says, one text for each
// of SIGINT, SIGTERM and SIGHUP, made before it can come: the handler only
// writes it.
char endTexts[3][512];
size_t endLengths[3];

int endTextIndex(int sig)
{
    return sig == SIGINT ? 0 : sig == SIGTERM ? 1 : sig == SIGHUP ? 2 : -1;
}

// The handler of the watched signals on the thread that ends the process,
// once the watch has stopped: says so and ends by the signal. Only
// async-signal-safe calls.
void onSignalAsTheRunEnds(int sig)
{
    const int i = endTextIndex(sig);
    if (i >= 0) {
        const ssize_t written = ::write(STDERR_FILENO, endTexts[i], endLengths[i]);
        (void)written;
    }
    endBySignal(sig);
}

// The watch stopped at the program's end: it tells the ending thread, and
// from then on takes no signal (those it watched stay blocked here).
[[noreturn]] void stopWatching(Watch& w)
{
    {
        std::lock_guard<std::mutex> hold(w.endLock);
        w.stopped = true;
    }
    w.stoppedChanged.notify_all();
    for (;;) ::pause();
}

void waitForSignals(sigset_t set)
{
    // A flush into a pipe nobody reads fails here instead of ending the
    // process by SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A mapped input's fault comes here as SIGBUS (mapped_inputs.h), sent
    // to this thread alone, which starts with it blocked.
    char fault[4096] = "";
    sigaddset(&set, SIGBUS);
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    if (sig == SIGBUS && !mappedInputFaultText(fault, sizeof fault)) {
        // The program's end asks the watch to stop (sent to this thread
        // alone, it is taken before a signal pending for the process, which
        // the ending thread then takes).
        bool stop = false;
        {
            std::lock_guard<std::mutex> hold(watch().endLock);
            stop = watch().stopAsked;
        }
        if (stop) stopWatching(watch());
        // A SIGBUS sent by a program, not a fault handed over: it ends the
        // process as it would have without the watch.
        endBySignal(SIGBUS);
    }
    // Why the program ends, made without allocating: memory may have run
    // out, and the clean-up and its message must still end the process as
    // the signal asks (an exception leaving this thread would abort it).
    char why[sizeof fault + 32];
    if (sig == SIGBUS)
        std::snprintf(why, sizeof why, "%s", fault);
    else
        std::snprintf(why, sizeof why, "interrupted by %s", signalName(sig));
    try {
        const CleanUp done = removeTemporaries(watch());
        flushStdout();
        sayEnded(why, done);
    } catch (...) {
        flushStdout();
        sayWithoutMemory(why, ": out of memory during the clean-up: temporary files may stay\n");
    }
    // A mapped input that cannot be read fails the run (exit code 1) like
    // any failed read, after the same clean-up.
    if (sig == SIGBUS) ::_exit(1);
    endBySignal(sig);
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
    bool exists = false;
    if (lookForTemporaryFileGate(exists) != 0) return false;
    if (exists) return true;
    TemporaryFileGate gate;
    if (makeTemporaryFileGate(gate) != 0) return false;
    ::signal(SIGXFSZ, SIG_IGN);
    catchMappedInputFaults();
    const sigset_t set = watchedSignals();
    // The watch starts with SIGBUS blocked too (a thread takes the mask of
    // the one that makes it), so that a fault handed to it from its first
    // moment waits for its sigwait; this thread blocks SIGBUS only while it
    // makes the watch.
    sigset_t withBus = set;
    sigaddset(&withBus, SIGBUS);
    sigset_t old;
    // Without a watch the gate is closed, so that no maker looks for it; its
    // lock is left (a maker may hold it).
    if (::pthread_sigmask(SIG_BLOCK, &withBus, &old) != 0) {
        ::close(gate.fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.gate = gate;
        w.signals = set;
    }
    try {
        std::thread thread(waitForSignals, set);
        handMappedInputFaultsTo(thread.native_handle());
        {
            std::lock_guard<std::mutex> hold(w.lock);
            w.thread = thread.native_handle();
        }
        thread.detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        std::lock_guard<std::mutex> hold(w.lock);
        w.gate = TemporaryFileGate();
        ::close(gate.fd);
        return false;
    }
    if (!sigismember(&old, SIGBUS)) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    }
    std::lock_guard<std::mutex> hold(w.lock);
    w.started = true;
    watchStarted.store(true);
    return true;
}

void endInterruptWatch(int code)
{
    if (!watchStarted.load()) return;
    Watch& w = watch();
    sigset_t signals;
    pthread_t thread;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        if (!w.started) return;
        signals = w.signals;
        thread = w.thread;
    }
    {
        std::lock_guard<std::mutex> hold(w.endLock);
        if (w.ending) return;
        w.ending = true;
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const int i = endTextIndex(sig);
        const int n = std::snprintf(endTexts[i], sizeof endTexts[i],
                                    "%s: interrupted by %s as the run ended: the run was finished first, and would "
                                    "have ended with exit code %d\n",
                                    program_invocation_short_name, signalName(sig), code);
        endLengths[i] = n > 0 ? std::min(size_t(n), sizeof endTexts[i] - 1) : 0;
    }
    // What the program printed, written out while the watch still takes a
    // signal (a flush held up by a full pipe can still be interrupted).
    std::fflush(stdout);
    // The watch stops, unless it has taken a signal: it then ends the
    // process, and this waits for that.
    std::unique_lock<std::mutex> hold(w.endLock);
    w.stopAsked = true;
    if (::pthread_kill(thread, SIGBUS) != 0) return;
    w.stoppedChanged.wait(hold, [&] { return w.stopped; });
    hold.unlock();
    // From here the kernel hands a watched signal, pending or new, to this
    // thread alone (every other blocks them), up to the process's exit.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignalAsTheRunEnds;
    action.sa_mask = signals;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&signals, sig) == 1) ::sigaction(sig, &action, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

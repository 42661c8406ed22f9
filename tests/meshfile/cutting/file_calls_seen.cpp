// rename, fsync and pthread_rwlock_wrlock of this test program, passed on to
// the C library's own after they are seen (see file_calls_seen.h).
#include "tests/meshfile/cutting/file_calls_seen.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Guards `seen` and the `recording` switch together, so `record` never pushes into a vector that
// `~Recording` has just deleted.
std::mutex seenLock;
std::atomic<bool> recording{false};
// Owned by the live `Recording`, which creates and deletes it, and null outside one; `record`
// pushes only after seeing `recording` under the lock.
std::vector<file_calls_seen::Call>* seen = nullptr;
// Renames left before the signal; 0 leaves renames untouched.
std::atomic<int> renamesToSignal{0};
std::atomic<long> filesSyncedCount{0};
std::atomic<bool> skipSyncs{false};
std::atomic<long> writeLocksTaken{0};
// Stored by `signalAtRename` before the atomic `renamesToSignal`, so a rename that sees the count
// also sees the signal.
int signalToSend = 0;

template <class Call>
Call next(const char* name)
{
    // RTLD_NEXT skips this program's own definition and finds the C library's; without it the call
    // has nowhere to go, so the process aborts.
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found) std::abort();
    return reinterpret_cast<Call>(found);
}

void record(file_calls_seen::Call::Kind kind, std::string path)
{
    std::lock_guard<std::mutex> hold(seenLock);
    if (recording) seen->push_back({kind, std::move(path)});
}

}  // namespace

extern "C" int rename(const char* from, const char* to)
{
    // Looked up once, on the first rename, by the thread-safe static initialisation.
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    if (recording.load()) record(file_calls_seen::Call::kRename, to ? to : "");
    // Only the rename that takes the count from 1 to 0 signals, e.g. `signalAtRename(2, SIGINT)`:
    // the next rename makes it 1, the one after makes it 0 and signals.
    if (renamesToSignal.load() > 0 && --renamesToSignal == 0) {
        // On until the clean-up waits for the gate, however long the signal
        // takes to reach it; a clean-up that never comes is given two
        // minutes (the test then fails on what the program says).
        const long before = writeLocksTaken.load();
        ::kill(::getpid(), signalToSend);
        // `before` is read ahead of `kill`, so a write lock taken between the signal and this loop
        // still ends the wait.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (writeLocksTaken.load() == before && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return real(from, to);
}

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    static const auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    // Counted before the real call, so the count rises as soon as a thread asks for the lock, not
    // when it gets it.
    ++writeLocksTaken;
    return real(lock);
}

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    struct stat info;
    // Counted before the skip check, so skipped syncs count too; a descriptor that `fstat` rejects
    // is not counted.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ++filesSyncedCount;
    if (skipSyncs.load()) return 0;
    if (!recording.load()) return real(fd);
    char path[PATH_MAX];
    // readlink does not end the name with a zero byte, so the path is built from its length `n`.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    // A failed readlink or fstat leaves the call unrecorded, but the file is still synchronised.
    if (n > 0 && ::fstat(fd, &info) == 0)
        record(S_ISDIR(info.st_mode) ? file_calls_seen::Call::kSyncFolder : file_calls_seen::Call::kSyncFile,
               std::string(path, size_t(n)));
    return real(fd);
}

namespace file_calls_seen {

Recording::Recording()
{
    std::lock_guard<std::mutex> hold(seenLock);
    seen = new std::vector<Call>;
    recording = true;
}

Recording::~Recording()
{
    std::lock_guard<std::mutex> hold(seenLock);
    recording = false;
    delete seen;
    seen = nullptr;
}

std::vector<Call> Recording::calls() const
{
    std::lock_guard<std::mutex> hold(seenLock);
    return *seen;
}

void signalAtRename(int count, int sig)
{
    // The signal is stored first, so no rename can reach zero with the old signal.
    signalToSend = sig;
    renamesToSignal = count;
}

long filesSynced()
{
    return filesSyncedCount.load();
}

SyncsSkipped::SyncsSkipped()
{
    skipSyncs = true;
}

SyncsSkipped::~SyncsSkipped()
{
    skipSyncs = false;
}

}  // namespace file_calls_seen

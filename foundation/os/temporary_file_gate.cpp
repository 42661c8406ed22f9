// The process's temporary-file gate: a reader-writer lock in the process's
// memory, found by every copy of the library through an anonymous file whose
// name carries its address, and that file holding the folders recorded.
#include "foundation/os/temporary_file_gate.h"

#include "foundation/os/system_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace {

// What a gate's name leads to. Its layout is shared by every copy of the
// library in the process: a change of it takes a new tag, so that a copy
// built with another layout finds the gate but refuses it (EPROTO) and makes
// no temporary file.
struct GateLock {
    uint64_t tag;
    pthread_rwlock_t lock;
    // Set by the removal before it waits for the lock: a replacement that
    // ends while it is set was waited for, and adds what it did below.
    std::atomic<int> shutting;
    std::atomic<unsigned long long> waitedFiles, waitedReplaced;
};
const uint64_t kGateTag = 0x325f657461676b7aull;  // "zkgate_2"
const char kGateNameBase[] = "zelk-temporary-files-";

// The start of this process's gate name: "zelk-temporary-files-<id>-".
std::string gateNamePrefix()
{
    return kGateNameBase + std::to_string(long(::getpid())) + "-";
}

// The lock named by the link text of an open file, or null when the file is
// not this process's gate ("/memfd:<prefix><address> (deleted)").
GateLock* gateNamedBy(const char* text, size_t size, const std::string& wanted)
{
    static const char kDeleted[] = " (deleted)";
    const size_t tail = sizeof kDeleted - 1;
    if (size <= wanted.size() + tail || std::memcmp(text, wanted.data(), wanted.size()) != 0 ||
        std::memcmp(text + size - tail, kDeleted, tail) != 0)
        return nullptr;
    uintptr_t address = 0;
    for (size_t i = wanted.size(); i < size - tail; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0 || address > (UINTPTR_MAX >> 4)) return nullptr;
        address = (address << 4) | uintptr_t(digit);
    }
    return reinterpret_cast<GateLock*>(address);
}

// Looks for this process's gate: 0 with its descriptor and lock (fd -1 when
// there is none), or the system's error code when the open files cannot be
// listed. Without /proc there is none: a gate is only made where it can be
// found.
int findGate(int& fd, GateLock*& lock)
{
    fd = -1;
    lock = nullptr;
    const std::string wanted = "/memfd:" + gateNamePrefix();
    // Closed however the look ends: the names below are built while it is
    // open, and memory that runs out there throws.
    const ListingHandle listing(::opendir("/proc/self/fd"));
    if (!listing) return errno == ENOENT ? 0 : errno;
    int rc = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(listing.get());
        if (!e) {
            rc = errno;
            break;
        }
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || n < 0) continue;
        char text[160];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t size = ::readlink(link.c_str(), text, sizeof text);
        if (size < 0) {
            if (errno == ENOENT) continue;  // closed meanwhile: the gate never is
            rc = errno;
            break;
        }
        if (GateLock* found = size < ssize_t(sizeof text) ? gateNamedBy(text, size_t(size), wanted) : nullptr) {
            if (found->tag != kGateTag) {
                rc = EPROTO;
                break;
            }
            fd = int(n);
            lock = found;
            break;
        }
    }
    return rc;
}

// The whole content of the gate's file into `content`: 0 or the system's
// error code.
int readGate(int fd, std::string& content)
{
    content.clear();
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        content.append(buffer, size_t(n));
        at += n;
    }
}

// The folder's full path (resolved by the system where it can be).
std::string fullPath(const std::string& folder)
{
    if (const SystemText real{::realpath(folder.c_str(), nullptr)}) return real.get();
    if (!folder.empty() && folder[0] == '/') return folder;
    char here[4096];
    return ::getcwd(here, sizeof here) ? std::string(here) + "/" + folder : folder;
}

// Records the folder in the gate's file (opened for appending) unless it is
// there already: 0 or the system's error code.
int record(int fd, const std::string& folder)
{
    // Each entry ends in a zero byte; an entry being added by another
    // thread meanwhile has no end yet, so it cannot be taken for this one.
    const std::string entry = fullPath(folder) + '\0';
    std::string content;
    if (const int rc = readGate(fd, content)) return rc;
    if (content.compare(0, entry.size(), entry) == 0 || content.find('\0' + entry) != std::string::npos) return 0;
    ssize_t n;
    do {
        n = ::write(fd, entry.data(), entry.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return size_t(n) == entry.size() ? 0 : ENOSPC;
}

} // namespace

int lookForTemporaryFileGate(bool& exists)
{
    int fd = -1;
    GateLock* lock = nullptr;
    const int rc = findGate(fd, lock);
    exists = rc == 0 && fd >= 0;
    return rc;
}

int makeTemporaryFileGate(TemporaryFileGate& gate)
{
    int fd = -1;
    GateLock* found = nullptr;
    if (const int rc = findGate(fd, found)) return rc;
    if (fd >= 0) return EEXIST;
    // What is made is undone on every road that does not hand it over, an
    // exception passing (memory running out in the look below) included.
    struct Making {
        GateLock* lock = nullptr;
        bool lockReady = false;
        int fd = -1;
        ~Making()
        {
            if (fd >= 0) ::close(fd);
            if (lockReady) ::pthread_rwlock_destroy(&lock->lock);
            delete lock;
        }
    } making;
    // Never freed once handed over: other copies of the library may use it
    // until the process ends, also after the copy that made it is unloaded.
    GateLock* lock = making.lock = new (std::nothrow) GateLock;
    if (!lock) return ENOMEM;
    lock->tag = kGateTag;
    lock->shutting = 0;
    lock->waitedFiles = 0;
    lock->waitedReplaced = 0;
    // Writers first: makers that keep coming never hold the removal off.
    pthread_rwlockattr_t kind;
    ::pthread_rwlockattr_init(&kind);
    ::pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = ::pthread_rwlock_init(&lock->lock, &kind);
    ::pthread_rwlockattr_destroy(&kind);
    if (rc != 0) return rc;
    making.lockReady = true;
    char name[96];
    std::snprintf(name, sizeof name, "%s%" PRIxPTR, gateNamePrefix().c_str(), reinterpret_cast<uintptr_t>(lock));
    const int made = making.fd = ::memfd_create(name, MFD_CLOEXEC);
    rc = made < 0 ? errno : ::fcntl(made, F_SETFL, O_APPEND) != 0 ? errno : 0;
    // It must be found where makers look for it: a failed look gives its
    // own reason, another gate found none of the system's.
    if (rc == 0) {
        const int look = findGate(fd, found);
        rc = look != 0 ? look : (fd != made || found != lock) ? ENOSYS : 0;
    }
    if (rc != 0) return rc;
    gate.fd = made;
    gate.lock = lock;
    making.fd = -1;  // the caller's now
    making.lockReady = false;
    making.lock = nullptr;
    return 0;
}

TemporaryFileGateLookup::TemporaryFileGateLookup()
{
    GateLock* gate = nullptr;
    error_ = findGate(fd_, gate);
    lock_ = gate;
}

int TemporaryFileGateLookup::holdShared(const TemporaryFileGateLookup* lookup, int& fd, void*& held)
{
    held = nullptr;
    GateLock* gate = nullptr;
    int rc = 0;
    if (lookup) {
        fd = lookup->fd_;
        gate = static_cast<GateLock*>(lookup->lock_);
        rc = lookup->error_;
    } else {
        rc = findGate(fd, gate);
    }
    if (rc != 0 || fd < 0) return rc;
    rc = ::pthread_rwlock_rdlock(&gate->lock);
    if (rc == 0) held = gate;
    return rc;
}

TemporaryFilePass::TemporaryFilePass(const std::string& folder, TemporaryFileGateLookup* lookup)
{
    int fd = -1;
    error_ = TemporaryFileGateLookup::holdShared(lookup, fd, lock_);
    if (!lock_) return;
    // A constructor that throws runs no destructor: the gate is let go of
    // here when recording the folder throws (memory running out), or it
    // would stay held and an interrupt's clean-up would wait for it for ever.
    struct LetGoOnThrow {
        void* const& held;
        const int unwinding = std::uncaught_exceptions();
        ~LetGoOnThrow()
        {
            if (std::uncaught_exceptions() > unwinding) ::pthread_rwlock_unlock(&static_cast<GateLock*>(held)->lock);
        }
    } letGo{lock_};
    // A folder the lookup recorded is in the gate's file for good (records
    // are only ever added). It is known by its device and inode, so that a
    // relative name read from another current folder is not taken for it.
    struct stat info;
    const bool known = lookup && ::stat(folder.c_str(), &info) == 0;
    if (known)
        for (const TemporaryFileGateLookup::Folder& f : lookup->recorded_)
            if (f.device == info.st_dev && f.inode == info.st_ino) return;
    error_ = record(fd, folder);
    if (error_ == 0 && known) lookup->recorded_.push_back({info.st_dev, info.st_ino});
}

TemporaryFilePass::~TemporaryFilePass()
{
    if (lock_) ::pthread_rwlock_unlock(&static_cast<GateLock*>(lock_)->lock);
}

ReplacementPass::ReplacementPass(size_t files, TemporaryFileGateLookup* lookup) : files_(files)
{
    int fd = -1;
    error_ = TemporaryFileGateLookup::holdShared(lookup, fd, lock_);
}

ReplacementPass::~ReplacementPass()
{
    if (!lock_) return;
    GateLock* gate = static_cast<GateLock*>(lock_);
    if (gate->shutting.load()) {
        gate->waitedFiles += files_;
        gate->waitedReplaced += replaced_;
    }
    ::pthread_rwlock_unlock(&gate->lock);
}

int shutTemporaryFileGate(const TemporaryFileGate& gate, std::vector<std::string>& folders,
                          ReplacementsWaitedFor* waited)
{
    folders.clear();
    GateLock* lock = static_cast<GateLock*>(gate.lock);
    if (lock) lock->shutting.store(1);
    const int locked = lock ? ::pthread_rwlock_wrlock(&lock->lock) : EINVAL;
    if (waited && lock) {
        waited->files = lock->waitedFiles.load();
        waited->replaced = lock->waitedReplaced.load();
    }
    std::string content;
    const int read = readGate(gate.fd, content);
    for (size_t at = 0; at < content.size();) {
        const size_t end = content.find('\0', at);
        if (end == std::string::npos) break;  // cut short: not recorded whole
        std::string folder = content.substr(at, end - at);
        bool seen = false;
        for (const std::string& f : folders) seen = seen || f == folder;
        if (!seen && !folder.empty()) folders.push_back(std::move(folder));
        at = end + 1;
    }
    return locked != 0 ? locked : read;
}

// The executable's close, watched (see watched_closes.h).
#include "tests/watched_closes.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

extern "C" int __real_close(int fd);

namespace watched_closes {
namespace {

enum Fault { kClosedBefore, kHeldByTest };
struct Seen {
    std::atomic<int> fd{-1};
    std::atomic<int> fault{0};
};

// The first wrong closes since reset, and how many there were in all.
const int kKept = 16;
Seen wrongOnes[kKept];
std::atomic<long> wrongCount{0};
std::atomic<long> closes{0};

// The descriptors the test holds, each as its number + 1; 0: a free slot
// (zero before any constructor runs).
const int kHeldSlots = 32;
std::atomic<int> held[kHeldSlots];

bool isHeld(int fd)
{
    if (fd < 0) return false;
    for (const std::atomic<int>& slot : held)
        if (slot.load() == fd + 1) return true;
    return false;
}

// Unmarks fd: true when it was marked.
bool unmark(int fd)
{
    for (std::atomic<int>& slot : held) {
        int expected = fd + 1;
        if (slot.compare_exchange_strong(expected, 0)) return true;
    }
    return false;
}

void note(int fd, Fault fault)
{
    const long n = wrongCount.fetch_add(1);
    if (n < kKept) {
        wrongOnes[n].fd.store(fd);
        wrongOnes[n].fault.store(fault);
    }
}

} // namespace

void reset()
{
    wrongCount.store(0);
    closes.store(0);
}

long seen() { return closes.load(); }

std::string wrong()
{
    const long n = wrongCount.load();
    std::string said;
    for (long i = 0; i < n && i < kKept; ++i) {
        if (!said.empty()) said += "; ";
        said += "close(" + std::to_string(wrongOnes[i].fd.load()) + ")";
        said += wrongOnes[i].fault.load() == kClosedBefore ? " failed with EBADF: it was closed before"
                                                           : " closed a descriptor the test holds";
    }
    if (n > kKept) said += "; and " + std::to_string(n - kKept) + " more";
    return said;
}

void markHeld(int fd)
{
    for (std::atomic<int>& slot : held) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fd + 1)) return;
    }
    std::abort();  // more held at once than the watch keeps
}

void forgetHeld(int fd) { unmark(fd); }

int closeHeld(int fd)
{
    // One closed by someone else is not closed again: its number may be
    // another file's by now.
    if (!unmark(fd)) return EBADF;
    return __real_close(fd) == 0 ? 0 : errno;
}

Held::Held() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC))
{
    if (fd_ >= 0) markHeld(fd_);
}

Held::~Held()
{
    if (fd_ >= 0) closeHeld(fd_);
}

} // namespace watched_closes

// Every call of close in the executable and its static libraries comes here
// (the link option of zk_watch_closes); __real_close is the system's.
extern "C" int __wrap_close(int fd)
{
    using namespace watched_closes;
    const bool heldByTest = isHeld(fd);
    const int rc = __real_close(fd);
    const int error = errno;
    closes.fetch_add(1);
    if (rc != 0 && error == EBADF) note(fd, kClosedBefore);
    if (heldByTest && unmark(fd)) note(fd, kHeldByTest);
    errno = error;
    return rc;
}

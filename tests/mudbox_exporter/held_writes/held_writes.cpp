// A test-only library, preloaded (LD_PRELOAD) into a program, that holds the
// program in the middle of writing a file: once a thread has written to a
// file whose name starts with a given text (the programs' temporary files,
// ".zktmp-"), the test is told (a file made) and that thread never returns
// from the write, nor does any later write to such a file; the rest of the
// program runs on. A test that signals the program once told knows that a
// write is under way, however fast or slow the program runs. It is linked
// into no program; the interrupt tests load it into the programs themselves.
//
// It replaces only the write calls (write, pwrite, writev, pwritev, pwritev2
// and their 64-bit names), made straight to the system, and allocates
// nothing, so it also goes under a sanitizer: preloaded after the
// sanitizer's runtime, whose own write calls then pass here.
//
// Read from the environment when the library is loaded, and then removed
// from it:
//   ZK_HOLD_WRITES_TO=PREFIX   writes to a file whose name (its last part)
//                              starts with PREFIX are held; without it
//                              nothing is;
//   ZK_HOLD_WRITES_SAY=FILE    FILE is made once the first such write is
//                              done (the bytes are in the file), before its
//                              thread is held.
// A held thread waits until the process ends. The programs write their
// temporary files outside the temporary-file gate and without holding stdout,
// so a held write keeps nothing from the interrupt's clean-up.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/syscall.h>
#include <sys/uio.h>

#include <atomic>

namespace {

char holdPrefix[256];   // the start of the names whose writes are held; empty: none
char sayFile[4096];     // made at the first held write; empty: none
std::atomic<bool> said{false};

// Reads and removes the library's variables as it is loaded, before main.
__attribute__((constructor)) void readEnvironment()
{
    if (const char* prefix = getenv("ZK_HOLD_WRITES_TO")) snprintf(holdPrefix, sizeof holdPrefix, "%s", prefix);
    if (const char* file = getenv("ZK_HOLD_WRITES_SAY")) snprintf(sayFile, sizeof sayFile, "%s", file);
    unsetenv("ZK_HOLD_WRITES_TO");
    unsetenv("ZK_HOLD_WRITES_SAY");
}

// True when descriptor fd is of a file whose name starts with the prefix.
bool isHeld(int fd)
{
    if (!holdPrefix[0] || fd < 0) return false;
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t n = readlink(link, name, sizeof name - 1);
    errno = saved;
    if (n <= 0) return false;
    name[n] = '\0';
    const char* slash = strrchr(name, '/');
    const char* last = slash ? slash + 1 : name;
    return strncmp(last, holdPrefix, strlen(holdPrefix)) == 0;
}

// After a write to a held file: the first tells the test; every one waits
// until the process ends.
[[noreturn]] void hold()
{
    if (sayFile[0] && !said.exchange(true)) {
        const int fd = int(syscall(SYS_openat, AT_FDCWD, sayFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (fd >= 0) syscall(SYS_close, fd);
    }
    for (;;) pause();
}

// A write to a held file is made (the first leaves its bytes there) and
// never returns; any other goes on.
ssize_t passed(int fd, long result)
{
    if (isHeld(fd)) hold();
    return ssize_t(result);
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) { return passed(fd, syscall(SYS_write, fd, data, size)); }
ssize_t pwrite(int fd, const void* data, size_t size, off_t at)
{
    return passed(fd, syscall(SYS_pwrite64, fd, data, size, at));
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) { return pwrite(fd, data, size, off_t(at)); }
ssize_t writev(int fd, const struct iovec* parts, int count)
{
    return passed(fd, syscall(SYS_writev, fd, parts, count));
}
// The system takes the offset in two halves.
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t at)
{
    const unsigned long long offset = (unsigned long long)at;
    return passed(fd, syscall(SYS_pwritev, fd, parts, count, (unsigned long)offset,
                              (unsigned long)(offset >> 32 >> 32)));
}
ssize_t pwritev64(int fd, const struct iovec* parts, int count, off64_t at)
{
    return pwritev(fd, parts, count, off_t(at));
}
ssize_t pwritev2(int fd, const struct iovec* parts, int count, off_t at, int flags)
{
    const unsigned long long offset = (unsigned long long)at;
    return passed(fd, syscall(SYS_pwritev2, fd, parts, count, (unsigned long)offset,
                              (unsigned long)(offset >> 32 >> 32), flags));
}
ssize_t pwritev64v2(int fd, const struct iovec* parts, int count, off64_t at, int flags)
{
    return pwritev2(fd, parts, count, off_t(at), flags);
}

} // extern "C"

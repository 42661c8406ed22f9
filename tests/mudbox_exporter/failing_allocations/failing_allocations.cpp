// A test-only library, preloaded (LD_PRELOAD) into a program, that counts the
// program's memory allocations from the start of main on and makes a chosen
// one fail as allocations fail when memory runs out (a null pointer and
// ENOMEM; operator new then throws std::bad_alloc); and counts its reads of
// regular files (read, pread, readv, preadv and their 64-bit and v2 names)
// and makes a chosen one fail as a read fails when the device does (-1 and
// EIO); and makes a chosen rename fail as well (-1 and EIO), or sends a
// signal just before or after it; and replaces or cuts an input under the
// program. It is linked into no program; the
// out-of-memory and failing-read tests load it into the programs
// themselves.
//
// Read from the environment as main starts, and then removed from it, so
// that the program sees the same environment whatever is asked:
//   ZK_FAIL_ALLOCATION=N          the N-th allocation (counted from 1) fails;
//   ZK_FAIL_ALLOCATION_MODE=from  and so does every later one (memory that
//                                 stays gone); otherwise only the N-th
//                                 (memory that comes back);
//   ZK_FAIL_ALLOCATION_TRACE=1    the N-th one's callers are printed on
//                                 stderr (to see where a failure lands);
//   ZK_FAIL_ALLOCATION_BYTES=B    only allocations of B bytes or more are
//                                 counted (and so failed), to reach the large
//                                 ones of a run in few runs;
//   ZK_SPARE_ALLOCATIONS=A:B...   allocations made inside a library whose
//                                 file name holds one of these texts are
//                                 counted but never failed (libraries that do
//                                 not survive a failed allocation); a failure
//                                 that would land there moves to the next
//                                 allocation outside them; so are those of
//                                 the loader in dlopen and dlclose (the C
//                                 library reads a null error record when one
//                                 fails there);
//   ZK_FAIL_READ=N                the N-th read of a regular file (counted
//                                 from 1, on any descriptor) fails;
//   ZK_FAIL_READ_MODE=from        and so does every later one (a device that
//                                 stays broken); otherwise only the N-th;
//   ZK_FAIL_READ_TRACE=1          the N-th read's callers are printed on
//                                 stderr;
//   ZK_FAIL_RENAME=N              the N-th call of rename (counted from 1)
//                                 fails;
//   ZK_FAIL_ALLOCATIONS_AFTER_RENAME=N  every allocation after the N-th
//                                 rename has returned fails (memory gone
//                                 once the output is in place);
//   ZK_SIGNAL=SIG                 the signal (its number) sent to the
//   ZK_SIGNAL_AFTER_RENAME=N      process once the N-th rename has returned
//   ZK_SIGNAL_AT_END=1            (made or failed), or as main returns (the
//                                 program's end over, before its exit);
//   ZK_SIGNAL_BEFORE_RENAME=N     or just before the N-th rename is made: the
//                                 rename then waits until the interrupt's
//                                 clean-up takes the temporary-file gate for
//                                 writing (pthread_rwlock_wrlock is seen
//                                 here: the gate's lock is the only one the
//                                 programs take so), however long the signal
//                                 takes to reach it, and is made after; so
//                                 the clean-up has begun before the rename,
//                                 and either waits for a replacement that
//                                 passed the gate or runs on meanwhile (a
//                                 clean-up that never comes is given two
//                                 minutes);
//   ZK_REPLACE_OPENED=NAME        once the program has opened the file
//   ZK_REPLACE_WITH=OTHER         NAME (the first open of that name from
//                                 main on), OTHER is renamed over NAME before
//                                 the open returns: the program holds the
//                                 file it opened, and the name is another's
//                                 (another program replacing the input);
//   ZK_TRUNCATE_MAPPED=NAME       once the program has mapped the file
//   ZK_TRUNCATE_TO=BYTES          NAME into memory (the first mapping of
//                                 that file from main on, told by its
//                                 identity), NAME is cut to BYTES bytes
//                                 before the mapping returns (another
//                                 program cutting the input while it is
//                                 read);
//   ZK_TRUNCATE_LATER=NAME        NAME is cut to ZK_TRUNCATE_TO bytes later
//   ZK_TRUNCATE_AT=WHEN           in the run, once the program has read it:
//                                 WHEN "temporary" when the program makes
//                                 its first temporary file (opened with
//                                 O_CREAT and O_EXCL under a name that
//                                 starts with ".zktmp-"), or a number N at
//                                 the N-th allocation counted (from main);
//                                 with ZK_COUNT_ALLOCATIONS, the count file
//                                 also gets "held A B": the allocations
//                                 counted when the program first opened
//                                 NAME (the open of that name, or an fopen)
//                                 and when it last let go of that file (told
//                                 by its identity: closed a descriptor or a
//                                 FILE of it, or unmapped a mapping of it),
//                                 so that a cut at B lands after the reads;
//   ZK_COUNT_ALLOCATIONS=FILE     FILE receives, when the program exits,
//                                 "reads R" (the reads of regular files
//                                 counted) and "count N S" (the allocations
//                                 counted, S of them spared) after
//                                 lines "spared A B", the runs of allocations
//                                 made inside those libraries (the numbers
//                                 where a failure would move on).
// Allocations before main (the loader, static initialisers) and after it
// returns (static destructors, exit handlers; the program has said how it
// ended) are neither counted nor failed: nothing there can be caught, and
// the toolkit's destructors allocate at exit. Threads share the count,
// so at more than one thread which allocation is the N-th varies a little
// from run to run. Only the spared checks look at the stack (slow): every
// allocation while counting, only those that would fail otherwise.
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <atomic>
#include <initializer_list>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

std::atomic<bool> armed{false};
thread_local bool looking = false;  // inside the library's own look at the stack
thread_local int loading = 0;       // inside dlopen or dlclose
std::atomic<long> counted{0};
std::atomic<long> failAt{0};  // 0: none fails
bool failFrom = false;        // every allocation from failAt on fails
bool trace = false;           // the callers of the failing one are printed
size_t countFrom = 0;         // smaller allocations are neither counted nor failed
int countFd = -1;             // the count file, open while counting
std::atomic<long> readsCounted{0};
long failReadAt = 0;          // 0: none fails
bool failReadFrom = false;    // every read from failReadAt on fails
bool traceRead = false;       // the callers of the failing read are printed
std::atomic<long> renamesCounted{0};
long failRenameAt = 0;        // 0: none fails
long failAllocationsAfterRename = 0;  // 0: none
int signalToSend = 0;         // 0: none
long signalAfterRename = 0;   // 0: not after a rename
long signalBeforeRename = 0;  // 0: not before a rename
std::atomic<long> writeLocksTaken{0};  // calls of pthread_rwlock_wrlock
using WriteLock = int (*)(pthread_rwlock_t*);
std::atomic<WriteLock> realWriteLock{nullptr};
bool signalAtEnd = false;
char replaceOpened[4096];     // the name replaced once opened; empty: none
char replaceWith[4096];       // the file renamed over it
std::atomic<bool> replaced{false};
char truncateMapped[4096];    // the file cut once mapped; empty: none
off_t truncateTo = 0;         // to this many bytes
std::atomic<bool> truncated{false};
char truncateLater[4096];     // the file cut later; empty: none
long truncateAt = 0;          // at this allocation; 0: see truncateAtTemporary
bool truncateAtTemporary = false;  // when the first temporary file is made
std::atomic<bool> cutLater{false};
std::atomic<bool> heldKnown{false};  // the identity of the file held is known
dev_t heldDevice = 0;
ino_t heldInode = 0;
std::atomic<long> heldFrom{0}, heldTo{0};  // "held A B"
struct Mapped {
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> length{0};
};
Mapped heldMappings[16];  // the mappings of the file held
void cutNow();

// --- Spared libraries --------------------------------------------------------

struct Range {
    uintptr_t begin, end;
};
char spareNames[1024];  // ':'-separated texts of file names
Range spared[64];       // their code, among the libraries loaded
std::atomic<int> sparedCount{0};

bool isSpared(const char* file)
{
    const char* name = spareNames;
    while (*name) {
        const char* end = strchr(name, ':');
        const size_t length = end ? size_t(end - name) : strlen(name);
        if (length > 0 && memmem(file, strlen(file), name, length)) return true;
        name += length + (end ? 1 : 0);
    }
    return false;
}

int addSpared(dl_phdr_info* info, size_t, void* found)
{
    int& n = *static_cast<int*>(found);
    if (!info->dlpi_name || !isSpared(info->dlpi_name)) return 0;
    for (int i = 0; i < info->dlpi_phnum && n < 64; ++i) {
        const ElfW(Phdr)& h = info->dlpi_phdr[i];
        if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
        spared[n].begin = info->dlpi_addr + h.p_vaddr;
        spared[n].end = spared[n].begin + h.p_memsz;
        ++n;
    }
    return 0;
}

// Finds the spared libraries among those loaded; runs as main starts and
// after every dlopen.
void findSpared()
{
    if (!spareNames[0]) return;
    int n = 0;
    dl_iterate_phdr(addSpared, &n);
    sparedCount.store(n);
}

// True when the allocation being made comes from inside a spared library
// (or the loader, while spared libraries are asked for).
bool fromSpared()
{
    if (loading > 0) return true;
    const int ranges = sparedCount.load(std::memory_order_relaxed);
    if (ranges == 0) return false;
    looking = true;
    void* frames[128];
    const int depth = backtrace(frames, 128);
    looking = false;
    for (int f = 0; f < depth; ++f)
        for (int r = 0; r < ranges; ++r)
            if (uintptr_t(frames[f]) >= spared[r].begin && uintptr_t(frames[f]) < spared[r].end) return true;
    return false;
}

// --- Counting ----------------------------------------------------------------

std::atomic_flag runLock = ATOMIC_FLAG_INIT;
long runStart = 0;  // first allocation of the open run of spared ones; 0: none
long runEnd = 0;
long sparedTotal = 0;

void writeText(const char* text, int length)
{
    if (countFd >= 0 && write(countFd, text, size_t(length)) != length) {
        // The test reads no count then and says so.
    }
}

void writeLine(const char* format, long a, long b)
{
    char text[64];
    writeText(text, snprintf(text, sizeof text, format, a, b));
}

// Notes whether allocation n is spared, in runs of consecutive numbers.
void noteSpared(long n, bool isSparedOne)
{
    while (runLock.test_and_set(std::memory_order_acquire)) {
    }
    if (isSparedOne) {
        ++sparedTotal;
        if (runStart && n == runEnd + 1) {
            runEnd = n;
        } else {
            if (runStart) writeLine("spared %ld %ld\n", runStart, runEnd);
            runStart = runEnd = n;
        }
    }
    runLock.clear(std::memory_order_release);
}

void writeCount()
{
    if (countFd < 0) return;
    if (runStart) writeLine("spared %ld %ld\n", runStart, runEnd);
    char reads[64];
    writeText(reads, snprintf(reads, sizeof reads, "reads %ld\n", readsCounted.load()));
    if (heldKnown.load()) writeLine("held %ld %ld\n", heldFrom.load(), heldTo.load());
    writeLine("count %ld %ld\n", counted.load(), sparedTotal);
    close(countFd);
    countFd = -1;
}

// Counts one allocation of `bytes`; true when it is to fail.
bool refuse(size_t bytes)
{
    if (!armed.load(std::memory_order_relaxed) || looking || bytes < countFrom) return false;
    const long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (countFd >= 0) noteSpared(n, fromSpared());
    if (n == truncateAt) cutNow();
    const long at = failAt.load(std::memory_order_relaxed);
    if (at <= 0 || n < at || (n > at && !failFrom)) return false;
    if (fromSpared()) {
        // The next one outside the spared libraries fails in its place.
        if (!failFrom) {
            long expected = n;
            failAt.compare_exchange_strong(expected, n + 1);
        }
        return false;
    }
    if (trace && n == at) {
        looking = true;
        void* frames[64];
        const int depth = backtrace(frames, 64);
        backtrace_symbols_fd(frames, depth, 2);
        looking = false;
    }
    errno = ENOMEM;
    return true;
}

// Counts one read of descriptor fd when it is of a regular file; true when
// it is to fail (errno is then EIO).
bool refuseRead(int fd)
{
    if (!armed.load(std::memory_order_relaxed)) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const long n = readsCounted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (failReadAt <= 0 || n < failReadAt || (n > failReadAt && !failReadFrom)) return false;
    if (traceRead && n == failReadAt) {
        looking = true;
        void* frames[64];
        const int depth = backtrace(frames, 64);
        backtrace_symbols_fd(frames, depth, 2);
        looking = false;
    }
    errno = EIO;
    return true;
}

// After an open of `path` that gave `fd`: the first open of the name to be
// replaced has the other file renamed over it.
int afterOpen(const char* path, int fd)
{
    if (fd >= 0 && armed.load(std::memory_order_relaxed) && replaceOpened[0] && path &&
        strcmp(path, replaceOpened) == 0 && !replaced.exchange(true)) {
        const int saved = errno;
        if (rename(replaceWith, replaceOpened) != 0) {
            static const char text[] = "failing_allocations: the opened file cannot be replaced\n";
            if (write(2, text, sizeof text - 1) < 0) {
            }
        }
        errno = saved;
    }
    return fd;
}

// After a mapping of descriptor fd that succeeded: the first one of the
// file to be cut has it cut.
void afterMap(int fd)
{
    if (fd < 0 || !armed.load(std::memory_order_relaxed) || !truncateMapped[0] || truncated.load()) return;
    const int saved = errno;
    struct stat mapped, named;
    if (fstat(fd, &mapped) == 0 && stat(truncateMapped, &named) == 0 && mapped.st_dev == named.st_dev &&
        mapped.st_ino == named.st_ino && !truncated.exchange(true) && truncate(truncateMapped, truncateTo) != 0) {
        static const char text[] = "failing_allocations: the mapped file cannot be cut\n";
        if (write(2, text, sizeof text - 1) < 0) {
        }
    }
    errno = saved;
}

// Cuts the file named to be cut later, once.
void cutNow()
{
    if (!truncateLater[0] || cutLater.exchange(true)) return;
    const int saved = errno;
    if (truncate(truncateLater, truncateTo) != 0) {
        static const char text[] = "failing_allocations: the file cannot be cut later\n";
        if (write(2, text, sizeof text - 1) < 0) {
        }
    }
    errno = saved;
}

// Whether descriptor fd is of the file held (the one cut later).
bool ofHeldFile(int fd)
{
    struct stat st;
    return heldKnown.load() && fstat(fd, &st) == 0 && st.st_dev == heldDevice && st.st_ino == heldInode;
}

// The first open of the name cut later: the file held, from now on.
void noteOpened(const char* path, int fd)
{
    if (fd < 0 || !armed.load(std::memory_order_relaxed) || !truncateLater[0] || !path ||
        strcmp(path, truncateLater) != 0 || heldKnown.load())
        return;
    const int saved = errno;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        heldDevice = st.st_dev;
        heldInode = st.st_ino;
        heldFrom.store(counted.load());
        heldKnown.store(true);
    }
    errno = saved;
}

// A descriptor, FILE or mapping of the file held is let go.
void noteLetGo() { heldTo.store(counted.load()); }

// After an open of a temporary file: the file to be cut then is cut.
void afterTemporaryOpen(const char* path, int flags, int fd)
{
    if (fd < 0 || !truncateAtTemporary || !armed.load(std::memory_order_relaxed) || !path ||
        (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL))
        return;
    const char* base = strrchr(path, '/');
    if (strncmp(base ? base + 1 : path, ".zktmp-", 7) == 0) cutNow();
}

int openAt(int folder, const char* path, int flags, va_list modeArgument)
{
    // The mode is there only when a file may be made.
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(modeArgument, int)) : 0;
    const int fd = afterOpen(path, int(syscall(SYS_openat, folder, path, flags, mode)));
    noteOpened(path, fd);
    afterTemporaryOpen(path, flags, fd);
    return fd;
}

// Reads the environment, removes the library's own variables from it and
// starts counting; runs as main is entered.
void arm()
{
    if (const char* n = getenv("ZK_FAIL_ALLOCATION")) failAt = strtol(n, nullptr, 10);
    if (const char* mode = getenv("ZK_FAIL_ALLOCATION_MODE")) failFrom = strcmp(mode, "from") == 0;
    if (const char* t = getenv("ZK_FAIL_ALLOCATION_TRACE")) trace = strcmp(t, "1") == 0;
    if (const char* b = getenv("ZK_FAIL_ALLOCATION_BYTES")) countFrom = size_t(strtoull(b, nullptr, 10));
    if (const char* n = getenv("ZK_FAIL_READ")) failReadAt = strtol(n, nullptr, 10);
    if (const char* mode = getenv("ZK_FAIL_READ_MODE")) failReadFrom = strcmp(mode, "from") == 0;
    if (const char* t = getenv("ZK_FAIL_READ_TRACE")) traceRead = strcmp(t, "1") == 0;
    if (const char* n = getenv("ZK_FAIL_RENAME")) failRenameAt = strtol(n, nullptr, 10);
    if (const char* n = getenv("ZK_FAIL_ALLOCATIONS_AFTER_RENAME")) failAllocationsAfterRename = strtol(n, nullptr, 10);
    if (const char* n = getenv("ZK_SIGNAL")) signalToSend = int(strtol(n, nullptr, 10));
    if (const char* n = getenv("ZK_SIGNAL_AFTER_RENAME")) signalAfterRename = strtol(n, nullptr, 10);
    if (const char* n = getenv("ZK_SIGNAL_AT_END")) signalAtEnd = strcmp(n, "1") == 0;
    if (const char* n = getenv("ZK_SIGNAL_BEFORE_RENAME")) signalBeforeRename = strtol(n, nullptr, 10);
    if (const char* names = getenv("ZK_SPARE_ALLOCATIONS")) snprintf(spareNames, sizeof spareNames, "%s", names);
    if (const char* name = getenv("ZK_REPLACE_OPENED")) snprintf(replaceOpened, sizeof replaceOpened, "%s", name);
    if (const char* name = getenv("ZK_REPLACE_WITH")) snprintf(replaceWith, sizeof replaceWith, "%s", name);
    if (const char* name = getenv("ZK_TRUNCATE_MAPPED")) snprintf(truncateMapped, sizeof truncateMapped, "%s", name);
    if (const char* n = getenv("ZK_TRUNCATE_TO")) truncateTo = off_t(strtoll(n, nullptr, 10));
    if (const char* name = getenv("ZK_TRUNCATE_LATER")) snprintf(truncateLater, sizeof truncateLater, "%s", name);
    if (const char* when = getenv("ZK_TRUNCATE_AT")) {
        truncateAtTemporary = strcmp(when, "temporary") == 0;
        if (!truncateAtTemporary) truncateAt = strtol(when, nullptr, 10);
    }
    if (const char* file = getenv("ZK_COUNT_ALLOCATIONS"))
        countFd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const char* name : {"ZK_FAIL_ALLOCATION", "ZK_FAIL_ALLOCATION_MODE", "ZK_FAIL_ALLOCATION_TRACE",
                             "ZK_FAIL_ALLOCATION_BYTES",
                             "ZK_SPARE_ALLOCATIONS", "ZK_COUNT_ALLOCATIONS", "ZK_FAIL_READ", "ZK_FAIL_READ_MODE",
                             "ZK_FAIL_READ_TRACE", "ZK_FAIL_RENAME", "ZK_FAIL_ALLOCATIONS_AFTER_RENAME",
                             "ZK_SIGNAL", "ZK_SIGNAL_AFTER_RENAME", "ZK_SIGNAL_AT_END", "ZK_SIGNAL_BEFORE_RENAME",
                             "ZK_REPLACE_OPENED", "ZK_REPLACE_WITH", "ZK_TRUNCATE_MAPPED", "ZK_TRUNCATE_TO",
                             "ZK_TRUNCATE_LATER", "ZK_TRUNCATE_AT"})
        unsetenv(name);
    // Looked up before counting: the clean-up takes the lock when memory
    // may be gone.
    realWriteLock.store(reinterpret_cast<WriteLock>(dlsym(RTLD_NEXT, "pthread_rwlock_wrlock")));
    // The first look at the stack loads the unwinder: before counting.
    void* frames[1];
    backtrace(frames, 1);
    findSpared();
    if (countFd >= 0) atexit(writeCount);
    armed.store(true);
}

using MainFunction = int (*)(int, char**, char**);
MainFunction programMain = nullptr;

int armedMain(int argc, char** argv, char** env)
{
    arm();
    const int code = programMain(argc, argv, env);
    if (signalAtEnd && signalToSend > 0) kill(getpid(), signalToSend);
    armed.store(false);
    return code;
}

} // namespace

extern "C" {

void* malloc(size_t size) { return refuse(size) ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return refuse(count * size) ? nullptr : __libc_calloc(count, size); }
void* realloc(void* block, size_t size)
{
    // realloc(p, 0) frees p: no allocation.
    if ((size > 0 || !block) && refuse(size)) return nullptr;
    return __libc_realloc(block, size);
}
void* reallocarray(void* block, size_t count, size_t size)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, bytes);
}
void* memalign(size_t alignment, size_t size) { return refuse(size) ? nullptr : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (refuse(size)) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) { return refuse(size) ? nullptr : __libc_valloc(size); }
void* pvalloc(size_t size) { return refuse(size) ? nullptr : __libc_pvalloc(size); }

// The reads, made straight to the system (as the C library's own would be):
// nothing to look up, also before main.
ssize_t read(int fd, void* buffer, size_t size)
{
    return refuseRead(fd) ? -1 : ssize_t(syscall(SYS_read, fd, buffer, size));
}
ssize_t pread(int fd, void* buffer, size_t size, off_t at)
{
    return refuseRead(fd) ? -1 : ssize_t(syscall(SYS_pread64, fd, buffer, size, at));
}
ssize_t pread64(int fd, void* buffer, size_t size, off64_t at) { return pread(fd, buffer, size, off_t(at)); }
ssize_t readv(int fd, const struct iovec* parts, int count)
{
    return refuseRead(fd) ? -1 : ssize_t(syscall(SYS_readv, fd, parts, count));
}
// The system takes the offset in two halves.
ssize_t preadv(int fd, const struct iovec* parts, int count, off_t at)
{
    const unsigned long long offset = (unsigned long long)at;
    return refuseRead(fd) ? -1
                          : ssize_t(syscall(SYS_preadv, fd, parts, count, (unsigned long)offset,
                                            (unsigned long)(offset >> 32 >> 32)));
}
ssize_t preadv64(int fd, const struct iovec* parts, int count, off64_t at)
{
    return preadv(fd, parts, count, off_t(at));
}
ssize_t preadv2(int fd, const struct iovec* parts, int count, off_t at, int flags)
{
    const unsigned long long offset = (unsigned long long)at;
    return refuseRead(fd) ? -1
                          : ssize_t(syscall(SYS_preadv2, fd, parts, count, (unsigned long)offset,
                                            (unsigned long)(offset >> 32 >> 32), flags));
}
ssize_t preadv64v2(int fd, const struct iovec* parts, int count, off64_t at, int flags)
{
    return preadv2(fd, parts, count, off_t(at), flags);
}

// Renames, counted while armed, made straight to the system as the reads
// are; the chosen one fails (EIO). Before the chosen one the signal is
// sent and the clean-up waited for; after the chosen ones, memory is gone or
// the signal sent.
int rename(const char* from, const char* to)
{
    const long n = armed.load() ? renamesCounted.fetch_add(1) + 1 : 0;
    if (n > 0 && n == signalBeforeRename && signalToSend > 0) {
        const long before = writeLocksTaken.load();
        kill(getpid(), signalToSend);
        timespec now, limit;
        clock_gettime(CLOCK_MONOTONIC, &limit);
        limit.tv_sec += 120;
        const timespec step = {0, 1000000};
        do {
            nanosleep(&step, nullptr);
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (writeLocksTaken.load() == before && now.tv_sec < limit.tv_sec);
    }
    int rc = -1;
    if (n > 0 && n == failRenameAt)
        errno = EIO;
    else
        rc = int(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    const int saved = errno;
    if (n > 0 && n == failAllocationsAfterRename) {
        failFrom = true;
        failAt.store(counted.load() + 1);
    }
    if (n > 0 && n == signalAfterRename && signalToSend > 0) kill(getpid(), signalToSend);
    errno = saved;
    return rc;
}

// Write locks, counted for the rename that waits for the clean-up, then
// taken by the C library's own.
int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    ++writeLocksTaken;
    WriteLock real = realWriteLock.load();
    if (!real) {
        real = reinterpret_cast<WriteLock>(dlsym(RTLD_NEXT, "pthread_rwlock_wrlock"));
        realWriteLock.store(real);
    }
    return real(lock);
}

// The opens, made straight to the system, so that the one of the name to be
// replaced is seen.
int open(const char* path, int flags, ...)
{
    va_list mode;
    va_start(mode, flags);
    const int fd = openAt(AT_FDCWD, path, flags, mode);
    va_end(mode);
    return fd;
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat(int folder, const char* path, int flags, ...)
{
    va_list mode;
    va_start(mode, flags);
    const int fd = openAt(folder, path, flags, mode);
    va_end(mode);
    return fd;
}
int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));
int __open_2(const char* path, int flags) { return afterOpen(path, int(syscall(SYS_openat, AT_FDCWD, path, flags))); }
int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));

// The mappings, made straight to the system, so that the one of the file to
// be cut is seen.
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    const long base = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (base == -1) return MAP_FAILED;
    afterMap(fd);
    if (fd >= 0 && armed.load(std::memory_order_relaxed) && ofHeldFile(fd)) {
        for (Mapped& m : heldMappings) {
            uintptr_t none = 0;
            if (m.begin.compare_exchange_strong(none, uintptr_t(base))) {
                m.length.store(length);
                break;
            }
        }
    }
    return reinterpret_cast<void*>(base);
}
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset)
    __attribute__((alias("mmap")));

// The lets-go of the file held, seen for "held A B": closes, unmappings and
// FILEs, made straight to the system (fopen and fclose through the C
// library's own, whose inner opens and closes are not seen).
int close(int fd)
{
    if (armed.load(std::memory_order_relaxed) && ofHeldFile(fd)) noteLetGo();
    return int(syscall(SYS_close, fd));
}
int munmap(void* address, size_t length)
{
    for (Mapped& m : heldMappings) {
        if (m.begin.load() != uintptr_t(address) || m.length.load() != length) continue;
        if (armed.load(std::memory_order_relaxed)) noteLetGo();
        m.begin.store(0);
        break;
    }
    return int(syscall(SYS_munmap, address, length));
}
FILE* fopen(const char* path, const char* mode)
{
    using Open = FILE* (*)(const char*, const char*);
    static const auto open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen"));
    FILE* file = open(path, mode);
    if (file) {
        noteOpened(path, fileno(file));
        afterOpen(path, fileno(file));
    }
    return file;
}
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));
int fclose(FILE* file)
{
    using Close = int (*)(FILE*);
    static const auto close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "fclose"));
    if (file && armed.load(std::memory_order_relaxed) && ofHeldFile(fileno(file))) noteLetGo();
    return close(file);
}

// Libraries loaded later (a plug-in and what it needs) may be spared ones.
void* dlopen(const char* file, int mode)
{
    using Open = void* (*)(const char*, int);
    static const auto open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    ++loading;
    void* library = open(file, mode);
    --loading;
    findSpared();
    return library;
}

int dlclose(void* library)
{
    using Close = int (*)(void*);
    static const auto close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    ++loading;
    const int rc = close(library);
    --loading;
    findSpared();
    return rc;
}

// The C library's start of a program, passed on with main wrapped so that
// counting starts where the program's own code does.
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtldFini)(),
                      void* stackEnd)
{
    using Start = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
    const auto start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
    programMain = main;
    return start(armedMain, argc, argv, init, fini, rtldFini, stackEnd);
}

} // extern "C"

// The records of inputs and the SIGBUS handler that reads those of mappings
// (see mapped_inputs.h). The records form a list that only grows: an entry
// is reused once forgotten, never freed, so the handler can walk it at any
// time without a lock. The descriptors the records look at are used under a
// lock of their own, which the handler never takes. The entry of an input
// found changed is never reused: its name is the one told.
#include "foundation/os/mapped_inputs.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

struct Entry {
    std::atomic<uintptr_t> begin{0}, end{0};  // the addresses mapped; both 0 while unused
    std::atomic<bool> used{false};
    char* name = nullptr;   // the file's path, for a look at its size
    char* shown = nullptr;  // and as messages show it
    int64_t fileEnd = 0;
    dev_t device = 0;       // the identity of the file mapped
    ino_t inode = 0;
    int file = -1;          // the open file looked at; -1: none (under inputsLock)
    bool ownsFile = false;  // a copy of the descriptor, closed when forgotten
    std::atomic<int64_t> reached{0};  // how far into the file the run reads
    Entry* next = nullptr;
};

std::atomic<Entry*> entries{nullptr};
std::atomic<bool> installed{false};
struct sigaction previousAction;

// Held while a record's descriptor is set, looked at or closed.
std::mutex inputsLock;
// The first input found changed; its entry is never reused.
std::atomic<Entry*> foundChanged{nullptr};

// The thread that takes the faults over, when set.
std::atomic<bool> handOverSet{false};
pthread_t handOverThread;

// The text of the first fault, written once by the thread that took it.
std::atomic<int> faultTaken{0};
std::atomic<bool> faultReady{false};
char faultText[4096];

Entry* entryAt(uintptr_t address)
{
    for (Entry* e = entries.load(std::memory_order_acquire); e; e = e->next) {
        const uintptr_t begin = e->begin.load(std::memory_order_acquire);
        if (address >= begin && address < e->end.load(std::memory_order_acquire)) return e;
    }
    return nullptr;
}

// Appends `text` to `out` (holding `used` of `size` bytes), cut short with
// room for the ending zero.
void append(char* out, size_t size, size_t& used, const char* text)
{
    for (; *text && used + 1 < size; ++text) out[used++] = *text;
    out[used] = '\0';
}

// Whether the file of entry e is no longer the one mapped: the file under
// its name is shorter than the part mapped, or another file, or none. A name
// that cannot be looked at for another reason tells nothing (false). Safe in
// a signal handler; errno is kept.
bool fileChanged(const Entry& e)
{
    const int saved = errno;
    struct stat info;
    const bool changed = ::stat(e.name, &info) == 0
                             ? info.st_dev != e.device || info.st_ino != e.inode || int64_t(info.st_size) < e.fileEnd
                             : errno == ENOENT || errno == ENOTDIR;
    errno = saved;
    return changed;
}

// What a failure in entry e says, into faultText. Only calls that are safe
// in a signal handler.
void describeFault(const Entry& e, bool changed)
{
    size_t used = 0;
    faultText[0] = '\0';
    append(faultText, sizeof faultText, used, e.shown);
    append(faultText, sizeof faultText, used,
           changed ? " changed while it was read"
                   : " could not be read: a mapped page of it could not be read (the file changed, or its device "
                     "failed)");
}

// Ends the program for a failure in entry e (see mapped_inputs.h): the first
// failure is told; a thread that fails meanwhile waits for the end with the
// others. Only calls that are safe in a signal handler.
[[noreturn]] void endForFailure(const Entry& e, bool changed)
{
    if (faultTaken.exchange(1) == 0) {
        describeFault(e, changed);
        faultReady.store(true);
        if (handOverSet.load()) {
            ::pthread_kill(handOverThread, SIGBUS);
        } else {
            char line[sizeof faultText + 256];
            size_t used = 0;
            line[0] = '\0';
            append(line, sizeof line, used, program_invocation_short_name);
            append(line, sizeof line, used, ": ");
            append(line, sizeof line, used, faultText);
            append(line, sizeof line, used, "\n");
            const ssize_t written = ::write(STDERR_FILENO, line, used);
            (void)written;
            ::_exit(1);
        }
    }
    for (;;) ::pause();
}

void onBusError(int sig, siginfo_t* info, void*)
{
    Entry* e = info->si_code == BUS_ADRERR ? entryAt(reinterpret_cast<uintptr_t>(info->si_addr)) : nullptr;
    if (!e) {
        // Not a recorded input's: the action it had before. A fault comes
        // again on return; a signal that was sent is sent again.
        ::sigaction(sig, &previousAction, nullptr);
        if (info->si_code <= 0) ::raise(sig);
        return;
    }
    endForFailure(*e, fileChanged(*e));
}

// Whether the file entry e looks at is now shorter than the part read: one
// look at it. A file that cannot be looked at tells nothing. Under
// inputsLock.
bool shorterThanRead(const Entry& e)
{
    struct stat info;
    return e.file >= 0 && ::fstat(e.file, &info) == 0 &&
           int64_t(info.st_size) < e.reached.load(std::memory_order_relaxed);
}

// Takes an unused entry, or makes one; null when memory runs out.
Entry* claimEntry()
{
    for (Entry* x = entries.load(std::memory_order_acquire); x; x = x->next) {
        bool free = false;
        if (x->used.compare_exchange_strong(free, true)) return x;
    }
    Entry* e = new (std::nothrow) Entry;
    if (!e) return nullptr;
    e->used.store(true);
    e->next = entries.load(std::memory_order_relaxed);
    while (!entries.compare_exchange_weak(e->next, e, std::memory_order_release)) {
    }
    return e;
}

// Fills a claimed entry; the names are the entry's from now on.
void fillEntry(Entry* e, char* path, char* shown, int64_t fileEnd, const struct stat& identity, int file,
               bool ownsFile)
{
    // An unused entry matches no address, so no handler reads these now.
    std::free(e->name);
    std::free(e->shown);
    e->name = path;
    e->shown = shown;
    e->fileEnd = fileEnd;
    e->device = identity.st_dev;
    e->inode = identity.st_ino;
    e->reached.store(fileEnd, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(inputsLock);
    e->file = file;
    e->ownsFile = ownsFile;
}

// Looks at the file of entry e once more and lets it go; the entry is then
// unused, unless its file was found changed. Matches no address any more.
void settle(Entry* e)
{
    {
        std::lock_guard<std::mutex> hold(inputsLock);
        if (shorterThanRead(*e)) {
            Entry* none = nullptr;
            foundChanged.compare_exchange_strong(none, e);
        }
        if (e->ownsFile && e->file >= 0) ::close(e->file);
        e->file = -1;
        e->ownsFile = false;
    }
    if (foundChanged.load() != e) e->used.store(false, std::memory_order_release);
}

} // namespace

int MappedInputRecord::record(const void* base, size_t bytes, int file, const char* name, const char* shownName,
                              int64_t fileEnd)
{
    forget();
    struct stat identity;
    if (::fstat(file, &identity) != 0) return errno;
    char* path = ::strdup(name ? name : "");
    char* shown = ::strdup(shownName ? shownName : "");
    Entry* e = path && shown ? claimEntry() : nullptr;
    if (!e) {
        std::free(path);
        std::free(shown);
        return ENOMEM;
    }
    // The mapping outlives the caller's descriptor: the record keeps a copy
    // to look at the file it mapped.
    const int own = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        const int code = errno;
        std::free(path);
        std::free(shown);
        e->used.store(false, std::memory_order_release);
        return code;
    }
    fillEntry(e, path, shown, fileEnd, identity, own, true);
    e->begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    e->end.store(reinterpret_cast<uintptr_t>(base) + bytes, std::memory_order_release);
    entry_ = e;
    return 0;
}

void MappedInputRecord::forget()
{
    Entry* e = static_cast<Entry*>(entry_);
    if (!e) return;
    e->end.store(0, std::memory_order_release);
    e->begin.store(0, std::memory_order_release);
    settle(e);
    entry_ = nullptr;
}

int ReadInputRecord::record(int file, const char* shownName)
{
    forget();
    struct stat identity;
    if (::fstat(file, &identity) != 0 || identity.st_size <= 0) return 0;
    char* shown = ::strdup(shownName ? shownName : "");
    Entry* e = shown ? claimEntry() : nullptr;
    if (!e) {
        std::free(shown);
        return ENOMEM;
    }
    fillEntry(e, nullptr, shown, 0, identity, file, false);
    entry_ = e;
    return 0;
}

void ReadInputRecord::reached(int64_t end)
{
    Entry* e = static_cast<Entry*>(entry_);
    if (e && end > e->reached.load(std::memory_order_relaxed)) e->reached.store(end, std::memory_order_relaxed);
}

void ReadInputRecord::forget()
{
    Entry* e = static_cast<Entry*>(entry_);
    if (!e) return;
    settle(e);
    entry_ = nullptr;
}

bool catchMappedInputFaults()
{
    if (installed.exchange(true)) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previousAction) != 0) {
        installed.store(false);
        return false;
    }
    return true;
}

void handMappedInputFaultsTo(pthread_t thread)
{
    handOverThread = thread;
    handOverSet.store(true);
}

void endIfMappedInputChanged(const void* address)
{
    if (!installed.load()) return;
    const Entry* e = entryAt(reinterpret_cast<uintptr_t>(address));
    if (e && fileChanged(*e)) endForFailure(*e, true);
}

bool mappedInputFaultText(char* out, size_t size)
{
    if (!faultReady.load() || !out || size == 0) return false;
    size_t used = 0;
    out[0] = '\0';
    append(out, size, used, faultText);
    return true;
}

void endIfInputsChanged()
{
    if (!foundChanged.load()) {
        std::lock_guard<std::mutex> hold(inputsLock);
        for (Entry* e = entries.load(std::memory_order_acquire); e; e = e->next) {
            if (!shorterThanRead(*e)) continue;
            Entry* none = nullptr;
            foundChanged.compare_exchange_strong(none, e);
            break;
        }
    }
    const Entry* changed = foundChanged.load();
    if (!changed) return;
    // Not in a signal handler: what the program printed is not lost with
    // the end (the thread that takes the faults over writes it out itself).
    if (!handOverSet.load()) std::fflush(stdout);
    endForFailure(*changed, true);
}

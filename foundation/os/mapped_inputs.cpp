// The records of mapped inputs and the SIGBUS handler that reads them (see
// mapped_inputs.h). The records form a list that only grows: an entry is
// reused once forgotten, never freed, so the handler can walk it at any time
// without a lock.
#include "foundation/os/mapped_inputs.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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
    Entry* next = nullptr;
};

std::atomic<Entry*> entries{nullptr};
std::atomic<bool> installed{false};
struct sigaction previousAction;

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

} // namespace

int MappedInputRecord::record(const void* base, size_t bytes, int file, const char* name, const char* shownName,
                              int64_t fileEnd)
{
    forget();
    struct stat identity;
    if (::fstat(file, &identity) != 0) return errno;
    char* path = ::strdup(name ? name : "");
    char* shown = ::strdup(shownName ? shownName : "");
    if (!path || !shown) {
        std::free(path);
        std::free(shown);
        return ENOMEM;
    }
    Entry* e = nullptr;
    for (Entry* x = entries.load(std::memory_order_acquire); x && !e; x = x->next) {
        bool free = false;
        if (x->used.compare_exchange_strong(free, true)) e = x;
    }
    if (!e) {
        e = new (std::nothrow) Entry;
        if (!e) {
            std::free(path);
            std::free(shown);
            return ENOMEM;
        }
        e->used.store(true);
        e->next = entries.load(std::memory_order_relaxed);
        while (!entries.compare_exchange_weak(e->next, e, std::memory_order_release)) {
        }
    }
    // An unused entry matches no address, so no handler reads these now.
    std::free(e->name);
    std::free(e->shown);
    e->name = path;
    e->shown = shown;
    e->fileEnd = fileEnd;
    e->device = identity.st_dev;
    e->inode = identity.st_ino;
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
    e->used.store(false, std::memory_order_release);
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

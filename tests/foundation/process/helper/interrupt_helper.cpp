// A program for the interrupt clean-up tests: a process of its own, so that
// the watch's thread never starts in a copy of the multi-threaded test
// runner.
//
//   interrupt_helper [--ignore-hup] [--churn] [--maker MODULE] [--fork]
//                    [--ready FILE] OUTPUT...
//   interrupt_helper --pass-without-descriptors FOLDER
//
// Starts the watch (with SIGHUP ignored first when asked), prints "started"
// to stdout without flushing it, makes one temporary file for each OUTPUT,
// and waits for a signal. The text is printed before the files are made, so
// a test that signals once it sees them knows that it is waiting in the
// buffer. With --churn, two threads keep making temporary files for the
// first OUTPUT meanwhile (the FILE of --ready waits until each has made
// one). With --maker, every temporary file is made by the module MODULE
// (zkMakeTemporaryFile), a second copy of the library in the process that
// shares nothing with the one running the watch. With --fork, a child is
// forked (without exec) while the gate is passed, and lives until the
// program ends. With --ready, FILE is made once all that is done
// (with no OUTPUT, nothing else is made).
//
// --watch-without-memory fails every allocation of the watch from the
// start; --memory-gone-after-cleanup fails every allocation from the moment
// the watch's clean-up has finished (its flush of stdout).
//
// With --end CODE, once all that is done the program ends as a program's
// run does (endInterruptWatch, then exit code CODE); --signal-before-end SIG
// sends the process SIG first (and, with an OUTPUT, waits until the watch
// has removed its temporary files: the watch has taken it), and
// --signal-after-end SIG once the watch has ended; --idle-threads N starts N
// threads that wait until the program ends.
//
// --pass-without-descriptors starts the watch, leaves the process no free
// descriptor, passes the gate for FOLDER and prints "pass error N", the
// pass's error code.
//
//   interrupt_helper [--no-watch] [--unrecorded] [--ask] --mapped FILE [--ready READY] [OUTPUT...]
//
// Maps FILE whole as an input is mapped (with --unrecorded also by mmap
// alone, whose mapping is then the one read: no record of it exists), makes the temporary files and READY as
// above, waits until FILE is no longer the file mapped (shorter than the part
// mapped, another file or none) and reads the last byte mapped. With --ask
// it asks endIfMappedInputChanged instead of reading (as a reader whose read
// failed does), once before READY is made (the file as mapped: the call
// returns) and once the file changed, and prints "returned" and ends with
// exit code 5 if that call returns. With --no-watch only the catch of mapped
// inputs' faults is started, not the interrupt watch.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os/mapped_inputs.h"
#include "foundation/os/temporary_file_gate.h"
#include "foundation/process/interrupt_cleanup.h"
#include "foundation/streams/mapped_stream.h"
#include "foundation/streams/stream.h"
#include "tests/failing_allocations.h"

namespace {

int makeOwnTemporaryFile(const char* target)
{
    PFileStream temporary;
    return temporary.createTemporaryFor(target);
}

// A child forked while the gate is passed: it keeps what the fork copied
// until the program ends.
void forkWhilePassing(const std::string& folder)
{
    const pid_t parent = ::getpid();
    const TemporaryFilePass pass(folder);
    if (::fork() == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (;;) ::pause();
    }
}

// The pass's error where no descriptor is free to list the open files with.
int passWithoutDescriptors(const char* folder)
{
    if (!startInterruptCleanup()) return 2;
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return 2;
    ::close(lowestFree);
    struct rlimit before;
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return 2;
    const struct rlimit none = {rlim_t(lowestFree), before.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 2;
    int error = 0;
    {
        const TemporaryFilePass pass(folder);
        error = pass.error();
    }
    // Descriptors again for what runs at the exit (a leak check).
    if (::setrlimit(RLIMIT_NOFILE, &before) != 0) return 2;
    std::printf("pass error %d\n", error);
    return 0;
}

// Waits until `file` is no longer the file `mapped` (of which `bytes` bytes
// are mapped): shorter, another file or none; false when it never is.
bool waitForChange(const char* file, const struct stat& mapped, int64_t bytes)
{
    for (int i = 0; i < 600000; ++i) {
        struct stat info;
        if (::stat(file, &info) != 0 || info.st_ino != mapped.st_ino || int64_t(info.st_size) < bytes) return true;
        ::usleep(100);
    }
    return false;
}

// Whether `folder` holds a temporary file of this process.
bool holdsOwnTemporaryFile(const std::string& folder)
{
    const std::string mine = ".zktmp-" + std::to_string(::getpid()) + "-";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) found = found || std::strncmp(e->d_name, mine.c_str(), mine.size()) == 0;
    ::closedir(d);
    return found;
}

// stdout's writes, made to descriptor 1 once every allocation fails from
// then on: the watch's flush, which comes once its clean-up has finished.
ssize_t writeWithoutMemory(void*, const char* data, size_t size)
{
    failing_allocations::arm(0, true);
    return ::write(1, data, size);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--pass-without-descriptors") == 0) return passWithoutDescriptors(argv[2]);
    bool churn = false, forkChild = false, watch = true, recorded = true, ask = false, noMemory = false;
    bool end = false;
    int endCode = 0, signalBeforeEnd = 0, signalAfterEnd = 0, idleThreads = 0;
    const char* ready = nullptr;
    const char* mapped = nullptr;
    std::vector<std::string> outputs;
    int (*make)(const char*) = makeOwnTemporaryFile;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-hup") == 0) {
            ::signal(SIGHUP, SIG_IGN);
        } else if (std::strcmp(argv[i], "--churn") == 0) {
            churn = true;
        } else if (std::strcmp(argv[i], "--fork") == 0) {
            forkChild = true;
        } else if (std::strcmp(argv[i], "--no-watch") == 0) {
            watch = false;
        } else if (std::strcmp(argv[i], "--unrecorded") == 0) {
            recorded = false;
        } else if (std::strcmp(argv[i], "--watch-without-memory") == 0) {
            noMemory = true;
        } else if (std::strcmp(argv[i], "--memory-gone-after-cleanup") == 0) {
            cookie_io_functions_t io = {};
            io.write = writeWithoutMemory;
            FILE* out = ::fopencookie(nullptr, "w", io);
            if (!out) return 2;
            stdout = out;
        } else if (std::strcmp(argv[i], "--end") == 0 && i + 1 < argc) {
            end = true;
            endCode = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--signal-before-end") == 0 && i + 1 < argc) {
            signalBeforeEnd = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--idle-threads") == 0 && i + 1 < argc) {
            idleThreads = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--signal-after-end") == 0 && i + 1 < argc) {
            signalAfterEnd = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--ask") == 0) {
            ask = true;
        } else if (std::strcmp(argv[i], "--mapped") == 0 && i + 1 < argc) {
            mapped = argv[++i];
        } else if (std::strcmp(argv[i], "--ready") == 0 && i + 1 < argc) {
            ready = argv[++i];
        } else if (std::strcmp(argv[i], "--maker") == 0 && i + 1 < argc) {
            void* module = ::dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL);
            void* maker = module ? ::dlsym(module, "zkMakeTemporaryFile") : nullptr;
            if (!maker) {
                std::fprintf(stderr, "%s\n", ::dlerror());
                return 4;
            }
            make = reinterpret_cast<int (*)(const char*)>(maker);
        } else {
            outputs.push_back(argv[i]);
        }
    }
    if ((outputs.empty() && !ready) || !(watch ? startInterruptCleanup() : catchMappedInputFaults())) return 2;
    std::shared_ptr<PMMFileStream> view;
    const char* data = nullptr;
    int64_t length = 0;
    if (mapped) {
        view = mapWholeFile(mapped);
        if (!view) return 2;
        data = view->data();
        length = view->length();
    }
    struct stat identity;
    if (mapped && ::stat(mapped, &identity) != 0) return 2;
    if (mapped && !recorded) {
        struct stat info;
        const int fd = ::open(mapped, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &info) != 0) return 2;
        length = int64_t(info.st_size);
        void* base = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return 2;
        data = static_cast<const char*>(base);
    }
    std::printf("started\n");
    for (const std::string& output : outputs)
        if (make(output.c_str()) != 0) return 3;
    // Churning threads that have made their first file.
    static std::atomic<int> churning{0};
    if (churn && !outputs.empty()) {
        for (int t = 0; t < 2; ++t)
            std::thread([&outputs, make] {
                make(outputs[0].c_str());
                ++churning;
                for (;;) make(outputs[0].c_str());
            }).detach();
        while (churning.load() < 2) std::this_thread::yield();
    }
    if (forkChild && !outputs.empty()) forkWhilePassing(outputs[0].substr(0, outputs[0].find_last_of('/') + 1) + ".");
    if (mapped && ask) endIfMappedInputChanged(data);
    // The first allocation from here on fails, and every later one made on
    // another thread: this one only waits.
    if (noMemory) failing_allocations::arm(0, false, true);
    if (ready) ::close(::open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int t = 0; t < idleThreads; ++t)
        std::thread([] {
            for (;;) ::pause();
        }).detach();
    if (end) {
        if (signalBeforeEnd) {
            ::kill(::getpid(), signalBeforeEnd);
            const std::string folder =
                outputs.empty() ? "" : outputs[0].substr(0, outputs[0].find_last_of('/') + 1) + ".";
            while (!folder.empty() && holdsOwnTemporaryFile(folder)) ::usleep(100);
        }
        endInterruptWatch(endCode);
        if (signalAfterEnd) ::kill(::getpid(), signalAfterEnd);
        return endCode;
    }
    if (mapped && length > 0 && waitForChange(mapped, identity, length)) {
        if (!ask) {
            std::printf("read %d\n", static_cast<const volatile char*>(data)[length - 1]);
        } else {
            endIfMappedInputChanged(data);
            std::printf("returned\n");
            std::fflush(stdout);
            return 5;
        }
    }
    for (;;) ::pause();
}

// Machine figures from the environment, uname, the terminal, gethostname and
// /proc.
#include "foundation/process/machine.h"

#include "foundation/core/charstring.h"
#include "foundation/text/pathtext.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// TMPDIR falls back to /tmp when it is unset and also when it is empty.
int tempDir(char* buf, int size) {
    if (!buf || size < 1)
        return 0;
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    // The terminator needs a byte: with size 5, "/tmp" fits and "/var/tmp" does not.
    if (std::strlen(dir) >= size_t(size)) {
        buf[0] = 0;
        return 0;
    }
    copyBounded(buf, dir, size);
    return stripTrailingSeparators(buf, size);
}

const char* osVersionText() {
    // A function-local static is built once even when threads race, so the returned pointer stays
    // valid for the life of the process.
    static const std::string text = [] {
        struct utsname u;
        if (::uname(&u) != 0)
            return std::string("Generic Linux");
        return std::string(u.sysname) + ", version " + u.release + ", " + u.version;
    }();
    return text.c_str();
}

bool consoleSize(int* width, int* height) {
    struct winsize ws;
    // A terminal reporting zero columns counts as one that does not tell.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return false;
    if (width)
        *width = ws.ws_col;
    if (height)
        *height = ws.ws_row;
    return true;
}

int consoleWidth() {
    int width = 0;
    return consoleSize(&width, nullptr) ? width : 0;
}

int computerName(char* buf, int* size) {
    if (!buf || !size || *size < 1) {
        if (size)
            *size = 0;
        return -1;
    }
    char name[HOST_NAME_MAX + 1];
    if (::gethostname(name, sizeof name) != 0) {
        *size = 0;
        return -1;
    }
    // gethostname may leave a name that fills the buffer unterminated, so its last byte is set.
    name[HOST_NAME_MAX] = 0;
    const size_t len = std::strlen(name);
    // With *size 6, a 6-character name such as "myhost" is refused: the terminator needs a byte
    // too.
    if (len >= size_t(*size)) {
        buf[0] = 0;
        *size = 0;
        return -1;
    }
    for (size_t i = 0; i <= len; ++i)
        buf[i] = char(std::tolower(static_cast<unsigned char>(name[i])));
    *size = int(len + 1);
    return 0;
}

int64_t memoryFigureMB(uint64_t bytes, int multiple) {
    const int64_t mb = int64_t(bytes >> 20);
    if (multiple < 1)
        return mb;
    // Adding multiple - 1 before the integer division rounds up: with 4, 5 MB gives 8 and 8 MB
    // stays 8.
    return (mb + multiple - 1) / multiple * multiple;
}

namespace {

// A "Name:   123 kB" line of a /proc file, in bytes; false when missing.
bool procFigure(const char* path, const char* name, uint64_t& bytes) {
    FILE* f = std::fopen(path, "r");
    if (!f)
        return false;
    char line[256];
    const size_t nlen = std::strlen(name);
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        // The colon check keeps a name from matching a longer one that starts with it; strtoull
        // skips the blanks before the figure.
        if (std::strncmp(line, name, nlen) == 0 && line[nlen] == ':') {
            const unsigned long long kb = std::strtoull(line + nlen + 1, nullptr, 10);
            bytes = uint64_t(kb) * 1024;
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

// The address space a process may use: its RLIMIT_AS, else the user address
// space of a 64-bit system (47 bits).
uint64_t virtualSpaceBytes() {
    uint64_t space = uint64_t(1) << 47;
    struct rlimit rl;
    // The limit only ever lowers the 47-bit default; an unlimited or larger limit keeps it.
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        uint64_t(rl.rlim_cur) < space)
        space = uint64_t(rl.rlim_cur);
    return space;
}

}  // namespace

int64_t totalMemoryMB() {
    uint64_t bytes = 0;
    return procFigure("/proc/meminfo", "MemTotal", bytes) ? memoryFigureMB(bytes, 16) : 0;
}

int64_t availableMemoryMB() {
    uint64_t physical = 0;
    if (!procFigure("/proc/meminfo", "MemAvailable", physical))
        return 0;
    uint64_t used = 0;
    // A missing VmSize leaves used at 0, so the whole space counts as free.
    procFigure("/proc/self/status", "VmSize", used);
    const uint64_t space = virtualSpaceBytes();
    // With a 4 GiB limit and 3 GiB in use, 1024 MB of virtual space are free and cap the physical
    // figure.
    const uint64_t freeVirtual = used < space ? space - used : 0;
    return memoryFigureMB(physical < freeVirtual ? physical : freeVirtual, 16);
}

int64_t totalVirtualMemoryMB() { return memoryFigureMB(virtualSpaceBytes(), 4); }

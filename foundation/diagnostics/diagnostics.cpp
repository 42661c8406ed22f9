// Heap check, spare-byte allocations and the per-user debug log files.
#include "foundation/diagnostics/diagnostics.h"

#include "foundation/process/machine.h"
#include "foundation/text/textformat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ZkUtils {

int checkHeap() { return kHeapEnd; }

}  // namespace ZkUtils

void* allocateExtra(size_t n) {
    // The bound makes n + 4 fit in size_t: n = SIZE_MAX - 3 would wrap around to a 0-byte request,
    // so it gets null instead.
    if (n > SIZE_MAX - 4)
        return nullptr;
    return std::malloc(n + 4);
}

void* allocateArrayExtra(size_t count, size_t size) {
    // The division keeps count * size + 4 within SIZE_MAX without multiplying first. With size 8,
    // count may be at most (SIZE_MAX - 4) / 8. A size of 0 skips the test and asks for just the 4
    // spare bytes.
    if (size != 0 && count > (SIZE_MAX - 4) / size)
        return nullptr;
    return std::malloc(count * size + 4);
}

void freeMemory(void* block) { std::free(block); }

namespace {

// A folder (not a link) owned by this user with no access for others.
bool isPrivateFolder(const char* path) {
    struct stat st;
    // lstat refuses a link even when it leads to a private folder. The 077 mask means group and
    // others hold no permission bits at all.
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

bool debugLogFolder(char* buf, int size) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute runtime folder that passes the test is used. If printToBuffer gives a
    // non-positive result, the per-user folder in the temporary folder is used instead.
    if (runtime && runtime[0] == '/' && isPrivateFolder(runtime) &&
        printToBuffer(buf, size, "%s", runtime) > 0)
        return true;
    char tmp[PATH_MAX];
    if (tempDir(tmp, sizeof tmp) <= 0)
        return false;
    if (printToBuffer(buf, size, "%s/zelk-dbg-%u", tmp, unsigned(::geteuid())) <= 0)
        return false;
    // mkdir never follows a link in the final place; the test below refuses
    // whatever someone else may have put there.
    ::mkdir(buf, 0700);
    // The mkdir result is ignored: a folder left by an earlier call already exists and is still
    // accepted if this test passes.
    return isPrivateFolder(buf);
}

}  // namespace

bool debugLogPath(int n, char* buf, int size) {
    if (!buf || size < 1)
        return false;
    // The buffer is emptied first, so each false return below leaves an empty text.
    buf[0] = 0;
    char folder[PATH_MAX];
    // The folder is found and tested again on every call, so each log write checks it anew.
    if (!debugLogFolder(folder, sizeof folder))
        return false;
    if (printToBuffer(buf, size, "%s/zelk_dbg_log_%d", folder, n) < 0) {
        buf[0] = 0;
        return false;
    }
    return true;
}

void createDebugLog(int n) {
    char path[PATH_MAX];
    if (!debugLogPath(n, path, sizeof path))
        return;
    // O_TRUNC empties an existing log and O_NOFOLLOW refuses a link in its place. The descriptor
    // is closed at once because the file only has to exist.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

void appendDebugLog(int n, const char* fmt, ...) {
    if (!fmt)
        return;
    char path[PATH_MAX];
    if (!debugLogPath(n, path, sizeof path))
        return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // len is the full formatted length and may be more than the buffer holds, so the bytes written
    // are counted with strlen. A 1500-character text gives len 1500 but 1023 bytes.
    const int len = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (len < 0)
        return;
    const size_t bytes = std::strlen(text);
    // Without O_CREAT, only a log that createDebugLog has already made is written.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t done = 0;
    // Partial writes are continued; a failed or empty write drops the rest of the text.
    while (done < bytes) {
        const ssize_t w = ::write(fd, text + done, bytes - done);
        if (w <= 0)
            break;
        done += size_t(w);
    }
    ::close(fd);
}

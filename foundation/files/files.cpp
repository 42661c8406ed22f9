// File attributes and times, folders and temporary files over POSIX calls.
#include "foundation/files/files.h"

#include "foundation/os/system_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

bool fileExists(const char* path) {
    struct stat st;
    // stat follows links, so a link that leads nowhere gives false here while nameTaken's lstat
    // gives true.
    return path && *path && ::stat(path, &st) == 0;
}

bool nameTaken(const char* path) {
    struct stat st;
    return path && *path && ::lstat(path, &st) == 0;
}

bool sameFile(const char* a, const char* b) {
    struct stat sa, sb;
    if (!a || !b || !*a || !*b || ::stat(a, &sa) != 0 || ::stat(b, &sb) != 0)
        return false;
    // Device and inode together identify one file, so two hard links to the same file also count
    // as the same.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t fileSize(const char* path) {
    struct stat st;
    // Folders and other non-regular files give 0, just as a failure does.
    if (!path || !*path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return int64_t(st.st_size);
}

int64_t fileModTime(const char* path) {
    struct stat st;
    if (!path || !*path || ::stat(path, &st) != 0)
        return 0;
    // Only whole seconds are returned; the nanosecond part is dropped.
    return int64_t(st.st_mtim.tv_sec);
}

int64_t fileAccessTime(const char* path) {
    struct stat st;
    if (!path || !*path || ::stat(path, &st) != 0)
        return 0;
    return int64_t(st.st_atim.tv_sec);
}

bool setFileModTime(const char* path, int64_t time) {
    if (!path || !*path)
        return false;
    struct timespec times[2];
    // UTIME_OMIT keeps the access time as it is, and its tv_sec is ignored. Flag 0 follows links,
    // and the new modification time gets 0 nanoseconds.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(time);
    times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool makeDir(const char* path) {
    if (!path || !*path)
        return false;
    if (::mkdir(path, 0777) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    // On EEXIST the name is accepted only when stat, following links, shows a folder.
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int removeDir(const char* path) {
    if (!path || !*path)
        return -1;
    return ::rmdir(path) == 0 ? 0 : -1;
}

int64_t fileLengthOf(FILE* file) {
    if (!file)
        return -1;
    struct stat st;
    const int fd = ::fileno(file);
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

FILE* fopenUtf8(const char* path, const char* mode) {
    if (!path || !mode)
        return nullptr;
    return std::fopen(path, mode);
}

CharString currentDir() {
    const SystemText dir(::getcwd(nullptr, 0));
    return dir ? CharString(dir.get()) : CharString();
}

CharString tempFileName(const char* prefix, const char* suffix) {
    if (!prefix)
        prefix = "";
    if (!suffix)
        suffix = "";
    const size_t plen = std::strlen(prefix), slen = std::strlen(suffix);
    // The name needs plen + 6 + slen + 1 bytes. For prefix "/tmp/a" and suffix ".log" that is 17
    // bytes, "/tmp/aXXXXXX.log". slen must fit in an int for mkostemps.
    if (plen + slen + 6 >= size_t(PATH_MAX) || slen > size_t(INT_MAX))
        return CharString();
    std::vector<char> name(plen + slen + 7);
    std::memcpy(name.data(), prefix, plen);
    std::memcpy(name.data() + plen, "XXXXXX", 6);
    std::memcpy(name.data() + plen + 6, suffix, slen + 1);
    // mkostemps fills the six X's in place and leaves the last slen characters alone. The
    // descriptor is closed at once, but the file stays on disk.
    const int fd = ::mkostemps(name.data(), int(slen), O_CLOEXEC);
    if (fd < 0)
        return CharString();
    ::close(fd);
    return CharString(name.data());
}

// File operations over POSIX calls. copyFile writes a temporary file beside
// the target and renames it into place, so a failed copy leaves an existing
// target as it was.
#include "foundation/files/file_ops.h"

#include "foundation/os/system_handles.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The bytes copyContents moves at a time.
const size_t kCopyChunk = 1 << 16;

// Copies the open file in to out through `buffer` (kCopyChunk bytes); false
// on any read or write failure.
bool copyContents(int in, int out, char* buffer) {
    for (;;) {
        const ssize_t n = ::read(in, buffer, kCopyChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(out, buffer, static_cast<size_t>(n)))
            return false;
    }
}

bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace

int copyFile(const char* src, const char* dst) {
    if (!src || !dst || !*src || !*dst)
        return 0;
    // What memory the copy needs is had before anything is opened, so that
    // memory running out leaves no temporary file; the files opened are
    // closed however the copy ends.
    std::string temp = std::string(dst) + ".XXXXXX";
    std::string buffer(kCopyChunk, '\0');
    const DescriptorHandle in(::open(src, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return 0;
    struct stat st;
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    DescriptorHandle out(mkostemp(&temp[0], O_CLOEXEC));
    if (out.get() < 0)
        return 0;
    bool ok = copyContents(in.get(), out.get(), &buffer[0]);
    ok = fchmod(out.get(), st.st_mode & 07777) == 0 && ok;
    ok = ::close(out.release()) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), dst) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok ? 1 : 0;
}

int moveFile(const char* src, const char* dst) {
    if (!src || !dst || !*src || !*dst)
        return 0;
    if (renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0)
        return 1;
    if (errno == EINVAL || errno == ENOSYS) {
        // The file system cannot refuse to replace by itself.
        if (exists(dst))
            return 0;
        if (::rename(src, dst) == 0)
            return 1;
    }
    if (errno != EXDEV || exists(dst))
        return 0;
    // Another file system: copy a regular file, then delete the source.
    struct stat st;
    if (lstat(src, &st) != 0 || !S_ISREG(st.st_mode) || !copyFile(src, dst))
        return 0;
    if (::unlink(src) != 0) {
        ::unlink(dst);
        return 0;
    }
    return 1;
}

int deleteFile(const char* path) {
    if (!path || !*path)
        return 0;
    return ::unlink(path) == 0 ? 1 : 0;
}

int copyFileBytes(const char* src, const char* dst) {
    if (!src || !dst)
        return 0;
    FILE* in = std::fopen(src, "rb");
    if (!in)
        return 0;
    FILE* out = std::fopen(dst, "wb");
    if (!out) {
        std::fclose(in);
        return 0;
    }
    char buffer[1024];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n > 0 && std::fwrite(buffer, 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < sizeof buffer) {
            ok = !std::ferror(in);
            break;
        }
    }
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    return ok ? 1 : 0;
}

int isDirectory(const char* path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int makeDirectories(const char* path) {
    if (!path || !*path)
        return 0;
    const size_t length = strnlen(path, PATH_MAX);
    if (length >= PATH_MAX)
        return 0;
    std::string text(path, length);
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    size_t i = 0;
    while (i < text.size() && text[i] == '/')
        ++i;  // the root
    for (; i < text.size(); ++i) {
        if (text[i] != '/' || text[i - 1] == '/')
            continue;
        const std::string folder = text.substr(0, i);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return 0;
        if (!isDirectory(folder.c_str()))
            return 0;
    }
    return 1;
}

int changeToFileDirectory(const char* fileName, char* outDir, int outSize) {
    auto give = [&](const std::string& text) {
        if (!outDir || outSize <= 0)
            return;
        const size_t n = text.size() < size_t(outSize) ? text.size() : size_t(outSize) - 1;
        std::memcpy(outDir, text.data(), n);
        outDir[n] = 0;
    };
    if (!fileName || !*fileName) {
        give(std::string());
        return 0;
    }
    std::string folder;
    if (fileName[0] != '/') {
        const SystemText cwd(getcwd(nullptr, 0));
        if (!cwd) {
            give(std::string());
            return 0;
        }
        folder = cwd.get();
        if (folder.empty() || folder.back() != '/')
            folder += '/';
    }
    const char* slash = std::strrchr(fileName, '/');
    if (slash)
        folder.append(fileName, static_cast<size_t>(slash - fileName + 1));
    give(folder);
    return ::chdir(folder.c_str()) == 0 ? 1 : 0;
}

void syncEnvironment() {}

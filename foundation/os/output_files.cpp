// Output targets and temporary names over POSIX calls.
#include "foundation/os/output_files.h"

#include "foundation/os/system_handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The full path of an existing file; 0 or the system's error code.
int realPath(const std::string& path, std::string& out)
{
    const SystemText real(::realpath(path.c_str(), nullptr));
    if (!real) return errno;
    out = real.get();
    return 0;
}

// What the link `link` holds, read relative to the link's folder.
int linkText(const std::string& link, size_t size, std::string& out)
{
    std::vector<char> text(size + 1);
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return errno;
    if (size_t(n) >= text.size()) return ENAMETOOLONG;  // changed while read
    out.assign(text.data(), size_t(n));
    if (out.empty()) return ENOENT;
    if (out[0] != '/') out = folderOf(link) + "/" + out;
    return 0;
}

// A link whose chain ends at a name that does not exist: that name in its
// folder's full path, when the folder exists.
int resolveDanglingLink(const char* name, std::string& target)
{
    std::string path = name;
    for (int hops = 0;; ++hops) {
        if (hops > 40) return ELOOP;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) return errno;
            break;
        }
        // Anything but a link here means a folder on the way is missing.
        if (!S_ISLNK(info.st_mode)) return ENOENT;
        std::string next;
        const int rc = linkText(path, info.st_size > 0 ? size_t(info.st_size) : 4096, next);
        if (rc != 0) return rc;
        path = next;
    }
    const size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return ENOENT;
    std::string folder;
    if (realPath(folderOf(path), folder) != 0) return ENOENT;
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ENOENT;
    target = (folder == "/" ? std::string() : folder) + "/" + last;
    return 0;
}

void takeFound(const struct stat& info, FileFound& found)
{
    found.kind = S_ISREG(info.st_mode) ? 1 : S_ISDIR(info.st_mode) ? 2 : 3;
    found.device = info.st_dev;
    found.inode = info.st_ino;
    found.size = int64_t(info.st_size);
    found.modified = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

} // namespace

bool findFile(const char* name, FileFound& found)
{
    found = FileFound();
    struct stat info;
    if (!name || ::stat(name, &info) != 0) return false;
    takeFound(info, found);
    return true;
}

int resolveOutputTarget(const char* name, std::string& target)
{
    return resolveOutputTarget(name, target, nullptr);
}

int resolveOutputTarget(const char* name, std::string& target, FileFound* found)
{
    FileFound ignored;
    FileFound& seen = found ? *found : ignored;
    seen = FileFound();
    if (!name || !*name) return ENOENT;
    struct stat info;
    const bool looked = ::lstat(name, &info) == 0;
    if (!looked || !S_ISLNK(info.st_mode)) {
        // Not a link: the look at the name is the look at the file.
        if (looked) takeFound(info, seen);
        target = name;
        return 0;
    }
    struct stat file;
    if (::stat(name, &file) != 0) return errno == ENOENT ? resolveDanglingLink(name, target) : errno;
    takeFound(file, seen);
    std::string real;
    if (const int rc = realPath(name, real)) return rc == ENOENT ? ENOENT : rc;
    // The file the link leads to must be the one found under that name: a
    // deleted file has no name that a new file could replace.
    struct stat atReal;
    if (::stat(real.c_str(), &atReal) != 0 || atReal.st_dev != file.st_dev || atReal.st_ino != file.st_ino)
        return ENOENT;
    target = real;
    return 0;
}

std::string temporaryFolderFor(const char* target)
{
    std::string resolved;
    if (!target || resolveOutputTarget(target, resolved) != 0) resolved = target ? target : "";
    return folderOf(resolved);
}

std::string temporaryFolderForResolved(const std::string& resolved)
{
    return folderOf(resolved);
}

int outputFolderError(const std::string& resolved)
{
    struct stat info;
    if (::stat(folderOf(resolved).c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

void temporaryFilePrefix(char* out, int size)
{
    if (out && size > 0) std::snprintf(out, size_t(size), ".zktmp-%ld-", long(::getpid()));
}

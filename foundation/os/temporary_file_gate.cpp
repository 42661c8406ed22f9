// The process's temporary-file gate: an anonymous file found through
// /proc/self/fd and locked with flock.
#include "foundation/os/temporary_file_gate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string gateName()
{
    return "zelk-temporary-files-" + std::to_string(long(::getpid()));
}

// The number of the descriptor that holds this process's gate, or -1.
int findGate()
{
    const std::string wanted = "/memfd:" + gateName() + " (deleted)";
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || n < 0) continue;
        char text[128];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t size = ::readlink(link.c_str(), text, sizeof text);
        if (size == ssize_t(wanted.size()) && std::memcmp(text, wanted.data(), wanted.size()) == 0) {
            found = int(n);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The whole content of the gate.
std::string readGate(int fd)
{
    std::string content;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, size_t(n));
        at += n;
    }
    return content;
}

// The folder's full path (resolved by the system where it can be).
std::string fullPath(const std::string& folder)
{
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        std::string out = real;
        std::free(real);
        return out;
    }
    if (!folder.empty() && folder[0] == '/') return folder;
    char here[4096];
    return ::getcwd(here, sizeof here) ? std::string(here) + "/" + folder : folder;
}

// Records the folder in the gate unless it is there already: 0 or the
// system's error code.
int record(int fd, const std::string& folder)
{
    // Each entry ends in a zero byte; an entry being added by another
    // thread meanwhile has no end yet, so it cannot be taken for this one.
    const std::string entry = fullPath(folder) + '\0';
    const std::string content = readGate(fd);
    if (content.compare(0, entry.size(), entry) == 0 || content.find('\0' + entry) != std::string::npos) return 0;
    ssize_t n;
    do {
        n = ::write(fd, entry.data(), entry.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return size_t(n) == entry.size() ? 0 : ENOSPC;
}

} // namespace

bool temporaryFileGateExists()
{
    return findGate() >= 0;
}

int makeTemporaryFileGate()
{
    if (findGate() >= 0) return -1;
    const int fd = ::memfd_create(gateName().c_str(), MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (findGate() != fd) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TemporaryFilePass::TemporaryFilePass(const std::string& folder)
{
    const int gate = findGate();
    if (gate < 0) return;
    // A description of its own: a lock on it and one on the removal's
    // description are two locks that exclude each other.
    fd_ = ::open(("/proc/self/fd/" + std::to_string(gate)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    while (::flock(fd_, LOCK_SH) != 0) {
        if (errno != EINTR) {
            error_ = errno;
            return;
        }
    }
    error_ = record(fd_, folder);
}

TemporaryFilePass::~TemporaryFilePass()
{
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> shutTemporaryFileGate(int gate, bool& held)
{
    held = true;
    while (::flock(gate, LOCK_EX) != 0) {
        if (errno != EINTR) {
            held = false;
            break;
        }
    }
    std::vector<std::string> folders;
    const std::string content = readGate(gate);
    for (size_t at = 0; at < content.size();) {
        const size_t end = content.find('\0', at);
        if (end == std::string::npos) break;  // cut short: not recorded whole
        std::string folder = content.substr(at, end - at);
        bool seen = false;
        for (const std::string& f : folders) seen = seen || f == folder;
        if (!seen && !folder.empty()) folders.push_back(std::move(folder));
        at = end + 1;
    }
    return folders;
}

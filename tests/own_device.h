// A device (and a socket) of the test's own, in the test's own folder, for
// tests that hand one to a writer that replaces files and expect a refusal.
//
// Such a test never names a system device (/dev/null, /dev/full): tests run
// as root in CI, so a regression in the refusal would rename a temporary
// file over the system's device for every process on the machine. Made with
// the numbers of the system's device where the test may make devices (as
// root), so the writer meets a real device; elsewhere a FIFO stands in (also
// not a regular file). Reading from /dev/null as an input is harmless and
// needs none of this.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace own_device {

struct Device {
    std::string path;  // empty when nothing could be made (`why` says why)
    std::string kind;  // "a device" or "a pipe", as the refusal names it
    std::string why;
};

// Makes `folder`/`name`, a character device with the numbers of `like` (as
// "/dev/null"), or a FIFO where devices cannot be made. A test that gets no
// path skips with `why`.
inline Device make(const std::string& folder, const std::string& name, const char* like = "/dev/null")
{
    Device d;
    const std::string path = folder + "/" + name;
    struct stat real;
    if (::stat(like, &real) == 0 && S_ISCHR(real.st_mode) &&
        ::mknod(path.c_str(), S_IFCHR | 0666, real.st_rdev) == 0) {
        d.path = path;
        d.kind = "a device";
        return d;
    }
    const int deviceError = errno;
    if (::mkfifo(path.c_str(), 0666) == 0) {
        d.path = path;
        d.kind = "a pipe";
        return d;
    }
    d.why = "cannot make a device (" + std::string(std::strerror(deviceError)) + ") nor a FIFO (" +
            std::strerror(errno) + ") as " + path;
    return d;
}

// Makes `folder`/`name`, a character device with the numbers of `like` that
// can be written (as "/dev/full", for a writer that writes in place and
// whose failure is the point); no stand-in: where none can be made (not
// root, or a folder mounted without devices) the path is empty and `why`
// says why.
inline Device makeWritable(const std::string& folder, const std::string& name, const char* like)
{
    Device d;
    const std::string path = folder + "/" + name;
    struct stat real;
    if (::stat(like, &real) != 0 || !S_ISCHR(real.st_mode)) {
        d.why = std::string(like) + " is not a device here";
        return d;
    }
    if (::mknod(path.c_str(), S_IFCHR | 0666, real.st_rdev) != 0) {
        d.why = "cannot make a device as " + path + " (" + std::strerror(errno) + ")";
        return d;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        d.why = "cannot write the device made as " + path + " (" + std::strerror(errno) + ")";
        ::unlink(path.c_str());
        return d;
    }
    ::close(fd);
    d.path = path;
    d.kind = "a device";
    return d;
}

// Makes `folder`/`name`, a socket (bound, then closed: the name stays);
// false when it cannot be made.
inline bool makeSocket(const std::string& folder, const std::string& name)
{
    const std::string path = folder + "/" + name;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace own_device

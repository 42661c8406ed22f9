// Closed standard streams taken with /dev/null (fcntl, open).
#include "foundation/os/standard_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int holdStandardStreams()
{
    // In order: the streams below one that is closed are open, so open()
    // gives that one (the lowest descriptor free).
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) < 0) return errno;
    }
    return 0;
}

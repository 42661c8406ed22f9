// Standard streams closed at the start: each is taken with /dev/null, so that
// the next file opened is none of them and using the stream fails as a
// closed one would; a stream that is open is left as it is.
#include "foundation/os/standard_streams.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Run in a child with the streams of `closed` (bit N: descriptor N) closed
// first: 0 when every check holds, or the number of the first that fails.
// Only calls that are safe in a child of a process with threads.
int checkInChild(unsigned closed, dev_t nullDevice)
{
    struct stat before[3];
    for (int fd = 0; fd <= 2; ++fd) {
        if (closed & (1u << fd)) {
            ::close(fd);
        } else if (::fstat(fd, &before[fd]) != 0) {
            return 1;
        }
    }
    if (holdStandardStreams() != 0) return 2;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat now;
        if (::fstat(fd, &now) != 0) return 3;
        if (!(closed & (1u << fd))) {
            // Left as it was.
            if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino) return 4;
            continue;
        }
        if (!S_ISCHR(now.st_mode) || now.st_rdev != nullDevice) return 5;
        // Used as it cannot be: as a closed stream, EBADF.
        char byte = 'x';
        const ssize_t used = fd == 0 ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
        if (used != -1 || errno != EBADF) return 6;
    }
    // The next file opened is none of the streams.
    const int next = ::open("/dev/null", O_RDONLY);
    if (next < 3) return 7;
    return 0;
}

TEST(StandardStreams, AClosedStreamIsTakenWithDevNullThatFailsAsAClosedOne)
{
    struct stat null;
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const struct {
        const char* name;
        unsigned closed;
    } cases[] = {
        {"none closed", 0},       {"stdin closed", 1},        {"stdout closed", 2},
        {"stderr closed", 4},     {"stdout and stderr", 6},   {"all three closed", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(checkInChild(c.closed, null.st_rdev));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
    }
}

} // namespace

// The watch over the executable's closes (tests/watched_closes.h) sees the
// library's own calls, and the wrong closes among them.
#include "foundation/files/file_ops.h"
#include "foundation/streams/stream.h"

#include "tests/foundation/temp_dir.h"
#include "tests/watched_closes.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

class WatchedCloses : public TempDirTest {};

// The closes made in the library's archive come to the watch: a copy closes
// its two files, a folder's sync its one.
TEST_F(WatchedCloses, SeesTheClosesOfTheLibrary)
{
    put(path("a"), "alpha");
    watched_closes::reset();
    ASSERT_EQ(copyFile(path("a").c_str(), path("b").c_str()), 1);
    EXPECT_EQ(watched_closes::seen(), 2);
    watched_closes::reset();
    ASSERT_EQ(syncFolder(dir_.c_str()), 0);
    EXPECT_EQ(watched_closes::seen(), 1);
    EXPECT_EQ(watched_closes::wrong(), "");
}

// A second close of a descriptor, and a close of one the test holds, are
// said; the held one is not closed again by its holder.
TEST_F(WatchedCloses, SaysASecondCloseAndAHeldOneClosed)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    watched_closes::reset();
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(watched_closes::wrong(), "");
    EXPECT_NE(::close(fd), 0);
    EXPECT_EQ(watched_closes::wrong(), "close(" + std::to_string(fd) + ") failed with EBADF: it was closed before");

    watched_closes::reset();
    int heldFd = -1;
    {
        const watched_closes::Held held;
        heldFd = held.fd();
        ASSERT_GE(heldFd, 0);
        EXPECT_EQ(::close(heldFd), 0);
        EXPECT_EQ(watched_closes::wrong(), "close(" + std::to_string(heldFd) + ") closed a descriptor the test holds");
        // Its number given to another file: the holder's end leaves it be.
        const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(reused, heldFd) << "the lowest free number is given";
    }
    EXPECT_NE(::fcntl(heldFd, F_GETFD), -1);
    EXPECT_EQ(::close(heldFd), 0);
    watched_closes::reset();
}

}  // namespace

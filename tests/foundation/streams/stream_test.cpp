#include "foundation/streams/stream.h"

#include "tests/foundation/open_descriptors.h"
#include "tests/foundation/closes_watched_test.h"
#include "tests/foundation/temp_dir.h"
#include "tests/own_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No test closes a descriptor twice.
class FileStreamTest : public ClosesWatchedTest {};

std::vector<char> pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    std::mt19937 rng(seed);
    for (char& c : v)
        c = static_cast<char>(rng());
    return v;
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

TEST_F(FileStreamTest, RoundTripsBlocksOfAllSizesUnderAnyFileName) {
    const char* names[] = {
        "plain.zkmesh",
        "Gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.zkmesh",  // UTF-8
        "bad\xFF\xFE\xC3(\xED\xA0\x80.zkmesh",  // bytes that are not UTF-8
    };
    const size_t sizes[] = {0, 1, 4, 16, 4, 1000, PFileStream::BUFFER_SIZE - 1, 16,
                            PFileStream::BUFFER_SIZE, PFileStream::BUFFER_SIZE + 7, 3 << 20, 4};
    for (const char* leaf : names) {
        const std::string name = path(leaf);
        std::vector<char> expected;
        {
            PFileStream out;
            ASSERT_EQ(out.create(name.c_str(), 0), 0) << leaf;
            unsigned seed = 1;
            for (size_t n : sizes) {
                const std::vector<char> block = pattern(n, seed++);
                int written = -1;
                ASSERT_EQ(out.write(block.data(), static_cast<int>(n), &written), 0);
                EXPECT_EQ(written, static_cast<int>(n));
                expected.insert(expected.end(), block.begin(), block.end());
                EXPECT_EQ(out.tell(), static_cast<int64_t>(expected.size()));
            }
            EXPECT_EQ(out.size(), static_cast<int64_t>(expected.size()));
            EXPECT_EQ(out.close(), 0);
            EXPECT_EQ(out.openCount(), 0);
        }
        // The name reached the system byte for byte.
        struct stat info;
        ASSERT_EQ(stat(name.c_str(), &info), 0) << leaf;
        EXPECT_EQ(static_cast<size_t>(info.st_size), expected.size());
        PFileStream probe;
        EXPECT_EQ(probe.fileSize(name.c_str()), static_cast<int64_t>(expected.size()));

        PFileStream in;
        ASSERT_EQ(in.openFile(name.c_str(), PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0), 0);
        std::vector<char> back(expected.size() + 10);
        int got = -1;
        EXPECT_EQ(in.read(back.data(), static_cast<int>(back.size()), &got), 0);
        ASSERT_EQ(got, static_cast<int>(expected.size()));
        back.resize(expected.size());
        EXPECT_TRUE(back == expected) << leaf;
        EXPECT_EQ(in.read(back.data(), 4, &got), 0);  // at the end: success, nothing read
        EXPECT_EQ(got, 0);
        EXPECT_EQ(in.eof(), 1);
    }
}

TEST_F(FileStreamTest, ShortBlocksAndStrings) {
    const std::string name = path("short.bin");
    const std::vector<char> big = pattern(65535, 7);
    {
        PFileStream out;
        ASSERT_EQ(out.create(name.c_str(), 0), 0);
        int written = -1;
        EXPECT_EQ(out.writeShortBlock("", 0, &written), 0);
        EXPECT_EQ(written, 2);
        EXPECT_EQ(out.writeShortBlock("abc", 3, &written), 0);
        EXPECT_EQ(written, 5);
        EXPECT_EQ(out.writeShortBlock(big.data(), 65535, &written), 0);
        EXPECT_EQ(written, 65537);
        EXPECT_EQ(out.writeShortBlock("1234", 4, nullptr), 0);  // fills the buffer exactly
        EXPECT_EQ(out.writeString("tail"), 0);
        EXPECT_EQ(out.writeString(""), 0);
        EXPECT_EQ(out.close(), 0);
    }
    const std::string raw = contents(name);
    ASSERT_EQ(raw.size(), 2u + 5u + 65537u + 6u + 4u);
    EXPECT_EQ(raw.substr(0, 7), std::string("\0\0\3\0abc", 7));
    EXPECT_EQ(raw.substr(7, 2), "\xFF\xFF");
    EXPECT_EQ(raw.substr(raw.size() - 10), std::string("\4\0" "1234tail", 10));

    PFileStream in;
    ASSERT_EQ(in.openFile(name.c_str(), PFileStream::ACCESS_READ, 1, 0), 0);
    char text[8];
    uint16_t capacity = sizeof text;
    int count = -1;
    EXPECT_EQ(in.readShortString(text, &capacity, &count), 0);  // empty
    EXPECT_EQ(capacity, 0);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(in.seek(0), 0);
    capacity = 0;  // an empty text and no buffer: nothing is written
    EXPECT_EQ(in.readShortString(nullptr, &capacity, &count), 0);
    EXPECT_EQ(count, 2);
    capacity = 3;  // "abc" needs 4 with its terminator
    EXPECT_EQ(in.readShortString(text, &capacity, &count), -1);
    EXPECT_EQ(in.tell(), 4);  // the length field was consumed
    ASSERT_EQ(in.seek(2), 0);
    capacity = 4;
    EXPECT_EQ(in.readShortString(text, &capacity, &count), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(capacity, 3);
    EXPECT_EQ(count, 5);

    std::vector<char> back(65535);
    uint16_t length = 0;
    EXPECT_EQ(in.readShortBlock(back.data(), &length, &count), 0);
    EXPECT_EQ(length, 65535);
    EXPECT_EQ(count, 65537);
    EXPECT_TRUE(back == big);
    EXPECT_EQ(in.readShortBlock(back.data(), &length, &count), 0);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(back.data(), 4), "1234");
    // "tail" read as a block claims 0x6174 bytes and gets the 2 that are left.
    EXPECT_EQ(in.readShortBlock(back.data(), &length, &count), 0);
    EXPECT_EQ(length, 0x6174);
    EXPECT_EQ(count, 4);
    // At the end the length field is short.
    EXPECT_EQ(in.readShortBlock(back.data(), &length, &count), -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(count, 0);
}

// Random interleaving of buffered writes with seeks, tells, sizes, reads and
// truncation, checked step by step against an in-memory model.
TEST_F(FileStreamTest, PositionsAndSizesStayExactAroundBufferedWrites) {
    const std::string name = path("model.bin");
    PFileStream s;
    ASSERT_EQ(s.create(name.c_str(), 0), 0);
    std::vector<char> model;
    int64_t pos = 0;
    std::mt19937 rng(42);
    const int writeSizes[] = {0, 1, 4, 16, 16, 100, 5000, PFileStream::BUFFER_SIZE + 3};
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const int64_t end = static_cast<int64_t>(model.size());
        switch (rng() % 9) {
        case 0:
        case 1:
        case 2: {
            const int n = writeSizes[rng() % 8];
            const std::vector<char> data = pattern(static_cast<size_t>(n), static_cast<unsigned>(step));
            int written = -1;
            ASSERT_EQ(s.write(data.data(), n, &written), 0);
            ASSERT_EQ(written, n);
            if (pos + n > end)
                model.resize(static_cast<size_t>(pos + n), 0);
            std::copy(data.begin(), data.end(), model.begin() + pos);
            pos += n;
            break;
        }
        case 3: {
            const int64_t target = static_cast<int64_t>(rng() % static_cast<unsigned>(end + 100));
            ASSERT_EQ(s.seek(target), 0);
            pos = target;
            break;
        }
        case 4: {
            // A seek before the start fails and leaves the position.
            if (rng() % 8 == 0) {
                ASSERT_EQ(s.seekRelative(-pos - 1), EINVAL);
                ASSERT_EQ(s.tell(), pos);
            }
            const int64_t offset = -static_cast<int64_t>(rng() % static_cast<unsigned>(pos + 1)) + 20;
            ASSERT_EQ(s.seekRelative(offset), 0);
            pos += offset;
            break;
        }
        case 5: {
            const int64_t back = static_cast<int64_t>(rng() % static_cast<unsigned>(end + 1));
            ASSERT_EQ(s.seekFromEnd(-back), 0);
            pos = end - back;
            break;
        }
        case 6: {
            const int n = static_cast<int>(rng() % 300);
            std::vector<char> got(static_cast<size_t>(n));
            int count = -1;
            ASSERT_EQ(s.read(got.data(), n, &count), 0);
            const int64_t expect = std::max<int64_t>(0, std::min<int64_t>(n, end - pos));
            ASSERT_EQ(count, expect);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, model.begin() + pos));
            pos += count;
            break;
        }
        case 7:
            if (rng() % 8 == 0) {
                ASSERT_EQ(s.truncate(), 0);
                model.resize(static_cast<size_t>(pos), 0);
            }
            break;
        default:
            break;
        }
        ASSERT_EQ(s.tell(), pos);
        if (step % 3 == 0) {
            ASSERT_EQ(s.size(), static_cast<int64_t>(model.size()));
            ASSERT_EQ(s.eof(), pos >= static_cast<int64_t>(model.size()) ? 1 : 0);
        }
    }
    ASSERT_EQ(s.close(), 0);
    const std::string raw = contents(name);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), model.begin(), model.end()));
}

TEST_F(FileStreamTest, WriteToFullDeviceIsReportedAsFailure) {
    const own_device::Device full = own_device::makeWritable(dir_, "full", "/dev/full");
    if (full.path.empty()) GTEST_SKIP() << full.why;
    // A small write is buffered; the failure shows when the bytes go out.
    {
        PFileStream s;
        ASSERT_EQ(s.create(full.path.c_str(), 0), 0);
        int written = -1;
        EXPECT_EQ(s.write("header16bytes...", 16, &written), 0);
        EXPECT_EQ(s.flush(), -1);
        EXPECT_EQ(s.seek(0), ENOSPC);
        EXPECT_EQ(s.size(), -1);
        EXPECT_EQ(s.close(), ENOSPC);
        EXPECT_EQ(s.openCount(), 0);
        EXPECT_EQ(s.close(), EBADF);
    }
    {
        PFileStream s;
        ASSERT_EQ(s.create(full.path.c_str(), 0), 0);
        EXPECT_EQ(s.write("abcd", 4, nullptr), 0);
        EXPECT_EQ(s.close(), ENOSPC);
    }
    // Reopening reports the lost bytes of the previous file and opens nothing.
    {
        PFileStream s;
        ASSERT_EQ(s.create(full.path.c_str(), 0), 0);
        EXPECT_EQ(s.write("abcd", 4, nullptr), 0);
        EXPECT_EQ(s.create(path("next.bin").c_str(), 0), ENOSPC);
        EXPECT_EQ(s.openCount(), 0);
        EXPECT_EQ(s.tell(), -1);
    }
    // A block larger than the buffer fails at once and counts nothing.
    {
        PFileStream s;
        ASSERT_EQ(s.create(full.path.c_str(), 0), 0);
        const std::vector<char> block(PFileStream::BUFFER_SIZE * 2);
        int written = -1;
        EXPECT_EQ(s.write(block.data(), static_cast<int>(block.size()), &written), ENOSPC);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(s.flush(), 0);  // nothing is pending
        EXPECT_EQ(s.close(), 0);
    }
}

TEST_F(FileStreamTest, OpenAndCreateModes) {
    const std::string name = path("modes.bin");
    const std::string missing = path("missing.bin");
    PFileStream s;
    EXPECT_EQ(s.fileSize(missing.c_str()), -1);

    // open: modes 0 and 1 need the file, 2 makes it, 3 empties it.
    for (int mode : {0, 1}) {
        EXPECT_EQ(s.openFile(missing.c_str(), PFileStream::ACCESS_READ_WRITE, 1, mode), ENOENT);
        EXPECT_EQ(s.openCount(), 0);
    }
    ASSERT_EQ(s.openFile(name.c_str(), PFileStream::ACCESS_READ_WRITE, 1, 2), 0);
    EXPECT_EQ(s.eof(), 1);  // empty
    EXPECT_EQ(s.writeString("0123456789"), 0);
    EXPECT_EQ(s.seekFromEnd(-4), 0);
    EXPECT_EQ(s.tell(), 6);
    EXPECT_EQ(s.eof(), 0);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.openCount(), 0);
    EXPECT_EQ(s.close(), EBADF);  // a second close
    EXPECT_EQ(s.openCount(), 0);

    // The stored name and parameters survive a close.
    ASSERT_EQ(s.open(), 0);
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(s.close(), 0);

    // create: mode 1 appends (and makes a missing file), mode 0 empties.
    ASSERT_EQ(s.create(name.c_str(), 1), 0);
    EXPECT_EQ(s.tell(), 10);
    EXPECT_EQ(s.writeString("ab"), 0);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(contents(name), "0123456789ab");
    ASSERT_EQ(s.create(missing.c_str(), 1), 0);
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.close(), 0);
    ASSERT_EQ(s.create(name.c_str(), 0), 0);
    EXPECT_EQ(s.size(), 0);
    // create with no name keeps the stored one.
    ASSERT_EQ(s.writeString("xy"), 0);
    ASSERT_EQ(s.create(nullptr, 1), 0);
    EXPECT_EQ(s.tell(), 2);
    EXPECT_EQ(s.close(), 0);

    ASSERT_EQ(s.openFile(name.c_str(), PFileStream::ACCESS_READ_WRITE, 1, 3), 0);
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.close(), 0);

    // A stream opened for reading refuses writes and leaves the file alone.
    put(name, "keep");
    ASSERT_EQ(s.openFile(name.c_str(), PFileStream::ACCESS_READ, 1, 0), 0);
    int written = -1;
    EXPECT_EQ(s.write("xx", 2, &written), EBADF);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(contents(name), "keep");

    // Folders, no name, operations without a file.
    EXPECT_EQ(s.openFile(dir_.c_str(), PFileStream::ACCESS_READ, 1, 0), EISDIR);
    EXPECT_EQ(s.create(dir_.c_str(), 1), EISDIR);
    EXPECT_EQ(s.openFile(nullptr, PFileStream::ACCESS_READ, 1, 2), ENOENT);
    EXPECT_EQ(s.openCount(), 0);
    EXPECT_EQ(s.write("x", 1, &written), EBADF);
    EXPECT_EQ(s.read(&written, 1, &written), EBADF);
    EXPECT_EQ(s.tell(), -1);
    EXPECT_EQ(s.size(), -1);
    EXPECT_EQ(s.flush(), -1);
}

TEST_F(FileStreamTest, ReopeningClosesThePreviousFileWithItsBufferedBytes) {
    const int before = openDescriptors();
    const std::string first = path("first.bin");
    const std::string second = path("second.bin");
    {
        PFileStream s;
        ASSERT_EQ(s.create(first.c_str(), 0), 0);
        ASSERT_EQ(s.writeString("first"), 0);
        ASSERT_EQ(s.create(second.c_str(), 0), 0);
        EXPECT_EQ(s.openCount(), 1);
        EXPECT_EQ(contents(first), "first");
        ASSERT_EQ(s.writeString("second"), 0);
        ASSERT_EQ(s.openFile(first.c_str(), PFileStream::ACCESS_READ, 1, 0), 0);
        EXPECT_EQ(s.openCount(), 1);
        EXPECT_EQ(contents(second), "second");
        EXPECT_EQ(openDescriptors(), before + 1);
        ASSERT_EQ(s.create(second.c_str(), 1), 0);
        ASSERT_EQ(s.writeString("!"), 0);
    }  // the destructor writes and closes
    EXPECT_EQ(contents(second), "second!");
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FileStreamTest, AppendingToAFileThatCannotSeekFails) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int before = openDescriptors();
    PFileStream s;
    EXPECT_EQ(s.create(fifo.c_str(), 1), ESPIPE);
    EXPECT_EQ(s.openCount(), 0);
    EXPECT_EQ(s.tell(), -1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FileStreamTest, SizesBeyondFourGigabytes) {
    const std::string name = path("sparse.bin");
    const int64_t big = (int64_t(5) << 30) + 3;
    PFileStream s;
    ASSERT_EQ(s.create(name.c_str(), 0), 0);
    ASSERT_EQ(s.seek(big - 1), 0);
    ASSERT_EQ(s.write("z", 1, nullptr), 0);
    EXPECT_EQ(s.tell(), big);
    EXPECT_EQ(s.size(), big);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.fileSize(name.c_str()), big);
}

// A file opened for reading only is read through its read-ahead buffer:
// random reads of every size (within the buffer, across its edge, larger
// than it, past the end) and seeks of every kind, checked step by step
// against the file's bytes.
TEST_F(FileStreamTest, ReadOnlyFileReadsAheadExactly) {
    const std::string name = path("ahead.bin");
    const std::vector<char> model = pattern(3 * PFileStream::READ_AHEAD_SIZE + 1234, 9);
    put(name, std::string(model.begin(), model.end()));
    PFileStream s;
    ASSERT_EQ(s.openFile(name.c_str(), PFileStream::ACCESS_READ, 1, 0), 0);
    const int64_t end = static_cast<int64_t>(model.size());
    const int readSizes[] = {0, 1, 4, 16, 300, PFileStream::READ_AHEAD_SIZE / 2 - 1,
                             PFileStream::READ_AHEAD_SIZE / 2, PFileStream::READ_AHEAD_SIZE + 5};
    int64_t pos = 0;
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        switch (rng() % 6) {
        case 0:
        case 1:
        case 2: {
            const int n = readSizes[rng() % 8];
            std::vector<char> got(static_cast<size_t>(n) + 1);
            int count = -1;
            ASSERT_EQ(s.read(got.data(), n, &count), 0);
            const int64_t expect = std::max<int64_t>(0, std::min<int64_t>(n, end - pos));
            ASSERT_EQ(count, expect);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, model.begin() + std::min(pos, end)));
            pos += count;
            break;
        }
        case 3: {
            const int64_t target = static_cast<int64_t>(rng() % static_cast<unsigned>(end + 100));
            ASSERT_EQ(s.seek(target), 0);
            pos = target;
            break;
        }
        case 4: {
            const int64_t offset = static_cast<int64_t>(rng() % 20000) - 10000;
            if (pos + offset < 0) {
                EXPECT_EQ(s.seekRelative(offset), EINVAL);  // the position stays
            } else {
                ASSERT_EQ(s.seekRelative(offset), 0);
                pos += offset;
            }
            break;
        }
        default: {
            const int64_t back = static_cast<int64_t>(rng() % static_cast<unsigned>(end + 1));
            ASSERT_EQ(s.seekFromEnd(-back), 0);
            pos = end - back;
            break;
        }
        }
        ASSERT_EQ(s.tell(), pos);
        ASSERT_EQ(s.size(), end);
        ASSERT_EQ(s.eof(), pos >= end ? 1 : 0);
    }
    EXPECT_EQ(s.seek(-1), EINVAL);
    EXPECT_EQ(s.seekFromEnd(-end - 1), EINVAL);
    EXPECT_EQ(s.tell(), pos);
    EXPECT_NE(s.truncate(), 0);  // opened for reading only
    char head[4];
    int headCount = -1;
    ASSERT_EQ(s.seek(0), 0);
    ASSERT_EQ(s.read(head, 4, &headCount), 0);
    EXPECT_TRUE(headCount == 4 && std::equal(head, head + 4, model.begin()));
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(contents(name), std::string(model.begin(), model.end()));

    // Reopened, the stream starts afresh: nothing of the old buffer is served.
    put(name, "fresh bytes");
    ASSERT_EQ(s.open(), 0);
    char text[12] = {};
    int count = -1;
    EXPECT_EQ(s.read(text, 11, &count), 0);
    EXPECT_EQ(count, 11);
    EXPECT_STREQ(text, "fresh bytes");
    EXPECT_EQ(s.size(), 11);
}

// The size of a file opened for reading only is the one it had at the open;
// a file cut short meanwhile reads short, and one that grows shows its new
// bytes to reads.
TEST_F(FileStreamTest, ReadOnlyFileKeepsItsSizeFromTheOpen) {
    const std::string name = path("changing.bin");
    put(name, std::string(100, 'a'));
    PFileStream s;
    ASSERT_EQ(s.openFile(name.c_str(), PFileStream::ACCESS_READ, 1, 0), 0);
    ASSERT_EQ(truncate(name.c_str(), 10), 0);
    EXPECT_EQ(s.size(), 100);
    std::vector<char> got(100);
    int count = -1;
    ASSERT_EQ(s.seek(5), 0);
    EXPECT_EQ(s.read(got.data(), 50, &count), 0);
    EXPECT_EQ(count, 5);
    put(name, std::string(200, 'b'));
    ASSERT_EQ(s.seek(150), 0);
    EXPECT_EQ(s.read(got.data(), 100, &count), 0);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(got[0], 'b');
    EXPECT_EQ(s.eof(), 1);
}

// A replace that keeps the replaced file in a hold: the name gets the new
// file at once, whatever the name was (nothing, a file, a link to a file, a
// pipe nobody opens); the old file is held by one descriptor until the hold
// is released; a replace that fails holds nothing and keeps the name as it
// was.
TEST_F(FileStreamTest, AReplacedFileIsHeldUntilReleased) {
    enum Target { None, File, Link, Pipe, NoTemporary };
    for (const Target kind : {None, File, Link, Pipe, NoTemporary}) {
        SCOPED_TRACE(kind);
        const std::string name = path("target" + std::to_string(kind)), linked = name + ".file";
        const std::string temporary = path("new" + std::to_string(kind));
        if (kind != NoTemporary)
            put(temporary, "new");
        if (kind == File || kind == NoTemporary)
            put(name, "old");
        if (kind == Link) {
            put(linked, "old");
            ASSERT_EQ(symlink(linked.c_str(), name.c_str()), 0);
        }
        if (kind == Pipe) {
            ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        }
        const int before = openDescriptors();
        ReplacedFileHold hold;
        const int rc = replaceFile(temporary.c_str(), name.c_str(), &hold);
        EXPECT_EQ(rc, kind == NoTemporary ? ENOENT : 0);
        const bool held = kind == File || kind == Link || kind == Pipe;
        EXPECT_EQ(hold.holds(), held);
        EXPECT_EQ(openDescriptors(), before + (held ? 1 : 0));
        EXPECT_EQ(contents(name), kind == NoTemporary ? "old" : "new");
        struct stat info;
        if (kind == Link) {
            EXPECT_TRUE(lstat(name.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) << "the link stays a link";
        }
        hold.release();
        EXPECT_FALSE(hold.holds());
        EXPECT_EQ(openDescriptors(), before);
    }
}

// Moving a hold hands its file on: each file held is let go of once, by its
// last holder; a hold that is given another's file lets its own go first.
TEST_F(FileStreamTest, AHoldMovedHandsItsFileOn) {
    for (const char* leaf : {"a", "b", "new-a", "new-b"})
        put(path(leaf), leaf);
    const open_descriptors::Set before = open_descriptors::now();
    {
        ReplacedFileHold first;
        ASSERT_EQ(replaceFile(path("new-a").c_str(), path("a").c_str(), &first), 0);
        ReplacedFileHold moved(std::move(first));
        EXPECT_FALSE(first.holds());
        EXPECT_TRUE(moved.holds());
        ReplacedFileHold other;
        ASSERT_EQ(replaceFile(path("new-b").c_str(), path("b").c_str(), &other), 0);
        EXPECT_EQ(open_descriptors::now().size(), before.size() + 2);
        other = std::move(moved);
        EXPECT_FALSE(moved.holds());
        EXPECT_TRUE(other.holds());
        EXPECT_EQ(open_descriptors::now().size(), before.size() + 1);
    }
    EXPECT_EQ(open_descriptors::now(), before);
}

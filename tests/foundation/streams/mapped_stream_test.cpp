/*
 * Exercises FileMapping and the PMMFileStream views it hands out, over temporary files whose byte
 * at each offset is known, so any read can be checked against where it came from. Views come from
 * createView and go back through FileMapping::releaseView, and they are checked at their bounds:
 * seeks, reads and writes that would pass a view's end are refused whole. mapWholeFile is checked
 * for giving a shared view that outlives the file's name. Failures are expected to report errno
 * values from the system, down to ENOMEM in a child with a limited address space.
 */
#include "foundation/streams/mapped_stream.h"

#include "tests/address_space.h"
#include "tests/foundation/closes_watched_test.h"
#include "tests/foundation/temp_dir.h"
#include "tests/sanitized.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// No test closes a descriptor twice.
class MappedStreamTest : public ClosesWatchedTest {
protected:
    // A file of n bytes, byte i = i mod 251.
    std::string makeFile(const std::string& name, int n) {
        // 251 does not divide 65536 (65536 mod 251 is 25), so a view placed at a wrong 64 KiB step
        // would show different bytes.
        std::string bytes(n, 0);
        for (int i = 0; i < n; ++i)
            bytes[i] = static_cast<char>(i % 251);
        put(path(name), bytes);
        return path(name);
    }
};

TEST_F(MappedStreamTest, ViewAtUnalignedOffsetReadsFromThatOffsetWithinItsBounds) {
    // The offset 65536 + 1001 = 66537 is not page-aligned, and its first byte is 66537 mod 251 =
    // 22.
    const std::string file = makeFile("a.bin", 3 * 65536 + 17);
    FileMapping mapping;
    ASSERT_EQ(mapping.open(file.c_str(), PFileStream::ACCESS_READ, true), 0);
    const int64_t offset = 65536 + 1001;
    PMMFileStream* view = mapping.createView(offset, 300);
    ASSERT_NE(view, nullptr);
    // A new view starts out open once, and a further open() still succeeds.
    EXPECT_EQ(view->openCount(), 1);
    EXPECT_EQ(view->open(), 0);
    EXPECT_EQ(view->size(), 300);
    EXPECT_EQ(view->data()[0], static_cast<char>(offset % 251));

    unsigned char buf[300];
    int count = -1;
    ASSERT_EQ(view->read(buf, 300, &count), 0);
    EXPECT_EQ(count, 300);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(buf[i], (offset + i) % 251) << i;

    // At the end: a 1-byte read fails and moves nothing.
    EXPECT_EQ(view->tell(), 300);
    EXPECT_EQ(view->eof(), 1);
    EXPECT_EQ(view->read(buf, 1, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(view->tell(), 300);

    // seek stays below the length; seekFromEnd(0) reaches the end.
    EXPECT_EQ(view->seek(300), -1);
    EXPECT_EQ(view->seek(-1), -1);
    EXPECT_EQ(view->seek(299), 0);
    EXPECT_EQ(view->eof(), 0);
    // From 299, a relative move of −299 lands on 0.
    EXPECT_EQ(view->seekRelative(-299), 0);
    EXPECT_EQ(view->tell(), 0);
    EXPECT_EQ(view->seekFromEnd(301), -1);
    EXPECT_EQ(view->seekFromEnd(-1), -1);
    EXPECT_EQ(view->seekFromEnd(0), 0);
    EXPECT_EQ(view->eof(), 1);

    // A read crossing the end is refused whole.
    ASSERT_EQ(view->seek(290), 0);
    // 290 + 11 = 301 passes the 300-byte end, so nothing is read and the position stays at 290.
    EXPECT_EQ(view->read(buf, 11, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(view->tell(), 290);

    // Operations on a whole file are refused by a view.
    EXPECT_EQ(view->truncate(), -1);
    EXPECT_EQ(view->create(file.c_str(), 0), -1);
    EXPECT_EQ(view->fileSize(file.c_str()), -1);
    FileMapping::releaseView(view);
}

TEST_F(MappedStreamTest, ReadOnlyViewRefusesWritesAndKeepsTheBytes) {
    const std::string file = makeFile("ro.bin", 64);
    FileMapping mapping;
    ASSERT_EQ(mapping.open(file.c_str(), PFileStream::ACCESS_READ, false), 0);
    EXPECT_TRUE(mapping.isReadOnly());
    PMMFileStream* view = mapping.createView(0, 64);
    ASSERT_NE(view, nullptr);
    int written = -1;
    EXPECT_EQ(view->write("xyz", 3, &written), -1);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(view->writeString("abc"), -1);
    EXPECT_EQ(view->tell(), 0);
    EXPECT_EQ(view->close(), 0);
    FileMapping::releaseView(view);
    // The file is compared with a freshly written file of the same pattern, so an unchanged file
    // means no write reached it.
    EXPECT_EQ(contents(file), contents(makeFile("ro2.bin", 64)));
}

TEST_F(MappedStreamTest, WritableViewWritesThroughToTheFile) {
    const std::string file = makeFile("rw.bin", 100);
    FileMapping mapping;
    ASSERT_EQ(mapping.open(file.c_str(), PFileStream::ACCESS_READ_WRITE, true), 0);
    // The view covers file bytes 10 to 29, so view position 0 is file byte 10 and position 18 is
    // file byte 28.
    PMMFileStream* view = mapping.createView(10, 20);
    ASSERT_NE(view, nullptr);
    int written = 0;
    EXPECT_EQ(view->write("hello", 5, &written), 0);
    EXPECT_EQ(written, 5);
    ASSERT_EQ(view->seek(18), 0);
    // 18 + 3 = 21 passes the 20-byte view, so the whole write is refused and nothing lands.
    EXPECT_EQ(view->write("abc", 3, &written), -1);  // would cross the end
    EXPECT_EQ(view->write("ab", 2, &written), 0);
    EXPECT_EQ(view->flush(), 0);
    EXPECT_EQ(view->close(), 0);
    // Closing brings the open count to 0, but the view must still be given back through
    // releaseView.
    EXPECT_EQ(view->openCount(), 0);
    FileMapping::releaseView(view);
    const std::string bytes = contents(file);
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(bytes.substr(10, 5), "hello");
    EXPECT_EQ(bytes.substr(28, 2), "ab");
    EXPECT_EQ(bytes[30], static_cast<char>(30));
}

TEST_F(MappedStreamTest, ClosedViewAnswersLikeAStreamWithoutData) {
    const std::string file = makeFile("c.bin", 10);
    FileMapping mapping;
    ASSERT_EQ(mapping.open(file.c_str(), PFileStream::ACCESS_READ, true), 0);
    PMMFileStream* view = mapping.createView(0, 10);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->close(), 0);
    // A second close also returns 0.
    EXPECT_EQ(view->close(), 0);
    EXPECT_EQ(view->openCount(), 0);
    char c;
    int count = -1;
    EXPECT_EQ(view->read(&c, 1, &count), -1);
    EXPECT_EQ(count, 0);
    // Once closed, a view cannot be opened again, and it reports end of stream with no data
    // pointer.
    EXPECT_EQ(view->open(), -1);
    EXPECT_EQ(view->flush(), -1);
    EXPECT_EQ(view->size(), -1);
    EXPECT_EQ(view->tell(), -1);
    EXPECT_EQ(view->eof(), 1);
    EXPECT_EQ(view->seek(0), -1);
    EXPECT_EQ(view->data(), nullptr);
    FileMapping::releaseView(view);
}

TEST_F(MappedStreamTest, RangesOutsideTheFileAndMissingFilesAreRefused) {
    const std::string file = makeFile("r.bin", 100);
    FileMapping mapping;
    // createView gives null on a mapping that has not been opened.
    EXPECT_EQ(mapping.createView(0, 1), nullptr);  // not open
    // open returns the errno value: ENOENT for a missing file and EINVAL for a directory.
    EXPECT_EQ(mapping.open(path("missing").c_str(), PFileStream::ACCESS_READ, true), ENOENT);
    EXPECT_FALSE(mapping.isOpen());
    EXPECT_EQ(mapping.open(dir_.c_str(), PFileStream::ACCESS_READ, true), EINVAL);
    ASSERT_EQ(mapping.open(file.c_str(), PFileStream::ACCESS_READ, true), 0);
    EXPECT_EQ(mapping.fileSize(), 100);
    // Each range must lie inside the 100 bytes: 0 + 101 and 99 + 2 pass the end, negative offsets
    // and lengths are refused, and so is INT64_MAX, whose sum with the length overflows.
    EXPECT_EQ(mapping.createView(0, 101), nullptr);
    EXPECT_EQ(mapping.createView(99, 2), nullptr);
    EXPECT_EQ(mapping.createView(-1, 2), nullptr);
    EXPECT_EQ(mapping.createView(0, -1), nullptr);
    EXPECT_EQ(mapping.createView(INT64_MAX, 1), nullptr);
    // An empty range starting exactly at the file's end is accepted.
    PMMFileStream* tail = mapping.createView(100, 0);  // empty, at the end
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->size(), 0);
    FileMapping::releaseView(tail);
    // Giving back a null view is accepted.
    FileMapping::releaseView(nullptr);
    // Opened again over the open file, then closed: each file it held is
    // closed once, and its end closes nothing more.
    ASSERT_EQ(mapping.open(file.c_str(), PFileStream::ACCESS_READ, true), 0);
    mapping.close();
    EXPECT_FALSE(mapping.isOpen());
}

TEST_F(MappedStreamTest, EmptyFileMapsAsAnEmptyView) {
    put(path("empty"), "");
    int error = -1;
    // An empty file still maps to a view with a non-null data pointer, of length 0 and already at
    // its end. A 1-byte read fails there, while a 0-byte read succeeds.
    std::shared_ptr<PMMFileStream> view = mapWholeFile(path("empty").c_str(), &error);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(view->length(), 0);
    EXPECT_NE(view->data(), nullptr);
    EXPECT_EQ(view->eof(), 1);
    char c;
    int count = -1;
    EXPECT_EQ(view->read(&c, 1, &count), -1);
    EXPECT_EQ(view->read(&c, 0, &count), 0);
    EXPECT_EQ(view->seekFromEnd(0), 0);
    EXPECT_EQ(view->close(), 0);
}

TEST_F(MappedStreamTest, WholeFileViewOutlivesItsMappingAndTheFileName) {
    const std::string file = makeFile("w.bin", 5000);
    const std::string expected = contents(file);
    std::shared_ptr<PMMFileStream> view = mapWholeFile(file.c_str());
    ASSERT_NE(view, nullptr);
    // The file's name is removed while the view is alive, and the bytes must stay readable through
    // the view.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(view->length(), 5000);
    EXPECT_EQ(std::string(view->data(), 5000), expected);

    int error = 0;
    EXPECT_EQ(mapWholeFile(path("none").c_str(), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    // A null name gives null and some nonzero error; the exact value is not checked.
    EXPECT_EQ(mapWholeFile(nullptr, &error), nullptr);
    EXPECT_NE(error, 0);
}

#ifndef ZK_SANITIZED

// In a child whose address space has no room for another 1 GiB: a file of
// 2 GiB (that takes no room on the device) cannot be mapped, and the reason
// given is the system's, ENOMEM, for the view and for the whole file.
void mapWithoutRoom(const std::string& file) {
    // Each exit code from 10 to 13 names the step that went wrong; only code 0, when both mapping
    // attempts fail with ENOMEM, passes the test.
    if (!address_space::limitToUsedPlus(1ll << 30))
        exit(10);
    FileMapping mapping;
    if (mapping.open(file.c_str(), PFileStream::ACCESS_READ, true) != 0)
        exit(11);
    int error = 0;
    if (mapping.createView(0, mapping.fileSize(), &error) || error != ENOMEM)
        exit(12);
    if (mapWholeFile(file.c_str(), &error) || error != ENOMEM)
        exit(13);
    exit(0);
}

TEST_F(MappedStreamTest, AMappingWithoutRoomGivesTheSystemsReason) {
    // The threadsafe style runs the child as a fresh run of the test binary instead of a plain
    // fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = path("large.bin");
    put(file, "");
    // off_t(2) << 30 is 2147483648 bytes, twice the room the child is given.
    ASSERT_EQ(truncate(file.c_str(), off_t(2) << 30), 0);
    EXPECT_EXIT(mapWithoutRoom(file), testing::ExitedWithCode(0), "");
}

#endif

}  // namespace

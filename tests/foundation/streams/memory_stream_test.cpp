/*
 * Tests the stream kinds through the shared PStream interface and then one by one. A parameterized
 * suite runs the same write, seek and read-back sequence over a file stream, a writable mapped
 * view, a buffer stream and a memory stream, each made by the fixture and owned through owned_.
 * Separate tests cover how PBufStream cuts writes at its buffer end and bounds its seeks, how
 * PMemStream grows, resets and copies out through writeTo, what copyStream reports for read and
 * written totals when its target falls short, where copyStringEnd leaves its pointer, and how
 * PStreamList reads its sub streams as one read-only stream.
 */
#include "foundation/streams/mapped_stream.h"
#include "foundation/streams/memory_stream.h"
#include "foundation/streams/stream_copy.h"
#include "foundation/streams/stream_list.h"

#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The same round trip over every writable stream kind.

enum class Kind { File, Mapped, Buffer, Memory };

// Gives each test instance a readable name; "?" is returned only for a value outside the enum.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::File: return "File";
    case Kind::Mapped: return "Mapped";
    case Kind::Buffer: return "Buffer";
    case Kind::Memory: return "Memory";
    }
    return "?";
}

class StreamKindTest : public TempDirTest, public ::testing::WithParamInterface<Kind> {
protected:
    // A stream of the parameter's kind with room for `total` bytes.
    PStream* make(int total) {
        // The stream made is stored in owned_, so it is deleted with the fixture, and a second
        // call would delete the first.
        switch (GetParam()) {
        case Kind::File: {
            auto* s = new PFileStream();
            owned_.reset(s);
            EXPECT_EQ(s->create(path("kind.bin").c_str(), 0), 0);
            return s;
        }
        case Kind::Mapped: {
            // A view cannot grow, so the file is first filled with total zero bytes to give the
            // view all its room; the FileMapping itself is local and ends on return, while the
            // view stays in use.
            put(path("kind.bin"), std::string(total, '\0'));
            FileMapping mapping;
            EXPECT_EQ(mapping.open(path("kind.bin").c_str(), PFileStream::ACCESS_READ_WRITE, true), 0);
            PMMFileStream* s = mapping.createView(0, total);
            owned_.reset(s);
            return s;
        }
        case Kind::Buffer: {
            auto* s = new PBufStream();
            owned_.reset(s);
            EXPECT_EQ(s->allocate(total), 0);
            return s;
        }
        case Kind::Memory: {
            auto* s = new PMemStream(7);
            owned_.reset(s);
            EXPECT_EQ(s->open(), 0);
            return s;
        }
        }
        return nullptr;
    }

    std::unique_ptr<PStream> owned_;
};

TEST_P(StreamKindTest, WritesSeeksAndReadsBack) {
    std::vector<char> bytes(601);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    // 601 data bytes, then the short block as a 2-byte length plus 5 bytes, then the 3 bytes of
    // "end": 611 in all. tell() equal to total shows that writeString writes no terminator.
    const int total = 601 + 2 + 5 + 3;
    PStream* s = make(total);
    ASSERT_NE(s, nullptr);

    int written = 0;
    ASSERT_EQ(s->write(bytes.data(), 1, &written), 0);
    ASSERT_EQ(s->write(bytes.data() + 1, 100, &written), 0);
    ASSERT_EQ(s->write(bytes.data() + 101, 500, &written), 0);
    // written reports only the last call, 500, not the running total.
    EXPECT_EQ(written, 500);
    ASSERT_EQ(s->writeShortBlock("block", 5, &written), 0);
    // 7 is the 2-byte length plus the 5 bytes of the block.
    EXPECT_EQ(written, 7);
    ASSERT_EQ(s->writeString("end"), 0);
    EXPECT_EQ(s->tell(), total);
    EXPECT_EQ(s->size(), total);
    EXPECT_EQ(s->eof(), 1);

    ASSERT_EQ(s->seek(0), 0);
    EXPECT_EQ(s->eof(), 0);
    std::vector<char> back(601);
    int count = 0;
    ASSERT_EQ(s->read(back.data(), 601, &count), 0);
    EXPECT_EQ(count, 601);
    EXPECT_EQ(back, bytes);
    char block[8] = {};
    uint16_t length = 0;
    // The length is read back from the prefix, and count is not checked here.
    ASSERT_EQ(s->readShortBlock(block, &length, &count), 0);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::string(block, 5), "block");
    char tail[3];
    ASSERT_EQ(s->read(tail, 3, &count), 0);
    EXPECT_EQ(std::string(tail, 3), "end");

    // Back and forth from the current position.
    ASSERT_EQ(s->seekRelative(-4), 0);
    EXPECT_EQ(s->tell(), total - 4);
    ASSERT_EQ(s->read(tail, 1, &count), 0);
    EXPECT_EQ(tail[0], 'k');
    ASSERT_EQ(s->seek(300), 0);
    ASSERT_EQ(s->read(back.data(), 1, &count), 0);
    EXPECT_EQ(back[0], bytes[300]);
    // After the 1-byte read at 300 the position is 301; the refused seek must leave it there.
    EXPECT_NE(s->seek(-1), 0);  // refused, position kept
    EXPECT_EQ(s->tell(), 301);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamKindTest,
                         ::testing::Values(Kind::File, Kind::Mapped, Kind::Buffer, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // The instances are named after their kind, such as …/File and
                             // …/Memory.
                             return std::string(kindName(info.param));
                         });

// ---------------------------------------------------------------------------
// PBufStream

TEST(BufStreamTest, WritesAreCutAtTheBufferEndAndReported) {
    char storage[10];
    PBufStream s;
    // The stream works in the caller's storage, shown by getBuffer returning the same pointer and
    // the written bytes appearing in it.
    ASSERT_EQ(s.setBuffer(storage, 10), 0);
    EXPECT_EQ(s.getBuffer(), storage);
    int written = 0;
    // Unlike a mapped view, the buffer takes the first 10 of the 15 bytes, reports them in
    // written, and returns −1 for the rest.
    EXPECT_EQ(s.write("abcdefghijklmno", 15, &written), -1);
    EXPECT_EQ(written, 10);
    EXPECT_EQ(std::string(storage, 10), "abcdefghij");
    EXPECT_EQ(s.write("x", 1, &written), -1);
    EXPECT_EQ(written, 0);
    // A zero-length write at the end succeeds.
    EXPECT_EQ(s.write("", 0, &written), 0);

    // Offset 0 from the end is the last byte; the end itself is a valid seek.
    ASSERT_EQ(s.seekFromEnd(0), 0);
    EXPECT_EQ(s.tell(), 9);
    // Here seekFromEnd(n) moves to length − 1 − n, so 10 would be −1 and is refused; seek, by
    // contrast, accepts the end position 10 but not 11.
    EXPECT_EQ(s.seekFromEnd(10), -1);
    EXPECT_EQ(s.seekFromEnd(-1), -1);
    ASSERT_EQ(s.seek(10), 0);
    char c;
    int count = -1;
    EXPECT_EQ(s.read(&c, 1, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(s.seek(11), -1);
    ASSERT_EQ(s.seek(8), 0);
    char two[4];
    EXPECT_EQ(s.read(two, 4, &count), 0);  // reads what is left
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(two, 2), "ij");

    // open moves the position back to 0 and counts one open.
    EXPECT_EQ(s.open(), 0);
    EXPECT_EQ(s.tell(), 0);
    EXPECT_EQ(s.openCount(), 1);
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.openCount(), 0);
    // truncate is refused, so are negative sizes, and after the close the size reads 0.
    EXPECT_EQ(s.truncate(), -1);
    EXPECT_EQ(s.allocate(-1), -1);
    EXPECT_EQ(s.size(), 0);
}

// ---------------------------------------------------------------------------
// PMemStream

TEST(MemStreamTest, ChunksAreMadeAsWritesReachThem) {
    PMemStream s(4);
    int written = 0;
    ASSERT_EQ(s.write("0123", 4, &written), 0);
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.seek(4), 0);  // the following chunk already exists
    // Only the position just after the written bytes can be reached; one past it is refused.
    EXPECT_EQ(s.seek(5), -1);

    PMemStream t(4);
    // Ten bytes into a stream of 4 give three chunks, the last only half filled.
    ASSERT_EQ(t.write("0123456789", 10, &written), 0);
    EXPECT_EQ(written, 10);
    ASSERT_EQ(t.seek(2), 0);
    char buf[8] = {};
    int count = 0;
    ASSERT_EQ(t.read(buf, 5, &count), 0);
    EXPECT_EQ(std::string(buf, 5), "23456");
    // Overwrite across a chunk boundary, then read to the end and past it.
    ASSERT_EQ(t.seekRelative(-2), 0);
    // Overwriting inside the stream leaves the size at 10; the bytes now read "01234ab789".
    ASSERT_EQ(t.write("ab", 2, &written), 0);
    EXPECT_EQ(t.size(), 10);
    ASSERT_EQ(t.seek(0), 0);
    ASSERT_EQ(t.read(buf, 8, &count), 0);
    EXPECT_EQ(std::string(buf, 8), "01234ab7");
    // From 8 only "89" is left, so the read returns 0 with count 2: a short read here is no error.
    // Later reads at the end give 0 bytes.
    ASSERT_EQ(t.read(buf, 8, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(t.eof(), 1);
    ASSERT_EQ(t.read(buf, 8, &count), 0);
    EXPECT_EQ(count, 0);
    // Unlike PBufStream, seekFromEnd(3) counts from the length: 10 − 3 = 7, and 11 passes the
    // start.
    ASSERT_EQ(t.seekFromEnd(3), 0);
    EXPECT_EQ(t.tell(), 7);
    EXPECT_EQ(t.seekFromEnd(11), -1);

    // Open and close count once; reset keeps or frees the chunks.
    EXPECT_EQ(t.open(), 0);
    // A stream that is already open refuses a second open.
    EXPECT_EQ(t.open(), -1);
    EXPECT_EQ(t.openCount(), 1);
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(t.openCount(), 0);
    // reset(false) empties the stream, which stays writable for the next writes. After reset(true)
    // the stream reads as empty, with seek(0) still accepted.
    ASSERT_EQ(t.reset(false), 0);
    EXPECT_EQ(t.size(), 0);
    ASSERT_EQ(t.write("xyz", 3, &written), 0);
    ASSERT_EQ(t.seek(0), 0);
    ASSERT_EQ(t.read(buf, 8, &count), 0);
    EXPECT_EQ(std::string(buf, count), "xyz");
    ASSERT_EQ(t.reset(true), 0);
    EXPECT_EQ(t.seek(0), 0);
    ASSERT_EQ(t.read(buf, 1, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST(MemStreamTest, WriteToReportsATargetThatTakesLess) {
    PMemStream s(3);
    int written = 0;
    ASSERT_EQ(s.write("abcdefgh", 8, &written), 0);
    PBufStream fits;
    ASSERT_EQ(fits.allocate(8), 0);
    // writeTo copies the whole content into the target. A target with room for 5 of the 8 bytes
    // makes it fail, null gives −1, and an empty source writes nothing and succeeds.
    EXPECT_EQ(s.writeTo(&fits), 0);
    EXPECT_EQ(std::string(fits.getBuffer(), 8), "abcdefgh");
    PBufStream small;
    ASSERT_EQ(small.allocate(5), 0);
    EXPECT_NE(s.writeTo(&small), 0);
    EXPECT_EQ(s.writeTo(nullptr), -1);
    PMemStream empty(3);
    EXPECT_EQ(empty.writeTo(&small), 0);
}

// ---------------------------------------------------------------------------
// copyStream

TEST(CopyStreamTest, CopiesWhatTheSourceHoldsAndReportsShortWrites) {
    std::string bytes(100, '\0');
    for (int i = 0; i < 100; ++i)
        bytes[i] = static_cast<char>(i);
    PBufStream source;
    source.setBuffer(&bytes[0], 100);
    PMemStream target(16);
    int64_t readTotal = -1, writtenTotal = -1;
    // The limit of 1000 is more than the source holds, so the copy stops at the source's 100 bytes
    // and still succeeds.
    EXPECT_EQ(copyStream(&target, &source, 1000, &readTotal, &writtenTotal, 0), 0);
    EXPECT_EQ(readTotal, 100);
    EXPECT_EQ(writtenTotal, 100);
    EXPECT_EQ(target.size(), 100);

    // Several passes of 7 bytes, fewer than the source holds.
    PMemStream second(5);
    ASSERT_EQ(target.seek(0), 0);
    // With passes of 7 bytes and a limit of 50, seven full passes give 49 and the last is cut to
    // 1, so exactly 50 are read.
    EXPECT_EQ(copyStream(&second, &target, 50, &readTotal, &writtenTotal, 7), 0);
    EXPECT_EQ(readTotal, 50);
    EXPECT_EQ(second.size(), 50);
    std::string back(50, '\0');
    int count = 0;
    ASSERT_EQ(second.seek(0), 0);
    ASSERT_EQ(second.read(&back[0], 50, &count), 0);
    EXPECT_EQ(back, bytes.substr(0, 50));

    // A target that takes fewer bytes than it is given fails the copy.
    PBufStream small;
    ASSERT_EQ(small.allocate(30), 0);
    ASSERT_EQ(source.seek(0), 0);
    // With 16-byte passes, the first pass writes 16 and the second reads 16 more (32 in all) but
    // fits only 14 (30 in all). The read total counts bytes taken from the source even where they
    // did not reach the target.
    EXPECT_NE(copyStream(&small, &source, 100, &readTotal, &writtenTotal, 16), 0);
    EXPECT_EQ(writtenTotal, 30);
    EXPECT_EQ(readTotal, 32);

    // A limit of 0 copies nothing and succeeds.
    EXPECT_EQ(copyStream(&small, &source, 0, &readTotal, &writtenTotal, 0), 0);
    EXPECT_EQ(readTotal, 0);
}

TEST(CopyStreamTest, CopyStringEndPointsPastTheTerminator) {
    char buf[16];
    // Each call copies the string with its terminator and returns the byte after it: "ab" takes 3,
    // "" takes 1 and "cde" takes 4, 8 in all.
    char* next = copyStringEnd(buf, "ab");
    next = copyStringEnd(next, "");
    next = copyStringEnd(next, "cde");
    EXPECT_EQ(next - buf, 8);
    EXPECT_EQ(std::memcmp(buf, "ab\0\0cde\0", 8), 0);
}

// ---------------------------------------------------------------------------
// PStreamList

TEST(StreamListTest, ReadsTheSubStreamsBackToBack) {
    char a[] = "abc", c[] = "defgh";
    PBufStream sa, sb, sc;
    sa.setBuffer(a, 3);
    sb.setBuffer(nullptr, 0);
    sc.setBuffer(c, 5);
    PStreamList list;
    list.add(&sa);
    list.add(&sb);
    // The null entry is not counted, while the empty stream is, so three sub streams remain.
    list.add(nullptr);
    list.add(&sc);
    EXPECT_EQ(list.count(), 3);
    // Opening the list opens each sub stream too.
    ASSERT_EQ(list.open(), 0);
    EXPECT_EQ(list.openCount(), 1);
    EXPECT_EQ(sa.openCount(), 1);
    // The size is the sum of the parts: 3 + 0 + 5 = 8.
    EXPECT_EQ(list.size(), 8);

    char buf[16] = {};
    int count = 0;
    // One read runs across the sub streams, past the empty one, without a break.
    ASSERT_EQ(list.read(buf, 16, &count), 0);
    EXPECT_EQ(std::string(buf, count), "abcdefgh");
    EXPECT_EQ(list.eof(), 1);
    ASSERT_EQ(list.read(buf, 4, &count), 0);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(list.seek(2), 0);
    ASSERT_EQ(list.read(buf, 3, &count), 0);
    EXPECT_EQ(std::string(buf, count), "cde");
    // As with PBufStream, seekFromEnd(0) is the last byte, 7, and 8 would be before the start.
    ASSERT_EQ(list.seekFromEnd(0), 0);
    EXPECT_EQ(list.tell(), 7);
    ASSERT_EQ(list.read(buf, 3, &count), 0);
    EXPECT_EQ(std::string(buf, count), "h");
    EXPECT_EQ(list.seekFromEnd(8), -1);
    // A relative move past the start stops at 0 and succeeds, while an absolute seek to −1 is
    // refused.
    ASSERT_EQ(list.seekRelative(-100), 0);
    EXPECT_EQ(list.tell(), 0);
    EXPECT_EQ(list.seek(-1), -1);

    int written = -1;
    // The list is read-only: writes are refused with nothing written, while flush succeeds.
    EXPECT_EQ(list.write("x", 1, &written), -1);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(list.writeString("x"), -1);
    EXPECT_EQ(list.flush(), 0);
    // Closing the list closes its sub streams as well.
    ASSERT_EQ(list.close(), 0);
    EXPECT_EQ(list.openCount(), 0);
    EXPECT_EQ(sc.openCount(), 0);
}

}  // namespace

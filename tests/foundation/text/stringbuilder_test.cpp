/*
 * Checks StringBuilder, a growable character buffer set up by a chunk size and a growth factor. No
 * buffer exists until the first write or clear(). Capacity then rises in whole chunks, or by the
 * factor when one is set. Each append returns the builder, so calls chain.
 */
#include "foundation/text/stringbuilder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string text(const StringBuilder& b) { return b.data() ? b.data() : "<none>"; }

TEST(StringBuilder, SettingsAreClamped) {
    struct Case {
        int64_t chunk;
        float growth;
        int64_t chunkOut;
        float growthOut;
    };
    // A chunk below 16 becomes 16, and a growth of 1 or less becomes 0, while a growth above 1024
    // is capped. The setters clamp exactly as the constructor does.
    const Case cases[] = {{0, 0, 16, 0}, {16, 1, 16, 0}, {-5, 0.5f, 16, 0},
                          {17, 1.5f, 17, 1.5f}, {100, 5000, 100, 1024}};
    for (const Case& c : cases) {
        StringBuilder b(c.chunk, c.growth);
        EXPECT_EQ(b.getChunk(), c.chunkOut);
        EXPECT_EQ(b.getGrowth(), c.growthOut);
        EXPECT_EQ(b.data(), nullptr);
        b.setChunk(c.chunk);
        b.setGrowth(c.growth);
        EXPECT_EQ(b.getChunk(), c.chunkOut);
        EXPECT_EQ(b.getGrowth(), c.growthOut);
    }
}

TEST(StringBuilder, GrowthByChunkAndFactor) {
    StringBuilder plain;
    char* cleared = plain.clear();
    EXPECT_EQ(cleared, plain.data());
    EXPECT_EQ(plain.capacity(), 16);  // clear allocates exactly one chunk
    // Twenty characters plus the terminator need 21 bytes, so the default 16-byte chunk grows to
    // two chunks, 32.
    plain.append("01234567890123456789");
    EXPECT_EQ(plain.capacity(), 32);
    EXPECT_EQ(plain.length(), 20);

    StringBuilder grown(16, 2.0f);
    grown.append(std::string(31, 'a').c_str());
    EXPECT_EQ(grown.capacity(), 32);
    // With growth 2, the 32 bytes double to 64 rather than adding one chunk to reach 48.
    grown.append("bbbbbbbbb");  // needs 41
    EXPECT_EQ(grown.capacity(), 64);
    EXPECT_EQ(grown.length(), 40);

    StringBuilder exact(101);
    exact.append(std::string(100, 'x').c_str());
    EXPECT_EQ(exact.capacity(), 101);  // a chunk of the final length + 1: one allocation
}

TEST(StringBuilder, AppendsOfEveryKind) {
    StringBuilder b;
    // A length of 3 on "ab" stops at its terminator. Null, empty and zero-length appends add
    // nothing, and so do appendChar with '\0' or with count 0.
    b.append("abcdef", 3).append("ab", 3).append(nullptr).append("").append("x", 0);
    EXPECT_EQ(text(b), "abcab");
    b.appendChar('-').appendChar('=', 3).appendChar('\0').appendChar('y', 0);
    EXPECT_EQ(text(b), "abcab-===");
    b.clear();
    // Base 16 prints uppercase digits, and INT64_MIN prints in full.
    b.appendInt(-42).appendChar(' ').appendInt(255, 16).appendChar(' ');
    b.appendInt(int64_t(INT64_MIN)).appendChar(' ').appendInt(int64_t(255), 2);
    EXPECT_EQ(text(b), "-42 FF -9223372036854775808 11111111");
    b.clear();
    b.append(CharString("h")).append(CharString());
    b.appendf("%s=%d;", "n", 12).appendf("%s", "").appendf(nullptr);
    EXPECT_EQ(text(b), "hn=12;");
    const std::string big(5000, 'q');
    // Formatted output longer than the current capacity is still written whole: 5002 characters
    // after the 6 already present.
    b.appendf("[%s]", big.c_str());
    EXPECT_EQ(b.length(), 6 + 5002);
    EXPECT_EQ(text(b).substr(6), "[" + big + "]");

    StringBuilder self;
    self.append("ab");
    // Appending the builder to itself reads its own text safely, doubling "ab" twice.
    self.append(self).append(self);
    EXPECT_EQ(text(self), "abababab");
}

TEST(StringBuilder, TruncateClearCopyAndHandOut) {
    StringBuilder b;
    b.append("hello");
    // truncate below the length cuts the text. A larger value only ensures capacity and keeps the
    // text, and on a fresh builder it allocates one chunk holding "".
    b.truncate(2);
    EXPECT_EQ(text(b), "he");
    b.append("llo");
    b.truncate(10);  // capacity 16: nothing changes
    EXPECT_EQ(text(b), "hello");
    EXPECT_EQ(b.capacity(), 16);
    b.truncate(40);  // room for 40, the text stays
    EXPECT_GE(b.capacity(), 40);
    EXPECT_EQ(text(b), "hello");

    StringBuilder fresh;
    fresh.truncate(5);
    EXPECT_EQ(text(fresh), "");
    EXPECT_EQ(fresh.capacity(), 16);

    StringBuilder never(32, 3.0f);
    // Copying a builder that was never written copies its settings but no buffer.
    StringBuilder copy(never);
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(copy.getChunk(), 32);
    EXPECT_TRUE(never.toCharString().isEmpty());

    StringBuilder src(20, 1.5f);
    src.append("copy me");
    StringBuilder dst;
    dst.append("old text");
    // Assignment copies the text, capacity and growth, and self-assignment leaves the text intact.
    dst = src;
    EXPECT_EQ(text(dst), "copy me");
    EXPECT_EQ(dst.capacity(), 20);
    EXPECT_EQ(dst.getGrowth(), 1.5f);
    StringBuilder& alias = dst;
    dst = alias;
    EXPECT_EQ(text(dst), "copy me");
    EXPECT_STREQ(dst.toCharString().cStr(), "copy me");

    // freeMem releases the buffer and resets the length and capacity to 0.
    dst.freeMem();
    EXPECT_EQ(dst.data(), nullptr);
    EXPECT_EQ(dst.length(), 0);
    EXPECT_EQ(dst.capacity(), 0);
}

}  // namespace

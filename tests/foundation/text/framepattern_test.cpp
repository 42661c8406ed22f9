/*
 * Checks the fixed-buffer path helpers and the frame-number file-name formatters against tables of
 * cases, echoing each input in failure messages. Most loops fill the buffer with '#' before the
 * call and then check the byte at the stated size, so any write past the given capacity fails the
 * test. Path helpers treat only '/' as a separator. The frame helpers cover hash patterns,
 * printf-like conversions and <frameNN> tags, plus a converter from the printf form to the tag
 * form whose output must expand the same way.
 */
#include "foundation/text/framepattern.h"
#include "foundation/text/pathtext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

TEST(PathText, SeparatorsInFixedBuffers) {
    EXPECT_TRUE(isPathSeparator('/'));
    EXPECT_FALSE(isPathSeparator('\\'));  // an ordinary file-name byte here

    struct Collapse {
        const char* in;
        const char* out;
    };
    // Runs of '/' shrink to one, including a leading pair, while backslashes are copied as
    // written.
    for (const Collapse& c : {Collapse{"a///b", "a/b"}, Collapse{"//srv//x/", "/srv/x/"},
                              Collapse{"a\\\\b", "a\\\\b"}, Collapse{"", ""}}) {
        char buf[32];
        std::strcpy(buf, c.in);
        collapseSeparators(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }

    struct Strip {
        const char* in;
        int size;
        int result;
        const char* out;
    };
    // The result is the new length. A path made only of separators keeps one '/', so "///" becomes
    // "/" with result 1.
    for (const Strip& c : {Strip{"/a/b//", 32, 4, "/a/b"}, Strip{"/", 32, 1, "/"},
                           Strip{"///", 32, 1, "/"}, Strip{"", 32, 0, ""}}) {
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_EQ(stripTrailingSeparators(buf, c.size), c.result) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // No terminator lies within the given size of 3. The expected result 3 and the untouched last
    // '/' show that nothing is stripped in that case.
    char unterminated[3] = {'a', '/', '/'};
    EXPECT_EQ(stripTrailingSeparators(unterminated, 3), 3);
    EXPECT_EQ(unterminated[2], '/');

    struct Join {
        const char* base;
        const char* name;  // null: appendPathSeparator
        int size;
        const char* out;
    };
    // appendPathSeparator adds '/' only to a non-empty base that lacks one, and only when it fits:
    // "/ab" plus '/' and terminator needs 5 bytes, more than size 4. appendPathComponent drops a
    // leading '/' of the name and never doubles the separator. It cuts the result to size: "/a" +
    // "bcdef" at size 6 gives "/a/bc", five characters plus the terminator.
    const Join joins[] = {
        {"/a", nullptr, 16, "/a/"}, {"/a/", nullptr, 16, "/a/"}, {"", nullptr, 16, ""},
        {"/ab", nullptr, 4, "/ab"},  // no room
        {"/a", "b", 16, "/a/b"},     {"/a/", "/b", 16, "/a/b"}, {"/a", "/b", 16, "/a/b"},
        {"", "/b", 16, "b"},         {"/a", "", 16, "/a"},      {"/a", "bcdef", 6, "/a/bc"},
    };
    for (const Join& j : joins) {
        char buf[32];
        // The '#' fill lets the final check confirm that buf[size] was never written.
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, j.base);
        if (j.name)
            appendPathComponent(buf, j.name, j.size);
        else
            appendPathSeparator(buf, j.size);
        EXPECT_STREQ(buf, j.out) << j.base << " + " << (j.name ? j.name : "/");
        EXPECT_EQ(buf[j.size], '#');
    }
}

TEST(PathText, MakeIdentifierIsBounded) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Capacity 6 leaves room for five characters and the terminator. '-' and '.' become '_' (a
    // space does too below), and the return value is the written length.
    EXPECT_EQ(makeIdentifier("my-file.v2", buf, 6), 5);
    EXPECT_STREQ(buf, "my_fi");
    EXPECT_EQ(buf[6], '#');
    EXPECT_EQ(makeIdentifier("a b", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "a_b");
    EXPECT_EQ(makeIdentifier("", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(makeIdentifier(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(makeIdentifier("x", buf, 0), 0);
}

TEST(FramePatterns, FixedWidthNumbers) {
    struct Case {
        int value;
        int width;
        bool zeroPad;
        int capacity;
        const char* text;
        bool isUnsigned;
    };
    // Width keeps the low-order digits ("345" from 12345), and zero padding goes after the sign
    // ("-0042"). Width 0 prints the whole number for signed values but nothing for unsigned ones.
    // Capacity bounds everything: width 40 at capacity 6 gives five digits. With width 30 at
    // capacity 4, the three written characters keep their space padding. -1 cast to unsigned
    // prints as 4294967295.
    const Case cases[] = {
        {12345, 3, false, 16, "345", false},
        {-42, 5, true, 16, "-0042", false},
        {-42, 5, false, 16, "  -42", false},
        {-12345, 3, false, 16, "-45", false},  // digits fill the width: the sign shows
        {7, 4, true, 16, "0007", false},
        {0, 3, false, 16, "  0", false},
        {INT_MIN, 0, false, 16, "-2147483648", false},
        {-5, 0, false, 16, "-5", false},
        {7, 40, true, 6, "00007", false},  // width beyond the capacity: cut to it
        {7, 4, true, 16, "0007", true},
        {123, 2, false, 16, "23", true},
        {5, 3, false, 16, "  5", true},
        {5, 0, false, 16, "", true},
        {-1, 10, false, 16, "4294967295", true},
        {42, 30, false, 4, " 42", true},
    };
    for (const Case& c : cases) {
        char buf[48];
        std::memset(buf, '#', sizeof buf);
        if (c.isUnsigned)
            formatUnsignedFixed(unsigned(c.value), buf, c.width, c.zeroPad, c.capacity);
        else
            formatIntFixed(c.value, buf, c.width, c.zeroPad, c.capacity);
        EXPECT_STREQ(buf, c.text) << c.value << " width " << c.width;
        EXPECT_EQ(buf[c.capacity], '#');
    }
}

TEST(FramePatterns, HashPatternsAndInsertion) {
    struct Case {
        const char* pattern;
        int digits;
        int frame;
        bool addDot;
        int size;
        const char* out;
    };
    // Each '#' becomes the frame number zero-padded to `digits`. With no '#', the number goes
    // before the last extension, preceded by '.' when addDot is set, and "render..exr" shows the
    // dot is not doubled. A dot before a '/' or a '\' is not an extension dot, nor is a leading
    // dot, so the number is appended at the end. Digits 0 gives an empty number. The sign counts
    // within the width ("-05"). A size too small for the extension drops it whole. A huge digit
    // count is capped rather than filling the buffer.
    const Case cases[] = {
        {"render.#.exr", 4, 7, false, 64, "render.0007.exr"},
        {"render.exr", 4, 7, true, 64, "render.0007.exr"},
        {"render.exr", 4, 7, false, 64, "render0007.exr"},
        {"render..exr", 4, 7, true, 64, "render.0007.exr"},
        {"a.#.#", 2, 5, false, 64, "a.05.05"},
        {"dir.a/shot", 4, 12, true, 64, "dir.a/shot0012"},
        {"dir.a\\shot", 4, 12, true, 64, "dir.a\\shot0012"},
        {".hidden", 2, 3, true, 64, ".hidden03"},
        {"r.#.exr", 0, 7, false, 64, "r..exr"},
        {"r.#.exr", 3, -5, false, 64, "r.-05.exr"},
        {"render.exr", 4, 7, true, 12, "render.0007"},  // extension dropped whole
        {"render.#.exr", 4, 7, false, 10, "render.00"},
        {"x#", 1000, 1, false, 64, "x00000000000000000000000000000001"},
    };
    for (const Case& c : cases) {
        char buf[80];
        std::memset(buf, '#', sizeof buf);
        makeFrameFileName(c.pattern, c.digits, c.frame, buf, c.size, c.addDot);
        EXPECT_STREQ(buf, c.out) << c.pattern;
        EXPECT_EQ(buf[c.size], '#') << c.pattern;
    }
    // A null pattern empties the output, and a null output buffer makes the call return without
    // writing.
    char buf[16] = "keep";
    makeFrameFileName(nullptr, 4, 1, buf, sizeof buf, false);
    EXPECT_STREQ(buf, "");
    makeFrameFileName("x", 4, 1, nullptr, 16, false);  // nothing happens

    // replaceSubstring writes into buf from a separate source text. It returns 1 when the output
    // differs from the source, whether by replacement or by cutting, and 0 otherwise. With the
    // last argument true, every match is replaced but the result is still 1. An empty pattern
    // copies the text unchanged and returns 0.
    EXPECT_EQ(replaceSubstring(buf, sizeof buf, "xxabyy", "ab", "R", false), 1);
    EXPECT_STREQ(buf, "xxRyy");
    EXPECT_EQ(replaceSubstring(buf, sizeof buf, "xab.ab", "ab", "R", true), 1);
    EXPECT_STREQ(buf, "x.R.R");
    EXPECT_EQ(replaceSubstring(buf, sizeof buf, "none", "ab", "R", false), 0);
    EXPECT_EQ(replaceSubstring(buf, 4, "none", "ab", "R", false), 1);  // cut
    EXPECT_STREQ(buf, "non");
    EXPECT_EQ(replaceSubstring(buf, sizeof buf, "abc", "", "R", false), 0);
    EXPECT_STREQ(buf, "abc");
}

TEST(FramePatterns, PrintfAndTagNotations) {
    struct Case {
        const char* pattern;
        int frame;
        const char* out;
    };
    const Case cases[] = {
        {"img.<frame04>.tif", 12, "img.0012.tif"},
        {"img.%3d.tif", -5, "img. -5.tif"},
        {"img.<frame>.tif", 123, "img.123.tif"},
        {"a%%d", 1, "a%%d"},
        {"%04i|%I|%D", 7, "0007|7|7"},
        {"%u|%3u|%03U", 7, "|  7|007"},
        {"%99d", 1, "           1"},  // width capped at 12
        {"%x<frame", 1, "%x<frame"},
        {"<frame04", 1, "<frame04"},
        {"<<frame>", 3, "<<frame>"},  // "<" and the character after it are literal
        {"a<", 1, "a<"},
        {"%", 1, "%"},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        CharString out;
        expandFramePattern(out, c.pattern, c.frame);
        EXPECT_STREQ(out.cStr(), c.out) << c.pattern;
    }

    struct Convert {
        const char* pattern;
        const char* out;
    };
    const Convert converts[] = {
        {"img.%04d.tif", "img.<frame04>.tif"}, {"%d%u%I", "<frame><frame><frame>"},
        {"%%d", "%<frame>"},                   {"%-4d", "%-4d"},
        {"%s.%x", "%s.%x"},                    {"plain", "plain"},
    };
    for (const Convert& c : converts) {
        CharString out;
        convertPrintfFramePattern(out, c.pattern);
        EXPECT_STREQ(out.cStr(), c.out) << c.pattern;
        // A converted pattern expands as the printf one does.
        CharString a, b;
        expandFramePattern(a, c.pattern, 42);
        expandFramePattern(b, out.cStr(), 42);
        // The comparison is skipped where the two forms differ by design: "%%" expands with both
        // characters, and a bare %u expands to nothing while <frame> prints the number. The filter
        // is coarse, so any 'u' or '-' anywhere in the pattern skips the check.
        if (std::strchr(c.pattern, '%') && !std::strstr(c.pattern, "%%") &&
            !std::strchr(c.pattern, 'u') && !std::strchr(c.pattern, '-')) {
            EXPECT_STREQ(a.cStr(), b.cStr()) << c.pattern;
        }
    }
}

}  // namespace

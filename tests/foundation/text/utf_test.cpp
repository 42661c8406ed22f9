/*
 * Tests the UTF-8 to UTF-16 conversions. Valid text converts normally, while each byte that cannot
 * be taken as it stands becomes an escape pair: the unit DBC0 followed by DC00 plus the byte, so
 * 0xC3 becomes DBC0 DCC3. The reverse conversion turns those pairs back into the bytes, so any
 * byte string survives the round trip; a random test checks this. Further tests cover size queries
 * with a null buffer, cutting at the last whole form in small buffers, single code points, and the
 * length of the first UTF-8 sequence.
 */
#include "foundation/text/utf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The first call, with no buffer, returns the unit count without the terminator. The second call
// gets two spare units filled with '#', so it must return the same count and put the terminator
// exactly at n.
std::u16string toUtf16(const std::string& bytes) {
    const int n = utf8ToUtf16(bytes.c_str(), nullptr, 0);
    std::vector<char16_t> buf(static_cast<size_t>(n) + 2, u'#');
    EXPECT_EQ(utf8ToUtf16(bytes.c_str(), buf.data(), n + 2), n);
    EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
    return std::u16string(buf.data(), static_cast<size_t>(n));
}

// The same two-pass pattern as toUtf16, with one spare byte for the terminator.
std::string toUtf8(const std::u16string& units) {
    const int n = utf16ToUtf8(units.c_str(), nullptr, 0);
    std::vector<char> buf(static_cast<size_t>(n) + 1, '#');
    EXPECT_EQ(utf16ToUtf8(units.c_str(), buf.data(), n + 1), n);
    EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
    return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

TEST(Utf, ConvertsValidTextAndEscapesEveryInvalidByte) {
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"Gr\xC3\xBC\xC3\x9F\xE6\x97\xA5\xF0\x9F\x98\x80", u"Gr\u00FC\u00DF\u65E5\U0001F600"},
        {"\xC3\x41", u"\xDBC0\xDCC3" u"A"},                                     // broken sequence
        {"\xC0\x80", u"\xDBC0\xDCC0\xDBC0\xDC80"},                             // overlong
        {"\xE0\x80\xAF", u"\xDBC0\xDCE0\xDBC0\xDC80\xDBC0\xDCAF"},             // overlong
        {"\xF4\x90\x80\x80", u"\xDBC0\xDCF4\xDBC0\xDC90\xDBC0\xDC80\xDBC0\xDC80"},  // > U+10FFFF
        {"\xF4\x80\x81\x81", u"\xDBC0\xDCF4\xDBC0\xDC80\xDBC0\xDC81\xDBC0\xDC81"},  // U+100041
        {"\xF8\x88\x80\x80\x80", u"\xDBC0\xDCF8\xDBC0\xDC88\xDBC0\xDC80\xDBC0\xDC80\xDBC0\xDC80"},
        {"\xFF\xE2\x82", u"\xDBC0\xDCFF\xDBC0\xDCE2\xDBC0\xDC82"},             // cut short
        {"\xED\xB0\x80", u"\xDC00"},                                           // lone surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", u"\xDBC0\xDCED\xDBC0\xDCA0\xDBC0\xDCBD\xDE00"},  // encoded pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const std::u16string units = toUtf16(c.bytes);
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(toUtf8(units), c.bytes);
    }
}

TEST(Utf, AnyByteStringSurvivesTheRoundTrip) {
    // Random strings of single bytes around every boundary of the encoding and
    // of whole sequences: valid ones, encoded surrogates, the escape range.
    const char* const tokens[] = {
        "a", "\x7F", "\x80", "\x8F", "\x90", "\x9F", "\xA0", "\xAF", "\xB0", "\xBF", "\xC0",
        "\xC1", "\xC2", "\xC3", "\xDF", "\xE0", "\xE2", "\xED", "\xEF", "\xF0", "\xF3", "\xF4",
        "\xF5", "\xF8", "\xFC", "\xFE", "\xFF", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\xED\xA0\x80", "\xED\xAF\xBF", "\xED\xAF\x80", "\xED\xB0\x80", "\xED\xBF\xBF",
        "\xF4\x80\x80\x80", "\xF4\x80\x83\xBF", "\xF4\x8F\xBF\xBF"};
    // A fixed seed makes every run test the same 20000 strings.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        // From 0 to 6 tokens, so the empty string is among the inputs.
        for (unsigned n = rng() % 7; n > 0; --n)
            s += tokens[rng() % (sizeof tokens / sizeof tokens[0])];
        ASSERT_EQ(toUtf8(toUtf16(s)), s) << ::testing::PrintToString(s);
    }
}

// Both conversions return the units they wrote, without the terminator. They write the terminator
// only when a unit is left free for it, and they never touch anything at or past the given size.
TEST(Utf, SmallBuffersEndAtTheLastWholeFormAndTerminateWhenThereIsRoom) {
    char16_t wide[8];
    EXPECT_EQ(utf8ToUtf16("abc", nullptr, 0), 3);
    struct WideCase {
        const char* text;
        int size;
        int result;
        std::u16string content;
        bool terminated;
    };
    const WideCase wideCases[] = {
        {"abc", 5, 3, u"abc", true},
        {"abc", 3, 3, u"abc", false},
        {"abc", 2, 2, u"ab", false},
        {"a\xF0\x9F\x98\x80", 3, 1, u"a", true},   // the pair needs a unit free behind it
        {"a\xF0\x9F\x98\x80", 4, 3, u"a\U0001F600", true},
        {"a\xFF", 3, 1, u"a", true},                // escape pairs follow the same rule
        {"abc", 0, 0, u"", false},
    };
    for (const WideCase& c : wideCases) {
        SCOPED_TRACE(c.text);
        std::fill(std::begin(wide), std::end(wide), u'#');
        EXPECT_EQ(utf8ToUtf16(c.text, wide, c.size), c.result);
        EXPECT_EQ(std::u16string(wide, static_cast<size_t>(c.result)), c.content);
        // With size 0, wide[0] keeps its '#', so the terminated flag is false there.
        EXPECT_EQ(wide[c.result] == 0, c.terminated);
        for (int i = c.size; i < 8; ++i)
            EXPECT_EQ(wide[i], u'#');
    }

    char narrow[8];
    struct NarrowCase {
        std::u16string text;
        int size;
        int result;
        std::string content;
        bool terminated;
    };
    const NarrowCase narrowCases[] = {
        {u"\xD83D\xDE00", 5, 4, "\xF0\x9F\x98\x80", true},
        {u"\xD83D\xDE00", 4, 4, "\xF0\x9F\x98\x80", false},
        {u"a\xD83D\xDE00", 4, 1, "a", true},
        {u"\xDC00", 4, 3, "\xED\xB0\x80", true},
        {u"\x00E9" u"b", 1, 0, "", true},
        {u"\xDBC0\xDCFF" u"b", 2, 2, "\xFF" "b", false},
    };
    for (const NarrowCase& c : narrowCases) {
        std::fill(std::begin(narrow), std::end(narrow), '#');
        EXPECT_EQ(utf16ToUtf8(c.text.c_str(), narrow, c.size), c.result);
        EXPECT_EQ(std::string(narrow, static_cast<size_t>(c.result)), c.content);
        EXPECT_EQ(narrow[c.result] == 0, c.terminated);
        for (int i = c.size; i < 8; ++i)
            EXPECT_EQ(narrow[i], '#');
    }
    // Null input converts to nothing and returns 0.
    EXPECT_EQ(utf8ToUtf16(nullptr, nullptr, 0), 0);
    EXPECT_EQ(utf16ToUtf8(nullptr, nullptr, 0), 0);
}

TEST(Utf, SingleCodePointsAndSequenceLengths) {
    struct EncodeCase {
        uint32_t codePoint;
        int result;
        std::u16string units;
    };
    const EncodeCase encodeCases[] = {{0x41, 1, u"A"},
                                      {0xDC00, 1, u"\xDC00"},
                                      {0xFFFF, 1, u"\xFFFF"},
                                      {0x10000, 2, u"\xD800\xDC00"},
                                      {0x1F600, 2, u"\xD83D\xDE00"},
                                      {0x10FFFF, 2, u"\xDBFF\xDFFF"},
                                      {0x110000, -1, u""}};
    for (const EncodeCase& c : encodeCases) {
        char16_t buf[2] = {0, 0};
        // With a null buffer, encodeUtf16 only reports the unit count, or -1 for 0x110000, which
        // lies past U+10FFFF.
        EXPECT_EQ(encodeUtf16(c.codePoint, nullptr), c.result);
        ASSERT_EQ(encodeUtf16(c.codePoint, buf), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::u16string(buf, static_cast<size_t>(c.result)), c.units);
            uint32_t back = 0;
            // Decoding the lone DC00 reports -1, but back still receives the unit as the code
            // point.
            EXPECT_EQ(decodeUtf16(c.units.c_str(), &back), c.codePoint == 0xDC00 ? -1 : c.result);
            EXPECT_EQ(back, c.codePoint);
        }
    }
    uint32_t cp = 0;
    // A high surrogate followed by a unit that is not a low surrogate reports -1 and stores the
    // high unit itself.
    EXPECT_EQ(decodeUtf16(u"\xD83D" u"A", &cp), -1);
    EXPECT_EQ(cp, 0xD83Du);

    struct LengthCase {
        const char* text;
        int length;
    };
    // The expected length is 0 for null and empty input, for a cut-short sequence, for a stray
    // continuation byte, for the five-byte form, and when a non-continuation byte such as 0x41
    // breaks a sequence.
    const LengthCase lengthCases[] = {{nullptr, 0},       {"", 0},          {"A", 1},
                                      {"\xC3\xA9", 2},    {"\xE2\x82", 0},  {"\xE2\x82\xAC", 3},
                                      {"\xF0\x9F\x98\x80", 4}, {"\x80", 0}, {"\xF8\x88\x80\x80\x80", 0},
                                      {"\xE2\x41\xAC", 0}};
    for (const LengthCase& c : lengthCases)
        EXPECT_EQ(utf8SequenceLength(c.text), c.length) << (c.text ? c.text : "null");
}

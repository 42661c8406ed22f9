#include "foundation/text/printable_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(PrintableText, EscapesControlsInvalidBytesAndBackslashesAndKeepsUtf8)
{
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"", ""},
        {"Cube_01 mesh", "Cube_01 mesh"},
        // A name that would clear the screen and retitle the window.
        {"\x1b[2J\x1b]0;TITLE\x07 evil", "\\x1b[2J\\x1b]0;TITLE\\x07 evil"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\nnew\rret\x7f", "tab\\x09here\\x0anew\\x0dret\\x7f"},
        // Valid UTF-8 stays: accents, CJK, emoji, the last code point.
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // C1 controls (CSI U+009B, NEL U+0085) are controls in UTF-8 form too;
        // U+00A0 is the first character after them.
        {"\xc2\x9b" "2J\xc2\x85\xc2\xa0", "\\xc2\\x9b2J\\xc2\\x85\xc2\xa0"},
        {"\xc2\x9f" "x", "\\xc2\\x9fx"},  // U+009F, the last of them
        // Bytes outside valid UTF-8, each escaped alone, the rest kept.
        {"\x9b" "2J", "\\x9b2J"},                               // a lone C1 byte (8-bit CSI)
        {"\xc3" "A", "\\xc3A"},                                 // broken sequence
        {"\xc0\x9b", "\\xc0\\x9b"},                             // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                    // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // above U+10FFFF
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xe6\x97", "\\xe6\\x97"},                             // cut at the end
        {"\xe6\x97\xe6\x97\xa5", "\\xe6\\x97\xe6\x97\xa5"},     // cut, then a whole one
        // Every backslash printed starts an escape: a name that spells an
        // escape is told from the byte it spells.
        {"a\\b", "a\\\\b"},
        {"\\x07", "\\\\x07"},
        {"\\", "\\\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(printableText(c.text), c.printed);
    }
}

// Names stored as Latin-1 read as the text they stand for; names that are
// UTF-8 already stay as they are; a Latin-1 control stays a control.
TEST(PrintableText, Utf8OrLatin1ReadsLatin1NamesAndKeepsUtf8)
{
    const struct {
        std::string text;
        std::string utf8;
    } cases[] = {
        {"ok-\xe9t\xe9", "ok-\xc3\xa9t\xc3\xa9"},
        {"ok-\xc3\xa9t\xc3\xa9", "ok-\xc3\xa9t\xc3\xa9"},
        {"\xc3\xa9 \xff", "\xc3\x83\xc2\xa9 \xc3\xbf"},  // not UTF-8 as a whole: every byte Latin-1
        {"\x9b" "2J", "\xc2\x9b" "2J"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printableText(c.text));
        EXPECT_EQ(utf8OrLatin1(c.text), c.utf8);
    }
    EXPECT_EQ(printableText(utf8OrLatin1("\x9b" "2J")), "\\xc2\\x9b2J");
}

/*
 * Checks the text helpers for replacing, expanding environment references, extracting pieces,
 * splitting, editing in place, escaping, character-set tests and number conversion. Results that
 * are CharString go through str(), which prints "<null>" for an empty handle, so a null result is
 * told apart from "". In-place functions get buffers filled with '#', and the byte at the stated
 * size is checked afterward. ScopedEnv sets variables for one test and removes them at scope exit,
 * so cases see only the values they set.
 */
#include "foundation/text/textedit.h"
#include "foundation/text/textnumbers.h"
#include "foundation/text/textreplace.h"
#include "foundation/text/textsplit.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// "<null>" stands for a null handle.
std::string str(const CharString& s) { return s.isEmpty() ? "<null>" : s.cStr(); }

// Converts a table to strings, running each entry through str() so null entries show as "<null>".
std::vector<std::string> strings(const Table<CharString>& t) {
    std::vector<std::string> v;
    for (int i = 0; i < t.count; ++i) v.push_back(str(t[i]));
    return v;
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
    // The name is copied so the destructor can unset the variable after the caller's string is
    // gone.
    std::string name;
    // Passing 1 overwrites any existing value.
    ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST(ReplaceInPlace, GrowsShrinksAndCutsAtTheBuffer) {
    struct Case {
        const char* text;
        int size;
        const char* pattern;
        const char* replacement;
        const char* result;
        int count;
    };
    // The count is the number of replacements made. Matches are taken left to right without
    // overlap, so "aaaa" with "aa" makes 2. Growth is bounded by the size: "a++b++c" needs 8
    // bytes, and at size 7 the tail is cut while the count stays 2. When no tail fits, the
    // replacement itself is cut ("axy" in 4 bytes). An empty pattern changes nothing.
    const Case cases[] = {
        {"XaX", 64, "X", "XX", "XXaXX", 2},
        {"xxabyy", 64, "ab", "Q", "xxQyy", 1},
        {"aaaa", 64, "aa", "b", "bb", 2},
        {"abab", 64, "ab", "cd", "cdcd", 2},
        {"a-b-c", 64, "-", "", "abc", 2},
        {"a-b-c", 8, "-", "++", "a++b++c", 2},
        {"a-b-c", 7, "-", "++", "a++b++", 2},  // the tail cut at the buffer's end
        {"ab", 4, "b", "xyz", "axy", 1},       // no room for the tail: replacement cut
        {"", 8, "a", "b", "", 0},
        {"abc", 8, "", "x", "abc", 0},
    };
    for (const Case& c : cases) {
        char buf[80];
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, c.text);
        EXPECT_EQ(replaceInPlace(buf, c.size, c.pattern, c.replacement), c.count) << c.text;
        EXPECT_STREQ(buf, c.result) << c.text << " " << c.pattern;
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
    // No terminator lies within the size, so the call returns 0 and the buffer is left unchanged.
    char unterminated[4] = {'a', 'a', 'a', 'a'};
    EXPECT_EQ(replaceInPlace(unterminated, 4, "a", "b"), 0);
    EXPECT_EQ(unterminated[0], 'a');
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutOverlap) {
    // "aaa" with "aa" gives "ba" because matches do not overlap. A null replacement deletes, an
    // empty pattern returns the text unchanged, and null input stays null.
    EXPECT_EQ(str(replaceAll("aaa", "aa", "b")), "ba");
    EXPECT_EQ(str(replaceAll("x.y.z", ".", "::")), "x::y::z");
    EXPECT_EQ(str(replaceAll("x.y", ".", CharString())), "xy");
    EXPECT_EQ(str(replaceAll("abc", "", "x")), "abc");
    EXPECT_EQ(str(replaceAll(CharString(), "a", "b")), "<null>");
}

TEST(ExpandEnvVars, ExpandsInnermostFirstAndEndsOnSelfReference) {
    ScopedEnv home("ZK_T_HOME", "/h");
    ScopedEnv inner("ZK_T_IN", "HOME");
    ScopedEnv chain("ZK_T_CHAIN", "${ZK_T_HOME}/c");
    struct Case {
        const char* text;
        const char* result;
    };
    // The innermost reference is resolved first, so "${ZK_T_${ZK_T_IN}}" becomes "${ZK_T_HOME}"
    // and then "/h". Expanded values are expanded again (ZK_T_CHAIN). Unset and empty names expand
    // to nothing. A '}' that precedes every "${" stops expansion entirely, so "a}b${ZK_T_HOME}"
    // stays as written, and an unclosed "${" is kept.
    const Case cases[] = {
        {"${ZK_T_HOME}/x", "/h/x"},
        {"${ZK_T_HOME}${ZK_T_HOME}", "/h/h"},
        {"a}b${ZK_T_HOME}", "a}b${ZK_T_HOME}"},
        {"${ZK_T_UNSET_VARIABLE}x", "x"},
        {"${}x", "x"},
        {"${ZK_T_${ZK_T_IN}}", "/h"},
        {"${ZK_T_CHAIN}", "/h/c"},
        {"no refs", "no refs"},
        {"${unclosed", "${unclosed"},
    };
    for (const Case& c : cases) {
        bool complete = false;
        EXPECT_EQ(str(expandEnvVars(c.text, &complete)), c.result) << c.text;
        EXPECT_TRUE(complete) << c.text;
    }

    // Self references, direct, through another variable, and growing.
    ScopedEnv self("ZK_T_SELF", "${ZK_T_SELF}");
    // A and B refer to each other. TWICE doubles at each round, so only the length cap ends it.
    ScopedEnv a("ZK_T_A", "x${ZK_T_B}");
    ScopedEnv b("ZK_T_B", "${ZK_T_A}");
    ScopedEnv twice("ZK_T_TWICE", "${ZK_T_TWICE}${ZK_T_TWICE}");
    // These expansions never finish: complete is false and the output stays within
    // kMaxExpandedLength.
    for (const char* text : {"${ZK_T_SELF}", "${ZK_T_A}", "${ZK_T_TWICE}"}) {
        bool complete = true;
        const CharString out = expandEnvVars(text, &complete);
        EXPECT_FALSE(complete) << text;
        EXPECT_LE(out.length(), kMaxExpandedLength) << text;
    }
}

TEST(FindInnermostVar, FirstCloseAndLastOpenBeforeIt) {
    int s = -1, e = -1;
    // The first '}' is found first and then the last "${" before it: s is the '$' at 3 and e the
    // '}' at 6. A leading '}' with no "${" before it, an unclosed reference and null all fail.
    EXPECT_TRUE(findInnermostVar("${A${B}}", &s, &e));
    EXPECT_EQ(s, 3);
    EXPECT_EQ(e, 6);
    EXPECT_FALSE(findInnermostVar("}${A}", &s, &e));
    EXPECT_FALSE(findInnermostVar("${A", &s, &e));
    EXPECT_FALSE(findInnermostVar(nullptr, &s, &e));
}

TEST(ReplaceMany, OnePassOverAllPatterns) {
    auto run = [](const char* text, std::vector<std::pair<const char*, const char*>> pairs) {
        Table<StringPair> t;
        for (auto& p : pairs) {
            StringPair sp;
            sp.first = p.first;
            sp.second = p.second;
            t.append(sp);
        }
        return str(replaceMany(text, t));
    };
    // All patterns are matched in one left-to-right pass over the source, and null replaces with
    // nothing.
    EXPECT_EQ(run("a+b=c", {{"+", " plus "}, {"=", " is "}}), "a plus b is c");
    // Replacements are not searched again.
    EXPECT_EQ(run("ab", {{"a", "b"}, {"b", "a"}}), "ba");
    EXPECT_EQ(run("abcabc", {{"bc", nullptr}}), "aa");
    // Overlaps: leftmost wins, then the earlier entry.
    EXPECT_EQ(run("abcd", {{"bcd", "2"}, {"abc", "1"}}), "1d");
    EXPECT_EQ(run("abcd", {{"ab", "X"}, {"abc", "Y"}}), "Xcd");
    EXPECT_EQ(run("abcd", {{"", "Z"}, {"q", "Q"}}), "abcd");
    EXPECT_EQ(run("", {{"a", "b"}}), "");
    Table<StringPair> none;
    EXPECT_EQ(str(replaceMany(CharString(), none)), "<null>");

    // Many occurrences: a sorted, one-allocation build.
    std::string text, expected;
    for (int i = 0; i < 2000; ++i) {
        text += "<a>x<b>";
        expected += "1x22";
    }
    // The table lists "<b>" before "<a>", the reverse of their order in the text, so matches of
    // different entries must be merged by position.
    EXPECT_EQ(run(text.c_str(), {{"<b>", "22"}, {"<a>", "1"}}), expected);
}

TEST(Pieces, SubstringExtractAndSplitAtFirst) {
    char buf[8];
    // Copies between the first open character and the close that follows it, cut to size - 1 and
    // still returning true. With no open character, the whole text is copied. A close before the
    // open, null text or size 0 fails.
    EXPECT_TRUE(substringBetween("f(a,b)x", '(', ')', buf, sizeof buf));
    EXPECT_STREQ(buf, "a,b");
    EXPECT_TRUE(substringBetween("abc", '(', ')', buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(substringBetween("(0123456789)", '(', ')', buf, sizeof buf));
    EXPECT_STREQ(buf, "0123456");
    EXPECT_FALSE(substringBetween(")x(", '(', ')', buf, sizeof buf));
    EXPECT_FALSE(substringBetween(nullptr, '(', ')', buf, sizeof buf));
    EXPECT_FALSE(substringBetween("x", '(', ')', buf, 0));
    EXPECT_EQ(str(substringBetween("[k=v]", '[', ']')), "k=v");
    EXPECT_EQ(str(substringBetween(nullptr, '[', ']')), "<null>");

    // A null start marker means from the beginning, and a null end marker means to the end. An
    // empty or missing piece gives a null handle.
    EXPECT_EQ(str(extractBetween("key=<v>;", "<", ">")), "v");
    EXPECT_EQ(str(extractBetween("key=<v>;", "=", nullptr)), "<v>;");
    EXPECT_EQ(str(extractBetween("key=<v>;", nullptr, "=")), "key");
    EXPECT_EQ(str(extractBetween("key=<>", "<", ">")), "<null>");
    EXPECT_EQ(str(extractBetween("key", "<", ">")), "<null>");
    EXPECT_EQ(str(extractBetween("k<v", "<", ">")), "<null>");

    struct Case {
        const char* text;
        char c;
        const char* first;
        const char* second;
    };
    // The split is at the first occurrence, and an empty side becomes a null handle. Without the
    // character, the whole text is first. Character 0 or empty text gives two nulls.
    const Case cases[] = {
        {"key=value=x", '=', "key", "value=x"},
        {"=value", '=', "<null>", "value"},
        {"key=", '=', "key", "<null>"},
        {"key", '=', "key", "<null>"},
        {"", '=', "<null>", "<null>"},
        {"key", 0, "<null>", "<null>"},
    };
    for (const Case& c : cases) {
        StringPair p = splitAtFirst(c.text, c.c);
        EXPECT_EQ(str(p.first), c.first) << c.text;
        EXPECT_EQ(str(p.second), c.second) << c.text;
    }
}

TEST(Split, BySeparatorKeepsEmptyPiecesBySetDropsThem) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}},
        {",", {"", ""}},
        {"abc", {"abc"}},
    };
    // n separators always give n + 1 pieces, empty ones included. splitString returns tokens with
    // their lengths instead of copies.
    for (const Case& c : cases) {
        Table<CharString> out;
        EXPECT_EQ(splitToStrings(c.text, ',', out), int(c.pieces.size())) << c.text;
        EXPECT_EQ(strings(out), c.pieces) << c.text;
        Table<StringToken> tokens;
        ASSERT_EQ(splitString(c.text, ',', tokens), int(c.pieces.size()));
        for (int i = 0; i < tokens.count; ++i) {
            EXPECT_EQ(str(tokens[i].text), c.pieces[size_t(i)]);
            EXPECT_EQ(tokens[i].length, int(c.pieces[size_t(i)].size()));
        }
    }
    Table<CharString> out;
    // Any character of the set separates, and empty pieces are dropped.
    EXPECT_EQ(splitAtAnyOf("a,,b;c;", ",;", out), 3);
    EXPECT_EQ(strings(out), (std::vector<std::string>{"a", "b", "c"}));
    // Empty input leaves the table alone; a new split empties it first.
    EXPECT_EQ(splitToStrings("", ',', out), 0);
    // An empty set also returns 0 without touching the table.
    EXPECT_EQ(splitAtAnyOf("x", "", out), 0);
    EXPECT_EQ(out.count, 3);
    EXPECT_EQ(splitToStrings("z", ',', out), 1);
    EXPECT_EQ(strings(out), std::vector<std::string>{"z"});
}

TEST(EditInPlace, TrimRemoveUnescapeSqueeze) {
    struct Case {
        const char* name;
        const char* text;
        int result;
        const char* after;
    };
    char buf[64];
    auto run = [&](const char* text, auto op) {
        std::strcpy(buf, text);
        return op(buf);
    };
    // The result counts removed characters: trim removes three leading and two trailing whitespace
    // characters, which makes 5. removeChar stops after the given count, and -1 means all.
    // unescape drops an escape only before a character in the set, keeping it before 'd' and at
    // the end. squeezeAfter with a null set squeezes repeats of the character itself; with a set,
    // it removes set characters after it, or before it when the last flag is true. Character 0
    // squeezes every run. Empty text gives -1.
    const Case cases[] = {
        {"trim", " \t ab c\n ", 5, "ab c"},
        {"trim", "", 0, ""},
        {"remove2", "a.b.c.d", 2, "abc.d"},
        {"removeAll", "a.b.c.d", 3, "abcd"},
        {"unescape", "a\\;b\\\\c\\d\\", 2, "a;b\\c\\d\\"},
        {"squeeze", "a//b///c", 3, "a/b/c"},
        {"squeezeSet", "a/ \t/b", 3, "a/b"},
        {"squeezeEnd", "a \t/b /c", 3, "a/b/c"},
        {"squeezeNul", "aabbbc", 3, "abc"},
        {"squeezeEmpty", "", -1, ""},
    };
    for (const Case& c : cases) {
        const std::string n = c.name;
        int r = run(c.text, [&](char* b) {
            if (n == "trim") return trimWhitespace(b);
            if (n == "remove2") return removeChar(b, '.', 2);
            if (n == "removeAll") return removeChar(b, '.', -1);
            if (n == "unescape") return unescape(b, '\\', ";\\");
            if (n == "squeeze") return squeezeAfter(b, '/', nullptr, false);
            if (n == "squeezeSet") return squeezeAfter(b, '/', "/ \t", false);
            if (n == "squeezeEnd") return squeezeAfter(b, '/', " \t", true);
            if (n == "squeezeNul") return squeezeAfter(b, 0, nullptr, false);
            return squeezeAfter(b, '/', nullptr, false);
        });
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_STREQ(buf, c.after) << c.name;
    }
    // trimWhitespace returns 0 for null, while the other functions return -1.
    EXPECT_EQ(trimWhitespace(nullptr), 0);
    EXPECT_EQ(removeChar(nullptr, 'a', 1), -1);
    EXPECT_EQ(unescape(nullptr, '\\', ";"), -1);
    EXPECT_EQ(squeezeAfter(nullptr, '/', nullptr, false), -1);
}

TEST(EscapeAndCharSets, EscapeCharAndSetModes) {
    // The escape is inserted before each occurrence. Character 0 leaves the text as it is, and
    // null input gives "" rather than a null handle.
    EXPECT_EQ(str(escapeChar("a;b;", ';', '\\')), "a\\;b\\;");
    EXPECT_EQ(str(escapeChar("ab", ';', '\\')), "ab");
    EXPECT_EQ(str(escapeChar("a;b", 0, '\\')), "a;b");
    EXPECT_EQ(str(escapeChar(nullptr, ';', '\\')), "");

    struct Case {
        const char* text;
        const char* set;
        bool m0, m1, m2;
    };
    // Mode 0 is true when any set character appears in the text, mode 1 when every one does, and
    // mode 2 when none does. Empty text or a null set makes mode 2 true, and mode 3 is always
    // false.
    const Case cases[] = {
        {"abc", "cx", true, false, false},
        {"abc", "ca", true, true, false},
        {"abc", "xy", false, false, true},
        {"", "a", false, false, true},
        {"abc", nullptr, false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(charSetTest(c.text, c.set, 0), c.m0) << c.text;
        EXPECT_EQ(charSetTest(c.text, c.set, 1), c.m1) << c.text;
        EXPECT_EQ(charSetTest(c.text, c.set, 2), c.m2) << c.text;
        EXPECT_FALSE(charSetTest(c.text, c.set, 3));
    }
}

TEST(NumberTexts, IntToTextInBasesAndBuffers) {
    struct Case {
        int64_t value;
        int base;
        int size;
        const char* text;
    };
    // The digits are those of the magnitude in any base, so -255 in base 16 is "FF" and INT_MIN is
    // "80000000". When space runs short, the sign goes first and then the high digits ("42" from
    // -42 in 3 bytes). Size 1 holds only the terminator, and bases 1 and 17 give "".
    const Case cases[] = {
        {-255, 16, 16, "FF"},       {12345, 10, 4, "345"}, {0, 10, 1, ""},
        {0, 10, 2, "0"},            {-42, 10, 16, "-42"},  {-42, 10, 3, "42"},
        {5, 2, 16, "101"},          {7, 17, 16, ""},       {7, 1, 16, ""},
        {INT_MIN, 10, 16, "-2147483648"}, {INT_MIN, 16, 16, "80000000"},
    };
    for (const Case& c : cases) {
        char buf[24];
        std::memset(buf, '#', sizeof buf);
        EXPECT_STREQ(intToText(int32_t(c.value), buf, c.base, c.size), c.text) << c.value;
        EXPECT_EQ(buf[c.size], '#');
        EXPECT_STREQ(int64ToText(c.value, buf, c.base, c.size), c.text) << c.value;
    }
    char buf[70];
    // 70 bytes hold the longest 64-bit text, the base-2 one.
    EXPECT_STREQ(int64ToText(INT64_MIN, buf, 10, sizeof buf), "-9223372036854775808");
    EXPECT_STREQ(int64ToText(-1, buf, 2, sizeof buf), "1");
}

TEST(NumberTexts, LenientAndStrictParsers) {
    struct Lenient {
        const char* text;
        int64_t value;
    };
    // Leading spaces are skipped, and these cases fix what trailing text, doubled signs and junk
    // give. The result is truncated to 32 bits, so 2^32 + 1 reads as 1.
    const Lenient lenient[] = {
        {" -12", -12}, {"12 ", 0}, {"-+5", 5}, {"+7", 7}, {"x", 0}, {"", 0},
        {"4294967297", 1},  // wraps in 32 bits
    };
    for (const Lenient& c : lenient)
        EXPECT_EQ(textToInt(c.text), int32_t(c.value)) << c.text;
    EXPECT_EQ(textToInt(nullptr), 0);
    EXPECT_EQ(textToInt64("4294967297"), 4294967297LL);
    EXPECT_EQ(textToInt64("-9223372036854775808"), INT64_MIN);

    struct Strict {
        const char* text;
        int base;  // -1: parseInt
        bool ok;
        int value;
    };
    // parseUnsigned accepts only digits of the base, with base 0 taking a "0x" prefix. It covers
    // the full 32-bit range, storing 4294967295 as -1, and rejects a sign, spaces and bases above
    // 36. parseInt keeps to the signed range and accepts '+' but not a leading space. On failure
    // out stays 999.
    const Strict strict[] = {
        {"ff", 16, true, 255},        {"x1", 10, false, 0},
        {"12", 10, true, 12},         {"0x1f", 0, true, 31},
        {"4294967295", 10, true, -1}, {"4294967296", 10, false, 0},  // 32-bit limit
        {"-1", 16, false, 0},         {"12 ", 10, false, 0},
        {"", 10, false, 0},           {"1", 37, false, 0},
        {"12", -1, true, 12},         {"-2147483648", -1, true, INT_MIN},
        {"2147483648", -1, false, 0}, {"12x", -1, false, 0},
        {" 1", -1, false, 0},         {"+3", -1, true, 3},
    };
    for (const Strict& c : strict) {
        int out = 999;
        const bool ok = c.base < 0 ? parseInt(out, c.text) : parseUnsigned(out, c.text, c.base);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 999) << c.text;
    }

    float f = 0;
    // parseFloat needs the whole text to parse within float range and rejects a missing leading
    // digit. parseFloatN parses exactly the first n characters, so "1.55" fails at n = 3 and
    // "1.5a" fails at n = 4.
    EXPECT_TRUE(parseFloat(f, "1.5"));
    EXPECT_EQ(f, 1.5f);
    EXPECT_FALSE(parseFloat(f, "1.5x"));
    EXPECT_FALSE(parseFloat(f, "1e39"));  // beyond float, though a double holds it
    EXPECT_FALSE(parseFloat(f, ".5"));
    EXPECT_TRUE(parseFloatN(f, "1.5abc", 3));
    EXPECT_EQ(f, 1.5f);
    EXPECT_TRUE(parseFloatN(f, "2.5", 10));
    EXPECT_FALSE(parseFloatN(f, "1.55", 3));
    EXPECT_FALSE(parseFloatN(f, "1.5abc", 4));
}

}  // namespace

/*
 * Checks the path helpers that return CharString: normalizing, splitting into parent, name and
 * extension, joining, comparing, and editing in place. Only '/' acts as a separator; a backslash
 * is an ordinary name byte except in unifySeparators.
 */
#include "foundation/text/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Prints "<null>" when isEmpty() holds, so the expected texts tell an empty handle apart from a
// result holding "".
std::string str(const CharString& s) { return s.isEmpty() ? "<null>" : s.cStr(); }

TEST(Paths, NormalForms) {
    struct Case {
        const char* path;
        const char* normal;
    };
    // "." segments vanish and ".." removes the segment before it. A ".." that cannot cancel is
    // kept on a relative path but dropped at the root ("/.." gives "/"). A leading "//" collapses,
    // and a trailing '/' survives only when it was in the input. A path that cancels out entirely
    // becomes ".".
    const Case cases[] = {
        {"/c/a//b/./c/../d", "/c/a/b/d"},
        {"//server/share", "/server/share"},
        {"a/../b", "b"},
        {"../../x", "../../x"},
        {"a/../../x", "../x"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/b/.", "/a/b"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"./x", "x"},
        {"a/..", "."},
        {".", "."},
        {"/", "/"},
        {"/a/b/", "/a/b/"},
        {"a\\b/c", "a\\b/c"},  // a backslash is part of the name
        {"..a/b", "..a/b"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(normalizePath(c.path)), c.normal) << c.path;
    EXPECT_EQ(str(normalizePath(nullptr)), "");
    EXPECT_EQ(str(resolveDots(CharString("x/./y/../z"))), "x/z");
    EXPECT_EQ(str(resolveDots(CharString())), "<null>");
}

TEST(Paths, PartsJoinAndCompare) {
    struct Parts {
        const char* path;
        const char* parent;
        const char* name;
        const char* extension;
    };
    // The parent keeps its trailing '/', and a path with no separator has a null parent. The
    // extension comes from the last dot of the name only, so "a.d/b" has none. The parts are taken
    // after normalizing, as "/a//./b.c" shows.
    const Parts parts[] = {
        {"/c/a/b.txt", "/c/a/", "b.txt", "txt"},
        {"x/archive.tar.gz", "x/", "archive.tar.gz", "gz"},
        {"name", "<null>", "name", "<null>"},
        {"/a/b/", "/a/b/", "", "<null>"},
        {"/a//./b.c", "/a/", "b.c", "c"},
        {"a.d/b", "a.d/", "b", "<null>"},
    };
    for (const Parts& p : parts) {
        EXPECT_EQ(str(parentDir(p.path)), p.parent) << p.path;
        EXPECT_EQ(str(fileNameOf(p.path)), p.name) << p.path;
        EXPECT_EQ(str(fileExtension(p.path)), p.extension) << p.path;
    }

    struct Join {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // An absolute name replaces the folder, and the joined result is normalized ("../b" climbs,
    // "x//y" collapses). Two nulls give "" rather than a null handle.
    const Join joins[] = {
        {"/c/a", "/d/b", "/d/b"}, {"/c/a", "b", "/c/a/b"},   {"/c/a/", "b", "/c/a/b"},
        {"/c/a", "../b", "/c/b"}, {"", "x//y", "x/y"},       {"/c/./a", "", "/c/a"},
        {nullptr, nullptr, ""},   {"rel", "./x/", "rel/x/"},
    };
    for (const Join& j : joins)
        EXPECT_EQ(str(joinPath(j.folder, j.name)), j.joined)
            << (j.folder ? j.folder : "null") << " + " << (j.name ? j.name : "null");

    // Paths are compared after normalizing, byte for byte, so case matters. Null equals "".
    EXPECT_TRUE(pathsEqual("/dir//x", "/dir/./x"));
    EXPECT_FALSE(pathsEqual("/Dir/x", "/dir/x"));  // case matters
    EXPECT_TRUE(pathsEqual(nullptr, ""));
    EXPECT_FALSE(pathsEqual("", "/x"));

    EXPECT_TRUE(isAbsolutePath("/x"));
    EXPECT_FALSE(isAbsolutePath("x/y"));
    // Only a leading '/' counts as absolute: a drive-letter form is not absolute, and a backslash
    // server form counts as relative.
    EXPECT_FALSE(isAbsolutePath("c:/x"));
    EXPECT_TRUE(isRelativePath(nullptr));
    EXPECT_TRUE(isRelativePath("\\\\server\\x"));

    // The result is the index just past the last '/': for "/a/bc" that is 3, and 0 when there is
    // none.
    EXPECT_EQ(lastSeparatorEnd("/a/bc"), 3);
    EXPECT_EQ(lastSeparatorEnd("bc"), 0);
    EXPECT_EQ(lastSeparatorEnd(nullptr), 0);
}

TEST(Paths, EditingInPlace) {
    struct Case {
        const char* in;
        const char* out;
        int changes;
        char separator;  // 1: normalizePathInPlace, else unifySeparators
    };
    // The change count is the number of characters removed or converted. "  /a//b /c \n" loses two
    // leading spaces, one '/', two spaces and the newline, which makes 6. A separator of 0 selects
    // '/'. "a\\b//c" converts one backslash and removes one '/', which makes 2.
    const Case cases[] = {
        {"  /a//b /c \n", "/a/b/c", 6, 1},
        {"/a / /b", "/a/b", 3, 1},
        {"x", "x", 0, 1},
        {"", "", 0, 1},
        {"a\\b//c", "a/b/c", 2, 0},
        {"\\\\srv\\x", "//srv/x", 3, '/'},  // a leading double separator stays
        {"a/b", "a\\b", 1, '\\'},
    };
    for (const Case& c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        const int n = c.separator == 1 ? normalizePathInPlace(buf) : unifySeparators(buf, c.separator);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(n, c.changes) << c.in;
    }
    EXPECT_EQ(normalizePathInPlace(nullptr), 0);

    // resizeText gives t its own copy, so the shared handle keeps "abc". Growing pads with the
    // fill character, size 0 leaves an empty handle, and growing from empty fills entirely.
    CharString t("abc");
    CharString shared(t);
    resizeText(t, 5, '-');
    EXPECT_EQ(str(t), "abc--");
    EXPECT_EQ(str(shared), "abc");
    resizeText(t, 2, '-');
    EXPECT_EQ(str(t), "ab");
    resizeText(t, 0, '-');
    EXPECT_TRUE(t.isEmpty());
    resizeText(t, 3, 'z');
    EXPECT_EQ(str(t), "zzz");
}

}  // namespace

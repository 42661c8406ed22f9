// The file an output name writes, through chains of symbolic links: every
// link of a chain is followed to its end, relative link texts read from the
// folder of the link that holds them, and the file at the end (existing or
// still to be made) is the target, never a link on the way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/os/output_files.h"
#include "tests/foundation/temp_dir.h"

namespace {

class OutputTarget : public TempDirTest {
protected:
    // Makes the links of `chain` (name, what it holds) in the test folder.
    void link(const std::vector<std::pair<std::string, std::string>>& chain)
    {
        for (const auto& [name, text] : chain) ASSERT_EQ(::symlink(text.c_str(), path(name).c_str()), 0) << name;
    }

    std::string real(const std::string& name) const
    {
        char* resolved = ::realpath(path(name).c_str(), nullptr);
        const std::string out = resolved ? resolved : "";
        std::free(resolved);
        return out;
    }
};

TEST_F(OutputTarget, ChainsAreFollowedToTheirEnd)
{
    for (const char* folder : {"a", "b", "c", "there"}) ASSERT_EQ(::mkdir(path(folder).c_str(), 0777), 0);
    put(path("there/file"), "file");
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> chain;  // the first link is the output name
        const char* end;   // the file at the end, in the test folder; null: none
        int error;
    } cases[] = {
        {"two links to a file", {{"out2f", "a/l"}, {"a/l", "../there/file"}}, "there/file", 0},
        {"three links to a file", {{"out3f", "a/l3f"}, {"a/l3f", "../b/l"}, {"b/l", "../there/file"}}, "there/file", 0},
        {"two links to a new file", {{"out2n", "a/l2n"}, {"a/l2n", "../there/new2"}}, "there/new2", 0},
        {"three links to a new file",
         {{"out3n", "a/l3n"}, {"a/l3n", "../b/l3n"}, {"b/l3n", "../there/new3"}},
         "there/new3",
         0},
        {"absolute texts to a new file", {{"outabs", path("c/abs")}, {"c/abs", path("there/newabs")}}, "there/newabs", 0},
        {"two links into a missing folder", {{"outmiss", "c/miss"}, {"c/miss", "../missing/x"}}, nullptr, ENOENT},
        {"a loop", {{"outloop", "c/loop1"}, {"c/loop1", "loop2"}, {"c/loop2", "loop1"}}, nullptr, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link(c.chain);
        std::string target = "unchanged";
        const std::string out = path(c.chain.front().first);
        EXPECT_EQ(resolveOutputTarget(out.c_str(), target), c.error);
        if (c.end) {
            // A file still to be made: its folder's full path and its name.
            const std::string end = path(c.end);
            const std::string expected = real(c.end).empty() ? real("there") + end.substr(end.rfind('/')) : real(c.end);
            EXPECT_EQ(target, expected);
            EXPECT_EQ(temporaryFolderFor(out.c_str()), real("there"));
        } else {
            EXPECT_EQ(target, "unchanged");
        }
    }
}

// What the resolution finds on its way is what a look at the name (links
// followed) finds: the kind, and the identity and stamp of the file, also
// where the target cannot be resolved.
TEST_F(OutputTarget, WhatTheNameLeadsToComesWithTheTarget)
{
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0777), 0);
    put(path("file"), "seven b");
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0666), 0);
    link({{"to-file", "file"},
          {"to-link", "to-file"},
          {"to-folder", "folder"},
          {"to-pipe", "pipe"},
          {"to-new", "folder/new"},
          {"to-nothing", "missing/x"}});
    const struct {
        const char* name;
        int kind;
    } cases[] = {{"file", 1},    {"folder", 2},    {"pipe", 3},      {"nothing", 0},   {"to-file", 1},
                 {"to-link", 1}, {"to-folder", 2}, {"to-pipe", 3},   {"to-new", 0},    {"to-nothing", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path(c.name);
        FileFound looked, found;
        EXPECT_EQ(findFile(name.c_str(), looked), c.kind != 0);
        found.kind = -1;
        std::string target;
        resolveOutputTarget(name.c_str(), target, &found);
        EXPECT_EQ(found.kind, c.kind);
        EXPECT_EQ(looked.kind, c.kind);
        EXPECT_EQ(found.device, looked.device);
        EXPECT_EQ(found.inode, looked.inode);
        EXPECT_EQ(found.size, looked.size);
        EXPECT_EQ(found.modified, looked.modified);
        if (c.kind == 1) {
            EXPECT_EQ(found.size, 7);
        }
    }
}

} // namespace

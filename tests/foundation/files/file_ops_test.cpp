/*
 * Exercises the file operations, each test in a temporary folder of its own that `path()` names
 * into and `put()` fills: copying, moving and deleting files, copying raw bytes, making the
 * folders of a file path, changing to a file's folder, and listing a folder by a pattern into a
 * StringTable. The calls report success as 1 and failure as 0, and each test checks both outcomes.
 * The listing test also checks the StringTable cursor and index reads past either end.
 */
#include "foundation/files/directory_list.h"
#include "foundation/files/file_ops.h"

#include "tests/foundation/closes_watched_test.h"
#include "tests/foundation/temp_dir.h"
#include "tests/own_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// No test closes a descriptor twice.
class FileOpsTest : public ClosesWatchedTest {};

TEST_F(FileOpsTest, CopyMoveAndDelete) {
    const std::string a = path("a.txt"), b = path("b.txt"), c = path("c.txt");
    put(a, "alpha");
    chmod(a.c_str(), 0640);
    put(b, "old contents, longer");
    // The copy also takes the source's mode: 0640 on a, checked on b just below.
    EXPECT_EQ(copyFile(a.c_str(), b.c_str()), 1);  // replaces b
    EXPECT_EQ(contents(b), "alpha");
    struct stat st;
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(copyFile(path("missing").c_str(), c.c_str()), 0);
    EXPECT_EQ(copyFile(dir_.c_str(), c.c_str()), 0);  // a folder is not copied
    EXPECT_EQ(copyFile(a.c_str(), path("no/such/dir").c_str()), 0);
    // Copying a file onto itself must report success and leave "alpha" in place, not an emptied
    // file.
    EXPECT_EQ(copyFile(a.c_str(), a.c_str()), 1);  // onto itself: unchanged
    EXPECT_EQ(contents(a), "alpha");

    // moveFile refuses an existing target and leaves the source where it was; c does not exist
    // yet, so the next move succeeds and a is gone.
    EXPECT_EQ(moveFile(a.c_str(), b.c_str()), 0);  // b exists: not replaced
    EXPECT_EQ(contents(a), "alpha");
    EXPECT_EQ(moveFile(a.c_str(), c.c_str()), 1);
    EXPECT_EQ(access(a.c_str(), F_OK), -1);
    EXPECT_EQ(contents(c), "alpha");

    EXPECT_EQ(deleteFile(c.c_str()), 1);
    EXPECT_EQ(deleteFile(c.c_str()), 0);
    EXPECT_EQ(deleteFile(dir_.c_str()), 0);  // folders are not deleted
    EXPECT_EQ(deleteFile(nullptr), 0);

    // Only the link goes, never what it points to.
    ASSERT_EQ(symlink(b.c_str(), path("link").c_str()), 0);
    EXPECT_EQ(deleteFile(path("link").c_str()), 1);
    EXPECT_EQ(contents(b), "alpha");
    // No files left behind by the copies.
    StringTable left(path("*").c_str());
    // a moved to c, and c and the link were deleted, so b.txt must be the only name left.
    EXPECT_EQ(left.getCount(), 1);
}

TEST_F(FileOpsTest, CopyFileBytesCopiesWholeAndReportsFailures) {
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 13);
    put(path("src"), big);
    EXPECT_EQ(copyFileBytes(path("src").c_str(), path("dst").c_str()), 1);
    EXPECT_EQ(contents(path("dst")), big);
    EXPECT_EQ(copyFileBytes(path("none").c_str(), path("dst2").c_str()), 0);
    EXPECT_EQ(copyFileBytes(path("src").c_str(), path("no/dir").c_str()), 0);
    // A device that takes no byte (as /dev/full, made here).
    const own_device::Device full = own_device::makeWritable(dir_, "full", "/dev/full");
    // An empty path means the device could not be made here; `why` holds the reason printed
    // instead.
    if (!full.path.empty()) {
        EXPECT_EQ(copyFileBytes(path("src").c_str(), full.path.c_str()), 0);
    } else {
        std::printf("[   NOTE   ] the copy to a full device is left out: %s\n", full.why.c_str());
    }
    // A folder opens for reading but cannot be read.
    EXPECT_EQ(copyFileBytes(dir_.c_str(), path("dst3").c_str()), 0);
}

TEST_F(FileOpsTest, MakeDirectoriesCreatesTheFoldersOfAFilePath) {
    // The backslash and the doubled slash both act as separators: x, y and z are made, and the
    // last part, file.txt, is not.
    const std::string target = dir_ + "/x\\y//z/file.txt";
    EXPECT_EQ(makeDirectories(target.c_str()), 1);
    EXPECT_EQ(isDirectory(path("x/y/z").c_str()), 1);
    EXPECT_EQ(isDirectory(path("x/y/z/file.txt").c_str()), 0);
    EXPECT_EQ(makeDirectories(target.c_str()), 1);  // existing folders are fine
    put(path("plain"), "");
    // plain is a file, so no folder can be made below it.
    EXPECT_EQ(makeDirectories(path("plain/sub/f").c_str()), 0);
    EXPECT_EQ(makeDirectories(""), 0);
    EXPECT_EQ(makeDirectories(nullptr), 0);
    EXPECT_EQ(makeDirectories(std::string(5000, 'a').c_str()), 0);
    // A bare name has no folder part, so there is nothing to make and the call succeeds.
    EXPECT_EQ(makeDirectories("relative-name-only"), 1);  // no folder to make
    EXPECT_EQ(isDirectory(nullptr), 0);
}

TEST_F(FileOpsTest, ChangeToFileDirectoryEntersTheFolder) {
    char* saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);
    char out[4096];
    // out receives the folder part with its trailing slash.
    EXPECT_EQ(changeToFileDirectory((dir_ + "/sub/f.bin").c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir_ + "/sub/");
    // The relative name is taken from sub, the folder just entered, so ".." leads back to dir_;
    // getcwd is compared with realpath of dir_ because it gives the resolved path.
    EXPECT_EQ(changeToFileDirectory("../g.bin", out, sizeof out), 1);  // relative
    char* now = getcwd(nullptr, 0);
    char* real = realpath(dir_.c_str(), nullptr);
    EXPECT_STREQ(now, real);
    std::free(now);
    std::free(real);
    char small[4];
    // A 4-byte buffer holds 3 characters and the terminator; the change still succeeds.
    EXPECT_EQ(changeToFileDirectory((dir_ + "/sub/f").c_str(), small, sizeof small), 1);
    EXPECT_EQ(std::strlen(small), 3u);
    // A missing folder fails the change, yet out still holds the folder part that was tried.
    EXPECT_EQ(changeToFileDirectory((dir_ + "/none/f").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir_ + "/none/");
    EXPECT_EQ(changeToFileDirectory("", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(chdir(saved), 0);
    std::free(saved);
    syncEnvironment();
}

TEST_F(FileOpsTest, ListDirectoryMatchesThePatternAndSkipsLinks) {
    put(path("a.txt"), "");
    put(path("b.txt"), "");
    put(path("c.dat"), "");
    put(path(".hidden.txt"), "");
    put(path("..odd.txt"), "");
    ASSERT_EQ(mkdir(path("d.txt").c_str(), 0777), 0);
    // Neither link is listed, one pointing out of the folder and one into it, while the folder
    // d.txt is; "..odd.txt" is left out although ".hidden.txt" is listed.
    ASSERT_EQ(symlink("/etc/passwd", path("out.txt").c_str()), 0);
    ASSERT_EQ(symlink(path("a.txt").c_str(), path("in.txt").c_str()), 0);

    StringTable table;
    ASSERT_EQ(listDirectory(table, path("*.txt").c_str()), 1);
    table.sort();
    std::vector<std::string> names;
    table.rewind();
    while (const char* t = table.next())
        names.push_back(t);
    EXPECT_EQ(names, (std::vector<std::string>{path(".hidden.txt"), path("a.txt"), path("b.txt"),
                                               path("d.txt")}));
    EXPECT_EQ(table.next(), nullptr);
    // An index outside 0 to count − 1 gives null, as next does once the cursor is past the end.
    EXPECT_EQ(table.get(-1), nullptr);
    EXPECT_EQ(table.get(4), nullptr);

    StringTable none;
    EXPECT_EQ(listDirectory(none, path("*.none").c_str()), 0);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(listDirectory(none, path("missing/*").c_str()), 0);
    EXPECT_EQ(listDirectory(none, nullptr), 0);
    // Only "." and ".." match: the search ran, the list is empty.
    EXPECT_EQ(listDirectory(none, path(".").c_str()), 1);
    EXPECT_TRUE(none.isEmpty());

    // A pattern without a folder lists the current folder by bare names.
    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // With no folder in the pattern, the names come back bare, relative to dir_, the current
    // folder at that moment.
    StringTable bare("?.dat");
    ASSERT_EQ(chdir(saved), 0);
    std::free(saved);
    ASSERT_EQ(bare.getCount(), 1);
    EXPECT_STREQ(bare.get(0), "c.dat");
    // freeMem empties the table, after which get(0) is null.
    bare.freeMem();
    EXPECT_EQ(bare.getCount(), 0);
    EXPECT_EQ(bare.get(0), nullptr);
}

}  // namespace

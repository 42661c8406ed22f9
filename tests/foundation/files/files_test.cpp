/*
 * Checks the file helpers against what the system itself reports: existence, size and time stamps
 * of files and folders, folder creation and removal, opening by UTF-8 name, the current folder,
 * sizes past 32 bits and unique temporary names. Each test works in its own temporary folder from
 * TempDirTest and reaches files there through path(). stat, getcwd and open are used directly as
 * the reference the helpers are compared with.
 */
#include "foundation/files/files.h"
#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A temporary folder per test, with a file writer relative to it.
class FilesTest : public TempDirTest {
protected:
    void write(const std::string& name, const std::string& content) { put(path(name), content); }
};

TEST_F(FilesTest, AttributesTimesAndFolders) {
    write("a.txt", "hello");
    const std::string a = path("a.txt");
    EXPECT_TRUE(fileExists(a.c_str()));
    EXPECT_TRUE(fileExists(dir_.c_str()));
    EXPECT_FALSE(fileExists(path("missing").c_str()));
    EXPECT_FALSE(fileExists(nullptr));
    EXPECT_EQ(fileSize(a.c_str()), 5);
    EXPECT_EQ(fileSize(path("missing").c_str()), 0);
    // A folder reports size 0, the same as a missing name, so a 0 alone does not tell the two
    // apart.
    EXPECT_EQ(fileSize(dir_.c_str()), 0);

    EXPECT_TRUE(setFileModTime(a.c_str(), 1234567890));
    EXPECT_EQ(fileModTime(a.c_str()), 1234567890);
    // The file was created just now, so its access stamp is past 0; 0 is what a missing name
    // gives.
    EXPECT_GT(fileAccessTime(a.c_str()), 0);
    EXPECT_TRUE(setFileModTime(a.c_str(), 0));  // 1970-01-01
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    // Read back through stat rather than fileModTime, so a 0 from the helper's failure path cannot
    // pass for the zero stamp.
    EXPECT_EQ(st.st_mtim.tv_sec, 0);
    EXPECT_TRUE(setFileModTime(dir_.c_str(), 1000000000));  // folders too
    EXPECT_EQ(fileModTime(dir_.c_str()), 1000000000);
    EXPECT_FALSE(setFileModTime(path("missing").c_str(), 5));
    EXPECT_EQ(fileModTime(path("missing").c_str()), 0);
    EXPECT_EQ(fileAccessTime(path("missing").c_str()), 0);

    const std::string sub = path("sub");
    EXPECT_TRUE(makeDir(sub.c_str()));
    EXPECT_TRUE(makeDir(sub.c_str()));   // exists already
    EXPECT_FALSE(makeDir(a.c_str()));    // a file is in the way
    // makeDir creates one level only: a missing parent makes it fail.
    EXPECT_FALSE(makeDir(path("no/such/parent").c_str()));
    EXPECT_EQ(removeDir(sub.c_str()), 0);
    EXPECT_EQ(removeDir(sub.c_str()), -1);
    EXPECT_EQ(removeDir(""), -1);
    EXPECT_EQ(removeDir(nullptr), -1);

    FILE* f = fopenUtf8(path("\xC3\xA9t\xC3\xA9.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("12345678", f);
    // Flushed first so the eight bytes are in the file, not in stdio's buffer, when fileLengthOf
    // measures it.
    std::fflush(f);
    EXPECT_EQ(fileLengthOf(f), 8);
    std::fclose(f);
    // fileSize finds the file that fopenUtf8 created, so both helpers take the name's bytes the
    // same way.
    EXPECT_EQ(fileSize(path("\xC3\xA9t\xC3\xA9.bin").c_str()), 8);
    EXPECT_EQ(fileLengthOf(nullptr), -1);
    EXPECT_EQ(fopenUtf8(nullptr, "rb"), nullptr);

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(currentDir().cStr(), cwd);
}

TEST_F(FilesTest, SizesAbove4GiB) {
    const std::string big = path("sparse");
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB plus 3 is 5368709123 bytes, more than 32 bits hold, so a size kept in 32 bits would
    // come back wrong.
    const off_t size = (off_t(5) << 30) + 3;
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: takes no space
    close(fd);
    EXPECT_EQ(fileSize(big.c_str()), int64_t(size));
    FILE* f = fopenUtf8(big.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fileLengthOf(f), int64_t(size));
    std::fclose(f);
}

TEST_F(FilesTest, TempFileNamesAreCreatedAtOnce) {
    const std::string prefix = path("shot_");
    const CharString a = tempFileName(prefix.c_str(), ".exr");
    const CharString b = tempFileName(prefix.c_str(), ".exr");
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_STRNE(a.cStr(), b.cStr());
    const std::string name = a.cStr();
    // The part between prefix and suffix is 6 characters, and ".exr" adds 4, so the name is the
    // prefix length plus 10.
    EXPECT_EQ(name.size(), prefix.size() + 6 + 4);
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(name.substr(name.size() - 4), ".exr");
    // The file exists already, empty and private, so nobody can take the name.
    struct stat st;
    ASSERT_EQ(stat(a.cStr(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(tempFileName(path("x").c_str(), nullptr).isEmpty());
    EXPECT_TRUE(tempFileName(path("no/such/folder/x").c_str(), "").isEmpty());
    const std::string tooLong(PATH_MAX, 'p');
    // A prefix of PATH_MAX characters leaves no room for a full name, so the call gives an empty
    // result.
    EXPECT_TRUE(tempFileName(tooLong.c_str(), "").isEmpty());
}

}  // namespace

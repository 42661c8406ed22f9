#include "foundation/diagnostics/diagnostics.h"
#include "foundation/files/files.h"
#include "tests/foundation/scoped_env.h"
#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <ftw.h>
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

// Removes a folder and what it holds, links not followed.
void removeTree(const std::string& dir) {
    nftw(dir.c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

TEST(Diagnostics, HeapCheckAndSpareByteAllocations) {
    EXPECT_EQ(ZkUtils::checkHeap(), ZkUtils::kHeapEnd);
    char* p = static_cast<char*>(allocateExtra(10));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 14);  // all n + 4 bytes are ours
    freeMemory(p);
    p = static_cast<char*>(allocateArrayExtra(3, 5));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 19);
    freeMemory(p);
    freeMemory(nullptr);
    EXPECT_EQ(allocateExtra(SIZE_MAX - 2), nullptr);
    EXPECT_EQ(allocateArrayExtra(SIZE_MAX / 2, 3), nullptr);
}

class DebugLogTest : public FilesTest {};

TEST_F(DebugLogTest, LogsLiveInAPrivateFolderAndFollowNoLinks) {
    // A private runtime folder is used as it is.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.c_str());
        char logPath[PATH_MAX];
        ASSERT_TRUE(debugLogPath(3, logPath, sizeof logPath));
        EXPECT_EQ(std::string(logPath), path("zelk_dbg_log_3"));

        appendDebugLog(3, "not created by an append\n");
        EXPECT_FALSE(fileExists(logPath));
        createDebugLog(3);
        appendDebugLog(3, "line %d\n", 1);
        appendDebugLog(3, "%s", std::string(2000, 'x').c_str());
        const std::string content = contents(logPath);
        EXPECT_EQ(content, "line 1\n" + std::string(1023, 'x'));
        struct stat st;
        ASSERT_EQ(stat(logPath, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        createDebugLog(3);  // empties it
        EXPECT_EQ(fileSize(logPath), 0);

        // A link planted at the log's name is not followed, by either call.
        write("victim", "precious");
        ASSERT_EQ(symlink(path("victim").c_str(), path("zelk_dbg_log_4").c_str()), 0);
        createDebugLog(4);
        appendDebugLog(4, "overwritten?");
        EXPECT_EQ(contents(path("victim")), "precious");
    }

    // A runtime folder open to others is not used: the log goes to a private
    // folder of its own under the temporary folder.
    const std::string open = path("open");
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    const std::string tmp = path("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
    const std::string own = tmp + "/zelk-dbg-" + std::to_string(geteuid());
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", open.c_str());
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());
        char logPath[PATH_MAX];
        ASSERT_TRUE(debugLogPath(1, logPath, sizeof logPath));
        EXPECT_EQ(std::string(logPath), own + "/zelk_dbg_log_1");
        struct stat st;
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        createDebugLog(1);
        appendDebugLog(1, "ok");
        EXPECT_EQ(contents(logPath), "ok");
    }
    // Someone else's link (or a folder open to others) in that place: no log.
    removeTree(own);
    ASSERT_EQ(symlink(open.c_str(), own.c_str()), 0);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());
        char logPath[PATH_MAX] = "x";
        EXPECT_FALSE(debugLogPath(1, logPath, sizeof logPath));
        EXPECT_STREQ(logPath, "");
        createDebugLog(1);
        EXPECT_FALSE(fileExists((open + "/zelk_dbg_log_1").c_str()));
        unlink(own.c_str());
        ASSERT_EQ(mkdir(own.c_str(), 0777), 0);
        ASSERT_EQ(chmod(own.c_str(), 0777), 0);
        EXPECT_FALSE(debugLogPath(1, logPath, sizeof logPath));
    }
}

}  // namespace

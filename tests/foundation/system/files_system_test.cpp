/*
 * Tests the file, process, machine, time-text, number-text and diagnostics helpers against what
 * the system itself reports. Most tests run in a temporary folder from TempDirTest, using
 * ScopedEnv to change environment variables and restore them afterwards. The console test points
 * standard output first at a pseudo-terminal and then at a pipe, putting it back before checking
 * anything. The debug-log test sets up runtime and temporary folders with various permissions and
 * links to check where the log may be placed and that links are never followed.
 */
#include "foundation/system/diagnostics.h"
#include "foundation/system/files.h"
#include "foundation/system/machine.h"
#include "foundation/system/process.h"
#include "foundation/text/textformat.h"
#include "foundation/text/timetext.h"
#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets (or, with null, unsets) an environment variable and restores it.
class ScopedEnv {
public:
    // Copies any old value before changing the variable, because the text getenv returns can
    // change once setenv or unsetenv run.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts back the old value, or unsets the variable when it was unset at construction.
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool hadOld_ = false;
};

// A temporary folder per test, with a file writer relative to it.
class FilesTest : public TempDirTest {
protected:
    // Writes content to a file named relative to the test's temporary folder.
    void write(const std::string& name, const std::string& content) { put(path(name), content); }
};

// Removes a folder and what it holds, links not followed.
void removeTree(const std::string& dir) {
    // Goes depth first, so a folder's contents go before the folder itself. FTW_PHYS removes a
    // link rather than what it leads to, and 16 caps the descriptors nftw keeps open.
    nftw(dir.c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

TEST_F(FilesTest, AttributesTimesAndFolders) {
    write("a.txt", "hello");
    const std::string a = path("a.txt");
    EXPECT_TRUE(fileExists(a.c_str()));
    EXPECT_TRUE(fileExists(dir_.c_str()));
    EXPECT_FALSE(fileExists(path("missing").c_str()));
    EXPECT_FALSE(fileExists(nullptr));
    // A missing file and a folder both report size 0, so 0 does not prove that a file exists.
    EXPECT_EQ(fileSize(a.c_str()), 5);
    EXPECT_EQ(fileSize(path("missing").c_str()), 0);
    EXPECT_EQ(fileSize(dir_.c_str()), 0);

    EXPECT_TRUE(setFileModTime(a.c_str(), 1234567890));
    EXPECT_EQ(fileModTime(a.c_str()), 1234567890);
    // The access time is only checked as set, since the system decides when it changes.
    EXPECT_GT(fileAccessTime(a.c_str()), 0);
    EXPECT_TRUE(setFileModTime(a.c_str(), 0));  // 1970-01-01
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 0);
    // Modification times can be set on folders as well as files.
    EXPECT_TRUE(setFileModTime(dir_.c_str(), 1000000000));  // folders too
    EXPECT_EQ(fileModTime(dir_.c_str()), 1000000000);
    EXPECT_FALSE(setFileModTime(path("missing").c_str(), 5));
    EXPECT_EQ(fileModTime(path("missing").c_str()), 0);
    EXPECT_EQ(fileAccessTime(path("missing").c_str()), 0);

    const std::string sub = path("sub");
    EXPECT_TRUE(makeDir(sub.c_str()));
    // makeDir succeeds on a folder that already exists, but fails when a file holds the name or a
    // parent is missing.
    EXPECT_TRUE(makeDir(sub.c_str()));   // exists already
    EXPECT_FALSE(makeDir(a.c_str()));    // a file is in the way
    EXPECT_FALSE(makeDir(path("no/such/parent").c_str()));
    EXPECT_EQ(removeDir(sub.c_str()), 0);
    // removeDir gives 0 on success and -1 on any failure, including an empty or null path.
    EXPECT_EQ(removeDir(sub.c_str()), -1);
    EXPECT_EQ(removeDir(""), -1);
    EXPECT_EQ(removeDir(nullptr), -1);

    FILE* f = fopenUtf8(path("\xC3\xA9t\xC3\xA9.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("12345678", f);
    // Flushes so the eight bytes are in the file before its length is taken through the open
    // stream.
    std::fflush(f);
    EXPECT_EQ(fileLengthOf(f), 8);
    std::fclose(f);
    EXPECT_EQ(fileSize(path("\xC3\xA9t\xC3\xA9.bin").c_str()), 8);
    // fileLengthOf gives -1 for a null stream.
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
    // 5 GiB plus 3 bytes, which is 5368709123: beyond 32 bits, so both fileSize and fileLengthOf
    // must carry 64-bit sizes.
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
    // Name layout: the prefix, 6 generated characters, then the 4-character ".exr" suffix.
    EXPECT_EQ(name.size(), prefix.size() + 6 + 4);
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(name.substr(name.size() - 4), ".exr");
    // The file exists already, empty and private, so nobody can take the name.
    struct stat st;
    ASSERT_EQ(stat(a.cStr(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A null suffix is accepted. A missing folder or an over-long prefix gives an empty name
    // instead.
    EXPECT_FALSE(tempFileName(path("x").c_str(), nullptr).isEmpty());
    EXPECT_TRUE(tempFileName(path("no/such/folder/x").c_str(), "").isEmpty());
    const std::string tooLong(PATH_MAX, 'p');
    EXPECT_TRUE(tempFileName(tooLong.c_str(), "").isEmpty());
}

TEST(SystemInfo, ProcessFigures) {
    EXPECT_EQ(getProcessId(), int(getpid()));
    const CharString line = commandLine();
    ASSERT_FALSE(line.isEmpty());
    // The command line must hold the test binary's name; it is printed when it does not.
    EXPECT_NE(std::strstr(line.cStr(), "test_foundation"), nullptr) << line.cStr();

    char exe[PATH_MAX];
    ASSERT_TRUE(moduleFileName(exe, sizeof exe));
    char expected[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = 0;
    EXPECT_STREQ(exe, expected);
    // The same path comes back when this process's id is given explicitly.
    EXPECT_TRUE(moduleFileName(exe, sizeof exe, getpid()));
    EXPECT_STREQ(exe, expected);
    char tiny[4] = "abc";
    EXPECT_FALSE(moduleFileName(tiny, sizeof tiny));  // refused, not cut
    // A refused call leaves an empty string in the buffer.
    EXPECT_STREQ(tiny, "");
    // An id no process has fails.
    EXPECT_FALSE(moduleFileName(exe, sizeof exe, INT_MAX));
    char dir[PATH_MAX];
    ASSERT_TRUE(moduleDir(dir, sizeof dir));
    const std::string d = dir;
    // The directory ends with a slash and is a leading part of the executable's path.
    EXPECT_EQ(d.back(), '/');
    EXPECT_EQ(std::string(expected).compare(0, d.size(), d), 0);

    EXPECT_GE(workingSetMB(), 0);
    char ws[64];
    ASSERT_TRUE(workingSetText(ws, sizeof ws));
    EXPECT_EQ(std::string(ws).rfind("Working set: ", 0), 0u);
    // A 10-byte buffer is too small for the "Working set: " text, and a zero-sized one is refused.
    EXPECT_FALSE(workingSetText(ws, 10));
    EXPECT_FALSE(workingSetText(ws, 0));

    EXPECT_EQ(setEnvVar("ZK_T_SET", "v"), 0);
    EXPECT_STREQ(std::getenv("ZK_T_SET"), "v");
    // A null value sets the variable to the empty string rather than unsetting it.
    EXPECT_EQ(setEnvVar("ZK_T_SET", nullptr), 0);
    EXPECT_STREQ(std::getenv("ZK_T_SET"), "");
    unsetenv("ZK_T_SET");
    EXPECT_EQ(setEnvVar("", "v"), -1);
    EXPECT_EQ(setEnvVar(nullptr, "v"), -1);
    // An empty or null name gives -1, but a name containing '=' gives EINVAL, so callers can see
    // two kinds of failure.
    EXPECT_EQ(setEnvVar("A=B", "v"), EINVAL);
}

TEST(SystemInfo, MachineFigures) {
    struct Temp {
        const char* tmpdir;  // null: unset
        int size;
        const char* dir;
    };
    // tempDir returns the folder's length. Trailing slashes are dropped except for a lone "/", and
    // an unset or empty TMPDIR falls back to /tmp. "/abcdef" needs 8 bytes with its terminator, so
    // size 7 gives length 0 and an empty buffer.
    const Temp temps[] = {{"/x/y//", 64, "/x/y"}, {"/", 64, "/"},   {nullptr, 64, "/tmp"},
                          {"", 64, "/tmp"},        {"/abcdef", 7, ""}, {"/abcdef", 8, "/abcdef"}};
    for (const Temp& t : temps) {
        ScopedEnv env("TMPDIR", t.tmpdir);
        char buf[64];
        EXPECT_EQ(tempDir(buf, t.size), int(std::strlen(t.dir))) << t.tmpdir;
        EXPECT_STREQ(buf, t.dir);
    }

    EXPECT_EQ(std::string(osVersionText()).rfind("Linux, version ", 0), 0u) << osVersionText();
    // Each call gives the same text.
    EXPECT_EQ(osVersionText(), osVersionText());

    char host[256];
    int size = sizeof host;
    // computerName gives the host name in lower case. size is the buffer size on entry and the
    // length plus terminator on return.
    ASSERT_EQ(computerName(host, &size), 0);
    char raw[256];
    ASSERT_EQ(gethostname(raw, sizeof raw), 0);
    std::string lower = raw;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(host, lower);
    EXPECT_EQ(size, int(lower.size()) + 1);
    size = int(lower.size());  // no room for the terminator
    // With no room for the terminator the call fails and size comes back as 0.
    EXPECT_EQ(computerName(host, &size), -1);
    EXPECT_EQ(size, 0);

    struct Round {
        uint64_t mb;
        int multiple;
        int64_t figure;
    };
    // The figure is rounded up to the given multiple: 8193 MB becomes 8208 (513 × 16) with 16 and
    // 8196 with 4, while 8191 becomes 8192.
    const Round rounds[] = {{8191, 16, 8192}, {8192, 16, 8192}, {8193, 16, 8208},
                            {8193, 4, 8196},  {0, 16, 0}};
    for (const Round& r : rounds)
        EXPECT_EQ(memoryFigureMB(r.mb << 20, r.multiple), r.figure) << r.mb;
    // 12345 extra bytes, under a megabyte, do not lift 8191 MB past 8192.
    EXPECT_EQ(memoryFigureMB((uint64_t(8191) << 20) + 12345, 16), 8192);

    const int64_t total = totalMemoryMB();
    EXPECT_GT(total, 0);
    // Physical figures come in multiples of 16 MB and the virtual total in multiples of 4 MB.
    EXPECT_EQ(total % 16, 0);
    const int64_t available = availableMemoryMB();
    EXPECT_GT(available, 0);
    EXPECT_LE(available, total);
    EXPECT_EQ(available % 16, 0);
    EXPECT_GT(totalVirtualMemoryMB(), 0);
    EXPECT_EQ(totalVirtualMemoryMB() % 4, 0);
}

TEST(SystemInfo, ConsoleSizeComesFromTheTerminal) {
    int master = -1, slave = -1;
    struct winsize ws = {};
    ws.ws_col = 132;
    ws.ws_row = 43;
    // The pseudo-terminal is opened at 132 columns by 43 rows, which the checks below expect back.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    // Flushes buffered output so it reaches the real standard output, not the terminal about to
    // replace it.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // Standard output is now the pseudo-terminal.
    dup2(slave, STDOUT_FILENO);
    int w = 0, h = 0;
    const bool ok = consoleSize(&w, &h);
    const int width = consoleWidth();
    // Standard output as a pipe: no terminal, no size.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[1], STDOUT_FILENO);
    int w2 = -1, h2 = -1;
    // consoleSize fails for a pipe and leaves w2 and h2 untouched, while consoleWidth gives 0.
    const bool pipeOk = consoleSize(&w2, &h2);
    const int pipeWidth = consoleWidth();
    // Standard output is restored before any check, so failure messages reach the real output.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    close(master);
    close(slave);
    EXPECT_TRUE(ok);
    EXPECT_EQ(w, 132);
    EXPECT_EQ(h, 43);
    EXPECT_EQ(width, 132);
    EXPECT_FALSE(pipeOk);
    EXPECT_EQ(w2, -1);
    EXPECT_EQ(pipeWidth, 0);
}

TEST(TimeTexts, LocalTimeAndDate) {
    {
        // With TZ set to UTC, local time is UTC, so the expected texts do not depend on the
        // machine's zone.
        ScopedEnv tz("TZ", "UTC");
        tzset();
        struct Case {
            int64_t time;
            const char* clock;
            const char* date;
        };
        const Case cases[] = {{0, "00:00:00", "1970/Jan/1"},
                              {1234567890, "23:31:30", "2009/Feb/13"},
                              {951782400 + 3600 * 5 + 7, "05:00:07", "2000/Feb/29"},
                              {-1, "23:59:59", "1969/Dec/31"}};
        for (const Case& c : cases) {
            char buf[32];
            EXPECT_EQ(timeText(buf, sizeof buf, c.time), 8);
            EXPECT_STREQ(buf, c.clock);
            EXPECT_EQ(dateText(buf, sizeof buf, c.time), int(std::strlen(c.date)));
            EXPECT_STREQ(buf, c.date);
        }
        char small[6];
        // A 6-byte buffer gives -1 but still holds the first five characters.
        EXPECT_EQ(timeText(small, sizeof small, 0), -1);
        EXPECT_STREQ(small, "00:00");
        char buf[32] = "x";
        EXPECT_EQ(dateText(buf, sizeof buf, INT64_MAX), 0);  // beyond the calendar
        EXPECT_STREQ(buf, "");
    }
    // Rereads TZ, which ScopedEnv has restored, so later tests see the machine's zone again.
    tzset();
}

TEST(NumberTexts, DurationsVersionsAndDecimals) {
    char buf[64];
    EXPECT_STREQ(formatDuration(0, buf, sizeof buf), " 0h  0m  0.0s");
    EXPECT_EQ(std::strlen(buf), 13u);
    // The duration is in milliseconds: 3725500 is 3600 s + 120 s + 5.5 s, shown as " 1h  2m  5.5s"
    // in fixed 13-character fields.
    EXPECT_STREQ(formatDuration(3725500, buf, sizeof buf), " 1h  2m  5.5s");
    EXPECT_STREQ(formatDuration(36000000, buf, sizeof buf), "10h  0m  0.0s");
    // A 5-byte buffer keeps the first four characters.
    EXPECT_STREQ(formatDuration(3725500, buf, 5), " 1h ");
    // The three bytes print in lower-case hexadecimal: the first unpadded, the other two in two
    // digits each.
    EXPECT_STREQ(formatVersion(0x030201, buf, sizeof buf), "3.02.01");
    EXPECT_STREQ(formatVersion(0x7F1A0B, buf, sizeof buf), "7f.1a.0b");

    struct Case {
        int64_t value;
        const char* decimal;
        const char* grouped;
    };
    // Grouping puts a comma before every three digits counted from the right. INT64_MIN is
    // included because its magnitude does not fit a positive int64.
    const Case cases[] = {
        {0, "0", "0"},
        {999, "999", "999"},
        {1000, "1000", "1,000"},
        {-999, "-999", "-999"},
        {-1234, "-1234", "-1,234"},
        {1234567, "1234567", "1,234,567"},
        {-123456, "-123456", "-123,456"},
        {INT64_MIN, "-9223372036854775808", "-9,223,372,036,854,775,808"},
        {INT64_MAX, "9223372036854775807", "9,223,372,036,854,775,807"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(int64ToDecimal(c.value, buf, sizeof buf), c.decimal);
        EXPECT_STREQ(int64ToGroupedDecimal(c.value, buf, sizeof buf), c.grouped);
    }
    EXPECT_STREQ(uint64ToDecimal(UINT64_MAX, buf, sizeof buf), "18446744073709551615");
    // Fills with '#' so a write past the given size would show at buf[4].
    std::memset(buf, '#', sizeof buf);
    EXPECT_STREQ(int64ToGroupedDecimal(1234567, buf, 4), "1,2");
    EXPECT_EQ(buf[4], '#');
    EXPECT_STREQ(uint64ToDecimal(123456, buf, 4), "123");
}

TEST(Diagnostics, HeapCheckAndSpareByteAllocations) {
    EXPECT_EQ(ZkUtils::checkHeap(), ZkUtils::kHeapEnd);
    char* p = static_cast<char*>(allocateExtra(10));
    ASSERT_NE(p, nullptr);
    // allocateExtra(n) gives n bytes plus 4 spare, all writable: 10 + 4 = 14.
    std::memset(p, 1, 14);  // all n + 4 bytes are ours
    freeMemory(p);
    p = static_cast<char*>(allocateArrayExtra(3, 5));
    ASSERT_NE(p, nullptr);
    // allocateArrayExtra(count, size) gives count × size + 4 bytes: 3 × 5 + 4 = 19.
    std::memset(p, 1, 19);
    freeMemory(p);
    freeMemory(nullptr);
    // Sizes whose total would overflow give null: SIZE_MAX - 2 plus the 4 spare bytes, and
    // SIZE_MAX / 2 × 3.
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
        // The log is named zelk_dbg_log_ followed by its number, directly in the runtime folder.
        EXPECT_EQ(std::string(logPath), path("zelk_dbg_log_3"));

        appendDebugLog(3, "not created by an append\n");
        // Only createDebugLog makes the file; appending to a missing log writes nothing.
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
    // The fallback folder is the temporary folder plus zelk-dbg- and the effective user id.
    const std::string own = tmp + "/zelk-dbg-" + std::to_string(geteuid());
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", open.c_str());
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());
        char logPath[PATH_MAX];
        ASSERT_TRUE(debugLogPath(1, logPath, sizeof logPath));
        EXPECT_EQ(std::string(logPath), own + "/zelk_dbg_log_1");
        struct stat st;
        // lstat, so a link at that place would be seen as a link rather than as its target.
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        createDebugLog(1);
        appendDebugLog(1, "ok");
        EXPECT_EQ(contents(logPath), "ok");
    }
    // Someone else's link (or a folder open to others) in that place: no log.
    removeTree(own);
    // A link at the fallback folder's place leads to the folder open to others.
    ASSERT_EQ(symlink(open.c_str(), own.c_str()), 0);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        ScopedEnv tmpdir("TMPDIR", tmp.c_str());
        char logPath[PATH_MAX] = "x";
        EXPECT_FALSE(debugLogPath(1, logPath, sizeof logPath));
        // A refused path comes back as an empty string.
        EXPECT_STREQ(logPath, "");
        createDebugLog(1);
        EXPECT_FALSE(fileExists((open + "/zelk_dbg_log_1").c_str()));
        unlink(own.c_str());
        ASSERT_EQ(mkdir(own.c_str(), 0777), 0);
        // A real folder at that place that others may write to is refused as well.
        ASSERT_EQ(chmod(own.c_str(), 0777), 0);
        EXPECT_FALSE(debugLogPath(1, logPath, sizeof logPath));
    }
}

}  // namespace

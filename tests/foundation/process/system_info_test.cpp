/*
 * Checks the process and machine queries against what the system reports directly: the process id
 * against getpid, the executable path against /proc/self/exe, the host name against gethostname in
 * lower case, and the console size against a pseudo-terminal opened with a chosen size. Queries
 * that fill a caller's buffer are also given buffers too small for the text, and each is expected
 * to refuse rather than cut. Memory figures are checked for rounding up to a multiple. Each TMPDIR
 * case is set through ScopedEnv, so the variable is put back after every loop pass.
 */
#include "foundation/process/machine.h"
#include "foundation/process/process.h"
#include "tests/foundation/scoped_env.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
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

TEST(SystemInfo, ProcessFigures) {
    EXPECT_EQ(getProcessId(), int(getpid()));
    const CharString line = commandLine();
    ASSERT_FALSE(line.isEmpty());
    // The command line is expected to hold the test binary's name.
    EXPECT_NE(std::strstr(line.cStr(), "test_foundation"), nullptr) << line.cStr();

    char exe[PATH_MAX];
    ASSERT_TRUE(moduleFileName(exe, sizeof exe));
    char expected[PATH_MAX];
    // readlink does not terminate what it writes, so one byte is held back for the terminator
    // added on the next line.
    const ssize_t n = readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(n, 0);
    expected[n] = 0;
    EXPECT_STREQ(exe, expected);
    // Naming the current process by its id must give the same path as the call without one.
    EXPECT_TRUE(moduleFileName(exe, sizeof exe, getpid()));
    EXPECT_STREQ(exe, expected);
    char tiny[4] = "abc";
    // Four bytes cannot hold the path, so the call must fail and leave an empty string rather than
    // a cut prefix; the buffer starts as "abc" so that the emptying shows.
    EXPECT_FALSE(moduleFileName(tiny, sizeof tiny));  // refused, not cut
    EXPECT_STREQ(tiny, "");
    // INT_MAX is used as an id no running process has.
    EXPECT_FALSE(moduleFileName(exe, sizeof exe, INT_MAX));
    char dir[PATH_MAX];
    ASSERT_TRUE(moduleDir(dir, sizeof dir));
    const std::string d = dir;
    EXPECT_EQ(d.back(), '/');
    // The directory must end in '/' and be a leading part of the executable's path.
    EXPECT_EQ(std::string(expected).compare(0, d.size(), d), 0);

    EXPECT_GE(workingSetMB(), 0);
    char ws[64];
    ASSERT_TRUE(workingSetText(ws, sizeof ws));
    EXPECT_EQ(std::string(ws).rfind("Working set: ", 0), 0u);
    // Ten bytes are fewer than the 13 of the "Working set: " prefix alone, so the text is refused;
    // a zero size is refused too.
    EXPECT_FALSE(workingSetText(ws, 10));
    EXPECT_FALSE(workingSetText(ws, 0));

    EXPECT_EQ(setEnvVar("ZK_T_SET", "v"), 0);
    EXPECT_STREQ(std::getenv("ZK_T_SET"), "v");
    // A null value leaves the variable set to an empty string rather than removing it, so unsetenv
    // clears it afterwards.
    EXPECT_EQ(setEnvVar("ZK_T_SET", nullptr), 0);
    EXPECT_STREQ(std::getenv("ZK_T_SET"), "");
    unsetenv("ZK_T_SET");
    // An empty or null name gives -1, while a name holding '=' gives EINVAL.
    EXPECT_EQ(setEnvVar("", "v"), -1);
    EXPECT_EQ(setEnvVar(nullptr, "v"), -1);
    EXPECT_EQ(setEnvVar("A=B", "v"), EINVAL);
}

TEST(SystemInfo, MachineFigures) {
    struct Temp {
        const char* tmpdir;  // null: unset
        int size;
        const char* dir;
    };
    // Trailing slashes are dropped ("/x/y//" gives "/x/y") but a lone "/" is kept. An unset or
    // empty TMPDIR falls back to "/tmp". "/abcdef" needs 8 bytes with its terminator, so size 7
    // gives "" and length 0, while size 8 just fits.
    const Temp temps[] = {{"/x/y//", 64, "/x/y"}, {"/", 64, "/"},   {nullptr, 64, "/tmp"},
                          {"", 64, "/tmp"},        {"/abcdef", 7, ""}, {"/abcdef", 8, "/abcdef"}};
    for (const Temp& t : temps) {
        ScopedEnv env("TMPDIR", t.tmpdir);
        char buf[64];
        // The return value is the length of the text written, without its terminator.
        EXPECT_EQ(tempDir(buf, t.size), int(std::strlen(t.dir))) << t.tmpdir;
        EXPECT_STREQ(buf, t.dir);
    }

    EXPECT_EQ(std::string(osVersionText()).rfind("Linux, version ", 0), 0u) << osVersionText();
    // Two calls must agree.
    EXPECT_EQ(osVersionText(), osVersionText());

    char host[256];
    int size = sizeof host;
    ASSERT_EQ(computerName(host, &size), 0);
    char raw[256];
    ASSERT_EQ(gethostname(raw, sizeof raw), 0);
    std::string lower = raw;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(host, lower);
    // On success the size is updated to the name's length plus its terminator.
    EXPECT_EQ(size, int(lower.size()) + 1);
    size = int(lower.size());  // no room for the terminator
    // When the size equals the name's length there is no room for the terminator, so the call
    // fails and sets size to 0.
    EXPECT_EQ(computerName(host, &size), -1);
    EXPECT_EQ(size, 0);

    struct Round {
        uint64_t mb;
        int multiple;
        int64_t figure;
    };
    // Bytes are rounded up to the next multiple of the given number of MB. 8191 MB with multiple
    // 16 becomes 8192 (512 × 16), 8192 stays, and 8193 becomes 8208 (513 × 16), or 8196 with
    // multiple 4. Zero stays zero.
    const Round rounds[] = {{8191, 16, 8192}, {8192, 16, 8192}, {8193, 16, 8208},
                            {8193, 4, 8196},  {0, 16, 0}};
    for (const Round& r : rounds)
        EXPECT_EQ(memoryFigureMB(r.mb << 20, r.multiple), r.figure) << r.mb;
    // A part of a megabyte above 8191 MB still rounds to 8192, so the spare 12345 bytes are taken
    // in without raising the figure further.
    EXPECT_EQ(memoryFigureMB((uint64_t(8191) << 20) + 12345, 16), 8192);

    const int64_t total = totalMemoryMB();
    EXPECT_GT(total, 0);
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
    // The terminal is opened already sized 132 columns by 43 rows; if no pseudo-terminal can be
    // made, the test is skipped rather than failed.
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    // Output buffered so far is flushed first, so that it reaches the real standard output and not
    // the terminal.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    dup2(slave, STDOUT_FILENO);
    int w = 0, h = 0;
    // Results are only stored here; the checks wait until standard output is put back, so any
    // failure message reaches the real output.
    const bool ok = consoleSize(&w, &h);
    const int width = consoleWidth();
    // Standard output as a pipe: no terminal, no size.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[1], STDOUT_FILENO);
    int w2 = -1, h2 = -1;
    // The outputs start at -1 so that the check can show a failed query leaves them untouched.
    const bool pipeOk = consoleSize(&w2, &h2);
    const int pipeWidth = consoleWidth();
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

}  // namespace

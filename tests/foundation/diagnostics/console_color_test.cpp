#include "foundation/diagnostics/console_color.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Everything that can be read from fd now.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A stream on a pseudo-terminal (raw, so the bytes arrive unchanged) or on
// a pipe; what it was sent is read back from the other end.
class Sink {
public:
    explicit Sink(bool terminal) {
        if (terminal) {
            master_ = posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
                return;
            const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
            if (slave < 0)
                return;
            termios raw;
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
            out_ = fdopen(slave, "w");
        } else {
            int fds[2];
            if (pipe(fds) != 0)
                return;
            master_ = fds[0];
            out_ = fdopen(fds[1], "w");
        }
    }
    ~Sink() {
        if (out_)
            fclose(out_);
        if (master_ >= 0)
            close(master_);
    }
    FILE* stream() const { return out_; }
    std::string text() const { return drain(master_); }

private:
    int master_ = -1;
    FILE* out_ = nullptr;
};

const std::string kRed = "\033[0;31m";
const std::string kReset = "\033[0m";

TEST(ConsoleColourTest, TerminalGetsColourSequences) {
    unsetenv("NO_COLOR");
    Sink tty(true);
    if (!tty.stream())
        GTEST_SKIP() << "no pseudo-terminal can be opened here";
    zkutils_cprintTo(tty.stream(), 1, (kRed + "err" + kReset + " ok").c_str());
    EXPECT_EQ(tty.text(), "\033[22;31merr\033[0m ok");

    // Table colours, an unknown sequence (underline) removed, the default
    // restored at the end.
    zkutils_cprintTo(tty.stream(), 0x101, "\033[1;34mA\033[4mB\033[0;34mC");
    EXPECT_EQ(tty.text(), "\033[1;36mAB\033[22;36mC\033[0m");

    // Colour off: plain text.
    zkutils_cprintTo(tty.stream(), 0x100, (kRed + "err" + kReset + " ok").c_str());
    EXPECT_EQ(tty.text(), "err ok");

    // NO_COLOR set: plain text even on a terminal.
    setenv("NO_COLOR", "1", 1);
    zkutils_cprintTo(tty.stream(), 1, (kRed + "x").c_str());
    unsetenv("NO_COLOR");
    EXPECT_EQ(tty.text(), "x");
}

TEST(ConsoleColourTest, PipeGetsPlainText) {
    Sink pipeSink(false);
    ASSERT_NE(pipeSink.stream(), nullptr);
    zkutils_cprintTo(pipeSink.stream(), 1, (kRed + "err" + kReset + " ok\n").c_str());
    EXPECT_EQ(pipeSink.text(), "err ok\n");

    // A text ending inside a sequence keeps what came before it.
    zkutils_cprintTo(pipeSink.stream(), 1, "abc\033[0;3");
    EXPECT_EQ(pipeSink.text(), "abc");

    // A sequence without its 'm' within 63 characters stops the processing.
    const std::string runaway = "before\033[" + std::string(70, '1') + "m after";
    zkutils_cprintTo(pipeSink.stream(), 1, runaway.c_str());
    EXPECT_EQ(pipeSink.text(), "before" "zkutils_cprint: Incorrect ESC length!\n");

    zkutils_cprintTo(pipeSink.stream(), 1, "");
    zkutils_cprintTo(pipeSink.stream(), 1, nullptr);
    EXPECT_EQ(pipeSink.text(), "");
}

TEST(ConsoleColourTest, CprintfWritesLongTextsWhole) {
    // Standard output is redirected into a pipe for the call.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    const std::string longText(5000, 'z');
    cprintf(1, "%s|%d", longText.c_str(), 42);
    cprintf(1, nullptr);
    cprintf(1, "%s", "");
    zkutils_cprint(1, "\033[0;32mend");
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    const std::string got = drain(fds[0]);
    close(fds[0]);
    EXPECT_EQ(got, longText + "|42" + "end");
}

}  // namespace

// Standard output that cannot be written, and standard streams closed at the
// start, in all four programs. stdout on a full device, on a pipe whose
// reader is gone (SIGPIPE ignored), or closed: zkinfo, whose output is its
// result, fails with the system's reason; a writer puts its file in place
// as in a normal run, no temporary file left, and says that the summary is
// left out. A closed stream is taken with /dev/null before the program opens
// anything, so that none of its files (the interrupt gate's records, the
// temporary file, an input) becomes stdout or stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "tests/program_run.h"
#include "tests/replaced_files.h"
#include "tools/program_main.h"
#include "tools/program_output.h"

namespace {

using program_run::Ended;
using program_run::Started;
using program_run::Streams;
using replaced_files::readBytes;
using replaced_files::temporaryFiles;

// One program's run: its command line, and the file it writes (none for
// zkinfo).
struct Program {
    const char* name;
    std::vector<std::string> argv;
    std::string written;
};

// The variables of every run: no display, and LeakSanitizer (in a build
// under AddressSanitizer) not listing the suppressions it used on stderr,
// which the test compares whole.
std::vector<std::string> runVariables()
{
    const char* lsan = std::getenv("LSAN_OPTIONS");
    return {"QT_QPA_PLATFORM=offscreen",
            "LSAN_OPTIONS=" + (lsan && *lsan ? std::string(lsan) + ":" : std::string()) + "print_suppressions=0"};
}

class UnwritableOutput : public program_run::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        source = dir + "/source.zkmesh";
        const Ended made = runWith({ZK_ZKEXPORT_PATH, "--batch", "-o", source}, Streams());
        ASSERT_EQ(made.status, 0) << made.output;
        programs = {
            {"zkinfo", {ZKINFO_PATH, "--load-all", source}, ""},
            {"zkconvert", {ZKCONVERT_PATH, source, dir + "/converted.zkmesh"}, dir + "/converted.zkmesh"},
            {"zkrender", {ZKRENDER_PATH, source, "-o", dir + "/picture.png", "--size", "96x64"}, dir + "/picture.png"},
            {"zkexport", {ZK_ZKEXPORT_PATH, "--batch", "-o", dir + "/exported.zkmesh"}, dir + "/exported.zkmesh"},
        };
    }

    // Runs `argv` with its streams as `streams` says; what reaches the output
    // file is in the result.
    Ended runWith(const std::vector<std::string>& argv, const Streams& streams)
    {
        Started program(argv, dir + "/said", runVariables(), streams);
        return program.wait(std::chrono::seconds(300));
    }

    std::string source;
    std::vector<Program> programs;
};

// Times in a summary ("0.02 s") made alike, for a comparison of the rest.
std::string withoutTimes(const std::string& text)
{
    return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+"), "T");
}

TEST_F(UnwritableOutput, EachProgramSaysStdoutThatCannotBeWrittenAndKeepsItsFile)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);  // the reader is gone before the program starts
    const int printed = ::open((dir + "/printed").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(printed, 0);
    const struct {
        const char* name;
        Streams streams;
        const char* reason;  // of the failed writes; null: stdout is written
    } setups[] = {
        {"stdout on a full device", {full, Streams::kOutputFile, false}, "No space left on device"},
        {"stdout a pipe whose reader is gone", {pipe[1], Streams::kOutputFile, true}, "Broken pipe"},
        {"stdout closed", {Streams::kClosed, Streams::kOutputFile, false}, "Bad file descriptor"},
        {"stderr closed", {printed, Streams::kClosed, false}, nullptr},
    };
    // The file that takes stdout, emptied for a run (the program writes at
    // the offset this process's descriptor shares with it).
    const auto emptied = [&] { return ::ftruncate(printed, 0) == 0 && ::lseek(printed, 0, SEEK_SET) == 0; };
    for (const Program& p : programs) {
        // A normal run gives the bytes every other run must give.
        ASSERT_TRUE(emptied());
        const Ended normal = runWith(p.argv, {printed, Streams::kOutputFile, false});
        ASSERT_EQ(normal.status, 0) << p.name << ": " << normal.output;
        ASSERT_EQ(normal.output, "") << p.name;
        const std::string summary = readBytes(dir + "/printed");
        ASSERT_NE(summary, "") << p.name;
        const std::string file = p.written.empty() ? "" : readBytes(p.written);
        for (const auto& s : setups) {
            SCOPED_TRACE(std::string(p.name) + ", " + s.name);
            ASSERT_TRUE(emptied());
            if (!p.written.empty()) ::unlink(p.written.c_str());
            const Ended e = runWith(p.argv, s.streams);
            const bool zkinfo = p.written.empty();
            if (s.reason) {
                EXPECT_EQ(e.status, zkinfo ? 1 : 0);
                EXPECT_EQ(e.output, std::string(p.name) +
                                        (zkinfo ? ": stdout cannot be written: " : ": done, but the summary is left "
                                                                                    "out: ") +
                                        s.reason + "\n");
            } else {
                EXPECT_EQ(e.status, 0);
                EXPECT_EQ(withoutTimes(readBytes(dir + "/printed")), withoutTimes(summary));
            }
            if (!zkinfo) {
                EXPECT_EQ(readBytes(p.written), file);
            }
            EXPECT_EQ(temporaryFiles(dir), 0);
        }
    }
    for (const int fd : {full, pipe[1], printed}) ::close(fd);
}

// A writer started with stdout or stderr closed, held in its write to the
// temporary file (once the interrupt gate and the temporary file are made):
// the closed stream is /dev/null, read-only, none of the program's files.
// The interrupt that then ends it removes the temporary file as ever.
TEST_F(UnwritableOutput, AClosedStreamIsNoneOfTheWritersFiles)
{
    const std::string said = dir + "/write-held";
    for (const Program& p : programs) {
        if (p.written.empty()) continue;
        for (const int closed : {1, 2}) {
            SCOPED_TRACE(std::string(p.name) + (closed == 1 ? ", stdout closed" : ", stderr closed"));
            Streams streams;
            (closed == 1 ? streams.out : streams.err) = Streams::kClosed;
            std::vector<std::string> env = program_run::holdingWrites(ZK_HELD_WRITES_PATH, said);
            for (const std::string& v : runVariables()) env.push_back(v);
            Started program(p.argv, dir + "/said", env, streams);
            ASSERT_TRUE(program.waitForFile(said));
            const std::string fd = "/proc/" + std::to_string(program.pid()) + "/fd" + "/" + std::to_string(closed);
            char target[4096];
            const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(target, size_t(n)), "/dev/null");
            // Opened read-only: a write to it fails as one to a closed stream.
            const std::string info = readBytes("/proc/" + std::to_string(program.pid()) + "/fdinfo/" +
                                               std::to_string(closed));
            const size_t at = info.find("flags:");
            ASSERT_NE(at, std::string::npos) << info;
            EXPECT_EQ(std::stoi(info.substr(at + 6), nullptr, 8) & O_ACCMODE, O_RDONLY) << info;
            program.send(SIGINT);
            const Ended e = program.wait();
            EXPECT_EQ(e.signal, SIGINT) << e.output;
            if (closed == 1) {
                EXPECT_EQ(e.output, std::string(p.name) + ": interrupted by SIGINT: the temporary file was removed "
                                                          "and the old output kept\n");
            }
            EXPECT_EQ(temporaryFiles(dir), 0);
            ::unlink(said.c_str());
        }
    }
}

// The reason said is that of the write that failed, also when the C library
// dropped what that write held and nothing was left to write out at the end.
// runMain runs in a child whose stdout is a full device.
TEST(ProgramOutput, TheReasonSaidIsThatOfTheWriteThatFailed)
{
    static const std::string big(1 << 16, 'x');
    const struct {
        const char* name;
        int (*body)(int, char**);
        int code;
        const char* said;
    } cases[] = {
        {"a result written", [](int, char**) { zktools::writeOutput(big); return 0; }, 1,
         "zktop: stdout cannot be written: No space left on device\n"},
        {"a result printed", [](int, char**) { zktools::printOutput("%s", big.c_str()); return 0; }, 1,
         "zktop: stdout cannot be written: No space left on device\n"},
        {"a failed run's result", [](int, char**) { zktools::writeOutput(big); return 2; }, 2,
         "zktop: stdout cannot be written: No space left on device\n"},
        {"a summary once the output is in place",
         [](int, char**) {
             zktools::outputInPlace(3);
             zktools::printOutput("%s\n", big.c_str());
             return 3;
         },
         3, "zktop: done, but the summary is left out: No space left on device\n"},
        {"a short summary written out at the end",
         [](int, char**) {
             zktools::outputInPlace();
             zktools::printOutput("summary\n");
             return 0;
         },
         0, "zktop: done, but the summary is left out: No space left on device\n"},
        {"a summary left out for memory", [](int, char**) -> int {
             zktools::outputInPlace();
             zktools::printOutput("%s", big.c_str());
             throw std::bad_alloc();
         },
         0, "zktop: done, but the summary is left out: out of memory\n"},
    };
    const std::string dir = makeTestFolder("zk_output"), said = dir + "/said";
    ASSERT_FALSE(dir.empty());
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(err, 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::clearerr(stdout);
            if (::dup2(full, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
            char name[] = "zktop";
            char* argv[] = {name, nullptr};
            ::_exit(zktools::runMain("zktop", c.body, 1, argv));
        }
        ::close(err);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_EQ(readBytes(said), c.said);
    }
    ::close(full);
    ::unlink(said.c_str());
    ::rmdir(dir.c_str());
}

} // namespace

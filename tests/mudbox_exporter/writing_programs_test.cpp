// The writing programs (zkexport, zkconvert, zkrender) and zkinfo on paths
// that are not ordinary: an output that is a symbolic link, a read-back
// through a name that leads elsewhere, a file-size limit, inputs that are
// not files, folders another process holds a lock on. Each keeps its
// promise: an output link is followed to its file and never replaced, a
// failure leaves the old output as it was and no temporary file, an input
// that is not a file is refused at once, no lock another process holds
// stops a write or its interrupt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

using program_run::has;
using program_run::ProgramRun;
using replaced_files::readBytes;
using replaced_files::temporaryFiles;

class WritingPrograms : public program_run::ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        source = dir + "/source.zkmesh";
        ASSERT_EQ(run("zkexport", source).status, 0);
    }

    // The command line of `program` writing `out`; SOURCE stands for the
    // source file, its input where it has one.
    static std::string command(const std::string& program, const std::string& out)
    {
        if (program == "zkexport") return "QT_QPA_PLATFORM=offscreen " ZK_ZKEXPORT_PATH " --batch -o " + out;
        if (program == "zkconvert") return ZKCONVERT_PATH " SOURCE " + out;
        return ZKRENDER_PATH " SOURCE -o " + out + " --size 300x300 --quiet";
    }

    // Runs `program` writing `out`, after the shell commands `before`.
    ProgramRun run(const std::string& program, const std::string& out, const std::string& before = "")
    {
        std::string cmd = command(program, out);
        const size_t at = cmd.find("SOURCE");
        if (at != std::string::npos) cmd.replace(at, 6, source);
        return program_run::run(before + cmd, "");
    }

    static bool isLinkTo(const std::string& link, const std::string& target)
    {
        char text[4096];
        const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
        return n > 0 && std::string(text, size_t(n)) == target;
    }

    std::string source;
};

const char* const kPrograms[] = {"zkexport", "zkconvert", "zkrender"};

TEST_F(WritingPrograms, AnOutputLinkIsFollowedToItsFileAndStaysALink)
{
    ASSERT_EQ(::mkdir((dir + "/there").c_str(), 0777), 0);
    const struct {
        const char* name;
        const char* target;  // what the link holds
        bool targetExists;
        int status;
        const char* text;  // said on failure
    } cases[] = {
        {"into a folder that does not exist", "missing/t.zkmesh", false, 2, "is a link to nothing"},
        {"to a new file in a folder that exists", "there/new.zkmesh", false, 0, ""},
        {"to an existing file", "there/old.zkmesh", true, 0, ""},
    };
    for (const char* program : kPrograms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(program) + ": a link " + c.name);
            const std::string link = dir + "/link.zkmesh", target = dir + "/" + c.target;
            ::unlink(link.c_str());
            ::unlink(target.c_str());
            ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
            if (c.targetExists) {
                ASSERT_TRUE(replaced_files::writeBytes(target, "old"));
            }
            const ProgramRun r = run(program, link);
            EXPECT_EQ(r.status, c.status) << r.output;
            EXPECT_TRUE(has(r, c.text)) << r.output;
            EXPECT_TRUE(isLinkTo(link, c.target));
            if (c.status == 0) {
                EXPECT_GT(readBytes(target).size(), 3u);
            }
            EXPECT_EQ(temporaryFiles(dir) + temporaryFiles(dir + "/there"), 0);
        }
    }
    // A link the system keeps to a file that was deleted: nothing to replace.
    // (The descriptor is the test's own, on a file of its own folder: a
    // regression could reach nothing of the machine's.)
    for (const char* program : {"zkconvert", "zkrender"}) {
        SCOPED_TRACE(program);
        const ProgramRun r = run(program, "/proc/self/fd/3", "exec 3>" + dir + "/gone; rm " + dir + "/gone; ");
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_TRUE(has(r, "/proc/self/fd/3 is a link to nothing")) << r.output;
    }
}

// An output whose folder is not there (missing, or a file where a folder
// should be) is refused before anything is read: exit 2 with the reason.
// Each program gets an input it cannot read, whose own error (exit 1, or
// the import's message) would come first if the input were read first.
TEST_F(WritingPrograms, AnOutputWhoseFolderIsNotThereIsRefusedBeforeTheInputIsRead)
{
    ASSERT_TRUE(replaced_files::writeBytes(dir + "/file", "a file"));
    ASSERT_TRUE(replaced_files::writeBytes(dir + "/unreadable.zkmesh", "not a mesh"));
    ASSERT_TRUE(replaced_files::writeBytes(dir + "/unreadable.obj", "v abc\n"));
    source = dir + "/unreadable.zkmesh";
    const struct {
        const char* name;
        std::string out;   // and the options after it
        std::string text;  // the reason said
    } cases[] = {
        {"in a folder that does not exist", dir + "/missing/x.zkmesh", "the folder " + dir + "/missing does not exist"},
        {"two folders down", dir + "/missing/sub/x.zkmesh", "the folder " + dir + "/missing/sub does not exist"},
        {"in a file", dir + "/file/x.zkmesh", dir + "/file is not a folder"},
        {"under a file", dir + "/file/sub/x.zkmesh", dir + "/file/sub is not a folder"},
        {"per object, in a folder that does not exist", dir + "/missing/x.zkmesh --separate-files",
         "the folder " + dir + "/missing does not exist"},
    };
    for (const char* program : kPrograms) {
        for (const auto& c : cases) {
            const bool perObject = c.out.find("--separate-files") != std::string::npos;
            if (perObject && std::string(program) != "zkexport") continue;
            SCOPED_TRACE(std::string(program) + ": an output " + c.name);
            const std::string input = std::string(program) == "zkexport" ? " " + dir + "/unreadable.obj" : "";
            const ProgramRun r = run(program, c.out + input);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_TRUE(has(r, c.text)) << r.output;
            EXPECT_FALSE(has(r, "unreadable")) << r.output;
            EXPECT_NE(::access((dir + "/missing").c_str(), F_OK), 0);
            EXPECT_EQ(temporaryFiles(dir), 0);
        }
    }
}

// A chain of links is followed to its end: the file there is written (made
// when it does not exist yet) and every link on the way stays the link it
// was. The links run through two folders, each holding a relative text; the
// long chain outlasts any repeat of a resolution that follows too few links.
TEST_F(WritingPrograms, AChainOfOutputLinksIsFollowedToItsEnd)
{
    for (const char* folder : {"/a", "/b", "/there"}) ASSERT_EQ(::mkdir((dir + folder).c_str(), 0777), 0);
    for (const char* program : kPrograms) {
        for (const int links : {2, 3, 6}) {
            for (const bool endExists : {true, false}) {
                const std::string tag = std::to_string(links) + (endExists ? "old" : "new");
                SCOPED_TRACE(std::string(program) + ": " + tag);
                // The output name, then links a/<tag>1, b/<tag>2, a/<tag>3...
                std::vector<std::pair<std::string, std::string>> chain;  // link, what it holds
                std::string link = "out" + tag + ".zkmesh", up;
                for (int i = 1; i < links; ++i) {
                    const std::string next = std::string(i % 2 ? "a/" : "b/") + tag + std::to_string(i);
                    chain.emplace_back(link, up + next);
                    link = next;
                    up = "../";
                }
                chain.emplace_back(link, "../there/" + tag + ".zkmesh");
                const std::string end = dir + "/there/" + tag + ".zkmesh";
                ::unlink(end.c_str());
                for (const auto& [name, text] : chain) ASSERT_EQ(::symlink(text.c_str(), (dir + "/" + name).c_str()), 0);
                if (endExists) {
                    ASSERT_TRUE(replaced_files::writeBytes(end, "old"));
                }
                const ProgramRun r = run(program, dir + "/" + chain.front().first);
                EXPECT_EQ(r.status, 0) << r.output;
                EXPECT_GT(readBytes(end).size(), 3u);
                for (const auto& [name, text] : chain) EXPECT_TRUE(isLinkTo(dir + "/" + name, text)) << name;
                EXPECT_EQ(temporaryFiles(dir) + temporaryFiles(dir + "/a") + temporaryFiles(dir + "/b") +
                              temporaryFiles(dir + "/there"),
                          0);
                for (const auto& [name, text] : chain) ::unlink((dir + "/" + name).c_str());
            }
        }
    }
}

// The written file is read back through the one name it was written to, and
// before it replaces the old file: zkconvert to /proc/self/fd/1 appended to
// a log writes the log's file and reads that file back. (Each descriptor is
// opened by the test on its own log.)
TEST_F(WritingPrograms, TheReadBackReadsTheFileWritten)
{
    const std::string log = dir + "/log.txt";
    ASSERT_TRUE(replaced_files::writeBytes(log, "log\n"));
    const ProgramRun r = program_run::run(ZKCONVERT_PATH, source + " /proc/self/fd/1 >> " + log);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readBytes(log).substr(0, 6), "zkmesh");
    EXPECT_EQ(temporaryFiles(dir), 0);

    // zkexport through a link to a descriptor of the log: the log's file is
    // the one written and summarised, shown by the name given.
    ASSERT_TRUE(replaced_files::writeBytes(log, "log\n"));
    const std::string out = dir + "/fd.zkmesh";
    ASSERT_EQ(::symlink("/proc/self/fd/5", out.c_str()), 0);
    const ProgramRun e = run("zkexport", out, "exec 5>>" + log + "; ");
    EXPECT_EQ(e.status, 0) << e.output;
    EXPECT_TRUE(has(e, out + ": 5 voxels")) << e.output;
    EXPECT_EQ(readBytes(log).substr(0, 6), "zkmesh");
    EXPECT_TRUE(isLinkTo(out, "/proc/self/fd/5"));
    EXPECT_EQ(temporaryFiles(dir), 0);
}

// Under a file-size limit the write fails with the system's reason, the old
// output stays and no temporary file is left; the signal the limit raises
// does not end the program.
TEST_F(WritingPrograms, AFileSizeLimitFailsTheWriteAndKeepsTheOldOutput)
{
    const std::string out = dir + "/out.zkmesh";
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        ASSERT_TRUE(replaced_files::writeBytes(out, "old"));
        const ProgramRun r = run(program, out, "ulimit -f 2; ");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r, "File too large")) << r.output;
        EXPECT_EQ(readBytes(out), "old");
        EXPECT_EQ(temporaryFiles(dir), 0);
    }
}

// A pipe or a device as input is refused before it is opened (a pipe nobody
// writes to would hold the program up for ever).
TEST_F(WritingPrograms, InputsThatAreNotFilesAreRefused)
{
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::string out = dir + "/out";
    for (const std::string& input : {fifo, std::string("/dev/null")}) {
        const struct {
            const char* program;
            std::string args;
            const char* text;
        } cases[] = {
            {ZKINFO_PATH, input, " is not a regular file"},
            {ZKCONVERT_PATH, input + " " + out + ".zkmesh", " is not a regular file"},
            {ZKRENDER_PATH, input + " -o " + out + ".png", " is not a regular file"},
            {"env QT_QPA_PLATFORM=offscreen " ZK_ZKEXPORT_PATH, "--batch " + input + " -o " + out + ".zkmesh",
             "not a regular file"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.program) + " " + c.args);
            const ProgramRun r = program_run::run(std::string("timeout 60 ") + c.program, c.args);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_TRUE(has(r, input + c.text) || has(r, c.text)) << r.output;
        }
    }
    EXPECT_EQ(temporaryFiles(dir), 0);
}

// "--" ends the options in every program: a file named like an option
// after it is read as a file.
TEST_F(WritingPrograms, EveryProgramTakesTheNamesAfterTheEndOfOptions)
{
    ASSERT_TRUE(replaced_files::writeBytes(dir + "/-m.zkmesh", readBytes(source)));
    ASSERT_TRUE(replaced_files::writeBytes(dir + "/-t.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    const std::string cd = "cd " + dir + " && ";
    const struct {
        std::string command;
        std::string written;  // the file the program writes, or empty
    } cases[] = {
        {ZKINFO_PATH " -- -m.zkmesh", ""},
        {ZKCONVERT_PATH " -- -m.zkmesh converted.zkmesh", "converted.zkmesh"},
        {ZKRENDER_PATH " -o drawn.png --size 8x8 --quiet -- -m.zkmesh", "drawn.png"},
        {"QT_QPA_PLATFORM=offscreen " ZK_ZKEXPORT_PATH " --batch --levels 1 -o exported.zkmesh -- -t.obj",
         "exported.zkmesh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const ProgramRun r = program_run::run(cd + c.command, "");
        EXPECT_EQ(r.status, 0) << r.output;
        if (!c.written.empty()) {
            EXPECT_FALSE(readBytes(dir + "/" + c.written).empty());
        }
    }
}

// A lock (flock) that this process, not the program's, holds on a folder
// while it lives.
class FolderLock {
public:
    FolderLock(const std::string& folder, int how) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        held_ = fd_ >= 0 && ::flock(fd_, how) == 0;
    }
    ~FolderLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// With another process holding an exclusive or a shared lock on the output's
// folder and on the folder its temporary file is made in (here the folder an
// output link leads to), each writer finishes its write, and SIGINT during a
// write (the writer held in its write to the temporary file, so the signal
// comes during it however fast the writer runs) ends it at once with no
// temporary file left and the old file kept.
TEST_F(WritingPrograms, ALockAnotherProcessHoldsStopsNoWriteAndNoInterrupt)
{
    const std::string there = dir + "/there", link = dir + "/link.zkmesh", target = there + "/out.zkmesh";
    ASSERT_EQ(::mkdir(there.c_str(), 0777), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The writes to be interrupted.
    const struct {
        const char* name;
        std::vector<std::string> argv;
    } writes[] = {
        {"zkexport", {ZK_ZKEXPORT_PATH, "--batch", "--point-clouds", "-o", link}},
        {"zkconvert", {ZKCONVERT_PATH, source, link, "--voxel-faces", "500", "--point-clouds"}},
        {"zkrender", {ZKRENDER_PATH, source, "-o", link, "--size", "300x300", "--quiet"}},
    };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const int how : {LOCK_EX, LOCK_SH}) {
        const FolderLock outputFolder(dir, how), temporaryFolder(there, how);
        ASSERT_TRUE(outputFolder.held() && temporaryFolder.held());
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(w.name) + (how == LOCK_EX ? " under an exclusive lock" : " under a shared lock"));
            ASSERT_TRUE(replaced_files::writeBytes(target, "old"));
            const ProgramRun r = run(w.name, link, "timeout -s KILL 120 env ");
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_GT(readBytes(target).size(), 3u);

            ASSERT_TRUE(replaced_files::writeBytes(target, "old"));
            const std::string held = dir + "/write-held";
            program_run::Started program(w.argv, dir + "/printed.txt",
                                         program_run::holdingWrites(ZK_HELD_WRITES_PATH, held));
            ASSERT_TRUE(program.waitForFile(held)) << "the writer ended without writing its temporary file";
            EXPECT_EQ(temporaryFiles(there), 1);
            program.send(SIGINT);
            const program_run::Ended e = program.wait(std::chrono::seconds(60));  // then ended by SIGKILL
            EXPECT_EQ(e.signal, SIGINT) << "exit " << e.status << ": " << e.output;
            EXPECT_EQ(readBytes(target), "old");
            EXPECT_EQ(temporaryFiles(dir) + temporaryFiles(there), 0);
        }
    }
}

} // namespace

// What zkinfo and zkconvert say of the input they open: an archive whose
// mapping cannot be had for want of address space is memory running out,
// not a file that cannot be read; zkinfo's figures (the file's bytes, each
// block's bytes) are those of the file it opened and read, even when
// another file has taken its name since; memory that runs out while
// zkinfo opens an archive is said, never printed as a size of 0; and an
// archive cut inside its last page while it is read is said as changed, not
// as damaged; and an input cut after it was read, while the program still
// holds it, fails the run at its success point, each program alike, also
// when memory runs out while zkexport holds its OBJ.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/mudbox_exporter/failure_runs.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"
#include "tests/sanitized.h"

namespace {

using failure_runs::Outcome;
using failure_runs::runWith;
using replaced_files::readBytes;
using replaced_files::writeBytes;

const char kArchives[] = ZK_TESTDATA_DIR "/alembic/usd";

class OpenedInput : public program_run::ProgramTest {
protected:
    // A copy of the archive `name` of the test data at `to`.
    void copyArchive(const std::string& name, const std::string& to)
    {
        const std::string from = std::string(kArchives) + "/" + name;
        ASSERT_EQ(::access(from.c_str(), R_OK), 0) << from;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }

    // A proxy-mesh file at `to`, exported from the OBJ text `obj`.
    void exportObj(const std::string& obj, const std::string& to)
    {
        const std::string source = to + ".obj";
        ASSERT_TRUE(writeBytes(source, obj));
        ASSERT_EQ(runWith({ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", source, "-o", to},
                          {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}, dir + "/made.log",
                          std::chrono::seconds(120))
                      .status,
                  0);
    }
};

#ifndef ZK_SANITIZED

// An archive made larger than the address space the programs may have (the
// test data's, followed by 2 GiB that take no room on the device): its
// mapping is refused with ENOMEM, which zkinfo and zkconvert say as memory
// running out, with exit code 1 and the old output kept; without the limit
// the same file reads.
TEST_F(OpenedInput, AnArchiveThatCannotBeMappedForWantOfMemoryIsSaidSo)
{
    const std::string archive = dir + "/large.abc", out = dir + "/out.zkmesh";
    copyArchive("nestedInstancing.abc", archive);
    std::filesystem::resize_file(archive, std::filesystem::file_size(archive) + (2ull << 30));
    ASSERT_EQ(program_run::run(ZKINFO_PATH, archive).status, 0);

    const std::string limited = "ulimit -v 1048576; exec ";  // 1 GiB, in KiB
    const std::string old = "the old output\n";
    ASSERT_TRUE(writeBytes(out, old));
    for (const std::string& program : {std::string(ZKINFO_PATH) + " --load-all " + archive,
                                       std::string(ZKCONVERT_PATH) + " " + archive + " " + out}) {
        SCOPED_TRACE(program);
        const program_run::ProgramRun r = program_run::run(limited + program, "");
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(program_run::has(r, "out of memory")) << r.output;
        EXPECT_FALSE(program_run::has(r, "not a readable file")) << r.output;
    }
    EXPECT_EQ(readBytes(out), old);
    EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
}

#else

TEST_F(OpenedInput, AnArchiveThatCannotBeMappedForWantOfMemoryIsSaidSo)
{
    GTEST_SKIP() << "under a sanitizer, whose shadow memory needs more address space than the limit leaves";
}

#endif

#ifdef ZK_FAILING_ALLOCATIONS_PATH

// Another file renamed over the input once zkinfo has opened it: what zkinfo
// prints is what it prints of the file it opened, figures included (the
// file's bytes and each block's, the preview's among them), byte for byte.
TEST_F(OpenedInput, ZkinfoPrintsTheFiguresOfTheFileItOpened)
{
    const std::string first = dir + "/first.zkmesh", other = dir + "/other.zkmesh";
    exportObj(failure_runs::manyQuadsObj(3), first);
    exportObj(failure_runs::gridObj(12), other);
    const std::string firstArchive = dir + "/first.abc", otherArchive = dir + "/other.abc";
    copyArchive("nestedInstancing.abc", firstArchive);
    copyArchive("hasColorSet.abc", otherArchive);

    for (const auto& [input, replacement] : {std::make_pair(first, other), std::make_pair(firstArchive, otherArchive)}) {
        SCOPED_TRACE(input);
        const std::string kept = dir + "/kept", log = dir + "/run.log";
        std::filesystem::copy_file(input, kept, std::filesystem::copy_options::overwrite_existing);
        const std::string otherBytes = readBytes(replacement);
        const std::vector<std::string> argv = {ZKINFO_PATH, "--voxels", "--load-all", input};
        std::vector<std::string> env = failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "");
        const Outcome clean = runWith(argv, env, log, std::chrono::seconds(60));
        ASSERT_EQ(clean.status, 0) << clean.output;
        // The file's bytes, as it is on disk.
        const std::string size = " file, " + std::to_string(std::filesystem::file_size(input)) + " bytes, ";
        EXPECT_NE(clean.output.find(size), std::string::npos) << "missing \"" << size << "\" in\n" << clean.output;

        env.push_back("ZK_REPLACE_OPENED=" + input);
        env.push_back("ZK_REPLACE_WITH=" + replacement);
        const Outcome replaced = runWith(argv, env, log, std::chrono::seconds(60));
        EXPECT_EQ(readBytes(input), otherBytes) << "the input was not replaced";
        EXPECT_EQ(replaced.status, 0) << replaced.output;
        EXPECT_EQ(replaced.output, clean.output);

        // As it was, for the next run.
        std::filesystem::rename(input, replacement);
        std::filesystem::rename(kept, input);
    }
}

// One failed allocation at each point of zkinfo --load-all of a small
// archive at one thread, from the start through the open and the figures
// printed of the file (the points up to the first run that prints the file's
// line as a run without a failure does, and a few more): the same text as
// without it, or exit 1 and "out of memory"; never a figure that could not be
// had printed as 0 with exit 0.
TEST_F(OpenedInput, AFailedAllocationWhileZkinfoOpensAnArchiveIsSaid)
{
    const std::string archive = std::string(kArchives) + "/indexedTextureCoordinates.abc";
    ASSERT_EQ(::access(archive.c_str(), R_OK), 0) << archive;
    const std::vector<std::string> argv = {ZKINFO_PATH, "--load-all", archive};
    const std::string log = dir + "/run.log";
    const std::vector<std::string> env = failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "");
    const Outcome clean = runWith(argv, env, log, std::chrono::seconds(60));
    ASSERT_EQ(clean.status, 0) << clean.output;
    const std::string fileLine = clean.output.substr(0, clean.output.find(" frame"));  // "IN\n  cache file, N bytes,"
    ASSERT_NE(fileLine.find("cache file, "), std::string::npos) << clean.output;

    constexpr long kPast = 10;  // points tried past the first that printed the file's line
    long past = -1;
    for (long n = 1; past < kPast && n < 100000; ++n) {
        std::vector<std::string> vars = env;
        vars.push_back("ZK_FAIL_ALLOCATION=" + std::to_string(n));
        vars.push_back("ZK_FAIL_ALLOCATION_MODE=once");
        const Outcome o = runWith(argv, vars, log, std::chrono::seconds(60));
        const bool said = o.status == 1 && o.output.find("out of memory") != std::string::npos;
        EXPECT_TRUE(said || (o.status == 0 && o.output == clean.output))
            << "ZK_FAIL_ALLOCATION=" << n << ": exit " << o.status << ", signal " << o.signal << "\n"
            << o.output;
        if (past >= 0 || o.output.find(fileLine) != std::string::npos) ++past;
    }
    EXPECT_EQ(past, kPast) << "no run printed the file's line";
}

// An archive cut inside its last page right after it is mapped (the last
// byte, the middle of the page, its first byte; a file of one page and one
// of two): the bytes past the cut read as zeros and raise no fault, and
// the read that fails on them is said as the file changing, as a fault
// past the end is: "IN changed while it was read", exit code 1, OUT kept
// byte for byte and no temporary file left. The same file cut before the
// run did not change while it was read: it keeps the reason of the damage.
TEST_F(OpenedInput, AnArchiveCutInsideItsLastPageWhileItIsReadIsSaidAsChanged)
{
    const std::string in = dir + "/in.abc", out = dir + "/out.zkmesh", log = dir + "/run.log";
    const std::string old = "the old output\n";
    const std::vector<std::string> env = failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "");
    for (const char* name : {"indexedTextureCoordinates.abc", "hasColorSet.abc"}) {
        copyArchive(name, in);
        const std::string bytes = readBytes(in);
        const int64_t size = int64_t(bytes.size()), page = (size - 1) / 4096 * 4096;
        for (const int64_t cut : {size - 1, page + (size - page) / 2, page + 1}) {
            for (const bool meanwhile : {true, false}) {
                std::vector<std::string> vars = env;
                if (meanwhile) {
                    vars.push_back("ZK_TRUNCATE_MAPPED=" + in);
                    vars.push_back("ZK_TRUNCATE_TO=" + std::to_string(cut));
                }
                for (const std::string& program : {std::string("zkinfo"), std::string("zkconvert")}) {
                    SCOPED_TRACE(std::string(name) + " cut to " + std::to_string(cut) + " bytes " +
                                 (meanwhile ? "while " : "before ") + program + " reads it");
                    ASSERT_TRUE(writeBytes(in, meanwhile ? bytes : bytes.substr(0, size_t(cut))));
                    ASSERT_TRUE(writeBytes(out, old));
                    const std::vector<std::string> argv =
                        program == "zkinfo" ? std::vector<std::string>{ZKINFO_PATH, "--load-all", in}
                                            : std::vector<std::string>{ZKCONVERT_PATH, in, out};
                    const Outcome o = runWith(argv, vars, log, std::chrono::seconds(60));
                    EXPECT_EQ(o.status, 1) << o.output;
                    EXPECT_EQ(int64_t(readBytes(in).size()), cut) << "the input was not cut";
                    // Cut while it is opened: no temporary file yet.
                    if (meanwhile) {
                        EXPECT_EQ(o.output, program + ": " + in + " changed while it was read" +
                                                (program == "zkconvert" ? ": no temporary file was being written" : "") +
                                                "\n");
                    } else {
                        EXPECT_EQ(o.output.find(program + ": " + in + ": "), 0u) << o.output;
                        EXPECT_EQ(o.output.find("changed while"), std::string::npos) << o.output;
                    }
                    EXPECT_EQ(readBytes(out), old);
                    EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
                }
            }
        }
    }
}

// What the program ran as a row of the table below does: its command line,
// its input, where and how far the input is cut, and what the run writes.
struct LateCut {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    int64_t cutTo;     // bytes left
    bool atTemporary;  // cut when the temporary file is made; else after the reads
    std::string out;   // the output kept; empty: none
    std::string ends;  // what the message adds after "changed while it was read"
};

// "held A B" of a count file: the allocations counted when the input was
// first opened (A) and when it was last let go (B); both 0 when there is
// none.
std::pair<long, long> held(const std::string& countFile)
{
    std::ifstream in(countFile);
    std::string word;
    long from = 0, to = 0;
    while (in >> word)
        if (word == "held") in >> from >> to;
    return {from, to};
}

// An input cut shorter after the program read it, while it still holds it
// (the archive mapped, the file open): the bytes past the cut are gone or
// read as zeros, and reads that found no error say nothing. Each program
// looks at its inputs once more at its success point (before OUT is
// replaced, before the picture is written, before zkinfo ends with 0, before
// zkexport's plug-in writes) and ends with "IN changed while it was read",
// exit code 1, OUT kept byte for byte and no temporary file left. The cut
// lands when the temporary file is made (zkconvert: its archive is mapped
// until the end) or at the last allocation before the program lets go of the
// input, counted in a run without the cut. And the control: another, shorter
// file renamed over the input's name once it is opened changes nothing: the
// same exit code 0 and the same output bytes as without it.
TEST_F(OpenedInput, AnInputCutAfterItWasReadFailsTheRunAtItsSuccessPoint)
{
    const std::string archive = dir + "/in.abc", mesh = dir + "/in.zkmesh", obj = dir + "/in.obj";
    const std::string out = dir + "/out.zkmesh", png = dir + "/out.png", log = dir + "/run.log";
    const std::string other = dir + "/other", count = dir + "/count";
    exportObj(failure_runs::gridObj(12), mesh);
    ASSERT_TRUE(writeBytes(obj, failure_runs::gridObj(12)));
    copyArchive("testUsdAbcSDFArgumentsMesh.abc", archive);
    const int64_t archiveSize = int64_t(std::filesystem::file_size(archive));
    const int64_t meshSize = int64_t(std::filesystem::file_size(mesh));
    const int64_t objSize = int64_t(std::filesystem::file_size(obj));
    const std::string removed = ": the temporary file was removed and the old output kept";
    const std::string none = ": no temporary file was being written";
    const std::vector<LateCut> table = {
        {"zkconvert", {ZKCONVERT_PATH, archive, out}, archive, archiveSize - 1, true, out, removed},
        {"zkinfo", {ZKINFO_PATH, archive}, archive, archiveSize / 8, false, "", ""},
        {"zkinfo", {ZKINFO_PATH, "--load-all", archive}, archive, archiveSize / 8, false, "", ""},
        {"zkrender", {ZKRENDER_PATH, mesh, "-o", png, "--size", "32x24", "--quiet"}, mesh, meshSize / 2, false, png,
         none},
        {"zkexport", {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", obj, "-o", out}, obj, objSize / 2, false, out,
         none},
    };
    const std::vector<std::string> env = failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "");
    const std::string old = "the old output\n";
    for (const LateCut& row : table) {
        std::string command = row.name;
        for (size_t i = 1; i < row.argv.size(); ++i) command += " " + row.argv[i];
        SCOPED_TRACE(command);
        const std::string bytes = readBytes(row.input);
        // Without a cut: the output, and where the input is let go.
        std::vector<std::string> counted = env;
        counted.push_back("ZK_COUNT_ALLOCATIONS=" + count);
        counted.push_back("ZK_TRUNCATE_LATER=" + row.input);
        // With the old output in place, as in the runs below (a program may
        // look at it before it reads its input).
        if (!row.out.empty()) {
            ASSERT_TRUE(writeBytes(row.out, old));
        }
        const Outcome clean = runWith(row.argv, counted, log, std::chrono::seconds(60));
        ASSERT_EQ(clean.status, 0) << clean.output;
        const std::string written = row.out.empty() ? "" : readBytes(row.out);
        const long letGo = held(count).second;
        ASSERT_GT(letGo, 0) << "the input was not seen opened and let go";

        std::vector<std::string> cut = env;
        cut.push_back("ZK_TRUNCATE_LATER=" + row.input);
        cut.push_back("ZK_TRUNCATE_TO=" + std::to_string(row.cutTo));
        cut.push_back("ZK_TRUNCATE_AT=" + (row.atTemporary ? std::string("temporary") : std::to_string(letGo)));
        if (!row.out.empty()) {
            ASSERT_TRUE(writeBytes(row.out, old));
        }
        const Outcome o = runWith(row.argv, cut, log, std::chrono::seconds(60));
        EXPECT_EQ(int64_t(readBytes(row.input).size()), row.cutTo) << "the input was not cut";
        EXPECT_EQ(o.status, 1) << o.output;
        const std::string said = row.name + ": " + row.input + " changed while it was read" + row.ends + "\n";
        EXPECT_TRUE(o.output.size() >= said.size() && o.output.compare(o.output.size() - said.size(), said.size(), said) == 0)
            << "not ending in \"" << said << "\":\n" << o.output;
        if (row.out.empty()) {
            // zkinfo prints its figures first, into a file: every one that a
            // run without the cut prints.
            EXPECT_EQ(o.output, clean.output + said);
        } else {
            EXPECT_TRUE(readBytes(row.out) == old) << "the old output was not kept";
        }
        EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);

        // The control: the input's name taken by a shorter file once it is
        // opened.
        ASSERT_TRUE(writeBytes(row.input, bytes));
        ASSERT_TRUE(writeBytes(other, bytes.substr(0, bytes.size() / 4)));
        std::vector<std::string> replaced = env;
        replaced.push_back("ZK_REPLACE_OPENED=" + row.input);
        replaced.push_back("ZK_REPLACE_WITH=" + other);
        if (!row.out.empty()) {
            ASSERT_TRUE(writeBytes(row.out, old));
        }
        const Outcome r = runWith(row.argv, replaced, log, std::chrono::seconds(60));
        EXPECT_EQ(int64_t(readBytes(row.input).size()), int64_t(bytes.size() / 4)) << "the input was not replaced";
        EXPECT_EQ(r.status, 0) << r.output;
        if (!row.out.empty()) {
            EXPECT_TRUE(readBytes(row.out) == written) << "the output differs";
        }
        if (row.out.empty()) {
            EXPECT_EQ(r.output, clean.output);
        }
        EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
        ASSERT_TRUE(writeBytes(row.input, bytes));
    }
}

// Memory that runs out while zkexport holds its OBJ file (each allocation
// from the open to the close in turn, once; among them those that record the
// file to be looked at again), the OBJ cut right after it is opened to a
// shorter OBJ that still reads (its first face): no run succeeds on the cut
// file. Each ends with exit code 1, "out of memory" or "IN changed while it
// was read", OUT kept byte for byte and no temporary file left.
TEST_F(OpenedInput, MemoryThatRunsOutWhileZkexportHoldsItsObjNeverPassesACut)
{
    const std::string obj = dir + "/in.obj", out = dir + "/out.zkmesh", count = dir + "/count", log = dir + "/run.log";
    const std::string text = failure_runs::gridObj(2);
    const size_t firstFace = text.find("\nf ");
    ASSERT_NE(firstFace, std::string::npos);
    const size_t cutTo = text.find('\n', firstFace + 1) + 1;
    ASSERT_LT(cutTo, text.size());
    ASSERT_TRUE(writeBytes(obj, text));
    const std::vector<std::string> argv = {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", obj, "-o", out};
    const std::vector<std::string> env = failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "");

    // Without a failure: where the OBJ is opened and let go.
    std::vector<std::string> counted = env;
    counted.push_back("ZK_COUNT_ALLOCATIONS=" + count);
    counted.push_back("ZK_TRUNCATE_LATER=" + obj);
    ASSERT_EQ(runWith(argv, counted, log, std::chrono::seconds(60)).status, 0);
    const auto [from, to] = held(count);
    ASSERT_GT(to, from) << "the OBJ was not seen opened and let go";

    const std::string old = "the old output\n";
    const std::string changed = "zkexport: " + obj + " changed while it was read";
    for (long n = from + 1; n <= to; ++n) {
        SCOPED_TRACE("ZK_FAIL_ALLOCATION=" + std::to_string(n));
        ASSERT_TRUE(writeBytes(obj, text));
        ASSERT_TRUE(writeBytes(out, old));
        std::vector<std::string> vars = env;
        vars.push_back("ZK_FAIL_ALLOCATION=" + std::to_string(n));
        vars.push_back("ZK_FAIL_ALLOCATION_MODE=once");
        vars.push_back("ZK_TRUNCATE_LATER=" + obj);
        vars.push_back("ZK_TRUNCATE_TO=" + std::to_string(cutTo));
        vars.push_back("ZK_TRUNCATE_AT=" + std::to_string(from + 1));
        const Outcome o = runWith(argv, vars, log, std::chrono::seconds(60));
        EXPECT_EQ(readBytes(obj).size(), cutTo) << "the OBJ was not cut";
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_TRUE(o.output.find("out of memory") != std::string::npos || o.output.find(changed) != std::string::npos)
            << o.output;
        EXPECT_TRUE(readBytes(out) == old) << "the old output was not kept";
        EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
    }
}

#else

TEST_F(OpenedInput, AnInputCutAfterItWasReadFailsTheRunAtItsSuccessPoint)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime must be loaded first, no library can cut the input from "
                    "inside the program";
}

TEST_F(OpenedInput, MemoryThatRunsOutWhileZkexportHoldsItsObjNeverPassesACut)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

TEST_F(OpenedInput, AnArchiveCutInsideItsLastPageWhileItIsReadIsSaidAsChanged)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime must be loaded first, no library can cut the input from "
                    "inside the program";
}

TEST_F(OpenedInput, ZkinfoPrintsTheFiguresOfTheFileItOpened)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime must be loaded first, no library can replace the input "
                    "from inside the program";
}

TEST_F(OpenedInput, AFailedAllocationWhileZkinfoOpensAnArchiveIsSaid)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

#endif

} // namespace

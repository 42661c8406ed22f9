// Memory running out anywhere in a run of the programs: zkexport of a small
// mesh and many one-quad objects (into one file, and into a file for each
// of a few dozen objects), zkconvert of many one-quad objects and of an
// Alembic archive, zkrender, and zkinfo --load-all of many objects and of an
// archive, each at one and at eight threads; and zkconvert and zkinfo of
// archives whose meshes are subdivided.
// A library preloaded into the program (failing_allocations/) makes its N-th
// allocation fail, for N spread over the whole run: only that one (memory
// that comes back), or that one and every later one (memory that stays
// gone). Every run ends either with exit 0 and the same bytes as a run with
// all the memory it asks for, or with exit 1, a message saying "out of
// memory", the old output byte for byte and no temporary file; never by a
// signal, never past a time limit. zkinfo ends with exit 0 and the same text,
// or exit 1 and "out of memory". A failed export of a file for each object
// may already have replaced the files of the objects before the failure: the
// message names them, and they must be the new files, whole, every other
// file old byte for byte.
//
// A failure names the program, the thread count, N and the mode. The run is
// replayed with the test's command line and environment (kSpared included),
// adding ZK_FAIL_ALLOCATION_TRACE=1 to print the callers of the allocation
// made to fail, e.g.
//   env -i PATH=/usr/bin:/bin ZELK_NUM_THREADS=1 ZK_FAIL_ALLOCATION=1234
//   ZK_FAIL_ALLOCATION_MODE=once ZK_FAIL_ALLOCATION_TRACE=1 ZK_SPARE_ALLOCATIONS=...
//   LD_PRELOAD=.../zk_failing_allocations.so zkconvert IN OUT
// At one thread a run is the same every time; at eight, which allocation is
// the N-th varies a little.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/mudbox_exporter/failure_runs.h"
#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

#ifdef ZK_FAILING_ALLOCATIONS_PATH

using failure_runs::Count;
using failure_runs::Outcome;
using failure_runs::runWith;
using replaced_files::readBytes;
using replaced_files::writeBytes;

// Libraries that do not survive a failed allocation of their own (the
// toolkit writes through a null pointer when a signal's connection cannot
// grow and crashes unwinding a half-built widget, the font configuration
// reads a null pointer): their allocations are never failed. Everything of
// the project and the C and C++ libraries are.
const char kSpared[] = "libfontconfig.so:libexpat.so:libQt5Core.so:libQt5Widgets.so:libQt5Gui.so:libqoffscreen.so";

// Allocation failures tried in each program at each thread count (unless a
// test asks for fewer).
constexpr int kPoints = 64;

class OutOfMemory : public program_run::ProgramTest {
protected:
    int numPoints = kPoints;

    // The environment of every run of the sweep: the same whatever is asked,
    // since the library removes its own variables before main.
    std::vector<std::string> environment(int threads, bool count) const
    {
        return failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, threads, count ? dir + "/count.txt" : "",
                                              {std::string("ZK_SPARE_ALLOCATIONS=") + kSpared});
    }

    // Runs argv at `threads` threads without a failure, counting its
    // allocations: its outcome in `clean`; false (a test failure added) when
    // it does not end with exit 0 or counts too few.
    bool cleanRun(const std::vector<std::string>& argv, int threads, Outcome& clean, Count& count)
    {
        clean = runWith(argv, environment(threads, true), dir + "/run.log", std::chrono::seconds(60));
        EXPECT_EQ(clean.status, 0) << clean.output;
        const bool counted = failure_runs::readCount(dir + "/count.txt", count);
        EXPECT_TRUE(counted) << "the allocations were not counted";
        EXPECT_GT(count.outsideTotal(), kPoints);
        return clean.status == 0 && counted && count.outsideTotal() > kPoints;
    }

    // The failures tried: spread over the allocations outside the spared
    // libraries, the last one included; only the N-th (memory that comes
    // back) and from the N-th on (memory that stays gone) alternate.
    std::vector<std::vector<std::string>> points(const Count& count) const
    {
        std::vector<std::vector<std::string>> out;
        const long outside = count.outsideTotal();
        for (int i = 1; i <= numPoints; ++i)
            out.push_back({"ZK_FAIL_ALLOCATION=" + std::to_string(count.outsideSpared(outside * i / numPoints)),
                           std::string("ZK_FAIL_ALLOCATION_MODE=") + (i % 2 == 0 ? "from" : "once")});
        return out;
    }

    void sweepPoints(const std::string& name, const std::vector<std::string>& argv, int threads, const Count& count,
                     const std::function<void()>& prepare, const failure_runs::Judge& judge,
                     const std::string& folder)
    {
        failure_runs::sweepPoints(name, argv, environment(threads, false), {"ZELK_NUM_THREADS"}, points(count),
                                  prepare, judge, folder, dir + "/run.log");
    }

    // A program writing `output`: exit 0 and the same bytes, or exit 1,
    // "out of memory" and the old output.
    void sweep(const std::string& name, const std::vector<std::string>& argv, const std::string& output, int threads)
    {
        SCOPED_TRACE(name + " at " + std::to_string(threads) + " threads");
        const std::string folder = output.substr(0, output.find_last_of('/'));
        std::remove(output.c_str());
        Outcome clean;
        Count count;
        if (!cleanRun(argv, threads, clean, count)) return;
        const std::string good = readBytes(output);
        ASSERT_FALSE(good.empty());
        const std::string old = "the old output\n";
        sweepPoints(
            name, argv, threads, count, [&] { ASSERT_TRUE(writeBytes(output, old)); },
            [&](const Outcome& o) -> std::string {
                if (o.status == 0 && readBytes(output) != good) return "exit 0 with other bytes";
                if (o.status != 0 && o.status != 1) return "exit " + std::to_string(o.status);
                if (o.status == 1 && o.output.find("out of memory") == std::string::npos)
                    return "exit 1 without \"out of memory\"";
                if (o.status == 1 && readBytes(output) != old) return "exit 1 with the old output changed";
                return "";
            },
            folder);
    }

    // A program that prints what it finds (zkinfo): exit 0 and the same
    // text, or exit 1 and "out of memory".
    void sweepPrinted(const std::string& name, const std::vector<std::string>& argv, int threads)
    {
        SCOPED_TRACE(name + " at " + std::to_string(threads) + " threads");
        Outcome clean;
        Count count;
        if (!cleanRun(argv, threads, clean, count)) return;
        sweepPoints(
            name, argv, threads, count, [] {},
            [&](const Outcome& o) -> std::string {
                if (o.status == 0 && o.output != clean.output) return "exit 0 with other text";
                if (o.status != 0 && o.status != 1) return "exit " + std::to_string(o.status);
                if (o.status == 1 && o.output.find("out of memory") == std::string::npos)
                    return "exit 1 without \"out of memory\"";
                return "";
            },
            dir);
    }

    // zkexport with --separate-files writing `files`, one for each object in
    // the order of the objects: exit 0 and the same bytes in every file, or
    // exit 1 with "out of memory", where the files the message names as
    // replaced before the failure are the new ones, whole, and every other
    // file is old byte for byte.
    void sweepSeparateFiles(const std::string& name, const std::vector<std::string>& argv,
                            const std::vector<std::string>& files, int threads)
    {
        SCOPED_TRACE(name + " at " + std::to_string(threads) + " threads");
        const std::string folder = files[0].substr(0, files[0].find_last_of('/'));
        for (const std::string& f : files) std::remove(f.c_str());
        Outcome clean;
        Count count;
        if (!cleanRun(argv, threads, clean, count)) return;
        std::vector<std::string> good, old;
        for (const std::string& f : files) {
            good.push_back(readBytes(f));
            ASSERT_FALSE(good.back().empty()) << f;
            old.push_back("the old " + f + "\n");
        }
        sweepPoints(
            name, argv, threads, count,
            [&] {
                for (size_t k = 0; k < files.size(); ++k) ASSERT_TRUE(writeBytes(files[k], old[k]));
            },
            [&](const Outcome& o) -> std::string {
                std::vector<size_t> replaced;
                for (size_t k = 0; k < files.size(); ++k) {
                    const std::string bytes = readBytes(files[k]);
                    if (bytes == old[k]) continue;
                    if (bytes != good[k]) return "exit " + std::to_string(o.status) + " with " + files[k] +
                                                 " neither old nor the new one";
                    replaced.push_back(k);
                }
                if (o.status == 0)
                    return replaced.size() == files.size() ? "" : "exit 0 with old files left";
                if (o.status != 1) return "exit " + std::to_string(o.status);
                if (o.output.find("out of memory") == std::string::npos) return "exit 1 without \"out of memory\"";
                if (replaced.empty())
                    return o.output.find("replaced before the failure") == std::string::npos
                               ? ""
                               : "exit 1 naming files replaced where none was";
                for (size_t k = 1; k < replaced.size(); ++k)
                    if (replaced[k] != replaced[k - 1] + 1) return "exit 1 with files replaced out of order";
                const std::string& first = files[replaced.front()];
                const std::string& last = files[replaced.back()];
                const std::string named =
                    replaced.size() == 1
                        ? "; 1 file was replaced before the failure: \"" + first + "\""
                        : "; " + std::to_string(replaced.size()) + " files were replaced before the failure: \"" +
                              first + (replaced.size() == 2 ? "\" and \"" : "\" to \"") + last + "\"";
                if (o.output.find(named) == std::string::npos)
                    return "exit 1 not saying what was replaced (" + std::to_string(replaced.size()) + " files, " +
                           first + " to " + last + ")";
                return "";
            },
            folder);
    }
};

TEST_F(OutOfMemory, EveryRunEndsWithTheSameBytesOrTheOldOutput)
{
    // The inputs: a grid of 24 x 24 quads (18,432 triangles at its third
    // level), 300 and 30 one-quad objects, and a proxy-mesh file of the 300,
    // written without any failure.
    const std::string quads = dir + "/quads.obj", grid = dir + "/grid.obj", fewQuads = dir + "/few.obj";
    ASSERT_TRUE(writeBytes(quads, failure_runs::manyQuadsObj(300)));
    ASSERT_TRUE(writeBytes(grid, failure_runs::gridObj(24)));
    constexpr int kFew = 30;
    ASSERT_TRUE(writeBytes(fewQuads, failure_runs::manyQuadsObj(kFew)));
    const std::string manyObjects = dir + "/many.zkmesh";
    const std::vector<std::string> plain = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"};
    ASSERT_EQ(runWith({ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", quads, "-o", manyObjects}, plain,
                      dir + "/made.log", std::chrono::seconds(120))
                  .status,
              0);
    const std::string archive = ZK_TESTDATA_DIR "/alembic/usd/nestedInstancing.abc";
    ASSERT_EQ(::access(archive.c_str(), R_OK), 0) << archive;

    ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir + "/objects").c_str(), 0777), 0);
    const std::string out = dir + "/out/out.zkmesh", png = dir + "/out/out.png";
    // The objects' files, in the order of the objects.
    std::vector<std::string> objectFiles;
    for (int i = 0; i < kFew; ++i) objectFiles.push_back(dir + "/objects/q" + std::to_string(i) + ".zkmesh");
    for (const int threads : {1, 8}) {
        sweep("zkexport", {ZK_ZKEXPORT_PATH, "--batch", "--levels", "3", grid, quads, "-o", out}, out, threads);
        sweepSeparateFiles("zkexport --separate-files",
                           {ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--separate-files", fewQuads, "-o",
                            dir + "/objects/few.zkmesh"},
                           objectFiles, threads);
        sweep("zkconvert of many objects", {ZKCONVERT_PATH, manyObjects, out}, out, threads);
        sweep("zkconvert of an archive", {ZKCONVERT_PATH, archive, out}, out, threads);
        sweep("zkrender", {ZKRENDER_PATH, manyObjects, "-o", png, "--size", "64x48", "--quiet"}, png, threads);
        sweepPrinted("zkinfo --load-all of many objects", {ZKINFO_PATH, "--load-all", manyObjects}, threads);
        sweepPrinted("zkinfo --load-all of an archive", {ZKINFO_PATH, "--load-all", archive}, threads);
    }
}

// Archives whose meshes are subdivided, on the calling thread and in the
// subdivision's tasks: a subdivision surface with creases and corners, and a
// poly mesh with a UV and a colour set (three tasks) subdivided at level 2.
TEST_F(OutOfMemory, SubdividedArchivesEndWithTheSameBytesOrTheOldOutput)
{
    const std::string creased = ZK_TESTDATA_DIR "/alembic/usd/testUsdAbcP_OldEncoding.abc";
    const std::string colourSets = ZK_TESTDATA_DIR "/alembic/usd/hasColorSet.abc";
    for (const std::string& archive : {creased, colourSets}) ASSERT_EQ(::access(archive.c_str(), R_OK), 0) << archive;
    ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0777), 0);
    const std::string out = dir + "/out/out.zkmesh";
    // The runs are short and the subdivision is much of each: fewer points
    // still land in it several times.
    numPoints = 20;
    for (const int threads : {1, 8}) {
        sweep("zkconvert of a creased subdivision surface at level 2",
              {ZKCONVERT_PATH, creased, out, "--subdivision-level", "2"}, out, threads);
        sweep("zkconvert of a mesh with colour sets subdivided at level 2",
              {ZKCONVERT_PATH, colourSets, out, "--subdivide", "catmull-clark", "--subdivision-level", "2"}, out,
              threads);
        sweepPrinted("zkinfo --load-all of a creased subdivision surface", {ZKINFO_PATH, "--load-all", creased},
                     threads);
    }
}

// Memory that runs out while zkinfo reads a voxel (a voxel's data is
// allocated in one piece of many kilobytes: each of the large allocations of
// a run fails in turn, once or for good) ends zkinfo with "out of memory",
// exit code 1 and no more rows: what it printed before is what a run with
// all the memory prints, never a row of counts that leaves a voxel out. At
// least one run ends so in the middle of the voxels, before their counts.
TEST_F(OutOfMemory, ZkinfoEndsWhenMemoryRunsOutWhileAVoxelIsRead)
{
    const std::string grid = dir + "/grid.obj", file = dir + "/grid.zkmesh";
    ASSERT_TRUE(writeBytes(grid, failure_runs::gridObj(64)));
    ASSERT_EQ(runWith({ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", "--voxel-faces", "2000", grid, "-o", file},
                      {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}, dir + "/made.log", std::chrono::seconds(120))
                  .status,
              0);
    const std::vector<std::string> large = {"ZK_FAIL_ALLOCATION_BYTES=65536"};
    for (const std::vector<std::string>& argv : {std::vector<std::string>{ZKINFO_PATH, file},
                                                 std::vector<std::string>{ZKINFO_PATH, "--load-all", file}}) {
        SCOPED_TRACE(argv[1]);
        const Outcome clean = runWith(argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1,
                                                                           dir + "/count.txt", large),
                                      dir + "/run.log", std::chrono::seconds(60));
        ASSERT_EQ(clean.status, 0) << clean.output;
        ASSERT_NE(clean.output.find(" triangles"), std::string::npos) << clean.output;
        Count count;
        ASSERT_TRUE(failure_runs::readCount(dir + "/count.txt", count));
        ASSERT_GT(count.total, 2) << "too few large allocations to reach the voxels";
        std::vector<std::vector<std::string>> points;
        for (long n = 1; n <= count.total; ++n)
            for (const char* mode : {"once", "from"})
                points.push_back({"ZK_FAIL_ALLOCATION=" + std::to_string(n), std::string("ZK_FAIL_ALLOCATION_MODE=") + mode});
        int inTheMiddle = 0;
        failure_runs::sweepPoints(
            "zkinfo", argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "", large),
            {"ZELK_NUM_THREADS", "ZK_FAIL_ALLOCATION_BYTES"}, points, [] {},
            [&](const Outcome& o) -> std::string {
                if (o.status == 0) return o.output == clean.output ? "" : "exit 0 with other text";
                if (o.status != 1) return "exit " + std::to_string(o.status);
                const std::string said = "zkinfo: out of memory\n";
                const size_t at = o.output.find(said);
                if (at == std::string::npos) return "exit 1 without \"" + said + "\"";
                const std::string printed = o.output.substr(0, at) + o.output.substr(at + said.size());
                if (clean.output.compare(0, printed.size(), printed) != 0)
                    return "exit 1 with rows that a run with all the memory does not print";
                if (printed.find("frame 0: ") != std::string::npos && printed.find(" triangles") == std::string::npos)
                    ++inTheMiddle;
                return "";
            },
            dir, dir + "/run.log");
        EXPECT_GT(inTheMiddle, 0) << "no failure reached the voxels";
    }
}

#else

TEST(OutOfMemory, EveryRunEndsWithTheSameBytesOrTheOldOutput)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

TEST(OutOfMemory, ZkinfoEndsWhenMemoryRunsOutWhileAVoxelIsRead)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

#endif

}  // namespace

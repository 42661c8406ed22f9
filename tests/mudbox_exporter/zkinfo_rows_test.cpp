// What zkinfo prints when memory runs out, with the library of
// failing_allocations/ preloaded: its rows are whole (a row cut short would
// be a row that is not the file's), and memory that runs out while a file
// opens ends the run before the next file is looked into.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/meshfile/scene_source.h"
#include "tests/mudbox_exporter/failure_runs.h"
#include "tests/program_run.h"

namespace {

#if defined(ZK_FAILING_ALLOCATIONS_PATH) && defined(ZKINFO_PATH)

using failure_runs::Count;
using failure_runs::Outcome;
using failure_runs::runWith;

class ZkinfoRows : public program_run::ProgramTest {
protected:
    // A run of zkinfo at one thread (the same allocations every time), its
    // stdout and stderr apart.
    Outcome zkinfo(const std::vector<std::string>& args, const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {ZKINFO_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return runWith(argv, failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, "", extra),
                       dir + "/out.txt", std::chrono::seconds(60), dir + "/err.txt");
    }
};

// The test scene (meshes with levels, hair, particles, two frames) listed
// voxel by voxel, with allocations failing once (memory that comes back) or
// for good: each of the last 64 of the run (the rows made once the voxels are
// loaded: levels, objects, channels and box) and 8 spread over the rest (the
// voxels' rows among their loads). stdout is always whole rows, each the row
// a run with all the memory prints, in its order; a run that ends early ends
// with "zkinfo: out of memory" and exit code 1. Some runs end in the middle
// of the rows.
TEST_F(ZkinfoRows, MemoryThatRunsOutLeavesOnlyWholeRows)
{
    const std::string file = dir + "/scene.zkmesh";
    ASSERT_EQ(writeSceneFile(file, SubdivideParams{1, 20, 40, 100, 0, 0}), "");
    const std::vector<std::string> args = {"--voxels", file};
    const Outcome clean = runWith({ZKINFO_PATH, "--voxels", file},
                                  failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, dir + "/count.txt"),
                                  dir + "/out.txt", std::chrono::seconds(60), dir + "/err.txt");
    ASSERT_EQ(clean.status, 0) << clean.output << clean.errors;
    ASSERT_NE(clean.output.find("  channels: 0 vertices"), std::string::npos) << clean.output;
    Count count;
    ASSERT_TRUE(failure_runs::readCount(dir + "/count.txt", count));

    constexpr long kLast = 64, kSpread = 8;
    ASSERT_GT(count.total, kLast + kSpread);
    std::vector<long> failing;
    for (long k = 1; k <= kSpread; ++k) failing.push_back((count.total - kLast) * k / kSpread);
    for (long n = count.total - kLast + 1; n <= count.total; ++n) failing.push_back(n);
    std::vector<std::vector<std::string>> points;
    for (const long n : failing)
        points.push_back({"ZK_FAIL_ALLOCATION=" + std::to_string(n),
                          std::string("ZK_FAIL_ALLOCATION_MODE=") + (n % 2 ? "once" : "from")});
    int inTheRows = 0;
    for (const std::vector<std::string>& point : points) {
        const Outcome o = zkinfo(args, point);
        std::string broken;
        if (o.hung || o.signal)
            broken = o.hung ? "still running" : "ended by signal " + std::to_string(o.signal);
        else if (clean.output.compare(0, o.output.size(), o.output) != 0)
            broken = "rows that a run with all the memory does not print";
        else if (!o.output.empty() && o.output.back() != '\n')
            broken = "a row cut short";
        else if (o.status == 0 && o.output != clean.output)
            broken = "exit 0 with rows left out";
        else if (o.status == 1 && o.errors.find("zkinfo: out of memory\n") == std::string::npos)
            broken = "exit 1 without \"zkinfo: out of memory\"";
        else if (o.status != 0 && o.status != 1)
            broken = "exit " + std::to_string(o.status);
        if (!broken.empty()) {
            ADD_FAILURE() << point[0] << " " << point[1] << ": " << broken << "\nstdout:\n"
                          << o.output << "\nstderr:\n"
                          << o.errors;
            break;
        }
        if (o.status == 1 && !o.output.empty() && o.output != clean.output) ++inTheRows;
    }
    EXPECT_GT(inTheRows, 0) << "no failure reached the rows";
}

// Memory that runs out while the first of two files opens ends zkinfo there,
// as it does anywhere else: "zkinfo: out of memory", exit code 1, nothing of
// either file printed (an archive's open takes it as the reason it cannot be
// opened: "Cannot read ...: out of memory", which is no file left out). The
// failure is the run's first allocation of 8 KB or more, the first block of
// the archive's object store: nothing zkinfo allocates before it opens a file
// is that large (a run that opens none counts no such allocation).
TEST_F(ZkinfoRows, MemoryThatRunsOutWhileAFileOpensEndsTheRun)
{
    const std::string archive = ZK_TESTDATA_DIR "/alembic/core/py-cube.abc";
    ASSERT_EQ(::access(archive.c_str(), R_OK), 0) << archive;
    const std::string second = dir + "/scene.zkmesh";
    ASSERT_EQ(writeSceneFile(second, SubdivideParams{1, 20, 40, 100, 0, 0}), "");
    const std::string large = "ZK_FAIL_ALLOCATION_BYTES=8192";

    const Outcome nothingOpened =
        runWith({ZKINFO_PATH, dir + "/missing.abc"},
                failure_runs::sweepEnvironment(ZK_FAILING_ALLOCATIONS_PATH, 1, dir + "/count.txt", {large}),
                dir + "/out.txt", std::chrono::seconds(60), dir + "/err.txt");
    EXPECT_EQ(nothingOpened.status, 1) << nothingOpened.errors;
    Count before;
    failure_runs::readCount(dir + "/count.txt", before);
    ASSERT_EQ(before.total, 0) << "zkinfo allocates 8 KB or more before it opens a file: the failure below would "
                                  "not land in the open";

    const Outcome clean = zkinfo({archive, second}, {large});
    ASSERT_EQ(clean.status, 0) << clean.errors;
    ASSERT_NE(clean.output.find(second), std::string::npos) << clean.output;

    const Outcome o = zkinfo({archive, second}, {large, "ZK_FAIL_ALLOCATION=1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.errors, "zkinfo: out of memory\n");
    EXPECT_EQ(o.output, "");
}

#else

TEST(ZkinfoRows, MemoryThatRunsOutLeavesOnlyWholeRows)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

TEST(ZkinfoRows, MemoryThatRunsOutWhileAFileOpensEndsTheRun)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

#endif

} // namespace
